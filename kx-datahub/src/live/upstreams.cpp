// Shared live upstreams: the subscribe operation, the upstream task that reads one adapter
// feed, and the route re-check that keeps a reconfigured provider's feed out of the map.

#include "history/pool.hpp"
#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/hub/history_service.hpp"
#include "kx_datahub/hub/live_service.hpp"
#include "kx_datahub/hub/quote_service.hpp"
#include "kx_math/adjustment.hpp"
#include "kx_math/session.hpp"
#include "live_bars.hpp"
#include "pump.hpp"

#include <boost/asio/this_coro.hpp>

#include <cmath>
#include <limits>

namespace kx_datahub {
namespace {

using detail::same_bar;
using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::QuoteSnapshot;

// Shares one adapter feed among the subscribers whose cache id, symbol and base timeframe agree. A
// subscribe joins the map entry for that key or opens a feed and starts its upstream task, then
// starts a pump of its own. The upstream task filters what the feed delivers, stores closed bars
// and quotes, and fans events out to the pumps. The map, guarded by its mutex, holds the feed
// handle and the subscriber count. A new entry must be in the map, with a receiver attached,
// before its task starts.
constexpr std::size_t adapter_queue_capacity = 256;
constexpr std::size_t fan_out_capacity = 256;
constexpr std::uint64_t factor_bars = 5000;

// Zero, negative, infinite and NaN factors all become 1.0, which leaves the bars unscaled.
double usable_factor(double f) {
    return std::isfinite(f) && f > 1e-12 ? f : 1.0;
}

// What one upstream task owns while it runs. The live service is held weakly, so a detached task
// does not keep it alive; each use has to lock it and cope with its absence.
struct UpstreamTask {
    kx_model::SymbolId symbol;
    std::string cache_id;
    std::string provider_id;
    UpstreamKey key;
    rt::Receiver<InternalMarketEvent> feed;
    std::shared_ptr<FeedActivity> activity;
    std::shared_ptr<kx_storage::BarsStore> store;
    std::shared_ptr<QuoteMap> quotes;
    QuoteBus quote_bus;
    FanOut<InternalMarketEvent> fan_out;
    std::shared_ptr<UpstreamMap> upstreams;
    std::weak_ptr<LiveService> live;
    // Present when closed daily bars build the daily reference instead of being stored.
    std::optional<AdapterPtr> daily_reference;
    // Tells this task's map entry from a later one opened under the same key.
    std::uint64_t upstream_id = 0;
    // Set when the adapter provides no tickers, so quotes have to come from the updated bars.
    bool derive_quotes = false;
    std::shared_ptr<const Clock> clock;
};

// A bar or tick dated further ahead of the clock than a live one can be: a broken feed or
// clock. Stored or forwarded, it would end the series' live bars for good.
bool beyond_live_time(const InternalMarketEvent& event, std::int64_t now) {
    // The limit depends on the bar's own timeframe, and a bar exactly on the limit still passes.
    if (const auto* u = event.get_if<InternalMarketEvent::BarUpdated>()) {
        return u->bar.time > latest_live_bar_time(now, u->timeframe);
    }
    if (const auto* c = event.get_if<InternalMarketEvent::BarClosed>()) {
        return c->bar.time > latest_live_bar_time(now, c->timeframe);
    }
    if (const auto* snap = event.get_if<InternalMarketEvent::QuoteSnap>()) {
        return snap->ts > latest_live_tick_time(now);
    }
    return false;
}

// A ticker quote stored under the precedence rule; false when a stored quote refuses it.
bool store_ticker_quote(QuoteMap& quotes, const QuoteSnapshot& quote) {
    // The lock spans the lookup, the precedence check and the write, so no other quote can slip in
    // between the check and the replacement.
    std::lock_guard lock(quotes.mu);
    auto it = quotes.quotes.find(quote.symbol);
    if (it != quotes.quotes.end()) {
        if (!hub::quote_may_replace(it->second, quote)) {
            return false;
        }
        it->second = quote;
        return true;
    }
    quotes.quotes.emplace(quote.symbol, quote);
    return true;
}

// Runs until the feed closes or the fan-out reaches nobody, then takes its own entry out of the
// map. Events are handled strictly one at a time: the store write or reference build for a closed
// bar is awaited before the next event is read.
rt::Task<void> run_upstream(UpstreamTask t) {
    std::optional<Bar> last_closed;
    std::optional<std::pair<Bar, bool>> last_forwarded;
    for (;;) {
        auto next = t.feed.recv();
        std::optional<InternalMarketEvent> received = co_await std::move(next);
        if (!received) {
            break;
        }
        InternalMarketEvent& event = *received;
        if (beyond_live_time(event, t.clock->now_utc_ms())) {
            if (auto live = t.live.lock()) {
                live->context().record_future_times(t.cache_id, 1);
            }
            // Skipped before last_closed is touched; a future close remembered there would make
            // the check below drop the genuine updates that follow.
            continue;
        }
        const auto* updated = event.get_if<InternalMarketEvent::BarUpdated>();
        const auto* closed = event.get_if<InternalMarketEvent::BarClosed>();
        // A late update must not reopen a closed bar. After a close at 10:05, updates for 10:05 or
        // earlier are dropped and one for 10:06 passes. Closed bars are not held to this, so a
        // corrected close still gets through.
        if (updated && last_closed && updated->bar.time <= last_closed->time) {
            continue;
        }
        if (const Bar* bar = updated ? &updated->bar : (closed ? &closed->bar : nullptr);
            bar && bar->valid_ohlcv()) {
            // Activity counts only when the feed says something new: a later bar, different values
            // for the same bar, or the first close of a bar last seen open. If an update for 10:05
            // is repeated unchanged, the repeat does not count, but a close with the same values
            // does. This decides activity only; a repeat is still forwarded.
            const bool changed =
                !last_forwarded || bar->time > last_forwarded->first.time ||
                (bar->time == last_forwarded->first.time &&
                 (!same_bar(*bar, last_forwarded->first) || (closed && !last_forwarded->second)));
            if (changed) {
                t.activity->market_received(t.clock->now_utc_ms());
                last_forwarded = std::make_pair(*bar, closed != nullptr);
            }
        }
        if (updated) {
            if (t.derive_quotes) {
                hub::emit_bar_derived_quote(t.symbol, updated->bar, *t.quotes, t.provider_id, t.quote_bus);
            }
        } else if (closed) {
            // A close repeated with the same values skips the store write or reference build but
            // still goes to the fan-out.
            if (!last_closed || !same_bar(*last_closed, closed->bar)) {
                last_closed = closed->bar;
                if (!t.daily_reference) {
                    // An invalid bar is forwarded but never stored: a stored closed row is
                    // not replaced by a later open one, so it would stay wrong.
                    if (closed->bar.valid_ohlcv()) {
                        // Runs on the pool to keep the blocking write off this task's executor,
                        // and captures a copy of the bar because the event is moved away later.
                        // Awaiting it means the write has been attempted before any pump sees the
                        // close; its result is dropped, so a failed write does not hold the bar
                        // back.
                        auto write = history::detail::on_pool([store = t.store, cache_id = t.cache_id,
                                                               symbol = t.symbol, tf = closed->timeframe,
                                                               bar = closed->bar] {
                            return store->write_bar_snapshot(cache_id, symbol, tf, {bar},
                                                             std::numeric_limits<std::int64_t>::max());
                        });
                        (void)co_await std::move(write);
                    }
                } else if (auto live = t.live.lock()) {
                    // The captured strong pointer keeps the live service alive until the build is
                    // done, even if the hub lets go of it meanwhile.
                    auto build = rt::spawn_blocking([live, adapter = *t.daily_reference, symbol = t.symbol] {
                        (void)live->history().daily_reference(*adapter, symbol);
                    });
                    (void)co_await std::move(build);
                }
            }
        } else if (const auto* snap = event.get_if<InternalMarketEvent::QuoteSnap>()) {
            // A quote with a non-finite number is neither stored nor put on the quote bus, though
            // the event itself still reaches the fan-out.
            if (std::isfinite(snap->last) && std::isfinite(snap->change_pct) && std::isfinite(snap->volume)) {
                QuoteSnapshot quote;
                quote.facts.provider = t.provider_id;
                // The session comes from the tick's own time, not its arrival, so a delayed tick
                // is classed by when it happened.
                quote.facts.session = kx_math::classify_session(snap->symbol.market(), snap->ts);
                quote.facts.market_closed = false;
                quote.symbol = snap->symbol;
                quote.last = snap->last;
                quote.change_pct = snap->change_pct;
                quote.volume = snap->volume;
                quote.ts = snap->ts;
                quote.received_at = QuoteSnapshot::received_now();
                quote.source = kx_model::QuoteSource::Ticker;
                // A refused quote goes no further: the continue skips both the quote bus and the
                // fan-out.
                if (!store_ticker_quote(*t.quotes, quote)) {
                    continue;
                }
                t.quote_bus.send(std::move(quote));
            }
        }
        // The event is moved here, so the pointers taken into it above must not be used
        // afterwards. Zero receivers means no pump is left to serve, and the task ends.
        if (t.fan_out.send(std::move(event)) == 0) {
            break;
        }
    }
    // Declared outside the locked block so that the entry, and the feed handle in it, is destroyed
    // after the mutex is released.
    std::optional<UpstreamEntry> removed;
    {
        std::lock_guard lock(t.upstreams->mu);
        auto it = t.upstreams->entries.find(t.key);
        // The last lease may already have removed this entry and a new subscribe opened another
        // under the same key; the id check leaves that one alone.
        if (it != t.upstreams->entries.end() && it->second.upstream_id == t.upstream_id) {
            removed.emplace(std::move(it->second));
            t.upstreams->entries.erase(it);
        }
    }
}

} // namespace

// Takes the service by shared pointer so that the coroutine keeps it alive across its suspensions.
// Errors return before a pump exists, and the lease, if already taken, gives the subscriber count
// back by itself.
rt::Task<HubResult<HubSubscription>>
LiveService::subscribe_to(std::shared_ptr<LiveService> live, kx_model::SymbolId symbol,
                          kx_model::Timeframe requested, kx_model::AdjustmentMode adjustment,
                          Subscriber subscriber, bool chart, std::optional<Bar> snapshot) {
    auto resolved = live->ctx_.resolve_enabled_adapter(symbol);
    if (!resolved) {
        co_return hub_error(std::move(resolved.error()));
    }
    // The adapter may offer a separate adapter for the requested adjustment; without one, the
    // resolved adapter serves. Validation, cache id, base timeframe and feed below all come from
    // this choice, not from the routed adapter.
    AdapterPtr basis = (*resolved)->price_basis(adjustment);
    if (!basis) {
        basis = *resolved;
    }
    if (auto valid = basis->validate_timeframe(requested); !valid) {
        co_return hub_error(std::move(valid.error()));
    }
    const std::string cache_id(basis->cache_id());
    const std::string provider_id(basis->id());
    // Subscribed before the first suspension, so that bus events published while the feed is
    // opening are not missed.
    rt::BroadcastReceiver<BusMessage> bus = live->history_.subscribe_events();
    // The pump's one wake-up: rung by its upstream's fan-out, by the hub's bus (charts only) and
    // by the subscription's stop.
    auto wake = std::make_shared<rt::Notify>();
    if (chart) {
        live->history_.wake_on_events(wake);
    }
    const kx_model::Timeframe base =
        basis->subscription_base(symbol, requested, hub::fallback_base(symbol.market(), requested));
    // Keyed by the base and not the requested timeframe: if two requests both resolve to a
    // one-minute base, they share one feed and each pump builds its own bars.
    UpstreamKey key{cache_id, symbol, base};
    const std::shared_ptr<UpstreamMap>& upstreams = live->upstreams_;

    std::optional<rt::BroadcastReceiver<InternalMarketEvent>> upstream;
    std::shared_ptr<FeedActivity> activity;
    // Counts this subscriber on the entry from the moment it joins or opens it; the pump takes it
    // over, and a subscribe that ends before the pump starts gives it back.
    std::optional<detail::UpstreamLease> lease;
    {
        // Held across the adapter's subscribe, which the map's mutex cannot be. Of two subscribes
        // racing for one key, the second waits here and then finds the first one's entry instead
        // of opening a second feed.
        std::shared_ptr<rt::AsyncMutex> open_lock = live->open_lock_for(key);
        auto locking = open_lock->lock();
        rt::AsyncMutex::Guard opening = co_await std::move(locking);
        {
            std::lock_guard lock(upstreams->mu);
            if (auto it = upstreams->entries.find(key); it != upstreams->entries.end()) {
                // Count, lease, receiver and wake-up are taken under one lock, so the last other
                // subscriber cannot remove the entry halfway through the join.
                ++it->second.subscribers;
                lease.emplace(upstreams, key, it->second.upstream_id);
                upstream.emplace(it->second.sender.subscribe());
                it->second.sender.attach(wake);
                activity = it->second.handle.activity();
            }
        }
        if (!upstream) {
            auto [feed_tx, feed_rx] = rt::channel<InternalMarketEvent>(adapter_queue_capacity);
            auto subscribing = basis->subscribe(symbol, base, std::move(feed_tx));
            HubResult<SubHandle> subscribed = co_await std::move(subscribing);
            // The map is still untouched here. Returning frees the opening lock, and a subscribe
            // waiting on it then tries to open the feed itself.
            if (!subscribed) {
                co_return hub_error(std::move(subscribed.error()));
            }
            // Optional so that ownership can pass to the map inside the callback below; if the
            // callback does not run, the handle stays here and is dropped on return.
            std::optional<SubHandle> handle(std::move(*subscribed));
            activity = handle->activity();
            const std::uint64_t upstream_id = live->next_upstream_id();
            FanOut<InternalMarketEvent> fan_tx(fan_out_capacity);
            // The first receiver has to exist before the task starts, or its first send would
            // reach nobody and end the upstream.
            upstream.emplace(fan_tx.subscribe());
            fan_tx.attach(wake);
            // The provider may have been reconfigured while the feed was opening, so the route is
            // checked again together with the insert. The comparison uses the routed adapter, not
            // the price basis taken from it.
            auto inserted = live->ctx_.insert_if_still_routed(symbol, resolved->get(), provider_id, [&] {
                // Declared before the lock, so it is destroyed after it: a replaced entry's feed
                // handle does not go while the map is locked.
                std::optional<UpstreamEntry> replaced;
                std::lock_guard lock(upstreams->mu);
                // emplace does not overwrite an existing key, so an entry found here has to be
                // moved out first.
                if (auto it = upstreams->entries.find(key); it != upstreams->entries.end()) {
                    replaced.emplace(std::move(it->second));
                    upstreams->entries.erase(it);
                }
                // The count starts at 1 for this subscriber; the lease taken after the insert is
                // what gives it back.
                upstreams->entries.emplace(
                    key, UpstreamEntry{provider_id, fan_tx, std::move(*handle), {}, upstream_id, 1});
                handle.reset();
            });
            if (!inserted) {
                // The handle goes here, which stops the feed that just opened.
                co_return hub_error(std::move(inserted.error()));
            }
            lease.emplace(upstreams, key, upstream_id);
            UpstreamTask task{symbol,
                              cache_id,
                              provider_id,
                              key,
                              std::move(feed_rx),
                              activity,
                              live->store_,
                              live->quotes_.quotes(),
                              live->quotes_.quote_bus(),
                              std::move(fan_tx),
                              upstreams,
                              live,
                              std::nullopt,
                              upstream_id,
                              !basis->traits().provides_tickers,
                              live->clock_};
            // With this set, closed daily bars refresh the daily reference and are not written to
            // the store by the task.
            if (base == kx_model::Timeframe::D1 && basis->traits().uses_daily_reference) {
                task.daily_reference.emplace(basis);
            }
            // Started only once the entry is in the map. A task that ended before the insert would
            // find nothing to remove and leave a dead entry for later subscribers to join.
            rt::spawn_detached(live->ctx_.executor(), run_upstream(std::move(task)));
        }
    }

    std::shared_ptr<SharedNativeTail> native_tail;
    // Subscribers that ask for the same timeframe on one upstream share a tail. It is needed only
    // where the pump aggregates, so not when base and requested agree, and crypto goes without.
    if (symbol.market() != kx_model::Market::Crypto && base != requested) {
        std::lock_guard lock(upstreams->mu);
        if (auto it = upstreams->entries.find(key); it != upstreams->entries.end()) {
            auto& tails = it->second.native_tails;
            // The map holds tails weakly and the pumps own them, so a tail dies with its last pump
            // and its expired slot is cleared at the next such subscribe.
            std::erase_if(tails, [](const auto& t) { return t.second.expired(); });
            for (auto& [tf, weak] : tails) {
                if (tf == requested) {
                    native_tail = weak.lock();
                }
            }
            if (!native_tail) {
                native_tail = std::make_shared<SharedNativeTail>();
                tails.emplace_back(requested, native_tail);
            }
        } else {
            // The entry can be gone by now, since the lock was released after joining; this pump
            // then gets a tail of its own.
            native_tail = std::make_shared<SharedNativeTail>();
        }
    }

    // Three one-way links between the pump and the returned subscription: stop runs towards the
    // pump, while the live flag, false at first, and the gap run back from it.
    auto [stop_tx, stop_rx] = rt::oneshot<rt::Unit>();
    auto [live_tx, live_rx] = rt::watch(false);
    auto [gap_tx, gap_rx] = rt::watch(HubSubscription::Gap{});

    double price_factor = 1.0;
    double volume_factor = 1.0;
    // Only backward-adjusted, non-crypto subscriptions are scaled; the rest keep 1.0 for both
    // factors. The factors are worked out once here and stay fixed for the life of the pump.
    if (adjustment == kx_model::AdjustmentMode::Hfq && symbol.market() != kx_model::Market::Crypto) {
        // Store reads run on the pool. A failed load is not an error for the subscriber: it counts
        // as an empty list of bars or actions in the factor calculation.
        auto loading = history::detail::on_pool([store = live->store_, cache_id, symbol, requested] {
            return store->load_bars(cache_id, symbol, requested, factor_bars);
        });
        auto bars = co_await std::move(loading);
        auto loading_actions = history::detail::on_pool([store = live->store_, cache_id, symbol] {
            return store->load_corporate_actions(cache_id, symbol);
        });
        auto actions = co_await std::move(loading_actions);
        const auto factors =
            kx_math::latest_adjustment_factor(bars ? std::span<const Bar>(*bars) : std::span<const Bar>(),
                                              actions ? std::span<const kx_model::CorporateAction>(*actions)
                                                      : std::span<const kx_model::CorporateAction>(),
                                              adjustment);
        // A factor that is not a usable number would turn every live bar into NaN.
        price_factor = usable_factor(factors.first);
        // Each factor is checked separately, so a NaN price factor with a volume factor of 0.5
        // gives 1.0 and 0.5.
        volume_factor = usable_factor(factors.second);
    }

    // Filled by position, so the order must follow the struct's fields; swapping neighbours of one
    // type, such as requested and base or the two factors, would still compile. The lease moves in
    // here, and from then on the subscriber's count is the pump's to give back.
    detail::PumpInputs inputs{std::move(subscriber),
                              chart,
                              std::move(snapshot),
                              symbol,
                              requested,
                              base,
                              cache_id,
                              std::move(*lease),
                              live->store_,
                              live,
                              live->ctx_.share(live->history_),
                              basis,
                              std::move(bus),
                              std::move(*upstream),
                              std::move(live_tx),
                              std::move(gap_tx),
                              price_factor,
                              volume_factor,
                              std::move(stop_rx),
                              std::move(native_tail),
                              wake,
                              live->next_subscriber_id(),
                              live->clock_,
                              live->ctx_.timing().live};
    rt::spawn_detached(live->ctx_.executor(), detail::run_pump(std::move(inputs)));
    co_return HubSubscription(std::move(activity), std::move(live_rx), std::move(gap_rx), std::move(stop_tx),
                              std::move(wake));
}

// Chart entry point: the true flag also has the hub's bus ring the pump's wake-up.
rt::Task<HubResult<HubSubscription>>
LiveService::subscribe_after_snapshot(kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                      kx_model::AdjustmentMode adjustment, Subscriber::ChartQueue queue,
                                      std::optional<Bar> snapshot) {
    return subscribe_to(shared(), std::move(symbol), tf, adjustment, Subscriber(std::move(queue)), true,
                        std::move(snapshot));
}

// Plan entry point: the false flag leaves the bus out of the wake-up, and the last bar takes the
// place of the chart's snapshot.
rt::Task<HubResult<HubSubscription>> LiveService::subscribe_plan(kx_model::SymbolId symbol,
                                                                 kx_model::Timeframe tf,
                                                                 kx_model::AdjustmentMode adjustment,
                                                                 Subscriber::PlanQueue queue,
                                                                 std::optional<Bar> last_bar) {
    return subscribe_to(shared(), std::move(symbol), tf, adjustment, Subscriber(std::move(queue)), false,
                        std::move(last_bar));
}

} // namespace kx_datahub
