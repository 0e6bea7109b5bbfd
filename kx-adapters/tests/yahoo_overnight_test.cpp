/*
 * Checks how overnight trades reach a chart: ticks recorded one at a time become one-minute bars
 * kept by the adapter, and a merge folds those bars into the result of a chart request. Recording
 * comes first, and the merge then changes the caller's bars, observed time and periods in place. A
 * merge can also record a tick itself, from the price in the document's meta, so the tests read
 * back the store as well as the merged bars. Times are built from New York wall time and the merge
 * gets its "now" as an argument, which keeps the windows fixed. The last test runs the same calls
 * from several threads at once.
 */
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_adapters/yahoo/sessions.hpp"

#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

namespace y = kx_adapters::yahoo;
using kx_model::Bar;
using kx_model::SessionKind;
using kx_model::SymbolId;
using kx_model::Timeframe;
using yahoo_test::chart_doc;
using yahoo_test::ny;
using yahoo_test::row;
using yahoo_test::us;
using namespace std::chrono_literals;

namespace {

// The tests count on a new adapter having no remembered bars: they reuse AAPL and the same
// evening, so a shared one would leak bars from one test into the next.
std::shared_ptr<y::YahooUsAdapter> adapter() {
    return y::YahooUsAdapter::public_preset().value();
}

// `meta` is a run of further JSON members with its leading comma included. Fetched bars go to the
// merge through its bar vector, so the document matters here for its meta.
y::YahooChartResponse doc(const std::string& meta = "") {
    return y::read_chart(chart_doc("5m", {}, meta)).value();
}

// The three in-out arguments of a merge. `bars` holds what the request fetched and gains the
// remembered bars, `observed` only moves later, and `periods` maps a session's start to its end
// and kind. A default-made run stands for a request that fetched nothing.
struct MergeRun {
    std::vector<Bar> bars;
    std::optional<std::int64_t> observed;
    y::PeriodMap periods;
};

} // namespace

