// The history side of the hub beside its baselines, in the same run.
//
//   BM_FlightJoiners1000 / BM_UnsharedProviderCalls1000: 1,000 concurrent callers of one series
//     through one history flight (counter provider_calls: exactly 1 per iteration) against 1,000
//     callers each asking the provider themselves.
//   BM_RemoteHistoryPage5000 / BM_StoreMergePage5000: one 5,000-bar provider page fetched,
//     checked and merged into a WAL database file (target: at most 50 ms) against the store's
//     merge of the same page alone.
//   BM_HistorySuffixUs50000 / BM_ConsecutiveScan50000: the gap-free tail of 50,000 US one-minute
//     bars (target: at most 5 ms) against a plain scan for exactly adjacent bars.
//   BM_FetchBarsCached5000 / BM_StoreLoadBars5000: a cache-served fetch_bars of 5,000 bars from a
//     database file (counter p95_ms, target: at most 40 ms) against the store's read of the same
//     rows (counter p95_ms).
//   BM_VwapSeedCrypto1439 / BM_StoreReadSeedBars1439: the VWAP day seed of a crypto one-minute
//     chart whose first bar is at 23:59 UTC, from a warm cache (counter p95_ms), against the
//     store's read of the same 1,439 bars (counter p95_ms).
//   BM_VolumeReconcileHub50000 / BM_VolumeReconcilePure50000: the hub's minute-volume repair of
//     50,000 minutes whose parents hold all five children, so no store read runs (target: at most
//     10 ms), against the pure per-bucket repair of the same minutes.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_timing.hpp"
#include <date/date.h>
#include <date/tz.h>

#include "kx_datahub/history/fetch.hpp"
#include "kx_datahub/history/flight.hpp"
#include "kx_datahub/history/gaps.hpp"
#include "kx_datahub/history/vwap_seed.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace dh = kx_datahub;
using kx_model::Bar;
using kx_model::Market;
using kx_model::Timeframe;

constexpr std::int64_t kMin = 60'000;

const kx_model::SymbolId kBtc = *kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT");
const kx_model::SymbolId kAapl = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");

std::vector<Bar> minutes(std::int64_t first, std::size_t n) {
    std::vector<Bar> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double p = 100.0 + static_cast<double>(i % 97);
        out.push_back(Bar{first + static_cast<std::int64_t>(i) * kMin, p, p + 1, p - 1, p + 0.5, 10.0});
    }
    return out;
}

// Regular-session minutes (09:30 to 16:00 New York) of consecutive weekdays.
std::vector<Bar> us_session_minutes(std::size_t n) {
    using namespace date;
    const time_zone* ny = locate_zone("America/New_York");
    std::vector<Bar> out;
    out.reserve(n);
    sys_days day = sys_days(year(2023) / January / 2);
    while (out.size() < n) {
        if (weekday(day) != Saturday && weekday(day) != Sunday) {
            auto open = ny->to_sys(local_days(day.time_since_epoch()) + std::chrono::hours(9) +
                                       std::chrono::minutes(30),
                                   choose::earliest);
            const std::int64_t t0 =
                std::chrono::duration_cast<std::chrono::milliseconds>(open.time_since_epoch()).count();
            for (int m = 0; m < 390 && out.size() < n; ++m)
                out.push_back(Bar{t0 + m * kMin, 10, 11, 9, 10.5, 1});
        }
        day += days(1);
    }
    return out;
}

// A hub over a database file with one fake crypto adapter.
struct HistoryBench {
    testkit::TempDir dir;
    dh::rt::Runtime runtime{dh::rt::RuntimeOptions{2, 2}};
    std::shared_ptr<kx_storage::SqliteStore> store =
        *kx_storage::SqliteStore::open_file(dir / "bench.sqlite");
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000);
    std::shared_ptr<testkit::FakeAdapter> adapter = std::make_shared<testkit::FakeAdapter>("bench", clock);
    std::shared_ptr<dh::UnifiedDataHub> hub;

    HistoryBench() {
        auto caps = adapter->capabilities();
        caps.markets = {Market::Crypto};
        caps.enabled_by_default = true;
        caps.max_bars_per_request = 5000;
        caps.rate_limit_capacity = 1e9;
        caps.rate_limit_refill_per_sec = 1e9;
        adapter->set_capabilities(caps);
        dh::AdapterRegistry r;
        r.register_adapter(adapter, {{Market::Crypto, "BINANCE"}});
        hub = dh::UnifiedDataHub::create(std::move(r), store, runtime.executor(), clock);
    }
};

