#pragma once

// The saved workspace layouts as the interface reads and changes them: list_workspace_layouts,
// save_workspace_layout, set_active_workspace_layout and delete_workspace_layout. The interface
// owns the layout document (the text of a JSON object); the store keeps it unchanged and at most
// one layout active (see WorkspaceLayoutStore). Each command makes its one store call on the
// runtime's blocking pool and answers the list, the layout as it was sent, or null. Nothing is
// announced and nothing is seeded.

#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// Registers the four commands; their handlers read the registered AppState.
void register_workspace_layout_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
