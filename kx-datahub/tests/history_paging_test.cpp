/*
 * Exercises how the hub pages backwards through bar history: which cached rows it serves, when it
 * asks the provider instead, and with what limit, end time and priority. The tests put rows in the
 * store or hand bars to a fake adapter, call a hub method, then check the returned bar times and
 * the call counts kept by the store and the adapter. Those counts run on within a test, so some
 * cases take a baseline first or build a fresh HistoryEnv. The Paging fixture supplies the
 * environment and the seeding helpers; Warm adds a cached afternoon and a clock that makes it
 * current.
 */
#include <gtest/gtest.h>

#include "history_test_support.hpp"

#include <algorithm>
#include <limits>

namespace history_paging_test {

namespace {

using namespace histtest;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_datahub::RequestPriority;
using kx_model::AdjustmentMode;

// Used as closed_before it lies past every seeded bar, so all rows count as closed unless a test
// passes a nearer bound.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const std::int64_t kOpen = ny(2024, 3, 4, 9, 30);

// The clock stands at Wednesday noon, two days after the Monday open in kOpen, so Monday's bars
// lie wholly in the past. Tests that build a second HistoryEnv bypass SetUp, so the limiters
// installed there do not reach that environment's adapters.
struct Paging : ::testing::Test {
    HistoryEnv h{ny(2024, 3, 6, 12, 0)};

    void SetUp() override {
        // Limiters of the adapters' own run each call inside the caller's priority scope.
        for (auto* a : {h.us.get(), h.crypto.get()})
            a->set_rate_limiter(std::make_shared<kx_datahub::TokenBucketLimiter>(1000, 1000, h.clock));
    }

