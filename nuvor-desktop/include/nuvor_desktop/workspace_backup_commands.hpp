#pragma once

// export_workspace_backup hands the interface the workspace as one backup document;
// import_workspace_backup writes a document into the store, brings the plan monitor in line with
// the stored plans and tells every window that its plans, journal and custom indicators changed.

#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

void register_workspace_backup_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
