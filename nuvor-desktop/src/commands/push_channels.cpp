#include <memory>
#include <string>
#include <utility>

#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/push_channel_commands.hpp"
#include "store_call.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;
using kx_storage::NotificationChannelRecord;
using kx_storage::SqliteStore;

// The channels are kept in the store the plan monitor shares; it is registered exactly when the
// monitor is, so a run whose storage failed answers these commands with the missing-state text.
struct ChannelListArgs {
    std::shared_ptr<SqliteStore> store;
};

struct ChannelSaveArgs {
    std::shared_ptr<SqliteStore> store;
    NotificationChannelRecord channel;
};

struct ChannelDeleteArgs {
    std::shared_ptr<SqliteStore> store;
    std::string id;
};

struct TestArgs {
    NotificationChannelRecord channel;
};

} // namespace

template <>
inline constexpr auto args_table<ChannelListArgs> = std::tuple{needs("monitor", &ChannelListArgs::store)};

template <>
inline constexpr auto args_table<ChannelSaveArgs> =
    std::tuple{needs("monitor", &ChannelSaveArgs::store), arg("channel", &ChannelSaveArgs::channel)};

template <>
inline constexpr auto args_table<ChannelDeleteArgs> =
    std::tuple{needs("monitor", &ChannelDeleteArgs::store), arg("id", &ChannelDeleteArgs::id)};

template <>
inline constexpr auto args_table<TestArgs> = std::tuple{arg("channel", &TestArgs::channel)};

namespace {

constexpr std::string_view kChannelStore = "notification channel store";

rt::Task<Outcome<IpcReply>> list_notification_channels(std::shared_ptr<Invocation>, ChannelListArgs a) {
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store)] { return store->list_notification_channels(); }, kChannelStore);
    KX_CO_TRY_ASSIGN(channels, co_await std::move(task));
    co_return json_reply(channels);
}

rt::Task<Outcome<IpcReply>> save_notification_channel(std::shared_ptr<Invocation>, ChannelSaveArgs a) {
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store), channel = std::move(a.channel)] {
            return store->save_notification_channel(channel);
        },
        kChannelStore);
    KX_CO_TRY_ASSIGN(stored, co_await std::move(task));
    co_return json_reply(stored);
}

rt::Task<Outcome<IpcReply>> delete_notification_channel(std::shared_ptr<Invocation>, ChannelDeleteArgs a) {
    // The id as sent: " a " names no channel "a".
    auto task = commands::on_blocking_pool(
        [store = std::move(a.store), id = std::move(a.id)] { return store->delete_notification_channel(id); },
        kChannelStore);
    KX_CO_TRY(co_await std::move(task));
    co_return IpcReply::json("null");
}

// The record as the interface sent it: its kind neither trimmed nor upper-cased, its enabled flag
// ignored, nothing read from or written to the store. The delivery is the task's own copy.
rt::Task<Outcome<IpcReply>> test_notification_channel(push_channels::PushDelivery delivery, TestArgs a) {
    auto sent = delivery.deliver_channel(a.channel, kPushTestTitle, kPushTestBody, nullptr);
    auto result = co_await std::move(sent);
    if (!result)
        co_return rejection(result.error());
    co_return IpcReply::json("null");
}

} // namespace

void register_push_channel_commands(Dispatcher& dispatcher, push_channels::PushDelivery delivery) {
    dispatcher.add_async<ChannelListArgs>("list_notification_channels", list_notification_channels);
    dispatcher.add_async<ChannelSaveArgs>("save_notification_channel", save_notification_channel);
    dispatcher.add_async<ChannelDeleteArgs>("delete_notification_channel", delete_notification_channel);
    dispatcher.add_async<TestArgs>("test_notification_channel",
                                   [delivery = std::move(delivery)](std::shared_ptr<Invocation>, TestArgs a) {
                                       return test_notification_channel(delivery, std::move(a));
                                   });
}

} // namespace nuvor_desktop