    // Rows at or after closed_before are stored as still open, and links name pairs of bar times
    // that count as neighbours despite the gap between them. The ASSERT inside leaves this helper
    // but not the calling test, so a failed seed is recorded while the test body goes on.
    void seed(const std::string& cache_id, const kx_model::SymbolId& s, Timeframe tf,
              const std::vector<Bar>& bars, std::int64_t closed_before = kMax,
              kx_storage::NextOpenPairs links = {}) {
        ASSERT_TRUE(h.env.store->merge_history_page(cache_id, s, tf, bars, closed_before, links, {}, 0));
    }
    // A read error is recorded as a test failure before it turns into an empty vector, so a test
    // that expects no rows cannot pass because the read failed.
    std::vector<Bar> cached(const kx_model::SymbolId& s, Timeframe tf, std::int64_t before,
                            std::uint32_t count, const std::string& cache_id) {
        auto out = h.run(h.hub->cached_history_before(tf, cache_id, s, before, count));
        EXPECT_TRUE(out) << out.error().message();
        return out ? *out : std::vector<Bar>{};
    }
    // Changes a copy of the current capabilities and sets it back, which keeps the adapter's other
    // capabilities as they were.
    void set_page_size(testkit::FakeAdapter& a, std::uint32_t n) {
        auto caps = a.capabilities();
        caps.max_bars_per_request = n;
        a.set_capabilities(caps);
    }
};

TEST_F(Paging, CachedRunEndsAtAnOpenRowOrABreak) {
    std::vector<Bar> run = run_of(kOpen, 10);
    seed("us-fake@cache", h.aapl, Timeframe::M1, run, run[6].time); // 09:36 onwards still open
    const std::int64_t before = run[6].time;
    // The ten bars start at 09:30 and those before 09:36 are closed, so a read of up to 100 rows
    // before 09:36 returns the six from 09:30 to 09:35.
    EXPECT_EQ(times_of(cached(h.aapl, Timeframe::M1, before, 100, "us-fake@cache")),
              times_of(std::vector<Bar>(run.begin(), run.begin() + 6)));
    // The newest row before `before` is open: nothing.
    EXPECT_TRUE(cached(h.aapl, Timeframe::M1, run[9].time, 100, "us-fake@cache").empty());
    // A row that does not lead to `before`: nothing.
    EXPECT_TRUE(cached(h.aapl, Timeframe::M1, run[5].time + 2 * kMin, 100, "us-fake@cache").empty());
    // The count bounds the read.
    EXPECT_EQ(cached(h.aapl, Timeframe::M1, before, 2, "us-fake@cache").size(), 2u);
}

TEST_F(Paging, DailyRowsAcrossWeekendsAndLinkedHolidays) {
    // US days are stamped at New York midnight and the crypto days below at UTC midnight. Friday
    // to Tuesday skips the Monday session, while Friday to Monday skips just the weekend.
    const std::int64_t fri = ny(2024, 3, 1, 0, 0), mon = ny(2024, 3, 4, 0, 0), tue = ny(2024, 3, 5, 0, 0),
                       wed = ny(2024, 3, 6, 0, 0);
    const std::int64_t cfri = 1'709'251'200'000; // 2024-03-01 00:00 UTC
    struct Case {
        const char* name;
        bool crypto;
        std::vector<std::int64_t> rows;
        kx_storage::NextOpenPairs links;
        std::int64_t before;
        std::vector<std::int64_t> want;
    };
    // A weekend needs no link for the US symbol, but a missing Monday ends the run: Friday and
    // Tuesday read before Wednesday give Tuesday alone, unless the link {fri, tue} joins them. For
    // crypto a missing weekend is a real gap, so Friday and Monday need a link as well.
    const Case cases[] = {
        {"US Friday then Monday", false, {fri, mon}, {}, tue, {fri, mon}},
        {"US Friday then Tuesday, unlinked", false, {fri, tue}, {}, wed, {tue}},
        {"US Friday then Tuesday, linked", false, {fri, tue}, {{fri, tue}}, wed, {fri, tue}},
        {"crypto Friday then Monday, unlinked",
         true,
         {cfri, cfri + 3 * kDay},
         {},
         cfri + 4 * kDay,
         {cfri + 3 * kDay}},
        {"crypto Friday then Monday, linked",
         true,
         {cfri, cfri + 3 * kDay},
         {{cfri, cfri + 3 * kDay}},
         cfri + 4 * kDay,
         {cfri, cfri + 3 * kDay}},
        {"crypto whole days", true, {cfri, cfri + kDay}, {}, cfri + 2 * kDay, {cfri, cfri + kDay}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh environment for each case keeps rows and links of an earlier case out of the
        // store; otherwise the Monday row of the first case would fill the gap that the second one
        // tests.
        HistoryEnv env{ny(2024, 3, 8, 12, 0)};
        const auto& s = c.crypto ? env.btc : env.aapl;
        const std::string id = c.crypto ? "crypto-fake@cache" : "us-fake@cache";
        ASSERT_TRUE(
            env.env.store->merge_history_page(id, s, Timeframe::D1, bars_at(c.rows), kMax, c.links, {}, 0));
        auto out = env.run(env.hub->cached_history_before(Timeframe::D1, id, s, c.before, 10));
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(times_of(*out), c.want);
    }
}

TEST_F(Paging, ProviderIsAskedForThePageSizeWhileTheCacheServesTheFullCount) {
    set_page_size(*h.us, 1000);
    // 3000 continuous closed minutes in the cache are served in full.
    std::vector<Bar> long_run = run_of(kOpen - 3000 * kMin, 3000);
    // The last of the 3000 minutes is 09:29, directly before kOpen, so the whole run leads up to
    // the requested time.
    seed("us-fake@cache", h.aapl, Timeframe::M1, long_run);
    auto local =
        h.run(h.hub->read_page_before(h.us, kOpen, 5000, h.aapl, Timeframe::M1, RequestPriority::Foreground));
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_TRUE(local->local);
    // 3000 lies between the page size of 1000 and the 5000 asked for, which shows that the
    // provider's limit does not cut a cache read.
    EXPECT_EQ(local->bars.size(), 3000u);
    EXPECT_EQ(h.us->history_count(), 0);

    // With nothing cached before the time the provider gets at most the page size.
    std::vector<Bar> monday = run_of(kOpen, 300);
    h.us->set_bars(monday);
    // Monday's 300 minutes end at 14:29, so this is 14:30. The newest cached minute is 09:29 and
    // does not lead up to it, which sends the read to the provider.
    const std::int64_t before = monday.back().time + kMin;
    auto remote = h.run(
        h.hub->read_page_before(h.us, before, 5000, h.aapl, Timeframe::M1, RequestPriority::Background));
    ASSERT_TRUE(remote) << remote.error().message();
    EXPECT_FALSE(remote->local);
    ASSERT_EQ(h.us->history_count(), 1);
    EXPECT_EQ(h.us->history_requests()[0].first.limit, 1000u);
    // The end sent is one millisecond short of the requested time, so a bar starting exactly at
    // that time stays outside the page.
    EXPECT_EQ(h.us->history_requests()[0].first.to_ms, before - 1);
    EXPECT_EQ(h.us->history_requests()[0].second, RequestPriority::Background);
    EXPECT_EQ(times_of(remote->bars), times_of(monday));
}

// A broken store must not look like an empty cache: falling through to the provider would hide the
// failure and spend a request.
TEST_F(Paging, CacheFailureIsAStorageErrorAndTheProviderIsNotAsked) {
    h.store->fail("load_history_before");
    auto out =
        h.run(h.hub->read_page_before(h.us, kOpen, 10, h.aapl, Timeframe::M1, RequestPriority::Foreground));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), DataHubError::Kind::Storage);
    EXPECT_EQ(h.us->history_count(), 0);
}

TEST_F(Paging, WeeklyPageComesFromTheDailyReferenceWindow) {
    std::vector<Bar> days;
    // Sixty days in a row from 1 January reach 29 February, well past the requested Monday 5
    // February, so the page has to be cut at that time and not at the end of the reference.
    for (std::int64_t d = 0; d < 60; ++d)
        days.push_back(bar_at(ny(2024, 1, 1, 0, 0) + d * kDay));
    h.us->set_uses_daily_reference(true);
    h.us->set_daily_reference(reference_of(days));
    // Taken as a baseline so that the comparison below proves the weekly page caused no further
    // history read from the store.
    const int reads = h.store->calls("load_history_before");
    auto out = h.run(h.hub->read_page_before(h.us, ny(2024, 2, 5, 0, 0), 3, h.aapl, Timeframe::W1,
                                             RequestPriority::Foreground));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->local);
    EXPECT_EQ(out->bars.size(), 3u);
    EXPECT_LT(out->bars.back().time, ny(2024, 2, 5, 0, 0));
    EXPECT_EQ(h.store->calls("load_history_before"), reads);
    EXPECT_EQ(h.us->history_count(), 0);
}