TEST(YahooOvernight, TicksFoldIntoMinuteBars) {
    const auto a = adapter();
    const auto id = us("AAPL");
    // 21:07 lies in the window from Wednesday 20:00 to Thursday 04:00.
    const std::int64_t minute = ny(2024, 6, 12, 21, 7); // a Wednesday evening
    a->record_overnight_tick(id, minute + 10'000, 100, 5);
    // A size that is not a number drops the volume but not the price: 101 still becomes the high.
    a->record_overnight_tick(id, minute + 20'000, 101, std::nan(""));
    a->record_overnight_tick(id, minute + 50'000, 99, 2.5);
    // A negative size adds nothing either, so the volume ends at 5 + 2.5 = 7.5.
    a->record_overnight_tick(id, minute + 55'000, 99, -3);
    // Ignored: no price, or no overnight window.
    a->record_overnight_tick(id, minute + 1, 0, 1);
    a->record_overnight_tick(id, minute + 1, -1, 1);
    a->record_overnight_tick(id, minute + 1, std::nan(""), 1);
    // Infinity is above 0, so a plain sign test would let it through and it would become the high.
    a->record_overnight_tick(id, minute + 1, std::numeric_limits<double>::infinity(), 1);
    a->record_overnight_tick(id, ny(2024, 6, 12, 12, 0), 50, 1); // midday
    a->record_overnight_tick(id, ny(2024, 6, 14, 21, 0), 50, 1); // Friday evening
    a->record_overnight_tick(id, ny(2024, 6, 15, 21, 0), 50, 1); // Saturday evening

    // Comparing the whole map also covers the ignored ticks: one at `minute + 1` would change this
    // bar's prices or volume, and one at another time would add a second key.
    EXPECT_EQ(a->overnight_bars(id),
              (std::map<std::int64_t, Bar>{{minute, Bar{minute, 100, 101, 99, 99, 7.5}}}));
    // The range asked for is a single instant, yet the session comes back whole, 20:00 to 04:00,
    // and is not clipped to the range.
    EXPECT_EQ(a->observed_sessions(id, minute, minute),
              (kx_datahub::SessionCalendar{
                  {ny(2024, 6, 12, 20, 0), {ny(2024, 6, 13, 4, 0), SessionKind::Overnight}}}));
    EXPECT_EQ(a->session_kind(id, minute), SessionKind::Overnight);
    EXPECT_TRUE(a->overnight_bars(us("MSFT")).empty());
}

TEST(YahooOvernight, TicksTrimBarsOlderThanADayBeforeTheWindow) {
    const auto a = adapter();
    const auto id = us("AAPL");
    const std::int64_t thursday = ny(2024, 6, 13, 21, 0);
    const std::int64_t friday = ny(2024, 6, 14, 3, 0);
    a->record_overnight_tick(id, thursday, 10, 1);
    // Thursday 21:00 and Friday 03:00 share the window that opened Thursday 20:00, so the second
    // tick trims nothing.
    a->record_overnight_tick(id, friday, 11, 1);
    ASSERT_EQ(a->overnight_bars(id).size(), 2u);
    // Monday 01:00: the window opened Sunday 20:00; bars before Saturday 20:00 go.
    const std::int64_t monday = ny(2024, 6, 17, 1, 0);
    // Recording is what trims. Both stored bars are older than the cut at Saturday 20:00, so
    // Monday's bar is left alone.
    a->record_overnight_tick(id, monday, 12, 1);
    EXPECT_EQ(a->overnight_bars(id), (std::map<std::int64_t, Bar>{{monday, Bar{monday, 12, 12, 12, 12, 1}}}));

    // A tick on Tuesday 01:00 keeps Monday 00:30, which is after Sunday 20:00.
    const std::int64_t monday_early = ny(2024, 6, 17, 0, 30);
    // A tick older than the newest stored bar is still taken: 00:30 arrives after 01:00.
    a->record_overnight_tick(id, monday_early, 13, 1);
    a->record_overnight_tick(id, ny(2024, 6, 18, 1, 0), 14, 1);
    // Monday 00:30, Monday 01:00 and Tuesday 01:00.
    EXPECT_EQ(a->overnight_bars(id).size(), 3u);
}

TEST(YahooOvernight, MergeAggregatesAndFetchedBarsWin) {
    const auto a = adapter();
    const auto id = us("AAPL");
    const std::int64_t w = ny(2024, 6, 12, 20, 0);
    // One tick in each minute from 20:00 to 20:04, priced 100 to 104, fills a single five-minute
    // bucket: open 100, high 104, low 100, close 104, volume 5.
    for (int m = 0; m < 5; ++m)
        a->record_overnight_tick(id, w + m * 60'000, 100 + m, 1);
    a->record_overnight_tick(id, w + 5 * 60'000, 90, 1); // the next 5-minute bucket
    const std::int64_t now = ny(2024, 6, 13, 12, 0);     // no current overnight window

    MergeRun r;
    a->merge_overnight_bars_at(id, Timeframe::M5, doc(), r.bars, r.observed, r.periods, w - 3'600'000,
                               w + 3'600'000, std::nullopt, now);
    EXPECT_EQ(r.bars, (std::vector<Bar>{{w, 100, 104, 100, 104, 5}, {w + 300'000, 90, 90, 90, 90, 1}}));
    // The observed time goes to the end of the request, 21:00, and not to the last bar at 20:05:
    // the quiet minutes after it count as seen too.
    EXPECT_EQ(r.observed, w + 3'600'000);
    // The period is the full window even though the request stops at 21:00.
    EXPECT_EQ(r.periods, (y::PeriodMap{{w, {ny(2024, 6, 13, 4, 0), SessionKind::Overnight}}}));

    // A fetched bar at 20:00 wins; the rest are added in time order.
    MergeRun f;
    // The fetched bar at 20:00 has other prices and another volume than the remembered bucket, so
    // any blending of the two would show.
    f.bars = {{w - 300'000, 1, 1, 1, 1, 1}, {w, 7, 7, 7, 7, 7}, {w + 600'000, 8, 8, 8, 8, 8}};
    f.observed = w + 7'200'000;
    a->merge_overnight_bars_at(id, Timeframe::M5, doc(), f.bars, f.observed, f.periods, w - 3'600'000,
                               w + 3'600'000, std::nullopt, now);
    EXPECT_EQ(f.bars, (std::vector<Bar>{{w - 300'000, 1, 1, 1, 1, 1},
                                        {w, 7, 7, 7, 7, 7},
                                        {w + 300'000, 90, 90, 90, 90, 1},
                                        {w + 600'000, 8, 8, 8, 8, 8}}));
    EXPECT_EQ(f.observed, w + 7'200'000); // already later

    // Outside the range nothing is taken; daily and longer frames merge nothing.
    MergeRun out;
    // The range starts at 20:10, past the last remembered bucket at 20:05. With nothing to add,
    // the observed time stays unset.
    a->merge_overnight_bars_at(id, Timeframe::M5, doc(), out.bars, out.observed, out.periods, w + 600'000,
                               w + 3'600'000, std::nullopt, now);
    EXPECT_TRUE(out.bars.empty());
    EXPECT_EQ(out.observed, std::nullopt);
    MergeRun daily;
    // The range is as wide as it can be, so the timeframe alone keeps the remembered bars out.
    a->merge_overnight_bars_at(id, Timeframe::D1, doc(), daily.bars, daily.observed, daily.periods, 0,
                               std::numeric_limits<std::int64_t>::max(), std::nullopt, now);
    EXPECT_TRUE(daily.bars.empty() && daily.periods.empty());

    // One-minute merges keep the remembered minutes; the observed time stops at now.
    MergeRun minutes;
    // Both ends of the range count: the minutes 20:00, 20:01, 20:02 and 20:03 give four bars. The
    // observed time is the earlier of the request's end, 20:03:00, and now, 20:02:00.005.
    a->merge_overnight_bars_at(id, Timeframe::M1, doc(), minutes.bars, minutes.observed, minutes.periods, w,
                               w + 3 * 60'000, std::nullopt, w + 2 * 60'000 + 5);
    EXPECT_EQ(minutes.bars.size(), 4u);
    EXPECT_EQ(minutes.observed, w + 2 * 60'000 + 5);
}

TEST(YahooOvernight, CurrentPriceBecomesATickOnlyWhenItIsNews) {
    const std::int64_t w = ny(2024, 6, 12, 20, 0);
    const std::int64_t now = w + 2 * 3'600'000 + 7 * 60'000 + 30'000; // 22:07:30
    const std::int64_t bucket = w + 2 * 3'600'000 + 5 * 60'000;       // its 5-minute bucket
    // The regular price is left out of the JSON when absent, not written as null or 0, because a
    // missing field is a case of its own.
    const auto meta = [](double fullday, std::optional<double> regular) {
        std::string m = fmt::format(R"(,"fulldayPrice":{})", fullday);
        if (regular)
            m += fmt::format(R"(,"regularMarketPrice":{})", *regular);
        return m;
    };
    // The full-day price is compared with the last fetched close, or without fetched bars with the
    // regular price. If that gives no difference, a remembered bar earlier in the window still
    // lets it through. Such a bar is no "last close": in the fourth case it has the same price,
    // 100, and the tick is recorded.
    struct Case {
        const char* name;
        std::string meta;
        std::vector<Bar> fetched;
        bool remembered_in_window; // a remembered bar earlier in the window
        // The request's own end, if it has one. `bucket - 1` is one millisecond before 22:05, so
        // the current bucket lies outside the request and the differing price is not recorded.
        std::optional<std::int64_t> end_time;
        bool recorded;
    } cases[] = {
        {"equal to the last close and the regular price",
         meta(100, 100),
         {{w, 99, 101, 99, 100, 1}},
         false,
         std::nullopt,
         false},
        {"differs from the last close",
         meta(100.5, 100),
         {{w, 99, 101, 99, 100, 1}},
         false,
         std::nullopt,
         true},
        {"no bars, differs from the regular price", meta(100.5, 100), {}, false, std::nullopt, true},
        {"no bars, equal regular price, window already trading",
         meta(100, 100),
         {},
         true,
         std::nullopt,
         true},
        {"no bars, no regular price, quiet window", meta(100, std::nullopt), {}, false, std::nullopt, false},
        {"no bars, no regular price, trading window", meta(100, std::nullopt), {}, true, std::nullopt, true},
        {"request ended before the bucket", meta(100.5, 100), {}, false, bucket - 1, false},
        {"no fullday price", "", {}, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto a = adapter();
        const auto id = us("AAPL");
        // 20:01 is in the window but far from the 22:05 bucket, so it marks the window as trading
        // without filling the current bucket.
        if (c.remembered_in_window)
            a->record_overnight_tick(id, w + 60'000, 100, 1);
        MergeRun r;
        r.bars = c.fetched;
        a->merge_overnight_bars_at(id, Timeframe::M5, doc(c.meta), r.bars, r.observed, r.periods, w,
                                   w + 8 * 3'600'000, c.end_time, now);
        const auto remembered = a->overnight_bars(id);
        // The store works in minutes whatever the timeframe: the tick is kept under 22:07:00,
        // while the merged bar starts at 22:05.
        const bool recorded = remembered.count(w + 2 * 3'600'000 + 7 * 60'000) == 1;
        EXPECT_EQ(recorded, c.recorded) << c.name;
        if (recorded) {
            // The tick is merged at once as the current bucket, with no volume.
            const auto it =
                std::find_if(r.bars.begin(), r.bars.end(), [&](const Bar& b) { return b.time == bucket; });
            ASSERT_NE(it, r.bars.end()) << c.name;
            EXPECT_EQ(it->volume, 0.0) << c.name;
            EXPECT_EQ(r.observed, now) << c.name;
        }
    }

    // A remembered bar already in the current bucket: nothing more is recorded.
    const auto a = adapter();
    const auto id = us("AAPL");
    // Stored under 22:05:00. The price 105 differs from the regular 100, so only the filled bucket
    // can hold the new tick back.
    a->record_overnight_tick(id, bucket + 1000, 100, 1);
    MergeRun r;
    a->merge_overnight_bars_at(id, Timeframe::M5, doc(meta(105, 100)), r.bars, r.observed, r.periods, w,
                               w + 8 * 3'600'000, std::nullopt, now);
    EXPECT_EQ(a->overnight_bars(id).size(), 1u);
    ASSERT_EQ(r.bars.size(), 1u);
    EXPECT_EQ(r.bars[0].close, 100.0);
}

// Relays record ticks while history requests merge and the hub asks for sessions, on many
// threads at once: every section takes one lock at a time, so this always finishes.
TEST(YahooOvernight, ConcurrentRecordAndMergeNeverDeadlock) {
    const auto a = adapter();
    const SymbolId ids[] = {us("AAPL"), us("MSFT"), us("NVDA")};
    const std::int64_t w = ny(2024, 6, 12, 20, 0);
    const std::string meta = R"(,"fulldayPrice":123.5,"regularMarketPrice":120)";
    const auto d = doc(meta);
    std::vector<std::future<void>> workers;
    for (int t = 0; t < 4; ++t) {
        // `t` is copied because the loop changes it while workers run. The rest is captured by
        // reference, which holds since `workers` is declared last and its futures wait for their
        // threads when destroyed.
        workers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 400; ++i) {
                const auto& id = ids[(t + i) % 3];
                // Spreads the ticks over the 480 minutes from 20:00 to 04:00 in a scattered order:
                // for t = 0 and i = 1, 7919 % 480 = 239, which is 23:59.
                const std::int64_t at = w + ((i * 7919 + t * 131) % 480) * 60'000;
                a->record_overnight_tick(id, at, 100 + i % 10, 1);
                if (i % 3 == 0) {
                    MergeRun r;
                    // Odd `i` merges five-minute bars and even `i` one-minute bars, so both paths
                    // run. `r` is local, which leaves the adapter as the shared state under test.
                    a->merge_overnight_bars_at(id, i % 2 ? Timeframe::M5 : Timeframe::M1, d, r.bars,
                                               r.observed, r.periods, w, w + 8 * 3'600'000, std::nullopt,
                                               at + 30'000);
                }
                (void)a->session_kind(id, at);
                (void)a->candle_close_time(id, Timeframe::M5, at);
                (void)a->observed_sessions(id, w, at);
            }
        }));
    }
    for (auto& f : workers)
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "deadlock";
    for (const auto& id : ids) {
        const auto bars = a->overnight_bars(id);
        EXPECT_FALSE(bars.empty());
        // Which thread comes first decides the prices, so the checks stay with what must hold in
        // any order: keys on whole minutes and consistent bars.
        for (const auto& [time, bar] : bars) {
            EXPECT_EQ(time % 60'000, 0);
            EXPECT_TRUE(bar.valid_ohlcv());
        }
        EXPECT_EQ(a->session_kind(id, w + 60'000), SessionKind::Overnight);
    }
}
