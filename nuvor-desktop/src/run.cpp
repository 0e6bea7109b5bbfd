#include "nuvor_desktop/run.hpp"

#include <cstdlib>

#include "kx_adapters/default_adapters.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/diagnostics.hpp"
#include "nuvor_desktop/startup.hpp"
#include "nuvor_desktop/window_events.hpp"

namespace nuvor_desktop {

int run(const RunOptions& options) {
    GeneratedContext context = create_context_on_thread(
        [&] { return generate_context(options.assets ? options.assets() : embedded_ui_assets()); });
    // The async runtime of the core: command tasks, the hub's work and its blocking pool. It
    // outlives the shell, whose state holds the hub.
    kx_datahub::rt::Runtime runtime;
    int code = 0;
    {
        DesktopShell shell(std::move(context), runtime.executor());
        // Holds the hide-to-tray flag for the run.
        WindowEvents events(runtime.executor());
        shell.set_window_event_handlers(
            [&](const std::string& label) { return events.close_requested(shell, label); },
            [&](const std::string& label) { events.destroyed(shell, label); });
        register_core_commands(shell.dispatcher());
        shell.open_windows();
        CoreServices services{runtime.executor(), {}};
        kx_adapters::DefaultAdapters adapters;
        if (options.adapters)
            options.adapters(adapters);
        services.hub.register_adapters = [adapters](kx_datahub::AdapterRegistry& registry) {
            kx_adapters::register_default_adapters(registry, adapters);
        };
        code = shell.run_loop([&](Platform& platform) {
            if (auto r = setup(platform, services); !r) {
                diag(fmt::format("start-up failed: {}", r.error()));
                std::abort();
            }
            if (options.started)
                options.started(shell);
        });
        // Tasks that still use the shell (a notice being shown) end before it goes.
        runtime.shutdown();
    }
    return code;
}

} // namespace nuvor_desktop
