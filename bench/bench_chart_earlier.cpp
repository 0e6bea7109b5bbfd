// Older chart pages: fetch_earlier_chart_page's work for a 5,000-bar page of cached crypto
// minutes put in front of a session of 45,000 bars with five indicators (the page read from
// the store, the staging copy, the indicators recomputed over 50,000 bars, the merge, the
// patch and the reply), beside the plain merge of the same bars into the two bar lists and
// the five indicators computed over 50,000 bars alone. The page reports its 95th percentile
// (target 150 ms) and the longest time the session lock was held while it ran (target 5 ms),
// measured from outside by a real-time thread that keeps taking the lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_chart_fixture.hpp"
#include "bench_timing.hpp"

#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/indicators/registry.hpp"
#include "kx_model/packets.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/chart/staging.hpp"
#include "nuvor_desktop/chart_earlier.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using kx_model::Bar;
using kx_model::Market;
using namespace kx_math;
namespace chart = nuvor_desktop::chart;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeld = 45000;
constexpr std::size_t kPage = 5000;

std::vector<IndicatorSpec> five_specs() {
    return {spec::Sma{20, PriceSource::Close}, spec::Ema{20, PriceSource::Close},
            spec::Boll{20, 2.0, PriceSource::Close}, spec::Atr{14}, spec::Supertrend{10, 3.0}};
}

// 50,000 closed crypto minutes in the store; sessions show the newest 45,000 with five
// indicators and their columns, as a computed chart holds them.
std::vector<Bar> earlier_minutes() {
    std::vector<Bar> bars;
    const std::int64_t first = 1'690'000'000'000 - 1'690'000'000'000 % 60000;
    for (std::size_t i = 0; i < kHeld + kPage; ++i) {
        const double p = 100.0 + static_cast<double>(i % 97) + 0.01 * static_cast<double>(i % 13);
        bars.push_back(Bar{first + static_cast<std::int64_t>(i) * 60000, p, p + 1, p - 1, p + 0.5, 10.0});
    }
    return bars;
}

struct EarlierChart : nuvor_bench::StoredMinuteChart {
    EarlierChart() : StoredMinuteChart(earlier_minutes()) {}

    // A fresh session of the newest 45,000 bars with the five indicators.
    chart::ChartSessionHandle install() {
        const auto token = state->chart_sessions.begin_load("main-pane", state->next_id);
        chart::PreparedHistory h;
        h.symbol = btc;
        h.timeframe = kx_model::Timeframe::M1;
        h.bars.assign(bars.begin() + kPage, bars.end());
        h.raw_bars = h.bars;
        h.meta.set_source("bench");
        (void)state->chart_sessions.install_history("main-pane", token, std::move(h));
        auto handle = *state->chart_sessions.pane_handle("main-pane");
        std::lock_guard lock(handle->mu);
        for (const auto& s : five_specs())
            handle->session.indicators.emplace_back(
                *IndicatorRegistry::with_context(s, Market::Crypto, std::nullopt));
        chart::rebuild_indicator_columns(handle->session);
        return handle;
    }

    std::size_t page() {
        nuvor_desktop::EarlierRequest request;
        request.symbol = "CRYPTO:BINANCE:BTCUSDT";
        request.timeframe = kx_model::Timeframe::M1;
        request.limit = kPage;
        request.accept_compression = true;
        auto out = kx_datahub::rt::block_on(runtime, nuvor_desktop::earlier_bars(state, request));
        return out ? out->size() : 0;
    }
};

// Takes the session's mutex every 50 µs and remembers the longest wait for it: how long
// someone else held the lock at a stretch, less at most the 50 µs between two tries. The
// thread asks for real-time scheduling, so that its wake-up after the lock is released is not
// delayed by a loaded machine; it sleeps between tries, so it takes no core from the page.
class LockWatch {
public:
    explicit LockWatch(std::mutex& mu) : mu_(mu), thread_([this] { run(); }) {
        sched_param param{};
        param.sched_priority = 1;
        realtime_ = pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param) == 0;
    }
    ~LockWatch() {
        stop_ = true;
        thread_.join();
    }
    bool realtime() const { return realtime_; }
    double longest_ms() const { return static_cast<double>(longest_ns_.load()) / 1e6; }

private:
    void run() {
        while (!stop_) {
            const auto t0 = Clock::now();
            mu_.lock();
            const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
            mu_.unlock();
            longest_ns_ = std::max<std::int64_t>(longest_ns_, waited.count());
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    std::mutex& mu_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> longest_ns_{0};
    bool realtime_ = false;
    std::thread thread_;
};

void BM_ChartEarlierPage_45000_5000_5(benchmark::State& state) {
    EarlierChart chart;
    std::vector<double> samples;
    double longest_hold = 0;
    bool realtime = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto handle = chart.install();
        state.ResumeTiming();
        double hold = 0;
        const auto t0 = Clock::now();
        std::size_t size = 0;
        {
            LockWatch watch(handle->mu);
            size = chart.page();
            hold = watch.longest_ms();
            realtime = realtime && watch.realtime();
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        longest_hold = std::max(longest_hold, hold);
        if (size <= 48)
            state.SkipWithError("no page");
        std::lock_guard lock(handle->mu);
        if (handle->session.bars.size() != kHeld + kPage)
            state.SkipWithError("the page was not merged");
    }
    state.counters["p95_ms"] = nuvor_bench::p95(std::move(samples));
    state.counters["max_lock_hold_ms"] = longest_hold;
    state.counters["watch_realtime"] = realtime ? 1 : 0;
}

// The bars alone: a copy of both 45,000-bar lists with the page in front, and its KXB1 block.
void BM_ChartEarlierPlainMerge_45000_5000(benchmark::State& state) {
    EarlierChart chart;
    const std::vector<Bar> held(chart.bars.begin() + kPage, chart.bars.end());
    const std::vector<Bar> page(chart.bars.begin(), chart.bars.begin() + kPage);
    nuvor_bench::timed_p95(state, [&] {
        std::vector<Bar> shown = held;
        std::vector<Bar> raw = held;
        shown.insert(shown.begin(), page.begin(), page.end());
        raw.insert(raw.begin(), page.begin(), page.end());
        auto block = kx_model::encode_bar_snapshot(page, 0);
        benchmark::DoNotOptimize(shown);
        benchmark::DoNotOptimize(raw);
        benchmark::DoNotOptimize(block);
    });
}

// The five indicators over the 50,000 bars, the floor of the recomputation.
void BM_ChartEarlierIndicatorsOnly_50000_5(benchmark::State& state) {
    EarlierChart chart;
    nuvor_bench::timed_p95(state, [&] {
        for (const auto& s : five_specs()) {
            StreamingIndicatorSession session(
                *IndicatorRegistry::with_context(s, Market::Crypto, std::nullopt));
            auto columns = session.init_columns_from_bars(chart.bars, false);
            benchmark::DoNotOptimize(columns);
        }
    });
}

} // namespace

BENCHMARK(BM_ChartEarlierPage_45000_5000_5)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_ChartEarlierPlainMerge_45000_5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChartEarlierIndicatorsOnly_50000_5)->Unit(benchmark::kMillisecond);
