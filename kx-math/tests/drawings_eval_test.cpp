// Drawing levels at a bar and anchor placement on the bar axis. The evaluation cases are also kept
// as a golden table (testdata/drawings/evaluation_levels.json) that the interface's tests read;
// NUVOR_WRITE_GOLDEN=1 rewrites it.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kx_math/drawings.hpp"
#include "kx_model/json.hpp"

namespace kx_math::drawings {
namespace {

using kx_model::DrawingKind;
using kx_model::DrawingObject;
using kx_model::FibLevel;
using kx_model::FibStyle;
using kx_model::PriceScaleMode;
namespace json = kx_model::json;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Builds a drawing with one anchor per price. Id, symbol, colour and times are constants, because
// the drawing is also written to the golden table and has to come out the same on each run. The
// bar positions of the anchors are not set here; a case passes them separately as indices.
DrawingObject drawing(DrawingKind kind, std::vector<double> prices,
                      PriceScaleMode mode = PriceScaleMode::Linear) {
    DrawingObject d;
    d.id = "d1";
    d.symbol_id = kx_model::SymbolId::from_str("US:NASDAQ:AAPL").value();
    d.kind = kind;
    // Raised before each use, so the first anchor is at 1700000060000 and the second at
    // 1700000120000.
    std::int64_t t = 1700000000000;
    for (double p : prices)
        d.anchors.push_back({t += 60000, p, std::nullopt});
    d.scale_mode = mode;
    d.style.color = "#000000";
    return d;
}

// Takes the drawing by value, so a base drawing shared by several cases stays unchanged.
DrawingObject with_fib(DrawingObject d, FibStyle fib) {
    d.style.fib = std::move(fib);
    return d;
}

DrawingObject with_rect_extend(DrawingObject d, std::string extend) {
    // The rectangle style is optional, so it is created here before its extend field can be set.
    // The ellipse cases use it too, to show that the setting has no effect there.
    d.style.rectangle.emplace().extend = std::move(extend);
    return d;
}

// Arguments left empty stay unset, which is not the same as false: an unset log flag follows the
// drawing's scale mode, while an explicit false or true overrides it.
FibStyle fib_style(std::optional<std::string> extend = {}, std::optional<bool> reverse = {},
                   std::optional<bool> log = {}) {
    FibStyle f;
    f.extend = std::move(extend);
    f.reverse = reverse;
    f.log = log;
    return f;
}

// One evaluation with its result; an empty expected set means that no level may be reported. The
// name goes into the golden table too, so renaming, adding or reordering cases changes that file.
struct Case {
    std::string name;
    DrawingObject drawing;
    // Position of each anchor on the bar axis, in anchor order; fractions are allowed.
    std::vector<double> indices;
    double target;
    // Multiplies the resulting prices. Zero, negative and NaN ratios are treated as 1.
    double adj;
    DrawingLevels expected; // compared within 1e-9 relative
};

// Halfway between two prices on a log axis is their geometric mean, here sqrt(100 * 110), about
// 104.88, not 105.
const double log_mid = std::exp((std::log(100.0) + std::log(110.0)) / 2);

// Feeds both the direct comparison and the golden table, so the two cover the same inputs.
std::vector<Case> cases() {
    // Climbs 1 per bar from 100 at index 10 to 110 at index 20, so index 15 gives 105. The cases
    // around it test the window: 20 + 5e-9 still counts as inside, 20.5 and 9.5 do not.
    const auto trend = drawing(DrawingKind::TrendLine, {100, 110});
    // Ratio 0 sits on the second anchor and ratio 1 on the first: 0.236 gives 200 - 0.236 * 100 =
    // 176.4. Reversed, the same ratio is counted from the first anchor: 100 + 23.6 = 123.6.
    const auto fib = drawing(DrawingKind::Fib, {100, 200});
    FibStyle custom;
    // Ratio 0.25 gives 200 - 25 = 175 and ratio 2 gives 200 - 200 = 0. The disabled level must be
    // missing from the result altogether.
    custom.levels = std::vector<FibLevel>{{"a", 0.25, true}, {"off", 0.5, false}, {"b", 2.0, true}};
    FibStyle empty_levels;
    // A list that is present but empty means no levels; the default ratios are used when the list
    // is unset.
    empty_levels.levels = std::vector<FibLevel>{};
    const std::vector<double> i2{10, 20};
    // The third index places the channel's third anchor. Against the base line's 105 at index 15,
    // a price of 120 shifts the parallel line by +15 and a price of 95 by -10. At index 20 the
    // second channel therefore has 110 and 100, with 105 between them.
    const std::vector<double> i3{10, 20, 15};
    // The pitchfork's middle line runs from the first anchor through the midpoint of the other
    // two: 120 and 80 average to 100, so it stays flat at 100. The fib extension adds the first
    // leg to the third anchor: 150 + 0.618 * (200 - 100) = 211.8. On a log axis ratios become
    // powers: 400 * (100 / 400)^0.5 = 200. The steep log line rises by 100 in the exponent per
    // bar, so index 8 means 800, above the limit of 700. A long position drops a target at 95
    // because it lies below the entry at 100, but keeps entry and stop.
    return {
        {"trend line at its middle", trend, i2, 15, 1, {{"main", 105}}},
        {"trend line at its end", trend, i2, 20, 1, {{"main", 110}}},
        {"trend line just past its end", trend, i2, 20.5, 1, {}},
        {"trend line just before its start", trend, i2, 9.5, 1, {}},
        {"trend line within the slack", trend, i2, 20 + 5e-9, 1, {{"main", 110.000000005}}},
        {"ray beyond its second anchor", drawing(DrawingKind::Ray, {100, 110}), i2, 25, 1, {{"main", 115}}},
        {"ray before its first anchor", drawing(DrawingKind::Ray, {100, 110}), i2, 9, 1, {}},
        {"extended line to the left",
         drawing(DrawingKind::ExtendedLine, {100, 110}),
         i2,
         5,
         1,
         {{"main", 95}}},
        {"trend line in log mode",
         drawing(DrawingKind::TrendLine, {100, 110}, PriceScaleMode::Log),
         i2,
         15,
         1,
         {{"main", log_mid}}},
        {"log value beyond 700 is dropped",
         drawing(DrawingKind::ExtendedLine, {1, std::exp(100.0)}, PriceScaleMode::Log),
         {0, 1},
         8,
         1,
         {}},
        {"degenerate line", trend, {10, 10 + 1e-13}, 10, 1, {}},
        {"adj ratio 0.5 halves", trend, i2, 15, 0.5, {{"main", 52.5}}},
        {"adj ratio 0 counts as 1", trend, i2, 15, 0, {{"main", 105}}},
        {"negative adj ratio counts as 1", trend, i2, 15, -1, {{"main", 105}}},
        {"NaN adj ratio counts as 1", trend, i2, 15, nan, {{"main", 105}}},
        {"non-finite target", trend, i2, nan, 1, {}},
        {"NaN anchor index", trend, {10, nan}, 15, 1, {}},
        {"too few indices", trend, {10}, 15, 1, {}},
        {"hline needs no index", drawing(DrawingKind::HLine, {42}), {}, 1e6, 1, {{"main", 42}}},
        {"hray before its anchor", drawing(DrawingKind::HRay, {42}), {10}, 9, 1, {}},
        {"hray from its anchor on", drawing(DrawingKind::HRay, {42}), {10}, 10, 1, {{"main", 42}}},
        {"channel above its base",
         drawing(DrawingKind::Channel, {100, 110, 120}),
         i3,
         15,
         1,
         {{"upper", 120}, {"lower", 105}, {"mid", 112.5}}},
        {"channel below its base reports the base as upper",
         drawing(DrawingKind::Channel, {100, 110, 95}),
         i3,
         20,
         1,
         {{"upper", 110}, {"lower", 100}, {"mid", 105}}},
        {"pitchfork",
         drawing(DrawingKind::Pitchfork, {100, 120, 80}),
         {0, 10, 10},
         10,
         1,
         {{"mid", 100}, {"upper", 120}, {"lower", 80}}},
        {"pitchfork tine names follow the prices",
         drawing(DrawingKind::Pitchfork, {100, 80, 120}),
         {0, 10, 10},
         10,
         1,
         {{"mid", 100}, {"upper", 120}, {"lower", 80}}},
        {"pitchfork before its handle",
         drawing(DrawingKind::Pitchfork, {100, 120, 80}),
         {0, 10, 10},
         -1,
         1,
         {}},
        {"fib defaults",
         fib,
         i2,
         15,
         1,
         {{"fib_0", 200},
          {"fib_0.236", 176.4},
          {"fib_0.382", 161.8},
          {"fib_0.5", 150},
          {"fib_0.618", 138.2},
          {"fib_0.786", 121.4},
          {"fib_1", 100}}},
        {"fib reversed",
         with_fib(fib, fib_style({}, true)),
         i2,
         15,
         1,
         {{"fib_0", 100},
          {"fib_0.236", 123.6},
          {"fib_0.382", 138.2},
          {"fib_0.5", 150},
          {"fib_0.618", 161.8},
          {"fib_0.786", 178.6},
          {"fib_1", 200}}},
        {"fib outside without extend", fib, i2, 25, 1, {}},
        {"fib extended right",
         with_fib(fib, fib_style("right")),
         i2,
         25,
         1,
         {{"fib_0", 200},
          {"fib_0.236", 176.4},
          {"fib_0.382", 161.8},
          {"fib_0.5", 150},
          {"fib_0.618", 138.2},
          {"fib_0.786", 121.4},
          {"fib_1", 100}}},
        {"fib extended right stays closed on the left", with_fib(fib, fib_style("right")), i2, 5, 1, {}},
        {"fib extend is matched exactly", with_fib(fib, fib_style("Both")), i2, 25, 1, {}},
        {"fib own levels, disabled left out", with_fib(fib, custom), i2, 10, 1, {{"a", 175}, {"b", 0}}},
        {"fib present but empty level list", with_fib(fib, empty_levels), i2, 15, 1, {}},
        {"fib in log mode with a zero anchor",
         drawing(DrawingKind::Fib, {0, 200}, PriceScaleMode::Log),
         i2,
         15,
         1,
         {}},
        {"fib log flag false overrides a log scale",
         with_fib(drawing(DrawingKind::Fib, {0, 200}, PriceScaleMode::Log), fib_style({}, {}, false)),
         i2,
         15,
         1,
         {{"fib_0", 200},
          {"fib_0.236", 152.8},
          {"fib_0.382", 123.6},
          {"fib_0.5", 100},
          {"fib_0.618", 76.4},
          {"fib_0.786", 42.8},
          {"fib_1", 0}}},
        {"fib log flag true over a linear scale",
         with_fib(drawing(DrawingKind::Fib, {100, 400}), fib_style({}, {}, true)),
         i2,
         15,
         1,
         {{"fib_0", 400},
          {"fib_0.236", 400 * std::pow(0.25, 0.236)},
          {"fib_0.382", 400 * std::pow(0.25, 0.382)},
          {"fib_0.5", 200},
          {"fib_0.618", 400 * std::pow(0.25, 0.618)},
          {"fib_0.786", 400 * std::pow(0.25, 0.786)},
          {"fib_1", 100}}},
        {"fib extension from anchor 2 on",
         drawing(DrawingKind::FibExtension, {100, 200, 150}),
         {0, 10, 20},
         20,
         1,
         {{"ext_0", 150},
          {"ext_0.236", 173.6},
          {"ext_0.382", 188.2},
          {"ext_0.5", 200},
          {"ext_0.618", 211.8},
          {"ext_0.786", 228.6},
          {"ext_1", 250},
          {"ext_1.618", 311.8},
          {"ext_2.618", 411.8}}},
        {"fib extension before anchor 2",
         drawing(DrawingKind::FibExtension, {100, 200, 150}),
         {0, 10, 20},
         19,
         1,
         {}},
        {"rect",
         drawing(DrawingKind::Rect, {120, 100}),
         i2,
         12,
         1,
         {{"upper", 120}, {"lower", 100}, {"mid", 110}}},
        {"rect outside without extend", drawing(DrawingKind::Rect, {120, 100}), i2, 30, 1, {}},
        {"rect extended both ways",
         with_rect_extend(drawing(DrawingKind::Rect, {120, 100}), "both"),
         i2,
         30,
         1,
         {{"upper", 120}, {"lower", 100}, {"mid", 110}}},
        {"ellipse never extends",
         with_rect_extend(drawing(DrawingKind::Ellipse, {120, 100}), "both"),
         i2,
         30,
         1,
         {}},
        {"ellipse in log mode",
         drawing(DrawingKind::Ellipse, {400, 100}, PriceScaleMode::Log),
         i2,
         12,
         1,
         {{"upper", 400}, {"lower", 100}, {"mid", 200}}},
        {"long position",
         drawing(DrawingKind::LongPosition, {100, 120, 90}),
         {10, 20, 20},
         15,
         1,
         {{"entry", 100}, {"tp", 120}, {"sl", 90}}},
        {"long position with its target below the entry",
         drawing(DrawingKind::LongPosition, {100, 95, 90}),
         {10, 20, 20},
         15,
         1,
         {{"entry", 100}, {"sl", 90}}},
        {"short position",
         drawing(DrawingKind::ShortPosition, {100, 80, 110}),
         {10, 20, 20},
         15,
         1,
         {{"entry", 100}, {"tp", 80}, {"sl", 110}}},
        {"position window ignores a NaN index",
         drawing(DrawingKind::LongPosition, {100, 120, 90}),
         {10, nan, 20},
         20,
         1,
         {{"entry", 100}, {"tp", 120}, {"sl", 90}}},
        {"position outside its window",
         drawing(DrawingKind::LongPosition, {100, 120, 90}),
         {10, 20, 20},
         21,
         1,
         {}},
        {"price range",
         drawing(DrawingKind::PriceRange, {100, 130}),
         i2,
         20,
         1,
         {{"start", 100}, {"end", 130}}},
        {"vertical line has no levels", drawing(DrawingKind::VLine, {100}), {10}, 10, 1, {}},
    };
}

testing::AssertionResult levels_match(const DrawingLevels& got, const DrawingLevels& want) {
    // Equal counts are checked first; together with each wanted name being found below, this rules
    // out extra levels.
    if (got.size() != want.size())
        return testing::AssertionFailure() << "got " << got.size() << " levels, want " << want.size();
    for (const auto& [name, value] : want) {
        auto it = got.find(name);
        if (it == got.end())
            return testing::AssertionFailure() << "missing level " << name;
        // Relative for values above 1 and absolute below it: an expected 110 allows a difference
        // of 1.1e-7, an expected 0 allows 1e-9.
        if (std::abs(it->second - value) > 1e-9 * std::max(1.0, std::abs(value)))
            return testing::AssertionFailure() << name << " = " << it->second << ", want " << value;
    }
    return testing::AssertionSuccess();
}

TEST(DrawingEvaluation, LevelsPerKindWindowAndScale) {
    // The case name is added on failure because levels_match knows only level names, and many
    // cases share the name main.
    for (const auto& c : cases())
        EXPECT_TRUE(levels_match(evaluate_drawing_prices(c.drawing, c.indices, c.target, c.adj), c.expected))
            << c.name;
}

TEST(DrawingEvaluation, InterpolationRules) {
    // Arguments are the log flag, the first point, the second point and the position asked for.
    // Two points only 1e-13 apart have no usable slope, so there is no result even at the first
    // point.
    EXPECT_EQ(interpolate_line_price(false, 0, 1, 1e-13, 2, 0), std::nullopt);
    // The line through (0, 1) and (2, 3) is followed past its second point: 1 + 4 = 5. Limiting a
    // drawing to its window is not done at this level.
    EXPECT_DOUBLE_EQ(*interpolate_line_price(false, 0, 1, 2, 3, 4), 5);
    // The slope is 7e307, so position 2 would need 2.4e308, more than a double can hold.
    EXPECT_EQ(interpolate_line_price(false, 0, 1e308, 1, 1.7e308, 2), std::nullopt); // overflows
    // A non-positive price is floored at 1e-12 on the log axis rather than failing.
    EXPECT_NEAR(*interpolate_line_price(true, 0, 0, 1, 1, 1), 1.0, 1e-12);
    EXPECT_EQ(interpolate_line_price(true, 0, 1, 1, std::exp(350.0), 2.5), std::nullopt); // exponent 875
}

// A time to be placed among bar times, all in milliseconds. The expected index is empty when there
// are no bars to place it against.
struct IndexCase {
    std::vector<std::int64_t> bars;
    std::int64_t time;
    // Zero means that the spacing is derived from the bar times themselves.
    std::int64_t interval;
    std::optional<double> index;
};

// Between two bars at most 1.5 intervals apart the index is interpolated: 90000 lies halfway from
// 60000 to 120000, so 1.5. Outside the bars it moves by one per interval: 180000 is one minute
// past index 2, so 3. In a wider gap it snaps to the nearer bar. With two bars at time 0, the
// later one is the left neighbour, so 30000 gives 1.5 and not 0.5.
std::vector<IndexCase> index_cases() {
    const std::vector<std::int64_t> minutes{0, 60000, 120000};
    const std::vector<std::int64_t> gap{0, 60000, 600000};
    return {
        {minutes, 90000, 0, 1.5},
        {minutes, 180000, 0, 3.0},
        {minutes, -60000, 0, -1.0},
        {minutes, 60000, 0, 1.0},
        {gap, 300000, 60000, 1.0}, // nearer to the bar at 60000
        {gap, 330000, 60000, 1.0}, // a tie goes to the earlier bar
        {gap, 400000, 60000, 2.0},
        {gap, 90000, 60000, 1.0},                 // a wide gap snaps; it does not interpolate
        {{0, 60000, 150000}, 105000, 60000, 1.5}, // 90 s is within 1.5 intervals
        {{}, 5, 60000, std::nullopt},
        {{1000}, 61000, 0, 1.0}, // no gaps: one minute
        {{0, 0, 60000}, 30000, 0, 1.5},
        // The derived interval is the smallest gap among the last 32 only.
        {[] {
             // The first gap is 1000 and the 40 after it are 60000, so the short gap falls outside
             // the last 32. The last bar has index 41, and 120000 beyond it is two intervals,
             // hence 43. Counting the short gap would give 41 + 120 = 161.
             std::vector<std::int64_t> t{0, 1000};
             for (int k = 1; k <= 40; ++k)
                 t.push_back(1000 + k * 60000);
             return t;
         }(),
         1000 + 40 * 60000 + 120000, 0, 43.0},
    };
}

TEST(DrawingEvaluation, AnchorTimePlacement) {
    for (const auto& c : index_cases()) {
        const auto got = timestamp_to_logical_index(c.bars, c.time, c.interval);
        // Has to stop the test on a mismatch, because the comparison below dereferences both
        // values.
        ASSERT_EQ(got.has_value(), c.index.has_value()) << c.time;
        // Empty when no index was expected either; then there is nothing further to compare.
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.index) << c.time;
        }
    }
}

