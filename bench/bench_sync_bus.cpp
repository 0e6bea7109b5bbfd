// The sync bus beside its baselines, in the same run.
//
//   BM_SyncBusTenWindows / BM_BareBroadcastTenReceivers / BM_PostPerReceiverTenReceivers: ten
//     windows subscribed, 2,000 crosshair events published at 200 per second for 10 seconds, in
//     real time (argument 5000, the µs between events), and the same count back to back
//     (argument 0; fewer than the bus holds, so no window can fall behind even while it sleeps).
//     The sync bus runs the program's path: each window subscribes through the dispatcher's
//     subscribe_sync_bus, and its forwarding task writes every event as JSON to the window's
//     channel. The bare broadcast sends the same events on a broadcast channel of the same
//     capacity to ten receiver tasks that only count them. The per-receiver baseline is the
//     wake-up the broadcast had before: the same ring, and one posted completion per parked
//     receiver on every send (a notify per receiver), each of which may wake a worker thread.
//     Counters: publish_p50_us / publish_p99_us, the time of one publish call (target: p99 at
//     most 20 µs for the sync bus); deliver_p99_ms, from the publish until the last of the ten
//     windows has the event; delivered, lost (events a window never got; target: no lag, so 0).
//     At 200 per second every publish finds the ten receivers parked: the broadcast wakes one
//     worker thread with one post, and that thread resumes the ten tasks in turn, where the
//     baseline posts ten and wakes as many threads as are idle.
//   BM_PostToIdleRuntime: the floor of any wake-up, one post of an empty function to the same
//     idle runtime per event, timed like a publish. A publish that finds a parked receiver
//     cannot cost less than this: it is what waking a sleeping thread costs the caller here.

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kx_datahub/rt/broadcast.hpp"
#include "kx_datahub/rt/notify.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/sync_bus_event.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/startup.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace rt = kx_datahub::rt;
namespace nd = nuvor_desktop;
using kx_model::SyncBusEvent;
using Clock = std::chrono::steady_clock;

constexpr int kWindows = 10;
constexpr int kEvents = 2000;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0
                     : v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// The latest arrival of each event over all windows, and how many arrivals there were.
struct Arrivals {
    std::vector<std::atomic<std::int64_t>> last = std::vector<std::atomic<std::int64_t>>(kEvents);
    std::atomic<long> deliveries{0};

    void arrived(std::size_t seq) {
        if (seq >= last.size())
            return;
        const std::int64_t t = now_ns();
        std::int64_t seen = last[seq].load();
        while (seen < t && !last[seq].compare_exchange_weak(seen, t)) {
        }
        ++deliveries;
    }
    bool all_in() const { return deliveries.load() >= static_cast<long>(kEvents) * kWindows; }
};

SyncBusEvent crosshair(int i) {
    return SyncBusEvent::CrosshairMoved{"kx-win-99",           "p1", kx_model::LinkGroup::Red,
                                        1'709'650'800'000 + i, true, 1'709'650'800'000};
}

// Publishes every event `spacing` after the one before with `publish(i)`; the publish instants
// and the time each publish call took, in µs.
template <class F>
std::pair<std::vector<std::int64_t>, std::vector<double>> replay(std::chrono::microseconds spacing,
                                                                 F publish) {
    std::vector<std::int64_t> at(kEvents);
    std::vector<double> took(kEvents);
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
        if (spacing.count() > 0)
            std::this_thread::sleep_until(start + i * spacing);
        at[i] = now_ns();
        publish(i);
        took[i] = static_cast<double>(now_ns() - at[i]) / 1e3;
    }
    return {std::move(at), std::move(took)};
}

