// The live tails of a streaming relative-strength chart: AAPL loaded by fetch_bars_binary with
// an RS indicator over QQQ (whose bars the hub loads from the same scripted adapter), driven
// event by event and through the running stream. The tail takes the hub's cached QQQ quote on
// each bar event, and the stream polls QQQ again at most once per five seconds of the hub clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "live_stream_fixture.hpp"
#include "nuvor_desktop/live/benchmark_tails.hpp"

namespace nuvor_desktop::live_stream_test {
namespace {

using namespace std::chrono_literals;
using Tail = std::optional<std::pair<std::int64_t, double>>;

constexpr const char* kChart = "US:NASDAQ:AAPL";
constexpr const char* kBench = "US:NASDAQ:QQQ";

kx_model::QuoteSnapshot quote(const char* symbol, double last, std::optional<std::int64_t> ts) {
    kx_model::QuoteSnapshot q;
    q.symbol = sym(symbol);
    q.last = last;
    q.ts = ts;
    return q;
}

class RsStream : public ChartPumpSteps {
protected:
    const std::vector<Bar> bars = minutes(5, kOpen);
    const std::int64_t newest = bars.back().time;

    // The chart of AAPL under "main:p1" with an RS indicator over each benchmark, whose bars the
    // hub loads (the adapter serves the chart's minutes for every symbol).
    void load_rs(std::initializer_list<const char*> benchmarks) {
        load("main:p1", bars);
        std::string specs;
        for (const char* b : benchmarks)
            specs += fmt::format(R"({}{{"kind":"RS","params":{{"benchmark":"{}","maPeriod":2}}}})",
                                 specs.empty() ? "" : ",", b);
        clock->set_auto_advance(true);
        const IpcReply r = call("compute_chart_indicators",
                                fmt::format(R"({{"sessionKey":"main:p1","specs":[{}]}})", specs));
        clock->set_auto_advance(false);
        ASSERT_TRUE(r.ok) << r.body;
    }
    Tail tail(const char* benchmark) {
        return with_session("main:p1", [&](chart::ChartSession& s) -> Tail {
            const auto cell = s.benchmark_tails.find({sym(benchmark), kx_math::PriceSource::Close});
            if (cell == s.benchmark_tails.end())
                return std::nullopt;
            std::lock_guard lock(cell->second->mu);
            return cell->second->value;
        });
    }
    void set_tail(const char* benchmark, Tail value) {
        with_session("main:p1", [&](chart::ChartSession& s) {
            auto& cell = s.benchmark_tails.at({sym(benchmark), kx_math::PriceSource::Close});
            std::lock_guard lock(cell->mu);
            cell->value = value;
        });
    }
    // The RS ratio the event produced (the first indicator's "value").
    static double ratio(const live::PumpStep& step) {
        for (const auto& point : step.message->indicator_points)
            if (point.output_key() == "value")
                return point.value;
        return std::numeric_limits<double>::quiet_NaN();
    }
    // The forming bar, moved to `close`.
    Bar forming(double close) const {
        Bar b = bars.back();
        b.close = close;
        b.high = std::max(b.high, close);
        return b;
    }
    std::size_t polls_of(const char* symbol) const {
        std::size_t n = 0;
        for (const auto& [symbols, priority] : alpha->quote_requests())
            n += symbols == std::vector<kx_model::SymbolId>{sym(symbol)} ? 1 : 0;
        return n;
    }
};

TEST_F(RsStream, ABarEventSetsTheTailToAUsableCachedQuoteOnly) {
    load_rs({kBench});
    const auto p = pump("main:p1");
    EXPECT_EQ(live::followed_benchmarks(p), std::vector<kx_model::SymbolId>{sym(kBench)});
    struct Case {
        const char* what;
        kx_model::InternalMarketEvent event;
        std::optional<kx_model::QuoteSnapshot> quote;
        bool taken;
    };
    const Case cases[] = {
        {"a quote without a time", updated(forming(20.0)), quote(kBench, 250.0, std::nullopt), true},
        {"a quote of the newest stored bar's time", updated(forming(20.5)), quote(kBench, 200.0, newest),
         true},
        {"a quote older than the newest stored bar", updated(forming(20.0)), quote(kBench, 240.0, newest - 1),
         false},
        {"a price of 0", updated(forming(20.0)), quote(kBench, 0.0, newest), false},
        {"a negative price", updated(forming(20.0)), quote(kBench, -4.0, newest), false},
        {"a price that is not a number", updated(forming(20.0)),
         quote(kBench, std::numeric_limits<double>::quiet_NaN(), newest), false},
        {"an infinite price", updated(forming(20.0)),
         quote(kBench, std::numeric_limits<double>::infinity(), newest), false},
        {"no cached quote", updated(forming(20.0)), std::nullopt, false},
        // Last: a closed bar commits the indicators' bar.
        {"a later quote on a closed bar", closed(forming(21.0)), quote(kBench, 210.0, newest + 30'000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Tail before{{newest - 60'000, 125.0}};
        set_tail(kBench, before);
        const live::BenchmarkQuotes quotes{{sym(kBench), c.quote}};
        const auto step = live::pump_event(p, c.event, {}, quotes);
        ASSERT_TRUE(step.message);
        // Refreshed whether or not the quote was usable.
        EXPECT_EQ(step.benchmark_refresh, std::vector<kx_model::SymbolId>{sym(kBench)});
        const double close = charttest::bar_of(c.event).close;
        if (c.taken) {
            EXPECT_EQ(tail(kBench), Tail({newest, c.quote->last}));
            // The indicator read the new tail while the event was applied.
            EXPECT_DOUBLE_EQ(ratio(step), close / c.quote->last);
        } else {
            EXPECT_EQ(tail(kBench), before);
            // The stored point at the bar's time is newer than the tail left as it was.
            EXPECT_DOUBLE_EQ(ratio(step), close / bars.back().close);
        }
    }
}

TEST_F(RsStream, EventsWithoutABarAndFilteredBarsLeaveTheTailAndRefreshNothing) {
    load_rs({kBench});
    const auto p = pump("main:p1");
    const live::BenchmarkQuotes quotes{{sym(kBench), quote(kBench, 250.0, std::nullopt)}};
    const kx_model::InternalMarketEvent others[] = {
        kx_model::InternalMarketEvent::StreamInterrupted{},
        kx_model::InternalMarketEvent::QuoteSnap{sym(kBench), 250.0, 1.0, 900.0, newest},
    };
    for (const auto& event : others) {
        const auto step = live::pump_event(p, event, {}, quotes);
        ASSERT_TRUE(step.message);
        EXPECT_TRUE(step.benchmark_refresh.empty());
        EXPECT_EQ(tail(kBench), std::nullopt);
    }
    // A pre-market bar on a regular-hours chart is dropped before the tails are fed.
    auto regular = p;
    regular.filter = chart::SessionFilterMode::regular_hours();
    const auto pre = live::pump_event(regular, updated(minutes(1, kOpen - 2 * kMinuteMs).back()), {}, quotes);
    EXPECT_FALSE(pre.message);
    EXPECT_TRUE(pre.benchmark_refresh.empty());
    EXPECT_EQ(tail(kBench), std::nullopt);
}

// The chart's own symbol as benchmark follows the chart's bars, never a quote, and is never
// polled; a chart without RS follows nothing.
TEST_F(RsStream, TheChartsOwnSymbolIsFedByItsBarsAndNeverRefreshed) {
    load_rs({kChart, kBench});
    const auto p = pump("main:p1");
    EXPECT_EQ(live::followed_benchmarks(p), std::vector<kx_model::SymbolId>{sym(kBench)});
    const live::BenchmarkQuotes quotes{{sym(kChart), quote(kChart, 999.0, std::nullopt)},
                                       {sym(kBench), quote(kBench, 250.0, std::nullopt)}};
    const auto step = live::pump_event(p, updated(forming(20.0)), {}, quotes);
    EXPECT_EQ(step.benchmark_refresh, std::vector<kx_model::SymbolId>{sym(kBench)});
    EXPECT_EQ(tail(kChart), Tail({newest, 20.0}));
    EXPECT_EQ(tail(kBench), Tail({newest, 250.0}));

    load("main:p1", bars); // a new load drops the tails
    const auto plain = pump("main:p1");
    EXPECT_TRUE(live::followed_benchmarks(plain).empty());
    EXPECT_TRUE(live::pump_event(plain, updated(forming(20.0)), {}, quotes).benchmark_refresh.empty());
    std::optional<dh::Clock::Instant> last;
    EXPECT_FALSE(live::refresh_benchmarks_when_due(state->hub, {}, last, {}));
    EXPECT_FALSE(last);
}

// One refresh per five seconds of the hub's monotonic clock: 4.999 s after the last one is too
// early, 5.000 s is not. Each refresh polls the benchmark alone, and the next event takes the
// polled quote from the hub's cache.
TEST_F(RsStream, ARefreshRunsOncePerFiveSecondWindowAndFillsTheCache) {
    load_rs({kChart, kBench});
    alpha->set_quote_book({quote(kBench, 250.0, kOpen + 10 * kMinuteMs)});
    const auto p = pump("main:p1");
    std::optional<dh::Clock::Instant> last;
    const auto step = [&](double close) {
        auto s = pumped(p, updated(forming(close)));
        return live::refresh_benchmarks_when_due(p.hub, p.benchmark_refresh, last,
                                                 std::move(s.benchmark_refresh));
    };
    EXPECT_TRUE(step(20.0));
    ASSERT_TRUE(eventually([&] { return polls_of(kBench) == 1; }));
    ASSERT_TRUE(eventually([&] {
        const auto cached = state->hub->cached_quotes({sym(kBench)});
        return !cached.empty() && cached.front().last == 250.0;
    }));
    EXPECT_FALSE(step(20.5));
    EXPECT_EQ(tail(kBench), Tail({newest, 250.0}));
    clock->advance(4999ms);
    EXPECT_FALSE(step(21.0));
    clock->advance(1ms);
    EXPECT_TRUE(step(21.5));
    clock->advance(4999ms);
    EXPECT_FALSE(step(22.0));
    clock->advance(1ms);
    EXPECT_TRUE(step(22.5));
    ASSERT_TRUE(eventually([&] { return polls_of(kBench) == 3; }));
    // Nothing but the benchmark was ever polled.
    EXPECT_EQ(alpha->quote_requests().size(), 3u);
}

// The running stream: the first bar event finds the quote the cache builds from QQQ's stored
// minutes and starts a poll of QQQ; once the polled quote is cached the next events divide by it,
// updated and closed bars alike; five seconds later the next bar event polls again.
TEST_F(RsStream, ALiveRsChartFollowsItsBenchmarksQuote) {
    load_rs({kBench});
    alpha->set_quote_book({quote(kBench, 250.0, kOpen + 10 * kMinuteMs)});
    subscribe("main:p1", 1);
    ASSERT_TRUE(feed_open());
    alpha->push(updated(forming(20.0)));
    ASSERT_EQ(channels->wait(1, 1).size(), 1u);
    // The stored minute's close, as the hub's cache built it.
    EXPECT_EQ(tail(kBench), Tail({newest, bars.back().close}));
    ASSERT_TRUE(eventually([&] { return polls_of(kBench) == 1; }));
    ASSERT_TRUE(eventually([&] {
        const auto cached = state->hub->cached_quotes({sym(kBench)});
        return !cached.empty() && cached.front().last == 250.0;
    }));

    alpha->push(updated(forming(25.0)));
    alpha->push(closed(forming(25.0)));
    const auto events = channels->wait(1, 3);
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_NE(events[i].find(R"("outputKey":"value","valueRef":)"), std::string::npos);
    EXPECT_EQ(tail(kBench), Tail({newest, 250.0}));
    const auto value_of = [](const std::string& e) {
        auto doc = json::parse(e);
        for (const auto& point : doc->find("indicatorPoints")->as_array())
            if (point.find("outputKey")->as_string() == "value")
                return point.find("value")->as_number();
        return std::numeric_limits<double>::quiet_NaN();
    };
    EXPECT_DOUBLE_EQ(value_of(events[1]), 25.0 / 250.0);
    EXPECT_DOUBLE_EQ(value_of(events[2]), 25.0 / 250.0);

    clock->advance(5000ms);
    alpha->push(updated(Bar{newest + kMinuteMs, 25.0, 26.0, 24.0, 26.0, 10.0}));
    ASSERT_EQ(channels->wait(1, 4).size(), 4u);
    EXPECT_TRUE(eventually([&] { return polls_of(kBench) == 2; }));
    EXPECT_EQ(tail(kBench), Tail({newest + kMinuteMs, 250.0}));
}

} // namespace
} // namespace nuvor_desktop::live_stream_test
