#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_adapters/yahoo/history.hpp"
#include "kx_adapters/yahoo/sessions.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"

#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace yahoo_history_test {

namespace y = kx_adapters::yahoo;
namespace rt = kx_datahub::rt;
using kx_datahub::BarRequest;
using kx_datahub::DataHubError;
using kx_model::Bar;
using kx_model::SessionKind;
using kx_model::Timeframe;
using yahoo_test::chart_doc;
using yahoo_test::grid_chart;
using yahoo_test::ny;
using yahoo_test::row;
using yahoo_test::Row;
using yahoo_test::us;
using namespace std::chrono_literals;

namespace {

// A chart document with an "events" member in its result.
std::string with_events(std::string doc, const std::string& events) {
    const auto at = doc.find("\"timestamp\":");
    doc.insert(at, fmt::format(R"("events":{{{}}},)", events));
    return doc;
}

std::string split_event(std::int64_t ms, double num, double den) {
    return fmt::format(R"("{0}":{{"date":{0},"numerator":{1},"denominator":{2}}})", ms / 1000, num, den);
}

std::string dividend_event(std::int64_t ms, double amount) {
    return fmt::format(R"("{0}":{{"date":{0},"amount":{1}}})", ms / 1000, amount);
}

// Daily rows at 09:30 New York of each given June 2024 day, close = day number.
std::vector<Row> june_days(std::initializer_list<unsigned> days, double base = 100.0) {
    std::vector<Row> rows;
    for (unsigned d : days)
        rows.push_back(row(ny(2024, 6, d, 9, 30), base + d, base + d + 1, base + d - 1, base + d, 1000));
    return rows;
}

bool has(const testkit::RecordedRequest& r, std::string_view part) {
    return r.target.find(part) != std::string::npos;
}

class YahooHistory : public ::testing::Test {
protected:
    std::shared_ptr<y::YahooUsAdapter> registered() {
        return y::YahooUsAdapter::create(y::YahooEndpoints{server.base_url(), "ws://127.0.0.1:1/"}, clock)
            .value();
    }
    // Configured for the public endpoint (gap fill and overnight merge on).
    std::shared_ptr<y::YahooUsAdapter> public_adapter() {
        return std::dynamic_pointer_cast<y::YahooUsAdapter>(
            registered()->with_config(std::nullopt, std::nullopt).value());
    }
    // Configured for a custom endpoint (neither).
    std::shared_ptr<y::YahooUsAdapter> custom_adapter() {
        return std::dynamic_pointer_cast<y::YahooUsAdapter>(
            registered()->with_config(std::nullopt, server.base_url() + "/custom").value());
    }

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime, std::move(task));
    }

    std::size_t count(std::string_view part) const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += has(r, part) ? 1 : 0;
        return n;
    }

    // Serves the daily documents: `full` for period1=0, `five` for range=5d, `other` otherwise.
    void serve(std::string full, std::string five = "",
               std::function<testkit::HttpReply(const testkit::RecordedRequest&)> other = {}) {
        server.set_handler([full, five, other](const testkit::RecordedRequest& r) {
            if (has(r, "period1=0&"))
                return testkit::HttpReply::json(full);
            if (has(r, "range=5d"))
                return testkit::HttpReply::json(five);
            if (other)
                return other(r);
            return testkit::HttpReply::json("", 500);
        });
    }

    // June 11 at 16:30: the daily history, the 5m chart of `five_rows` and the one-minute
    // chart of 16:05 to 16:09, both with the trading periods of `meta`.
    void serve_june_11_post(const std::vector<Row>& five_rows, const std::string& meta) {
        const std::string five_min = chart_doc("5m", five_rows, meta);
        std::vector<Row> minutes;
        for (int m = 5; m < 10; ++m)
            minutes.push_back(row(ny(2024, 6, 11, 16, m), 2, 2 + m, 1, 3, 100));
        const std::string one_min = chart_doc("1m", minutes, meta);
        serve(chart_doc("1d", june_days({10, 11})), "",
              [five_min, one_min](const testkit::RecordedRequest& r) {
                  return testkit::HttpReply::json(has(r, "interval=1m") ? one_min : five_min);
              });
        clock->set_utc_ms(ny(2024, 6, 11, 16, 30));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer server;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(ny(2024, 6, 12, 12, 0));
};

// ---- daily reference parsing ------------------------------------------------------------------

