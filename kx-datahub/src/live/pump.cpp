// The subscriber pump: replay after a snapshot or a lag, hub-bus bars, aggregation or native
// tails, gap repair with back-off, and the corporate-action check of a new trading day.

#include "pump.hpp"

#include "history/pool.hpp"
#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/history/fetch.hpp"
#include "kx_datahub/history/stream_volumes.hpp"
#include "kx_datahub/live_aggregator.hpp"
#include "kx_model/diagnostics.hpp"
#include "live_bars.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace kx_datahub::detail {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using kx_model::Bar;
using kx_model::InternalMarketEvent;

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// Turns an inclusive time into an exclusive upper bound for the store's range loads, without
// overflowing at the largest value.
std::int64_t plus_one(std::int64_t t) {
    return t == i64_max ? t : t + 1;
}

// What a handler tells its caller: go on, or end the pump. Exit is passed up unchanged until
// loop() returns.
enum class Step : std::uint8_t { Go, Exit };

// Serves one subscriber. The loop takes one item at a time and awaits its handler, so the members
// need no lock. Upstream bars go through on_base, which turns them into the requested timeframe,
// and then deliver, which repairs gaps before sending. Charts also get bars from the hub bus and a
// replay from the store after a snapshot or a lag. While a handler waits, new items stay in the
// receivers, and overflowing them shows up as a lag.
class Pump {
public:
    // The other members are initialised from in_, not from the moved-from argument, so in_ has to
    // stay the first one declared.
    explicit Pump(PumpInputs in)
        : in_(std::move(in)), aggregator_(in_.symbol, in_.base, in_.requested), last_sent_(in_.snapshot),
          anchor_(in_.snapshot), replay_pending_(in_.chart && in_.snapshot.has_value()),
          day_bucket_(equity_bucket(in_.clock->now_utc_ms(), kx_model::Timeframe::D1, in_.symbol.market())),
          pending_snapshot_(in_.snapshot), tail_(in_.snapshot) {
        // The snapshot's bar counts as not closed, so the first later bar triggers a repair that
        // fetches its final version, even when no bar lies between them.
        if (in_.snapshot) {
            last_seen_ = std::make_pair(in_.snapshot->time, false);
        }
    }

    // The ways out of the loop all lead here, so the subscriber's share of the upstream is given
    // back in one place.
    rt::Task<void> run() {
        co_await loop();
        in_.lease.release();
    }

private:
    rt::Task<void> loop() {
        for (;;) {
            if (replay_pending_) {
                // Cleared before the replay runs, so that a lag noticed later can ask for another
                // one.
                replay_pending_ = false;
                if (co_await replay() == Step::Exit) {
                    co_return;
                }
            }
            // A stop fired while events keep coming is seen here; a quiet pump sees it in the
            // wait below.
            if (in_.stop.try_recv()) {
                co_return;
            }
            // Take what is there, from one side per pass, alternating so that neither starves
            // the other; wait only when both are empty.
            bus_first_ = !bus_first_;
            bool took = false;
            for (int i = 0; i < 2 && !took; ++i) {
                // With bus_first_ true the first try reads the bus and the second the upstream;
                // with false it is the other way round. Without a chart both tries read the
                // upstream.
                const bool bus = in_.chart && (i == 0) == bus_first_;
                if (bus) {
                    if (auto item = in_.bus.try_recv()) {
                        took = true;
                        if (co_await on_bus(std::move(*item)) == Step::Exit) {
                            co_return;
                        }
                    }
                } else if (auto item = in_.upstream.try_recv()) {
                    took = true;
                    if (co_await on_upstream(std::move(*item)) == Step::Exit) {
                        co_return;
                    }
                }
            }
            // Both sides are empty: sleep until one of them, or the stop, rings. A ring that
            // came since the reads above is kept and ends the wait at once.
            if (!took) {
                auto waking = in_.wake->notified();
                co_await std::move(waking);
            }
        }
    }