// A daily page before the first day of the symbol's daily reference is empty and local, whether
// the adapter holds the reference or the hub read it back from the store after a restart.
TEST_F(Paging, NothingBeforeTheFirstDayOfTheDailyReference) {
    std::vector<Bar> days;
    for (std::int64_t d = 0; d < 20; ++d)
        days.push_back(bar_at(ny(2024, 1, 1, 0, 0) + d * kDay));
    // Both rounds use the same days. In the first the adapter holds no reference and the hub has
    // to build one from the stored daily rows; in the second the adapter supplies it.
    for (const bool restarted : {true, false}) {
        SCOPED_TRACE(restarted ? "reference read from the store" : "reference held by the adapter");
        HistoryEnv env{ny(2024, 3, 6, 12, 0)};
        env.us->set_uses_daily_reference(true);
        env.us->set_bars(days);
        if (restarted)
            ASSERT_TRUE(env.env.store->merge_history_page("us-fake@cache", env.aapl, Timeframe::D1, days,
                                                          kMax, {}, {}, 0));
        else
            env.us->set_daily_reference(reference_of(days));
        // Asking before the first day leaves nothing to return. The answer must still be marked
        // local, because with the history count below it shows that the empty page was settled
        // without asking the provider.
        for (const Timeframe tf : {Timeframe::D1, Timeframe::W1}) {
            auto out = env.run(env.hub->read_page_before(env.us, days.front().time, 50, env.aapl, tf,
                                                         RequestPriority::Foreground));
            ASSERT_TRUE(out) << out.error().message();
            EXPECT_TRUE(out->local);
            EXPECT_TRUE(out->bars.empty());
        }
        EXPECT_EQ(env.us->history_count(), 0);
    }
}