TEST(YahooDailyParse, SplitsAndDividendsPutEveryDayOnItsOwnShares) {
    const auto id = us("AAPL");
    auto rows = june_days({3, 4, 5, 6});
    rows.push_back(row(ny(2024, 6, 6, 15, 0), 106, 110, 100, 107, 1500)); // a repeated last row of the 6th
    const std::string events =
        fmt::format(R"("splits":{{{}}},"dividends":{{{}}})", split_event(ny(2024, 6, 5, 9, 30), 4, 1),
                    dividend_event(ny(2024, 6, 3, 9, 30), 0.5));
    auto doc = y::read_chart(with_events(chart_doc("1d", rows), events));
    ASSERT_TRUE(doc);
    auto ref = y::parse_daily_reference(*doc, id);
    ASSERT_TRUE(ref) << ref.error().debug();
    const auto& bars = ref->bars();
    ASSERT_EQ(bars.size(), 4u);
    // Before the split day: prices x4, volume / 4. The split day itself is unchanged.
    EXPECT_EQ(bars[0], (Bar{ny(2024, 6, 3, 9, 30), 412, 416, 408, 412, 250}));
    EXPECT_EQ(bars[1].close, 416);
    EXPECT_EQ(bars[2], (Bar{ny(2024, 6, 5, 9, 30), 105, 106, 104, 105, 1000}));
    // The two rows of the 6th: first open, widest range, later close, larger volume.
    EXPECT_EQ(bars[3], (Bar{ny(2024, 6, 6, 9, 30), 106, 110, 100, 107, 1500}));

    ASSERT_EQ(ref->actions().size(), 2u);
    EXPECT_EQ(ref->actions()[0].ex_date_utc_ms, ny(2024, 6, 3, 9, 30));
    EXPECT_EQ(ref->actions()[0].dividend_per_share, 2.0);
    EXPECT_EQ(ref->actions()[0].symbol_id, id);
    EXPECT_EQ(ref->actions()[1].split_numerator, 4.0);
    EXPECT_EQ(ref->actions()[1].split_denominator, 1.0);
}

TEST(YahooDailyParse, BadEventsFailTheDocument) {
    const struct {
        std::string events;
        std::optional<std::string> error;
    } cases[] = {
        {fmt::format(R"("splits":{{{}}})", split_event(ny(2024, 6, 4, 9, 30), 0, 1)), "invalid Yahoo split"},
        {fmt::format(R"("splits":{{{}}})", split_event(ny(2024, 6, 4, 9, 30), 2, 0)), "invalid Yahoo split"},
        {fmt::format(R"("dividends":{{{}}})", dividend_event(ny(2024, 6, 4, 9, 30), -0.1)),
         "invalid Yahoo dividend"},
        {fmt::format(R"("dividends":{{{}}})", dividend_event(ny(2024, 6, 4, 9, 30), 0)), std::nullopt},
    };
    for (const auto& c : cases) {
        auto doc = y::read_chart(with_events(chart_doc("1d", june_days({3, 4})), c.events));
        ASSERT_TRUE(doc) << c.events;
        auto ref = y::parse_daily_reference(*doc, us("AAPL"));
        if (c.error) {
            ASSERT_FALSE(ref) << c.events;
            EXPECT_EQ(ref.error(), DataHubError::parse(*c.error));
        } else {
            EXPECT_TRUE(ref) << c.events;
        }
    }
}

// ---- daily reference cache ----------------------------------------------------------------

TEST_F(YahooHistory, ReferenceReuseRules) {
    const std::string full = chart_doc("1d", june_days({7, 10, 11}));
    const std::string five = chart_doc("1d", june_days({10, 11}));
    struct Step {
        std::chrono::seconds after;
        bool fresh;
        const char* expect; // request sent, or "" for none
    };
    const Step steps[] = {
        {0s, false, "period1=0&"}, // first call: full history
        {20s, false, ""},          // same minute
        {240s, false, ""},         // 4 minutes later, same date
        {60s, false, "range=5d"},  // 5 minutes after the stored minute
        {2s, true, ""},            // fresh within 3 s
        {3s, true, "range=5d"},    // fresh after 3 s
        {13h, false, "period1=0&"} // the next New York date
    };
    serve(full, five);
    const auto a = custom_adapter();
    for (const auto& s : steps) {
        clock->advance(s.after);
        const std::size_t before = server.request_count();
        auto r = run(a->reference(us("AAPL"), s.fresh));
        ASSERT_TRUE(r) << r.error().debug();
        if (*s.expect == '\0') {
            EXPECT_EQ(server.request_count(), before) << s.after.count();
        } else {
            ASSERT_EQ(server.request_count(), before + 1) << s.after.count();
            EXPECT_TRUE(has(server.requests().back(), s.expect)) << server.requests().back().target;
        }
    }
    EXPECT_TRUE(has(server.requests().front(), "/v8/finance/chart/AAPL?interval=1d&period1=0&period2="));
}

