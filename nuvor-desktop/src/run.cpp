#include "nuvor_desktop/run.hpp"

#include <cstdlib>

#include "nuvor_desktop/diagnostics.hpp"
#include "nuvor_desktop/startup.hpp"

namespace nuvor_desktop {

int run() {
    GeneratedContext context =
        create_context_on_thread([] { return generate_context(embedded_ui_assets()); });
    DesktopShell shell(std::move(context));
    register_core_commands(shell.dispatcher());
    shell.open_windows();
    return shell.run_loop([](Platform& platform) {
        if (auto r = setup(platform); !r) {
            diag(fmt::format("start-up failed: {}", r.error()));
            std::abort();
        }
    });
}

} // namespace nuvor_desktop
