#include "nuvor_desktop/run.hpp"

#include <cstdlib>
#include <future>

#include "gtk/drawing_mode.hpp"
#include "kx_adapters/default_adapters.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/diagnostics.hpp"
#include "nuvor_desktop/push_channels/channel_keys.hpp"
#include "nuvor_desktop/startup.hpp"
#include "nuvor_desktop/window_events.hpp"

namespace nuvor_desktop {

int run(const RunOptions& options) {
    // First, while the program has no other thread: it may set a variable of the environment.
    gtk::choose_drawing_mode();
    GeneratedContext context = create_context_on_thread(
        [&] { return generate_context(options.assets ? options.assets() : embedded_ui_assets()); });
    // The async runtime of the core: command tasks, the hub's work and its blocking pool. It
    // outlives the shell, whose state holds the hub.
    kx_datahub::rt::Runtime runtime;
    CoreServices services{runtime.executor(), {}};
    // Shared by the two steps of the start-up that fill it from the store and build from it.
    auto adapters = std::make_shared<kx_adapters::DefaultAdapters>();
    // The streaming adapters start their ticker streams on the runtime's workers; without an
    // executor they would offer none.
    adapters->yahoo.ticker_executor = runtime.executor();
    adapters->binance.ticker_executor = runtime.executor();
    adapters->venues.ticker_executor = runtime.executor();
    adapters->finnhub.ticker_executor = runtime.executor();
    adapters->alpaca.ticker_executor = runtime.executor();
    if (options.adapters)
        options.adapters(*adapters);
    services.read_adapter_settings = adapter_settings_reader(adapters);
    services.hub.register_adapters = [adapters](kx_datahub::AdapterRegistry& registry) {
        kx_adapters::register_default_adapters(registry, *adapters);
    };
    // The push channels' key: the desktop's Secret Service, or a key file in the user's
    // configuration folder (never the data folder beside the database).
    services.channel_keys =
        [folder = app_config_dir_of(context.config)](const std::shared_ptr<kx_storage::SqliteStore>& store)
        -> std::shared_ptr<kx_storage::ChannelKeySource> {
        if (!folder) {
            diag(fmt::format("WARN: push channels cannot be sealed: {}", folder.error()));
            return nullptr;
        }
        return std::make_shared<push_channels::ChannelKeyStore>(store, *folder,
                                                                push_channels::libsecret_keys());
    };
    // The core's start (the time zones, the store, the hub) runs beside the toolkit's and the
    // window's; the loop takes it over before it serves the first command.
    std::future<tl::expected<PreparedCore, std::string>> core =
        std::async(std::launch::async, [dir = app_data_dir_of(context.config), &services] {
            return prepare_core(dir, services);
        });
    int code = 0;
    {
        DesktopShell shell(std::move(context), runtime.executor());
        // Holds the hide-to-tray flag for the run.
        WindowEvents events(runtime.executor());
        shell.set_window_event_handlers(
            [&](const std::string& label) { return events.close_requested(shell, label); },
            [&](const std::string& label) { events.destroyed(shell, label); });
        register_core_commands(shell.dispatcher());
        if (options.commands)
            options.commands(shell.dispatcher());
        shell.open_windows();
        code = shell.run_loop([&](Platform& platform) {
            auto prepared = core.get();
            if (!prepared) {
                diag(fmt::format("start-up failed: {}", prepared.error()));
                std::abort();
            }
            const bool up = prepared->state != nullptr;
            install_core(platform, std::move(*prepared));
            // The tray waits until the page has loaded and its first requests have been served:
            // setting it up holds the loop for a while (the desktop's bus, the icon), which would
            // hold back the page's first calls and the showing of its first frames.
            if (up)
                shell.when_pages_started([&platform] { install_system_tray(platform); });
            if (options.started)
                options.started(shell);
        });
        // Tasks that still use the shell (a notice being shown) end before it goes.
        runtime.shutdown();
    }
    return code;
}

} // namespace nuvor_desktop
