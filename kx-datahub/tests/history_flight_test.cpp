/*
 * Exercises the fetching of one page of candle history through the hub, using fake adapters, a
 * controllable clock and a SQLite store. A caller joins or opens a shared flight with
 * history_flight, then runs remote_history on it. The flight pauses briefly so that more callers
 * can join, and one provider request then serves them together. The reply is sorted, cut and
 * checked for gaps before it is merged into the store and handed out. Tests join their callers
 * while the flight is paused or held at an adapter's gate, and only then move the clock or open
 * the gate.
 */
#include <gtest/gtest.h>

#include "history_test_support.hpp"
#include "kx_datahub/history/gaps.hpp"
#include "kx_storage/sqlite_store.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace {

using namespace histtest;
using hubtest::eventually;
using kx_datahub::BarRequest;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_datahub::ObservedHistory;
using kx_datahub::RequestPriority;
using kx_datahub::rt::JoinHandle;

using BarsResult = HubResult<std::vector<Bar>>;

// Provider statuses are looked up by the bare adapter id, such as us-fake, while stored bars sit
// under the same id with @cache appended. Mixing the two up finds nothing instead of failing
// loudly.
struct Flight : ::testing::Test {
    // With auto-advance off, a flight stays in its gathering pause until the test moves the clock,
    // which makes the moment of joining predictable.
    HistoryEnv h{ny(2024, 3, 6, 12, 0), /*auto_advance=*/false};
    // 300 regular-session minutes of Monday 2024-03-04.
    std::vector<Bar> monday = run_of(ny(2024, 3, 4, 9, 30), 300);

    // The tests give the end as one millisecond before the first unwanted bar time, so a bar
    // opening exactly on the boundary is left out.
    BarRequest request(const kx_model::SymbolId& s, std::uint32_t limit, Timeframe tf = Timeframe::M1,
                       std::optional<std::int64_t> end = std::nullopt) {
        return BarRequest{s, tf, limit, std::nullopt, end};
    }

    // Runs the caller in the background, so that the test can add callers, move the clock or abort
    // while it waits. The flight must already be joined.
    JoinHandle<BarsResult> start(BarRequest req, std::shared_ptr<kx_datahub::history::HistoryFlight> flight,
                                 std::shared_ptr<testkit::FakeAdapter> adapter) {
        return kx_datahub::rt::spawn(h.env.runtime, h.hub->remote_history(req, adapter, std::move(flight)));
    }

    // One page through a fresh flight, on a clock that no longer needs driving.
    BarsResult page(BarRequest req, std::shared_ptr<testkit::FakeAdapter> adapter) {
        // Without this the gathering pause would never end, as nobody advances the clock while run
        // blocks. It stays on for the rest of the test.
        h.clock->set_auto_advance(true);
        // The local handle goes away on return, so a later page for the same key gets a new flight
        // and sends its own request.
        auto flight = h.hub->history_flight(*adapter, req, RequestPriority::Foreground);
        return h.run(h.hub->remote_history(req, adapter, flight));
    }

