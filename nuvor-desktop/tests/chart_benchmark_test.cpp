// The inputs of chart indicators besides the bars, through compute_chart_indicators over a real
// AppState on a real database with a scripted fake adapter: the relative-strength benchmark cache
// with its "[kx-rs]" line, the VWAP day seed, and the default pane's MACD and RSI.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "chart_test_support.hpp"
#include "diag_lines.hpp"
#include "dispatch_test_support.hpp"
#include "indicator_fixture.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/indicators/snapshot.hpp"
#include "nuvor_desktop/chart/benchmark.hpp"
#include "nuvor_desktop/chart_indicator_commands.hpp"
#include "nuvor_desktop/diagnostics.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using charttest::sym;
using kx_model::Bar;
using kx_model::Timeframe;
using test_support::DiagLines;
using Result = tl::expected<std::vector<std::uint8_t>, std::string>;

constexpr std::int64_t k5m = 300'000;
using indicatortest::kKey;
using indicatortest::requests;

std::int64_t new_york(int y, unsigned mo, unsigned d, int h, int mi) {
    using namespace date;
    const auto lt =
        local_days(year(y) / month(mo) / day(d)) + std::chrono::hours(h) + std::chrono::minutes(mi);
    const auto st = locate_zone("America/New_York")->to_sys(lt, choose::earliest);
    return std::chrono::duration_cast<std::chrono::milliseconds>(st.time_since_epoch()).count();
}

// `n` bars `step` apart from `start`, with moving prices and volumes.
std::vector<Bar> series(std::int64_t start, int n, std::int64_t step, double base = 100.0) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i) {
        const double c = base + 3.0 * std::sin(i * 0.29) + 0.02 * i;
        out.push_back(Bar{start + i * step, c - 0.2, c + 0.7, c - 0.8, c, 500.0 + 13.0 * (i % 9)});
    }
    return out;
}

class ChartInputs : public indicatortest::DispatchedChart {
public:
    kx_math::IndicatorSnapshot run(std::string_view specs) {
        const Result r = rt::spawn(runtime, compute_chart_indicators(state, kKey, requests(specs))).wait();
        EXPECT_TRUE(r) << r.error();
        if (!r)
            return {};
        auto decoded = kx_math::decode_indicator_snapshot(*r);
        EXPECT_TRUE(decoded) << decoded.error();
        return decoded ? *decoded : kx_math::IndicatorSnapshot{};
    }

    IpcReply call(const char* command, const std::string& args) {
        auto pending = std::make_shared<dispatchtest::Pending>();
        dispatcher->dispatch_or_reject(
            CommandCall{command, *json::parse(args), "main", dispatchtest::Pending::completion(pending)});
        return pending->wait();
    }

    template <class T>
    T on_runtime(rt::Task<T> task) {
        return rt::spawn(runtime, std::move(task)).wait();
    }
};

const kx_math::IndicatorSeriesColumn* column(const kx_math::IndicatorSnapshot& s, std::string_view key) {
    for (const auto& c : s.columns)
        if (c.meta.output_key == key)
            return &c;
    return nullptr;
}

// 5-minute bars of the last `n` intervals before now, so that the hub's newest-bars fetch of
// the benchmark finds them.
std::vector<Bar> recent_5m(int n) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return series(now / k5m * k5m - (n - 1) * k5m, n, k5m);
}

// The default pane's list gives MACD and RSI columns equal to the engine's.
TEST_F(ChartInputs, DefaultPaneListComputesMacdAndRsi) {
    const auto bars = series(new_york(2024, 3, 5, 9, 30), 400, 60'000);
    install(bars);
    const auto snapshot = run(R"([{"kind":"EMA","params":{"period":20,"source":"close"}},
        {"kind":"EMA","params":{"period":50,"source":"close"}},
        {"kind":"MACD","params":{"fast":12,"slow":26,"signal":9,"source":"close"}},
        {"kind":"RSI","params":{"period":14,"source":"close"}}])");
    ASSERT_EQ(snapshot.columns.size(), 6u);
    std::size_t at = 0;
    for (const kx_math::IndicatorSpec& spec :
         {kx_math::IndicatorSpec(kx_math::spec::Ema{20, kx_math::PriceSource::Close}),
          kx_math::IndicatorSpec(kx_math::spec::Ema{50, kx_math::PriceSource::Close}),
          kx_math::IndicatorSpec(kx_math::spec::Macd{12, 26, 9, kx_math::PriceSource::Close}),
          kx_math::IndicatorSpec(kx_math::spec::Rsi{14, kx_math::PriceSource::Close})}) {
        kx_math::StreamingIndicatorSession session(
            *kx_math::IndicatorRegistry::with_vwap_seed(spec, kx_model::Market::Us, std::nullopt));
        const auto want = session.init_columns_from_bars(bars, false);
        for (std::size_t k = 0; k < want.size(); ++k, ++at) {
            const auto& got = snapshot.columns.at(at);
            EXPECT_EQ(got.meta.spec_hash, spec.spec_hash());
            EXPECT_EQ(got.meta.output_key, session.output_key_at(k));
            ASSERT_EQ(got.values.size(), want[k].size());
            EXPECT_EQ(std::memcmp(got.values.data(), want[k].data(), want[k].size() * sizeof(double)), 0)
                << got.meta.value_ref;
            EXPECT_TRUE(std::isfinite(got.values.back())) << got.meta.value_ref;
        }
    }
}