TEST_F(Paging, PrefetchOfCryptoIntradayReadsUpToThreePagesAtIdle) {
    set_page_size(*h.crypto, 1000);
    set_page_size(*h.us, 1000);
    const std::int64_t before = 1'709'251'200'000;
    // Five pages are asked for here, but the checks below find three requests.
    h.run(h.hub->prefetch_history(h.btc, Timeframe::M1, before, 5000, 5, AdjustmentMode::None));
    std::vector<std::int64_t> ends;
    for (const auto& [request, priority] : h.crypto->history_requests()) {
        EXPECT_EQ(request.limit, 1000u);
        EXPECT_EQ(priority, RequestPriority::Idle);
        ends.push_back(*request.to_ms);
    }
    // The order in which the requests reach the adapter is not part of the check, so the end times
    // are sorted before they are compared.
    std::sort(ends.begin(), ends.end());
    // A page of 1000 one-minute bars spans 60,000,000 ms, so the three ends lie one page apart,
    // each a millisecond short of its page's upper bound.
    EXPECT_EQ(ends,
              (std::vector<std::int64_t>{before - 120'000'000 - 1, before - 60'000'000 - 1, before - 1}));

    // The same count and depth for a US symbol give a single request, so the extra pages do not
    // apply to its intraday bars.
    h.run(h.hub->prefetch_history(h.aapl, Timeframe::M1, kOpen, 5000, 5, AdjustmentMode::None));
    EXPECT_EQ(h.us->history_count(), 1);
    // Crypto daily bars are not intraday: one page.
    const int crypto_before = h.crypto->history_count();
    h.run(h.hub->prefetch_history(h.btc, Timeframe::D1, before, 10, 5, AdjustmentMode::None));
    EXPECT_EQ(h.crypto->history_count(), crypto_before + 1);
}

// The look-ahead reads run on after their prefetch is cancelled (a chart closed meanwhile), so
// they keep the hub alive until they end. They are held at their first store read, where nothing
// but the read itself refers to the hub.
TEST_F(Paging, ReadsOfACancelledPrefetchHoldTheHub) {
    set_page_size(*h.crypto, 1000);
    // Store reads block here until released, which keeps the look-ahead reads unfinished while the
    // test cancels the prefetch and drops its own hub pointer.
    h.store->hold("load_history_before");
    // Lets the reads go when a failed ASSERT leaves the test early; they would otherwise stay
    // blocked while the fixture is torn down. On the normal path the release has already happened,
    // and this second one follows it.
    struct Release {
        CountingStore& store;
        ~Release() { store.release("load_history_before"); }
    } release{*h.store};
    auto prefetch =
        kx_datahub::rt::spawn(h.env.runtime, h.hub->prefetch_history(h.btc, Timeframe::M1, 1'709'251'200'000,
                                                                     5000, 3, AdjustmentMode::None));
    // Aborting before a read has started would test nothing, so the test first waits until one has
    // arrived at the store.
    ASSERT_TRUE(hubtest::eventually([&] { return h.store->calls("load_history_before") >= 1; }));
    prefetch.abort();
    // Waiting on the aborted task reports the cancellation as an exception, which confirms that
    // the prefetch itself has ended before the hub is dropped.
    EXPECT_THROW(prefetch.wait(), boost::system::system_error);

    // The weak pointer watches the hub without owning it. After the fixture lets go, the hub can
    // stay alive only through the reads still held in the store.
    std::weak_ptr<kx_datahub::UnifiedDataHub> weak = h.hub;
    h.hub.reset();
    EXPECT_FALSE(weak.expired());
    h.store->release("load_history_before");
    // The reads finish on the runtime, not on this thread, so the hub's end is polled for. The
    // three adapter requests counted next show that the cancelled prefetch still completed its
    // look-ahead.
    EXPECT_TRUE(hubtest::eventually([&] { return weak.expired(); }));
    EXPECT_EQ(h.crypto->history_count(), 3);
}