    // Reads the store directly, not through the hub, to show what was really written. The open
    // upper bound and the limit of 10,000 exceed the largest page here, 300 bars, so nothing is
    // cut off by the read itself.
    std::vector<kx_storage::CachedHistoryBar> stored(const std::string& cache_id, const kx_model::SymbolId& s,
                                                     Timeframe tf = Timeframe::M1) {
        return *h.env.store->load_history_before(cache_id, s, tf, std::numeric_limits<std::int64_t>::max(),
                                                 10'000);
    }

    std::optional<kx_datahub::ProviderStatus> status_of(const std::string& id) {
        for (auto& s : h.hub->list_provider_statuses())
            if (s.id == id)
                return s;
        return std::nullopt;
    }
};

TEST_F(Flight, CallersJoiningInTheGatheringPauseShareOneWiderRequest) {
    h.us->set_bars(monday);
    auto a_req = request(h.aapl, 100);
    auto b_req = request(h.aapl, 300);
    auto flight = h.hub->history_flight(*h.us, a_req, RequestPriority::Idle);
    auto a = start(a_req, flight, h.us);
    // One sleeper means the flight is inside its pause. Joining must happen now: once the flight
    // has started, a request for 300 bars could no longer widen the one for 100.
    ASSERT_TRUE(eventually([&] { return h.clock->sleeper_count() == 1; }));
    auto joined = h.hub->history_flight(*h.us, b_req, RequestPriority::Foreground);
    EXPECT_EQ(joined, flight);
    // Joining alone widens the flight from 100 to 300 bars and lifts it from Idle to Foreground,
    // before either caller has sent anything.
    EXPECT_EQ(flight->state().limit, 300u);
    EXPECT_EQ(flight->state().priority, RequestPriority::Foreground);
    auto b = start(b_req, joined, h.us);
    h.clock->advance(std::chrono::milliseconds(2));

    const BarsResult ra = a.wait();
    const BarsResult rb = b.wait();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(h.us->history_count(), 1);
    EXPECT_EQ(h.us->history_requests()[0].first.limit, 300u);
    EXPECT_EQ(times_of(*rb), times_of(monday));
    // Each caller gets the newest bars up to its own limit. Of the 300 minutes from 09:30 to
    // 14:29, the first caller sees the last 100, which begin at 12:50.
    EXPECT_EQ(times_of(*ra), times_of(std::vector<Bar>(monday.end() - 100, monday.end())));
    // The store receives the whole shared page, not the part cut for one caller.
    EXPECT_EQ(stored("us-fake@cache", h.aapl).size(), 300u);
}

TEST_F(Flight, TheFlightRunsAtTheHighestPriorityOfItsCallers) {
    h.us->set_bars(monday);
    h.us->set_rate_limiter(std::make_shared<kx_datahub::TokenBucketLimiter>(100, 100, h.clock));
    auto req = request(h.aapl, 10);
    auto flight = h.hub->history_flight(*h.us, req, RequestPriority::Idle);
    auto a = start(req, flight, h.us);
    ASSERT_TRUE(eventually([&] { return h.clock->sleeper_count() == 1; }));
    // This caller joins but never runs remote_history, so the raised priority can only come from
    // the join.
    ASSERT_EQ(h.hub->history_flight(*h.us, req, RequestPriority::Background), flight);
    h.clock->advance(std::chrono::milliseconds(2));
    ASSERT_TRUE(a.wait());
    EXPECT_EQ(h.us->history_requests().at(0).second, RequestPriority::Background);
}

TEST_F(Flight, ALargerRequestAfterTheStartOpensASecondFlight) {
    h.clock->set_auto_advance(true);
    h.us->set_bars(monday);
    // The closed gate holds the request inside the adapter, which leaves the flight started but
    // unfinished while others try to join.
    h.us->close_gate();
    auto a_req = request(h.aapl, 100);
    auto first = h.hub->history_flight(*h.us, a_req, RequestPriority::Foreground);
    auto a = start(a_req, first, h.us);
    // The adapter counts a request when it arrives, before the gate lets it through, so a count of
    // one proves that the flight has started.
    ASSERT_TRUE(eventually([&] { return h.us->history_count() == 1; }));
    EXPECT_TRUE(first->state().started);

    // A smaller or equal request still joins the started flight; a larger one does not.
    EXPECT_EQ(h.hub->history_flight(*h.us, request(h.aapl, 100), RequestPriority::Foreground), first);
    auto b_req = request(h.aapl, 300);
    auto second = h.hub->history_flight(*h.us, b_req, RequestPriority::Foreground);
    EXPECT_NE(second, first);
    auto b = start(b_req, second, h.us);
    ASSERT_TRUE(eventually([&] { return h.us->history_count() == 2; }));
    // Both requests are waiting at the gate by now, one from each flight.
    h.us->open_gate(2);
    ASSERT_TRUE(a.wait());
    auto rb = b.wait();
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->size(), 300u);
    EXPECT_EQ(h.us->history_requests()[0].first.limit, 100u);
    EXPECT_EQ(h.us->history_requests()[1].first.limit, 300u);

