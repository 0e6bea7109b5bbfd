/*
 * Checks how the registry turns reference strings and specs into indicators, and how a streaming
 * session feeds them bars. A reference resolves to an indicator plus the index of one output,
 * which selects a slot in a point's values. The session tracks the time of the last committed bar
 * and a pending bar that is still forming. Updates evaluate the pending bar without committing it;
 * a close, or an event for a later bar, commits it. Initialising from history starts the session
 * over, and the long-run tests compare sessions bit for bit with plain commits or with the column
 * path.
 */
#include "kx_math/indicators/registry.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "indicators_test_bars.hpp"

using namespace kx_math;
using kx_model::Bar;
using kx_model::Market;
using kx_model::ValueRef;
using kx_test::flat;
using kx_test::kNaN;

namespace {

// The result of create is dereferenced unchecked, so the period must be one it accepts; 0, for
// example, is refused.
StreamingIndicatorSession sma_session(std::uint64_t period) {
    return StreamingIndicatorSession(*IndicatorRegistry::create(spec::Sma{period, PriceSource::Close}));
}

// The reference must at least parse, since from_str is dereferenced unchecked. Success gives "ok",
// so a reference that unexpectedly resolves shows up as a readable string mismatch.
std::string resolve_error(const char* ref, Market m = Market::Cn) {
    auto r = IndicatorRegistry::resolve_for_market(*ValueRef::from_str(ref), m);
    return r ? "ok" : r.error().message();
}

} // namespace

TEST(IndicatorRegistry, ResolvesIndicatorReferences) {
    auto r = IndicatorRegistry::resolve_for_market(*ValueRef::from_str("indicator:sma_20_close:value"),
                                                   Market::Cn);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output_index, 0u);
    EXPECT_EQ(r->output_key, "value");
    // The 20 and close parsed from the reference equal the defaults of spec::Sma, so a default
    // spec compares equal.
    EXPECT_EQ(r->indicator->spec(), IndicatorSpec(spec::Sma{}));

    auto lower =
        IndicatorRegistry::resolve_for_market(*ValueRef::from_str("indicator:BOLL_20_2:lower"), Market::Us);
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->output_index, 2u);

    EXPECT_EQ(resolve_error("indicator:sma_20_close:upper"),
              "unknown output key 'upper' for indicator 'sma_20_close'");
    // Output keys are matched by exact case: "value" resolved above, "Value" does not, and the
    // message repeats the key as given.
    EXPECT_EQ(resolve_error("indicator:sma_20_close:Value"),
              "unknown output key 'Value' for indicator 'sma_20_close'");
    // These two parse as a ValueRef, so it is the resolver that has to turn them away.
    EXPECT_EQ(resolve_error("price:last"), "ValueRef 'price:last' is not an indicator reference");
    EXPECT_EQ(resolve_error("drawing:d1:upper"), "ValueRef 'drawing:d1:upper' is not an indicator reference");
    EXPECT_EQ(resolve_error("indicator:nope_1:value"), "invalid indicator spec hash 'nope_1'");
    // A custom hash like this one gets the same error as an unknown name.
    EXPECT_EQ(resolve_error("indicator:custom~a~b:value"), "invalid indicator spec hash 'custom~a~b'");
    // Here the name is known and only the number is out of range, so the error names the parameter
    // and its limits instead of the whole hash.
    EXPECT_EQ(resolve_error("indicator:sma_0:value"),
              "invalid indicator parameter 'period': must be in 1..=2000, got 0");
    // Every built-in resolves; relative strength without its benchmark.
    const auto bull = IndicatorRegistry::resolve_for_market(
        *ValueRef::from_str("indicator:fvg_0_fill_0_1_12:bear"), Market::Us);
    ASSERT_TRUE(bull);
    EXPECT_EQ(bull->output_index, 1u);
    const auto rs = IndicatorRegistry::resolve_for_market(
        *ValueRef::from_str("indicator:rs_us~arca~spy_20_close:ma"), Market::Us);
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->output_index, 1u);
    // The first output divides the bar's price by the benchmark's; with no benchmark attached it
    // must be NaN, not a number that looks real.
    EXPECT_TRUE(std::isnan(rs->indicator->commit_bar(flat(0, 5.0)).values[0]));
}

