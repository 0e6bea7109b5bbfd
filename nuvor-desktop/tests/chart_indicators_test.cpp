// compute_chart_indicators over chart sessions of a real AppState on a real database: the
// columns against a plain computation over the session's final bars, what is installed, and
// every way the session can change between the whole-history computation and the re-lock
// (driven from the computation's hook, which runs with no lock held).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "chart_test_support.hpp"
#include "dispatch_test_support.hpp"
#include "indicator_fixture.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/indicators/snapshot.hpp"
#include "nuvor_desktop/chart_indicator_commands.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/patience.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::chart_indicators_test {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using charttest::closed;
using charttest::sym;
using charttest::updated;
using kx_math::IndicatorSpec;
using kx_model::Bar;
using Result = tl::expected<std::vector<std::uint8_t>, std::string>;

constexpr std::int64_t kMinuteMs = 60'000;
// 2024-03-05 00:00 New York time: the charts begin at the day's start, so VWAP needs no seed
// and runs as a plain computation does.
constexpr std::int64_t kStart = 1709614800000;
using indicatortest::kKey;
using indicatortest::requests;

// Minutes with moving, distinct open/high/low/close and volume.
std::vector<Bar> minutes(int n, std::int64_t start = kStart) {
    // Values depend on the index alone, not on the start, so a test can rebuild a bar by calling
    // this again. Index 0 has close 100, open 99.7, high 100.8, low 99.1 and volume 1000.
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i) {
        const double c = 100.0 + 5.0 * std::sin(i * 0.37) + 0.01 * i;
        out.push_back(Bar{start + i * kMinuteMs, c - 0.3, c + 0.8 + 0.1 * (i % 3), c - 0.9, c,
                          1000.0 + 37.0 * (i % 11)});
    }
    return out;
}

// Moves the four prices together, so the high stays above the low, and changes the volume as well,
// so that VWAP sees a different weight. The time stays the same.
Bar moved(Bar bar, double by) {
    bar.open += by;
    bar.high += by;
    bar.low += by;
    bar.close += by;
    bar.volume += 10;
    return bar;
}

IndicatorSpec spec(std::string_view request) {
    // The request is wrapped in a list so that it goes through the same parser as the lists given
    // to the command. Both results are used unchecked, so the text must be a valid request.
    const auto parsed = requests(fmt::format("[{}]", request));
    return *IndicatorSpec::from_request(parsed.at(0));
}

// The columns a plain computation gives over `bars`: one init_from_bars per indicator, every
// output in order.
std::vector<kx_math::IndicatorSeriesColumn> plain(const std::vector<IndicatorSpec>& specs,
                                                  const std::vector<Bar>& bars, bool last_closed) {
    std::vector<kx_math::IndicatorSeriesColumn> out;
    for (const auto& s : specs) {
        // A fresh indicator per spec, with no seed for VWAP, so nothing from a chart session can
        // leak into the expected values.
        kx_math::StreamingIndicatorSession session(
            *kx_math::IndicatorRegistry::with_vwap_seed(s, kx_model::Market::Us, std::nullopt));
        const auto points = session.init_from_bars(bars, last_closed);
        // The columns of one indicator stay together, in its own output order, because the
        // comparison goes by position.
        for (std::size_t k = 0; k < session.output_count(); ++k) {
            kx_math::IndicatorSeriesColumn column;
            column.meta.spec_hash = session.spec_hash();
            column.meta.output_key = std::string(session.output_key_at(k));
            // Built from hash and output key: "sma_20_close" and "value" give
            // "indicator:sma_20_close:value".
            column.meta.value_ref = chart::indicator_value_ref(column.meta.spec_hash, column.meta.output_key);
            for (const auto& p : points)
                column.values.push_back(p.values[k]);
            out.push_back(std::move(column));
        }
    }
    return out;
}

