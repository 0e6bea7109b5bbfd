// Chart sessions: one live event applied to a session of 5,000 bars with ten indicators and
// their value columns, beside the same ten indicator updates fed straight to the indicator
// sessions (the floor: the session adds the bar lists, the columns and the live points); the
// same event through a live chart stream's pump step (the hub's source and session look-ups,
// the session lock, the apply and the JSON message written; target 20 µs), and the same step
// of a chart that adds a relative-strength indicator whose benchmark tail follows the hub's
// cached quote; and
// the install of a 5,000-bar history with five indicators, beside the KXB1 encoding of the
// same bars alone. The live benchmarks also report the 99th percentile of one event.
//
// The first chart page: fetch_bars_binary's load of 5,000 cached crypto minutes from the
// command to the reply bytes (hub fetch from the warm cache, install into the session, KXB1
// encoding), alone and followed by the five indicators a chart then computes over the
// installed bars, beside the raw store read of the same bars plus their KXB1 encoding. Each
// reports its 95th percentile (target for the first page with five indicators: 30 ms).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_chart_fixture.hpp"
#include "bench_timing.hpp"

#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/indicators/registry.hpp"
#include "kx_model/packets.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/chart/sessions.hpp"
#include "nuvor_desktop/chart_commands.hpp"
#include "nuvor_desktop/live/chart_pump.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::Market;
using namespace kx_math;
namespace chart = nuvor_desktop::chart;

constexpr std::size_t kHistory = 5000;

std::vector<Bar> history_bars() {
    return nuvor_bench::random_walk_minutes(kHistory, 11);
}

std::vector<IndicatorSpec> ten_specs() {
    return {spec::Sma{20, PriceSource::Close},
            spec::Ema{20, PriceSource::Close},
            spec::Wma{20, PriceSource::Close},
            spec::Boll{20, 2.0, PriceSource::Close},
            spec::Vwap{},
            spec::Atr{14},
            spec::Supertrend{10, 3.0},
            spec::EmaRibbon{8, 13, 21, 55, PriceSource::Close},
            spec::SessionHl{},
            spec::Donchian{20}};
}

std::unique_ptr<StreamingIndicator> make(const IndicatorSpec& s) {
    return std::move(*IndicatorRegistry::with_context(s, Market::Us, std::nullopt));
}

chart::PreparedHistory prepared(const std::vector<Bar>& bars) {
    chart::PreparedHistory h;
    h.symbol = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    h.timeframe = kx_model::Timeframe::M1;
    h.bars = bars;
    h.raw_bars = bars;
    h.meta.set_source("yahoo");
    return h;
}

// Mostly updates of the forming bar, every 20th event closes it and the next one opens a new
// bar, as a one-minute chart receives a live feed.
template <class Apply>
void live_loop(benchmark::State& state, Bar last, Apply&& apply) {
    std::vector<double> ns;
    ns.reserve(1 << 20);
    Bar forming{last.time + 60000, last.close, last.close, last.close, last.close, 0};
    std::uint64_t n = 0;
    for (auto _ : state) {
        const bool close = ++n % 20 == 0;
        forming.close = forming.open + 0.01 * static_cast<double>(n % 20);
        forming.high = std::max(forming.high, forming.close);
        forming.volume += 1;
        const auto t0 = std::chrono::steady_clock::now();
        apply(forming, close);
        const auto t1 = std::chrono::steady_clock::now();
        if (ns.size() < ns.capacity())
            ns.push_back(
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        if (close)
            forming =
                Bar{forming.time + 60000, forming.close, forming.close, forming.close, forming.close, 0};
    }
    if (!ns.empty()) {
        const auto p99 = ns.begin() + static_cast<std::ptrdiff_t>(ns.size() * 99 / 100);
        std::nth_element(ns.begin(), p99, ns.end());
        state.counters["p99_us"] = *p99 / 1000.0;
    }
}

// A session with the ten indicators and their value columns over the bars.
void install_with_columns(chart::ChartSession& s, const std::vector<Bar>& bars) {
    for (const auto& spec : ten_specs())
        s.indicators.emplace_back(make(spec));
    s.install(prepared(bars));
    for (auto& ind : s.indicators) {
        auto columns = ind.session().init_columns_from_bars(s.bars, false);
        for (std::size_t i = 0; i < ind.output_count(); ++i)
            s.indicator_columns.push_back(
                {{ind.spec_hash(), ind.output_key(i), ind.value_ref(i)}, std::move(columns[i])});
    }
}

void BM_ChartApplyMarketEvent_10(benchmark::State& state) {
    const auto bars = history_bars();
    chart::ChartSession s;
    install_with_columns(s, bars);
    const auto symbol = *s.symbol;
    live_loop(state, bars.back(), [&](const Bar& bar, bool close) {
        InternalMarketEvent e =
            close ? InternalMarketEvent(InternalMarketEvent::BarClosed{symbol, *s.timeframe, bar})
                  : InternalMarketEvent(InternalMarketEvent::BarUpdated{symbol, *s.timeframe, bar});
        auto out = s.apply_market_event(e);
        benchmark::DoNotOptimize(out);
    });
}

// A real hub over a scripted adapter with a chart session of the bars and the ten indicators
// under "main:p1", and the pump of its stream.
struct PumpBench {
    testkit::TempDir dir;
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 1}};
    std::shared_ptr<testkit::FakeAdapter> adapter = std::make_shared<testkit::FakeAdapter>("bench");
    std::shared_ptr<nuvor_desktop::AppState> app;
    nuvor_desktop::live::ChartPump pump;

    explicit PumpBench(const std::vector<Bar>& bars) {
        auto caps = adapter->capabilities();
        caps.markets = {Market::Us};
        caps.enabled_by_default = true;
        adapter->set_capabilities(caps);
        nuvor_desktop::HubOptions options;
        options.register_adapters = [this](kx_datahub::AdapterRegistry& r) {
            r.register_adapter(adapter, {{Market::Us, "NASDAQ"}});
        };
        app = nuvor_desktop::AppState::with_sqlite(runtime.executor(),
                                                   *kx_storage::SqliteStore::open_file(dir / "bench.sqlite"),
                                                   std::move(options));
        const std::uint64_t token = app->chart_sessions.begin_load("main:p1", app->next_id);
        {
            auto handle = *app->chart_sessions.pane_handle("main:p1");
            std::lock_guard lock(handle->mu);
            install_with_columns(handle->session, bars);
        }
        pump.hub = app->hub;
        pump.sessions = std::shared_ptr<const chart::ChartSessions>(app, &app->chart_sessions);
        pump.symbol = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
        pump.timeframe = kx_model::Timeframe::M1;
        pump.sub_key = "main:p1";
        pump.provider = *app->hub->provider_for(pump.symbol);
        pump.load_id = token;
    }
    InternalMarketEvent event(const Bar& bar, bool close) const {
        return close ? InternalMarketEvent(InternalMarketEvent::BarClosed{pump.symbol, pump.timeframe, bar})
                     : InternalMarketEvent(InternalMarketEvent::BarUpdated{pump.symbol, pump.timeframe, bar});
    }
};

