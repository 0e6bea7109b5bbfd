// The dated drawing bases built from corporate actions: every bar's unadjusted, QFQ and HFQ
// prices must be one stable price seen through the raw basis in force at its time, the forward
// basis and the HFQ factor.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "kx_math/action_basis.hpp"
#include "kx_math/adjustment.hpp"

namespace {

using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::CorporateAction;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t t0 = 1'700'000'000'000;

CorporateAction action(std::int64_t ex_date, double dividend, double num = 1, double den = 1) {
    return {*kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "AAPL"), ex_date, dividend, num, den};
}

// n daily bars from `from` (a day index) with raw closes that halve after a 2:1 split on day 6.
std::vector<Bar> days(int from, int n) {
    std::vector<Bar> out;
    for (int i = from; i < from + n; ++i) {
        const double c = (i < 6 ? 100.0 : 50.0) + i;
        out.push_back({t0 + i * kDay, c, c + 1, c - 1, c, 1000});
    }
    return out;
}

double scale_at(const std::vector<kx_model::DatedDrawingBasis>& raw, std::int64_t t) {
    double s = raw.front().basis.scale;
    for (const auto& b : raw)
        if (b.from <= t)
            s = b.basis.scale;
    return s;
}

struct Case {
    const char* what;
    std::vector<Bar> daily;
    std::vector<Bar> window;
    std::vector<CorporateAction> actions;
    double qfq_factor;
    double hfq_factor;
    std::size_t raw_entries;
};

TEST(ActionDrawingBasis, EveryViewOfEveryBarIsOneStablePrice) {
    const auto split = action(t0 + 6 * kDay, 0, 2, 1);
    const auto dividend = action(t0 + 9 * kDay, 3);
    const std::vector<Case> cases{
        {"split inside the window", days(0, 12), days(0, 12), {split}, 0.5, 1.0, 2},
        {"split and dividend inside the window",
         days(0, 12),
         days(0, 12),
         {split, dividend},
         0.5 * (58.0 - 3) / 58.0,
         1.0,
         3},
        // The window starts after the split: its bars are all post-split, and the HFQ chart,
        // which starts from the window's first raw price, sits at half the full history's.
        {"split before the window", days(0, 12), days(8, 4), {split}, 0.5, 0.5, 1},
        {"no stored daily bars: the window serves", {}, days(0, 12), {split}, 0.5, 1.0, 2},
        {"no actions", days(0, 12), days(0, 12), {}, 1.0, 1.0, 1},
    };
    for (const auto& c : cases) {
        const auto basis = kx_math::action_drawing_basis(c.daily, c.window, c.actions);
        EXPECT_DOUBLE_EQ(basis.qfq_factor, c.qfq_factor) << c.what;
        EXPECT_DOUBLE_EQ(basis.hfq_factor, c.hfq_factor) << c.what;
        EXPECT_EQ(basis.history.forward, (kx_model::DrawingPriceBasis{c.qfq_factor, 0.0})) << c.what;
        ASSERT_EQ(basis.history.raw.size(), c.raw_entries) << c.what;
        EXPECT_EQ(basis.history.raw.front().from, c.window.front().time) << c.what;
        EXPECT_EQ(basis.history.through, c.window.back().time) << c.what;
        EXPECT_TRUE(basis.history.forward_quotes.empty()) << c.what;

        const auto qfq = kx_math::apply_adjustment(c.window, c.actions, AdjustmentMode::Qfq);
        const auto hfq = kx_math::apply_adjustment(c.window, c.actions, AdjustmentMode::Hfq);
        for (std::size_t j = 0; j < c.window.size(); ++j) {
            const double stable = c.window[j].close / scale_at(basis.history.raw, c.window[j].time);
            EXPECT_NEAR(stable * basis.qfq_factor, qfq[j].close, 1e-9) << c.what << " bar " << j;
            EXPECT_NEAR(stable * basis.hfq_factor, hfq[j].close, 1e-9) << c.what << " bar " << j;
        }
    }
}

TEST(ActionDrawingBasis, AStablePriceDoesNotDependOnTheWindow) {
    // The same day seen on a long and on a short window gives the same stable price.
    const auto split = action(t0 + 6 * kDay, 0, 2, 1);
    const auto daily = days(0, 12);
    const auto long_view = kx_math::action_drawing_basis(daily, daily, std::vector{split});
    const auto short_view = kx_math::action_drawing_basis(daily, days(8, 4), std::vector{split});
    const Bar& day = daily[10];
    EXPECT_DOUBLE_EQ(day.close / scale_at(long_view.history.raw, day.time),
                     day.close / scale_at(short_view.history.raw, day.time));
}

TEST(ActionDrawingBasis, AnEmptyWindowHasOneRawBasisFromZero) {
    const auto basis =
        kx_math::action_drawing_basis(days(0, 12), {}, std::vector{action(t0 + 6 * kDay, 0, 2, 1)});
    ASSERT_EQ(basis.history.raw.size(), 1u);
    EXPECT_EQ(basis.history.raw[0].from, 0);
    EXPECT_DOUBLE_EQ(basis.qfq_factor, 0.5);
    EXPECT_DOUBLE_EQ(basis.hfq_factor, 0.5);
    EXPECT_DOUBLE_EQ(basis.history.raw[0].basis.scale, 0.5);
    EXPECT_EQ(basis.history.through, 0);
}

} // namespace