// Bit for bit, so that NaN matches NaN.
void expect_same_columns(const std::vector<kx_math::IndicatorSeriesColumn>& got,
                         const std::vector<kx_math::IndicatorSeriesColumn>& want) {
    // A fatal check in a helper returns from the helper alone. Here it keeps the loops below from
    // indexing past the shorter list.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t c = 0; c < got.size(); ++c) {
        EXPECT_EQ(got[c].meta, want[c].meta) << c;
        ASSERT_EQ(got[c].values.size(), want[c].values.size()) << got[c].meta.value_ref;
        for (std::size_t i = 0; i < got[c].values.size(); ++i) {
            if (std::memcmp(&got[c].values[i], &want[c].values[i], sizeof(double)) != 0) {
                ADD_FAILURE() << got[c].meta.value_ref << " bar " << i << ": " << got[c].values[i]
                              << " != " << want[c].values[i];
                // One wrong value usually spoils the ones after it, so the first difference in a
                // column is reported and the rest of that column is skipped.
                break;
            }
        }
    }
}

// Holds a computation after its whole-history pass until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    unsigned reached = 0;
    bool open = false;

    chart::IndicatorComputeHooks hooks() {
        // The hook captures the gate by pointer, so the gate must outlive the computation: the
        // tests wait for the request's result before the gate goes out of scope.
        return {[this](unsigned pass) {
            std::unique_lock lock(mu);
            // Passes count from 1, so 0 means that no computation has got this far yet.
            reached = pass;
            cv.notify_all();
            // The condition is checked before sleeping, so a release that came earlier is not
            // lost. The gate stays open afterwards and lets any further pass through.
            cv.wait(lock, [&] { return open; });
        }};
    }
    bool wait_reached() {
        std::unique_lock lock(mu);
        // Bounded, so a computation that never reaches its hook fails the test instead of hanging
        // it.
        return cv.wait_for(lock, testkit::kPatience, [&] { return reached > 0; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

// Runs the command against the fixture's chart, either to its end with run or in the background
// with start, and plays the live feed with apply. A hook may call apply because the computation
// holds no session lock while the hook runs.
class ChartIndicators : public indicatortest::DispatchedChart {
public:
    void apply(kx_model::InternalMarketEvent event) {
        with_session([&](chart::ChartSession& s) { (void)s.apply_market_event(event); });
    }

    rt::JoinHandle<Result> start(std::string_view specs, chart::IndicatorComputeHooks hooks = {},
                                 std::string key = kKey) {
        // Returns at once with a handle; two requests can overlap this way, which run does not
        // allow.
        return rt::spawn(runtime,
                         compute_chart_indicators(state, std::move(key), requests(specs), std::move(hooks)));
    }
    Result run(std::string_view specs, chart::IndicatorComputeHooks hooks = {}) {
        // Blocks until the request has ended, so hooks passed here may capture the test's local
        // variables by reference, and what they wrote can be read afterwards.
        return start(specs, std::move(hooks)).wait();
    }

    static kx_math::IndicatorSnapshot decoded(const Result& r) {
        EXPECT_TRUE(r) << r.error();
        auto snapshot = kx_math::decode_indicator_snapshot(*r);
        EXPECT_TRUE(snapshot) << snapshot.error();
        // A packet that does not decode gives an empty snapshot, so the caller's comparisons fail
        // in the normal way instead of reading an absent value.
        return snapshot ? *snapshot : kx_math::IndicatorSnapshot{};
    }
};

// Covers different kinds of state: a plain window, a window with a deviation, and sums that depend
// on volume and the trading day. three_specs must name the same indicators in the same order,
// because columns are compared by position.
constexpr std::string_view kThree = R"([{"kind":"SMA","params":{"period":20}},
    {"kind":"BOLL","params":{"period":10,"stdDev":2.5}},{"kind":"VWAP","params":{}}])";

std::vector<IndicatorSpec> three_specs() {
    return {spec(R"({"kind":"SMA","params":{"period":20}})"),
            spec(R"({"kind":"BOLL","params":{"period":10,"stdDev":2.5}})"), spec(R"({"kind":"VWAP"})")};
}

TEST_F(ChartIndicators, DuplicateSpecsGiveOneColumnSetInTheOrderOfTheirFirstOccurrence) {
    const auto bars = minutes(300);
    install(bars);
    // SMA 20 named three ways (explicit period, the default, the source spelled out) and EMA 9
    // twice; the column sets follow the first occurrences.
    const auto r = run(R"([{"kind":"SMA","params":{"period":20}},{"kind":"EMA","params":{"period":9}},
        {"kind":"SMA","params":{}},{"kind":"DONCHIAN","params":{"period":5}},
        {"kind":"EMA","params":{"period":9,"source":"close"}},{"kind":"SMA","params":{"period":20,"source":"close"}}])");
    const auto snapshot = decoded(r);
    // Six requests come down to three: the SMA entries at positions 1, 3 and 6 share one hash, as
    // do the EMA entries at 2 and 5.
    const std::vector<IndicatorSpec> distinct = {spec(R"({"kind":"SMA","params":{"period":20}})"),
                                                 spec(R"({"kind":"EMA","params":{"period":9}})"),
                                                 spec(R"({"kind":"DONCHIAN","params":{"period":5}})")};
    const auto want = plain(distinct, bars, false);
    EXPECT_EQ(snapshot.bar_count, 300u);
    expect_same_columns(snapshot.columns, want);
    // Guards the index below, since the comparison above returns without ending the test when the
    // sizes differ.
    ASSERT_GE(snapshot.columns.size(), 3u);
    EXPECT_EQ(snapshot.columns[0].meta.value_ref, "indicator:sma_20_close:value");

    // The session holds one indicator per distinct spec and the same columns.
    with_session([&](chart::ChartSession& s) {
        ASSERT_EQ(s.indicators.size(), 3u);
        EXPECT_EQ(s.indicators[0].spec_hash(), "sma_20_close");
        EXPECT_EQ(s.indicators[2].spec_hash(), distinct[2].spec_hash());
        expect_same_columns(s.indicator_columns, want);
        // The newest bar is still forming in every installed indicator.
        for (const auto& ind : s.indicators) {
            EXPECT_EQ(ind.session().last_committed_time(), bars[298].time);
            ASSERT_TRUE(ind.session().pending_bar());
            EXPECT_EQ(ind.session().pending_bar()->time, bars[299].time);
        }
    });
}