    // The work's result, or none when the stop signal came first (or its sender is gone).
    template <class T>
    rt::Task<std::optional<T>> until_stopped(rt::Task<T> work) {
        // The operator cancels the side that loses and waits for it to finish. Work that refers to
        // members of the pump, such as the prefix fill with its aggregator, is therefore no longer
        // running when this returns.
        auto race = in_.stop.recv() || std::move(work);
        auto done = co_await std::move(race);
        if (done.index() == 0) {
            co_return std::nullopt;
        }
        co_return std::move(std::get<1>(done));
    }
    // True when the work ran to its end, false when the stop came first.
    rt::Task<bool> until_stopped(rt::Task<void> work) {
        auto race = in_.stop.recv() || std::move(work);
        auto done = co_await std::move(race);
        co_return done.index() == 1;
    }

    // True when the subscriber is gone (or the hub is).
    rt::Task<bool> send(InternalMarketEvent event, bool catch_up) {
        // As in on_base, the history service is held only on the way below, which uses it; a queue
        // with room needs just the hub to be there.
        if (in_.history_service.expired()) {
            co_return true;
        }
        // Without minute volumes to repair, an event goes into a queue that has room at once;
        // only a full queue is waited for, on the way below.
        if (!volume::eligible(*in_.adapter, in_.requested)) {
            // An unscaled event goes in as it is; it stays here when the queue is full.
            const rt::TrySend sent =
                hub::scales(in_.price_factor, in_.volume_factor)
                    ? in_.subscriber.try_send(
                          hub::scale_event_if_needed(event, in_.price_factor, in_.volume_factor), catch_up)
                    : in_.subscriber.try_send_from(event, catch_up);
            // On Full, `event` is still whole and unscaled, as just a scaled copy was offered. The
            // path below is handed the factors along with it, so the scaling is not applied twice.
            switch (sent) {
            case rt::TrySend::Sent:
                co_return false;
            case rt::TrySend::Closed:
                co_return true;
            case rt::TrySend::Full:
                break;
            }
        }
        auto history = in_.history_service.lock();
        if (!history) {
            co_return true;
        }
        auto sending = volumes_.send(std::move(history), in_.adapter, in_.subscriber, std::move(event),
                                     in_.price_factor, in_.volume_factor, catch_up);
        co_return co_await std::move(sending);
    }

    // The live flag's watch has this pump as its only sender, so it holds what the pump wrote
    // last: an event that leaves the flag as it is need not take the watch's lock.
    void set_live(bool live) {
        // Sends even when the value is the same; live_if_changed is the variant that skips
        // repeats.
        in_.live.send(live);
        live_sent_ = live;
    }
    void live_if_changed(bool live) {
        if (live_sent_ != live) {
            in_.live.send_if_changed(live);
            live_sent_ = live;
        }
    }

    InternalMarketEvent closed_event(const Bar& bar) const {
        return InternalMarketEvent::BarClosed{in_.symbol, in_.requested, bar};
    }

    // Resends what the store holds from the anchor bar onwards, as catch-up events. It does not
    // touch last_seen_, so the gap check in deliver still measures from the last upstream bar. If
    // the store fails or has nothing, the pump simply carries on with live events.
    rt::Task<Step> replay() {
        if (!anchor_) {
            co_return Step::Go;
        }
        const Bar anchor = *anchor_;
        auto loading =
            history::detail::on_pool([store = in_.store, c = in_.cache_id, s = in_.symbol, tf = in_.requested,
                                      t = anchor.time] { return store->load_bars_since(c, s, tf, t); });
        auto stored = co_await std::move(loading);
        if (!stored || stored->empty()) {
            co_return Step::Go;
        }
        // The closed bars are loaded separately to tell final bars from open ones. If this load
        // fails, the bars all go out as updates.
        auto loading_closed = history::detail::on_pool(
            [store = in_.store, c = in_.cache_id, s = in_.symbol, tf = in_.requested, from = anchor.time,
             to = plus_one(stored->back().time)] { return store->load_closed_bars(c, s, tf, from, to); });
        auto closed = co_await std::move(loading_closed);
        std::vector<std::int64_t> closed_times;
        if (closed) {
            for (const Bar& b : *closed) {
                closed_times.push_back(b.time);
            }
            std::sort(closed_times.begin(), closed_times.end());
        }
        for (const Bar& bar : *stored) {
            // The subscriber already has the anchor bar in this form. If its values have changed
            // since, it is sent again.
            if (same_bar(bar, anchor)) {
                continue;
            }
            InternalMarketEvent event = InternalMarketEvent::BarUpdated{in_.symbol, in_.requested, bar};
            if (std::binary_search(closed_times.begin(), closed_times.end(), bar.time)) {
                event = closed_event(bar);
            }
            if (co_await send(std::move(event), true)) {
                co_return Step::Exit;
            }
            last_sent_ = bar;
            pending_snapshot_.reset();
        }
        co_return Step::Go;
    }

