/*
 * Tests how the hub answers a request for candles: from the cached run if that is long, linked and
 * closed enough, otherwise from the adapter through a flight that concurrent callers share. A page
 * from the adapter is stored, and the outcome tells where the bars came from, whether a delta is
 * pending and which notice applies. The Fetch fixture puts the clock inside the newest minute of a
 * Monday session; many cases build a HistoryEnv of their own to start with an empty store.
 * StaleFallback adds dated cache ids, where a failed first load may serve an earlier price basis.
 */
#include <gtest/gtest.h>

#include "history_test_support.hpp"

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <limits>

namespace history_fetch_test {

namespace {

using namespace histtest;
using hubtest::eventually;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_datahub::RequestPriority;
using kx_datahub::history::FetchBarsOutcome;
using kx_datahub::history::FetchMode;
using kx_model::AdjustmentMode;

using Outcome = HubResult<FetchBarsOutcome>;
// As closed_before this marks the seeded bars closed, the newest included.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Monday 2024-03-04: 300 regular-session minutes from 09:30 New York.
const std::int64_t kOpen = ny(2024, 3, 4, 9, 30);

struct Fetch : ::testing::Test {
    // The clock stands half a minute after the newest seeded minute opened.
    HistoryEnv h{kOpen + 299 * kMin + 30'000};
    std::vector<Bar> monday = run_of(kOpen, 300);

    // Stores bars as a merged provider page: those opening before `closed_before` are closed.
    void seed(const std::string& cache_id, const kx_model::SymbolId& s, Timeframe tf,
              const std::vector<Bar>& bars, std::int64_t closed_before = kMax,
              kx_storage::NextOpenPairs links = {}) {
        // Written through h.env.store, so seeding does not show in the call counts of h.store.
        ASSERT_TRUE(h.env.store->merge_history_page(cache_id, s, tf, bars, closed_before, links, {}, 0));
    }
    void seed_monday() { seed("us-fake@cache", h.aapl, Timeframe::M1, monday); }

    Outcome fetch(std::uint32_t limit, FetchMode mode = FetchMode::Exact,
                  AdjustmentMode adj = AdjustmentMode::None, bool force = false,
                  const kx_model::SymbolId* s = nullptr, Timeframe tf = Timeframe::M1) {
        // A null symbol stands for h.aapl. The mode goes straight to fetch_bars_inner, so first
        // loads, exact loads and ExactNoSync use the same helper.
        return h.run(h.hub->fetch_bars_inner(s ? *s : h.aapl, tf, limit, adj, mode, force));
    }
    std::uint32_t last_history_limit(const testkit::FakeAdapter& a) {
        return a.history_requests().back().first.limit;
    }
};

TEST_F(Fetch, ProviderPageIsStoredThenServedFromTheCacheWithoutANetworkCall) {
    h.us->set_bars(monday);
    // capabilities() gives a copy to change and set back whole. supports_websocket and the volume
    // flag below should come out again in the outcome.
    h.us->set_capabilities([&] {
        auto caps = h.us->capabilities();
        caps.supports_websocket = true;
        return caps;
    }());
    h.us->set_extended_volume_incomplete(true);

    // Nothing is stored yet, so the adapter answers; its 100 bars then exceed the 50 that the same
    // request needs to be served from the cache.
    Outcome first = fetch(100);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->from_cache);
    EXPECT_FALSE(first->delta_pending);
    EXPECT_EQ(h.us->history_count(), 1);
    EXPECT_EQ(times_of(first->raw_bars), times_of(std::vector<Bar>(monday.end() - 100, monday.end())));
    EXPECT_EQ(first->cache_id, "us-fake@cache");
    EXPECT_EQ(first->served_cache_id, "us-fake@cache");
    EXPECT_TRUE(first->supports_websocket);
    EXPECT_TRUE(first->extended_volume_incomplete);

