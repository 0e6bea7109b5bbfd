#pragma once

// check_for_updates asks the release feed for the latest release; get_app_version answers the
// running version, the build target and the product's links. Neither needs the store.

#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/updater/update_check.hpp"

namespace nuvor_desktop {

// Registers both commands; the check asks `feed`.
void register_update_commands(Dispatcher& dispatcher, updater::UpdateFeed feed = {});

} // namespace nuvor_desktop
