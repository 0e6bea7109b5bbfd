#pragma once

// Start-up: the setup hook that opens the store in the application data folder and builds the
// shared state around the market-data hub, and the core's own commands.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "kx_datahub/rt/executor.hpp"
#include "kx_storage/error.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/platform.hpp"

namespace kx_adapters {
struct DefaultAdapters;
}

namespace nuvor_desktop {

// Whether the store opened at start-up; registered once per run in both outcomes.
struct StartupStorage {
    std::optional<std::string> error;
};

inline constexpr std::string_view kDatabaseFileName = "nuvor.sqlite";
// The application setting that holds the network proxy.
inline constexpr std::string_view kProxySettingKey = "network_proxy_url";

// What the setup hook builds the core on: the async runtime the program owns, and how the hub
// is made.
struct CoreServices {
    kx_datahub::rt::Executor executor;
    HubOptions hub;
    // Makes the source of the key that seals the push channels, given the opened store; without it
    // the store has no key (push channels cannot be saved).
    std::function<std::shared_ptr<kx_storage::ChannelKeySource>(
        const std::shared_ptr<kx_storage::SqliteStore>&)>
        channel_keys;
    // Reads the application settings the adapters are built with from the opened store, before
    // the hub registers them; none: the adapters take no settings.
    std::function<void(kx_storage::SqliteStore&)> read_adapter_settings;
};

// The CoreServices::read_adapter_settings of the built-in adapters: fills the application
// settings of `records` (shared with the hub's registration) from the opened store.
std::function<void(kx_storage::SqliteStore&)>
adapter_settings_reader(std::shared_ptr<kx_adapters::DefaultAdapters> records);

// Opens "nuvor.sqlite" in `dir`; the error text is "{path} — {storage error}".
tl::expected<std::shared_ptr<kx_storage::SqliteStore>, std::string>
open_startup_storage(const std::filesystem::path& dir);

// Applies the stored proxy setting as the process-wide proxy: a value, or none when the key is
// absent (which clears the proxy). A value the proxy setter rejects, or a failed read, is kept
// in the store and refuses every network request with its reason until the user sets the proxy
// again: the program never connects around a proxy the user chose.
void apply_proxy_setting(const kx_storage::StorageResult<std::optional<std::string>>& stored);

// Starts the symbol-catalog refresh of `hub` as a detached task on `executor`: a preparation at
// once, then one the hub's refresh pause after each preparation has completed, for ever.
void start_catalog_refresh(const kx_datahub::rt::Executor& executor,
                           std::shared_ptr<kx_datahub::UnifiedDataHub> hub);

// The setup hook, run once on the event-loop thread when the loop is ready. A store that does
// not open leaves StartupStorage with its text and the program runs without the core. It is
// prepare_core, install_core and the system tray (when the core came up), in that order.
tl::expected<void, std::string> setup(Platform& platform, const CoreServices& services);

// The part of the setup that needs no window and no toolkit, on any thread: the market time
// zones checked, the store opened in `dir` (the application data folder, or why it is not
// known), its proxy setting applied and the shared state built around the hub, whose catalog
// refresh starts. The program runs it beside the toolkit's start and the window's. An error
// only when the time zones are missing.
struct PreparedCore {
    std::optional<std::string> storage_error;
    std::shared_ptr<kx_storage::SqliteStore> store;
    std::shared_ptr<AppState> state; // null when the store did not open
};
tl::expected<PreparedCore, std::string>
prepare_core(const tl::expected<std::filesystem::path, std::string>& dir, const CoreServices& services);

// Registers what prepare_core built with the platform's states, on the event-loop thread
// before the first command is dispatched. The tray is left to the caller.
void install_core(Platform& platform, PreparedCore core);

// Registers the handlers of the commands served here.
void register_core_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