    Outcome second = fetch(100);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(second->from_cache);
    EXPECT_FALSE(second->delta_pending);
    EXPECT_EQ(h.us->history_count(), 1);
    EXPECT_EQ(times_of(second->raw_bars), times_of(first->raw_bars));
    EXPECT_EQ(times_of(second->bars), times_of(second->raw_bars));
    EXPECT_EQ(second->bars.back().close, monday.back().close);
    EXPECT_FALSE(second->cache_notice);
}

// The session bands of a fetched run read the sessions the hub stored: that read, like every
// store call of the fetch, runs on the blocking pool and never holds up a worker thread.
TEST_F(Fetch, SessionBandsReadTheStoredSessionsOffTheWorkers) {
    // The runtime's executor is asked for its context, and the cast relies on that context being
    // an io_context. Its running_in_this_thread tells whether a store call comes from a thread
    // that is running the context, which is how worker calls are counted.
    auto& io = static_cast<boost::asio::io_context&>(
        boost::asio::query(h.env.runtime.executor().inner(), boost::asio::execution::context));
    h.store->count_worker_calls([&io] { return io.get_executor().running_in_this_thread(); });
    h.us->set_sessions(
        kx_datahub::SessionCalendar{{kOpen, {kOpen + 390 * kMin, kx_model::SessionKind::Regular}}});
    h.us->set_bars(monday);
    // The order matters: the first round fills the store that serves the second.
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "from the cache" : "from the provider");
        const int before = h.store->calls("trading_sessions");
        Outcome out = fetch(100);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->from_cache, cached);
        EXPECT_GT(h.store->calls("trading_sessions"), before);
    }
    EXPECT_EQ(h.store->worker_calls("trading_sessions"), 0);
}

TEST_F(Fetch, LimitIsClampedBeforeTheProviderIsAsked) {
    struct Case {
        std::uint32_t asked;
        std::uint32_t sent;
    };
    // A request outside 1 to 50,000 is moved to the nearer end, so 0 is sent as 1 and 60,000 as
    // 50,000.
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{50'000, 50'000}, Case{60'000, 50'000}}) {
        SCOPED_TRACE(c.asked);
        h.us->set_bars(monday);
        // Forced, because the pages stored by earlier rounds could otherwise answer and no request
        // would be recorded.
        Outcome out = fetch(c.asked, FetchMode::Exact, AdjustmentMode::None, /*force=*/true);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->raw_bars.size(), std::min<std::size_t>(c.sent, monday.size()));
        EXPECT_EQ(last_history_limit(*h.us), c.sent);
    }
}

