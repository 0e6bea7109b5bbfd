#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kx_model/bar.hpp"

using kx_model::Bar;
using kx_model::CorporateAction;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ValidityCase {
    const char* name;
    Bar bar;
    bool valid;
};

TEST(Bar, ValidOhlcvTable) {
    const ValidityCase cases[] = {
        {"flat, volume 0", {0, 5, 5, 5, 5, 0}, true},
        {"volume -0.0", {0, 5, 5, 5, 5, -0.0}, true},
        {"ordinary", {1, 10, 12, 9, 11, 100.5}, true},
        {"all prices -1", {1, -1, -1, -1, -1, 0}, true},
        {"time 0", {0, 1, 2, 0.5, 1.5, 1}, true},
        {"negative time", {-86400000, 1, 2, 0.5, 1.5, 1}, true},
        {"high below open", {1, 10, 9.5, 9, 9.2, 1}, false},
        {"high below close", {1, 9.2, 9.5, 9, 10, 1}, false},
        {"low above close", {1, 10, 12, 9.9, 9.8, 1}, false},
        {"low above open", {1, 9.8, 12, 9.9, 10, 1}, false},
        {"volume -1", {1, 1, 1, 1, 1, -1}, false},
        {"NaN open", {1, kNaN, 2, 0, 1, 1}, false},
        {"NaN high", {1, 1, kNaN, 0, 1, 1}, false},
        {"NaN low", {1, 1, 2, kNaN, 1, 1}, false},
        {"NaN close", {1, 1, 2, 0, kNaN, 1}, false},
        {"NaN volume", {1, 1, 2, 0, 1, kNaN}, false},
        {"infinite high", {1, 1, kInf, 0, 1, 1}, false},
        {"-infinite low", {1, 1, 2, -kInf, 1, 1}, false},
        {"infinite volume", {1, 1, 2, 0, 1, kInf}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.bar.valid_ohlcv(), c.valid) << c.name;
    }
}

TEST(Bar, EqualityComparesFloatsAsFloats) {
    const Bar a{1, 1, 2, 0.5, 1.5, 0.0};
    Bar b = a;
    b.volume = -0.0;
    EXPECT_EQ(a, b);
    b.time = 2;
    EXPECT_NE(a, b);
    const Bar nan{1, 1, 2, 0.5, kNaN, 0};
    EXPECT_NE(nan, nan);
}

TEST(CorporateAction, EqualityUsesAllMembers) {
    const auto id = kx_model::SymbolId::from_str("US:NASDAQ:AAPL").value();
    const CorporateAction a{id, 1000, 0.25, 1, 1};
    CorporateAction b = a;
    EXPECT_EQ(a, b);
    b.symbol_id = kx_model::SymbolId::from_str("US:NYSE:AAPL").value();
    EXPECT_NE(a, b);
    b = a;
    b.split_numerator = 2;
    EXPECT_NE(a, b);
    b = a;
    b.dividend_per_share = kNaN;
    EXPECT_NE(b, b);
}

} // namespace