TEST_F(ChartIndicators, InstalledIndicatorsCarryOnWithLiveBars) {
    auto bars = minutes(120);
    install(bars);
    ASSERT_TRUE(run(kThree));
    // The newest bar closes with new prices, and the next one starts.
    bars.back() = moved(bars.back(), 0.5);
    // The indicators held this bar as pending with its old prices. The close must replace that
    // state with the moved prices before the next bar is added.
    apply(closed(bars.back()));
    // Built as a run of one bar, so it has the prices of index 0 and the time one minute after the
    // bar just closed.
    bars.push_back(minutes(1, bars.back().time + kMinuteMs)[0]);
    apply(updated(bars.back()));
    with_session([&](chart::ChartSession& s) {
        EXPECT_EQ(s.bars, bars);
        expect_same_columns(s.indicator_columns, plain(three_specs(), bars, false));
    });
}

TEST_F(ChartIndicators, EmptyListsAndEmptySessions) {
    // An empty list empties what the session had: a packet without columns over its bars.
    install(minutes(50));
    // Installs three indicators first, so that the empty list below has something to remove.
    ASSERT_TRUE(run(kThree));
    auto snapshot = decoded(run("[]"));
    EXPECT_EQ(snapshot.bar_count, 50u);
    EXPECT_TRUE(snapshot.columns.empty());
    with_session([](chart::ChartSession& s) {
        EXPECT_TRUE(s.indicators.empty());
        EXPECT_TRUE(s.indicator_columns.empty());
    });

    // A session without bars (a load that found none, or one still running): bar count 0,
    // one empty column per output.
    for (const bool loaded : {true, false}) {
        // Two ways to have no bars: a load that finished with none, and a load that has begun but
        // has installed nothing.
        if (loaded)
            install({});
        else
            state->chart_sessions.begin_load(kKey, state->next_id);
        snapshot = decoded(run(kThree));
        EXPECT_EQ(snapshot.bar_count, 0u) << loaded;
        // Over no bars the plain computation still gives one entry per output, with its meta and
        // no values, which is the shape expected from the command.
        const auto want = plain(three_specs(), {}, false);
        ASSERT_EQ(snapshot.columns.size(), want.size()) << loaded;
        for (std::size_t c = 0; c < want.size(); ++c) {
            EXPECT_EQ(snapshot.columns[c].meta, want[c].meta);
            EXPECT_TRUE(snapshot.columns[c].values.empty());
        }
        // The indicators are installed even without bars.
        with_session([](chart::ChartSession& s) { EXPECT_EQ(s.indicators.size(), 3u); });
    }
}