// The cache serves once it holds T = min(max(L / 2, 1), 50) trusted bars, else the provider is asked.
TEST_F(Fetch, CacheLengthThresholdDecidesBetweenCacheAndProvider) {
    struct Case {
        std::uint32_t limit;
        std::size_t threshold;
    };
    // For a limit of 1, 1 / 2 is 0 and rises to 1; 5 / 2 gives 2; 100 gives 50 exactly; 5000 would
    // give 2500 and is cut to 50.
    for (Case c : {Case{1, 1}, Case{5, 2}, Case{100, 50}, Case{5000, 50}}) {
        SCOPED_TRACE(c.limit);
        // One bar short and exactly enough. For a limit of 1 the short case is an empty store,
        // which the check on tail below keeps from being merged.
        for (std::size_t held : {c.threshold - 1, c.threshold}) {
            // A fresh environment per count, since a page fetched in one round would lengthen the
            // cache for the next.
            HistoryEnv env{kOpen + 299 * kMin + 30'000};
            std::vector<Bar> tail(monday.end() - static_cast<std::ptrdiff_t>(held), monday.end());
            if (!tail.empty()) {
                ASSERT_TRUE(env.env.store->merge_history_page("us-fake@cache", env.aapl, Timeframe::M1, tail,
                                                              kMax, {}, {}, 0));
            }
            env.us->set_bars(monday);
            Outcome out =
                env.run(env.hub->fetch_bars(env.aapl, Timeframe::M1, c.limit, AdjustmentMode::None, false));
            ASSERT_TRUE(out) << out.error().message();
            EXPECT_EQ(out->from_cache, held == c.threshold) << "held " << held;
            EXPECT_EQ(env.us->history_count(), held == c.threshold ? 0 : 1) << "held " << held;
        }
    }
}

TEST_F(Fetch, InitialChartCountsTheAdaptersFirstLoadAndCapsThePageSize) {
    h.us->set_initial_chart_limit([](Timeframe, std::uint32_t) { return 300u; });
    auto caps = h.us->capabilities();
    caps.max_bars_per_request = 200;
    h.us->set_capabilities(caps);
    h.us->set_bars(monday);

    // The adapter's 300 replaces the requested 1000, and the page size then cuts it to 200.
    Outcome remote = fetch(1000, FetchMode::InitialChart);
    ASSERT_TRUE(remote) << remote.error().message();
    EXPECT_EQ(last_history_limit(*h.us), 200u);
    EXPECT_EQ(remote->raw_bars.size(), 200u);

    // With the whole day stored the tail read serves L = 300 bars, the newest one still open.
    HistoryEnv env{kOpen + 299 * kMin + 30'000};
    env.us->set_initial_chart_limit([](Timeframe, std::uint32_t) { return 300u; });
    std::vector<Bar> day = run_of(kOpen - 120 * kMin, 420); // 07:30 to 14:29, linked runs
    ASSERT_TRUE(env.env.store->merge_history_page("us-fake@cache", env.aapl, Timeframe::M1, day,
                                                  day.back().time, {}, {}, 0));
    Outcome cached =
        env.run(env.hub->fetch_initial_bars(env.aapl, Timeframe::M1, 1000, AdjustmentMode::None, false));
    ASSERT_TRUE(cached) << cached.error().message();
    EXPECT_TRUE(cached->from_cache);
    EXPECT_EQ(env.us->history_count(), 0);
    EXPECT_EQ(times_of(cached->raw_bars), times_of(std::vector<Bar>(day.end() - 300, day.end())));
}

TEST_F(Fetch, UntrustedCachesGoToTheProvider) {
    // The next-to-last bar still open in the store.
    seed("us-fake@cache", h.aapl, Timeframe::M1, monday, monday[298].time);
    h.us->set_bars(monday);
    Outcome open_row = fetch(100);
    ASSERT_TRUE(open_row) << open_row.error().message();
    EXPECT_FALSE(open_row->from_cache);
    EXPECT_EQ(h.us->history_count(), 1);

    // A hole in the cached run.
    HistoryEnv holed{kOpen + 299 * kMin + 30'000};
    std::vector<Bar> gap = monday;
    // Removing 250 to 259 leaves 40 bars after the hole, fewer than the 50 a limit of 100 needs,
    // so the 250 bars before it do not help.
    gap.erase(gap.begin() + 250, gap.begin() + 260);
    ASSERT_TRUE(holed.env.store->merge_history_page("us-fake@cache", holed.aapl, Timeframe::M1, gap, kMax, {},
                                                    {}, 0));
    holed.us->set_bars(monday);
    Outcome gapped =
        holed.run(holed.hub->fetch_bars(holed.aapl, Timeframe::M1, 100, AdjustmentMode::None, false));
    ASSERT_TRUE(gapped) << gapped.error().message();
    EXPECT_FALSE(gapped->from_cache);
    EXPECT_EQ(holed.us->history_count(), 1);
}

TEST_F(Fetch, StoreFailureOfTheCacheReadFallsThroughToTheProvider) {
    seed_monday();
    h.us->set_bars(monday);
    // An exact fetch reads the cache with load_bars and treats a failure there like a miss.
    h.store->fail("load_bars");
    Outcome out = fetch(100);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->from_cache);
    EXPECT_EQ(h.us->history_count(), 1);
}

TEST_F(Fetch, FailedTailReadOfAFirstLoadFailsWithoutAskingTheProvider) {
    seed_monday();
    h.us->set_bars(monday);
    // A first load reads its tail with load_history_before. Unlike the failing load_bars of an
    // exact fetch, this ends the call, even though the adapter holds the bars.
    h.store->fail("load_history_before");
    Outcome out = fetch(100, FetchMode::InitialChart);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), DataHubError::Kind::Storage);
    EXPECT_EQ(h.us->history_count(), 0);
}

TEST_F(Fetch, ForceRefreshSkipsTheCacheAndForcesTheActionRefresh) {
    seed_monday();
    h.us->set_bars(monday);
    ASSERT_TRUE(fetch(100)); // first check of actions today
    const int actions_before = h.us->action_fetch_count();
    const int reads_before = h.store->calls("load_bars");
    Outcome out = fetch(100, FetchMode::Exact, AdjustmentMode::None, /*force=*/true);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->from_cache);
    EXPECT_EQ(h.us->history_count(), 1);
    // The actions were checked by the fetch above, so one more request on the same day can only
    // come from the force flag.
    EXPECT_EQ(h.us->action_fetch_count(), actions_before + 1);
    EXPECT_EQ(h.store->calls("load_bars"), reads_before);
}

