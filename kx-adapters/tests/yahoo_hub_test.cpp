// US charts through the hub's bar fetch over the Yahoo adapter, a loopback Yahoo server and a
// real database: loaded once, then served from the cache, also after a restart.

#include "kx_adapters/registration.hpp"
#include "kx_adapters/yahoo/adapter.hpp"

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"

#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"
#include "testkit/temp_dir.hpp"

#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <date/date.h>

namespace yahoo_hub_test {

namespace y = kx_adapters::yahoo;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::Timeframe;
using yahoo_test::chart_doc;
using yahoo_test::ny;
using yahoo_test::row;
using yahoo_test::Row;
using yahoo_test::us;

namespace {

bool has(const testkit::RecordedRequest& r, std::string_view part) {
    return r.target.find(part) != std::string::npos;
}

// Daily rows at 09:30 New York for every weekday from 2024-01-02 to the given June 2024 day,
// holidays left out.
std::vector<Row> weekdays_to_june(unsigned last, std::initializer_list<unsigned> june_holidays = {}) {
    using namespace date;
    std::vector<Row> rows;
    double price = 100;
    for (sys_days d = 2024_y / January / 2; d <= sys_days(2024_y / June / last); d += days(1)) {
        const weekday wd{d};
        const year_month_day ymd{d};
        const bool holiday = ymd.month() == June && std::find(june_holidays.begin(), june_holidays.end(),
                                                              unsigned(ymd.day())) != june_holidays.end();
        if (wd == Saturday || wd == Sunday || holiday)
            continue;
        rows.push_back(row(ny(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), 9, 30), price,
                           price + 1, price - 1, price + 0.5, 1000));
        price += 0.25;
    }
    return rows;
}

class YahooThroughHub : public ::testing::Test {
protected:
    // The server's daily history ends on the clock's date; its intraday charts have a bar at every
    // step of the regular sessions asked for (none on the holidays).
    void serve(unsigned june_day, std::initializer_list<unsigned> june_holidays = {}) {
        clock->set_utc_ms(ny(2024, 6, june_day, 12, 2));
        const std::string daily = chart_doc("1d", weekdays_to_june(june_day, june_holidays));
        std::vector<std::int64_t> closed_days;
        for (unsigned d : june_holidays)
            closed_days.push_back(ny(2024, 6, d, 0, 0));
        server.set_handler([daily, closed_days](const testkit::RecordedRequest& r) {
            if (has(r, "interval=1d"))
                return testkit::HttpReply::json(daily);
            return yahoo_test::grid_chart_without(r, closed_days);
        });
        start();
    }

    // A new adapter and a new hub over the database file, as at program start.
    void start() {
        hub.reset();
        store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite").value();
        dh::AdapterRegistry registry;
        registry.register_adapter(
            y::YahooUsAdapter::create(y::YahooEndpoints{server.base_url(), "ws://127.0.0.1:1/"}, clock)
                .value(),
            {{kx_model::Market::Us, "NASDAQ"}});
        hub = dh::UnifiedDataHub::create(std::move(registry), store, runtime.executor(), clock);
        // Switched on with its preset address, as the settings do.
        ASSERT_TRUE(hub->update_provider_config(
            dh::ProviderConfigChange{std::string(y::kProviderId), true, std::nullopt, false, std::nullopt}));
    }

    // The clock advances itself by every sleep. The only sleeps allowed are the 2 ms gathering
    // pauses of the history flights the loads await themselves: a background task (a delta
    // sync of a pending cache) would move the clock under the next load.
    std::string targets() const {
        std::string out;
        for (const auto& r : server.requests())
            out += r.target + "\n";
        return out;
    }
    void expect_only_flight_pauses() const {
        for (const auto d : clock->sleeps())
            EXPECT_EQ(d, std::chrono::milliseconds(2));
    }

    // The same load from the same hub, then from a new one over the database, serves `first`
    // from the cache with no request.
    void expect_cached_again(const dh::history::FetchBarsOutcome& first, Timeframe tf, std::uint32_t limit) {
        const std::size_t loaded = server.request_count();
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass == 0 ? "same hub" : "after a restart");
            if (pass == 1)
                start();
            const auto again = fetch(tf, limit);
            EXPECT_TRUE(again.from_cache);
            EXPECT_FALSE(again.delta_pending);
            EXPECT_EQ(again.bars, first.bars);
            EXPECT_EQ(server.request_count(), loaded) << targets();
        }
        expect_only_flight_pauses();
    }

    dh::history::FetchBarsOutcome fetch(Timeframe tf, std::uint32_t limit) {
        auto out = rt::block_on(runtime, hub->fetch_bars(us("AAPL"), tf, limit, AdjustmentMode::None, false));
        EXPECT_TRUE(out) << out.error().message();
        return out ? std::move(*out) : dh::history::FetchBarsOutcome{};
    }

    testkit::TempDir dir;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer server;
    // 12:02 New York on the day the test serves: the 12:00 bar is forming.
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(ny(2024, 6, 12, 12, 2));
    std::shared_ptr<kx_storage::SqliteStore> store;
    std::shared_ptr<dh::UnifiedDataHub> hub;
};