TEST_F(YahooHistory, FiveDayRefreshSplicesOrFallsBackToFullHistory) {
    const auto id = us("AAPL");
    const std::string full = chart_doc("1d", june_days({5, 6, 7, 10, 11}));
    std::string five = chart_doc("1d", june_days({10, 11}));
    server.set_handler([&](const testkit::RecordedRequest& r) {
        return testkit::HttpReply::json(has(r, "range=5d") ? five : full);
    });
    const auto a = custom_adapter();
    const auto first = run(a->reference(id, false)).value();

    // Nothing new: the very same object, re-stamped (so the next call within 4 minutes reuses it).
    clock->advance(5min);
    EXPECT_EQ(run(a->reference(id, false)).value(), first);
    clock->advance(3min);
    EXPECT_EQ(run(a->reference(id, false)).value(), first);
    EXPECT_EQ(count("range=5d"), 1u);

    // A changed last close: earlier cached bars kept, new tail spliced on.
    auto changed = june_days({10, 11});
    changed[1].close = "111.5";
    five = chart_doc("1d", changed);
    clock->advance(5min);
    const auto spliced = run(a->reference(id, false)).value();
    EXPECT_NE(spliced, first);
    ASSERT_EQ(spliced->bars().size(), 5u);
    EXPECT_EQ(spliced->bars()[0], first->bars()[0]);
    EXPECT_EQ(spliced->bars()[4].close, 111.5);
    EXPECT_EQ(a->daily_reference(id), spliced);
    EXPECT_EQ(count("period1=0&"), 1u);

    // A new dividend inside the five days: the whole history again.
    five = with_events(chart_doc("1d", changed),
                       fmt::format(R"("dividends":{{{}}})", dividend_event(ny(2024, 6, 11, 9, 30), 0.25)));
    clock->advance(5min);
    ASSERT_TRUE(run(a->reference(id, false)));
    EXPECT_EQ(count("period1=0&"), 2u);

    // A five-day chart without bars: the whole history again.
    five = chart_doc("1d", {});
    clock->advance(5min);
    ASSERT_TRUE(run(a->reference(id, false)));
    EXPECT_EQ(count("period1=0&"), 3u);
}

TEST_F(YahooHistory, SeededReferenceIsRefreshedFromFiveDaysWhenTheyJoin) {
    const auto id = us("AAPL");
    const auto seed = [&](std::initializer_list<unsigned> days) {
        std::vector<Bar> bars;
        for (unsigned d : days)
            bars.push_back(Bar{ny(2024, 6, d, 9, 30), 100.0 + d, 101.0 + d, 99.0 + d, 100.0 + d, 1000});
        return std::make_shared<const kx_datahub::DailyReference>(kx_datahub::DailyReference::make(bars, {}));
    };
    serve(chart_doc("1d", june_days({3, 4, 5, 6, 7, 10, 11, 12})), chart_doc("1d", june_days({10, 11, 12})));

    // Stored through June 11, five days from June 10: spliced, no whole history.
    const auto a = custom_adapter();
    EXPECT_EQ(a->daily_reference(id), nullptr);
    a->seed_daily_reference(id, seed({3, 4, 5, 6, 7, 10, 11}));
    EXPECT_EQ(a->daily_reference(id), nullptr); // a seed is not the adapter's own reference
    const auto joined = run(a->reference(id, false));
    ASSERT_TRUE(joined) << joined.error().debug();
    EXPECT_EQ(count("range=5d"), 1u);
    EXPECT_EQ(count("period1=0&"), 0u);
    ASSERT_EQ((*joined)->bars().size(), 8u);
    EXPECT_EQ((*joined)->bars().back().time, ny(2024, 6, 12, 9, 30));
    EXPECT_EQ(a->daily_reference(id), *joined);

    // Stored only through June 6: the days between are unknown, so the whole history.
    const auto b = custom_adapter();
    b->seed_daily_reference(id, seed({3, 4, 5, 6}));
    const auto gapped = run(b->reference(id, false));
    ASSERT_TRUE(gapped) << gapped.error().debug();
    EXPECT_EQ(count("range=5d"), 2u);
    EXPECT_EQ(count("period1=0&"), 1u);
    EXPECT_EQ((*gapped)->bars().size(), 8u);
}

TEST_F(YahooHistory, FailedFetchesLeaveTheCacheAlone) {
    const auto id = us("AAPL");
    serve(chart_doc("1d", {}));
    const auto a = custom_adapter();
    EXPECT_EQ(a->daily_reference(id), nullptr);
    EXPECT_EQ(server.request_count(), 0u);
    auto empty = run(a->reference(id, false));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), DataHubError::parse("empty Yahoo daily reference"));
    EXPECT_EQ(a->daily_reference(id), nullptr);

    serve(chart_doc("1d", june_days({10, 11})), "", {});
    const auto good = run(a->reference(id, false)).value();
    // The five-day refresh fails with a server error: returned, the cache keeps the reference.
    clock->advance(5min);
    server.set_handler([](const testkit::RecordedRequest&) { return testkit::HttpReply::json("", 503); });
    auto failed = run(a->reference(id, false));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), DataHubError::network("Market API returned HTTP 503 Service Unavailable"));
    EXPECT_EQ(a->daily_reference(id), good);

    // Corporate actions come from the (reused) reference, in date order.
    serve(with_events(chart_doc("1d", june_days({3, 4, 5})),
                      fmt::format(R"("dividends":{{{},{}}})", dividend_event(ny(2024, 6, 5, 9, 30), 0.3),
                                  dividend_event(ny(2024, 6, 3, 9, 30), 0.2))));
    auto actions = run(custom_adapter()->fetch_corporate_actions(us("MSFT"))).value();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_LT(actions[0].ex_date_utc_ms, actions[1].ex_date_utc_ms);
    EXPECT_EQ(actions[1].symbol_id, us("MSFT"));
}

