// The market window of a worker: how a bar goes in, how a live bar reaches the series, and the
// arming times of the plans.

#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/plan_monitor/market_window.hpp"
#include "plan_monitor_support.hpp"

namespace nuvor_desktop {
namespace {

using namespace plantest;
using kx_model::AdjustmentMode;
using kx_model::Bar;

// Sets just the bars, symbol and timeframe. The hub, adjustment, factors and session keep their
// defaults, so a test that calls observe assigns the ones it needs itself. The bars go in as
// given, with no sorting here, so callers pass them in ascending time.
MarketWindow window_of(std::vector<Bar> bars) {
    MarketWindow w;
    w.bars = std::move(bars);
    w.symbol = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    w.timeframe = kx_model::Timeframe::M1;
    return w;
}

TEST(MarketWindowUpsert, SaysWhetherHistoryBeforeTheNewestBarWasRewritten) {
    // Minute 3 is left out on purpose: it gives the table a gap for a bar to land in, while minute
    // 0 stays free for one before the first.
    const std::vector<Bar> three{bar(kMinute, 1, 2), bar(2 * kMinute, 2, 3), bar(4 * kMinute, 3, 4)};
    struct Case {
        const char* what;
        Bar in;
        bool rewritten;
        std::size_t size;
    };
    // NaN fails every ordered comparison, so a change test of the form |a - b| > eps would miss
    // it; the row that uses it expects a rewrite all the same.
    const double nan = std::nan("");
    const Case cases[] = {
        {"a newer bar is appended", bar(5 * kMinute, 4, 5), false, 4},
        {"the last bar changes", bar(4 * kMinute, 3, 9), false, 3},
        {"an older bar comes again unchanged", bar(2 * kMinute, 2, 3), false, 3},
        {"an older bar's close changes", bar(2 * kMinute, 2, 3.5), true, 3},
        {"an older bar's volume turns NaN", bar(2 * kMinute, 2, 3, nan), true, 3},
        {"a bar lands between two", bar(3 * kMinute, 3, 3), true, 4},
        {"a bar lands before the first", bar(0, 1, 1), true, 4},
    };
    // Each row starts from its own copy of the three bars, so no upsert carries over into the next
    // row.
    for (const auto& c : cases) {
        auto w = window_of(three);
        EXPECT_EQ(w.upsert(c.in), c.rewritten) << c.what;
        ASSERT_EQ(w.bars.size(), c.size) << c.what;
        EXPECT_TRUE(std::is_sorted(w.bars.begin(), w.bars.end(), [](const Bar& a, const Bar& b) {
            return a.time < b.time;
        })) << c.what;
        // Looked up by time, since the bar may end up at the front, in a gap or at the back. Only
        // the close is compared: the NaN row is judged by its return value and size, as NaN never
        // equals itself.
        const auto at =
            std::find_if(w.bars.begin(), w.bars.end(), [&](const Bar& b) { return b.time == c.in.time; });
        ASSERT_NE(at, w.bars.end()) << c.what;
        EXPECT_EQ(at->close, c.in.close) << c.what;
    }
}

// Bar i stands at minute i, so times tell which bars went. Replacing minute 50'999 leaves 51'000
// bars. Appending minute 51'000 makes 51'001, and dropping minutes 0 to 999 leaves 50'001 with
// minute 1'000 in front. The append still returns false: trimming the front does not count as
// rewritten history.
TEST(MarketWindowUpsert, AnInsertBeyondTheLimitDropsTheOldestThousandAReplacementNever) {
    std::vector<Bar> full;
    for (std::int64_t i = 0; i < 51'000; ++i)
        full.push_back(bar(i * kMinute, 1, 1));
    auto w = window_of(full);
    EXPECT_FALSE(w.upsert(bar(50'999 * kMinute, 1, 2)));
    EXPECT_EQ(w.bars.size(), 51'000u);
    EXPECT_FALSE(w.upsert(bar(51'000 * kMinute, 1, 1)));
    ASSERT_EQ(w.bars.size(), 50'001u);
    EXPECT_EQ(w.bars.front().time, 1'000 * kMinute);
    EXPECT_EQ(w.bars.back().time, 51'000 * kMinute);
}

class MarketWindowObserve : public ::testing::Test {
protected:
    // A one-minute US series, matching the market and timeframe that window_of sets.
    kx_rules::MarketSeries series() {
        std::unordered_set<kx_rules::ValueRef> refs{kx_rules::ValueRef{}};
        auto s = kx_rules::MarketSeries::with_vwap_seed(refs, {}, kx_model::Timeframe::M1, std::nullopt, {},
                                                        {}, kx_model::Market::Us, std::nullopt);
        EXPECT_TRUE(s);
        return std::move(*s);
    }

    charttest::HubEnv env{charttest::adapter("fake", kx_model::Market::Us)};
};

TEST_F(MarketWindowObserve, PutsALiveBarIntoTheScopeBasis) {
    struct Case {
        const char* what;
        AdjustmentMode mode;
        double price_factor;
        double volume_factor;
        Bar expected;
    };
    const Bar raw{kCurrentBar, 10, 12, 9, 11, 100};
    // The first row carries factors of 2.0 and 0.5 and still expects the raw bar, so they must be
    // ignored without adjustment. In the HFQ row prices double, 10 to 20 and 11 to 22, while the
    // volume halves, 100 to 50.
    const Case cases[] = {
        {"no adjustment", AdjustmentMode::None, 2.0, 0.5, raw},
        {"QFQ without a reference keeps the raw bar", AdjustmentMode::Qfq, 1.0, 1.0, raw},
        {"HFQ without a reference scales by its factors", AdjustmentMode::Hfq, 2.0, 0.5,
         Bar{kCurrentBar, 20, 24, 18, 22, 50}},
    };
    for (const auto& c : cases) {
        auto w = window_of({});
        w.hub = env.hub;
        w.adjustment = c.mode;
        w.price_factor = c.price_factor;
        w.volume_factor = c.volume_factor;
        auto s = series();
        const auto samples = w.observe(s, raw, true);
        ASSERT_TRUE(samples) << c.what;
        EXPECT_EQ(samples->bar, c.expected) << c.what;
    }
}

TEST_F(MarketWindowObserve, ADailyScopeFilteredToThePreMarketSeesNoBarTheRegularSessionEvery) {
    // 2024-03-06, a Wednesday, 14:30 UTC: the New York session's open.
    const std::int64_t day = 1'709'735'400'000;
    // The same bar goes through both rounds and only the session filter differs, so the filter
    // alone decides whether observe returns samples or an empty result.
    for (const auto& [session, passes] :
         {std::pair{kx_model::SessionKind::Pre, false}, std::pair{kx_model::SessionKind::Regular, true}}) {
        auto w = window_of({});
        w.hub = env.hub;
        w.timeframe = kx_model::Timeframe::D1;
        w.session = session;
        // Built here because the fixture's series() is fixed to one minute, while this window is
        // daily.
        kx_rules::MarketSeries s =
            *kx_rules::MarketSeries::with_vwap_seed({kx_rules::ValueRef{}}, {}, kx_model::Timeframe::D1,
                                                    std::nullopt, {}, {}, kx_model::Market::Us, std::nullopt);
        EXPECT_EQ(w.observe(s, Bar{day, 10, 11, 9, 10, 5}, true).has_value(), passes);
    }
}

// The map goes from plan revision to arming time and is updated in place. Every input time is
// distinct, so each result shows its source: 111 was kept, 333 is the evaluated bar, 444 the
// current time. Revision 2 has no record, so its 222 must vanish, which comparing the whole map
// checks.
TEST(ArmingTimes, KeepKnownRevisionsArmNewOnesAndForgetTheRest) {
    std::unordered_map<std::int64_t, std::int64_t> arming{{1, 111}, {2, 222}};
    std::vector<kx_storage::PlanRecord> plans(3);
    plans[0].revision = 1; // known: keeps its time although it has an evaluated bar
    plans[0].evaluated_bar = 999;
    plans[1].revision = 3; // new, evaluated before: armed at that bar
    plans[1].evaluated_bar = 333;
    plans[2].revision = 4; // new, never evaluated: armed now
    plan_monitor::sync_arming_times(arming, plans, 444);
    EXPECT_EQ(arming, (std::unordered_map<std::int64_t, std::int64_t>{{1, 111}, {3, 333}, {4, 444}}));
}

} // namespace
} // namespace nuvor_desktop
