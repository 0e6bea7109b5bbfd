#include "kx_model/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

namespace decimal_test {
namespace {

using kx_model::read_decimal;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal including the sign of zero; any NaN equals any NaN.
bool same(std::optional<double> a, std::optional<double> b) {
    if (!a || !b)
        return !a && !b;
    if (std::isnan(*a) || std::isnan(*b))
        return std::isnan(*a) && std::isnan(*b);
    return *a == *b && std::signbit(*a) == std::signbit(*b);
}

std::string show(std::optional<double> v) {
    if (!v)
        return "none";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *v);
    return buf;
}

TEST(ReadDecimal, NumbersOfEveryFormAndTheirRange) {
    const std::string tiny = "0." + std::string(400, '0') + "1";
    const std::string huge = "1" + std::string(400, '0');
    const struct {
        std::string text;
        std::optional<double> value;
    } cases[] = {
        // The plain forms, with either sign.
        {"1.5", 1.5},
        {"-2.25", -2.25},
        {"+30", 30.0},
        {"+.5", 0.5},
        {"1.", 1.0},
        {"007", 7.0},
        {"1e3", 1000.0},
        {"1E+3", 1000.0},
        {"2.5e-3", 0.0025},
        {"-0", -0.0},
        {"0.000", 0.0},
        {"64250.01000000", 64250.01},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"1e-310", 1e-310}, // a subnormal is in range
        {"4.9e-324", std::numeric_limits<double>::denorm_min()},
        // Below the range: zero with the text's sign, never an error.
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"+1e-400", 0.0},
        {"2e-324", 0.0},
        {tiny, 0.0},
        {tiny + "e+5", 0.0},
        {"1e-99999999999999999999999", 0.0},
        // Above the range: infinity with the text's sign.
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1.7976931348623159e308", kInf},
        {huge, kInf},
        {huge + "e-5", kInf},
        {"-" + huge + ".5", -kInf},
        {"1e99999999999999999999999", kInf},
        // The words.
        {"inf", kInf},
        {"+Infinity", kInf},
        {"-INF", -kInf},
        {"NaN", kNaN},
        // Not numbers.
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"+-1", std::nullopt},
        {"++1", std::nullopt},
        {"--1", std::nullopt},
        {"-+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x10", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"e5", std::nullopt},
        {"infinit", std::nullopt},
        {"nan(1)", std::nullopt},
        {"1e400x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = read_decimal(c.text);
        EXPECT_TRUE(same(got, c.value)) << '"' << c.text.substr(0, 40) << "\" gave " << show(got);
    }
}

} // namespace
} // namespace decimal_test
