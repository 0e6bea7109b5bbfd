#pragma once

// Where a new window goes: inside the work area of its monitor (the monitor less its panels
// and docks), its frame included, centred there.

namespace nuvor_desktop {

struct WindowRect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// The room a window manager's title bar and borders take around a window's content, which the
// toolkit does not know before the window is shown.
inline constexpr int kFrameAllowanceX = 16;
inline constexpr int kFrameAllowanceY = 48;

// The content size and frame position of a window asked for at `width` × `height` (at least
// `min_width` × `min_height`) on a monitor whose work area is `area`: the asked size, cut to
// what fits in the area with the frame allowance, never below the minimum; the frame centred in
// the area, its top-left corner never outside it.
WindowRect place_window(const WindowRect& area, int width, int height, int min_width, int min_height);

} // namespace nuvor_desktop