    // Passes on bars that other parts of the hub announce, when cache id, symbol and timeframe all
    // match. A lag on the bus leads to a replay from the store, which makes up for the missed
    // items.
    rt::Task<Step> on_bus(rt::BroadcastReceiver<BusMessage>::Result item) {
        if (!item) {
            if (item.error().kind == rt::BroadcastError::Kind::Closed) {
                co_return Step::Exit;
            }
            replay_pending_ = true;
            co_return Step::Go;
        }
        const auto& [cache_id, event] = *item;
        const auto bar = bar_of(event);
        if (cache_id != in_.cache_id || !bar) {
            co_return Step::Go;
        }
        const auto* updated = event.get_if<InternalMarketEvent::BarUpdated>();
        const auto* closed = event.get_if<InternalMarketEvent::BarClosed>();
        const kx_model::SymbolId& symbol = updated ? updated->symbol : closed->symbol;
        const kx_model::Timeframe tf = updated ? updated->timeframe : closed->timeframe;
        if (symbol != in_.symbol || tf != in_.requested) {
            co_return Step::Go;
        }
        const Bar& b = bar->first;
        // Drops an update equal to the last bar sent. A closed event with the same values still
        // passes, as the closing itself is news.
        if (last_sent_ && last_sent_->time == b.time && last_sent_->open == b.open &&
            last_sent_->high == b.high && last_sent_->low == b.low && last_sent_->close == b.close &&
            updated && last_sent_->volume == b.volume) {
            co_return Step::Go;
        }
        auto checking = history::detail::on_pool(
            [store = in_.store, c = in_.cache_id, s = in_.symbol, tf = in_.requested, t = b.time] {
                return store->load_closed_bars(c, s, tf, t, plus_one(t));
            });
        auto stored = co_await std::move(checking);
        // A closed bar in the store outranks a differing one from the bus, which is then dropped.
        // If the load fails or finds no closed bar, the event goes through.
        if (stored && !stored->empty() && !same_bar(stored->front(), b)) {
            co_return Step::Go;
        }
        last_sent_ = b;
        pending_snapshot_.reset();
        if (!anchor_) {
            anchor_ = b;
        }
        if (co_await send(event, true)) {
            co_return Step::Exit;
        }
        co_return Step::Go;
    }

    // A lag and an interruption both mark the stream as interrupted, so the next bar counts as a
    // resumption in on_base. A lag also schedules a replay for charts.
    rt::Task<Step> on_upstream(rt::BroadcastReceiver<InternalMarketEvent>::Result item) {
        if (!item) {
            if (item.error().kind == rt::BroadcastError::Kind::Closed) {
                co_return Step::Exit;
            }
            kx_model::diag(fmt::format("WARN: subscriber {} lagged by {} events", in_.subscriber_id,
                                       item.error().skipped));
            interrupted_ = true;
            set_live(false);
            replay_pending_ = in_.chart;
            co_return Step::Go;
        }
        InternalMarketEvent& event = *item;
        if (event.is<InternalMarketEvent::StreamInterrupted>()) {
            interrupted_ = true;
            live_if_changed(false);
            co_return Step::Go;
        }
        if (const auto bar = bar_of(event)) {
            co_return co_await on_base(event, bar->first, bar->second);
        }
        co_return Step::Go;
    }

    // The corporate-action check of a resumed stream or a new trading day: true when the
    // actions changed, which ends the pump (the chart must load re-adjusted history).
    rt::Task<bool> actions_changed(const std::shared_ptr<HistoryService>& history) {
        // The stored actions have to be read before the refresh, which may replace them; read
        // afterwards, the comparison could miss the change. If either step fails, the answer is
        // false and the pump goes on.
        auto loading =
            rt::spawn_blocking([history, s = in_.symbol] { return history->load_corporate_actions(s); });
        auto stored = co_await std::move(loading);
        auto refreshing = history->refresh_actions(in_.adapter, in_.symbol, true);
        auto refreshed = co_await std::move(refreshing);
        if (!refreshed || !stored) {
            co_return false;
        }
        co_return refreshed->notice.has_value() || refreshed->actions != *stored;
    }