// A provider that refuses 5-minute bars gives a daily benchmark entry without a word, which
// later requests reuse while it is fresh.
TEST_F(ChartInputs, BenchmarkFallsBackToDailyBarsSilently) {
    DiagLines diag;
    // Daily benchmark bars, and the chart's 5-minute bars on the last of those days.
    const auto days = series(1'704'067'200'000, 10, 86'400'000, 400.0);
    const auto bars = series(days.back().time + 14 * 3'600'000, 60, k5m);
    alpha->set_bars(days);
    alpha->set_timeframe_check([](Timeframe tf) -> dh::HubResult<void> {
        if (tf == Timeframe::M5)
            return tl::unexpected(dh::DataHubError::unsupported_timeframe("alpha", tf));
        return {};
    });
    install(bars, kKey, Timeframe::M5);
    constexpr std::string_view kRs = R"([{"kind":"RS","params":{"benchmark":"US:NASDAQ:QQQ","maPeriod":3}}])";
    const auto snapshot = run(kRs);
    EXPECT_TRUE(diag.with_prefix("[kx-rs] ").empty()) << diag.with_prefix("[kx-rs] ").front();
    const auto entry =
        with_session([](chart::ChartSession& s) { return s.benchmarks.at(sym("US:NASDAQ:QQQ")); });
    EXPECT_EQ(entry.timeframe, Timeframe::D1);
    EXPECT_EQ(entry.adjustment, kx_model::AdjustmentMode::None);
    ASSERT_FALSE(entry.bars.empty());
    // The ratio reads the entry's bars at or before each chart bar.
    const auto series = kx_math::BenchmarkSeries::from_bars(entry.bars, kx_math::PriceSource::Close);
    const auto* value = column(snapshot, "value");
    ASSERT_NE(value, nullptr);
    std::size_t finite = 0;
    for (std::size_t i = 0; i + 1 < bars.size(); ++i) {
        const double b = series.value_at(bars[i].time);
        if (std::isfinite(b)) {
            EXPECT_DOUBLE_EQ(value->values[i], bars[i].close / b) << i;
            ++finite;
        }
    }
    EXPECT_GT(finite, 0u);
    // Fresh: the next request loads nothing.
    const int fetches = alpha->fetch_count() + alpha->history_count();
    (void)run(kRs);
    EXPECT_EQ(alpha->fetch_count() + alpha->history_count(), fetches);
    EXPECT_TRUE(diag.with_prefix("[kx-rs] ").empty());
}

// Any other failure writes exactly one line and leaves no entry; the indicator runs against an
// empty benchmark.
TEST_F(ChartInputs, AFailedBenchmarkLoadWritesOneLine) {
    DiagLines diag;
    const auto bars = recent_5m(100);
    alpha->fail_fetches(std::vector<dh::DataHubError>(8, dh::DataHubError::network("connection refused")));
    install(bars, kKey, Timeframe::M5);
    const auto snapshot = run(R"([{"kind":"RS","params":{"benchmark":"US:NASDAQ:QQQ"}}])");
    const auto lines = diag.with_prefix("[kx-rs] ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[kx-rs] benchmark US:NASDAQ:QQQ (5m) load failed: ")) << lines[0];
    EXPECT_TRUE(with_session([](chart::ChartSession& s) { return s.benchmarks.empty(); }));
    const auto* value = column(snapshot, "value");
    ASSERT_NE(value, nullptr);
    for (const double v : value->values)
        EXPECT_TRUE(std::isnan(v));
    // The indicator's tail cell is the session's.
    EXPECT_EQ(with_session([](chart::ChartSession& s) { return s.benchmark_tails.size(); }), 1u);
}