    // Once every holder let go, the key starts afresh.
    first.reset();
    second.reset();
    // A request for 7 bars would fit into either old flight, so getting one that is not started
    // and has limit 7 shows that the hub does not keep finished flights alive by itself.
    auto fresh = h.hub->history_flight(*h.us, request(h.aapl, 7), RequestPriority::Idle);
    EXPECT_FALSE(fresh->state().started);
    EXPECT_EQ(fresh->state().limit, 7u);
}

TEST_F(Flight, AnErrorReachesEveryCallerAndIsRecorded) {
    h.us->script_history({kx_datahub::hub_error(DataHubError::network("connection reset"))});
    auto req = request(h.aapl, 50);
    auto flight = h.hub->history_flight(*h.us, req, RequestPriority::Foreground);
    auto a = start(req, flight, h.us);
    ASSERT_TRUE(eventually([&] { return h.clock->sleeper_count() == 1; }));
    // The smaller request joins during the pause and causes no second call, so the single scripted
    // error has to serve both callers.
    auto b = start(request(h.aapl, 20),
                   h.hub->history_flight(*h.us, request(h.aapl, 20), RequestPriority::Idle), h.us);
    h.clock->advance(std::chrono::milliseconds(2));
    for (auto* handle : {&a, &b}) {
        auto r = handle->wait();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), DataHubError::network("connection reset"));
    }
    EXPECT_EQ(h.us->history_count(), 1);
    // The status keeps the error as display text with its prefix, whereas the callers compare the
    // typed error.
    EXPECT_EQ(status_of("us-fake")->last_error, "upstream network error: connection reset");
}

TEST_F(Flight, AWaiterTakesOverWhenTheInitialiserIsCancelled) {
    h.clock->set_auto_advance(true);
    h.us->set_bars(monday);
    h.us->close_gate();
    auto req = request(h.aapl, 30);
    auto flight = h.hub->history_flight(*h.us, req, RequestPriority::Foreground);
    auto a = start(req, flight, h.us);
    ASSERT_TRUE(eventually([&] { return h.us->history_count() == 1; }));
    auto b = start(request(h.aapl, 10), flight, h.us);
    // Aborting ends only the caller whose request is at the gate. The flight survives because b
    // and the test still hold it.
    a.abort();
    EXPECT_THROW(a.wait(), boost::system::system_error);
    // The second request comes from b, which repeats the fetch that was lost with the first
    // caller.
    ASSERT_TRUE(eventually([&] { return h.us->history_count() == 2; }));
    h.us->open_gate(1);
    auto rb = b.wait();
    ASSERT_TRUE(rb);
    EXPECT_EQ(times_of(*rb), times_of(std::vector<Bar>(monday.end() - 10, monday.end())));
    // The flight's own limit stays the one the request was widened to.
    EXPECT_EQ(h.us->history_requests()[1].first.limit, 30u);
}

TEST_F(Flight, PagesAreSortedDeduplicatedCutToTheEndAndTheLimit) {
    const std::int64_t t = 1'709'600'040'000;
    Bar first_two = bar_at(t + kMin, 7.0);
    Bar second_two = bar_at(t + kMin, 9.0);
    ObservedHistory reply;
    // In minutes after t the reply reads 2, 0, 1, 1, 3, 4. Sorting and removing the duplicate
    // gives 0 to 4, the end cuts 4, and the limit of three keeps 1, 2 and 3.
    reply.bars = {bar_at(t + 2 * kMin), bar_at(t),           first_two, second_two,
                  bar_at(t + 3 * kMin), bar_at(t + 4 * kMin)};
    reply.observed_through = t + 4 * kMin;
    h.crypto->script_history({reply});
    auto got = page(request(h.btc, 3, Timeframe::M1, t + 4 * kMin - 1), h.crypto);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(times_of(*got), (std::vector<std::int64_t>{t + kMin, t + 2 * kMin, t + 3 * kMin}));
    // Of two bars with the same time the one that came first in the reply wins, here the 7.0 and
    // not the 9.0.
    EXPECT_EQ(got->front(), first_two);
    const auto rows = stored("crypto-fake@cache", h.btc);
    // The bar at t fell to the limit and is not stored either, so the store holds the same three
    // bars as the answer.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.front().close, first_two.close);
}

