// The hub's hot paths: taking a limiter token, fanning events out to many receivers and
// resampling bars, each beside a plain baseline.

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/broadcast.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <vector>

namespace {
namespace dh = kx_datahub;

// The static is built on the first call and kept until the process ends, so the benchmarks share
// two workers and thread start-up is not repeated in every iteration.
dh::rt::Runtime& runtime() {
    static dh::rt::Runtime rt({.workers = 2});
    return rt;
}

// --- limiter ---------------------------------------------------------------------------

void BM_LimiterAcquireNoWait(benchmark::State& state) {
    // A batch takes 100,000 tokens out of 1e15, so the bucket does not run dry and the loop
    // measures the path on which acquire has nothing to wait for.
    auto limiter = std::make_shared<dh::TokenBucketLimiter>(1e15, 1e15);
    const int batch = 100'000;
    for (auto _ : state) {
        dh::rt::block_on(runtime(),
                         [](std::shared_ptr<dh::TokenBucketLimiter> l, int n) -> dh::rt::Task<void> {
                             // A single task takes all the tokens one after another, which spreads
                             // the cost of starting it and blocking on it over 100,000
                             // acquisitions.
                             for (int i = 0; i < n; ++i) {
                                 auto op = l->acquire(dh::RequestPriority::Foreground);
                                 co_await std::move(op);
                             }
                         }(limiter, batch));
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
// The acquisitions run on the runtime's workers while the benchmark thread waits, so that thread's
// CPU time would miss them; wall time is what counts here.
BENCHMARK(BM_LimiterAcquireNoWait)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same token arithmetic under an uncontended mutex, no coroutine.
void BM_LockedCounterBaseline(benchmark::State& state) {
    std::mutex mu;
    double tokens = 1e15;
    const int batch = 100'000;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            std::lock_guard lock(mu);
            // Doubles near 1e15 lie 0.125 apart, so adding 1e-9 changes nothing and each pass
            // lowers the count by exactly one: 1e15, then 999,999,999,999,999. The addition, the
            // cap and the subtraction are still carried out, and their cost is the point.
            tokens = std::min(1e15, tokens + 1e-9) - 1.0;
            benchmark::DoNotOptimize(tokens);
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_LockedCounterBaseline)->Unit(benchmark::kMillisecond);

// --- fan-out to 100 receivers ----------------------------------------------------------

constexpr int kReceivers = 100;
constexpr int kEvents = 1000;

void BM_BroadcastFanOut(benchmark::State& state) {
    for (auto _ : state) {
        // The channel has room for all 1,000 events, because nobody reads until the last one is
        // sent. Raising kEvents raises the capacity with it; a smaller fixed capacity would not
        // hold the whole run.
        auto [tx, rx0] = dh::rt::broadcast<std::int64_t>(kEvents);
        std::vector<dh::rt::BroadcastReceiver<std::int64_t>> rxs;
        for (int r = 0; r < kReceivers; ++r) {
            // Every receiver subscribes before the first send, so that each of them sees the full
            // run of events.
            rxs.push_back(tx.subscribe());
        }
        for (int i = 0; i < kEvents; ++i) {
            tx.send(i);
        }
        std::int64_t sum = 0;
        for (auto& rx : rxs) {
            while (auto v = rx.try_recv()) {
                // The outer dereference opens the "something was there" result, the inner one the
                // event itself. Each receiver adds up 0 to 999, which is 499,500, so a complete
                // iteration ends with 49,950,000.
                sum += **v;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    // An item is one event delivered to one receiver: 100,000 per iteration, counted the same way
    // in all three fan-out benchmarks.
    state.SetItemsProcessed(state.iterations() * kEvents * kReceivers);
}
BENCHMARK(BM_BroadcastFanOut)->Unit(benchmark::kMillisecond);

// The same fan-out with every receiver a task on the runtime, woken as events arrive.
void BM_BroadcastFanOutTasks(benchmark::State& state) {
    for (auto _ : state) {
        auto [tx, rx0] = dh::rt::broadcast<std::int64_t>(kEvents);
        std::vector<dh::rt::JoinHandle<std::int64_t>> tasks;
        for (int r = 0; r < kReceivers; ++r) {
            // The lambda captures nothing and gets its receiver as a parameter, which lives in the
            // coroutine's frame. A capture would live in the temporary lambda, which is gone after
            // this statement while the task still runs.
            tasks.push_back(dh::rt::spawn(
                runtime(), [](dh::rt::BroadcastReceiver<std::int64_t> rx) -> dh::rt::Task<std::int64_t> {
                    std::int64_t sum = 0;
                    for (;;) {
                        auto op = rx.recv();
                        auto v = co_await std::move(op);
                        // A result without a value ends the task, which hands back its sum. This
                        // is how it learns that the sender is gone.
                        if (!v) {
                            co_return sum;
                        }
                        sum += *v;
                    }
                }(tx.subscribe())));
        }
        for (int i = 0; i < kEvents; ++i) {
            tx.send(i);
        }
        { auto gone = std::move(tx); }
        // The scoped move above destroys the sender before these waits. Were tx left alive to the
        // end of the iteration, the tasks would stay suspended in recv() and wait() would not
        // return.
        for (auto& t : tasks) {
            benchmark::DoNotOptimize(t.wait());
        }
    }
    state.SetItemsProcessed(state.iterations() * kEvents * kReceivers);
}
BENCHMARK(BM_BroadcastFanOutTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: one locked queue per receiver, the sender pushing into each.
void BM_LockedQueuesBaseline(benchmark::State& state) {
    struct Queue {
        std::mutex mu;
        std::deque<std::int64_t> q;
    };
    for (auto _ : state) {
        // A mutex can be neither copied nor moved, so the queues are constructed in place at their
        // final number; growing the vector with push_back would not compile.
        std::vector<Queue> queues(kReceivers);
        for (int i = 0; i < kEvents; ++i) {
            for (auto& q : queues) {
                std::lock_guard lock(q.mu);
                q.q.push_back(i);
            }
        }
        std::int64_t sum = 0;
        for (auto& q : queues) {
            // The lock is taken again for every pop, as a receiver reading one event at a time
            // would do. An iteration locks 100,000 times to push and 100,100 times to drain, the
            // extra 100 being the checks that find a queue empty.
            for (;;) {
                std::lock_guard lock(q.mu);
                if (q.q.empty()) {
                    break;
                }
                sum += q.q.front();
                q.q.pop_front();
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kEvents * kReceivers);
}
BENCHMARK(BM_LockedQueuesBaseline)->Unit(benchmark::kMillisecond);

// --- resampling ------------------------------------------------------------------------

std::vector<dh::Bar> crypto_minutes(int n) {
    std::vector<dh::Bar> bars;
    bars.reserve(n);
    const std::int64_t t0 = 1'704'067'200'000; // 2024-01-01 00:00 UTC
    for (int i = 0; i < n; ++i) {
        double p = 100 + (i % 97) * 0.1;
        // The LL suffix makes the product 64 bits wide: the last of 200,000 minutes lies
        // 11,999,940,000 ms after t0, too much for a 32-bit int.
        bars.push_back({t0 + i * 60'000LL, p, p + 1, p - 1, p + 0.5, 10});
    }
    return bars;
}

// Regular-session US minutes (09:30 to 16:00 New York), weekdays of January 2024 on.
std::vector<dh::Bar> us_session_minutes(int days) {
    std::vector<dh::Bar> bars;
    std::int64_t day_open = 1'704'292'200'000; // 2024-01-03 09:30 New York (14:30 UTC)
    for (int d = 0; d < days; ++d, day_open += dh::day_ms) {
        // 390 minutes are six and a half hours. The index stops at 389, so the first day's last
        // bar is stamped 15:59 New York time and none is stamped 16:00.
        for (int m = 0; m < 390; ++m) {
            double p = 100 + (m % 37) * 0.1;
            bars.push_back({day_open + m * 60'000LL, p, p + 1, p - 1, p + 0.5, 10});
        }
    }
    return bars;
}

void BM_ResampleContinuous(benchmark::State& state) {
    // The minutes start at midnight UTC and have no gaps, so they fill exactly 40,000 five-minute
    // buckets.
    auto bars = crypto_minutes(200'000);
    for (auto _ : state) {
        auto out = dh::resample_continuous(bars, dh::Timeframe::M1, dh::Timeframe::M5,
                                           std::numeric_limits<std::int64_t>::min());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * bars.size());
}
BENCHMARK(BM_ResampleContinuous)->Unit(benchmark::kMillisecond);

void BM_ResampleEquityIntraday(benchmark::State& state) {
    auto bars = us_session_minutes(100); // January to April: one DST change inside
    for (auto _ : state) {
        auto out = dh::resample_equity_intraday(bars, 1, dh::Timeframe::M5, dh::Market::Us,
                                                std::numeric_limits<std::int64_t>::min());
        benchmark::DoNotOptimize(out.data());
    }
    // The input here is 100 times 390, or 39,000 bars, against 200,000 in the other two resampling
    // runs. Compare them by input bars per second, not by time per iteration.
    state.SetItemsProcessed(state.iterations() * bars.size());
}
BENCHMARK(BM_ResampleEquityIntraday)->Unit(benchmark::kMillisecond);

// Baseline: a plain fixed-size fold of every five bars, no calendar and no checks.
void BM_FoldFiveBaseline(benchmark::State& state) {
    auto bars = crypto_minutes(200'000);
    for (auto _ : state) {
        std::vector<dh::Bar> out;
        out.reserve(bars.size() / 5);
        // The condition admits only full groups of five, so a shorter tail would be left out. With
        // 200,000 bars the last group starts at 199,995 and nothing is dropped.
        for (std::size_t i = 0; i + 5 <= bars.size(); i += 5) {
            // The first bar's time serves as the bucket's time, which holds only because the
            // series starts on a five-minute boundary and has no gaps. The subspan is a view, so
            // no input bars are copied.
            out.push_back(dh::aggregate_at(bars[i].time, std::span<const dh::Bar>(bars).subspan(i, 5)));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * bars.size());
}
BENCHMARK(BM_FoldFiveBaseline)->Unit(benchmark::kMillisecond);

} // namespace
