#pragma once

// The indicator templates the interface keeps in the core: list_indicator_templates,
// save_indicator_template and delete_indicator_template. The store checks a template before it
// keeps it, stamped with the hub's time; each command makes its one hub call on the blocking
// pool and answers with the hub's result or its error text. Nothing is announced.

#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// Registers the three commands; their handlers read the registered AppState.
void register_indicator_template_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