    // Handles one base bar in a fixed order: corporate actions first, then conversion to the
    // requested timeframe, by polling or aggregation, and last the delivery of what came out.
    rt::Task<Step> on_base(const InternalMarketEvent& event, const Bar& b, bool closed) {
        // Every pump of the hub holds the same services: an event that needs none of them only
        // checks that the hub is there, instead of taking and giving back a reference that all
        // the pumps share.
        if (in_.live_service.expired()) {
            co_return Step::Exit;
        }
        const kx_model::Market market = in_.symbol.market();
        const bool resumed = interrupted_;
        // Cleared here, but set again below if the native poll fails, so the following bar counts
        // as a resumption too.
        interrupted_ = false;
        const std::int64_t bucket = equity_bucket(in_.clock->now_utc_ms(), kx_model::Timeframe::D1, market);
        // Needed after a resumption or when the day changes, outside crypto, and just for adapters
        // that neither use a daily reference nor report a price basis for Qfq.
        const bool check_actions = (resumed || bucket != day_bucket_) && market != kx_model::Market::Crypto &&
                                   !in_.adapter->traits().uses_daily_reference &&
                                   !in_.adapter->price_basis(kx_model::AdjustmentMode::Qfq);
        // prefix_attempt_ limits the fill to one try per base bar time, so repeated updates of the
        // same bar do not repeat failed requests.
        const bool fill_prefix =
            !in_.native_tail && aggregator_.missing_prefix(b.time) && prefix_attempt_ != b.time;
        std::shared_ptr<LiveService> live;
        if (check_actions || fill_prefix || in_.native_tail) {
            live = in_.live_service.lock();
            if (!live) {
                co_return Step::Exit;
            }
        }
        if (check_actions) {
            if (co_await actions_changed(in_.history_service.lock())) {
                co_return Step::Exit;
            }
        }
        day_bucket_ = bucket;
        if (resumed) {
            // From here on, deliver treats bars that closed up to this moment as catch-up.
            resume_at_ = in_.clock->now_utc_ms();
            resume_armed_ = true;
        }

        std::vector<InternalMarketEvent> out;
        if (in_.native_tail) {
            auto polling = live->native_equity_events(in_.native_tail, in_.adapter, in_.symbol, tail_,
                                                      in_.requested, b, closed);
            auto polled = co_await until_stopped(std::move(polling));
            if (!polled) {
                co_return Step::Exit;
            }
            // A failed poll ends nothing: the live flag drops and the next base bar tries again.
            if (!*polled) {
                interrupted_ = true;
                set_live(false);
                co_return Step::Go;
            }
            out = std::move(**polled);
            // The poll worked but brought no change, so the feed is live although there is nothing
            // to deliver.
            if (out.empty()) {
                set_live(true);
            }
        } else {
            if (fill_prefix) {
                prefix_attempt_ = b.time;
                auto filling =
                    live->fill_aggregate_prefix(in_.base, in_.adapter, in_.symbol, aggregator_, b.time);
                if (!co_await until_stopped(std::move(filling))) {
                    co_return Step::Exit;
                }
            }
            // A bucket whose start the store and the provider could not supply yields nothing:
            // the aggregator drops the event, so no part of such a bucket is sent or stored.
            out = aggregator_.on_base_event(event);
        }
        // Nothing below holds the hub: a dropped hub ends the pump at its next use.
        live.reset();
        // A repeat of the current bar yields no event, yet it shows that the feed is running.
        const bool same_tf = in_.base == in_.requested;
        if (same_tf && out.empty() && b.valid_ohlcv() && aggregator_.is_current(b)) {
            live_if_changed(true);
        }
        for (InternalMarketEvent& e : out) {
            // bar_of copies the bar, so `bar` stays valid when `e` is moved into deliver.
            const auto eb = bar_of(e);
            if (!eb) {
                continue;
            }
            const auto& [bar, is_closed] = *eb;
            if (co_await deliver(std::move(e), bar, is_closed) == Step::Exit) {
                co_return Step::Exit;
            }
        }
        co_return Step::Go;
    }