template <class F>
void wait_until(F done) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void report(benchmark::State& state, const std::vector<std::int64_t>& at, const std::vector<double>& took,
            const Arrivals& arrivals) {
    std::vector<double> deliver_ms;
    for (int i = 0; i < kEvents; ++i) {
        if (const std::int64_t last = arrivals.last[i].load(); last > 0)
            deliver_ms.push_back(static_cast<double>(last - at[i]) / 1e6);
    }
    state.counters["publish_p50_us"] = percentile(took, 0.50);
    state.counters["publish_p99_us"] = percentile(took, 0.99);
    state.counters["deliver_p99_ms"] = percentile(deliver_ms, 0.99);
    state.counters["delivered"] = static_cast<double>(arrivals.deliveries.load());
    state.counters["lost"] =
        static_cast<double>(static_cast<long>(kEvents) * kWindows - arrivals.deliveries.load());
}

// The windows' channels: each message is a crosshair event whose "utcMs" names its sequence.
class CountingSink : public nd::ChannelSink {
public:
    explicit CountingSink(Arrivals* arrivals) : arrivals_(arrivals) {}
    bool push_channel(const std::string&, std::uint64_t, std::uint32_t, std::string json) override {
        constexpr std::string_view key = "\"utcMs\":";
        const std::size_t at = json.find(key);
        std::int64_t utc = 0;
        if (at != std::string::npos)
            std::from_chars(json.data() + at + key.size(), json.data() + json.size(), utc);
        arrivals_->arrived(static_cast<std::size_t>(utc - 1'709'650'800'000));
        return true;
    }
    void end_channel(const std::string&, std::uint64_t, std::uint32_t) override {}

private:
    Arrivals* arrivals_;
};

void BM_SyncBusTenWindows(benchmark::State& state) {
    for (auto _ : state) {
        // Outlives the runtime, whose tasks count into it.
        Arrivals arrivals;
        testkit::TempDir dir;
        rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
        auto store = *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
        auto app = nd::AppState::with_sqlite(runtime.executor(), store);
        nd::StateRegistry states;
        states.manage(app);
        auto sink = std::make_shared<CountingSink>(&arrivals);
        nd::Dispatcher dispatcher(std::shared_ptr<const nd::StateRegistry>(std::shared_ptr<void>(), &states),
                                  sink, runtime.executor());
        nd::register_core_commands(dispatcher);
        for (int w = 1; w <= kWindows; ++w) {
            const std::string window = "kx-win-" + std::to_string(w);
            std::promise<nd::IpcReply> replied;
            auto args = kx_model::json::parse(
                fmt::format(R"({{"windowId":"{}","onEvent":"__CHANNEL__:{}"}})", window, w));
            dispatcher.dispatch_or_reject(
                nd::CommandCall{"subscribe_sync_bus", std::move(*args), window,
                                [&](nd::IpcReply r) { replied.set_value(std::move(r)); }});
            if (!replied.get_future().get().ok)
                state.SkipWithError("a window could not subscribe");
        }
        wait_until([&] { return app->sync_bus->receiver_count() == kWindows; });
        auto [at, took] = replay(std::chrono::microseconds(state.range(0)),
                                 [&](int i) { app->sync_bus->publish(crosshair(i)); });
        wait_until([&] { return arrivals.all_in(); });
        report(state, at, took, arrivals);
        for (int w = 1; w <= kWindows; ++w)
            app->unregister_sync_bus_sub("kx-win-" + std::to_string(w), std::nullopt);
    }
}
// Argument: µs between two events; 5000 is 200 events per second, 0 publishes back to back.
BENCHMARK(BM_SyncBusTenWindows)
    ->Arg(5000)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

rt::Task<void> count_events(rt::BroadcastReceiver<SyncBusEvent> rx, Arrivals* arrivals) {
    for (;;) {
        auto op = rx.recv();
        auto e = co_await std::move(op);
        if (!e) {
            if (e.error().kind == rt::BroadcastError::Kind::Lagged)
                continue;
            co_return;
        }
        if (const auto* c = e->get_if<SyncBusEvent::CrosshairMoved>())
            arrivals->arrived(static_cast<std::size_t>(*c->utc_ms - 1'709'650'800'000));
    }
}

