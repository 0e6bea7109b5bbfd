// Minute volumes checked against the provider's own five-minute bars: a minute that claims more
// than twice its bucket's volume is repaired from the bucket, or marked unknown.

#include "kx_datahub/history/fetch.hpp"
#include "kx_datahub/history/stream_volumes.hpp"
#include "kx_datahub/hub/history_service.hpp"
#include "pool.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <set>

namespace kx_datahub {
namespace volume {

using kx_model::Bar;

// Floors a time to the start of its bucket. Integer division rounds toward zero, so a negative
// time with a remainder needs one step further down. With a 300,000 ms bucket, -1 gives quotient 0
// and remainder -1, then quotient -1 and a result of -300,000.
std::int64_t bucket(std::int64_t time) noexcept {
    std::int64_t q = time / bucket_ms;
    if (time % bucket_ms < 0) {
        --q;
    }
    return q * bucket_ms;
}

// The gate both normalize methods and the live path pass before any store read: only one-minute
// bars, and only from an adapter whose traits ask for the check.
bool eligible(const ProviderAdapter& adapter, kx_model::Timeframe tf) {
    return tf == kx_model::Timeframe::M1 && adapter.traits().verifies_minute_volume;
}

namespace {
// The slot of a minute in the bucket that opens at `parent`, when it lies on the minute grid.
std::optional<std::size_t> slot_of(std::int64_t time, std::int64_t parent) {
    // A time before the parent is ruled out first, so the later tests work on a non-negative
    // offset. With one-minute slots and a parent at 600,000, time 720,000 gives slot 2, while
    // 720,001 is off the grid and gets none.
    if (time < parent || time - parent >= bucket_ms || (time - parent) % slot_ms != 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>((time - parent) / slot_ms);
}
// The comparison is strict: against a parent of 100, a volume of 200 stands and 201 is suspect. A
// NaN volume compares false, so a minute already marked unknown stays as it is.
bool suspect(const Bar& child, double parent_volume) {
    return child.volume > 2.0 * parent_volume;
}
} // namespace

// Gives a suspect minute what the other four leave of the parent's volume. With a parent of 100
// and others of 10, 20, 30 and 15, a claim of 900 becomes 25. The slots keep the volumes as
// claimed, not as repaired, so two suspect minutes in one bucket spoil each other's sum and both
// become NaN.
void reconcile(std::span<Bar> children, const Bar& parent, std::span<const Bar> stored) {
    const double v = parent.volume;
    // A parent without a finite, positive volume proves nothing. Against zero, every minute that
    // traded would look suspect.
    if (!std::isfinite(v) || !(v > 0.0)) {
        return;
    }
    std::array<std::optional<double>, 5> slots{};
    const auto fill = [&](std::span<const Bar> list) {
        for (const Bar& b : list) {
            if (auto k = slot_of(b.time, parent.time)) {
                slots[*k] = b.volume;
            }
        }
    };
    // Stored minutes go in first so that the caller's own bars overwrite them where both hold the
    // same minute.
    fill(stored);
    fill(children);
    for (Bar& child : children) {
        if (!suspect(child, v)) {
            continue;
        }
        const auto own = slot_of(child.time, parent.time);
        if (!own) {
            child.volume = std::nan("");
            continue;
        }
        double sum = 0.0;
        bool known = true;
        for (std::size_t k = 0; k < slots.size(); ++k) {
            if (k == *own) {
                continue;
            }
            // A missing or unusable neighbour is not counted as zero, since its volume would then
            // be credited to the suspect minute.
            if (!slots[k] || !std::isfinite(*slots[k]) || *slots[k] < 0.0) {
                known = false;
                break;
            }
            sum += *slots[k];
        }
        // Others that add up to exactly the parent's volume leave a valid 0. Only a larger sum,
        // which would make the result negative, turns it into NaN.
        child.volume = (!known || sum > v) ? std::nan("") : v - sum;
    }
}

} // namespace volume

using kx_model::Bar;
using kx_model::SessionKind;
using kx_model::Timeframe;

// A failed store read comes back as an empty list, which the callers take as having no parents, so
// the minutes keep their volumes.
std::vector<Bar> HistoryService::parent_volumes(const ProviderAdapter& adapter,
                                                const kx_model::SymbolId& symbol, std::int64_t from,
                                                std::int64_t to) const {
    auto parents = store_->load_closed_bars(adapter.cache_id(), symbol, Timeframe::M5, from, to);
    return parents ? std::move(*parents) : std::vector<Bar>{};
}

// Returns the minutes as the store holds them, with no repair applied. A failed read looks like an
// empty range, so the slots it should have filled count as unknown.
std::vector<Bar> HistoryService::reported_closed_minutes(std::string_view provider_id,
                                                         const kx_model::SymbolId& symbol, std::int64_t from,
                                                         std::int64_t to) const {
    auto minutes = store_->load_closed_bars(provider_id, symbol, Timeframe::M1, from, to);
    return minutes ? std::move(*minutes) : std::vector<Bar>{};
}

bool HistoryService::verifies_minute_volume(const kx_model::SymbolId& symbol, Timeframe tf) const {
    // The timeframe is tested first, which spares other timeframes the adapter lookup. A symbol
    // with no enabled adapter answers false.
    if (tf != Timeframe::M1) {
        return false;
    }
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    return adapter && (*adapter)->traits().verifies_minute_volume;
}

// Repairs `minutes` in place, one parent at a time. They must be sorted by time, because the
// binary searches below and the calendar's range both rely on that order.
void HistoryService::reconcile_parents(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                                       std::span<Bar> minutes, std::span<const Bar> parents) const {
    if (minutes.empty() || parents.empty()) {
        return;
    }
    const auto calendar = session_calendar_for(adapter, symbol, minutes.front().time, minutes.back().time);
    const auto by_time = [](const Bar& b, std::int64_t t) { return b.time < t; };
    for (const Bar& parent : parents) {
        // The range is half open: a minute exactly at the parent's end belongs to the next bucket.
        auto first = std::lower_bound(minutes.begin(), minutes.end(), parent.time, by_time);
        auto last = std::lower_bound(first, minutes.end(), parent.time + volume::bucket_ms, by_time);
        // This cheap test uses the same limit as `suspect` and comes before the session lookup and
        // the store read, so a bucket with nothing to repair costs neither. Parents off the bucket
        // grid are passed over too.
        if (parent.time % volume::bucket_ms != 0 || !(parent.volume > 0.0) ||
            std::none_of(first, last, [&](const Bar& b) { return b.volume > 2.0 * parent.volume; })) {
            continue;
        }
        std::optional<SessionKind> kind;
        bool from_calendar = false;
        if (calendar) {
            // The calendar is keyed by session start, with the end and kind as the value. Stepping
            // back from the upper bound lands on the last session that starts at or before the
            // parent, and the end test rejects a parent in the gap after it.
            if (auto it = calendar->upper_bound(parent.time); it != calendar->begin()) {
                --it;
                if (parent.time < it->second.first) {
                    kind = it->second.second;
                    from_calendar = true;
                }
            }
        }
        // The adapter is asked only when no calendar session covers the parent, so it cannot
        // override a kind the calendar gave.
        if (!from_calendar) {
            kind = adapter.session_kind(symbol, parent.time);
        }
        // An empty kind also differs from Regular, so a bucket whose session is unknown is left
        // alone.
        if (kind != SessionKind::Regular) {
            continue;
        }
        std::vector<Bar> stored;
        // Fewer than five minutes means the span cuts through the bucket. If the bars begin at
        // 10:03, minutes 10:00 to 10:02 have to come from the store before a sum can be made.
        if (last - first < 5) {
            stored = reported_closed_minutes(adapter.cache_id(), symbol, parent.time,
                                             parent.time + volume::bucket_ms);
        }
        volume::reconcile(std::span<Bar>(first, last), parent, stored);
    }
}

namespace {
// The parent range of `bars`: from the first bar's bucket to the end of the last one's, never
// into the bucket still forming at `now`.
std::pair<std::int64_t, std::int64_t> parent_range(std::span<const Bar> bars, std::int64_t now) {
    // `bars` must not be empty. With the last bar at 10:06 and the clock at 10:07, its bucket ends
    // at 10:10 but the range stops at 10:05.
    return {volume::bucket(bars.front().time),
            std::min(volume::bucket(bars.back().time) + volume::bucket_ms, volume::bucket(now))};
}
} // namespace

// The synchronous form: it works from the parents already stored and fetches none, so a bucket
// without a stored parent stays unrepaired.
void HistoryService::normalize_cached_volumes(const ProviderAdapter& adapter,
                                              const kx_model::SymbolId& symbol, Timeframe tf,
                                              std::span<Bar> bars) const {
    if (!volume::eligible(adapter, tf) || bars.empty()) {
        return;
    }
    const auto [from, to] = parent_range(bars, std::max<std::int64_t>(clock_->now_utc_ms(), 0));
    reconcile_parents(adapter, symbol, bars, parent_volumes(adapter, symbol, from, to));
}

// Reads the stored parents, fetches absent ones if asked, then replaces `bars` with a repaired
// copy. The vector is held by reference across suspensions, so the caller must keep it alive and
// unchanged until the task ends. A failed step leaves the volumes as they were.
rt::Task<void> HistoryService::normalize_volumes(AdapterPtr adapter, kx_model::SymbolId symbol, Timeframe tf,
                                                 std::vector<Bar>& bars, bool fetch_missing) {
    if (!volume::eligible(*adapter, tf) || bars.empty()) {
        co_return;
    }
    // Plain variables rather than a structured binding: the lambdas below capture them.
    const std::pair<std::int64_t, std::int64_t> range = parent_range(bars, clock_->now_utc_ms());
    const std::int64_t from = range.first;
    const std::int64_t to = range.second;
    auto self = shared();
    const auto read_parents = [&] {
        return history::detail::on_pool([self, adapter, symbol, from, to]() -> HubResult<std::vector<Bar>> {
            return self->parent_volumes(*adapter, symbol, from, to);
        });
    };
    auto first_read = read_parents();
    HubResult<std::vector<Bar>> parents = co_await std::move(first_read);
    if (fetch_missing && parents) {
        std::set<std::int64_t> have;
        for (const Bar& p : *parents) {
            have.insert(p.time);
        }
        std::set<std::int64_t> missing;
        for (const Bar& b : bars) {
            const std::int64_t g = volume::bucket(b.time);
            // Collects each bucket once, leaving out those from `to` onward, which may still be
            // forming, and those outside regular hours.
            if (g < to && !have.contains(g) && !missing.contains(g) &&
                adapter->session_kind(symbol, g) == SessionKind::Regular) {
                missing.insert(g);
            }
        }
        const bool any_missing = !missing.empty();
        while (!missing.empty()) {
            const std::int64_t first = *missing.begin();
            const std::int64_t last = *missing.rbegin();
            const std::int64_t n = (last - first) / volume::bucket_ms;
            // Asks for enough bars to reach from the latest gap back to the earliest, at most
            // 5,000. Gaps at 10:00 and 10:20 give n = 4 and a limit of 5, counting both ends.
            const auto limit = static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, 4999) + 1);
            auto read = read_page_before(adapter, last + volume::bucket_ms, limit, symbol, Timeframe::M5,
                                         RequestPriority::Idle);
            auto page = co_await std::move(read);
            // A failed or empty page ends the fetching but not the repair, which goes on with the
            // parents it can find.
            if (!page || page->bars.empty()) {
                break;
            }
            const std::int64_t earliest = page->bars.front().time;
            // Such a page would erase nothing from `missing`, and the loop would ask for it again
            // without end.
            if (earliest > last) {
                break;
            }
            // Everything from the page's first bar onward is dropped, even buckets the page did
            // not contain. A real hole is thus asked for once, and each round removes at least
            // `last`.
            missing.erase(missing.lower_bound(earliest), missing.end());
        }
        if (any_missing) {
            // The fetched pages are not used directly. The parents are read again from the store,
            // even after an early break, since earlier pages may have filled some gaps.
            auto again = read_parents();
            parents = co_await std::move(again);
        }
    }
    if (!parents || parents->empty()) {
        co_return;
    }
    // The repair reads stored minutes, so it runs on the pool over its own copy of the bars.
    auto repair =
        history::detail::on_pool([self, adapter, symbol, minutes = bars,
                                  parents = std::move(*parents)]() mutable -> HubResult<std::vector<Bar>> {
            self->reconcile_parents(*adapter, symbol, minutes, parents);
            return std::move(minutes);
        });
    auto repaired = co_await std::move(repair);
    if (repaired) {
        bars = std::move(*repaired);
    }
}

