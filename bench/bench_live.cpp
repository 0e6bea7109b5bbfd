// Live fan-out beside its baseline, in the same run.
//
//   BM_LiveFanOut / BM_MutexQueueFanOut: one upstream to 100 and to 1,000 chart subscribers (the
//     argument). 6,000 bar updates at 200 per second for 30 seconds, as the target is set. Counters
//     p50_ms, p99_ms and max_ms are the delay from the adapter's enqueue until the last of the
//     subscribers' readers has taken the event from its queue; lag_reports counts the pumps' lag warnings
//     (target at both sizes: p99 at most 2 ms, no lag report); cpu_ms_per_event is the processor time of
//     every thread of the process over the replay, per event (at 200 events per second two processors give 10
//     ms per event); wake_late_p99_ms is how late the replay's own thread woke for the events it slept for
//     (p99), the machine's delay in waking a thread at the time, a floor under every delay of the same run;
//     steal_pct is the share of the time of the processors the process may run on that the virtual
//     machine's host gave to others over the replay (0 on bare metal), which holds up whatever work
//     those processors had at the time; probe_p50_us and probe_p99_us are the processor time (of its
//     own thread, so not the time it waited for a processor) that a fixed piece of arithmetic takes
//     on the replay's thread right after each push, while the event's work runs: how much this
//     machine's own speed varies from one event to the next, beside the same events' delays;
//     line_transfer_ns and cold_load_ns (the live path only, measured before its replay) are what
//     this machine's memory asks of every delivery: the time a cache line takes to pass from one of
//     the process's processors to another, and the time of a load from memory the caches do not
//     hold, through as much memory as the subscriptions take (8 KiB each). The
//     baseline pushes the same events into one mutex-guarded queue per subscriber, read by a thread
//     each.
//   BM_RuntimeQueueFanOut: the same queues and readers at 1,000, filled by one task straight from the
//     feed, without the hub: every try_send wakes its reader with a post of its own, and the one task
//     that makes them all falls behind the feed (what the hub's batched wake-ups are for).
//   BM_StrandResumptionFloor: the floor that the runtime's design sets under the live path at both sizes:
//     Asio's own coroutines on strands of their own, a pump and a reader per subscriber, on as many
//     workers, each resumed once per event in batches without any of the runtime's primitives or the
//     hub's work; the same counters as BM_LiveFanOut (but the lag reports and the memory floors).
//   BM_LiveSubscriptionMemory: heap bytes (allocator bytes in use) and resident bytes per chart
//     subscription joining one upstream, over 100 and 1,000 subscriptions, with no events queued
//     (target: at most 64 KiB).

#include "bench_timing.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/worker_executor.hpp"
#include "kx_model/diagnostics.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace asio = boost::asio;
using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::Timeframe;
using Clock = std::chrono::steady_clock;

constexpr int events = 6000;
// The live path's worker threads, and the floor's.
constexpr unsigned workers = 4;
constexpr auto spacing = std::chrono::microseconds(5000); // 200 events per second
const std::int64_t bar_time = 1'709'733'600'000;

const kx_model::SymbolId& btc() {
    static const kx_model::SymbolId id = *kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT");
    return id;
}

// The replay's event number `seq`: an update of one minute bar whose close carries the number.
InternalMarketEvent bar_event(int seq) {
    return InternalMarketEvent::BarUpdated{btc(), Timeframe::M1, Bar{bar_time, 1, 1e9, 0, double(seq), 1}};
}

std::int64_t ns_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t now_ns() {
    return ns_of(Clock::now());
}

// Arrival bookkeeping: the latest arrival per event, and how many deliveries there were.
struct Arrivals {
    explicit Arrivals(int subscribers) : subscribers(subscribers) {}
    const int subscribers;
    std::vector<std::atomic<std::int64_t>> last = std::vector<std::atomic<std::int64_t>>(events);
    std::atomic<long> deliveries{0};

    void arrived(int seq) {
        const std::int64_t t = now_ns();
        std::int64_t seen = last[seq].load();
        while (seen < t && !last[seq].compare_exchange_weak(seen, t)) {
        }
        ++deliveries;
    }
    // An event taken by a reader: the replay's updates are counted by the number in their close.
    void arrived(const InternalMarketEvent& e) {
        if (const auto* u = e.get_if<InternalMarketEvent::BarUpdated>()) {
            arrived(static_cast<int>(u->bar.close));
        }
    }
    bool all_in() const { return deliveries.load() >= static_cast<long>(events) * subscribers; }
};

// The process's processor time so far, in milliseconds (every thread, user and system).
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * p))];
}