TEST_F(Paging, BoundaryLabelIsNoneWithoutAnEnabledAdapter) {
    EXPECT_FALSE(
        h.hub->history_boundary(hubtest::sym("US:NYSE:IBM"), Timeframe::D1, kOpen, AdjustmentMode::None));
}

TEST_F(Paging, NormalisedPageClampsTheCountAndChecksTheTimeframe) {
    struct Case {
        std::uint32_t asked;
        std::uint32_t sent;
        RequestPriority priority;
    };
    // A count of 0 is raised to 1 and 7000 is lowered to 5000 before the request goes out. Each
    // case has its own environment, so exactly one request is expected.
    for (Case c : {Case{0, 1, RequestPriority::Idle}, Case{7000, 5000, RequestPriority::Foreground}}) {
        SCOPED_TRACE(c.asked);
        // The adapter has no limiter of its own: the request still goes out at the page's priority.
        HistoryEnv env{ny(2024, 3, 6, 12, 0)};
        auto page = env.run(env.hub->history_page_before(env.aapl, Timeframe::M1, kOpen, c.asked,
                                                         AdjustmentMode::None, c.priority));
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(page->provider, "us-fake@cache");
        ASSERT_EQ(env.us->history_count(), 1);
        EXPECT_EQ(env.us->history_requests()[0].first.limit, c.sent);
        EXPECT_EQ(env.us->history_requests()[0].second, c.priority);
    }
    // This check refuses whatever timeframe it is given, so the call below has to stop there.
    h.us->set_timeframe_check([](Timeframe tf) -> HubResult<void> {
        return tl::unexpected(DataHubError::unsupported_timeframe("us-fake", tf));
    });
    const int reads = h.store->calls("load_history_before");
    auto refused = h.run(h.hub->history_page_before(h.aapl, Timeframe::S1, kOpen, 10, AdjustmentMode::None,
                                                    RequestPriority::Foreground));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DataHubError::Kind::UnsupportedTimeframe);
    // Neither the store nor the adapter was touched, so the timeframe is checked before the cache
    // is read.
    EXPECT_EQ(h.store->calls("load_history_before"), reads);
    EXPECT_EQ(h.us->history_count(), 0);
}

// ---- adjusted cache load

