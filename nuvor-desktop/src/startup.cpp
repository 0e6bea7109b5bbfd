/*
 * Brings the core up at start. setup runs prepare_core, which opens the database, settles the
 * proxy, reads adapter settings and builds the state, then install_core, which hands the results
 * to the platform's state registry. A database that cannot be opened does not stop the start: its
 * message travels in PreparedCore as storage_error, the state stays null, and the
 * startup_storage_error command can report it. Missing market zones do stop it, as an error from
 * setup. register_core_commands is a separate step that fills the dispatcher.
 */
#include "nuvor_desktop/startup.hpp"

#include "kx_adapters/default_adapters.hpp"
#include "kx_adapters/proxy.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/zones.hpp"
#include "nuvor_desktop/adjustment_scale.hpp"
#include "nuvor_desktop/bridge_studies/fetch.hpp"
#include "nuvor_desktop/chart_commands.hpp"
#include "nuvor_desktop/chart_earlier.hpp"
#include "nuvor_desktop/chart_indicator_commands.hpp"
#include "nuvor_desktop/chart_session_commands.hpp"
#include "nuvor_desktop/custom_indicators.hpp"
#include "nuvor_desktop/download_commands.hpp"
#include "nuvor_desktop/drawing_commands.hpp"
#include "nuvor_desktop/indicator_template_commands.hpp"
#include "nuvor_desktop/live_commands.hpp"
#include "nuvor_desktop/market_api_commands.hpp"
#include "nuvor_desktop/plan_commands.hpp"
#include "nuvor_desktop/plan_journal_commands.hpp"
#include "nuvor_desktop/plan_monitor/install.hpp"
#include "nuvor_desktop/plan_notification_commands.hpp"
#include "nuvor_desktop/provider_config.hpp"
#include "nuvor_desktop/proxy_commands.hpp"
#include "nuvor_desktop/push_channel_commands.hpp"
#include "nuvor_desktop/runtime_stats.hpp"
#include "nuvor_desktop/saved_downloads.hpp"
#include "nuvor_desktop/symbol_commands.hpp"
#include "nuvor_desktop/sync_bus.hpp"
#include "nuvor_desktop/update_commands.hpp"
#include "nuvor_desktop/watchlist_commands.hpp"
#include "nuvor_desktop/watchlist_quote_commands.hpp"
#include "nuvor_desktop/window_commands.hpp"
#include "nuvor_desktop/window_events.hpp"
#include "nuvor_desktop/workspace_backup_commands.hpp"
#include "nuvor_desktop/workspace_layout_commands.hpp"

