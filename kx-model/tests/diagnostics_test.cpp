#include "kx_model/diagnostics.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kx_model {
namespace {

TEST(Diagnostics, CapturedLinesCarryTheirPrefixAndNoNewline) {
    std::vector<std::string> lines;
    set_diag_capture([&](std::string_view line) { lines.emplace_back(line); });
    diag("WARN: skipping corrupted drawing row 'd': x");
    diag_line("[kx-rs] ", "done");
    set_diag_capture({});
    EXPECT_EQ(lines, (std::vector<std::string>{"[Nuvor] WARN: skipping corrupted drawing row 'd': x",
                                               "[kx-rs] done"}));
}

} // namespace
} // namespace kx_model