// Clock ticks of the processors this process may run on, from /proc/stat: all of them, and those
// the host of a virtual machine took for others (steal).
struct CpuTicks {
    long long total = 0;
    long long steal = 0;
};

CpuTicks cpu_ticks() {
    CpuTicks t;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return t;
    }
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        // "cpuN user nice system idle iowait irq softirq steal ..."
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 ||
            !std::isdigit(static_cast<unsigned char>(line[3]))) {
            continue;
        }
        std::istringstream fields(line.substr(3));
        int cpu = -1;
        long long v[8] = {};
        fields >> cpu;
        for (long long& x : v) {
            fields >> x;
        }
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
            continue;
        }
        for (long long x : v) {
            t.total += x;
        }
        t.steal += v[7];
    }
    return t;
}

// The calling thread's own processor time, in nanoseconds.
std::int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A fixed chain of dependent multiply-adds on registers (about 20 µs on a 2.6 GHz core): no memory,
// no lock and no system call, so its processor time is the processor's own speed at the time.
// Returns that time in µs.
double speed_probe_us() {
    static volatile std::uint64_t sink = 0;
    const std::int64_t t0 = thread_cpu_ns();
    std::uint64_t x = sink + 1;
    for (int i = 0; i < 20'000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    sink = x;
    return static_cast<double>(thread_cpu_ns() - t0) / 1e3;
}

// The first two processors this process may run on (0 and 1 when it cannot tell).
std::pair<int, int> two_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
            if (CPU_ISSET(c, &allowed)) {
                cpus.push_back(c);
            }
        }
    }
    return cpus.size() == 2 ? std::pair{cpus[0], cpus[1]} : std::pair{0, 1};
}

void pin_to(std::thread::native_handle_type thread, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(thread, sizeof one, &one);
}

// Half the round trip of a flag that two threads, pinned to two of the process's processors, hand
// back and forth: one cache line's passage between processors (ns).
double line_transfer_ns() {
    constexpr int rounds = 200'000;
    alignas(64) std::atomic<int> flag{0};
    const auto [here, there] = two_processors();
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            while (flag.load(std::memory_order_acquire) != 2 * i + 1) {
            }
            flag.store(2 * i + 2, std::memory_order_release);
        }
    });
    pin_to(other.native_handle(), there);
    cpu_set_t before;
    pthread_getaffinity_np(pthread_self(), sizeof before, &before);
    pin_to(pthread_self(), here);
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        flag.store(2 * i + 1, std::memory_order_release);
        while (flag.load(std::memory_order_acquire) != 2 * i + 2) {
        }
    }
    const auto t1 = Clock::now();
    other.join();
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds / 2;
}

// The time of one load in a chain of dependent loads that visits every cache line of a `bytes`
// buffer once, in a random order (ns): memory that the caches hold only as far as it fits them.
double cold_load_ns(std::size_t bytes) {
    constexpr std::size_t line = 64;
    constexpr std::size_t stride = line / sizeof(std::size_t);
    const std::size_t lines = std::max<std::size_t>(bytes / line, 2);
    std::vector<std::size_t> order(lines);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::uint64_t seed = 88172645463325252ULL;
    for (std::size_t i = lines - 1; i > 0; --i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        std::swap(order[i], order[seed % (i + 1)]);
    }
    // Each line holds the index of the next one to load.
    std::vector<std::size_t> next(lines * stride);
    for (std::size_t i = 0; i < lines; ++i) {
        next[order[i] * stride] = order[(i + 1) % lines] * stride;
    }
    const std::size_t loads = std::max<std::size_t>(lines * 4, 1'000'000);
    std::size_t at = order[0] * stride;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < loads; ++i) {
        at = next[at];
    }
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(at);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(loads);
}

// The enqueue instant of every event, how late the replay woke for those it slept for (ms), the
// speed probe's time after each push (µs), and the processors' ticks before and after the replay.
struct Replayed {
    std::vector<std::int64_t> pushed;
    std::vector<double> late_ms;
    std::vector<double> probe_us;
    CpuTicks before;
    CpuTicks after;
};