TEST_F(ChartIndicators, BarsThatArriveDuringTheComputationAreReplayed) {
    struct Case {
        const char* name;
        // What the live feed does while the indicators run; returns the session's bars after.
        std::function<std::vector<Bar>(ChartIndicators&, std::vector<Bar>)> feed;
        // Whether the last bar has closed when the feed ends. It selects how the reference treats
        // that bar and what the installed indicators must hold as pending.
        bool newest_closed;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](ChartIndicators&, std::vector<Bar> bars) { return bars; }, false},
        {"the newest bar updated",
         [](ChartIndicators& t, std::vector<Bar> bars) {
             // Each feed makes the same change to its own copy of the bars as it sends to the
             // session. The copy is then the expected final series.
             bars.back() = moved(bars.back(), 1.25);
             t.apply(updated(bars.back()));
             return bars;
         },
         false},
        {"the newest bar closed",
         [](ChartIndicators& t, std::vector<Bar> bars) {
             bars.back() = moved(bars.back(), -0.75);
             t.apply(closed(bars.back()));
             return bars;
         },
         true},
        {"the newest bar closed and two more appended",
         [](ChartIndicators& t, std::vector<Bar> bars) {
             bars.back() = moved(bars.back(), 0.5);
             t.apply(closed(bars.back()));
             const auto more = minutes(2, bars.back().time + kMinuteMs);
             bars.push_back(moved(more[0], 3));
             t.apply(updated(bars.back()));
             t.apply(closed(bars.back()));
             bars.push_back(moved(more[1], 3));
             t.apply(updated(bars.back()));
             return bars;
         },
         false},
        {"a bar appended without the previous one closing, then closed itself",
         [](ChartIndicators& t, std::vector<Bar> bars) {
             // The new bar is a copy of the newest one, moved in price and then by one minute. No
             // close is sent for the bar before it, which still has to count as committed once a
             // later bar exists.
             bars.push_back(moved(bars.back(), 2));
             bars.back().time += kMinuteMs;
             t.apply(updated(bars.back()));
             t.apply(closed(bars.back()));
             return bars;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = minutes(200);
        install(first);
        std::vector<Bar> final_bars;
        unsigned passes = 0;
        // The hook runs after the pass over the 200 bars, so what the feed sends has to be caught
        // up when the session is locked again.
        const auto r = run(kThree, {[&](unsigned pass) {
                               passes = pass;
                               final_bars = c.feed(*this, first);
                           }});
        const auto snapshot = decoded(r);
        EXPECT_EQ(passes, 1u); // replayed, not computed again
        EXPECT_EQ(snapshot.bar_count, final_bars.size());
        // The same values as a plain computation over the session's final bars.
        const auto want = plain(three_specs(), final_bars, c.newest_closed);
        expect_same_columns(snapshot.columns, want);
        with_session([&](chart::ChartSession& s) {
            ASSERT_EQ(s.bars, final_bars);
            expect_same_columns(s.indicator_columns, want);
            for (const auto& ind : s.indicators) {
                // Closed bars are committed; a forming newest bar stays pending.
                const std::size_t committed = final_bars.size() - (c.newest_closed ? 1 : 2);
                EXPECT_EQ(ind.session().last_committed_time(), final_bars[committed].time);
                EXPECT_EQ(ind.session().pending_bar().has_value(), !c.newest_closed);
            }
        });
    }
}

