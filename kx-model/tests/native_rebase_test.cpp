// Moving drawing prices between price bases: the single-price projection and the rebasing of a
// whole drawing onto a provider's native basis.

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kx_model/anchor_projection.hpp"
#include "kx_model/drawing_object.hpp"
#include "kx_model/native_rebase.hpp"

namespace kx_model::native_rebase_test {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t day_ms = 86400000;

TEST(AnchorProjection, SnapsOnlyPricesThatLieOnTheGrid) {
    struct Case {
        double price;
        DrawingPriceBasis from, to;
        double want;
    };
    const Case cases[] = {
        {10.00, {1, 0}, {0.5, 0}, 5.00},
        {10.004, {1, 0}, {0.5, 0}, 5.002}, // off the grid: not snapped to 5.00
        {10.07, {1, 0}, {1.0 / 3.0, 0}, 3.36},
        {10.00, {0, 0}, {0.5, 0}, 10.00}, // a zero scale cannot be inverted
        {10.00, {1, nan}, {0.5, 0}, 10.00},
        {10.00, {1, 0}, {0.5, std::numeric_limits<double>::infinity()}, 10.00},
        {12.34, {2, 1}, {1, 0}, 5.67}, // (12.34 - 1) / 2 = 5.67
    };
    for (const auto& c : cases)
        EXPECT_EQ(project_anchor_price(c.price, c.from, c.to, 100), c.want) << c.price;
    EXPECT_NE(project_anchor_price(10.004, {1, 0}, {0.5, 0}, 100), 5.00);
}

DrawingObject drawing_with(std::vector<LogicalAnchor> anchors, std::optional<DrawingPriceBasis> native) {
    DrawingObject d;
    d.id = "d1";
    d.symbol_id = SymbolId::from_str("CN:SSE:600000").value();
    d.anchors = std::move(anchors);
    d.native_basis = native;
    d.adj_baseline = 1.25;
    d.style.color = "#000000";
    return d;
}

NativeDrawingAdjustment adjustment(std::optional<DrawingPriceBasis> target) {
    NativeDrawingAdjustment a;
    a.target = target;
    a.raw = {{0, {1.0, 0.0}}, {10 * day_ms, {0.5, 0.0}}};
    a.reference = {0.5, 0.0};
    a.precision = 2;
    return a;
}

TEST(NativeRebase, WithoutRawBasesNothingChanges) {
    auto d = drawing_with({{day_ms, 10.0, std::nullopt}}, DrawingPriceBasis{2, 1});
    const auto before = d;
    auto adj = adjustment(DrawingPriceBasis{0.5, 0});
    adj.raw.clear();
    d.rebase_native(adj);
    EXPECT_EQ(d, before);
}

TEST(NativeRebase, TargetEqualToTheNativeBasisKeepsPricesAndFillsStableValues) {
    auto d = drawing_with({{day_ms, 21.0, std::nullopt}, {2 * day_ms, 31.0, 15.0}}, DrawingPriceBasis{2, 1});
    d.rebase_native(adjustment(DrawingPriceBasis{2, 1}));
    EXPECT_EQ(d.anchors[0].price, 21.0);
    EXPECT_EQ(d.anchors[0].hfq_price, 10.0);
    EXPECT_EQ(d.anchors[1].price, 31.0);
    EXPECT_EQ(d.anchors[1].hfq_price, 15.0);
    EXPECT_EQ(d.native_basis, (DrawingPriceBasis{2, 1}));
    EXPECT_EQ(d.adj_baseline, std::nullopt);
}

TEST(NativeRebase, RawPricesMoveIntoTheTargetPeriodByPeriod) {
    // Before day 10 the raw basis is the identity, from day 10 on raw prices are half the stable.
    auto d = drawing_with({{day_ms, 20.02, std::nullopt}, {11 * day_ms, 10.01, std::nullopt}}, std::nullopt);
    d.rebase_native(adjustment(DrawingPriceBasis{0.8, 0.1}));
    EXPECT_EQ(d.anchors[0].hfq_price, 20.02);
    EXPECT_EQ(d.anchors[1].hfq_price, 20.02);
    EXPECT_EQ(d.anchors[0].price, 16.12); // 0.1 + 0.8 * 20.02 = 16.116, snapped
    EXPECT_EQ(d.anchors[1].price, 16.12);
    EXPECT_EQ(d.native_basis, (DrawingPriceBasis{0.8, 0.1}));

    // Without a target each anchor goes to the raw basis of its own time.
    auto raw = drawing_with({{day_ms, 20.0, 20.0}, {11 * day_ms, 20.0, 20.0}}, DrawingPriceBasis{1, 0});
    raw.rebase_native(adjustment(std::nullopt));
    EXPECT_EQ(raw.anchors[0].price, 20.0);
    EXPECT_EQ(raw.anchors[1].price, 10.0);
    EXPECT_EQ(raw.native_basis, std::nullopt);
}

TEST(NativeRebase, RebasingTwiceGivesTheSamePricesAsOnce) {
    const auto adj = adjustment(DrawingPriceBasis{0.8, 0.1});
    auto once =
        drawing_with({{day_ms, 20.03, std::nullopt}, {11 * day_ms, 10.07, std::nullopt}}, std::nullopt);
    once.rebase_native(adj);
    auto twice = once;
    twice.rebase_native(adj);
    EXPECT_EQ(twice.anchors, once.anchors);
}

TEST(NativeRebase, AQuotedPriceTakesTheQuotesStableValueExactly) {
    // In basis {0.5, 0}, 10.50 computes to 21.00; the provider quoted it that day as 21.003.
    auto d = drawing_with({{11 * day_ms + 3600000, 10.50, std::nullopt}}, DrawingPriceBasis{0.5, 0});
    auto adj = adjustment(DrawingPriceBasis{1, 0});
    adj.forward_quotes = {{11 * day_ms, {{10.49, 20.98}, {10.50, 21.003}}}};
    d.rebase_native(adj);
    EXPECT_EQ(d.anchors[0].hfq_price, 21.003);
    EXPECT_EQ(d.anchors[0].price, 21.003);

    // A quote of the previous day does not apply.
    auto late = drawing_with({{12 * day_ms, 10.50, std::nullopt}}, DrawingPriceBasis{0.5, 0});
    late.rebase_native(adj);
    EXPECT_EQ(late.anchors[0].hfq_price, 21.0);
}

TEST(NativeRebase, ExactQuotesGiveTheQuotedForwardPrice) {
    // The target is the quotes' own basis, so the quoted forward price wins over the projection.
    auto d = drawing_with({{11 * day_ms, 10.01, 20.02}}, DrawingPriceBasis{1, 0});
    auto adj = adjustment(DrawingPriceBasis{0.5, 0});
    adj.forward_quotes = {{11 * day_ms, {{10.011, 20.02}}}};
    d.rebase_native(adj);
    EXPECT_EQ(d.anchors[0].price, 10.011);
}

TEST(NativeRebase, ADriftedAnchorWithoutNativeBasisMovesBackOntoItsStableValue) {
    auto adj = adjustment(std::nullopt);
    auto drifted = drawing_with({{day_ms, 10.5, 10.0}}, std::nullopt);
    drifted.rebase_native(adj);
    EXPECT_EQ(drifted.anchors[0].price, 10.0);

    auto close = drawing_with({{day_ms, 10.004, 10.0}}, std::nullopt); // within half a tick
    close.rebase_native(adj);
    EXPECT_EQ(close.anchors[0].price, 10.004);
}

} // namespace
} // namespace kx_model::native_rebase_test