// `cpu_start`: the processor time when the replay began.
void report(benchmark::State& state, const Replayed& replayed, const Arrivals& arrivals, double cpu_start) {
    std::vector<double> ms;
    for (int i = 0; i < events; ++i) {
        ms.push_back(static_cast<double>(arrivals.last[i].load() - replayed.pushed[i]) / 1e6);
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["cpu_ms_per_event"] = (cpu_ms() - cpu_start) / events;
    state.counters["wake_late_p99_ms"] = percentile(replayed.late_ms, 0.99);
    state.counters["probe_p50_us"] = percentile(replayed.probe_us, 0.50);
    state.counters["probe_p99_us"] = percentile(replayed.probe_us, 0.99);
    const long long ticks = replayed.after.total - replayed.before.total;
    state.counters["steal_pct"] =
        ticks > 0 ? 100.0 * static_cast<double>(replayed.after.steal - replayed.before.steal) / ticks : 0;
}

// Sends `push(i)` for every event on the replay's schedule.
template <class F>
Replayed replay(F push) {
    Replayed r{std::vector<std::int64_t>(events), {}, {}, cpu_ticks(), {}};
    const auto start = Clock::now();
    for (int i = 0; i < events; ++i) {
        const auto due = start + i * spacing;
        // A replay that is behind its schedule (its pushes take longer than the spacing) does not
        // sleep, and its lateness is no wake-up's.
        const bool sleeps = Clock::now() < due;
        std::this_thread::sleep_until(due);
        const auto woke = Clock::now();
        r.pushed[i] = ns_of(woke);
        if (sleeps) {
            r.late_ms.push_back(std::chrono::duration<double, std::milli>(woke - due).count());
        }
        push(i);
        r.probe_us.push_back(speed_probe_us());
    }
    r.after = cpu_ticks();
    return r;
}

template <class F>
void wait_until(F done) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct LiveHub {
    testkit::TempDir dir;
    rt::Runtime runtime{rt::RuntimeOptions{workers, 2}};
    std::shared_ptr<testkit::FakeAdapter> adapter = std::make_shared<testkit::FakeAdapter>("bench");
    std::shared_ptr<dh::UnifiedDataHub> hub;

    LiveHub() {
        auto caps = adapter->capabilities();
        caps.markets = {kx_model::Market::Crypto};
        caps.enabled_by_default = true;
        adapter->set_capabilities(caps);
        dh::AdapterRegistry registry;
        registry.register_adapter(adapter, {{kx_model::Market::Crypto, "BINANCE"}});
        auto store = *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
        hub = dh::UnifiedDataHub::create(std::move(registry), store, runtime.executor());
    }

    std::pair<dh::HubSubscription, rt::Receiver<InternalMarketEvent>> chart() {
        auto [tx, rx] = rt::channel<InternalMarketEvent>(dh::Subscriber::chart_capacity);
        auto sub = rt::block_on(runtime, hub->subscribe_after_snapshot(btc(), Timeframe::M1,
                                                                       kx_model::AdjustmentMode::None,
                                                                       std::move(tx), std::nullopt));
        return {std::move(*sub), std::move(rx)};
    }
};

rt::Task<void> drain(rt::Receiver<InternalMarketEvent> rx, Arrivals* arrivals) {
    for (;;) {
        auto next = rx.recv();
        auto e = co_await std::move(next);
        if (!e) {
            co_return;
        }
        arrivals->arrived(*e);
    }
}

void BM_LiveFanOut(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        LiveHub live;
        std::atomic<int> lag_reports{0};
        kx_model::set_diag_capture([&](std::string_view) { ++lag_reports; });
        Arrivals arrivals(subscribers);
        std::vector<dh::HubSubscription> subs;
        for (int i = 0; i < subscribers; ++i) {
            auto [sub, rx] = live.chart();
            subs.push_back(std::move(sub));
            rt::spawn_detached(live.runtime, drain(std::move(rx), &arrivals));
        }
        state.counters["line_transfer_ns"] = line_transfer_ns();
        state.counters["cold_load_ns"] = cold_load_ns(static_cast<std::size_t>(subscribers) * 8 * 1024);
        const double cpu_start = cpu_ms();
        auto replayed = replay([&](int i) {
            const InternalMarketEvent e = bar_event(i);
            while (live.adapter->push(e) != 1) {
                std::this_thread::yield();
            }
        });
        wait_until([&] { return arrivals.all_in(); });
        report(state, replayed, arrivals, cpu_start);
        state.counters["lag_reports"] = lag_reports.load();
        state.counters["delivered"] = static_cast<double>(arrivals.deliveries.load());
        kx_model::set_diag_capture({});
        subs.clear();
    }
}
BENCHMARK(BM_LiveFanOut)->Arg(100)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

struct MutexQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<InternalMarketEvent> items;
    bool closed = false;
};

