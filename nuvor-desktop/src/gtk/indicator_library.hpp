#pragma once

// The tray's indicator library, opened when the tray is set up rather than with the program
// (kx_model/opened_library.hpp). Linked in, it and the libraries it brings along (the indicator
// base, its widgets, both menu-over-the-bus libraries) cost some 7 ms of every start before the
// program's first line ran; the tray is set up only once the window's page has started.

#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <tl/expected.hpp>

namespace nuvor_desktop::gtk {

// The indicator functions the tray calls, taken from the opened library.
struct IndicatorLibrary {
    decltype(&::app_indicator_get_type) get_type = nullptr;
    decltype(&::app_indicator_set_title) set_title = nullptr;
    decltype(&::app_indicator_set_menu) set_menu = nullptr;
    decltype(&::app_indicator_set_secondary_activate_target) set_secondary_activate_target = nullptr;
    decltype(&::app_indicator_set_status) set_status = nullptr;
    decltype(&::app_indicator_get_icon) get_icon = nullptr;
    decltype(&::app_indicator_get_title) get_title = nullptr;
    decltype(&::app_indicator_get_menu) get_menu = nullptr;
    decltype(&::app_indicator_get_secondary_activate_target) get_secondary_activate_target = nullptr;
};

// The file name the indicator library's interface is installed under.
inline constexpr const char* kIndicatorSoname = "libayatana-appindicator3.so.1";

// The program's indicator library, opened on the first call with every function above; every
// later call returns the same result. The error names the file and what failed (it could not be
// opened, or a function is missing from it). Called on the toolkit's thread.
const tl::expected<IndicatorLibrary, std::string>& indicator_library();

} // namespace nuvor_desktop::gtk