TEST(IndicatorRegistry, BuildsEveryBuiltInKind) {
    const std::vector<IndicatorSpec> built = {spec::Sma{},
                                              spec::Ema{},
                                              spec::Wma{},
                                              spec::Boll{},
                                              spec::Vwap{},
                                              spec::Macd{},
                                              spec::Rsi{},
                                              spec::Obv{},
                                              spec::Vol{},
                                              spec::Kdj{},
                                              spec::Adx{},
                                              spec::Atr{},
                                              spec::Supertrend{},
                                              spec::EmaRibbon{},
                                              spec::SessionHl{},
                                              spec::Donchian{},
                                              spec::Fvg{},
                                              spec::Smc{},
                                              spec::Rs{default_rs_benchmark(), 20, PriceSource::Close}};
    for (const auto& s : built) {
        auto ind = IndicatorRegistry::create(s);
        ASSERT_TRUE(ind) << s.spec_hash();
        // The hash must survive creation unchanged, which also shows that these parameters are
        // accepted without being adjusted.
        EXPECT_EQ((*ind)->spec_hash(), s.spec_hash());
    }
}

// The structure kinds keep their parameters normalised; relative strength keeps a period of 0.
TEST(IndicatorRegistry, StructureAndRelativeStrengthNormalisation) {
    // Each pair is the spec given and the spec kept. Out-of-range numbers move to the nearest
    // limit: for Fvg 25.0 becomes 10.0, -1.0 becomes 0.0 and 500 becomes 100; for Smc 1 becomes 2
    // and 80 becomes 50. NaN has no nearest limit and becomes 0.0.
    const std::vector<std::pair<IndicatorSpec, IndicatorSpec>> cases = {
        {spec::Fvg{25.0, FvgMitigationMode::Close, true, false, 0},
         spec::Fvg{10.0, FvgMitigationMode::Close, true, false, 1}},
        {spec::Fvg{std::nan(""), FvgMitigationMode::Touch, false, true, 500},
         spec::Fvg{0.0, FvgMitigationMode::Touch, false, true, 100}},
        {spec::Fvg{-1.0, FvgMitigationMode::Fill, false, true, 12},
         spec::Fvg{0.0, FvgMitigationMode::Fill, false, true, 12}},
        {spec::Smc{1, true, false, SmcObMitigationMode::Close, 0, true},
         spec::Smc{2, true, false, SmcObMitigationMode::Close, 1, true}},
        {spec::Smc{80, false, true, SmcObMitigationMode::Wick, 99, false},
         spec::Smc{50, false, true, SmcObMitigationMode::Wick, 30, false}},
        {spec::Rs{default_rs_benchmark(), 0, PriceSource::Open},
         spec::Rs{default_rs_benchmark(), 0, PriceSource::Open}},
    };
    for (const auto& [given, kept] : cases) {
        auto ind = IndicatorRegistry::create(given);
        // Creation succeeds even for the out-of-range numbers, unlike an Sma period of 0, which is
        // an error.
        ASSERT_TRUE(ind) << given.spec_hash();
        EXPECT_EQ((*ind)->spec(), kept) << given.spec_hash();
    }
}

TEST(IndicatorRegistry, CustomSpecsGetThePlaceholder) {
    const IndicatorSpec s = spec::Custom{"my-osc", "1a2b3c4d", {{"len", 14.0}}, 30};
    auto ind = IndicatorRegistry::create(s);
    ASSERT_TRUE(ind);
    EXPECT_EQ((*ind)->output_count(), 0u);
    EXPECT_EQ((*ind)->spec(), s);
    // The parameter 14.0 is written as 14, and the final 30 of the spec does not appear in the
    // hash.
    EXPECT_EQ((*ind)->spec_hash(), "custom~my-osc~1a2b3c4d~len=14");
    // Even without outputs a commit returns a point with the bar's time; the count of 0 says that
    // no value is valid, and the first slot holds NaN.
    const auto p = (*ind)->commit_bar(flat(42, 1.0));
    EXPECT_EQ(p.time, 42);
    EXPECT_EQ(p.count, 0u);
    EXPECT_TRUE(std::isnan(p.values[0]));
    EXPECT_EQ((*ind)->checkpoint()->spec(), s);
}