void BM_MutexQueueFanOut(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Arrivals arrivals(subscribers);
        std::vector<std::unique_ptr<MutexQueue>> queues;
        std::vector<std::thread> readers;
        for (int i = 0; i < subscribers; ++i) {
            queues.push_back(std::make_unique<MutexQueue>());
            readers.emplace_back([q = queues.back().get(), &arrivals] {
                for (;;) {
                    std::unique_lock lock(q->mu);
                    q->cv.wait(lock, [&] { return q->closed || !q->items.empty(); });
                    if (q->items.empty()) {
                        return;
                    }
                    InternalMarketEvent e = std::move(q->items.front());
                    q->items.pop_front();
                    lock.unlock();
                    arrivals.arrived(e);
                }
            });
        }
        const double cpu_start = cpu_ms();
        auto replayed = replay([&](int i) {
            const InternalMarketEvent e = bar_event(i);
            for (auto& q : queues) {
                {
                    std::lock_guard lock(q->mu);
                    q->items.push_back(e);
                }
                q->cv.notify_one();
            }
        });
        wait_until([&] { return arrivals.all_in(); });
        report(state, replayed, arrivals, cpu_start);
        state.counters["delivered"] = static_cast<double>(arrivals.deliveries.load());
        for (auto& q : queues) {
            {
                std::lock_guard lock(q->mu);
                q->closed = true;
            }
            q->cv.notify_one();
        }
        for (auto& r : readers) {
            r.join();
        }
    }
}
BENCHMARK(BM_MutexQueueFanOut)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The events of the feed, put into every queue of `queues` by one task, as the hub's upstream task
// receives them.
rt::Task<void> relay(rt::Receiver<InternalMarketEvent> feed,
                     std::vector<rt::Sender<InternalMarketEvent>> queues) {
    for (;;) {
        auto next = feed.recv();
        auto e = co_await std::move(next);
        if (!e) {
            co_return;
        }
        for (const auto& q : queues) {
            (void)q.try_send(*e);
        }
    }
}

// The same events, queues and readers as BM_LiveFanOut, but one task puts each event straight into
// every subscriber's queue (no hub, no pumps), so each event still wakes every parked reader, one
// post each.
void BM_RuntimeQueueFanOut(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Arrivals arrivals(subscribers);
        rt::Runtime runtime{rt::RuntimeOptions{workers, 2}};
        std::vector<rt::Sender<InternalMarketEvent>> queues;
        for (int i = 0; i < subscribers; ++i) {
            auto [tx, rx] = rt::channel<InternalMarketEvent>(dh::Subscriber::chart_capacity);
            queues.push_back(std::move(tx));
            rt::spawn_detached(runtime, drain(std::move(rx), &arrivals));
        }
        auto [feed_tx, feed_rx] = rt::channel<InternalMarketEvent>(256);
        rt::spawn_detached(runtime, relay(std::move(feed_rx), std::move(queues)));
        const double cpu_start = cpu_ms();
        auto replayed = replay([&](int i) {
            const InternalMarketEvent e = bar_event(i);
            while (feed_tx.try_send(e) != rt::TrySend::Sent) {
                std::this_thread::yield();
            }
        });
        wait_until([&] { return arrivals.all_in(); });
        report(state, replayed, arrivals, cpu_start);
        state.counters["delivered"] = static_cast<double>(arrivals.deliveries.load());
    }
}
BENCHMARK(BM_RuntimeQueueFanOut)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor that the runtime's design sets under the live path: Asio's own coroutines on strands,
// two of them per subscriber as the hub has (the subscriber's pump and its queue's reader), on the
// same number of workers, with none of the runtime's primitives and no work of the hub. Each is
// parked in a slot of its own (a lock, a flag and the coroutine's handler) and resumed by the
// wake-up of its slot, on a strand of its own as the runtime's tasks are. Every event wakes the pumps in
// batches of 64, posted one function per batch (as the upstream's fan-out does); a pump copies the event into
// its reader's queue, and the batch's function then wakes the readers it gathered on its own thread, so that
// both resumptions of a delivery run there, one after another, with no further post or woken thread. A reader
// takes the event and records its arrival as the live path's readers do.
struct FloorSlot {
    std::mutex mu;
    bool pending = false; // woken while its coroutine was not parked
    std::optional<asio::any_completion_handler<void()>> parked;
};

struct FloorSubscriber {
    FloorSlot pump;
    FloorSlot reader;
    std::deque<std::shared_ptr<const InternalMarketEvent>> upstream; // under pump.mu
    std::deque<InternalMarketEvent> queued;                          // under reader.mu
};

auto floor_park(FloorSlot& slot) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&slot](auto handler) {
            std::unique_lock lock(slot.mu);
            if (slot.pending) {
                slot.pending = false;
                lock.unlock();
                std::move(handler)();
                return;
            }
            slot.parked.emplace(std::move(handler));
        },
        asio::use_awaitable);
}