// When an older page joins in the middle of a bucket, the minutes after the join gain the
// neighbours their repair lacked. This returns those minutes with fresh volumes: for a boundary at
// 10:03 and a page ending at 10:02, the ones at 10:03 and 10:04.
std::vector<Bar> HistoryService::volume_boundary_after_prepend(const kx_model::SymbolId& symbol, Timeframe tf,
                                                               std::string_view provider_id,
                                                               std::int64_t boundary,
                                                               std::span<const Bar> page) {
    // A boundary on the bucket grid splits no bucket, and a page that ends in an earlier bucket
    // adds no neighbours.
    if (tf != Timeframe::M1 || page.empty() || boundary % volume::bucket_ms == 0 ||
        volume::bucket(page.back().time) != volume::bucket(boundary)) {
        return {};
    }
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    if (!adapter || !(*adapter)->traits().verifies_minute_volume || (*adapter)->cache_id() != provider_id) {
        return {};
    }
    const std::int64_t b = volume::bucket(boundary);
    // The whole bucket is loaded because the repair needs the minutes before the boundary as well;
    // they are removed only afterwards.
    std::vector<Bar> minutes = reported_closed_minutes(provider_id, symbol, b, b + volume::bucket_ms);
    normalize_cached_volumes(**adapter, symbol, Timeframe::M1, minutes);
    std::erase_if(minutes, [boundary](const Bar& m) { return m.time < boundary; });
    return minutes;
}

