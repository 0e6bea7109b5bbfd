#pragma once

// save_text_download and save_base64_download write the interface's exports into the user's
// Downloads folder (the file work on the runtime's blocking pool); reveal_saved_file shows a
// file saved in this run in the file manager. None needs the store.

#include <memory>

#include "kx_datahub/clock.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// Registers the three commands; `clock` names the time-stamped files.
void register_download_commands(Dispatcher& dispatcher,
                                std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());

} // namespace nuvor_desktop
