#pragma once

// The tray indicator. Where the desktop hosts indicators (StatusNotifierItem) the indicator
// library shows it there; elsewhere the library asks its class for a stand-in status icon for
// an XEmbed tray, and this indicator's class makes that icon itself.

#include "gtk/indicator_library.hpp"

#include <string>
#include <tl/expected.hpp>

namespace nuvor_desktop::gtk {

// An application-status indicator with the image at `icon` (a file, or an icon name) and the
// title `title`. Its stand-in icon is made with its image, title and tooltip and never renamed:
// the toolkit's renaming takes the icon's window down and shows it again, which an XEmbed tray
// embedding it at that moment maps a second time (a "Gdk-CRITICAL ... freeze_count > 0" at
// start). A click on the stand-in activates the indicator's secondary target, a right click
// pops up its menu. Opens the indicator library the first time; its error is the error when the
// library cannot be used.
tl::expected<AppIndicator*, std::string> new_tray_indicator(const char* id, const char* icon,
                                                            const char* title);

} // namespace nuvor_desktop::gtk