// An entry that starts after the chart's first bar grows by at most four pages of 1000 bars a
// call, and one that reaches the provider's oldest bar is marked exhausted.
TEST_F(ChartInputs, ExtendingABenchmarkIsBoundedAndEnds) {
    const std::int64_t start = new_york(2024, 1, 2, 0, 0);
    const auto all = series(start, 6000, 60'000);
    alpha->set_bars(all);
    chart::BenchmarkCacheEntry entry;
    entry.timeframe = Timeframe::M1;
    entry.raw_bars = entry.bars = std::vector<Bar>(all.end() - 500, all.end());
    on_runtime(chart::extend_benchmark_earlier(state->hub, sym("US:NASDAQ:QQQ"), entry, start - 60'000));
    // One provider read of 1000 bars per page.
    const auto pages = alpha->history_requests();
    ASSERT_EQ(pages.size(), static_cast<std::size_t>(chart::kBenchmarkExtendPages));
    for (const auto& [request, priority] : pages) {
        EXPECT_EQ(request.limit, chart::kBenchmarkPageBars);
        EXPECT_EQ(priority, dh::RequestPriority::Foreground);
    }
    ASSERT_EQ(entry.raw_bars.size(), 4500u);
    EXPECT_EQ(entry.raw_bars.front().time, all[1500].time);
    EXPECT_EQ(entry.bars, entry.raw_bars);
    EXPECT_FALSE(entry.history_exhausted);
    // The next call reaches the first bar and finds nothing older: exhausted, and not asked again.
    on_runtime(chart::extend_benchmark_earlier(state->hub, sym("US:NASDAQ:QQQ"), entry, start - 60'000));
    EXPECT_EQ(entry.raw_bars.front().time, all.front().time);
    EXPECT_TRUE(entry.history_exhausted);
    const int asked = alpha->history_count();
    on_runtime(chart::extend_benchmark_earlier(state->hub, sym("US:NASDAQ:QQQ"), entry, start - 60'000));
    EXPECT_EQ(alpha->history_count(), asked);
}

TEST(BenchmarkEntries, ReuseAndAdjustmentRules) {
    chart::BenchmarkCacheEntry daily;
    daily.timeframe = Timeframe::D1;
    daily.bars = {Bar{1'000'000'000'000, 1, 1, 1, 1, 1}};
    chart::BenchmarkCacheEntry minute = daily;
    minute.timeframe = Timeframe::M1;
    const std::int64_t last = daily.bars.back().time;
    struct Case {
        const char* name;
        const chart::BenchmarkCacheEntry& entry;
        Timeframe chart;
        kx_model::AdjustmentMode mode;
        std::int64_t chart_last;
        bool reused;
    };
    const Case cases[] = {
        {"daily serves a 5m chart", daily, Timeframe::M5, kx_model::AdjustmentMode::None, last + 172'800'000,
         true},
        {"daily, stale", daily, Timeframe::M5, kx_model::AdjustmentMode::None, last + 172'800'001, false},
        {"other adjustment", daily, Timeframe::M5, kx_model::AdjustmentMode::Qfq, last, false},
        {"1m serves 1s", minute, Timeframe::S1, kx_model::AdjustmentMode::None, last, true},
        {"1m does not serve 5m", minute, Timeframe::M5, kx_model::AdjustmentMode::None, last, false},
        {"1m serves 30s", minute, Timeframe::custom(30, kx_model::CustomTimeframeUnit::Second),
         kx_model::AdjustmentMode::None, last, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chart::benchmark_entry_reusable(c.entry, c.chart, c.mode, c.chart_last), c.reused)
            << c.name;
    chart::BenchmarkCacheEntry empty;
    EXPECT_FALSE(chart::benchmark_entry_reusable(empty, Timeframe::D1, kx_model::AdjustmentMode::None, 0));

    using kx_model::AdjustmentMode;
    using kx_model::Market;
    EXPECT_EQ(chart::benchmark_adjustment(sym("CRYPTO:BINANCE:BTCUSDT"), Market::Us, AdjustmentMode::Hfq),
              AdjustmentMode::None);
    EXPECT_EQ(chart::benchmark_adjustment(sym("US:ARCA:SPY"), Market::Crypto, AdjustmentMode::None),
              AdjustmentMode::Qfq);
    EXPECT_EQ(chart::benchmark_adjustment(sym("US:ARCA:SPY"), Market::Cn, AdjustmentMode::Hfq),
              AdjustmentMode::Hfq);
}

// A US 5-minute chart from 10:30 with regular hours: its VWAP starts from the sums of 09:30 on,
// and its first value is the plain VWAP of the day's regular bars up to and with it.
TEST_F(ChartInputs, VwapStartsFromTheDaysRegularBars) {
    // From 04:00 the day before to 20:00: the seed's pages reach back past midnight.
    const auto day = series(new_york(2024, 3, 4, 4, 0), 12 * 40, k5m);
    alpha->set_bars(day);
    const std::int64_t first_time = new_york(2024, 3, 5, 10, 30);
    const std::int64_t open = new_york(2024, 3, 5, 9, 30);
    std::vector<Bar> shown;
    for (const Bar& b : day)
        if (b.time >= first_time && b.time < new_york(2024, 3, 5, 16, 0))
            shown.push_back(b);
    install(shown, kKey, Timeframe::M5, chart::SessionFilterMode::regular_hours());
    const auto snapshot = run(R"([{"kind":"VWAP"}])");
    double pv = 0.0;
    double v = 0.0;
    for (const Bar& b : day) {
        if (b.time >= open && b.time <= first_time) {
            pv += (b.high + b.low + b.close) / 3.0 * b.volume;
            v += b.volume;
        }
    }
    const auto* vwap = column(snapshot, "value");
    ASSERT_NE(vwap, nullptr);
    ASSERT_FALSE(vwap->values.empty());
    EXPECT_NEAR(vwap->values.front(), pv / v, 1e-9);
    const auto seed = with_session([](chart::ChartSession& s) { return s.vwap_seed; });
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->time, first_time);
    // A request without VWAP asks for no seed and leaves none.
    (void)run(R"([{"kind":"SMA","params":{"period":5}}])");
    EXPECT_FALSE(with_session([](chart::ChartSession& s) { return s.vwap_seed; }));
}

// An older page of the same day moves VWAP's seed to the page's first bar: the prepended bars
// are not counted twice.
TEST_F(ChartInputs, AnOlderPageReseedsVwap) {
    const auto day = series(new_york(2024, 3, 4, 4, 0), 12 * 40, k5m);
    alpha->set_bars(day);
    const std::int64_t first_time = new_york(2024, 3, 5, 12, 0);
    std::vector<Bar> shown;
    for (const Bar& b : day)
        if (b.time >= first_time)
            shown.push_back(b);
    install(shown, kKey, Timeframe::M5);
    (void)run(R"([{"kind":"VWAP"}])");
    const IpcReply page =
        call("fetch_earlier_chart_page",
             R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"5m","limit":24,"sessionKey":"main:pane-1"})");
    ASSERT_TRUE(page.ok) << page.body;
    const std::int64_t page_first = new_york(2024, 3, 5, 10, 0);
    double pv = 0.0;
    double v = 0.0;
    for (const Bar& b : day) {
        if (b.time >= new_york(2024, 3, 5, 0, 0) && b.time <= page_first) {
            pv += (b.high + b.low + b.close) / 3.0 * b.volume;
            v += b.volume;
        }
    }
    with_session([&](chart::ChartSession& s) {
        ASSERT_EQ(s.bars.front().time, page_first);
        ASSERT_TRUE(s.vwap_seed);
        EXPECT_EQ(s.vwap_seed->time, page_first);
        ASSERT_EQ(s.indicator_columns.size(), 1u);
        EXPECT_NEAR(s.indicator_columns[0].values.front(), pv / v, 1e-9);
    });
}

// An older page extends the relative-strength benchmark back to its first bar, at most four
// pages of 1000 bars, and the ratio covers the new bars.
TEST_F(ChartInputs, AnOlderPageExtendsTheBenchmark) {
    const auto all = series(new_york(2024, 1, 2, 0, 0), 6000, 60'000);
    alpha->set_bars(all);
    install(std::vector<Bar>(all.end() - 500, all.end()));
    (void)run(R"([{"kind":"RS","params":{"benchmark":"US:NASDAQ:QQQ","maPeriod":0}}])");
    const auto qqq = sym("US:NASDAQ:QQQ");
    const auto benchmark_pages = [&] {
        std::vector<dh::BarRequest> out;
        for (const auto& [request, priority] : alpha->history_requests())
            if (request.symbol == qqq)
                out.push_back(request);
        return out;
    };
    const std::size_t pages_before = benchmark_pages().size();
    const std::int64_t entry_first =
        with_session([&](chart::ChartSession& s) { return s.benchmarks.at(qqq).bars.front().time; });
    const IpcReply page =
        call("fetch_earlier_chart_page",
             R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1m","limit":2500,"sessionKey":"main:pane-1"})");
    ASSERT_TRUE(page.ok) << page.body;
    const auto pages = benchmark_pages();
    ASSERT_GT(pages.size(), pages_before);
    EXPECT_LE(pages.size() - pages_before, static_cast<std::size_t>(chart::kBenchmarkExtendPages));
    for (std::size_t i = pages_before; i < pages.size(); ++i)
        EXPECT_EQ(pages[i].limit, chart::kBenchmarkPageBars);
    with_session([&](chart::ChartSession& s) {
        const std::int64_t first = s.bars.front().time;
        ASSERT_LT(first, entry_first);
        EXPECT_LE(s.benchmarks.at(qqq).bars.front().time, first);
        ASSERT_EQ(s.indicator_columns.size(), 2u);
        // The same bars on both sides: a ratio of 1 from the first bar on.
        EXPECT_DOUBLE_EQ(s.indicator_columns[0].values.front(), 1.0);
    });
}

} // namespace
} // namespace nuvor_desktop