void BM_ChartEventPump_10(benchmark::State& state) {
    const auto bars = history_bars();
    PumpBench b(bars);
    live_loop(state, bars.back(), [&](const Bar& bar, bool close) {
        auto step = nuvor_desktop::live::pump_event(b.pump, b.event(bar, close));
        auto text = step.message->to_json();
        benchmark::DoNotOptimize(text);
    });
}

// The same chart with an eleventh indicator, relative strength over QQQ, whose live tail each
// event sets from the hub's cached QQQ quote: the look-up of the followed benchmarks, the quote
// cache read (the stream makes it on the blocking pool; here inline) and the pump step.
void BM_ChartEventPumpRs_10(benchmark::State& state) {
    const auto bars = history_bars();
    PumpBench b(bars);
    const auto qqq = *kx_model::SymbolId::from_str("US:NASDAQ:QQQ");
    kx_model::QuoteSnapshot quote;
    quote.symbol = qqq;
    quote.last = 400.0;
    b.adapter->set_quote_book({quote});
    (void)kx_datahub::rt::spawn(b.runtime, b.app->hub->poll_quotes({qqq})).wait();
    {
        auto handle = *b.app->chart_sessions.pane_handle("main:p1");
        std::lock_guard lock(handle->mu);
        chart::ChartSession& s = handle->session;
        auto tail = std::make_shared<chart::BenchmarkTail>();
        s.benchmark_tails.emplace(chart::BenchmarkTailKey{qqq, PriceSource::Close}, tail);
        auto series =
            BenchmarkSeries::with_live_tail(BenchmarkSeries::from_bars(bars, PriceSource::Close), tail);
        s.indicators.emplace_back(std::move(*IndicatorRegistry::with_context(
            spec::Rs{qqq, 20, PriceSource::Close}, Market::Us, std::nullopt, std::move(series))));
        (void)s.indicators.back().session().init_from_bars(s.bars, false);
    }
    live_loop(state, bars.back(), [&](const Bar& bar, bool close) {
        const auto quotes = nuvor_desktop::live::read_benchmark_quotes(
            *b.pump.hub, nuvor_desktop::live::followed_benchmarks(b.pump));
        auto step = nuvor_desktop::live::pump_event(b.pump, b.event(bar, close), {}, quotes);
        auto text = step.message->to_json();
        benchmark::DoNotOptimize(text);
    });
}