// Resumes the slot's coroutine on its strand, on this thread when the strand is free; `fill` runs
// under the slot's lock.
template <class Fill>
void floor_wake(FloorSlot& slot, Fill fill) {
    std::optional<asio::any_completion_handler<void()>> parked;
    {
        std::lock_guard lock(slot.mu);
        fill();
        if (slot.parked) {
            parked.swap(slot.parked);
        } else {
            slot.pending = true;
        }
    }
    if (parked) {
        asio::dispatch(std::move(*parked));
    }
}

thread_local std::vector<FloorSubscriber*> floor_gathered;

// A strand of its own, on the workers' executor without its count of outstanding work: what the
// runtime gives every task.
asio::any_io_executor task_strand(asio::io_context& io) {
    return asio::make_strand(rt::detail::WorkerExecutor(io.get_executor()));
}

asio::awaitable<void> floor_pump(FloorSubscriber* sub) {
    for (;;) {
        co_await floor_park(sub->pump);
        for (;;) {
            std::shared_ptr<const InternalMarketEvent> e;
            {
                std::lock_guard lock(sub->pump.mu);
                if (sub->upstream.empty()) {
                    break;
                }
                e = std::move(sub->upstream.front());
                sub->upstream.pop_front();
            }
            {
                std::lock_guard lock(sub->reader.mu);
                sub->queued.push_back(*e);
            }
            floor_gathered.push_back(sub);
        }
    }
}

asio::awaitable<void> floor_reader(FloorSubscriber* sub, Arrivals* arrivals) {
    for (;;) {
        co_await floor_park(sub->reader);
        for (;;) {
            std::optional<InternalMarketEvent> e;
            {
                std::lock_guard lock(sub->reader.mu);
                if (sub->queued.empty()) {
                    break;
                }
                e.emplace(std::move(sub->queued.front()));
                sub->queued.pop_front();
            }
            arrivals->arrived(*e);
        }
    }
}

void BM_StrandResumptionFloor(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Arrivals arrivals(subscribers);
        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        std::vector<std::unique_ptr<FloorSubscriber>> subs;
        for (int i = 0; i < subscribers; ++i) {
            subs.push_back(std::make_unique<FloorSubscriber>());
            asio::co_spawn(task_strand(io), floor_pump(subs.back().get()), asio::detached);
            asio::co_spawn(task_strand(io), floor_reader(subs.back().get(), &arrivals), asio::detached);
        }
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < workers; ++i) {
            threads.emplace_back([&io] { io.run(); });
        }
        const double cpu_start = cpu_ms();
        auto replayed = replay([&](int i) {
            auto e = std::make_shared<const InternalMarketEvent>(bar_event(i));
            for (std::size_t at = 0; at < subs.size(); at += 64) {
                asio::post(io, [&subs, at, e] {
                    const std::size_t end = std::min(subs.size(), at + 64);
                    for (std::size_t k = at; k < end; ++k) {
                        FloorSubscriber& sub = *subs[k];
                        floor_wake(sub.pump, [&] { sub.upstream.push_back(e); });
                    }
                    std::vector<FloorSubscriber*> gathered;
                    gathered.swap(floor_gathered);
                    for (FloorSubscriber* sub : gathered) {
                        floor_wake(sub->reader, [] {});
                    }
                });
            }
        });
        wait_until([&] { return arrivals.all_in(); });
        report(state, replayed, arrivals, cpu_start);
        state.counters["delivered"] = static_cast<double>(arrivals.deliveries.load());
        io.stop();
        for (auto& t : threads) {
            t.join();
        }
        // The parked handlers go with their slots, and with them the suspended coroutines.
        subs.clear();
    }
}
BENCHMARK(BM_StrandResumptionFloor)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Bytes the allocator has handed out and not had back, the large blocks it maps included.
double heap_in_use() {
    const auto info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// The process's resident bytes.
double resident() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    double rss = 0;
    statm >> pages >> rss;
    return rss * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_LiveSubscriptionMemory(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        LiveHub live;
        // The upstream itself is opened by the first subscription, outside the measure.
        auto first = live.chart();
        std::vector<std::pair<dh::HubSubscription, rt::Receiver<InternalMarketEvent>>> subs;
        subs.reserve(static_cast<std::size_t>(subscribers));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double heap_before = heap_in_use();
        const double rss_before = resident();
        for (int i = 0; i < subscribers; ++i) {
            subs.push_back(live.chart());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.counters["bytes_per_subscription"] = (heap_in_use() - heap_before) / subscribers;
        state.counters["rss_per_subscription"] = (resident() - rss_before) / subscribers;
    }
}
BENCHMARK(BM_LiveSubscriptionMemory)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