// ---- live bars

namespace {

using kx_model::InternalMarketEvent;

// Volumes compared as bit patterns, so a NaN equals the same NaN.
bool same_volume(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The parts of a bar event the repair reads and writes; the bar points into the event.
struct BarEvent {
    Bar* bar = nullptr;
    const kx_model::SymbolId* symbol = nullptr;
    Timeframe tf;
    bool closed = false;
};

// The result points into `event`, so the event must stay in place while the view is in use. Events
// that are not bars give none.
std::optional<BarEvent> bar_event(InternalMarketEvent& event) {
    if (auto* updated = std::get_if<InternalMarketEvent::BarUpdated>(&event.value)) {
        return BarEvent{&updated->bar, &updated->symbol, updated->timeframe, false};
    }
    if (auto* closed = std::get_if<InternalMarketEvent::BarClosed>(&event.value)) {
        return BarEvent{&closed->bar, &closed->symbol, closed->timeframe, true};
    }
    return std::nullopt;
}

} // namespace

// Forwards an event, first checking a bucket when this event shows it to be complete or left
// behind. Corrections to other minutes go out ahead of the event as closed bars, while a
// correction to the event's own minute is written into it.
rt::Task<bool> StreamVolumes::send(std::shared_ptr<HistoryService> hub, AdapterPtr adapter,
                                   Subscriber subscriber, InternalMarketEvent event, double price_factor,
                                   double volume_factor, bool catch_up) {
    const std::optional<BarEvent> view = bar_event(event);
    if (view && volume::eligible(*adapter, view->tf)) {
        const std::int64_t g = volume::bucket(view->bar->time);
        const std::optional<std::int64_t> old = latest_bucket_;
        // The latest bucket only moves forward, so a late bar from an older one does not count as
        // leaving the current bucket. Nor does the first bar seen.
        latest_bucket_ = old ? std::max(*old, g) : g;
        const bool left_bucket = old && *old < g;
        std::optional<std::int64_t> reconciled;
        if (view->closed) {
            const std::int64_t now = std::max<std::int64_t>(hub->context().clock()->now_utc_ms(), 0);
            // A closed bar settles its own bucket if it is the fifth minute or the clock has
            // passed the bucket. Otherwise it settles the one just left: if 10:04 never arrives,
            // the first bar of 10:05 triggers the check of 10:00.
            if (view->bar->time == g + 4 * volume::slot_ms || g < volume::bucket(now)) {
                reconciled = g;
            } else if (left_bucket) {
                reconciled = *old;
            }
        } else if (left_bucket) {
            reconciled = *old;
        }
        if (reconciled) {
            const std::int64_t o = *reconciled;
            const kx_model::SymbolId symbol = *view->symbol;
            const Timeframe tf = view->tf;
            auto read = history::detail::on_pool([hub, cache_id = std::string(adapter->cache_id()), symbol,
                                                  o]() -> HubResult<std::vector<Bar>> {
                return hub->reported_closed_minutes(cache_id, symbol, o, o + volume::bucket_ms);
            });
            auto stored = co_await std::move(read);
            std::vector<Bar> minutes = stored ? std::move(*stored) : std::vector<Bar>{};
            if (view->closed && o == g) {
                // The store may lack this bar or hold another copy, so the event's bar replaces it
                // or is inserted at its sorted place, which the repair's searches depend on.
                auto at = std::lower_bound(minutes.begin(), minutes.end(), view->bar->time,
                                           [](const Bar& b, std::int64_t t) { return b.time < t; });
                if (at != minutes.end() && at->time == view->bar->time) {
                    *at = *view->bar;
                } else {
                    minutes.insert(at, *view->bar);
                }
            }
            // Keeps the reported volumes, since comparing with them is how the loop below tells
            // which minutes the repair changed.
            const std::vector<Bar> before = minutes;
            auto repair = hub->normalize_volumes(adapter, symbol, tf, minutes, true);
            co_await std::move(repair);

            const std::int64_t own_time = view->bar->time;
            for (std::size_t i = 0; i < minutes.size() && i < before.size(); ++i) {
                const Bar repaired = minutes[i];
                const bool own = repaired.time == own_time;
                bool correct = false;
                if (same_volume(repaired.volume, before[i].volume)) {
                    // Back to the stored volume: undo a correction sent earlier.
                    correct = corrections_.erase(repaired.time) > 0;
                } else {
                    // A correction is sent when it is new or its value has changed. The comparison
                    // by bits matters here: under ordinary comparison a NaN would differ from
                    // itself and be sent at every check.
                    auto [entry, added] = corrections_.try_emplace(repaired.time, repaired.volume);
                    correct = added || !same_volume(entry->second, repaired.volume);
                    entry->second = repaired.volume;
                }
                if (own) {
                    // The event bar carries its own minute.
                    *view->bar = repaired;
                    continue;
                }
                if (correct) {
                    // `corrections_` holds unscaled volumes; the subscriber's factors are applied
                    // only on the way out. A true answer from the subscriber ends the work before
                    // the event itself is sent.
                    auto sending = subscriber.send(
                        hub::scale_event_if_needed(InternalMarketEvent::BarClosed{symbol, tf, repaired},
                                                   price_factor, volume_factor),
                        true);
                    if (co_await std::move(sending)) {
                        co_return true;
                    }
                }
            }
            // Keeps the map from growing with the stream. It is ordered by time, so old entries
            // form one run at the front, and the saturating subtraction stops a very early bucket
            // from wrapping around.
            const std::int64_t forget_before = history::detail::saturating_sub(o, correction_memory_ms);
            corrections_.erase(corrections_.begin(), corrections_.lower_bound(forget_before));
        }
    }
    // The event is moved only here, after the last use of `view`, which points into it.
    auto sending =
        subscriber.send(hub::scale_event_if_needed(std::move(event), price_factor, volume_factor), catch_up);
    co_return co_await std::move(sending);
}

} // namespace kx_datahub
