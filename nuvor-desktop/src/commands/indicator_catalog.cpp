// list_indicators: every indicator the user can add, as the picker, the settings dialog and the
// indicator titles read them. The built-in catalog comes first in its own order; the program
// keeps no saved formulas yet, so it is the whole list.

#include "kx_math/indicators/metadata.hpp"
#include "kx_math/indicators/registry.hpp"
#include "nuvor_desktop/chart_indicator_commands.hpp"

namespace nuvor_desktop {

void register_indicator_catalog_commands(Dispatcher& dispatcher) {
    dispatcher.add_sync("list_indicators", [](Invocation& inv) -> Outcome<IpcReply> {
        if (auto state = inv.state<AppState>("state"); !state)
            return tl::unexpected(std::move(state.error()));
        // Built once: the catalog is fixed for the life of the program.
        static const std::string catalog = kx_math::metadata_json(kx_math::IndicatorRegistry::catalog());
        return IpcReply::json(catalog);
    });
}

} // namespace nuvor_desktop