// Baseline: the same events on a bare broadcast channel to ten counting tasks.
void BM_BareBroadcastTenReceivers(benchmark::State& state) {
    for (auto _ : state) {
        Arrivals arrivals;
        rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
        auto [tx, rx0] = rt::broadcast<SyncBusEvent>(nd::StarSyncBus::kEventCapacity);
        for (int w = 0; w < kWindows; ++w)
            rt::spawn_detached(runtime, count_events(tx.subscribe(), &arrivals));
        auto [at, took] =
            replay(std::chrono::microseconds(state.range(0)), [&](int i) { tx.send(crosshair(i)); });
        wait_until([&] { return arrivals.all_in(); });
        report(state, at, took, arrivals);
        { auto gone = std::move(tx); }
    }
}
BENCHMARK(BM_BareBroadcastTenReceivers)
    ->Arg(5000)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The former wake-up: a ring under a mutex, and a notify per receiver rung after every send, so
// a send posts one completion for each receiver that is parked.
class PerReceiverFanOut {
public:
    PerReceiverFanOut() : ring_(nd::StarSyncBus::kEventCapacity) {}

    std::shared_ptr<rt::Notify> attach() {
        std::lock_guard lock(mu_);
        return wakes_.emplace_back(std::make_shared<rt::Notify>());
    }
    void send(SyncBusEvent event) {
        {
            std::lock_guard lock(mu_);
            ring_[head_ % ring_.size()] = std::move(event);
            ++head_;
        }
        for (const auto& wake : wakes_)
            wake->notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        for (const auto& wake : wakes_)
            wake->notify_one();
    }
    // The events from `next` on (none lost: the run never laps the ring); false once closed
    // and drained.
    bool take(std::uint64_t& next, std::vector<SyncBusEvent>& out) {
        std::lock_guard lock(mu_);
        for (; next < head_; ++next)
            out.push_back(ring_[next % ring_.size()]);
        return !(closed_ && out.empty());
    }

private:
    std::mutex mu_;
    std::vector<SyncBusEvent> ring_;
    std::uint64_t head_ = 0;
    bool closed_ = false;
    std::vector<std::shared_ptr<rt::Notify>> wakes_;
};

rt::Task<void> count_fanned_out(PerReceiverFanOut* fan, std::shared_ptr<rt::Notify> wake,
                                Arrivals* arrivals) {
    std::uint64_t next = 0;
    std::vector<SyncBusEvent> got;
    for (;;) {
        got.clear();
        if (!fan->take(next, got))
            co_return;
        for (const auto& e : got) {
            if (const auto* c = e.get_if<SyncBusEvent::CrosshairMoved>())
                arrivals->arrived(static_cast<std::size_t>(*c->utc_ms - 1'709'650'800'000));
        }
        if (got.empty()) {
            auto waiting = wake->notified();
            co_await std::move(waiting);
        }
    }
}

void BM_PostPerReceiverTenReceivers(benchmark::State& state) {
    for (auto _ : state) {
        Arrivals arrivals;
        PerReceiverFanOut fan;
        rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
        for (int w = 0; w < kWindows; ++w)
            rt::spawn_detached(runtime, count_fanned_out(&fan, fan.attach(), &arrivals));
        auto [at, took] =
            replay(std::chrono::microseconds(state.range(0)), [&](int i) { fan.send(crosshair(i)); });
        wait_until([&] { return arrivals.all_in(); });
        report(state, at, took, arrivals);
        fan.close();
    }
}
BENCHMARK(BM_PostPerReceiverTenReceivers)
    ->Arg(5000)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor: waking the idle runtime at all, with one empty function per event.
void BM_PostToIdleRuntime(benchmark::State& state) {
    for (auto _ : state) {
        Arrivals arrivals;
        rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
        const rt::Executor executor = runtime.executor();
        auto [at, took] = replay(std::chrono::microseconds(state.range(0)), [&](int i) {
            boost::asio::post(executor, [&arrivals, i] {
                for (int w = 0; w < kWindows; ++w)
                    arrivals.arrived(static_cast<std::size_t>(i));
            });
        });
        wait_until([&] { return arrivals.all_in(); });
        report(state, at, took, arrivals);
    }
}
BENCHMARK(BM_PostToIdleRuntime)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