TEST(IndicatorSession, InitFromBars) {
    auto s = sma_session(2);
    EXPECT_TRUE(s.init_from_bars({}, false).empty());
    EXPECT_FALSE(s.last_committed_time());
    EXPECT_FALSE(s.pending_bar());

    // One bar, not closed: nothing is committed; a close of the same time commits it.
    auto one = s.init_from_bars(std::vector<Bar>{flat(100, 4)}, false);
    // The open bar still yields a point, although it is only evaluated and stays pending.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(s.last_committed_time());
    ASSERT_TRUE(s.pending_bar());
    auto closed = s.on_bar_closed(flat(100, 4));
    ASSERT_TRUE(closed);
    EXPECT_EQ(*s.last_committed_time(), 100);
    EXPECT_FALSE(s.pending_bar());
    // Then the next bar sees exactly one committed value.
    EXPECT_EQ(s.on_bar_updated(flat(200, 6))->values[0], 5.0);

    const std::vector<Bar> bars = {flat(100, 1), flat(200, 2), flat(300, 3)};
    // The same session is initialised again, with bar 200 still pending from before. The old state
    // must go, or bar 100 would count as already committed.
    auto open = s.init_from_bars(bars, false);
    ASSERT_EQ(open.size(), 3u);
    EXPECT_EQ(*s.last_committed_time(), 200);
    EXPECT_EQ(s.pending_bar()->time, 300);
    // (2 + 3) / 2, the same value whether the last bar is pending here or committed below; the
    // flag changes the bookkeeping, not the points.
    EXPECT_EQ(open[2].values[0], 2.5);
    auto all = s.init_from_bars(bars, true);
    EXPECT_EQ(*s.last_committed_time(), 300);
    EXPECT_FALSE(s.pending_bar());
    EXPECT_EQ(all[2].values[0], 2.5);
}

TEST(IndicatorSession, EventsCommitEachBarOnceInTimeOrder) {
    auto s = sma_session(2);
    s.init_from_bars(std::vector<Bar>{flat(100, 1), flat(200, 2)}, true);

    // A close at or before the last commit is ignored.
    EXPECT_FALSE(s.on_bar_closed(flat(200, 50)));
    EXPECT_FALSE(s.on_bar_updated(flat(150, 50)));

    // Updates of the forming bar never commit it.
    EXPECT_EQ(s.on_bar_updated(flat(300, 4))->values[0], 3.0);
    EXPECT_EQ(s.on_bar_updated(flat(300, 6))->values[0], 4.0);
    EXPECT_EQ(*s.last_committed_time(), 200);

    // An update of a later bar commits the pending one implicitly.
    auto next = s.on_bar_updated(flat(400, 10));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->time, 400);
    EXPECT_EQ(next->values[0], 8.0); // (6 + 10) / 2: bar 300 committed with its last version
    EXPECT_EQ(*s.last_committed_time(), 300);

    // An update older than the pending bar is ignored and the pending bar kept.
    EXPECT_FALSE(s.on_bar_updated(flat(350, 1)));
    EXPECT_EQ(s.pending_bar()->time, 400);
    // 350 is later than the last commit at 300 but older than the pending 400, so the close is
    // refused as well.
    EXPECT_FALSE(s.on_bar_closed(flat(350, 1)));

    // A close of the pending bar's time replaces it without a second commit.
    auto c = s.on_bar_closed(flat(400, 12));
    ASSERT_TRUE(c);
    // (6 + 12) / 2 = 9. If the draft close of 10 had been committed first, the result would be (10
    // + 12) / 2 = 11.
    EXPECT_EQ(c->values[0], 9.0);
    EXPECT_EQ(*s.last_committed_time(), 400);
    EXPECT_FALSE(s.pending_bar());

    // A close of a later bar while one is pending commits both, in order.
    s.on_bar_updated(flat(500, 2));
    auto later = s.on_bar_closed(flat(600, 4));
    ASSERT_TRUE(later);
    // (2 + 4) / 2 = 3. Dropping the pending bar 500 would give (12 + 4) / 2 = 8.
    EXPECT_EQ(later->values[0], 3.0);
    EXPECT_EQ(*s.last_committed_time(), 600);
}

TEST(IndicatorSession, EventStreamsMatchAReplayOfTheClosedBars) {
    // Random interleavings of updates and closes must commit exactly the final bars.
    const auto bars = kx_test::random_bars(11, 300, 1709856000000, 60000);
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        std::mt19937_64 rng(seed);
        auto s =
            StreamingIndicatorSession(*IndicatorRegistry::create(spec::Boll{5, 2.0, PriceSource::Close}));
        auto reference = *IndicatorRegistry::create(spec::Boll{5, 2.0, PriceSource::Close});
        // With the last bar open, 50 bars mean 49 commits and one pending bar, so the reference is
        // initialised with 49.
        s.init_from_bars(std::span<const Bar>(bars).first(50), false);
        reference->init(std::span<const Bar>(bars).first(49));
        for (std::size_t i = 50; i < bars.size(); ++i) {
            Bar draft = bars[i];
            // The draft gets an unrelated close, which would shift the bands if it were ever
            // committed.
            draft.close = 1.0 + static_cast<double>(rng() % 100);
            s.on_bar_updated(draft);
            if (rng() % 2) {
                s.on_bar_updated(bars[i]);
            }
            if (rng() % 3 == 0) {
                auto p = s.on_bar_closed(bars[i]);
                ASSERT_TRUE(p);
            } else {
                // Without a close, the final version stays pending and the next iteration's update
                // commits it. Every iteration therefore ends with the final version as the last
                // one seen.
                s.on_bar_updated(bars[i]);
            }
        }
        // Commits the last bar if the loop left it pending; if it was already closed, this call is
        // ignored.
        s.on_bar_closed(bars.back());
        // Starts at 49, the bar that was pending after the session's initialisation.
        for (std::size_t i = 49; i < bars.size(); ++i) {
            reference->commit_bar(bars[i]);
        }
        // Both must now evaluate the next bar identically.
        const Bar probe = kx_test::flat(bars.back().time + 60000, 101.0);
        auto fresh = s.checkpoint_fresh();
        EXPECT_TRUE(kx_test::same_bits(reference->update_live(probe), *s.on_bar_updated(probe)));
        // The fresh copy has the indicator spec but no state.
        EXPECT_EQ(fresh->spec(), s.spec());
        // A single bar cannot fill a window of 5, so NaN shows that no history was carried over.
        EXPECT_TRUE(std::isnan(fresh->update_live(probe).values[0]));
    }
}