TEST_F(Fetch, TheFlightIsJoinedEvenWhenTheCacheServes) {
    seed_monday();
    kx_datahub::BarRequest req{h.aapl, Timeframe::M1, 10, std::nullopt, std::nullopt};
    // Opened before the fetch with a limit of 10 at Idle; the fetch joins this same flight and
    // raises it to 100 and Foreground, although the cache then answers and the flight is not
    // started.
    auto held = h.hub->history_flight(*h.us, req, RequestPriority::Idle);
    Outcome out = fetch(100);
    ASSERT_TRUE(out && out->from_cache);
    EXPECT_EQ(held->state().limit, 100u);
    EXPECT_EQ(held->state().priority, RequestPriority::Foreground);
    EXPECT_FALSE(held->state().started);
    EXPECT_EQ(h.us->history_count(), 0);
}

TEST_F(Fetch, AdjustedHistoryNeedsCorporateActions) {
    struct Case {
        const char* name;
        AdjustmentMode mode;
        bool provider_fails;
        bool stored_check; // an earlier successful check left a time
        bool fails;
    };
    // An empty answer from the provider counts as knowing the actions, so the last case succeeds;
    // what blocks an adjusted fetch is a failed check with no earlier one to fall back on.
    const Case cases[] = {
        {"qfq, never checked, provider down", AdjustmentMode::Qfq, true, false, true},
        {"hfq, never checked, provider down", AdjustmentMode::Hfq, true, false, true},
        {"none, provider down", AdjustmentMode::None, true, false, false},
        {"qfq, checked before, provider down", AdjustmentMode::Qfq, true, true, false},
        {"qfq, provider answers no actions", AdjustmentMode::Qfq, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryEnv env{kOpen + 299 * kMin + 30'000};
        ASSERT_TRUE(env.env.store->merge_history_page("us-fake@cache", env.aapl, Timeframe::M1, monday, kMax,
                                                      {}, {}, 0));
        if (c.stored_check) {
            // Even an empty list records its check time, here Friday 09:30. That is not the
            // current day, so the adapter is asked again and fails, and the notice reports the
            // Friday time.
            ASSERT_TRUE(env.env.store->replace_actions("us-fake@cache", env.aapl, {}, kOpen - 3 * kDay));
        }
        if (c.provider_fails)
            env.us->fail_actions({DataHubError::network("down")});
        Outcome out = env.run(env.hub->fetch_bars(env.aapl, Timeframe::M1, 100, c.mode, false));
        if (c.fails) {
            ASSERT_FALSE(out);
            // The caller sees this error in place of the network error, and the candles are not
            // requested.
            EXPECT_EQ(out.error(),
                      DataHubError::incomplete_history("Corporate actions unavailable for adjusted history"));
            EXPECT_EQ(out.error().message(),
                      "incomplete candle history: Corporate actions unavailable for adjusted history");
            EXPECT_EQ(env.us->history_count(), 0);
        } else {
            ASSERT_TRUE(out) << out.error().message();
            // Without adjustment the fetch goes through, and "actions:0" says that no check has
            // succeeded.
            if (c.provider_fails) {
                EXPECT_EQ(out->cache_notice, c.stored_check ? std::optional<std::string>(
                                                                  fmt::format("actions:{}", kOpen - 3 * kDay))
                                                            : std::optional<std::string>("actions:0"));
            }
        }
    }
}

TEST_F(Fetch, CachedBarsAreAdjustedWithTheRefreshedActions) {
    seed_monday();
    // A 2:1 split inside the cached run: the bars before it are halved under QFQ.
    h.us->set_actions({action_of(h.aapl, monday[250].time, 0.0, 2.0)});
    Outcome out = fetch(100, FetchMode::Exact, AdjustmentMode::Qfq);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->from_cache);
    // The limit of 100 covers bars 200 to 299, so the first returned bar lies before the split at
    // 250 and is halved, while the last lies after it and keeps its price. The raw list stays
    // unadjusted.
    EXPECT_DOUBLE_EQ(out->raw_bars.front().close, monday[200].close);
    EXPECT_DOUBLE_EQ(out->bars.front().close, monday[200].close / 2);
    EXPECT_DOUBLE_EQ(out->bars.back().close, monday.back().close);
}

// Delta pending at exactly one bar length; the background sync starts from the newest bar.
TEST_F(Fetch, DeltaPendingBoundaryForMinuteBars) {
    struct Case {
        std::int64_t age;
        FetchMode mode;
        bool pending;
        bool syncs;
    };
    const Case cases[] = {
        {59'999, FetchMode::Exact, false, false},
        {60'000, FetchMode::Exact, true, true},
        {60'000, FetchMode::InitialChart, true, true},
        {60'000, FetchMode::ExactNoSync, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        SCOPED_TRACE(static_cast<int>(c.mode));
        // The age counts from the opening of the newest bar, so 59,999 ms is still inside it and
        // 60,000 ms is its end.
        HistoryEnv env{monday.back().time + c.age};
        // A limiter of the adapter's own runs each call inside the caller's priority scope.
        env.us->set_rate_limiter(std::make_shared<kx_datahub::TokenBucketLimiter>(1000, 1000, env.clock));
        ASSERT_TRUE(env.env.store->merge_history_page("us-fake@cache", env.aapl, Timeframe::M1, monday, kMax,
                                                      {}, {}, 0));
        Outcome out = env.run(
            env.hub->fetch_bars_inner(env.aapl, Timeframe::M1, 100, AdjustmentMode::None, c.mode, false));
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_TRUE(out->from_cache);
        EXPECT_EQ(out->delta_pending, c.pending);
        if (c.syncs) {
            // The sync runs in the background after the outcome is returned, so its request has to
            // be waited for. The fetch itself made none, which makes the first one recorded the
            // sync's.
            ASSERT_TRUE(eventually([&] { return env.us->history_count() >= 1; }));
            const auto [request, priority] = env.us->history_requests().front();
            EXPECT_EQ(priority, RequestPriority::Idle);
            EXPECT_EQ(request.to_ms, monday.back().time + c.age);
        } else {
            // A later fetch runs after anything the first one could have spawned was started.
            ASSERT_TRUE(env.run(env.hub->fetch_bars_inner(env.aapl, Timeframe::M1, 100, AdjustmentMode::None,
                                                          FetchMode::ExactNoSync, false)));
            EXPECT_EQ(env.us->history_count(), 0);
        }
    }
}

TEST_F(Fetch, DeltaPendingBoundaryForADailyReference) {
    std::vector<Bar> days = run_of(ny(2024, 2, 1, 0, 0), 20, kDay);
    for (std::int64_t age : {std::int64_t{86'399'999}, std::int64_t{86'400'000}}) {
        SCOPED_TRACE(age);
        // A daily bar turns pending at 86,400,000 ms after its opening, one bar length again.
        HistoryEnv env{days.back().time + age};
        env.us->set_uses_daily_reference(true);
        env.us->set_daily_reference(reference_of(days));
        Outcome out = env.run(env.hub->fetch_bars_inner(env.aapl, Timeframe::D1, 10, AdjustmentMode::None,
                                                        FetchMode::ExactNoSync, false));
        ASSERT_TRUE(out) << out.error().message();
        // No bars were merged into the store: these come from the adapter's daily reference and
        // still count as cached.
        EXPECT_TRUE(out->from_cache);
        EXPECT_TRUE(out->reference);
        EXPECT_EQ(out->raw_bars.size(), 10u);
        EXPECT_EQ(out->delta_pending, age == 86'400'000);
        EXPECT_EQ(env.us->history_count(), 0);
    }
}

TEST_F(Fetch, ACachedRunAcrossAHolidayIsTrustedAfterARestart) {
    // Minutes of Tuesday 2024-06-18 and Thursday 2024-06-20; Wednesday was a market holiday, so
    // only the daily history links the two sessions.
    std::vector<Bar> mins = run_of(ny(2024, 6, 18, 15, 30), 30);
    for (const Bar& b : run_of(ny(2024, 6, 20, 9, 30), 30, kMin, 200.0))
        mins.push_back(b);
    const auto days =
        reference_of(bars_at({ny(2024, 6, 17, 9, 30), ny(2024, 6, 18, 9, 30), ny(2024, 6, 20, 9, 30)}));
    HistoryEnv env{mins.back().time + 30'000};
    env.us->set_uses_daily_reference(true);
    env.us->set_daily_reference(days);
    // Must come before the reference is cleared and the hub rebuilt, which leave the stored days
    // as the remaining source for the link.
    ASSERT_TRUE(env.hub->daily_reference(*env.us, env.aapl)); // the hub stores the daily history
    ASSERT_TRUE(env.env.store->merge_history_page("us-fake@cache", env.aapl, Timeframe::M1, mins,
                                                  mins.back().time, {}, {}, 0));

    // A new hub, and an adapter that has not loaded its daily reference yet.
    env.us->set_daily_reference(nullptr);
    env.rebuild();
    Outcome out = env.run(env.hub->fetch_bars_inner(env.aapl, Timeframe::M1, 60, AdjustmentMode::None,
                                                    FetchMode::Exact, false));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->from_cache);
    // A limit of 60 needs 30 bars, which Thursday alone would meet, so from_cache does not prove
    // the link; the list of times shows that Tuesday's half was kept.
    EXPECT_EQ(times_of(out->raw_bars), times_of(mins));
    EXPECT_EQ(env.us->history_count(), 0);
    // The adjusted cache load keeps the whole run too.
    auto cached = env.hub->load_adjusted_from_cache(env.aapl, Timeframe::M1, 60, AdjustmentMode::None);
    ASSERT_TRUE(cached) << cached.error().message();
    EXPECT_EQ(times_of(cached->raw_bars), times_of(mins));
}

struct StaleFallback : Fetch {
    std::vector<Bar> older_day = run_of(ny(2024, 3, 1, 9, 30), 390);
    // The part after the pipe is a date; a fallback looks for bars stored under the same prefix
    // with an earlier date. Nothing is stored under this id itself.
    void SetUp() override { h.us->set_cache_id("us-fake|2024-05-02"); }
};

TEST_F(StaleFallback, NetworkFailureOfAFirstLoadServesTheEarlierPriceBasis) {
    seed("us-fake|2024-05-01", h.aapl, Timeframe::M1, older_day, older_day.back().time);
    // Newer bars, but under another prefix, so they must not be picked.
    seed("other|2024-05-03", h.aapl, Timeframe::M1, monday);
    h.us->script_history(
        {HubResult<kx_datahub::ObservedHistory>(tl::unexpect, DataHubError::network("reset"))});
    Outcome out = fetch(100, FetchMode::InitialChart);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->served_cache_id, "us-fake|2024-05-01");
    EXPECT_EQ(out->cache_id, "us-fake|2024-05-02");
    EXPECT_TRUE(out->from_cache);
    // The served bars are Friday's while the clock stands on Monday, so the outcome reports a
    // pending delta and the notice gives the time of the newest bar served.
    EXPECT_TRUE(out->delta_pending);
    EXPECT_EQ(out->cache_notice, fmt::format("cache:{}", older_day.back().time));
    EXPECT_EQ(times_of(out->raw_bars), times_of(std::vector<Bar>(older_day.end() - 100, older_day.end())));
}

TEST_F(StaleFallback, OnlyNetworkTimeOutAndRateLimitErrorsOfAFirstLoadOfNonCryptoFallBack) {
    struct Case {
        const char* name;
        DataHubError error;
        FetchMode mode;
        bool crypto;
        bool falls_back;
    };
    const Case cases[] = {
        {"timeout", DataHubError::request_timed_out(), FetchMode::InitialChart, false, true},
        {"rate limit", DataHubError::rate_limited("us-fake"), FetchMode::InitialChart, false, true},
        {"parse", DataHubError::parse("bad"), FetchMode::InitialChart, false, false},
        {"exact", DataHubError::network("x"), FetchMode::Exact, false, false},
        {"crypto", DataHubError::network("x"), FetchMode::InitialChart, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryEnv env{kOpen + 299 * kMin + 30'000};
        auto adapter = c.crypto ? env.crypto : env.us;
        const auto& symbol = c.crypto ? env.btc : env.aapl;
        // Both adapters get a dated id and an older stored basis, so a case that does not fall
        // back is refused by its error, mode or market and not for want of bars.
        adapter->set_cache_id(std::string(adapter->id()) + "|2024-05-02");
        ASSERT_TRUE(env.env.store->merge_history_page(std::string(adapter->id()) + "|2024-05-01", symbol,
                                                      Timeframe::M1, older_day, older_day.back().time, {}, {},
                                                      0));
        adapter->script_history({HubResult<kx_datahub::ObservedHistory>(tl::unexpect, c.error)});
        Outcome out = env.run(
            env.hub->fetch_bars_inner(symbol, Timeframe::M1, 100, AdjustmentMode::None, c.mode, false));
        if (c.falls_back) {
            ASSERT_TRUE(out) << out.error().message();
            EXPECT_TRUE(out->from_cache);
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), c.error);
        }
    }
}

TEST_F(StaleFallback, UndatedCacheIdsAreReadUnchangedAndAnEmptyStoreGivesTheProviderError) {
    struct Case {
        const char* cache_id;
        bool served;
    };
    // No date, a one-digit month and a word: in none of these does the id end in a full date, so
    // the store is not asked for a prior basis, although it holds bars of 2024-05-01.
    for (Case c : {Case{"us-fake", false}, Case{"us-fake|2024-5-02", false}, Case{"us-fake|latest", false}}) {
        SCOPED_TRACE(c.cache_id);
        HistoryEnv env{kOpen + 299 * kMin + 30'000};
        env.us->set_cache_id(c.cache_id);
        ASSERT_TRUE(env.env.store->merge_history_page("us-fake|2024-05-01", env.aapl, Timeframe::M1,
                                                      older_day, kMax, {}, {}, 0));
        env.us->script_history(
            {HubResult<kx_datahub::ObservedHistory>(tl::unexpect, DataHubError::network("x"))});
        Outcome out =
            env.run(env.hub->fetch_initial_bars(env.aapl, Timeframe::M1, 100, AdjustmentMode::None, false));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), DataHubError::network("x"));
        EXPECT_EQ(env.store->calls("prior_price_basis"), 0);
    }
}

TEST_F(StaleFallback, StoreFailureDuringTheFallbackIsReturnedAsAStorageError) {
    h.us->script_history({HubResult<kx_datahub::ObservedHistory>(tl::unexpect, DataHubError::network("x"))});
    // The first cache read of a first load uses load_history_before, so load_bars fails in the
    // fallback. The storage error then replaces the network error that led there.
    h.store->fail("load_bars");
    Outcome out = fetch(100, FetchMode::InitialChart);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), DataHubError::Kind::Storage);
    EXPECT_TRUE(out.error().message().starts_with("local storage error: ")) << out.error().message();
}

TEST(FetchMeta, ProviderIdIsTheServedCacheIdCutAtTheFirstAt) {
    using kx_datahub::history::served_provider_id;
    // The second @ is left in the part cut away, an id without @ is kept whole, and a pipe does
    // not separate.
    EXPECT_EQ(served_provider_id("yahoo@https://a.example@x"), "yahoo");
    EXPECT_EQ(served_provider_id("yahoo"), "yahoo");
    EXPECT_EQ(served_provider_id("@x"), "");
    EXPECT_EQ(served_provider_id("prefix|2024-05-01"), "prefix|2024-05-01");
}

// Two fetches that both need the provider, the second larger and inside the gathering pause:
// one request for the larger count, each caller its own count of newest bars.
TEST(FetchFlight, ConcurrentFetchesShareOneProviderRequest) {
    // With the clock standing still the gathering pause cannot end until the test advances it.
    HistoryEnv h{kOpen + 299 * kMin + 30'000, /*auto_advance=*/false};
    std::vector<Bar> monday = run_of(kOpen, 300);
    h.us->set_bars(monday);
    auto a = kx_datahub::rt::spawn(
        h.env.runtime, h.hub->fetch_bars(h.aapl, Timeframe::M1, 100, AdjustmentMode::None, false));
    ASSERT_TRUE(eventually([&] { return h.clock->sleeper_count() == 1; }));
    auto b = kx_datahub::rt::spawn(
        h.env.runtime, h.hub->fetch_bars(h.aapl, Timeframe::M1, 250, AdjustmentMode::None, false));
    // b reaches the flight and waits on it; only then does the pause end.
    ASSERT_TRUE(eventually([&] { return h.store->calls("load_bars") >= 2; }));
    // Switched on before the advance, so that sleeps begun after the pause do not wait for a test
    // that no longer moves the clock.
    h.clock->set_auto_advance(true);
    h.clock->advance(std::chrono::milliseconds(2));
    Outcome ra = a.wait();
    Outcome rb = b.wait();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(h.us->history_count(), 1);
    // Joining raised the flight's limit from 100 to 250; a is then given the newest 100 of the
    // shared page.
    EXPECT_EQ(h.us->history_requests()[0].first.limit, 250u);
    EXPECT_EQ(ra->raw_bars.size(), 100u);
    EXPECT_EQ(rb->raw_bars.size(), 250u);
}

} // namespace

} // namespace history_fetch_test