void BM_FlightJoiners1000(benchmark::State& state) {
    HistoryBench b;
    b.adapter->set_bars(minutes(1'699'000'000'000 - 1'699'000'000'000 % kMin, 300));
    std::int64_t start = 1'690'000'000'000;
    int calls = 0;
    for (auto _ : state) {
        const int before = b.adapter->fetch_count();
        // A new key each round: a fresh flight that every caller joins before it starts.
        dh::BarRequest request{kBtc, Timeframe::M1, 100, --start, std::nullopt};
        std::vector<dh::rt::JoinHandle<dh::HubResult<std::vector<Bar>>>> handles;
        handles.reserve(1000);
        std::vector<std::shared_ptr<dh::history::HistoryFlight>> flights;
        for (int i = 0; i < 1000; ++i)
            flights.push_back(b.hub->history_flight(*b.adapter, request, dh::RequestPriority::Foreground));
        for (int i = 0; i < 1000; ++i)
            handles.push_back(
                dh::rt::spawn(b.runtime, b.hub->remote_history(request, b.adapter, flights[i])));
        for (auto& h : handles)
            benchmark::DoNotOptimize(h.wait());
        calls += b.adapter->fetch_count() - before;
    }
    state.counters["provider_calls"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FlightJoiners1000)->Unit(benchmark::kMillisecond);

dh::rt::Task<dh::HubResult<dh::ObservedHistory>> ask(std::shared_ptr<testkit::FakeAdapter> adapter,
                                                     dh::BarRequest request) {
    auto op = adapter->history_observation(std::move(request));
    co_return co_await std::move(op);
}

void BM_UnsharedProviderCalls1000(benchmark::State& state) {
    HistoryBench b;
    b.adapter->set_bars(minutes(1'699'000'000'000 - 1'699'000'000'000 % kMin, 300));
    for (auto _ : state) {
        dh::BarRequest request{kBtc, Timeframe::M1, 100, std::nullopt, std::nullopt};
        std::vector<dh::rt::JoinHandle<dh::HubResult<dh::ObservedHistory>>> handles;
        handles.reserve(1000);
        for (int i = 0; i < 1000; ++i)
            handles.push_back(dh::rt::spawn(b.runtime, ask(b.adapter, request)));
        for (auto& h : handles)
            benchmark::DoNotOptimize(h.wait());
    }
}
BENCHMARK(BM_UnsharedProviderCalls1000)->Unit(benchmark::kMillisecond);

void BM_RemoteHistoryPage5000(benchmark::State& state) {
    HistoryBench b;
    const std::int64_t first = 1'690'000'000'000 - 1'690'000'000'000 % kMin;
    std::int64_t shift = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // New rows each round, so every round writes 5,000 bars.
        b.adapter->set_bars(minutes(first + shift, 5000));
        shift += 5000 * kMin;
        dh::BarRequest request{kBtc, Timeframe::M1, 5000, std::nullopt, std::nullopt};
        auto flight = b.hub->history_flight(*b.adapter, request, dh::RequestPriority::Foreground);
        state.ResumeTiming();
        auto got = dh::rt::block_on(b.runtime, b.hub->remote_history(request, b.adapter, flight));
        if (!got || got->size() != 5000)
            state.SkipWithError("page not merged");
    }
}
BENCHMARK(BM_RemoteHistoryPage5000)->Unit(benchmark::kMillisecond);

void BM_StoreMergePage5000(benchmark::State& state) {
    HistoryBench b;
    const std::int64_t first = 1'690'000'000'000 - 1'690'000'000'000 % kMin;
    std::int64_t shift = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto bars = minutes(first + shift, 5000);
        shift += 5000 * kMin;
        state.ResumeTiming();
        auto merged = b.store->merge_history_page("bench", kBtc, Timeframe::M1, bars, bars.back().time, {},
                                                  {}, 1'700'000'000'000);
        if (!merged)
            state.SkipWithError("merge failed");
    }
}
BENCHMARK(BM_StoreMergePage5000)->Unit(benchmark::kMillisecond);