TEST_F(ChartIndicators, ARewrittenHistoryStartsTheComputationAgainOverThePresentBars) {
    // A bar placed before the newest one reorders the history: the session's history revision
    // moves, the computation starts over, and the second pass installs.
    auto bars = minutes(100);
    bars.erase(bars.begin() + 50); // a gap the late bar fills
    install(bars);
    std::vector<unsigned> passes;
    // The same bar that was erased above, since minutes gives equal bars for equal arguments.
    const Bar late = minutes(100)[50];
    const auto r = run(kThree, {[&](unsigned pass) {
                           passes.push_back(pass);
                           if (pass == 1) {
                               apply(closed(late));
                               // and the newest bar moves on during the second pass
                           } else if (pass == 2) {
                               auto b = minutes(100).back();
                               // An update of the newest bar does not rewrite history, so it is
                               // replayed onto the second pass and no third one starts.
                               apply(updated(moved(b, 4)));
                           }
                       }});
    const auto snapshot = decoded(r);
    EXPECT_EQ(passes, (std::vector<unsigned>{1, 2}));
    // With the gap filled and the last bar moved, the series is the full run of 100 again, not the
    // 99 bars first installed.
    auto final_bars = minutes(100);
    final_bars.back() = moved(final_bars.back(), 4);
    EXPECT_EQ(snapshot.bar_count, 100u);
    expect_same_columns(snapshot.columns, plain(three_specs(), final_bars, false));
}

TEST_F(ChartIndicators, AHistoryRewrittenDuringEveryComputationEndsAfterTheBound) {
    install(minutes(60));
    const auto before = with_session([](chart::ChartSession& s) { return s.history_revision; });
    unsigned passes = 0;
    const auto r = run(kThree, {[&](unsigned pass) {
                           passes = pass;
                           // What a merged older page does to the session.
                           with_session([](chart::ChartSession& s) { ++s.history_revision; });
                       }});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), chart::kIndicatorsRestartedTooOften);
    EXPECT_EQ(passes, chart::kMaxIndicatorPasses);
    with_session([&](chart::ChartSession& s) {
        // The hook's own steps account for the whole difference, so the failed request itself did
        // not move the history revision.
        EXPECT_EQ(s.history_revision, before + chart::kMaxIndicatorPasses);
        EXPECT_TRUE(s.indicators.empty());
        EXPECT_TRUE(s.indicator_columns.empty());
    });

    // One rewrite short of the bound still installs.
    passes = 0;
    const auto ok = run(kThree, {[&](unsigned pass) {
                            passes = pass;
                            // The last permitted pass is left undisturbed, so it installs. This
                            // fixes the bound as the number of passes, not the number of restarts.
                            if (pass < chart::kMaxIndicatorPasses)
                                with_session([](chart::ChartSession& s) { ++s.history_revision; });
                        }});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(passes, chart::kMaxIndicatorPasses);
}

TEST_F(ChartIndicators, OfOverlappingRequestsTheOneThatTookItsSnapshotLastInstalls) {
    install(minutes(80));
    constexpr std::string_view kSma = R"([{"kind":"SMA","params":{"period":5}}])";
    constexpr std::string_view kEma = R"([{"kind":"EMA","params":{"period":7}}])";

    // The later request finishes first and installs; the earlier one then ends superseded.
    {
        Gate gate;
        auto earlier = start(kSma, gate.hooks());
        // Makes sure the earlier request has taken its snapshot before the later one starts;
        // otherwise the order of the two would be up to the scheduler.
        ASSERT_TRUE(gate.wait_reached());
        const auto later = run(kEma);
        ASSERT_TRUE(later) << later.error();
        // Must come before wait, or the earlier request would stay blocked in its hook and the
        // test with it.
        gate.release();
        const auto r = earlier.wait();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), chart::kIndicatorsSuperseded);
        with_session([](chart::ChartSession& s) {
            ASSERT_EQ(s.indicators.size(), 1u);
            EXPECT_EQ(s.indicators[0].spec_hash(), "ema_7_close");
        });
    }
    // The earlier request finishes computing first and is still superseded; the later installs.
    {
        // One gate each, so the two requests can be let go in a chosen order. Both have taken
        // their snapshots before the first is released.
        Gate first_gate, second_gate;
        auto earlier = start(kEma, first_gate.hooks());
        ASSERT_TRUE(first_gate.wait_reached());
        auto later = start(kSma, second_gate.hooks());
        ASSERT_TRUE(second_gate.wait_reached());
        first_gate.release();
        const auto r = earlier.wait();
        ASSERT_FALSE(r);
        // Nothing has been installed by the later request at this point. Its snapshot alone is
        // enough to supersede the earlier one.
        EXPECT_EQ(r.error(), chart::kIndicatorsSuperseded);
        second_gate.release();
        const auto ok = later.wait();
        ASSERT_TRUE(ok) << ok.error();
        with_session([](chart::ChartSession& s) {
            ASSERT_EQ(s.indicators.size(), 1u);
            EXPECT_EQ(s.indicators[0].spec_hash(), "sma_5_close");
        });
    }
    // A request whose snapshot comes after another one installed is not affected by it.
    ASSERT_TRUE(run(kSma));
    ASSERT_TRUE(run(kEma));
}

