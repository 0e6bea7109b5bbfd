/*
 * Answers the update check by awaiting a task built from the configured feed, and the version
 * query directly from app_version_info.
 */
#include <memory>
#include <utility>

#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/update_commands.hpp"
#include "nuvor_desktop/updater/app_version.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;

rt::Task<Outcome<IpcReply>> check_updates_reply(updater::UpdateFeed feed) {
    auto checking = updater::check_for_updates(std::move(feed));
    auto result = co_await std::move(checking);
    if (!result)
        co_return rejection(result.error());
    co_return json_reply(*result);
}

} // namespace

void register_update_commands(Dispatcher& dispatcher, updater::UpdateFeed feed) {
    // The handler keeps the feed for later calls, so each check gets a copy; moving it out would
    // leave nothing for the next one.
    dispatcher.add_async("check_for_updates", [feed = std::move(feed)](std::shared_ptr<Invocation>) {
        return check_updates_reply(feed);
    });
    dispatcher.add_sync("get_app_version", [](Invocation&) -> Outcome<IpcReply> {
        return json_reply(updater::app_version_info());
    });
}

} // namespace nuvor_desktop