    // Step 6 for one requested-timeframe event.
    rt::Task<Step> deliver(InternalMarketEvent e, Bar bar, bool closed) {
        const std::int64_t t = bar.time;
        if (!anchor_) {
            anchor_ = bar;
        }
        if (in_.base != in_.requested) {
            if (!in_.native_tail && in_.snapshot && !closed && t == in_.snapshot->time) {
                const Bar& s = *in_.snapshot;
                // An aggregate covering less of the bucket than the snapshot would make the chart
                // step back. With a snapshot high of 105 and volume of 900, an aggregate with a
                // high of 104 or a volume of 600 is held back. The negated comparison also rejects
                // a NaN open.
                if (!(bar.open == s.open) || s.high > bar.high || bar.low > s.low || s.volume > bar.volume) {
                    co_return Step::Go;
                }
            }
            // An aggregated or polled bar is stored once it closes, before it is sent. The result
            // is ignored, so a failed write does not hold up the subscriber.
            if (closed) {
                auto writing = history::detail::on_pool(
                    [store = in_.store, c = in_.cache_id, s = in_.symbol, tf = in_.requested, bar] {
                        return store->write_bar_snapshot(c, s, tf, {bar}, i64_max);
                    });
                (void)co_await std::move(writing);
            }
        }
        if (last_seen_) {
            const auto [prev, prev_closed] = *last_seen_;
            const std::int64_t next = next_bar_time(prev, in_.requested);
            if (t > next) {
                set_live(false);
            }
            // Repairs when bars were skipped or when the previous bar was never seen closed. With
            // five-minute bars and 10:00 last seen, a bar of 10:05 needs no repair if 10:00 was
            // closed, but fetches the final 10:00 if it was not. A bar of 10:15 needs one in both
            // cases.
            if (t > prev && (!prev_closed || t > next)) {
                if (co_await repair(prev, t, prev_closed, next) == Step::Exit) {
                    co_return Step::Exit;
                }
            }
        }
        // A late, older bar does not move the mark back, which would make the next bar look like a
        // gap.
        if (!last_seen_ || t >= last_seen_->first) {
            last_seen_ = std::make_pair(t, closed);
        }
        const std::int64_t close = in_.adapter->candle_close_time(in_.symbol, in_.requested, t)
                                       .value_or(next_bar_time(t, in_.requested));
        bool catch_up = true;
        // Bars closed by the time of resumption are catch-up. After a resumption at 10:07, the bar
        // ending at 10:05 is catch-up; the first event of the one ending at 10:10 is too if it is
        // an update, and that event disarms the flag. Before any resumption resume_at_ is the
        // smallest value, so events count as live.
        if (close > resume_at_) {
            catch_up = resume_armed_ && !closed;
            resume_armed_ = false;
        }
        pending_snapshot_.reset();
        live_if_changed(true);
        if (co_await send(std::move(e), catch_up)) {
            co_return Step::Exit;
        }
        co_return Step::Go;
    }

    // Sends the repaired bars (prev, t) and clears the gap.
    rt::Task<Step> repaired(const std::vector<Bar>& bars, std::int64_t prev, std::int64_t t,
                            std::int64_t next) {
        in_.gap.send(std::nullopt);
        // If bars were really skipped and recovered, the live bar that follows is treated like one
        // after a resumption.
        if (t > next && std::any_of(bars.begin(), bars.end(), [&](const Bar& b) { return b.time > prev; })) {
            resume_at_ = in_.clock->now_utc_ms();
            resume_armed_ = true;
        }
        const bool skip_snapshot = in_.chart && in_.symbol.market() == kx_model::Market::Crypto;
        for (const Bar& bar : bars) {
            // The snapshot already showed this bar with the same values. pending_snapshot_ is
            // still set here because deliver clears it after the repair.
            if (skip_snapshot && pending_snapshot_ && same_bar(bar, *pending_snapshot_)) {
                continue;
            }
            if (co_await send(closed_event(bar), true)) {
                co_return Step::Exit;
            }
        }
        co_return Step::Go;
    }

