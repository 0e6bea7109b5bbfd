/*
 * Checks how a ChartSession takes in a prepared history and then stays consistent as live market
 * events arrive. install() sets the raw and shown bars, the adjustment factors and the indicators;
 * apply_market_event() then updates them, rewrites the event to what the chart shows, and reports
 * indicator points or a need to resynchronise. A rewrite of history raises history_revision, which
 * install() leaves at 1. State that install() resets, such as benchmark tails, has to be added
 * after it, while indicators are added before it so that they are seeded from the bars.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chart_test_support.hpp"
#include "kx_math/adjustment.hpp"
#include "nuvor_desktop/chart/session.hpp"

namespace chart_session_test {

namespace {

using charttest::bar_of;
using charttest::closed;
using charttest::flat;
using charttest::sym;
using charttest::updated;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::CorporateAction;
using nuvor_desktop::chart::BarUpsert;
using nuvor_desktop::chart::ChartIndicator;
using nuvor_desktop::chart::ChartSession;
using nuvor_desktop::chart::PreparedHistory;

// One minute in milliseconds, the spacing of M1 bars; tests write times as multiples of it.
constexpr std::int64_t kMin = 60000;

// The result of create() is dereferenced without a check, so callers must pass a period the
// registry accepts.
ChartIndicator sma(std::uint64_t period) {
    return ChartIndicator(
        *kx_math::IndicatorRegistry::create(kx_math::spec::Sma{period, kx_math::PriceSource::Close}));
}

// Builds the input for install(). The factors are passed in separately and are not derived from
// the actions, so a test can hand over values that do not match them, including unusable ones.
PreparedHistory history(std::vector<Bar> raw, AdjustmentMode mode = AdjustmentMode::None,
                        std::vector<CorporateAction> actions = {},
                        std::pair<double, double> factors = {1.0, 1.0}) {
    PreparedHistory h;
    h.symbol = sym("US:NASDAQ:AAPL");
    h.timeframe = kx_model::Timeframe::M1;
    h.adjustment = mode;
    // The shown bars must be computed before the next two statements move raw and actions away;
    // afterwards both would be left in a moved-from state.
    h.bars = mode == AdjustmentMode::None ? raw : kx_math::apply_adjustment(raw, actions, mode);
    h.raw_bars = std::move(raw);
    h.corporate_actions = std::move(actions);
    h.factors = factors;
    h.meta.set_source("fake");
    return h;
}

// Sets only the dividend fields; a caller that needs a split passes an amount of 0.0 and fills in
// the ratio afterwards.
CorporateAction dividend(std::int64_t ex_date, double amount) {
    CorporateAction a;
    a.symbol_id = sym("US:NASDAQ:AAPL");
    a.ex_date_utc_ms = ex_date;
    a.dividend_per_share = amount;
    return a;
}

std::vector<std::int64_t> times_of(const std::vector<Bar>& bars) {
    std::vector<std::int64_t> out;
    for (const auto& b : bars)
        out.push_back(b.time);
    return out;
}

// Earlier covers both an insertion and a replacement before the last bar: with {1, 3}, time 2
// grows the vector to three bars while time 1 keeps it at two. The result alone therefore does not
// tell whether the size changed.
TEST(UpsertSortedBar, PlacesEachBarByTime) {
    struct Case {
        std::vector<std::int64_t> before;
        std::int64_t t;
        BarUpsert result;
        std::vector<std::int64_t> after;
    };
    const Case cases[] = {
        {{}, 5, BarUpsert::Appended, {5}},
        {{1, 3}, 3, BarUpsert::ReplacedLast, {1, 3}},
        {{1, 3}, 4, BarUpsert::Appended, {1, 3, 4}},
        {{1, 3}, 2, BarUpsert::Earlier, {1, 2, 3}},
        {{1, 3}, 1, BarUpsert::Earlier, {1, 3}},
        {{1, 3}, 0, BarUpsert::Earlier, {0, 1, 3}},
        {{1, 3, 5, 7}, 6, BarUpsert::Earlier, {1, 3, 5, 6, 7}},
    };
    for (const auto& c : cases) {
        std::vector<Bar> bars;
        for (auto t : c.before)
            bars.push_back(flat(t, 1));
        // Existing bars close at 1 and the new one at 9, so the loop below can tell a replaced bar
        // from one left untouched.
        EXPECT_EQ(nuvor_desktop::chart::upsert_sorted_bar(bars, flat(c.t, 9)), c.result) << c.t;
        EXPECT_EQ(times_of(bars), c.after) << c.t;
        for (const auto& b : bars) {
            if (b.time == c.t) {
                EXPECT_EQ(b.close, 9);
            }
        }
    }
}

TEST(ChartSessionInstall, BadFactorsBecomeOneAndIndicatorsLeaveTheNewestBarForming) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each pair holds two unusable factors, among them zero, negative, NaN and infinite values.
    // Used as a multiplier or divisor, they would spoil every live price after them.
    const std::pair<double, double> cases[] = {{0.0, -1.0}, {nan, inf}, {-inf, 0.0}};
    for (const auto& factors : cases) {
        ChartSession s;
        s.indicators.push_back(sma(2));
        // Gives install() something to clear; without this entry the emptiness check below would
        // prove nothing.
        s.benchmark_tails[{sym("US:NASDAQ:AAPL"), kx_math::PriceSource::Close}] =
            std::make_shared<nuvor_desktop::chart::BenchmarkTail>();
        s.install(history({flat(kMin, 10), flat(2 * kMin, 20), flat(3 * kMin, 30)}, AdjustmentMode::Hfq, {},
                          factors));
        EXPECT_EQ(s.base_price_factor, 1.0);
        EXPECT_EQ(s.base_volume_factor, 1.0);
        EXPECT_EQ(s.price_factor, 1.0);
        EXPECT_EQ(s.volume_factor, 1.0);
        EXPECT_EQ(s.history_revision, 1u);
        EXPECT_TRUE(s.benchmark_tails.empty());
        // Of three bars, the first two are committed and the third stays pending, because the
        // newest bar may still receive updates.
        EXPECT_EQ(s.indicators[0].session().last_committed_time(), 2 * kMin);
        ASSERT_TRUE(s.indicators[0].session().pending_bar());
        EXPECT_EQ(s.indicators[0].session().pending_bar()->time, 3 * kMin);
    }
    // Usable factors are kept as given, which shows that the replacement by 1.0 is not applied to
    // everything.
    ChartSession s;
    s.install(history({flat(kMin, 10)}, AdjustmentMode::Hfq, {}, {2.0, 0.5}));
    EXPECT_EQ(s.base_price_factor, 2.0);
    EXPECT_EQ(s.volume_factor, 0.5);
    EXPECT_EQ(s.fetch_meta->provider_id, "fake");
}

// Backward adjustment with installed factors 2.0 and 0.5 and no ex-date between the last bar
// and the new one: the raw bar is the shown bar divided by the installed factors.
TEST(ChartSessionLive, HfqLiveBarIsStoredRawAndShownAdjusted) {
    ChartSession s;
    s.install(history({flat(kMin, 10, 200)}, AdjustmentMode::Hfq, {dividend(0, 1.0)}, {2.0, 0.5}));
    auto event = updated(flat(2 * kMin, 20, 100));
    const auto out = s.apply_market_event(event);
    EXPECT_FALSE(out.requires_resync);
    // The raw price is 20 / 2.0 = 10 and the raw volume 100 / 0.5 = 200. Multiplying back gives
    // the shown 20 and 100, so the event leaves with the values it came with.
    EXPECT_EQ(s.raw_bars.back().close, 10);
    EXPECT_EQ(s.raw_bars.back().volume, 200);
    EXPECT_EQ(s.bars.back().close, 20);
    EXPECT_EQ(s.bars.back().volume, 100);
    EXPECT_EQ(bar_of(event).close, 20);
    EXPECT_EQ(bar_of(event).volume, 100);
    EXPECT_EQ(s.history_revision, 1u);
}

// A forward-adjusted session whose new bar passes an ex-date re-adjusts its whole history.
TEST(ChartSessionLive, QfqExDateBetweenBarsRewritesTheHistory) {
    ChartSession s;
    s.indicators.push_back(sma(2));
    // The ex-date equals the time of the bar that arrives next, so the dividend takes effect only
    // once that bar is there.
    s.install(history({flat(kMin, 10), flat(2 * kMin, 10)}, AdjustmentMode::Qfq, {dividend(3 * kMin, 1.0)}));
    ASSERT_EQ(s.bars.front().close, 10); // the action is after the last bar: nothing to adjust yet
    auto event = closed(flat(3 * kMin, 10));
    const auto out = s.apply_market_event(event);
    // Earlier shown bars change, so single indicator points would not be enough for the interface;
    // it gets the resync request and no points.
    EXPECT_TRUE(out.requires_resync);
    EXPECT_TRUE(out.indicator_points.empty());
    EXPECT_EQ(s.history_revision, 2u);
    // A dividend of 1 on a previous close of 10 gives (10 - 1) / 10 = 0.9, so the two older bars
    // show 9. The newest bar is the anchor of forward adjustment and stays at 10.
    EXPECT_DOUBLE_EQ(s.bars[0].close, 9);
    EXPECT_DOUBLE_EQ(s.bars[1].close, 9);
    EXPECT_DOUBLE_EQ(s.bars[2].close, 10);
    EXPECT_EQ(bar_of(event).close, 10);
    EXPECT_EQ(s.bars.size(), s.raw_bars.size());
    // The indicators start over from the rewritten bars.
    EXPECT_EQ(s.indicators[0].session().last_committed_time(), 2 * kMin);
}

// Factors that come out of a re-adjustment as zero or infinite are replaced by 1.0, so later
// live bars stay finite instead of turning into zero or infinity.
TEST(ChartSessionLive, ReadjustedFactorsThatAreNotUsableBecomeOne) {
    // Thirty huge splits drive the backward price factor to infinity and the volume factor to 0.
    std::vector<Bar> raw;
    std::vector<CorporateAction> actions;
    for (int i = 0; i < 30; ++i) {
        raw.push_back(flat((i + 1) * kMin, 10));
        // The first bar gets no split, as there is no earlier bar for it to act on.
        if (i > 0) {
            CorporateAction split = dividend((i + 1) * kMin, 0.0);
            // A ratio of 1e20 compounded sixteen times already passes the largest double, about
            // 1.8e308.
            split.split_numerator = 1e20;
            actions.push_back(split);
        }
    }
    const auto [pf, vf] = kx_math::latest_adjustment_factor(raw, actions, AdjustmentMode::Hfq);
    // Guards the premise: if the computed factors were usable, the checks below would pass without
    // exercising the replacement.
    ASSERT_FALSE(std::isfinite(pf) && pf > 0 && std::isfinite(vf) && vf > 0) << pf << " " << vf;

    ChartSession s;
    s.install(history(raw, AdjustmentMode::Hfq, actions, {pf, vf}));
    EXPECT_EQ(s.price_factor, 1.0);
    EXPECT_EQ(s.volume_factor, 1.0);
    // A correction of an older bar re-adjusts the history and recomputes the factors.
    auto older = updated(flat(5 * kMin, 10));
    EXPECT_TRUE(s.apply_market_event(older).requires_resync);
    EXPECT_EQ(s.price_factor, 1.0);
    EXPECT_EQ(s.volume_factor, 1.0);
    // This time lies past the last ex-date at 30 minutes, so no further adjustment is due. With
    // both factors at 1.0 the event keeps 12 and 300; an infinite or zero factor would have
    // destroyed them.
    auto next = updated(flat(40 * kMin, 12, 300));
    EXPECT_FALSE(s.apply_market_event(next).requires_resync);
    EXPECT_EQ(bar_of(next).close, 12);
    EXPECT_EQ(bar_of(next).volume, 300);
}

TEST(ChartSessionLive, LateUpdatesOfClosedBars) {
    ChartSession s;
    s.install(history({flat(kMin, 10), flat(3 * kMin, 30), flat(4 * kMin, 40)}));
    // Set by hand so that updates at or before the third minute count as late.
    s.last_closed_time = 3 * kMin;

    // Present in the bars: answered with the stored bar, nothing changes.
    auto late = updated(flat(3 * kMin, 99));
    auto out = s.apply_market_event(late);
    EXPECT_FALSE(out.requires_resync);
    // The event itself is rewritten from 99 to the stored 30, so whoever receives it afterwards
    // shows the closed value.
    EXPECT_EQ(bar_of(late).close, 30);
    EXPECT_EQ(s.bars[1].close, 30);
    EXPECT_EQ(s.history_revision, 1u);

    // Absent: inserted in order, and the interface must resynchronise.
    auto missing = updated(flat(2 * kMin, 20));
    out = s.apply_market_event(missing);
    EXPECT_TRUE(out.requires_resync);
    EXPECT_EQ(times_of(s.bars), (std::vector<std::int64_t>{kMin, 2 * kMin, 3 * kMin, 4 * kMin}));
    // Both vectors must receive the late bar at the same place, since they describe the same
    // times.
    EXPECT_EQ(times_of(s.raw_bars), times_of(s.bars));
    EXPECT_EQ(s.history_revision, 2u);

    // A closed bar older than the last closed time keeps that time.
    auto old_close = closed(flat(kMin, 11));
    // The return value is not needed here; this call matters for its effect on last_closed_time,
    // which may only move forward.
    s.apply_market_event(old_close);
    EXPECT_EQ(s.last_closed_time, 3 * kMin);
    auto new_close = closed(flat(4 * kMin, 41));
    s.apply_market_event(new_close);
    EXPECT_EQ(s.last_closed_time, 4 * kMin);

    // Quotes and interruptions change nothing.
    kx_model::InternalMarketEvent quote =
        kx_model::InternalMarketEvent::QuoteSnap{sym("US:NASDAQ:AAPL"), 1, 2, 3, 4};
    kx_model::InternalMarketEvent cut = kx_model::InternalMarketEvent::StreamInterrupted{};
    EXPECT_FALSE(s.apply_market_event(quote).requires_resync);
    EXPECT_FALSE(s.apply_market_event(cut).requires_resync);
    EXPECT_EQ(s.bars.size(), 4u);
}

TEST(ChartSessionLive, CorrectedCommittedBarAsksForResyncButAnIdenticalRepeatDoesNot) {
    ChartSession s;
    s.indicators.push_back(sma(2));
    s.install(history({flat(kMin, 10), flat(2 * kMin, 20), flat(3 * kMin, 30)}));

    auto close = closed(flat(3 * kMin, 30));
    auto out = s.apply_market_event(close);
    // Closing the forming bar at its known price commits it without changing history, so one point
    // is enough: (20 + 30) / 2 = 25.
    EXPECT_FALSE(out.requires_resync);
    ASSERT_EQ(out.indicator_points.size(), 1u);
    EXPECT_DOUBLE_EQ(out.indicator_points[0].value, 25);
    EXPECT_EQ(s.indicators[0].session().last_committed_time(), 3 * kMin);

    auto repeat = closed(flat(3 * kMin, 30));
    out = s.apply_market_event(repeat);
    EXPECT_FALSE(out.requires_resync);
    // The bar is already committed with the same values, so the indicator has nothing new to
    // report and the revision stays put.
    EXPECT_TRUE(out.indicator_points.empty());
    EXPECT_EQ(s.history_revision, 1u);

    auto corrected = closed(flat(3 * kMin, 31));
    out = s.apply_market_event(corrected);
    // A committed value cannot be changed by a point update, so the session rebuilds its
    // indicators and asks for a resync.
    EXPECT_TRUE(out.requires_resync);
    EXPECT_EQ(s.history_revision, 2u);
    EXPECT_EQ(s.bars.back().close, 31);
    // Rebuilt from the corrected bars, with the newest bar forming again.
    EXPECT_EQ(s.indicators[0].session().last_committed_time(), 2 * kMin);
    EXPECT_EQ(s.indicators[0].session().pending_bar()->close, 31);

    // Updates of the forming bar never ask for a resync, however often they change.
    auto forming = updated(flat(4 * kMin, 40));
    EXPECT_FALSE(s.apply_market_event(forming).requires_resync);
    auto forming2 = updated(flat(4 * kMin, 41));
    EXPECT_FALSE(s.apply_market_event(forming2).requires_resync);
}

TEST(ChartSessionLive, ColumnsAppendForANewBarAndOverwriteForTheFormingOne) {
    ChartSession s;
    s.indicators.push_back(sma(2));
    s.install(history({flat(kMin, 10), flat(2 * kMin, 20), flat(3 * kMin, 30)}));
    const std::string hash = s.indicators[0].spec_hash();
    const std::string ref = "indicator:" + hash + ":value";
    ASSERT_EQ(s.indicators[0].value_ref(0), ref);
    // One value per bar, with NaN where the two-bar average has no full window yet. The three
    // columns added here share one value reference, so only the spec hash and the output key can
    // tell them apart.
    s.indicator_columns.push_back({{hash, "value", ref}, {NAN, 15, 25}});
    s.indicator_columns.push_back({{hash, "other", ref}, {1, 2, 3}}); // another output key
    s.indicator_columns.push_back({{"wma_2_close", "value", ref}, {1, 2, 3}});

    auto first = updated(flat(4 * kMin, 40));
    auto out = s.apply_market_event(first);
    ASSERT_EQ(out.indicator_points.size(), 1u);
    EXPECT_EQ(out.indicator_points[0].value_ref(), ref);
    // The average runs over the last two closes, (30 + 40) / 2 = 35, and the column grows from
    // three values to four because the bar is new.
    EXPECT_DOUBLE_EQ(out.indicator_points[0].value, 35);
    ASSERT_EQ(s.indicator_columns[0].values.size(), 4u);
    EXPECT_DOUBLE_EQ(s.indicator_columns[0].values[3], 35);

    auto second = updated(flat(4 * kMin, 50));
    out = s.apply_market_event(second);
    ASSERT_EQ(s.indicator_columns[0].values.size(), 4u);
    // The same bar now closes at 50, so (30 + 50) / 2 = 40 overwrites the fourth value. Appending
    // again would put the column one ahead of the bars.
    EXPECT_DOUBLE_EQ(s.indicator_columns[0].values[3], 40);
    EXPECT_EQ(out.indicator_points[0].to_json(), R"({"specHash":")" + hash +
                                                     R"(","outputKey":"value","valueRef":")" + ref +
                                                     R"(","value":40.0})");
    // Columns of other outputs or indicators are left alone.
    EXPECT_EQ(s.indicator_columns[1].values.size(), 3u);
    EXPECT_EQ(s.indicator_columns[2].values.size(), 3u);

    // Columns rebuilt in another order are still found by their names.
    std::swap(s.indicator_columns[0], s.indicator_columns[2]);
    auto moved = updated(flat(4 * kMin, 60));
    s.apply_market_event(moved);
    // (30 + 60) / 2 = 45 lands in the moved column, and the one now at index 0 keeps its three
    // values.
    EXPECT_DOUBLE_EQ(s.indicator_columns[2].values[3], 45);
    EXPECT_EQ(s.indicator_columns[0].values, (std::vector<double>{1, 2, 3}));
    std::swap(s.indicator_columns[0], s.indicator_columns[2]);

    // A column that has fallen behind by more than one bar is left as it is.
    s.indicator_columns[0].values.resize(2);
    auto third = updated(flat(5 * kMin, 50));
    s.apply_market_event(third);
    EXPECT_EQ(s.indicator_columns[0].values.size(), 2u);
}

TEST(ChartSessionLive, LivePointValueIsNullWhenNotFinite) {
    ChartSession s;
    // A three-bar average with only two bars has no finite value. The point is still sent, and it
    // is written as null because JSON has no NaN.
    s.indicators.push_back(sma(3));
    s.install(history({flat(kMin, 10)}));
    auto event = updated(flat(2 * kMin, 20));
    const auto out = s.apply_market_event(event);
    ASSERT_EQ(out.indicator_points.size(), 1u);
    EXPECT_NE(out.indicator_points[0].to_json().find(R"("value":null)"), std::string::npos);
}

TEST(ChartSessionLive, BenchmarkTailOfTheOwnSymbolTakesPositivePrices) {
    ChartSession s;
    s.install(history({flat(kMin, 10)}));
    auto own = std::make_shared<nuvor_desktop::chart::BenchmarkTail>();
    auto other = std::make_shared<nuvor_desktop::chart::BenchmarkTail>();
    // Added after install(), which clears the tails. The second key differs only in its symbol, so
    // it shows that the session feeds just the tail of its own symbol.
    s.benchmark_tails[{sym("US:NASDAQ:AAPL"), kx_math::PriceSource::Hl2}] = own;
    s.benchmark_tails[{sym("US:NASDAQ:MSFT"), kx_math::PriceSource::Hl2}] = other;

    auto event = updated(Bar{2 * kMin, 11, 14, 10, 12, 5});
    s.apply_market_event(event);
    ASSERT_TRUE(own->value);
    EXPECT_EQ(own->value->first, 2 * kMin);
    // The tail follows the price source of its key: high and low give (14 + 10) / 2 = 12.
    EXPECT_DOUBLE_EQ(own->value->second, 12);
    EXPECT_FALSE(other->value);

    // A zero or negative price is not taken, so the tail keeps the time of the last positive one
    // through this event and the next.
    auto zero = updated(Bar{3 * kMin, 0, 0, 0, 0, 5});
    s.apply_market_event(zero);
    EXPECT_EQ(own->value->first, 2 * kMin);
    auto negative = updated(Bar{4 * kMin, -1, -1, -3, -2, 5});
    s.apply_market_event(negative);
    EXPECT_EQ(own->value->first, 2 * kMin);
}

TEST(ChartSessionLive, BackfillGetsEventsAsReceivedUntilNoReceiverIsLeft) {
    ChartSession s;
    s.install(history({flat(kMin, 10, 200)}, AdjustmentMode::Hfq, {dividend(0, 1.0)}, {2.0, 1.0}));
    auto [tx, rx] = kx_datahub::rt::broadcast<kx_model::InternalMarketEvent>(512);
    // The sender is moved into the session, so the session alone decides when it goes away.
    s.backfill_tx.emplace(std::move(tx));

    auto event = updated(flat(2 * kMin, 20));
    // The event has to be sent on before it is converted: with a price factor of 2.0 the stored
    // raw close is 10, while the receiver must get 20.
    s.apply_market_event(event);
    auto got = rx.try_recv();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(bar_of(**got).close, 20); // as received, before the session rewrote it
    EXPECT_TRUE(s.backfill_tx);

    { auto gone = std::move(rx); }
    auto next = updated(flat(3 * kMin, 30));
    s.apply_market_event(next);
    // The receiver was moved into a scope and destroyed there, so the next send finds nobody and
    // the session drops its sender. The test for a present sender then also says whether a
    // backfill is still listening.
    EXPECT_FALSE(s.backfill_tx);
    EXPECT_EQ(s.bars.size(), 3u); // still applied
}

// With a daily reference, a forward-adjusted session re-adjusts when the anchor of its newest
// bar moves to another day's factors.
TEST(ChartSessionLive, DailyReferenceAnchorChangeRewritesAQfqHistory) {
    constexpr std::int64_t kDay = 86'400'000;
    const std::int64_t d0 = 1'709'596'800'000; // 2024-03-05 00:00 UTC
    // The reference already knows the third day and its dividend before the session has a bar for
    // it, so the arriving bar can move the anchor without new reference data.
    auto ref = std::make_shared<kx_datahub::DailyReference>(kx_datahub::DailyReference::make(
        {flat(d0, 10), flat(d0 + kDay, 10), flat(d0 + 2 * kDay, 10)}, {dividend(d0 + 2 * kDay, 1.0)}));
    PreparedHistory h = history({flat(d0, 10), flat(d0 + kDay, 10)}, AdjustmentMode::Qfq);
    h.symbol = sym("CRYPTO:BINANCE:BTCUSDT");
    h.timeframe = kx_model::Timeframe::D1;
    h.daily_reference = ref;
    // Replaces the bars that the helper built from an empty action list; the starting history must
    // come from the same reference the session will use later.
    h.bars = ref->adjusted(h.raw_bars, h.timeframe, kx_model::Market::Crypto, AdjustmentMode::Qfq);
    ChartSession s;
    s.install(std::move(h));
    const auto before = s.bars;

    auto event = closed(flat(d0 + 2 * kDay, 10), "CRYPTO:BINANCE:BTCUSDT");
    const auto out = s.apply_market_event(event);
    const auto anchor_before =
        ref->anchor(d0 + kDay, kx_model::Timeframe::D1, kx_model::Market::Crypto, AdjustmentMode::Qfq);
    const auto anchor_after =
        ref->anchor(d0 + 2 * kDay, kx_model::Timeframe::D1, kx_model::Market::Crypto, AdjustmentMode::Qfq);
    // Guards the premise: with equal anchors no rewrite would be due, and the checks below would
    // not test the change of day.
    ASSERT_NE(anchor_before, anchor_after); // the dividend's day moves the anchor
    EXPECT_TRUE(out.requires_resync);
    EXPECT_EQ(s.history_revision, 2u);
    // The whole shown history must equal a fresh adjustment of the raw bars, not just the newest
    // bar.
    EXPECT_EQ(s.bars, ref->adjusted(s.raw_bars, kx_model::Timeframe::D1, kx_model::Market::Crypto,
                                    AdjustmentMode::Qfq));
    EXPECT_EQ(s.bars.size(), 3u);
    // The event is rewritten to the last shown bar, so its receiver and the session agree on that
    // day.
    EXPECT_EQ(bar_of(event), s.bars.back());
}

} // namespace

} // namespace chart_session_test