TEST_F(ChartIndicators, ANewLoadAClosedSessionOrAFailedComputationEndsTheRequest) {
    struct Case {
        const char* name;
        // Runs inside the computation's hook, after the snapshot and before the session is locked
        // again.
        std::function<void(ChartIndicators&)> meanwhile;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"a new load begins",
         [](ChartIndicators& t) { t.state->chart_sessions.begin_load(kKey, t.state->next_id); },
         chart::kIndicatorsSuperseded},
        {"a new load installs", [](ChartIndicators& t) { t.install(minutes(10)); },
         chart::kIndicatorsSuperseded},
        {"the session is closed", [](ChartIndicators& t) { t.state->chart_sessions.remove(kKey); },
         chart::kSessionClosed},
        // The blocking task fails: the runtime's text of what it threw.
        {"the computation fails", [](ChartIndicators&) { throw std::bad_alloc(); }, "std::bad_alloc"},
    };
    for (const auto& c : cases) {
        // A fresh load leaves the session without indicators, so finding none afterwards shows
        // that the ended request installed nothing.
        install(minutes(40));
        const auto r = run(kThree, {[&](unsigned) { c.meanwhile(*this); }});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // In the closed case there is no session left to look into, so the check is made just
        // where a handle exists.
        if (auto handle = state->chart_sessions.pane_handle(kKey)) {
            std::lock_guard lock((*handle)->mu);
            EXPECT_TRUE((*handle)->session.indicators.empty()) << c.name;
            EXPECT_TRUE((*handle)->session.indicator_columns.empty()) << c.name;
        }
    }
    // No session at all.
    const auto r = start(kThree, {}, "elsewhere").wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "chart session closed");
}

TEST_F(ChartIndicators, TheIndicatorRevisionWrapsToOneAndIsNeverZero) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // One request moves the revision twice, at its snapshot and at its installation. From the
    // maximum less one it goes to the maximum and then to 1, and from the maximum itself to 1 and
    // then 2; zero is skipped both times.
    struct Case {
        std::uint64_t before, at_snapshot, after;
    };
    for (const Case c : {Case{0, 1, 2}, Case{kMax - 1, kMax, 1}, Case{kMax, 1, 2}}) {
        install(minutes(10));
        with_session([&](chart::ChartSession& s) { s.indicator_revision = c.before; });
        std::uint64_t seen = 0;
        const auto r = run(kThree, {[&](unsigned) {
                               // The hook runs between the two steps, so it sees the value that
                               // the snapshot left.
                               seen =
                                   with_session([](chart::ChartSession& s) { return s.indicator_revision; });
                           }});
        ASSERT_TRUE(r) << c.before << ": " << r.error();
        EXPECT_EQ(seen, c.at_snapshot) << c.before;
        EXPECT_EQ(with_session([](chart::ChartSession& s) { return s.indicator_revision; }), c.after)
            << c.before;
    }
    // The same wrap checked at compile time, which also requires the function to stay constexpr.
    static_assert(chart::next_indicator_revision(kMax) == 1);
}

TEST_F(ChartIndicators, TheTagIsTheMarketRevisionAtInstallation) {
    auto bars = minutes(30);
    install(bars);
    with_session([](chart::ChartSession& s) { s.market_revision = 7; });
    const auto r = run(kThree, {[&](unsigned) {
                           // The live chart stream applies two events meanwhile.
                           bars.back() = moved(bars.back(), 1);
                           apply(updated(bars.back()));
                           // Raised by hand, as apply does not touch this counter. The packet must
                           // carry 7 + 2 = 9; a tag taken with the snapshot would still be 7.
                           with_session([](chart::ChartSession& s) { s.market_revision += 2; });
                       }});
    EXPECT_EQ(decoded(r).market_revision, 9u);
}