    // Retries until the range is recovered, the stop fires or the hub is gone, and holds back the
    // live bar meanwhile so bars go out in order. The exception is a subscriber without a chart:
    // if the first attempt finds the history incomplete, it is told of the gap and the pump moves
    // on.
    rt::Task<Step> repair(std::int64_t prev, std::int64_t t, bool prev_closed, std::int64_t next) {
        auto delay = in_.timing.repair_first;
        bool first = true;
        for (;;) {
            auto live = in_.live_service.lock();
            if (!live) {
                co_return Step::Exit;
            }
            auto recovering =
                live->recover_closed_range(in_.adapter, in_.symbol, in_.requested, prev, prev_closed, t);
            auto result = co_await until_stopped(std::move(recovering));
            if (!result) {
                co_return Step::Exit;
            }
            if (*result) {
                co_return co_await repaired(**result, prev, t, next);
            }
            const DataHubError& error = result->error();
            if (first && error.kind() == DataHubError::Kind::IncompleteHistory) {
                // Published on the first attempt alone. For a chart it stays visible through the
                // retries until repaired() clears it.
                in_.gap.send(std::make_pair(prev, t));
                if (!in_.chart) {
                    if (co_await in_.subscriber.send_gap(prev, t)) {
                        co_return Step::Exit;
                    }
                    resume_at_ = in_.clock->now_utc_ms();
                    resume_armed_ = true;
                    // The empty list sends no bars; the call just clears the gap that was
                    // published above.
                    co_return co_await repaired({}, prev, t, next);
                }
            }
            live->context().record_sync_err(in_.cache_id, error.message());
            // Let go before the sleep, so that a pump waiting out a long delay does not keep the
            // service alive.
            live.reset();
            set_live(false);
            if (!co_await until_stopped(in_.clock->sleep_for(delay))) {
                co_return Step::Exit;
            }
            // Doubles up to the maximum: a first delay of 1 s with a limit of 5 s gives waits of
            // 1, 2, 4, 5 and 5 s.
            delay = std::min(delay * 2, in_.timing.repair_max);
            first = false;
        }
    }

    PumpInputs in_;
    BarAggregator aggregator_;
    // Written by replay and on_bus, and compared in on_bus to drop repeats.
    std::optional<Bar> last_sent_;
    // Where a replay starts: the snapshot or, without one, the first bar handled. Once set it does
    // not move, so a later replay reads from the same point again.
    std::optional<Bar> anchor_;
    bool replay_pending_ = false;
    bool interrupted_ = false;
    std::int64_t day_bucket_ = 0;
    std::int64_t resume_at_ = i64_min;
    bool resume_armed_ = false;
    // Time of the newest bar that passed deliver and whether it was closed; the starting point of
    // the next gap check.
    std::optional<std::pair<std::int64_t, bool>> last_seen_;
    // The snapshot for as long as no other bar has followed it to the subscriber.
    std::optional<Bar> pending_snapshot_;
    std::optional<std::int64_t> prefix_attempt_;
    // This pump's own view of the native candles, whereas the polled list in in_.native_tail is
    // shared.
    CandleTail tail_;
    StreamVolumes volumes_;
    bool bus_first_ = false;
    // Empty until the first write, so the first live_if_changed goes through whatever its value.
    std::optional<bool> live_sent_;
};

} // namespace

// Gives back one subscriber's share of an upstream. Moving upstreams_ out makes a second call do
// nothing.
void UpstreamLease::release() {
    const std::shared_ptr<UpstreamMap> upstreams = std::move(upstreams_);
    if (!upstreams) {
        return;
    }
    // Declared before the lock so that it is destroyed after the lock is released: the entry's
    // teardown then runs outside the map's mutex.
    std::optional<UpstreamEntry> removed;
    std::lock_guard lock(upstreams->mu);
    auto it = upstreams->entries.find(key_);
    // The key may by now belong to a newer upstream, whose count this lease must not touch; the id
    // tells them apart.
    if (it == upstreams->entries.end() || it->second.upstream_id != upstream_id_) {
        return;
    }
    if (it->second.subscribers <= 1) {
        removed.emplace(std::move(it->second));
        upstreams->entries.erase(it);
        return;
    }
    --it->second.subscribers;
}

// The coroutine frame owns the pump until run() has finished, so the references its handlers hold
// stay valid across their awaits.
rt::Task<void> run_pump(PumpInputs inputs) {
    auto pump = std::make_shared<Pump>(std::move(inputs));
    co_await pump->run();
}

} // namespace kx_datahub::detail
