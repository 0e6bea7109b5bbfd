/*
 * Turns incoming candles into updated and closed bar events. BarAggregator folds bars of a base
 * timeframe into a target timeframe: closed sub bars accumulate in forming_, last_folded_ marks
 * the last one taken in, and an open sub bar is only projected on top. When sub bars are lacking,
 * missing_prefix tells from where, and seed_closed_sub_bars takes them in before the event is
 * passed on. CandleTail works on whole batches instead, comparing them with the newest bar it has
 * reported.
 */
#include "kx_datahub/live_aggregator.hpp"

namespace kx_datahub {

namespace {
// Exact equality of every value; NaN never equal.
bool same_values(const Bar& a, const Bar& b) {
    return a.time == b.time && a.open == b.open && a.high == b.high && a.low == b.low && a.close == b.close &&
           a.volume == b.volume;
}
InternalMarketEvent event_for(const kx_model::SymbolId& s, Timeframe tf, const Bar& bar, bool closed) {
    if (closed) {
        return InternalMarketEvent::BarClosed{s, tf, bar};
    }
    return InternalMarketEvent::BarUpdated{s, tf, bar};
}
// The list of one event, moved in: a braced list would copy it, symbol and all.
std::vector<InternalMarketEvent> only(InternalMarketEvent event) {
    std::vector<InternalMarketEvent> list;
    list.push_back(std::move(event));
    return list;
}
} // namespace

InternalMarketEvent BarAggregator::make(const Bar& bar, bool closed) const {
    return event_for(symbol_, target_, bar, closed);
}

std::vector<InternalMarketEvent> BarAggregator::on_base_event(const InternalMarketEvent& event) {
    const Bar* bar = nullptr;
    bool closed = false;
    if (auto* u = std::get_if<InternalMarketEvent::BarUpdated>(&event.value)) {
        bar = &u->bar;
    } else if (auto* c = std::get_if<InternalMarketEvent::BarClosed>(&event.value)) {
        bar = &c->bar;
        closed = true;
    } else {
        return {};
    }
    const std::int64_t c = bar->time;
    if (base_ == target_) {
        if (c < last_folded_) {
            return {};
        }
        // A closed bar stays closed: a later revision of it goes out as closed even if it arrives
        // as an update.
        closed = closed || c == last_folded_;
        if (last_emitted_ && same_values(last_emitted_->first, *bar) && last_emitted_->second == closed) {
            return {};
        }
        last_emitted_ = std::make_pair(*bar, closed);
        if (closed) {
            last_folded_ = c;
        }
        return only(make(*bar, closed));
    }
    if (c <= last_folded_) {
        return {};
    }
    const std::int64_t s = bucket_start(c, target_);
    // A hole before c would give a wrong target bar, so nothing is emitted. Folding minutes into 5
    // minutes with 09:01 folded last, an event for 09:03 is dropped because 09:02 is due.
    if (std::max(next_bar_time(last_folded_, base_), s) < c) {
        return {};
    }
    if (!forming_ || forming_->start != s) {
        forming_ = Forming{s, bar->open};
    }
    if (c == s) {
        forming_->open = bar->open;
    }
    // These stay local until the sub bar closes, since an open one arrives repeatedly. With volume
    // 10 folded, updates of 3 and then 5 give 13 and 15, not 18.
    double high = nan_max(forming_->high, bar->high);
    double low = nan_min(forming_->low, bar->low);
    double volume = forming_->volume + bar->volume;
    Bar out{s, forming_->open, high, low, bar->close, volume};
    if (closed) {
        forming_->high = high;
        forming_->low = low;
        forming_->volume = volume;
        last_folded_ = c;
        // The last sub bar closes the target bar: for the bucket 09:00 to 09:05, closing 09:04
        // gives 09:05 >= 09:05.
        if (next_bar_time(c, base_) >= next_bar_time(s, target_)) {
            forming_.reset();
            return only(make(out, true));
        }
    }
    return only(make(out, false));
}

// Applies the gap test of on_base_event and returns the bucket start with the first sub bar due.
// With 09:01 folded and time 09:04, that is 09:00 and 09:02.
std::optional<std::pair<std::int64_t, std::int64_t>> BarAggregator::missing_prefix(std::int64_t time) const {
    if (base_ == target_ || last_folded_ >= time) {
        return std::nullopt;
    }
    std::int64_t s = bucket_start(time, target_);
    std::int64_t from = std::max(next_bar_time(last_folded_, base_), s);
    if (from < time) {
        return std::make_pair(s, from);
    }
    return std::nullopt;
}

void BarAggregator::seed_closed_sub_bars(std::int64_t s, const std::vector<Bar>& bars) {
    const std::int64_t e = next_bar_time(s, target_);
    for (const Bar& b : bars) {
        if (b.time < s || b.time >= e || b.time < next_bar_time(last_folded_, base_)) {
            continue;
        }
        // Bars must ascend; the first hole ends the seeding, so last_folded_ never skips a missing
        // bar.
        if (b.time != std::max(next_bar_time(last_folded_, base_), s)) {
            return;
        }
        if (!forming_ || forming_->start != s) {
            forming_ = Forming{s, b.open};
        }
        if (b.time == s) {
            forming_->open = b.open;
        }
        forming_->high = nan_max(forming_->high, b.high);
        forming_->low = nan_min(forming_->low, b.low);
        forming_->volume += b.volume;
        last_folded_ = b.time;
    }
}

bool BarAggregator::is_current(const Bar& bar) const {
    return last_emitted_ && same_values(last_emitted_->first, bar);
}

std::vector<InternalMarketEvent> CandleTail::observe(const kx_model::SymbolId& symbol, Timeframe tf,
                                                     const std::vector<Bar>& bars, bool last_closed) {
    std::vector<InternalMarketEvent> out;
    if (bars.empty()) {
        return out;
    }
    const Bar& last = bars.back();
    bool closed = last_closed;
    if (tail_) {
        const auto& [t, t_closed] = *tail_;
        if (last.time < t.time) {
            return out;
        }
        for (std::size_t i = 0; i + 1 < bars.size(); ++i) {
            const Bar& b = bars[i];
            // An open tail is sent again as closed once a newer bar follows it; a closed tail only
            // if its values changed. Open tail 10:00 and batch 10:00, 10:01, 10:02 give two closed
            // bars, then the last one.
            bool emit =
                t_closed ? (b.time > t.time || (b.time == t.time && !same_values(b, t))) : b.time >= t.time;
            if (emit) {
                out.push_back(event_for(symbol, tf, b, true));
            }
        }
        if (last.time == t.time) {
            closed = last_closed || t_closed;
            // A repeat is dropped unless it newly closes the bar.
            if (same_values(last, t) && !(last_closed && !t_closed)) {
                return out;
            }
        }
    }
    tail_ = std::make_pair(last, closed);
    out.push_back(event_for(symbol, tf, last, closed));
    return out;
}

} // namespace kx_datahub