void BM_HistorySuffixUs50000(benchmark::State& state) {
    const auto bars = us_session_minutes(50'000);
    testkit::FakeAdapter adapter("bench");
    for (auto _ : state) {
        auto s = dh::history::history_suffix(adapter, kAapl, Timeframe::M1, bars, std::nullopt,
                                             std::numeric_limits<std::int64_t>::max());
        if (s.start != 0)
            state.SkipWithError("unexpected gap");
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_HistorySuffixUs50000)->Unit(benchmark::kMicrosecond);

void BM_ConsecutiveScan50000(benchmark::State& state) {
    const auto bars = us_session_minutes(50'000);
    for (auto _ : state)
        benchmark::DoNotOptimize(dh::history::consecutive_bars(bars, Timeframe::M1));
}
BENCHMARK(BM_ConsecutiveScan50000)->Unit(benchmark::kMicrosecond);

using nuvor_bench::timed_p95;

// 5,000 closed crypto minutes in the store, the clock half a minute after the newest.
struct CachedSeries : HistoryBench {
    std::vector<Bar> bars = minutes(1'699'000'000'000 - 1'699'000'000'000 % kMin, 5000);
    CachedSeries() {
        (void)store->merge_history_page("bench", kBtc, Timeframe::M1, bars, bars.back().time + kMin, {}, {},
                                        0);
        clock->set_utc_ms(bars.back().time + 30'000);
    }
};

void BM_FetchBarsCached5000(benchmark::State& state) {
    CachedSeries b;
    timed_p95(state, [&] {
        auto out = dh::rt::block_on(
            b.runtime, b.hub->fetch_bars(kBtc, Timeframe::M1, 5000, kx_model::AdjustmentMode::None, false));
        if (!out || !out->from_cache || out->raw_bars.size() != 5000)
            state.SkipWithError("not served from the cache");
        benchmark::DoNotOptimize(out);
    });
}
BENCHMARK(BM_FetchBarsCached5000)->Unit(benchmark::kMillisecond);

void BM_StoreLoadBars5000(benchmark::State& state) {
    CachedSeries b;
    timed_p95(state, [&] {
        auto rows = b.store->load_bars("bench", kBtc, Timeframe::M1, 5000);
        if (!rows || rows->size() != 5000)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(rows);
    });
}
BENCHMARK(BM_StoreLoadBars5000)->Unit(benchmark::kMillisecond);

// A day of crypto minutes in the store up to 23:58 UTC, the chart's first bar at 23:59.
struct SeedDay : HistoryBench {
    static constexpr std::int64_t kMidnight = 1'699'920'000'000; // 2023-11-14 00:00 UTC
    std::vector<Bar> day = minutes(kMidnight - 60 * kMin, 1500);
    Bar first = day[60 + 1439];
    SeedDay() {
        const std::vector<Bar> held(day.begin(), day.begin() + 60 + 1439);
        (void)store->merge_history_page("bench", kBtc, Timeframe::M1, held, first.time, {}, {}, 0);
        clock->set_utc_ms(first.time + 30'000);
        adapter->set_bars(day);
    }
};

void BM_VwapSeedCrypto1439(benchmark::State& state) {
    SeedDay b;
    const auto once = [&] {
        return dh::rt::block_on(b.runtime,
                                dh::history::vwap_seed(b.hub->history_service(), kBtc, Timeframe::M1, b.first,
                                                       b.first, kx_model::AdjustmentMode::None, {}));
    };
    (void)once(); // warms the cache
    const int calls = b.adapter->history_count() + b.adapter->fetch_count();
    timed_p95(state, [&] {
        auto seed = once();
        if (!seed || !std::isfinite(seed->price_volume))
            state.SkipWithError("no seed");
        benchmark::DoNotOptimize(seed);
    });
    if (b.adapter->history_count() + b.adapter->fetch_count() != calls)
        state.SkipWithError("not served from the cache");
}
BENCHMARK(BM_VwapSeedCrypto1439)->Unit(benchmark::kMillisecond);

void BM_StoreReadSeedBars1439(benchmark::State& state) {
    SeedDay b;
    timed_p95(state, [&] {
        auto rows = b.store->load_bars_before("bench", kBtc, Timeframe::M1, b.first.time, 1439);
        if (!rows || rows->size() != 1439)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(rows);
    });
}
BENCHMARK(BM_StoreReadSeedBars1439)->Unit(benchmark::kMillisecond);

// 50,000 regular-session US minutes with one suspect minute per bucket, and their parents.
struct MinuteVolumes {
    std::vector<Bar> minutes_ = us_session_minutes(50'000);
    std::vector<Bar> parents;
    MinuteVolumes() {
        for (std::size_t i = 0; i < minutes_.size(); i += 5) {
            for (std::size_t k = 0; k < 5; ++k)
                minutes_[i + k].volume = 10;
            minutes_[i + 2].volume = 500;
            Bar p = minutes_[i];
            p.volume = 100;
            parents.push_back(p);
        }
    }
};

void BM_VolumeReconcileHub50000(benchmark::State& state) {
    HistoryBench b;
    testkit::FakeAdapter us("bench-us");
    auto caps = us.capabilities();
    caps.markets = {Market::Us};
    us.set_capabilities(caps);
    us.set_verifies_minute_volume(true);
    MinuteVolumes v;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Bar> work = v.minutes_;
        state.ResumeTiming();
        b.hub->reconcile_parents(us, kAapl, work, v.parents);
        if (work[2].volume != 60.0)
            state.SkipWithError("not repaired");
        benchmark::DoNotOptimize(work);
    }
}
BENCHMARK(BM_VolumeReconcileHub50000)->Unit(benchmark::kMillisecond);

void BM_VolumeReconcilePure50000(benchmark::State& state) {
    MinuteVolumes v;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Bar> work = v.minutes_;
        state.ResumeTiming();
        for (std::size_t i = 0; i < v.parents.size(); ++i)
            dh::volume::reconcile(std::span<Bar>(work).subspan(i * 5, 5), v.parents[i], {});
        benchmark::DoNotOptimize(work);
    }
}
BENCHMARK(BM_VolumeReconcilePure50000)->Unit(benchmark::kMillisecond);

} // namespace
