#include "nuvor_desktop/window_placement.hpp"

#include <algorithm>

namespace nuvor_desktop {

namespace {

// The content length that fits `room` with `frame` around it: `asked`, cut to fit, never below
// `least`.
int fitted(int asked, int least, int room, int frame) {
    return std::max(std::min(asked, room - frame), std::max(least, 1));
}

} // namespace

WindowRect place_window(const WindowRect& area, int width, int height, int min_width, int min_height) {
    WindowRect r;
    r.width = fitted(width, min_width, area.width, kFrameAllowanceX);
    r.height = fitted(height, min_height, area.height, kFrameAllowanceY);
    r.x = area.x + std::max(0, (area.width - r.width - kFrameAllowanceX) / 2);
    r.y = area.y + std::max(0, (area.height - r.height - kFrameAllowanceY) / 2);
    return r;
}

} // namespace nuvor_desktop
