// A new window's place within its monitor's work area: the asked size where it fits, cut where
// it does not (never below the minimum), the frame centred and never starting outside the area.

#include <gtest/gtest.h>

#include "nuvor_desktop/window_placement.hpp"

namespace nuvor_desktop {
namespace {

struct Case {
    const char* what;
    WindowRect area;
    int width, height, min_width, min_height;
    WindowRect placed;
};

class WindowPlacement : public ::testing::TestWithParam<Case> {};

TEST_P(WindowPlacement, FitsTheWorkArea) {
    const Case& c = GetParam();
    const WindowRect r = place_window(c.area, c.width, c.height, c.min_width, c.min_height);
    EXPECT_EQ(r, c.placed) << c.what << ": " << r.x << "," << r.y << " " << r.width << "x" << r.height;
    // The frame stays inside the area whenever the minimum size lets it.
    if (c.min_width + kFrameAllowanceX <= c.area.width && c.min_height + kFrameAllowanceY <= c.area.height) {
        EXPECT_GE(r.x, c.area.x) << c.what;
        EXPECT_GE(r.y, c.area.y) << c.what;
        EXPECT_LE(r.x + r.width + kFrameAllowanceX, c.area.x + c.area.width) << c.what;
        EXPECT_LE(r.y + r.height + kFrameAllowanceY, c.area.y + c.area.height) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowPlacement,
    ::testing::Values(
        // A detached chart (1160 × 760) on a 1920 × 1080 screen with a 32 px top panel: as asked.
        Case{"room to spare", {0, 32, 1920, 1048}, 1160, 760, 520, 360, {372, 152, 1160, 760}},
        // The same window on a 1366 × 768 laptop with a 28 px panel: 760 + the title bar does
        // not fit, so the height is cut.
        Case{"too tall", {0, 28, 1366, 740}, 1160, 760, 520, 360, {95, 28, 1160, 692}},
        // The main window (1440 × 900) on the same laptop: both cut.
        Case{"too wide and too tall", {0, 28, 1366, 740}, 1440, 900, 960, 600, {0, 28, 1350, 692}},
        // A second monitor to the right, its panel at the bottom.
        Case{"a monitor at an offset", {1920, 0, 1280, 984}, 1160, 760, 520, 360, {1972, 88, 1160, 760}},
        // A work area smaller than the minimum: the minimum, at the area's corner.
        Case{"below the minimum", {0, 0, 500, 300}, 1160, 760, 520, 360, {0, 0, 520, 360}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

} // namespace
} // namespace nuvor_desktop
