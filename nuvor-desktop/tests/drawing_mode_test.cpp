// How the web views draw: with the processor on a machine without a graphics device, as the
// web view was told, and the user's own choice in the environment kept.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gtk/drawing_mode.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::gtk {
namespace {

// Keeps the variable as the test found it.
class DrawingModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv(kProcessorDrawingVariable))
            saved_ = v;
        unsetenv(kProcessorDrawingVariable);
    }
    void TearDown() override {
        if (saved_)
            setenv(kProcessorDrawingVariable, saved_->c_str(), 1);
        else
            unsetenv(kProcessorDrawingVariable);
    }
    static std::optional<std::string> variable() {
        const char* v = std::getenv(kProcessorDrawingVariable);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(DrawingModeTest, DrawsWithTheProcessorOnlyWithoutARenderNode) {
    struct Case {
        const char* what;
        bool folder;
        std::vector<std::string> entries;
        bool device;
    };
    const Case cases[] = {
        {"no graphics folder at all", false, {}, false},
        {"an empty graphics folder", true, {}, false},
        {"a display node but no render node", true, {"card0"}, false},
        {"a render node", true, {"card0", "renderD128"}, true},
        {"a second card's render node only", true, {"by-path", "renderD129"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsetenv(kProcessorDrawingVariable);
        testkit::TempDir dir;
        const auto dri = dir / "dri";
        if (c.folder) {
            std::filesystem::create_directories(dri);
            for (const std::string& e : c.entries)
                std::ofstream(dri / e) << "";
        }
        EXPECT_EQ(graphics_device_present(dri), c.device);
        choose_drawing_mode(dri);
        EXPECT_EQ(drawing_with_processor(), !c.device);
        EXPECT_EQ(variable(), c.device ? std::nullopt : std::optional<std::string>("1"));
    }
}

TEST_F(DrawingModeTest, KeepsTheUsersOwnChoice) {
    testkit::TempDir dir;
    for (const char* chosen : {"0", "1"}) {
        SCOPED_TRACE(chosen);
        setenv(kProcessorDrawingVariable, chosen, 1);
        // No graphics device, yet a user who said how the web view draws is not overruled.
        choose_drawing_mode(dir / "dri");
        EXPECT_EQ(variable(), std::optional<std::string>(chosen));
        EXPECT_EQ(drawing_with_processor(), std::string(chosen) != "0");
    }
}

} // namespace
} // namespace nuvor_desktop::gtk