TEST_F(Paging, AdjustedCacheLoadKeepsTheGapFreeTailWithoutNetwork) {
    std::vector<Bar> monday = run_of(kOpen, 300);
    std::vector<Bar> holed = monday;
    // Removes 11:10 to 11:19 from the minutes 09:30 to 14:29. The tail without a gap then starts
    // at index 110, which is 11:20, and holds 190 bars.
    holed.erase(holed.begin() + 100, holed.begin() + 110);
    seed("us-fake@cache", h.aapl, Timeframe::M1, holed);
    // The action falls on bar 250, at 13:40, inside the tail. Bars before it are adjusted by the
    // factor 2, which is why the first close is expected to be half the raw one.
    ASSERT_TRUE(h.env.store->replace_actions("us-fake@cache", h.aapl,
                                             {action_of(h.aapl, monday[250].time, 0, 2)}, kOpen));
    // Called directly rather than through run: the load returns its result at once and is not a
    // task to wait for.
    auto out = h.hub->load_adjusted_from_cache(h.aapl, Timeframe::M1, 1000, AdjustmentMode::Qfq);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(times_of(out->raw_bars), times_of(std::vector<Bar>(monday.begin() + 110, monday.end())));
    EXPECT_EQ(out->bars.size(), out->raw_bars.size());
    EXPECT_DOUBLE_EQ(out->bars.front().close, out->raw_bars.front().close / 2);
    EXPECT_TRUE(out->from_cache);
    EXPECT_FALSE(out->delta_pending);
    EXPECT_FALSE(out->cache_notice);
    EXPECT_EQ(out->served_cache_id, "us-fake@cache");
    EXPECT_EQ(h.us->history_count(), 0);
    EXPECT_EQ(h.us->action_fetch_count(), 0);

    struct Case {
        std::uint32_t asked;
        std::size_t got;
    };
    // A count of 0 still yields the newest bar, and a count far above the cached number stops at
    // the hole with 190 bars.
    for (Case c : {Case{0, 1}, Case{60'000, 190}}) {
        auto clamped = h.hub->load_adjusted_from_cache(h.aapl, Timeframe::M1, c.asked, AdjustmentMode::None);
        ASSERT_TRUE(clamped);
        EXPECT_EQ(clamped->raw_bars.size(), c.got);
    }
}

TEST_F(Paging, AdjustedCacheLoadFailures) {
    h.store->fail("load_bars");
    auto failed = h.hub->load_adjusted_from_cache(h.aapl, Timeframe::M1, 10, AdjustmentMode::None);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DataHubError::Kind::Storage);

    // A daily reference answers 1d without the store.
    std::vector<Bar> days = run_of(ny(2024, 2, 1, 0, 0), 20, kDay);
    // The load_bars failure set above is still active, so a successful daily load proves that the
    // bars come from the reference and not from the store.
    h.us->set_uses_daily_reference(true);
    h.us->set_daily_reference(reference_of(days));
    auto daily = h.hub->load_adjusted_from_cache(h.aapl, Timeframe::D1, 5, AdjustmentMode::None);
    ASSERT_TRUE(daily) << daily.error().message();
    EXPECT_EQ(times_of(daily->raw_bars), times_of(std::vector<Bar>(days.end() - 5, days.end())));
    EXPECT_TRUE(daily->reference);
}

// ---- headless warm-up

struct Warm : Paging {
    // 100 closed minutes 13:00 to 14:39 Monday, the clock half a minute after the newest.
    std::vector<Bar> afternoon = run_of(ny(2024, 3, 4, 13, 0), 100);
    // The base SetUp comes first because it installs the limiters. The clock then moves from
    // Wednesday to 14:39:30 on Monday; left where it was, the newest cached bar at 14:39 would be
    // days old and the tail would need a sync.
    void SetUp() override {
        Paging::SetUp();
        h.clock->set_utc_ms(afternoon.back().time + 30'000);
        seed("us-fake@cache", h.aapl, Timeframe::M1, afternoon);
    }
};

TEST_F(Warm, BackfillThatStopsAtAGapSucceedsWithoutReload) {
    // The provider's older page ends at 11:09: regular minutes up to 12:59 are missing.
    h.us->set_bars(run_of(kOpen, 100));
    const int reads = h.store->calls("load_bars");
    auto out = h.run(h.hub->warm_headless_history(h.aapl, Timeframe::M1, AdjustmentMode::None, true));
    ASSERT_TRUE(out) << out.error().message();
    // The fetched page ends at 11:09 and cannot join the cached bars from 13:00, so the result
    // remains the cached afternoon and the warm-up still succeeds.
    EXPECT_EQ(times_of(out->raw_bars), times_of(afternoon));
    EXPECT_TRUE(out->from_cache);
    EXPECT_EQ(h.us->history_count(), 1);
    // The 100 cached bars and the 4900 requested make up 5000.
    EXPECT_EQ(h.us->history_requests()[0].first.limit, 4900u);
    EXPECT_EQ(h.us->history_requests()[0].second, RequestPriority::Foreground);
    // The fetch's cache read and the page's newest-bar check; no reload.
    EXPECT_EQ(h.store->calls("load_bars"), reads + 2);
}

TEST_F(Warm, BackfillWithBarsReloadsTheCache) {
    h.us->set_bars(run_of(kOpen, 210)); // 09:30 to 12:59
    auto out = h.run(h.hub->warm_headless_history(h.aapl, Timeframe::M1, AdjustmentMode::None, true));
    ASSERT_TRUE(out) << out.error().message();
    // The 210 fetched minutes end at 12:59, right before the cached 13:00, so the reloaded run
    // holds 210 + 100 = 310 bars without a gap.
    EXPECT_EQ(out->raw_bars.size(), 310u);
    EXPECT_EQ(out->raw_bars.front().time, kOpen);
    EXPECT_FALSE(out->delta_pending);

    // Without the backfill flag nothing is paged.
    HistoryEnv env{afternoon.back().time + 30'000};
    // The cached rows and the clock match the fixture's, so the tail is current and the provider
    // has no reason to be called at all.
    ASSERT_TRUE(env.env.store->merge_history_page("us-fake@cache", env.aapl, Timeframe::M1, afternoon, kMax,
                                                  {}, {}, 0));
    auto plain =
        env.run(env.hub->warm_headless_history(env.aapl, Timeframe::M1, AdjustmentMode::None, false));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->raw_bars.size(), 100u);
    EXPECT_EQ(env.us->history_count(), 0);
}

// This environment has an empty cache, so the bars come from the provider. Just 100 of them
// arrive, yet the backfill flag causes no second request; paging further back is kept for results
// served from the cache.
TEST_F(Warm, ProviderOutcomeIsNeverBackfilled) {
    HistoryEnv env{afternoon.back().time + 30'000};
    env.us->set_bars(afternoon);
    auto out = env.run(env.hub->warm_headless_history(env.aapl, Timeframe::M1, AdjustmentMode::None, true));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->from_cache);
    EXPECT_EQ(env.us->history_count(), 1);
}

TEST_F(Warm, StaleTailIsSyncedAndAFailedSyncFailsTheWarmUp) {
    // Two minutes later the tail is pending: the sync runs, then the cache is read again.
    h.clock->set_utc_ms(afternoon.back().time + 2 * kMin + 30'000);
    // The provider's bars overlap the cached run at 14:39 and add 14:40 and 14:41, so the synced
    // tail joins without a gap.
    std::vector<Bar> newer = run_of(afternoon.back().time, 3, kMin, 300);
    h.us->set_bars(newer);
    auto out = h.run(h.hub->warm_headless_history(h.aapl, Timeframe::M1, AdjustmentMode::None, false));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->raw_bars.back().time, newer.back().time);
    EXPECT_FALSE(out->delta_pending);

    HistoryEnv env{afternoon.back().time + 2 * kMin};
    ASSERT_TRUE(env.env.store->merge_history_page("us-fake@cache", env.aapl, Timeframe::M1, afternoon, kMax,
                                                  {}, {}, 0));
    // The scripted error meets the tail sync. The 100 cached bars are not handed out as a
    // fallback, and the provider's error reaches the caller unchanged.
    env.us->script_history(
        {HubResult<kx_datahub::ObservedHistory>(tl::unexpect, DataHubError::network("down"))});
    auto failed =
        env.run(env.hub->warm_headless_history(env.aapl, Timeframe::M1, AdjustmentMode::None, true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), DataHubError::network("down"));
}

} // namespace

} // namespace history_paging_test