TEST_F(YahooThroughHub, DailyAndFiveMinuteChartsComeBackFromTheCacheWithoutARequest) {
    serve(12);
    const auto daily = fetch(Timeframe::D1, 100);
    ASSERT_EQ(daily.bars.size(), 100u);
    EXPECT_EQ(daily.bars.back().time, ny(2024, 6, 12, 9, 30));
    EXPECT_FALSE(daily.delta_pending);
    const std::size_t after_daily = server.request_count();
    EXPECT_GE(after_daily, 1u);

    const auto five = fetch(Timeframe::M5, 100);
    EXPECT_FALSE(five.from_cache);
    ASSERT_EQ(five.bars.size(), 100u);
    EXPECT_EQ(five.bars.back().time, ny(2024, 6, 12, 12, 0));
    const std::size_t loaded = server.request_count();
    EXPECT_GT(loaded, after_daily);

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "same hub" : "after a restart");
        if (pass == 1)
            start();
        const auto daily_again = fetch(Timeframe::D1, 100);
        EXPECT_TRUE(daily_again.from_cache);
        EXPECT_FALSE(daily_again.delta_pending);
        EXPECT_EQ(daily_again.bars, daily.bars);
        const auto five_again = fetch(Timeframe::M5, 100);
        EXPECT_TRUE(five_again.from_cache);
        EXPECT_FALSE(five_again.delta_pending);
        EXPECT_EQ(five_again.bars, five.bars);
        EXPECT_EQ(server.request_count(), loaded) << targets();
    }
    expect_only_flight_pauses();
}

TEST_F(YahooThroughHub, WarmStartRefreshesTheStoredDailyHistoryInsteadOfFetchingItWhole) {
    serve(12);
    fetch(Timeframe::D1, 100);
    fetch(Timeframe::M5, 100);
    const auto whole = [this] {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += has(r, "period1=0&") ? 1 : 0;
        return n;
    };
    ASSERT_EQ(whole(), 1u);

    // Later that day, and on the next day, the program starts again over the same database; the
    // charts come from the cache and are brought up to date (awaited here, as the background
    // sync the load starts would).
    for (const unsigned day : {12u, 13u}) {
        SCOPED_TRACE(day);
        serve(day);
        clock->set_utc_ms(ny(2024, 6, day, 12, 47));
        const std::size_t before = server.request_count();
        for (const auto& [tf, last] : {std::pair{Timeframe::M5, ny(2024, 6, day, 12, 45)},
                                       std::pair{Timeframe::D1, ny(2024, 6, day, 9, 30)}}) {
            const auto cached = fetch(tf, 100);
            ASSERT_FALSE(cached.bars.empty());
            auto synced = rt::block_on(
                runtime, hub->sync_delta_for(us("AAPL"), tf, cached.bars.back().time, AdjustmentMode::None));
            ASSERT_TRUE(synced) << synced.error().message();
            EXPECT_EQ(fetch(tf, 100).bars.back().time, last) << tf.as_str();
        }
        EXPECT_GT(server.request_count(), before);
        EXPECT_EQ(whole(), 1u) << targets();
    }
}

TEST_F(YahooThroughHub, FiveMinuteChartAcrossAHolidayComesBackFromTheCacheAfterARestart) {
    // Thursday 2024-06-20, the day after Juneteenth: the window asked for 300 bars holds Monday's,
    // Tuesday's and Thursday's sessions, with no Wednesday session.
    serve(20, {19});
    const auto five = fetch(Timeframe::M5, 300);
    ASSERT_EQ(five.bars.size(), 78u + 78u + 31u);
    EXPECT_EQ(five.bars.front().time, ny(2024, 6, 17, 9, 30));
    expect_cached_again(five, Timeframe::M5, 300);
}