TEST_F(Flight, GapsTrimEquityPagesAndFailContinuousOnesWithoutWriting) {
    // A US page with a missing stretch of the regular session: only the bars after it stay.
    auto before = run_of(ny(2024, 3, 4, 10, 0), 10);
    auto after = run_of(ny(2024, 3, 4, 10, 20), 10);
    std::vector<Bar> us_bars = before;
    // The page runs 10:00 to 10:09 and 10:20 to 10:29, so ten regular minutes are missing in
    // between.
    us_bars.insert(us_bars.end(), after.begin(), after.end());
    h.us->set_bars(us_bars);
    auto trimmed = page(request(h.aapl, 100), h.us);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(times_of(*trimmed), times_of(after));
    EXPECT_EQ(stored("us-fake@cache", h.aapl).size(), after.size());
    EXPECT_EQ(h.us->discard_count(), 1);

    // A CRYPTO page with one missing minute fails, writes nothing, and the request still counts as a success.
    const std::int64_t t = 1'709'600'040'000;
    h.crypto->set_bars(bars_at({t, t + kMin, t + 3 * kMin, t + 4 * kMin}));
    auto hole = page(request(h.btc, 100), h.crypto);
    ASSERT_FALSE(hole);
    EXPECT_EQ(hole.error().message(),
              fmt::format("incomplete candle history: Missing regular-session candles after {}", t + kMin));
    EXPECT_TRUE(stored("crypto-fake@cache", h.btc).empty());
    EXPECT_EQ(h.crypto->discard_count(), 1);
    EXPECT_FALSE(status_of("crypto-fake")->last_error);
    EXPECT_TRUE(status_of("crypto-fake")->last_sync_ms);

    // A gap between the newest bar and the end fails an equity page too.
    h.cn->set_bars(run_of(sh(2024, 3, 4, 10, 0), 5));
    // The bars stop at 10:04 but the request reaches to 10:30. The gap lies after the last bar, so
    // no usable tail remains and the page fails, unlike the US page above whose later bars could
    // be kept.
    auto tail = page(request(h.moutai, 100, Timeframe::M1, sh(2024, 3, 4, 10, 30) - 1), h.cn);
    ASSERT_FALSE(tail);
    EXPECT_EQ(tail.error(), kx_datahub::history::missing_candles_after(sh(2024, 3, 4, 10, 4)));
    EXPECT_TRUE(stored("cn-fake@cache", h.moutai).empty());

    // Weekly equity pages never fail for gaps.
    h.cn->set_bars(bars_at({sh(2024, 1, 1, 9, 30), sh(2024, 3, 4, 9, 30)}));
    // The two bars are nine weeks apart and the end lies in June, yet both come back.
    auto weekly = page(request(h.moutai, 10, Timeframe::W1, sh(2024, 6, 3, 9, 30)), h.cn);
    ASSERT_TRUE(weekly);
    EXPECT_EQ(weekly->size(), 2u);
}

TEST_F(Flight, EmptyRepliesDailyReferencesAndInvalidBars) {
    // An empty reply writes nothing and gives nothing.
    auto empty = page(request(h.aapl, 10), h.us);
    // No bars is a valid answer, not an error.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A daily request of an adapter with a daily reference answers from it.
    auto days = bars_at({ny(2024, 3, 4, 9, 30), ny(2024, 3, 5, 9, 30), ny(2024, 3, 6, 9, 30)});
    h.us->set_uses_daily_reference(true);
    h.us->set_daily_reference(reference_of(days));
    // This bar differs from the reference bar of the same day, so its values would show up if the
    // answer came from the provider's page.
    h.us->set_bars({bar_at(ny(2024, 3, 6, 9, 30), 1.0)});
    const int merges = h.store->calls("merge_history_page");
    auto daily = page(request(h.aapl, 2, Timeframe::D1), h.us);
    ASSERT_TRUE(daily);
    // The limit still applies to the reference: of three days the newest two remain.
    EXPECT_EQ(*daily, std::vector<Bar>(days.begin() + 1, days.end()));
    EXPECT_EQ(h.store->calls("merge_history_page"), merges);

    // One invalid bar fails the whole page as a storage error.
    const std::int64_t t = 1'709'600'040'000;
    Bar broken = bar_at(t + kMin);
    // Only the price range is broken. The three times follow each other without a hole, so the gap
    // check cannot be what fails this page.
    broken.high = broken.low - 1;
    h.crypto->set_bars({bar_at(t), broken, bar_at(t + 2 * kMin)});
    auto invalid = page(request(h.btc, 10), h.crypto);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind(), DataHubError::Kind::Storage);
    EXPECT_NE(invalid.error().message().find(fmt::format("invalid OHLCV at {}", t + kMin)),
              std::string::npos);
    // The valid bars on either side are not written: a page is stored whole or not at all.
    EXPECT_TRUE(stored("crypto-fake@cache", h.btc).empty());
}

