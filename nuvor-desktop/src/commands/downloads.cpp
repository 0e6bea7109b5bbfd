/*
 * Offers the user-facing file saves and the reveal of a saved file as dispatcher commands. A save
 * arrives as plain text or as base64, becomes bytes, and ends in the same write call on the
 * blocking pool; one coroutine turns its result into a reply. The reveal runs synchronously and
 * gets the same kind of registry that the write gets, which is what links a later reveal to an
 * earlier save.
 */
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/download_commands.hpp"
#include "nuvor_desktop/downloads/saved_files.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;
using downloads::SavedFileInfo;

struct SaveTextArgs {
    // The handles are shared so that the platform and the registry stay alive while the save runs
    // on a pool thread.
    std::shared_ptr<Platform> app;
    std::shared_ptr<SavedDownloadsRegistry> registry;
    std::string filename;
    std::string contents;
};

struct SaveBase64Args {
    std::shared_ptr<Platform> app;
    std::shared_ptr<SavedDownloadsRegistry> registry;
    std::string filename;
    // Still encoded when the handler gets it; the decoding is part of the blocking task.
    std::string base64_data;
};

struct RevealArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<SavedDownloadsRegistry> registry;
    std::string path;
};

} // namespace

template <>
inline constexpr auto args_table<SaveTextArgs> =
    std::tuple{needs("app", &SaveTextArgs::app), needs("registry", &SaveTextArgs::registry),
               arg("filename", &SaveTextArgs::filename), arg("contents", &SaveTextArgs::contents)};

template <>
inline constexpr auto args_table<SaveBase64Args> =
    std::tuple{needs("app", &SaveBase64Args::app), needs("registry", &SaveBase64Args::registry),
               arg("filename", &SaveBase64Args::filename), arg("base64Data", &SaveBase64Args::base64_data)};

template <>
inline constexpr auto args_table<RevealArgs> = std::tuple{
    needs("app", &RevealArgs::app), needs("registry", &RevealArgs::registry), arg("path", &RevealArgs::path)};

namespace {

using Saved = tl::expected<SavedFileInfo, std::string>;

// Runs one save on the blocking pool and replies with the saved file.
template <class F>
rt::Task<Outcome<IpcReply>> saved_on_blocking_pool(F save) {
    auto blocking = rt::spawn_blocking(std::move(save));
    auto finished = co_await std::move(blocking);
    // Two layers of failure: the outer one means the task itself did not finish, the inner one is
    // the error the save returned.
    if (!finished)
        co_return rejection(fmt::format("the download task failed: {}", finished.error()));
    if (!*finished)
        co_return rejection(finished->error());
    co_return json_reply(**finished);
}

} // namespace

void register_download_commands(Dispatcher& dispatcher, std::shared_ptr<const kx_datahub::Clock> clock) {
    // The clock is captured by value because the handler is kept for later calls, and the
    // arguments move into the task because it runs after this lambda has returned.
    dispatcher.add_async<SaveTextArgs>("save_text_download", [clock](std::shared_ptr<Invocation>,
                                                                     SaveTextArgs a) {
        return saved_on_blocking_pool([clock, a = std::move(a)]() -> Saved {
            return downloads::write_bytes_to_downloads(*a.app, *a.registry, a.filename, a.contents, *clock);
        });
    });
    dispatcher.add_async<SaveBase64Args>(
        "save_base64_download", [clock](std::shared_ptr<Invocation>, SaveBase64Args a) {
            return saved_on_blocking_pool([clock, a = std::move(a)]() -> Saved {
                // A payload that does not decode ends the task here, before the write is
                // attempted.
                auto bytes = downloads::decode_base64_payload(a.base64_data);
                if (!bytes)
                    return tl::unexpected(std::move(bytes.error()));
                return downloads::write_bytes_to_downloads(*a.app, *a.registry, a.filename, *bytes, *clock);
            });
        });
    dispatcher.add_sync<RevealArgs>("reveal_saved_file", [](Invocation&, RevealArgs a) -> Outcome<IpcReply> {
        auto revealed = downloads::reveal_saved_file(*a.app, *a.registry, a.path);
        if (!revealed)
            return rejection(revealed.error());
        // There is nothing to report on success, so the reply is a JSON null.
        return IpcReply::json("null");
    });
}

} // namespace nuvor_desktop