TEST_F(ChartIndicators, InstallingReplacesTheSeedAndTheBenchmarkTails) {
    install(minutes(30));
    with_session([](chart::ChartSession& s) {
        // Leftovers of an earlier indicator set. The charts here begin at the day's start and need
        // no seed, and none of the three indicators uses a benchmark, so installing must leave
        // both empty.
        s.vwap_seed = kx_math::VwapSeed{kStart - 3'600'000, 5000.0, 50.0};
        s.benchmark_tails[{sym("US:NASDAQ:QQQ"), kx_math::PriceSource::Close}] =
            std::make_shared<chart::BenchmarkTail>();
    });
    ASSERT_TRUE(run(kThree));
    with_session([](chart::ChartSession& s) {
        EXPECT_FALSE(s.vwap_seed);
        EXPECT_TRUE(s.benchmark_tails.empty());
    });
}

TEST_F(ChartIndicators, RefusedSpecsEndTheRequestWithTheEngineText) {
    install(minutes(30));
    ASSERT_TRUE(run(kThree));
    // Taken after a successful request, so the refused ones below can be shown to move nothing,
    // not even the step made at a snapshot.
    const auto revision = with_session([](chart::ChartSession& s) { return s.indicator_revision; });
    struct Case {
        const char* specs;
        std::string error;
    };
    // In the last list a valid SMA comes before the broken formula: one refused spec ends the
    // whole request, and the valid one is not installed either.
    const Case cases[] = {
        {R"([{"kind":"SMA","params":{"period":0}}])", "invalid indicator parameter 'period': "},
        {R"([{"kind":"SMA","params":{"period":"twenty"}}])", "invalid indicator parameter 'period': "},
        {R"([{"kind":"BOLL","params":{"stdDev":25}}])", "invalid indicator parameter 'stdDev': "},
        // A saved formula that no longer compiles.
        {R"([{"kind":"SMA"},{"kind":"CUSTOM:broken","params":{"n":3}}])", "Line 1:5: Unknown function 'foo'"},
    };
    // Stored under the id that follows "CUSTOM:" in the request. In the formula the unknown name
    // starts at the fifth character, hence the position 1:5 in the expected text.
    ASSERT_TRUE(
        state->sqlite->upsert_custom_indicator({"broken", "Broken", "", "MAIN", "X : foo(1)", "", 0}));
    for (const auto& c : cases) {
        const auto r = run(c.specs);
        ASSERT_FALSE(r) << c.specs;
        // The expected texts are beginnings, so the engine's wording after the parameter name may
        // vary.
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.specs << ": " << r.error();
    }
    // Nothing installed by the refused requests, all refused before their snapshots.
    with_session([&](chart::ChartSession& s) {
        EXPECT_EQ(s.indicators.size(), 3u);
        EXPECT_EQ(s.indicator_revision, revision);
    });
}

TEST(ChartIndicatorsWithoutDatabase, CustomSpecsAreSkippedWithoutAWord) {
    // Declared first and so destroyed last, after the state and the store that use the file inside
    // it.
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 2}};
    std::shared_ptr<kx_storage::BarsStore> bars_store =
        *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    // The state gets just a bars store and so has no place to look up custom formulas, which is
    // the situation under test.
    auto state = AppState::with_stores(runtime.executor(), bars_store);
    const auto bars = minutes(40);
    // The load is made by hand, in the same steps as elsewhere: the token from begin_load has to
    // be the one given to install_history.
    const auto token = state->chart_sessions.begin_load(kKey, state->next_id);
    chart::PreparedHistory h;
    h.symbol = sym("US:NASDAQ:AAPL");
    h.timeframe = kx_model::Timeframe::M1;
    h.bars = h.raw_bars = bars;
    ASSERT_TRUE(state->chart_sessions.install_history(kKey, token, std::move(h)));
    const auto r =
        rt::spawn(runtime, compute_chart_indicators(state, kKey, requests(R"([{"kind":"CUSTOM:abc"},
                                      {"kind":"EMA","params":{"period":3}},{"kind":"CUSTOM:abc","params":{"x":1}}])")))
            .wait();
    ASSERT_TRUE(r) << r.error();
    const auto snapshot = *kx_math::decode_indicator_snapshot(*r);
    // The request has three entries, two of them custom. The reply succeeds and holds the EMA's
    // columns alone.
    expect_same_columns(snapshot.columns,
                        plain({spec(R"({"kind":"EMA","params":{"period":3}})")}, bars, false));
}

