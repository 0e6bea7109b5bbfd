/*
 * Opens chart and plan subscriptions on a hub whose fake adapters push events by hand, and drains
 * each subscription's queue into a locked vector. A pushed event travels through the hub's
 * upstream into the subscriber's channel, collect() appends it to a Collected, and the test thread
 * polls that with wait_for() or wait_ended(). The Collected is shared between the reading task and
 * the Chart or Plan, so either may go first. The handle beside it is a separate optional, so a
 * test can drop the subscription and still watch its queue close.
 */
#pragma once

// Live subscriptions over a hub with fake adapters and a real database file: queues the test
// reads without blocking, and bar events.

#include "history_test_support.hpp"
#include "kx_datahub/hub/live.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace livetest {

using histtest::bar_at;
using histtest::kMin;
using kx_datahub::HubSubscription;
using kx_datahub::PlanMarketEvent;
using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::Timeframe;
using namespace std::chrono_literals;

// 3000-01-01 00:00 UTC: a time no live feed can mean.
inline constexpr std::int64_t kYear3000 = 32'503'680'000'000;

inline InternalMarketEvent updated(const kx_model::SymbolId& s, Timeframe tf, Bar b) {
    return InternalMarketEvent::BarUpdated{s, tf, b};
}
inline InternalMarketEvent closed(const kx_model::SymbolId& s, Timeframe tf, Bar b) {
    return InternalMarketEvent::BarClosed{s, tf, b};
}

// What a subscriber's queue delivered, read by a task of its own until the queue closes.
template <class T>
struct Collected {
    std::mutex mu;
    std::vector<T> items;
    bool ended = false;

    std::size_t size() {
        std::lock_guard lock(mu);
        return items.size();
    }
    std::vector<T> copy() {
        std::lock_guard lock(mu);
        return items;
    }
    // Waits (in real time, on state) until at least n items arrived; the items then.
    std::vector<T> wait_for(std::size_t n) {
        // The outcome of the poll is dropped here, so after a timeout the caller gets fewer than n
        // items and must check the size before indexing. More than n can come too, as the lock is
        // let go between size() and copy().
        hubtest::eventually([&] { return size() >= n; });
        return copy();
    }
    bool wait_ended() {
        return hubtest::eventually([&] {
            std::lock_guard lock(mu);
            return ended;
        });
    }
};

// Both parameters are taken by value because the coroutine runs detached and outlives the call
// that started it.
template <class T>
kx_datahub::rt::Task<void> collect(kx_datahub::rt::Receiver<T> rx, std::shared_ptr<Collected<T>> out) {
    for (;;) {
        auto next = rx.recv();
        auto item = co_await std::move(next);
        // Locked after the await, so the mutex is not held while the task is suspended. The flag
        // is set under the same lock after the last item, so once wait_ended() is true the items
        // are complete.
        std::lock_guard lock(out->mu);
        if (!item) {
            out->ended = true;
            co_return;
        }
        out->items.push_back(std::move(*item));
    }
}

struct Chart {
    std::shared_ptr<Collected<InternalMarketEvent>> got;
    // Optional so that reset() can end the subscription while got stays readable.
    std::optional<HubSubscription> sub;
};

struct Plan {
    std::shared_ptr<Collected<PlanMarketEvent>> got;
    std::optional<HubSubscription> sub;
};

// The hub of HistoryEnv with the US adapter streaming at the offered fallback base.
struct LiveEnv : histtest::HistoryEnv {
    explicit LiveEnv(std::int64_t now = histtest::ny(2024, 3, 6, 10, 37)) : HistoryEnv(now) {
        // All three adapters accept the base they are offered, so a US M5 or M15 chart streams M1
        // bars.
        for (auto* a : {&us, &cn, &crypto}) {
            (*a)->set_subscription_base([](Timeframe, Timeframe fallback) { return fallback; });
        }
    }

    kx_datahub::HubResult<Chart> chart(const kx_model::SymbolId& s, Timeframe tf,
                                       std::optional<Bar> snapshot = std::nullopt,
                                       kx_model::AdjustmentMode mode = kx_model::AdjustmentMode::None) {
        auto [tx, rx] = kx_datahub::rt::channel<InternalMarketEvent>(kx_datahub::Subscriber::chart_capacity);
        auto sub = run(hub->subscribe_after_snapshot(s, tf, mode, std::move(tx), snapshot));
        if (!sub) {
            return kx_datahub::hub_error(sub.error());
        }
        // Reading starts once the subscribe has succeeded. Events sent before that wait in the
        // channel, and a failed subscribe leaves no reader behind.
        auto got = std::make_shared<Collected<InternalMarketEvent>>();
        kx_datahub::rt::spawn_detached(env.runtime, collect(std::move(rx), got));
        return Chart{std::move(got), std::move(*sub)};
    }

    kx_datahub::HubResult<Plan> plan(const kx_model::SymbolId& s, Timeframe tf,
                                     std::optional<Bar> last = std::nullopt) {
        auto [tx, rx] = kx_datahub::rt::channel<PlanMarketEvent>(kx_datahub::Subscriber::plan_capacity);
        auto sub = run(hub->subscribe_plan(s, tf, kx_model::AdjustmentMode::None, std::move(tx), last));
        if (!sub) {
            return kx_datahub::hub_error(sub.error());
        }
        auto got = std::make_shared<Collected<PlanMarketEvent>>();
        kx_datahub::rt::spawn_detached(env.runtime, collect(std::move(rx), got));
        return Plan{std::move(got), std::move(*sub)};
    }

    kx_datahub::UpstreamKey key(const std::shared_ptr<testkit::FakeAdapter>& a, const kx_model::SymbolId& s,
                                Timeframe base) const {
        return {std::string(a->cache_id()), s, base};
    }
};

// The pointer looks into the event, which must outlive it. For any other kind of event the result
// is null and is_closed keeps its old value.
inline const Bar* bar_in(const InternalMarketEvent& e, bool* is_closed = nullptr) {
    if (const auto* u = e.get_if<InternalMarketEvent::BarUpdated>()) {
        if (is_closed)
            *is_closed = false;
        return &u->bar;
    }
    if (const auto* c = e.get_if<InternalMarketEvent::BarClosed>()) {
        if (is_closed)
            *is_closed = true;
        return &c->bar;
    }
    return nullptr;
}

} // namespace livetest