TEST_F(YahooHistory, ConcurrentCallersOfOneSymbolShareOneRequest) {
    const std::string full = chart_doc("1d", june_days({10, 11}));
    server.set_handler([&](const testkit::RecordedRequest&) {
        auto reply = testkit::HttpReply::json(full);
        reply.delay = 100ms;
        return reply;
    });
    const auto a = custom_adapter();
    std::vector<rt::JoinHandle<kx_datahub::HubResult<y::YahooUsAdapter::ReferencePtr>>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(rt::spawn(runtime, a->reference(us("AAPL"), false)));
    std::set<const kx_datahub::DailyReference*> seen;
    for (auto& c : calls)
        seen.insert(c.wait().value().get());
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(YahooHistory, CancelledCallerReleasesTheSymbolLock) {
    const auto id = us("AAPL");
    testkit::HttpReply hang;
    hang.hang = true;
    server.push(hang);
    server.set_default(testkit::HttpReply::json(chart_doc("1d", june_days({10, 11}))));
    const auto a = custom_adapter();
    auto stuck = rt::spawn(runtime, a->reference(id, false));
    ASSERT_TRUE(server.wait_for_requests(1));
    // A second caller queues behind the symbol's lock.
    auto queued = rt::spawn(runtime, a->reference(id, false));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(a->daily_reference(id), nullptr);
    stuck.abort();
    try {
        EXPECT_FALSE(stuck.wait());
    } catch (const std::exception&) {
    }
    auto next = queued.wait();
    ASSERT_TRUE(next) << next.error().debug();
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(a->daily_reference(id), *next);
}

// ---- session resampling ---------------------------------------------------------------------

TEST(YahooResample, BucketsInsideTheirPeriods) {
    const std::int64_t d = ny(2024, 6, 12, 0, 0);
    const auto at = [&](int h, int m) { return ny(2024, 6, 12, h, m); };
    const y::PeriodMap periods{
        {at(4, 0), {at(9, 30), SessionKind::Pre}},
        {at(9, 30), {at(13, 0), SessionKind::Regular}}, // an early close
    };
    const auto bar = [](std::int64_t t, double c) { return Bar{t, c, c + 1, c - 1, c, 10}; };
    const std::int64_t q = 900'000;
    constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::vector<Bar> in;
        std::int64_t step;
        Timeframe tf;
        std::int64_t lower;
        std::int64_t completed;
        std::vector<Bar> out;
    };
    const Case cases[] = {
        {"30m from two 15m bars",
         {bar(at(9, 30), 1), bar(at(9, 45), 2)},
         q,
         Timeframe::M30,
         d,
         at(12, 0),
         {Bar{at(9, 30), 1, 3, 0, 2, 20}}},
        {"missing 09:45, bucket ended",
         {bar(at(9, 30), 1), bar(at(10, 0), 2), bar(at(10, 15), 3)},
         q,
         Timeframe::M30,
         d,
         at(12, 0),
         {Bar{at(10, 0), 2, 4, 1, 3, 20}}},
        {"bucket still forming", {bar(at(9, 30), 1)}, q, Timeframe::M30, d, at(9, 50), {bar(at(9, 30), 1)}},
        {"no completion time", {bar(at(9, 30), 1)}, q, Timeframe::M30, d, kNone, {bar(at(9, 30), 1)}},
        {"one PRE bar", {bar(at(8, 15), 5)}, q, Timeframe::M30, d, at(12, 0), {bar(at(8, 0), 5)}},
        {"early close cuts the last 2h bucket",
         {bar(at(11, 30), 1), bar(at(12, 0), 2), bar(at(12, 30), 3)},
         1'800'000,
         Timeframe::H2,
         d,
         at(12, 59),
         {Bar{at(11, 30), 1, 4, 0, 3, 30}}},
        {"lower bound drops a whole bucket",
         {bar(at(9, 30), 1), bar(at(9, 45), 2), bar(at(10, 0), 3)},
         q,
         Timeframe::M30,
         at(9, 40),
         kNone,
         {bar(at(10, 0), 3)}},
        {"outside every period", {bar(at(2, 0), 1)}, q, Timeframe::M30, d, kNone, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(y::resample_sessions(c.in, periods, c.step, c.tf, c.lower, c.completed), c.out) << c.name;
}

// ---- intraday windows and the gap fill ------------------------------------------------------

std::string periods_meta(std::int64_t pre, std::int64_t open, std::int64_t close, std::int64_t post_end) {
    return fmt::format(
        R"(,"currentTradingPeriod":{{"pre":{{"start":{},"end":{}}},"regular":{{"start":{},"end":{}}},)"
        R"("post":{{"start":{},"end":{}}}}})",
        pre / 1000, open / 1000, open / 1000, close / 1000, close / 1000, post_end / 1000);
}

TEST_F(YahooHistory, GapFillRebuildsPostMarketBucketsOnly) {
    // The 5m chart of June 11: 15:55 and 16:00 present, 16:05 missing; the regular 15:50 gap too.
    const auto t = [](int h, int m) { return ny(2024, 6, 11, h, m); };
    serve_june_11_post({row(t(15, 45), 1, 1, 1, 1, 1), row(t(15, 55), 1, 1, 1, 1, 1),
                        row(t(16, 0), 1, 1, 1, 1, 1), row(t(16, 10), 1, 1, 1, 1, 1)},
                       periods_meta(t(4, 0), t(9, 30), t(16, 0), t(20, 0)));
    const auto a = public_adapter();
    BarRequest q{us("AAPL"), Timeframe::M5, 100, t(15, 40), t(16, 20)};
    auto got = run(a->fetch_observed_bars(q));
    ASSERT_TRUE(got) << got.error().debug();
    std::vector<std::int64_t> times;
    for (const auto& b : got->bars)
        times.push_back(b.time);
    // 16:05 rebuilt from its minutes; every post gap is asked, the regular 15:50 never.
    EXPECT_EQ(times, (std::vector<std::int64_t>{t(15, 45), t(15, 55), t(16, 0), t(16, 5), t(16, 10)}));
    EXPECT_EQ(got->bars[3], (Bar{t(16, 5), 2, 11, 1, 3, 500}));
    ASSERT_EQ(count("interval=1m"), 1u);
    const auto sent = server.requests();
    const auto fill =
        std::find_if(sent.begin(), sent.end(), [](const auto& r) { return has(r, "interval=1m"); });
    EXPECT_TRUE(has(*fill, fmt::format("period1={}&", t(16, 5) / 1000))) << fill->target;

    // On a custom endpoint no gap fill.
    const std::size_t before = count("interval=1m");
    ASSERT_TRUE(run(custom_adapter()->fetch_observed_bars(q)));
    EXPECT_EQ(count("interval=1m"), before);
}

TEST_F(YahooHistory, ReportedPeriodsBeyondAnyCalendarAreIgnored) {
    // The post gap of June 11 as above, with two impossible periods beside the real ones: a
    // post period from -9e15 s (the gap walk once stepped through it from its start) and an
    // overnight period reaching into 2200 (it once made every later minute overnight).
    const auto t = [](int h, int m) { return ny(2024, 6, 11, h, m); };
    const std::int64_t year_2200 = 7'258'118'400;
    const std::string meta =
        periods_meta(t(4, 0), t(9, 30), t(16, 0), t(20, 0)) +
        fmt::format(R"(,"tradingPeriods":{{"post":[[{{"start":-9000000000000000,"end":{}}}]],)"
                    R"("overnight":[[{{"start":{},"end":{}}}]]}})",
                    t(20, 0) / 1000, t(20, 0) / 1000, year_2200);
    serve_june_11_post(
        {row(t(15, 55), 1, 1, 1, 1, 1), row(t(16, 0), 1, 1, 1, 1, 1), row(t(16, 10), 1, 1, 1, 1, 1)}, meta);
    const auto a = public_adapter();
    auto got = run(a->fetch_observed_bars(BarRequest{us("AAPL"), Timeframe::M5, 100, t(15, 50), t(16, 20)}));
    ASSERT_TRUE(got) << got.error().debug();
    std::vector<std::int64_t> times;
    for (const auto& b : got->bars)
        times.push_back(b.time);
    EXPECT_EQ(times, (std::vector<std::int64_t>{t(15, 55), t(16, 0), t(16, 5), t(16, 10)}));
    EXPECT_EQ(count("interval=1m"), 1u);
    EXPECT_EQ(a->session_kind(us("AAPL"), ny(2024, 6, 12, 12, 0)), SessionKind::Regular);
    EXPECT_EQ(a->session_kind(us("AAPL"), ny(2100, 6, 15, 12, 0)), SessionKind::Regular);
}

TEST_F(YahooHistory, GapWalkStartsAtTheFirstStepFromItsStart) {
    // A reported post period that began ages before the window (a walk from its start would
    // take hours): only the window's steps are walked, on the period's own grid.
    const std::int64_t from = ny(2024, 6, 11, 16, 0);
    const std::int64_t start = from + 2 * 60'000 - 30'000'000'000'000 * 300'000;
    y::PeriodMap periods{{start, {from + 86'400'000, SessionKind::Post}}};
    server.set_handler([](const testkit::RecordedRequest&) { return testkit::HttpReply::json("", 500); });
    const auto a = public_adapter();
    (void)run(a->fill_extended_gaps(us("AAPL"), {}, periods, from, from + 20 * 60'000, 300'000));
    ASSERT_EQ(server.request_count(), 1u);
    const auto sent = server.requests();
    const auto& r = sent.front();
    EXPECT_TRUE(has(r, fmt::format("period1={}&", (from + 2 * 60'000) / 1000))) << r.target;
    EXPECT_TRUE(has(r, fmt::format("period2={}&", (from + 20 * 60'000) / 1000))) << r.target;
}

TEST_F(YahooHistory, GapFillChunksAreAtMostSevenDaysAndFailuresAreSkipped) {
    // Post periods on ten consecutive days, no bars at all: gaps over ten days.
    y::PeriodMap periods;
    for (unsigned d = 1; d <= 10; ++d)
        periods.insert_or_assign(ny(2024, 6, d, 16, 0), std::pair{ny(2024, 6, d, 16, 15), SessionKind::Post});
    const std::int64_t first = ny(2024, 6, 1, 16, 0);
    server.set_handler([&](const testkit::RecordedRequest& r) {
        if (has(r, fmt::format("period1={}&", first / 1000)))
            return testkit::HttpReply::json(chart_doc(
                "1m", {row(first, 1, 1, 1, 1, 1)},
                periods_meta(ny(2024, 6, 1, 4, 0), ny(2024, 6, 1, 9, 30), first, ny(2024, 6, 1, 20, 0))));
        return testkit::HttpReply::json("", 500);
    });
    const auto a = public_adapter();
    auto bars = run(a->fill_extended_gaps(us("AAPL"), {}, periods, 0, ny(2024, 6, 11, 0, 0), 300'000));
    ASSERT_EQ(server.request_count(), 2u);
    for (const auto& r : server.requests()) {
        const auto p1 = std::stoll(r.target.substr(r.target.find("period1=") + 8));
        const auto p2 = std::stoll(r.target.substr(r.target.find("period2=") + 8));
        EXPECT_LE(p2 - p1, 604'800) << r.target;
    }
    // The first chunk's 16:00 bucket is rebuilt; the failing second chunk adds nothing.
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].time, first);
}

// ---- minute pages ---------------------------------------------------------------------------

TEST(YahooMinutePage, TailBefore) {
    y::MinutePage page;
    for (unsigned d : {10u, 11u})
        for (int m = 0; m < 3; ++m)
            page.bars.push_back(Bar{ny(2024, 6, d, 10, m), 100, 100, 100, 100, 10});
    kx_datahub::DailyReference plain = kx_datahub::DailyReference::make(
        {Bar{ny(2024, 6, 10, 9, 30), 100, 100, 100, 100, 1}, Bar{ny(2024, 6, 11, 9, 30), 25, 25, 25, 25, 4}},
        {});
    EXPECT_TRUE(page.tail_before(ny(2024, 6, 11, 10, 2), 0, plain)->empty());
    EXPECT_TRUE(page.tail_before(ny(2024, 6, 10, 9, 0), 5, plain)->empty());
    auto tail = page.tail_before(ny(2024, 6, 11, 10, 1), 3, plain).value();
    EXPECT_EQ(tail, std::vector<Bar>(page.bars.begin() + 2, page.bars.begin() + 5));

    // A 4:1 split on the 11th: the 10th's bars come back on the 10th's shares (the daily bar
    // of the 10th is on its own basis at 100, the page's minute bars are split-adjusted at 25).
    y::MinutePage split = page;
    for (auto& b : split.bars)
        b = Bar{b.time, 25, 25, 25, 25, 40};
    kx_model::CorporateAction action{us("AAPL"), ny(2024, 6, 11, 9, 30), 0, 4, 1};
    const auto ref = kx_datahub::DailyReference::make(
        {Bar{ny(2024, 6, 10, 9, 30), 100, 100, 100, 100, 1}, Bar{ny(2024, 6, 11, 9, 30), 25, 25, 25, 25, 4}},
        {action});
    auto rescaled = split.tail_before(ny(2024, 6, 11, 10, 1), 3, ref);
    ASSERT_TRUE(rescaled) << rescaled.error().debug();
    ASSERT_EQ(rescaled->size(), 3u);
    EXPECT_EQ((*rescaled)[0].time, split.bars[2].time);
    EXPECT_EQ((*rescaled)[0].close, 100);
    EXPECT_EQ((*rescaled)[1].close, 25);
}

// ---- request planning -----------------------------------------------------------------------

TEST_F(YahooHistory, PlanningByTimeframe) {
    serve(chart_doc("1d", june_days({3, 4, 5, 6, 7, 10, 11})), "", grid_chart);
    const auto a = custom_adapter();
    const auto id = us("AAPL");

    // 1s: refused before any request.
    auto refused = run(a->fetch_observed_bars(BarRequest{id, Timeframe::S1, 10, {}, {}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DataHubError::Kind::UnsupportedTimeframe);
    // 5m ending 70 days ago: nothing asked, nothing answered.
    auto old = run(a->fetch_observed_bars(BarRequest{id, Timeframe::M5, 10, {}, ny(2024, 4, 3, 12, 0)}));
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->bars.empty());
    EXPECT_EQ(old->observed_through, std::nullopt);
    EXPECT_EQ(server.request_count(), 0u);

    // 1d: only the reference's request; observed until the last daily open.
    auto daily = run(a->fetch_observed_bars(BarRequest{id, Timeframe::D1, 3, {}, {}})).value();
    EXPECT_EQ(server.request_count(), 1u);
    ASSERT_EQ(daily.bars.size(), 3u);
    EXPECT_EQ(daily.bars.back().time, ny(2024, 6, 11, 9, 30));
    EXPECT_EQ(daily.observed_through, ny(2024, 6, 11, 9, 30));

    // 1m with limit 389: one window of at most 7 days, cut to the last 389 bars.
    auto window = run(a->fetch_observed_bars(BarRequest{id, Timeframe::M1, 389, {}, {}})).value();
    EXPECT_EQ(window.bars.size(), 389u);
    const auto w = server.requests().back();
    EXPECT_TRUE(has(w, "includePrePost=true&events=div%2Csplits")) << w.target;
    EXPECT_TRUE(a->minute_pages()->value.empty());
    // Limit 390: the minute-page path builds a page.
    auto paged = run(a->fetch_observed_bars(BarRequest{id, Timeframe::M1, 390, {}, {}})).value();
    EXPECT_EQ(paged.bars.size(), 390u);
    EXPECT_EQ(a->minute_pages()->value.size(), 1u);

    // With a start time the first bars are kept.
    auto from = run(a->fetch_observed_bars(BarRequest{id, Timeframe::M5, 4, ny(2024, 6, 11, 9, 30), {}}));
    ASSERT_TRUE(from) << from.error().debug();
    ASSERT_EQ(from->bars.size(), 4u);
    EXPECT_EQ(from->bars.front().time, ny(2024, 6, 11, 9, 30));
    EXPECT_EQ(from->bars.back().time, ny(2024, 6, 11, 9, 45));
}

TEST_F(YahooHistory, WindowStartFromTheSpanEstimate) {
    serve(chart_doc("1d", june_days({10, 11})), "",
          [](const testkit::RecordedRequest&) { return testkit::HttpReply::json(chart_doc("5m", {})); });
    const auto a = custom_adapter();
    const std::int64_t now = ny(2024, 6, 12, 12, 0) / 1000;
    const std::int64_t last_close = ny(2024, 6, 11, 9, 30) / 1000 + 23'400;
    // Limit 100: 120,000 s before the window end (the end is now, later than the last close).
    // Limit 10: 23,400 s before the last regular close.
    for (const auto& [limit, start] :
         {std::pair{100u, last_close - 120'000}, std::pair{10u, last_close - 23'400}}) {
        ASSERT_TRUE(run(a->fetch_observed_bars(BarRequest{us("AAPL"), Timeframe::M5, limit, {}, {}})));
        EXPECT_TRUE(has(server.requests().back(), fmt::format("period1={}&period2={}&", start, now)))
            << server.requests().back().target;
    }
}

TEST_F(YahooHistory, HourlyPathFallsBackOnGranularityErrorsOnly) {
    const auto id = us("AAPL");
    int fifteen_status = 422;
    serve(chart_doc("1d", june_days({10, 11})), "", [&](const testkit::RecordedRequest& r) {
        if (has(r, "interval=15m"))
            return testkit::HttpReply::json("", fifteen_status);
        return testkit::HttpReply::json(chart_doc("60m", {row(ny(2024, 6, 11, 10, 30), 1, 2, 0.5, 1.5, 9)}));
    });
    const auto a = custom_adapter();
    const BarRequest q{id, Timeframe::H1, 10, ny(2024, 6, 11, 9, 30), {}};
    auto fell_back = run(a->fetch_observed_bars(q));
    ASSERT_TRUE(fell_back) << fell_back.error().debug();
    EXPECT_EQ(fell_back->bars.size(), 1u);
    EXPECT_EQ(count("interval=15m"), 1u);
    EXPECT_EQ(count("interval=60m"), 1u);

    // A window wholly older than 58 days asks only 60m.
    clock->advance(4s);
    const std::size_t fifteen = count("interval=15m");
    ASSERT_TRUE(run(a->fetch_observed_bars(
        BarRequest{id, Timeframe::H1, 10, ny(2024, 3, 1, 9, 30), ny(2024, 3, 5, 9, 30)})));
    EXPECT_EQ(count("interval=15m"), fifteen);

    // A 429 on the 15-minute part is returned as it is, with no 60-minute retry (last: the
    // bucket now backs off).
    fifteen_status = 429;
    const std::size_t sixty = count("interval=60m");
    auto limited = run(a->fetch_observed_bars(q));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind(), DataHubError::Kind::RateLimited) << limited.error().debug();
    EXPECT_EQ(count("interval=60m"), sixty);
}

TEST_F(YahooHistory, MinutePagesAreReusedFor299Seconds) {
    serve(chart_doc("1d", june_days({10, 11})), chart_doc("1d", june_days({10, 11})), grid_chart);
    const auto a = custom_adapter();
    const auto id = us("AAPL");
    const BarRequest q{id, Timeframe::M1, 400, {}, ny(2024, 6, 11, 15, 0)};
    ASSERT_TRUE(run(a->fetch_observed_bars(q)));
    EXPECT_EQ(count("interval=1m"), 1u);

    clock->advance(299s);
    auto reused = run(a->fetch_observed_bars(BarRequest{id, Timeframe::M1, 400, {}, ny(2024, 6, 11, 12, 0)}));
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->bars.size(), 400u);
    EXPECT_EQ(reused->bars.back().time, ny(2024, 6, 11, 12, 0));
    EXPECT_EQ(count("interval=1m"), 1u);

    clock->advance(1s);
    ASSERT_TRUE(run(a->fetch_observed_bars(q)));
    EXPECT_EQ(count("interval=1m"), 2u);

    // Eight pages at most, whatever their symbols.
    for (const char* code : {"A", "B", "C", "D", "E", "F", "G", "H"})
        ASSERT_TRUE(run(a->fetch_observed_bars(BarRequest{us(code), Timeframe::M1, 400, {}, {}})));
    EXPECT_EQ(a->minute_pages()->value.size(), 8u);
    for (const auto& p : a->minute_pages()->value)
        EXPECT_NE(p->symbol, id);
}

TEST_F(YahooHistory, MinutePageEndsWithTheFirstFailureOfChartAndReference) {
    const BarRequest q{us("AAPL"), Timeframe::M1, 400, {}, {}};
    struct Case {
        const char* name;
        testkit::HttpReply daily;
        testkit::HttpReply minutes;
        const char* error; // in the message of the call's error
    };
    testkit::HttpReply hang;
    hang.hang = true;
    const Case cases[] = {
        {"the chart fails while the reference hangs", hang, testkit::HttpReply::json("", 404), "HTTP 404"},
        {"the reference fails while the chart hangs", testkit::HttpReply::json("", 503), hang, "HTTP 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_handler(
            [&c](const testkit::RecordedRequest& r) { return has(r, "interval=1d") ? c.daily : c.minutes; });
        // A hanging request would run into its time-out (25 s, 90 s for the whole history).
        const auto started = std::chrono::steady_clock::now();
        auto got = run(custom_adapter()->fetch_observed_bars(q));
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
}

TEST_F(YahooHistory, ChartRequestOutlivesItsAdapter) {
    serve(chart_doc("1d", june_days({10, 11})));
    auto a = custom_adapter();
    auto task = a->fetch_chart_json("AAPL", "interval=1d&period1=0&period2=1");
    a.reset(); // a configuration change replaced the adapter before the task first ran
    auto doc = run(std::move(task));
    ASSERT_TRUE(doc) << doc.error().debug();
    EXPECT_TRUE(has(server.requests().back(), "/custom/v8/finance/chart/AAPL?interval=1d&period1=0"));
}

TEST_F(YahooHistory, MinutePageTiedToItsReference) {
    serve(chart_doc("1d", june_days({10, 11})), chart_doc("1d", june_days({10, 11}, 200)), grid_chart);
    const auto a = custom_adapter();
    const auto id = us("AAPL");
    const BarRequest q{id, Timeframe::M1, 400, {}, ny(2024, 6, 11, 15, 0)};
    ASSERT_TRUE(run(a->fetch_observed_bars(q)));
    // Five minutes on, the reference is refreshed into a different object: the page is not used.
    clock->advance(250s);
    ASSERT_TRUE(run(a->reference(id, true)));
    ASSERT_TRUE(run(a->fetch_observed_bars(q)));
    EXPECT_EQ(count("interval=1m"), 2u);
}

} // namespace

namespace {

TEST_F(YahooHistory, HourlyOlderPartFailureKeepsRecentBarsOnlyWithoutStart) {
    const auto id = us("AAPL");
    std::vector<Row> quarter;
    for (int m = 30; m < 90; m += 15)
        quarter.push_back(row(ny(2024, 6, 11, 10, 0) + (m - 30) * 60'000 + 1'800'000, 1, 2, 0.5, 1.5, 9));
    serve(chart_doc("1d", june_days({10, 11})), "", [&](const testkit::RecordedRequest& r) {
        if (has(r, "interval=15m"))
            return testkit::HttpReply::json(chart_doc("15m", quarter));
        return testkit::HttpReply::json("", 500);
    });
    const auto a = custom_adapter();
    // Limit 400 reaches back past the 58-day cutoff: the older 60m part is asked and fails.
    auto recent = run(a->fetch_observed_bars(BarRequest{id, Timeframe::H1, 400, {}, {}}));
    ASSERT_TRUE(recent) << recent.error().debug();
    ASSERT_EQ(recent->bars.size(), 1u);
    EXPECT_EQ(recent->bars[0], (Bar{ny(2024, 6, 11, 10, 30), 1, 2, 0.5, 1.5, 36}));
    EXPECT_EQ(count("interval=60m"), 1u);

    // With a start time the failure is the answer.
    auto failed = run(a->fetch_observed_bars(BarRequest{id, Timeframe::H1, 400, ny(2024, 3, 1, 9, 30), {}}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), DataHubError::network("Market API returned HTTP 500 Internal Server Error"));
}

} // namespace

} // namespace yahoo_history_test