namespace nuvor_desktop {

// The error text begins with the full file path, so the message kept in StartupStorage tells which
// database failed as well as why.
tl::expected<std::shared_ptr<kx_storage::SqliteStore>, std::string>
open_startup_storage(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / kDatabaseFileName;
    auto store = kx_storage::SqliteStore::open_file(file);
    if (!store)
        return tl::unexpected(fmt::format("{} \u2014 {}", file.string(), store.error().message()));
    return std::move(*store);
}

// Leaves the process with either the stored proxy applied or the network refused; both failure
// paths put their cause into the refusal text.
void apply_proxy_setting(const kx_storage::StorageResult<std::optional<std::string>>& stored) {
    namespace proxy = kx_adapters::proxy;
    // A user who chose a proxy is never connected around it: a saved value that cannot be read
    // or used keeps every request from going out until the setting is fixed.
    if (!stored) {
        proxy::refuse_network(fmt::format("The saved network proxy could not be read ({}); nothing is sent "
                                          "until the proxy setting is saved again.",
                                          stored.error().message()));
        return;
    }
    // An absent setting is passed on as an empty optional, so having no saved proxy is not treated
    // as a failed read.
    auto applied = proxy::set_network_proxy(*stored);
    if (!applied)
        proxy::refuse_network(
            fmt::format("The saved network proxy cannot be used ({}); nothing is sent until "
                        "the proxy setting is fixed.",
                        applied.error()));
}

void start_catalog_refresh(const kx_datahub::rt::Executor& executor,
                           std::shared_ptr<kx_datahub::UnifiedDataHub> hub) {
    // The hub is a parameter of the coroutine lambda, not a capture. Parameters move into the
    // coroutine's frame and live as long as the task, while captures would sit in the temporary
    // lambda, which is gone once this statement ends.
    kx_datahub::rt::spawn_detached(
        executor, [](std::shared_ptr<kx_datahub::UnifiedDataHub> h) -> kx_datahub::rt::Task<void> {
            co_await h->run_catalog_refresh();
        }(std::move(hub)));
}

// The returned function shares ownership of the records, so it can be kept and called later. The
// store is borrowed for one call, and the key lookup inside refers to it by reference.
std::function<void(kx_storage::SqliteStore&)>
adapter_settings_reader(std::shared_ptr<kx_adapters::DefaultAdapters> records) {
    return [records = std::move(records)](kx_storage::SqliteStore& store) {
        kx_adapters::read_adapter_settings(
            *records, [&store](std::string_view key) { return store.get_app_setting(key); });
    };
}

// Failure has two forms here. The unexpected result ends the start; a missing directory or an
// unopened database returns a PreparedCore with storage_error set and neither store nor state,
// which install_core accepts.
tl::expected<PreparedCore, std::string>
prepare_core(const tl::expected<std::filesystem::path, std::string>& dir, const CoreServices& services) {
    // The market time zones are a dependency: without them no session can be computed.
    if (const auto& zones = kx_math::market_zones(); !zones)
        return tl::unexpected(zones.error().message());
    PreparedCore core;
    if (!dir) {
        core.storage_error = dir.error();
        return core;
    }
    auto store = open_startup_storage(*dir);
    if (!store) {
        core.storage_error = store.error();
        return core;
    }
    core.store = std::move(*store);
    // The key source is created from the store and set on that same store, before the state that
    // shares it is built.
    if (services.channel_keys)
        core.store->set_channel_key_source(services.channel_keys(core.store));
    // Must come before the catalog refresh is spawned: whatever the refresh sends then goes out
    // under the chosen proxy, or is held back by the refusal.
    apply_proxy_setting(core.store->get_app_setting(kProxySettingKey));
    if (services.read_adapter_settings)
        services.read_adapter_settings(*core.store);
    core.state = AppState::with_sqlite(services.executor, core.store, services.hub);
    // Comes last because the refresh runs detached from this call and uses the hub held by the
    // finished state.
    start_catalog_refresh(services.executor, core.state->hub);
    return core;
}

// Takes the core by value because its parts are moved into the registry. The entries made before
// the state check exist even after a storage failure; the store and AppState are managed just when
// a state was built.
void install_core(Platform& platform, PreparedCore core) {
    StateRegistry& states = platform.states();
    states.manage(std::make_shared<SavedDownloadsRegistry>());
    // The application handle of the commands that announce app-wide events; the platform
    // outlives every call.
    states.manage(std::shared_ptr<Platform>(std::shared_ptr<void>(), &platform));
    states.manage(std::make_shared<StartupStorage>(StartupStorage{std::move(core.storage_error)}));
    if (!core.state)
        return;
    // Has to run before the two moves below, which leave core.store and core.state empty.
    install_plan_monitor(platform, *core.state, core.store);
    states.manage(std::move(core.store));
    states.manage(std::move(core.state));
}

tl::expected<void, std::string> setup(Platform& platform, const CoreServices& services) {
    auto core = prepare_core(platform.app_data_dir(), services);
    if (!core)
        return tl::unexpected(std::move(core.error()));
    // Read before core is moved into install_core; afterwards the pointer no longer tells whether
    // a state was built.
    const bool up = core->state != nullptr;
    install_core(platform, std::move(*core));
    // After a storage failure the start still succeeds, but without a tray.
    if (up)
        install_system_tray(platform);
    return {};
}

void register_core_commands(Dispatcher& dispatcher) {
    // Asks for StartupStorage rather than AppState, so it can answer when the database failed to
    // open and no AppState was managed.
    dispatcher.add_sync("startup_storage_error", [](Invocation& inv) -> Outcome<IpcReply> {
        auto st = inv.state<StartupStorage>("state");
        if (!st)
            return tl::unexpected(std::move(st.error()));
        return json_reply((*st)->error);
    });
    register_provider_config_commands(dispatcher);
    register_market_api_commands(dispatcher);
    register_proxy_commands(dispatcher);
    register_symbol_commands(dispatcher);
    register_indicator_template_commands(dispatcher);
    register_chart_commands(dispatcher);
    register_plan_chart_commands(dispatcher);
    register_chart_indicator_commands(dispatcher);
    register_indicator_catalog_commands(dispatcher);
    register_drawing_price_command(dispatcher);
    register_earlier_chart_commands(dispatcher);
    register_sync_bus_commands(dispatcher);
    register_live_commands(dispatcher);
    register_watchlist_quote_commands(dispatcher);
    register_drawing_commands(dispatcher);
    register_drawing_asset_commands(dispatcher);
    register_watchlist_commands(dispatcher);
    register_workspace_layout_commands(dispatcher);
    register_chart_session_commands(dispatcher);
    register_window_commands(dispatcher);
    register_runtime_stats_command(dispatcher);
    register_adjustment_scale_command(dispatcher);
    register_push_channel_commands(dispatcher);
    register_plan_commands(dispatcher);
    register_plan_journal_commands(dispatcher);
    register_plan_notification_commands(dispatcher);
    register_update_commands(dispatcher);
    register_download_commands(dispatcher);
    register_custom_indicator_commands(dispatcher);
    register_workspace_backup_commands(dispatcher);
    bridge_studies::register_bridge_studies_command(dispatcher);
}

} // namespace nuvor_desktop
