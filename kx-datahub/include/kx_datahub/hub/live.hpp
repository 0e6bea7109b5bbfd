#pragma once

// The pieces of the hub's live side: the upstream map's keys and entries, a subscription's
// handle and the key of one gap repair.

#include "kx_datahub/error.hpp"
#include "kx_datahub/feed.hpp"
#include "kx_datahub/hub/fan_out.hpp"
#include "kx_datahub/rt/once_cell.hpp"
#include "kx_datahub/rt/oneshot.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "kx_datahub/rt/watch.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/market_event.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kx_datahub {

// (serving adapter's cache id, symbol, the timeframe the adapter streams at).
struct UpstreamKey {
    std::string cache_id;
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    friend bool operator==(const UpstreamKey&, const UpstreamKey&) = default;
};

struct UpstreamKeyHash {
    std::size_t operator()(const UpstreamKey& k) const noexcept;
};

// The provider's own candles of one requested timeframe, polled once per base event and
// shared by every pump of one upstream that asks for that timeframe.
struct NativeTail {
    std::optional<std::int64_t> as_of;
    std::vector<kx_model::Bar> bars;
    // The base event (bar, closed) the last poll was made for.
    std::optional<std::pair<kx_model::Bar, bool>> source;
};

struct SharedNativeTail {
    rt::AsyncMutex mu;
    NativeTail tail;
};

// One open upstream. Dropping it drops the handle, which stops the adapter's feed.
struct UpstreamEntry {
    std::string provider_id;
    FanOut<kx_model::InternalMarketEvent> sender;
    SubHandle handle;
    std::vector<std::pair<kx_model::Timeframe, std::weak_ptr<SharedNativeTail>>> native_tails;
    std::uint64_t upstream_id = 0;
    std::uint64_t subscribers = 1;
};

struct UpstreamMap {
    std::mutex mu;
    std::unordered_map<UpstreamKey, UpstreamEntry, UpstreamKeyHash> entries;
};

// The handle of one chart subscription. Cancelling or dropping it ends the subscriber pump;
// the last pump of an upstream to end closes the upstream.
class HubSubscription {
public:
    using Gap = std::optional<std::pair<std::int64_t, std::int64_t>>;

    // `wake` is the pump's wake-up, rung once the stop signal is sent.
    HubSubscription(std::shared_ptr<FeedActivity> activity, rt::WatchReceiver<bool> live,
                    rt::WatchReceiver<Gap> gap, rt::OneShotSender<rt::Unit> stop,
                    std::shared_ptr<rt::Notify> wake)
        : activity(std::move(activity)), live(std::move(live)), gap(std::move(gap)), stop_(std::move(stop)),
          wake_(std::move(wake)) {}
    HubSubscription(HubSubscription&&) noexcept = default;
    HubSubscription& operator=(HubSubscription&& o) noexcept {
        if (this != &o) {
            fire();
            activity = std::move(o.activity);
            live = std::move(o.live);
            gap = std::move(o.gap);
            stop_ = std::move(o.stop_);
            wake_ = std::move(o.wake_);
        }
        return *this;
    }
    ~HubSubscription() { fire(); }

    // Fires the stop signal (once, whichever of cancel and drop comes first).
    void cancel() { fire(); }

    // The upstream's activity clock, shared by every subscriber of the upstream.
    std::shared_ptr<FeedActivity> activity;
    // True while live events flow; false at first and after an interruption.
    std::optional<rt::WatchReceiver<bool>> live;
    // The known gap (from, to) of the series, none at first.
    rt::WatchReceiver<Gap> gap;

private:
    void fire() {
        if (stop_) {
            auto s = std::move(*stop_);
            stop_.reset();
            s.send(rt::Unit{});
        }
        if (auto wake = std::move(wake_)) {
            wake->notify_one();
        }
    }
    std::optional<rt::OneShotSender<rt::Unit>> stop_;
    std::shared_ptr<rt::Notify> wake_;
};

// (cache id, symbol, timeframe, from, from closed, to): the key of one live gap repair.
struct RepairKey {
    std::string cache_id;
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    std::int64_t from = 0;
    bool from_closed = false;
    std::int64_t to = 0;
    friend bool operator==(const RepairKey&, const RepairKey&) = default;
};

struct RepairKeyHash {
    std::size_t operator()(const RepairKey& k) const noexcept;
};

using RepairCell = rt::OnceCell<HubResult<std::vector<kx_model::Bar>>>;

namespace hub {

// The base timeframe offered to the adapter for a requested timeframe.
kx_model::Timeframe fallback_base(kx_model::Market market, kx_model::Timeframe requested) noexcept;

// The end of a page of `count` bars from `start`: the last bar step below `limit`, or `limit`
// once a step reaches it; `start` itself for a count of 0.
std::int64_t page_end(std::int64_t start, std::int64_t limit, kx_model::Timeframe tf,
                      std::uint32_t count) noexcept;

} // namespace hub
} // namespace kx_datahub