// Through the dispatcher, as the interface calls it after a load: {sessionKey, specs} with the
// specs as the pane's indicator instances give them ({kind, params}).
TEST_F(ChartIndicators, TheInterfaceCallGetsTheKxi1PacketOrTheErrorText) {
    std::vector<Bar> days;
    for (int i = 0; i < 40; ++i)
        days.push_back(
            Bar{1'704'067'200'000 + i * 86'400'000LL, 10.0 + i, 11.0 + i, 9.0 + i, 10.5 + i, 1000.0 + i});
    // The adapter has ten more days than the load below asks for, so the reply also shows that the
    // indicators run over the chart's bars and not over everything available.
    alpha->set_bars(days);
    const auto call = [&](std::string_view command, std::string_view args) {
        // Shared with the completion, which may be called from another thread after
        // dispatch_or_reject has returned.
        auto pending = std::make_shared<dispatchtest::Pending>();
        dispatcher->dispatch_or_reject(CommandCall{std::string(command), *json::parse(args), "main",
                                                   dispatchtest::Pending::completion(pending)});
        return pending->wait();
    };
    // This load creates the session "main:p", which the indicator calls below then find by its
    // key.
    const auto loaded =
        call("fetch_bars_binary",
             R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":30,"sessionKey":"main:p"})");
    ASSERT_TRUE(loaded.ok) << loaded.body;

    const auto reply = call("compute_chart_indicators", R"({"sessionKey":"main:p","specs":[
        {"kind":"EMA","params":{"period":5,"source":"close"}},{"kind":"SUPERTREND","params":{"period":7,"multiplier":2}}]})");
    ASSERT_TRUE(reply.ok) << reply.body;
    // A successful reply is the packet's bytes as they are, while the errors below come as JSON
    // text and are not raw.
    EXPECT_TRUE(reply.raw);
    const auto snapshot = *kx_math::decode_indicator_snapshot(
        std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()));
    // The last 30 of 40 days, matching the limit of the load.
    const std::vector<Bar> shown(days.end() - 30, days.end());
    expect_same_columns(snapshot.columns,
                        plain({spec(R"({"kind":"EMA","params":{"period":5}})"),
                               spec(R"({"kind":"SUPERTREND","params":{"period":7,"multiplier":2}})")},
                              shown, false));

    struct Case {
        const char* args;
        std::string body;
    };
    // Errors are JSON strings, so the expected text starts with a quote. The parameter message has
    // no closing quote here because the comparison covers just the beginning.
    const Case cases[] = {
        {R"({"sessionKey":"other","specs":[]})", R"("chart session closed")"},
        {R"({"sessionKey":"main:p","specs":[{"kind":"EMA","params":{"period":-1}}]})",
         R"("invalid indicator parameter 'period': )"},
        {R"({"sessionKey":"main:p"})",
         json::to_text(missing_key_message("compute_chart_indicators", "specs"))},
        {R"({"specs":[]})", json::to_text(missing_key_message("compute_chart_indicators", "sessionKey"))},
    };
    for (const auto& c : cases) {
        const auto r = call("compute_chart_indicators", c.args);
        EXPECT_FALSE(r.ok) << c.args;
        EXPECT_FALSE(r.raw) << c.args;
        EXPECT_TRUE(r.body.starts_with(c.body)) << c.args << ": " << r.body;
    }
    // A kind the interface cannot name is refused before anything runs.
    const auto unknown =
        call("compute_chart_indicators", R"({"sessionKey":"main:p","specs":[{"kind":"NOPE"}]})");
    EXPECT_FALSE(unknown.ok);
    // The message names the argument that could not be read, not a session or an indicator error.
    EXPECT_TRUE(unknown.body.find("specs") != std::string::npos) << unknown.body;
}

} // namespace
} // namespace nuvor_desktop::chart_indicators_test