TEST(IndicatorSession, ColumnsFromBarsMatchPointsFromBars) {
    const auto bars = kx_test::random_bars(5, 120, 1709856000000, 60000);
    const std::vector<IndicatorSpec> specs = {spec::Sma{4, PriceSource::Close},
                                              spec::Boll{6, 2.0, PriceSource::Hl2}, spec::Supertrend{5, 2.0},
                                              spec::SessionHl{}};
    for (const auto& spec : specs) {
        // The lengths cover no bars, a lone pending bar, histories shorter than the Sma and Boll
        // windows, and a run well past them.
        for (const std::size_t n : {0, 1, 2, 3, 120}) {
            for (const bool closed : {false, true}) {
                SCOPED_TRACE(spec.spec_hash() + " bars " + std::to_string(n) +
                             (closed ? " closed" : " open"));
                const std::span<const Bar> history = std::span<const Bar>(bars).first(n);
                StreamingIndicatorSession by_points(*IndicatorRegistry::with_context(spec, Market::Us, {}));
                StreamingIndicatorSession by_columns(*IndicatorRegistry::with_context(spec, Market::Us, {}));
                // A session that already ran is rebuilt from scratch.
                by_columns.init_from_bars(std::span<const Bar>(bars).last(30), true);
                const auto points = by_points.init_from_bars(history, closed);
                const auto columns = by_columns.init_columns_from_bars(history, closed);
                // There is one column per output even for an empty history; the columns are then
                // just empty.
                ASSERT_EQ(columns.size(), by_points.output_count());
                for (std::size_t k = 0; k < columns.size(); ++k) {
                    ASSERT_EQ(columns[k].size(), n);
                    for (std::size_t i = 0; i < n; ++i) {
                        // Bits are compared because NaN never equals NaN, and values before a
                        // window fills are NaN.
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(columns[k][i]),
                                  std::bit_cast<std::uint64_t>(points[i].values[k]));
                    }
                }
                EXPECT_EQ(by_columns.last_committed_time(), by_points.last_committed_time());
                EXPECT_EQ(by_columns.pending_bar().has_value(), by_points.pending_bar().has_value());
                // The same bookkeeping and state: the next events give the same answers.
                const Bar next = kx_test::flat(bars[n == 0 ? 0 : n - 1].time + 60000, 100.5);
                auto a = by_points.on_bar_updated(next);
                auto b = by_columns.on_bar_updated(next);
                ASSERT_EQ(a.has_value(), b.has_value());
                EXPECT_TRUE(kx_test::same_bits(*a, *b));
                // Closing the bar just updated checks the commit path too, after the live one.
                a = by_points.on_bar_closed(next);
                b = by_columns.on_bar_closed(next);
                ASSERT_TRUE(a && b);
                EXPECT_TRUE(kx_test::same_bits(*a, *b));
            }
        }
    }
    // The placeholder of a custom spec has no columns, but keeps the bookkeeping.
    StreamingIndicatorSession custom(
        *IndicatorRegistry::create(spec::Custom{"my-osc", "1a2b3c4d", {{"len", 14.0}}, 30}));
    EXPECT_TRUE(custom.init_columns_from_bars(bars, false).empty());
    EXPECT_EQ(custom.pending_bar()->time, bars.back().time);
    // The last bar was passed as open, so the commit time is that of the one before it.
    EXPECT_EQ(*custom.last_committed_time(), bars[bars.size() - 2].time);
}
