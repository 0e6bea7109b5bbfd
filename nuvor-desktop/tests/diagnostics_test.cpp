#include "nuvor_desktop/diagnostics.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kx_model/diagnostics.hpp"

namespace nuvor_desktop {
namespace {

// The shell's capture sees the lines of the components below it: there is one sink.
TEST(Diagnostics, OneSinkForTheShellAndTheComponentsBelow) {
    std::vector<std::string> lines;
    set_diag_capture([&](std::string_view line) { lines.emplace_back(line); });
    diag("start-up failed: x");
    kx_model::diag("WARN: skipping corrupted drawing row 'd': y");
    set_diag_capture({});
    EXPECT_EQ(lines, (std::vector<std::string>{"[Nuvor] start-up failed: x",
                                               "[Nuvor] WARN: skipping corrupted drawing row 'd': y"}));
}

} // namespace
} // namespace nuvor_desktop
