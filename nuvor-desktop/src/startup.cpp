#include "nuvor_desktop/startup.hpp"

#include "nuvor_desktop/app_state.hpp"

namespace nuvor_desktop {

tl::expected<std::shared_ptr<kx_storage::SqliteStore>, std::string>
open_startup_storage(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / kDatabaseFileName;
    auto store = kx_storage::SqliteStore::open_file(file);
    if (!store)
        return tl::unexpected(fmt::format("{} \u2014 {}", file.string(), store.error().message()));
    return std::move(*store);
}

tl::expected<void, std::string> setup(Platform& platform) {
    StateRegistry& states = platform.states();
    auto dir = platform.app_data_dir();
    if (!dir) {
        states.manage(std::make_shared<StartupStorage>(StartupStorage{dir.error()}));
        return {};
    }
    auto store = open_startup_storage(*dir);
    if (!store) {
        states.manage(std::make_shared<StartupStorage>(StartupStorage{store.error()}));
        return {};
    }
    std::shared_ptr<kx_storage::SqliteStore> shared = std::move(*store);
    states.manage(std::make_shared<StartupStorage>());
    states.manage(shared);
    states.manage(AppState::with_sqlite(shared));
    return {};
}

void register_core_commands(Dispatcher& dispatcher) {
    dispatcher.add_sync("startup_storage_error", [](Invocation& inv) -> Outcome<IpcReply> {
        auto st = inv.state<StartupStorage>("state");
        if (!st)
            return tl::unexpected(std::move(st.error()));
        return json_reply((*st)->error);
    });
}

} // namespace nuvor_desktop