void BM_ChartIndicatorsOnly_10(benchmark::State& state) {
    const auto bars = history_bars();
    std::vector<StreamingIndicatorSession> sessions;
    for (const auto& spec : ten_specs()) {
        sessions.emplace_back(make(spec));
        sessions.back().init_from_bars(bars, false);
    }
    live_loop(state, bars.back(), [&](const Bar& bar, bool close) {
        for (auto& session : sessions) {
            auto p = close ? session.on_bar_closed(bar) : session.on_bar_updated(bar);
            benchmark::DoNotOptimize(p);
        }
    });
}

void BM_ChartInstall_5000_5(benchmark::State& state) {
    const auto bars = history_bars();
    chart::ChartSessions sessions;
    std::atomic<std::uint64_t> ids{1};
    const auto specs = ten_specs();
    for (auto _ : state) {
        state.PauseTiming();
        const auto token = sessions.begin_load("main-pane", ids);
        {
            auto handle = *sessions.pane_handle("main-pane");
            std::lock_guard lock(handle->mu);
            for (std::size_t i = 0; i < 5; ++i)
                handle->session.indicators.emplace_back(make(specs[i]));
        }
        auto h = prepared(bars);
        state.ResumeTiming();
        auto bytes = sessions.install_history("main-pane", token, std::move(h));
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_ChartKxb1Encode_5000(benchmark::State& state) {
    const auto bars = history_bars();
    for (auto _ : state) {
        auto bytes = kx_model::encode_columnar_bars(bars);
        benchmark::DoNotOptimize(bytes);
    }
}

// 5,000 closed crypto minutes stored under a fake adapter's id: every fetch is served from the
// cache.
std::vector<Bar> warm_minutes() {
    std::vector<Bar> bars;
    const std::int64_t first = 1'699'000'000'000 - 1'699'000'000'000 % 60000;
    for (std::size_t i = 0; i < kHistory; ++i) {
        const double p = 100.0 + static_cast<double>(i % 97);
        bars.push_back(Bar{first + static_cast<std::int64_t>(i) * 60000, p, p + 1, p - 1, p + 0.5, 10.0});
    }
    return bars;
}

struct WarmChart : nuvor_bench::StoredMinuteChart {
    WarmChart() : StoredMinuteChart(warm_minutes()) {}

    // One fetch_bars_binary load of the newest 5,000 minutes: the reply bytes, or empty.
    std::string load() {
        nuvor_desktop::FirstPageRequest request;
        request.symbol = "CRYPTO:BINANCE:BTCUSDT";
        request.timeframe = kx_model::Timeframe::M1;
        request.limit = static_cast<std::uint32_t>(kHistory);
        auto out = kx_datahub::rt::block_on(runtime, nuvor_desktop::load_first_chart_page(state, request));
        return out ? std::string(out->begin(), out->end()) : std::string();
    }
};

using nuvor_bench::timed_p95;

constexpr std::size_t kReplyBytes = kx_model::kColumnarHeaderBytes + 48 * kHistory;

void BM_ChartFirstPageWarm_5000(benchmark::State& state) {
    WarmChart w;
    timed_p95(state, [&] {
        auto reply = w.load();
        if (reply.size() != kReplyBytes)
            state.SkipWithError("the load failed");
        benchmark::DoNotOptimize(reply);
    });
}

// The same load, then five indicators initialised over the installed bars as the chart asks
// for them next.
void BM_ChartFirstPageWarm_5000_5(benchmark::State& state) {
    WarmChart w;
    const auto specs = ten_specs();
    timed_p95(state, [&] {
        auto reply = w.load();
        if (reply.size() != kReplyBytes)
            state.SkipWithError("the load failed");
        auto handle = *w.state->chart_sessions.pane_handle("main-pane");
        std::lock_guard lock(handle->mu);
        for (std::size_t i = 0; i < 5; ++i) {
            StreamingIndicatorSession session(make(specs[i]));
            auto columns = session.init_columns_from_bars(handle->session.bars, false);
            benchmark::DoNotOptimize(columns);
        }
        benchmark::DoNotOptimize(reply);
    });
}

void BM_ChartStoreReadEncode_5000(benchmark::State& state) {
    WarmChart w;
    timed_p95(state, [&] {
        auto rows = w.store->load_bars("bench", w.btc, kx_model::Timeframe::M1, kHistory);
        if (!rows || rows->size() != kHistory)
            state.SkipWithError("read failed");
        auto bytes = kx_model::encode_columnar_bars(*rows);
        std::string reply(bytes->begin(), bytes->end());
        benchmark::DoNotOptimize(reply);
    });
}

} // namespace

BENCHMARK(BM_ChartFirstPageWarm_5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChartFirstPageWarm_5000_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChartStoreReadEncode_5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChartApplyMarketEvent_10);
BENCHMARK(BM_ChartEventPump_10);
BENCHMARK(BM_ChartEventPumpRs_10);
BENCHMARK(BM_ChartIndicatorsOnly_10);
BENCHMARK(BM_ChartInstall_5000_5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChartKxb1Encode_5000)->Unit(benchmark::kMicrosecond);