// --- golden table for the interface ---------------------------------------------------------

json::Value number_or_null(double v) {
    // JSON has no NaN or infinity, so such inputs are stored as null and a reader of the table has
    // to take null as a number that is not finite.
    return std::isfinite(v) ? json::Value(v) : json::Value();
}

// Builds the table text from the same case lists as the tests above. It stores what the functions
// return, not the expected values, so the numbers keep full precision and a small drift that the
// tolerances let pass still shows up in the text comparison.
std::string golden_text() {
    json::Array evaluations;
    for (const auto& c : cases()) {
        json::Array indices;
        for (double i : c.indices)
            indices.emplace_back(number_or_null(i));
        json::Object levels;
        // Levels are written in the iteration order of DrawingLevels, so that order is part of the
        // stored text.
        for (const auto& [name, value] : evaluate_drawing_prices(c.drawing, c.indices, c.target, c.adj))
            levels.emplace_back(name, json::Value(value));
        evaluations.emplace_back(json::Object{{"case", json::Value(c.name)},
                                              {"drawing", json::to_value(c.drawing)},
                                              {"anchorIndices", json::Value(std::move(indices))},
                                              {"targetIndex", number_or_null(c.target)},
                                              {"adjRatio", number_or_null(c.adj)},
                                              {"levels", json::Value(std::move(levels))}});
    }
    json::Array placements;
    for (const auto& c : index_cases()) {
        json::Array bars;
        for (auto t : c.bars)
            bars.emplace_back(json::Value(static_cast<std::int64_t>(t)));
        // No index is written as null, which keeps it apart from index 0.
        const auto index = timestamp_to_logical_index(c.bars, c.time, c.interval);
        placements.emplace_back(
            json::Object{{"barTimes", json::Value(std::move(bars))},
                         {"time", json::Value(static_cast<std::int64_t>(c.time))},
                         {"intervalMs", json::Value(static_cast<std::int64_t>(c.interval))},
                         {"index", index ? json::Value(*index) : json::Value()}});
    }
    return json::to_text(json::Value(json::Object{{"evaluations", json::Value(std::move(evaluations))},
                                                  {"indexPlacements", json::Value(std::move(placements))}})) +
           "\n";
}

TEST(DrawingEvaluation, GoldenTableMatches) {
    const std::string path = std::string(NUVOR_TESTDATA_DIR) + "/drawings/evaluation_levels.json";
    // Produced before the file is touched, so the same text serves for writing and for comparing.
    const std::string produced = golden_text();
    // The pointer is tested first because getenv returns null for an unset variable. Only the
    // exact value 1 rewrites the file. The stream is a temporary, so it is flushed and closed at
    // the end of the statement, before the file is opened again for reading.
    if (const char* write = std::getenv("NUVOR_WRITE_GOLDEN"); write && std::string_view(write) == "1")
        std::ofstream(path, std::ios::binary) << produced;
    // Binary mode on both sides keeps line endings untranslated, so the comparison is byte for
    // byte on each platform.
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path << " is missing; NUVOR_WRITE_GOLDEN=1 writes it";
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A change in case names, order, number formatting or the last digit of a level fails here.
    // Rewriting the file also changes what the interface's tests read.
    EXPECT_EQ(produced, stored) << path << " differs from what the evaluation produces";
}

} // namespace
} // namespace kx_math::drawings