TEST_F(YahooThroughHub, FiveMinuteChartAcrossAnEarlyCloseComesBackFromTheCacheAfterARestart) {
    // Friday 2024-07-05: Independence Day was Thursday, and Wednesday closed at 13:00.
    clock->set_utc_ms(ny(2024, 7, 5, 12, 2));
    std::vector<Row> days;
    for (unsigned d : {1u, 2u, 3u, 5u})
        days.push_back(row(ny(2024, 7, d, 9, 30), 100, 101, 99, 100.5, 1000));
    const std::string daily = chart_doc("1d", days);
    struct Day {
        std::int64_t open, close;
    };
    const std::vector<Day> regular = {{ny(2024, 7, 1, 9, 30), ny(2024, 7, 1, 16, 0)},
                                      {ny(2024, 7, 2, 9, 30), ny(2024, 7, 2, 16, 0)},
                                      {ny(2024, 7, 3, 9, 30), ny(2024, 7, 3, 13, 0)},
                                      {ny(2024, 7, 5, 9, 30), ny(2024, 7, 5, 16, 0)}};
    server.set_handler([daily, regular](const testkit::RecordedRequest& r) {
        if (has(r, "interval=1d"))
            return testkit::HttpReply::json(daily);
        const auto p1 = std::stoll(r.target.substr(r.target.find("period1=") + 8)) * 1000;
        const auto p2 = std::stoll(r.target.substr(r.target.find("period2=") + 8)) * 1000;
        const auto at = r.target.find("interval=") + 9;
        const std::string interval = r.target.substr(at, r.target.find('&', at) - at);
        const std::int64_t step = std::stoll(interval) * 60'000;
        std::vector<Row> rows;
        std::string pre, reg, post;
        for (const Day& d : regular) {
            if (d.close <= p1 || d.open - 19'800'000 >= p2)
                continue;
            const char* sep = reg.empty() ? "" : ",";
            pre += fmt::format(R"({}[{{"start":{},"end":{}}}])", sep, (d.open - 19'800'000) / 1000,
                               d.open / 1000);
            reg += fmt::format(R"({}[{{"start":{},"end":{}}}])", sep, d.open / 1000, d.close / 1000);
            post += fmt::format(R"({}[{{"start":{},"end":{}}}])", sep, d.close / 1000,
                                (d.close + 14'400'000) / 1000);
            for (std::int64_t t = d.open; t < d.close; t += step)
                if (t >= p1 && t < p2)
                    rows.push_back(row(t, 10, 11, 9, 10, 5));
        }
        const std::string meta =
            fmt::format(R"(,"tradingPeriods":{{"pre":[{}],"regular":[{}],"post":[{}]}})", pre, reg, post);
        return testkit::HttpReply::json(chart_doc(interval, rows, meta));
    });
    start();
    const auto five = fetch(Timeframe::M5, 300);
    // Monday and Tuesday whole, Wednesday to 13:00, Friday to the forming 12:00 bar.
    ASSERT_EQ(five.bars.size(), 78u + 78u + 42u + 31u);
    expect_cached_again(five, Timeframe::M5, 300);
}

// An hourly page asks the adapter for forty extended days of bars (640), not its bar limit of
// 5000, and the look-ahead prefetch of a US chart reads one page.
TEST_F(YahooThroughHub, HourlyPagesHoldTheAdaptersPageSizeAndAUsPrefetchReadsOne) {
    serve(12);
    // Intraday rows on the grid of the regular open (hourly ones at 09:30, 10:30, ...), so that
    // the older hourly part of a long window decodes too.
    const std::string daily = chart_doc("1d", weekdays_to_june(12));
    server.set_handler([daily](const testkit::RecordedRequest& r) {
        if (has(r, "interval=1d"))
            return testkit::HttpReply::json(daily);
        const auto p1 = std::stoll(r.target.substr(r.target.find("period1=") + 8));
        const auto p2 = std::stoll(r.target.substr(r.target.find("period2=") + 8));
        const auto at = r.target.find("interval=") + 9;
        const std::string interval = r.target.substr(at, r.target.find('&', at) - at);
        const std::int64_t step_ms = std::stoll(interval) * 60'000;
        std::vector<Row> rows;
        for (std::int64_t s = (p1 / 900) * 900; s < p2; s += 900) {
            const auto local = y::ny::to_local(s * 1000).value() % 86'400'000;
            if (local >= 34'200'000 && local < 57'600'000 && (local - 34'200'000) % step_ms == 0)
                rows.push_back(row(s * 1000, 10, 11, 9, 10, 5));
        }
        return testkit::HttpReply::json(chart_doc(interval, rows));
    });
    const auto aapl = us("AAPL");
    const std::int64_t before = ny(2024, 6, 12, 10, 0);
    auto source = hub->price_source(aapl, AdjustmentMode::None);
    ASSERT_TRUE(source) << source.error().message();
    const auto direct = [&](std::uint32_t limit, std::int64_t end) {
        auto got = rt::block_on(runtime, (*source)->fetch_observed_bars(dh::BarRequest{
                                             aapl, Timeframe::H1, limit, std::nullopt, end - 1}));
        EXPECT_TRUE(got) << got.error().message();
        return got ? got->bars : std::vector<Bar>{};
    };
    const auto page_of_640 = direct(640, before);
    ASSERT_FALSE(page_of_640.empty());
    ASSERT_GT(direct(5000, before).size(), page_of_640.size()) << "the server must tell the two limits apart";

    auto page = rt::block_on(runtime, hub->read_page_before(*source, before, 5000, aapl, Timeframe::H1,
                                                            dh::RequestPriority::Foreground));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_FALSE(page->local);
    EXPECT_EQ(page->bars, page_of_640);

    // Five pages wanted; a US chart gets the one before the first bar stored.
    const std::int64_t earlier = page->bars.front().time;
    const std::size_t one_more = direct(640, earlier).size();
    rt::block_on(runtime, hub->prefetch_history(aapl, Timeframe::H1, earlier, 5000, 5, AdjustmentMode::None));
    auto stored = store->load_history_before((*source)->cache_id(), aapl, Timeframe::H1, before, 50000);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), page->bars.size() + one_more);
}

} // namespace

} // namespace yahoo_hub_test