TEST_F(Flight, TheNewestStoredBarExtendsTheBoundaryOfRangedRequests) {
    // Bars 10:00-10:04 with the provider having seen nothing after 10:04: the 10:04 bar is still forming.
    auto bars = run_of(ny(2024, 3, 4, 10, 0), 5);
    ObservedHistory reply;
    reply.bars = bars;
    // The 10:04 bar closes at 10:05, later than the provider has observed, so it cannot count as
    // closed.
    reply.observed_through = bars.back().time;
    // The same reply serves both pages, so the later change from open to closed comes from the
    // stored 11:00 bar and the range, not from new provider data.
    h.us->script_history({reply, reply});
    auto open_tail = page(request(h.aapl, 10), h.us);
    ASSERT_TRUE(open_tail);
    EXPECT_FALSE(stored("us-fake@cache", h.aapl).back().is_closed);

    // A ranged request while the store already holds a later bar: every bar of the page is closed.
    ASSERT_TRUE(
        h.env.store->upsert_bars("us-fake@cache", h.aapl, Timeframe::M1, {bar_at(ny(2024, 3, 4, 11, 0))}));
    auto ranged = page(request(h.aapl, 10, Timeframe::M1, ny(2024, 3, 4, 10, 5) - 1), h.us);
    ASSERT_TRUE(ranged);
    const auto rows = stored("us-fake@cache", h.aapl);
    // Five bars of the page plus the 11:00 bar. The loop checks just the first five, among them
    // the 10:04 row that was open before.
    ASSERT_EQ(rows.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(rows[i].is_closed) << i;
}

TEST_F(Flight, MergedRowsAndTheirLinksSurviveReopeningTheFile) {
    // CN 30-minute bars across the lunch break and the night, all closed.
    auto bars = bars_at({sh(2024, 3, 4, 11, 0), sh(2024, 3, 4, 13, 0), sh(2024, 3, 4, 13, 30),
                         sh(2024, 3, 4, 14, 0), sh(2024, 3, 4, 14, 30), sh(2024, 3, 5, 9, 30)});
    ObservedHistory reply;
    reply.bars = bars;
    // The last bar opens at 09:30 and closes at 10:00, before this time, so every bar of the page
    // is closed.
    reply.observed_through = sh(2024, 3, 5, 10, 30);
    h.cn->script_history({reply});
    auto got = page(request(h.moutai, 10, Timeframe::M30), h.cn);
    ASSERT_TRUE(got);

    const auto path = h.env.dir / "nuvor.sqlite";
    // The hub and both store handles are released first, so that the rows below are read from the
    // file by a new store.
    h.hub.reset();
    h.store.reset();
    h.env.store.reset();
    auto reopened = kx_storage::SqliteStore::open_file(path);
    ASSERT_TRUE(reopened);
    auto rows = (*reopened)->load_history_before("cn-fake@cache", h.moutai, Timeframe::M30,
                                                 std::numeric_limits<std::int64_t>::max(), 100);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), bars.size());
    for (const auto& r : *rows)
        EXPECT_TRUE(r.is_closed);
    // A link is kept only across a break in trading. The 11:00 bar ends at 11:30 and points to
    // 13:00, the 13:00 bar is followed directly by 13:30 and has none, and the 14:30 bar points to
    // the next morning.
    EXPECT_EQ((*rows)[0].next_open_ms, bars[1].time);
    EXPECT_EQ((*rows)[1].next_open_ms, std::nullopt);
    EXPECT_EQ((*rows)[4].next_open_ms, bars[5].time);
}

} // namespace
