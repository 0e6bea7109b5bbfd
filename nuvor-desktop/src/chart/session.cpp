/*
 * Keeps the live state of one chart: raw and adjusted bars, the adjustment factors, the indicators
 * and their columns. install replaces the whole history, and apply_market_event then works in one
 * live bar at a time, first into the raw bars, then adjusted into bars, then into the benchmark
 * cells and the indicators. When older content changes, history_revision goes up and the
 * indicators are rebuilt from the bars instead of being fed one more. Nothing here locks the
 * session, so that is up to the caller.
 */
#include "nuvor_desktop/chart/session.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kx_math/adjustment.hpp"
#include "kx_math/indicators/builtins.hpp"
#include "kx_model/json.hpp"

namespace nuvor_desktop::chart {

using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::InternalMarketEvent;

namespace {

bool near_one(double f) noexcept {
    return std::abs(f - 1.0) < kFactorTolerance;
}

// Both factors must be near one for the bar to stay bit for bit as it was. Otherwise price 2 and
// volume 0.5 turn a close of 10 into 20 and a volume of 100 into 50.
Bar scaled(Bar bar, double price, double volume) noexcept {
    if (near_one(price) && near_one(volume))
        return bar;
    bar.open *= price;
    bar.high *= price;
    bar.low *= price;
    bar.close *= price;
    bar.volume *= volume;
    return bar;
}

// Needs bars sorted by time; gives the end when all of them are before t.
auto first_not_before(std::vector<Bar>& bars, std::int64_t t) {
    return std::lower_bound(bars.begin(), bars.end(), t,
                            [](const Bar& b, std::int64_t v) { return b.time < v; });
}

} // namespace

// NaN, infinity, zero and negative factors become 1.0, so apply_market_event can divide by the
// stored factors.
double sane_factor(double factor) noexcept {
    return std::isfinite(factor) && factor > 0.0 ? factor : 1.0;
}

std::string indicator_value_ref(std::string_view spec_hash, std::string_view output_key) {
    return fmt::format("indicator:{}:{}", spec_hash, output_key);
}

// spec_hash_ is read from session_, so session_ has to be declared before it in the class: members
// are initialized in declaration order.
ChartIndicator::ChartIndicator(std::unique_ptr<kx_math::StreamingIndicator> indicator)
    : session_(std::move(indicator)), spec_hash_(session_.spec_hash()) {
    // The cap keeps output indexes within the slots of a point, which append_points reads by the
    // same index.
    const std::size_t n = std::min(session_.output_count(), kx_math::kIndicatorPointSlots);
    for (std::size_t i = 0; i < n; ++i) {
        std::string key(session_.output_key_at(i));
        // Built before key is moved into the column's metadata.
        std::string ref = indicator_value_ref(spec_hash_, key);
        names_.push_back(std::make_shared<const kx_math::IndicatorSeriesColumnMeta>(
            kx_math::IndicatorSeriesColumnMeta{spec_hash_, std::move(key), std::move(ref)}));
    }
    column_hint_.assign(n, 0);
}

// Finds the column of output i, or null if there is none. The pointer goes into the vector and
// holds only until that vector is changed.
kx_math::IndicatorSeriesColumn* ChartIndicator::column(std::vector<kx_math::IndicatorSeriesColumn>& columns,
                                                       std::size_t i) {
    const auto names_output = [&](const kx_math::IndicatorSeriesColumn& c) {
        return c.meta.output_key == names_[i]->output_key && c.meta.spec_hash == spec_hash_;
    };
    // The place where the column was last found. It is checked by name before use, so after the
    // columns are replaced a wrong hint costs just one search.
    std::size_t& hint = column_hint_[i];
    if (hint < columns.size() && names_output(columns[hint]))
        return &columns[hint];
    const auto it = std::find_if(columns.begin(), columns.end(), names_output);
    if (it == columns.end())
        return nullptr;
    hint = static_cast<std::size_t>(it - columns.begin());
    return &*it;
}

std::string IndicatorLivePoint::to_json() const {
    kx_model::json::Writer w;
    write(w);
    return w.take();
}

void IndicatorLivePoint::write(kx_model::json::Writer& w) const {
    w.begin_object();
    w.key("specHash");
    w.string(name->spec_hash);
    w.key("outputKey");
    w.string(name->output_key);
    w.key("valueRef");
    w.string(name->value_ref);
    w.key("value");
    w.f64(value); // null when not finite
    w.end_object();
}

// Keeps bars sorted with one bar per time. For times 10, 20, 30, a bar at 40 is appended and one
// at 30 replaces the last; one at 20 overwrites and one at 15 is inserted, both reported as
// Earlier.
BarUpsert upsert_sorted_bar(std::vector<Bar>& bars, const Bar& bar) {
    if (bars.empty() || bar.time > bars.back().time) {
        bars.push_back(bar);
        return BarUpsert::Appended;
    }
    if (bar.time == bars.back().time) {
        bars.back() = bar;
        return BarUpsert::ReplacedLast;
    }
    const auto it = first_not_before(bars, bar.time);
    if (it != bars.end() && it->time == bar.time)
        *it = bar;
    else
        bars.insert(it, bar);
    return BarUpsert::Earlier;
}

// Rebuilds the indicators' state from bars, with the newest bar left forming. indicator_columns
// are not touched.
void ChartSession::reinit_indicators() {
    for (auto& indicator : indicators)
        (void)indicator.session().init_from_bars(bars, false);
}

// Takes over a prepared history. The new revision makes a computation running over the old bars
// start again if nothing else has ended it.
void ChartSession::install(PreparedHistory history) {
    ++history_revision;
    symbol = std::move(history.symbol);
    timeframe = history.timeframe;
    bars = std::move(history.bars);
    raw_bars = std::move(history.raw_bars);
    benchmark_tails.clear();
    // The base factors stay as loaded and serve to undo the scale of incoming bars; the current
    // ones may change with a later readjustment.
    base_price_factor = price_factor = sane_factor(history.factors.first);
    base_volume_factor = volume_factor = sane_factor(history.factors.second);
    // Has to follow the new bars, from which the indicators are rebuilt.
    reinit_indicators();
    last_closed_time = history.last_closed_time;
    corporate_actions = std::move(history.corporate_actions);
    daily_reference = std::move(history.daily_reference);
    adjustment = history.adjustment;
    session_filter = history.filter;
    fetch_meta = std::move(history.meta);
}

// Writes a point of the newest bar into the columns and adds it to the live points. A live point
// goes out even for an output without a column.
void ChartSession::append_points(ChartIndicator& indicator, const kx_math::IndicatorPoint& point,
                                 std::vector<IndicatorLivePoint>& out) {
    const std::size_t n_bars = bars.size();
    for (std::size_t i = 0; i < indicator.output_count(); ++i) {
        const double value = point.values[i];
        if (auto* column = indicator.column(indicator_columns, i)) {
            auto& values = column->values;
            // With 101 bars, a column of 100 values gets the new one appended; at the next update
            // of the same bar it has 101 and the last is overwritten. Columns of other lengths are
            // left alone.
            if (values.size() + 1 == n_bars)
                values.push_back(value);
            else if (values.size() == n_bars && n_bars > 0)
                values.back() = value;
        }
        out.push_back({indicator.name(i), value});
    }
}

// Works one bar event into the session and rewrites the event in place, so the caller passes on
// the adjusted bar. The outcome carries either the new indicator points or a flag that history was
// rewritten. Events other than bar updates and closes are left as they are.
MarketEventOutcome ChartSession::apply_market_event(InternalMarketEvent& event) {
    Bar* event_bar = nullptr;
    bool closed = false;
    if (auto* u = std::get_if<InternalMarketEvent::BarUpdated>(&event.value)) {
        event_bar = &u->bar;
    } else if (auto* c = std::get_if<InternalMarketEvent::BarClosed>(&event.value)) {
        event_bar = &c->bar;
        closed = true;
    } else {
        return {};
    }
    const std::int64_t t = event_bar->time;

    // A late update of a bar already closed is answered with the stored bar.
    if (!closed && last_closed_time && t <= *last_closed_time) {
        // If no bar is stored at that time, the update goes on below and fills the gap.
        const auto it = first_not_before(bars, t);
        if (it != bars.end() && it->time == t) {
            *event_bar = *it;
            return {};
        }
    }

    // Sent before the event is overwritten, so the receiver gets the bar as it came in. The
    // channel is dropped once send returns 0.
    if (backfill_tx && backfill_tx->send(event) == 0)
        backfill_tx.reset();

    // max keeps a late close of an older bar from moving the time back.
    if (closed)
        last_closed_time = last_closed_time ? std::max(*last_closed_time, t) : t;

    // Copied now because the upsert below may overwrite it; the check on committed bars compares
    // against this copy.
    const std::optional<Bar> previous_last = bars.empty() ? std::nullopt : std::optional<Bar>(bars.back());
    const bool same_bar = previous_last && previous_last->time == t;

    const Bar r = *event_bar;
    Bar adjusted = r;
    bool rewritten = false;
    bool placed = false; // the adjusted bar is already in `bars`

    // With a daily reference, incoming bars are stored as raw and adjusted through an anchor;
    // otherwise they are converted with the stored factors.
    if (daily_reference && symbol && timeframe) {
        const auto& ref = *daily_reference;
        const auto market = symbol->market();
        const bool had_raw = !raw_bars.empty();
        std::pair<double, double> anchor_before{1.0, 1.0};
        // Taken before the upsert, which may add a newer last bar and so move the anchor.
        if (had_raw)
            anchor_before = ref.anchor(raw_bars.back().time, *timeframe, market, adjustment);
        upsert_sorted_bar(raw_bars, r);
        if (adjustment != AdjustmentMode::None) {
            // Hfq is anchored at the oldest bar, other adjustments at the newest.
            const Bar& anchor_bar = adjustment == AdjustmentMode::Hfq ? raw_bars.front() : raw_bars.back();
            const auto anchor_after = ref.anchor(anchor_bar.time, *timeframe, market, adjustment);
            adjusted = ref.adjusted_bar(r, *timeframe, market, anchor_after);
            // A moved Qfq anchor changes the scale of older bars too, so the series is derived
            // again from the raw bars, this one included.
            if (adjustment == AdjustmentMode::Qfq && had_raw && anchor_before != anchor_after) {
                bars = ref.adjusted(raw_bars, *timeframe, market, AdjustmentMode::Qfq);
                ++history_revision;
                rewritten = placed = true;
            }
        }
    } else {
        // Brings the bar back to raw scale. With a base factor of 2, a close of 20 becomes 10; if
        // the current factor is now 4, the adjusted close is 40.
        const Bar q = scaled(r, 1.0 / base_price_factor, 1.0 / base_volume_factor);
        const std::optional<std::int64_t> previous_raw_last =
            raw_bars.empty() ? std::nullopt : std::optional<std::int64_t>(raw_bars.back().time);
        const BarUpsert raw_upsert = upsert_sorted_bar(raw_bars, q);
        // Readjusts after a change to an earlier raw bar, or when an ex-date was crossed. With the
        // last raw bar at 1000 and t at 2000, an ex-date of 2000 counts and one of 1000 does not.
        const bool readjust =
            adjustment != AdjustmentMode::None && !corporate_actions.empty() &&
            (raw_upsert == BarUpsert::Earlier ||
             (previous_raw_last &&
              std::any_of(corporate_actions.begin(), corporate_actions.end(), [&](const auto& a) {
                  return a.ex_date_utc_ms > *previous_raw_last && a.ex_date_utc_ms <= t;
              })));
        if (readjust) {
            bars = kx_math::apply_adjustment(raw_bars, corporate_actions, adjustment);
            const auto [pf, vf] = kx_math::latest_adjustment_factor(raw_bars, corporate_actions, adjustment);
            // Only the current factors change; later bars are still divided by the base factors.
            price_factor = sane_factor(pf);
            volume_factor = sane_factor(vf);
            ++history_revision;
            // Relies on the adjusted series still having a bar at t, which was just put into
            // raw_bars.
            adjusted = *first_not_before(bars, t);
            rewritten = placed = true;
        } else {
            adjusted = scaled(q, price_factor, volume_factor);
        }
    }

    // Skipped when the series was derived anew, since it already holds this bar. Indicators stream
    // forward, so an earlier bar calls for a rebuild.
    if (!placed && upsert_sorted_bar(bars, adjusted) == BarUpsert::Earlier) {
        ++history_revision;
        rewritten = true;
    }
    *event_bar = adjusted;

    // Comes before the indicators are fed or rebuilt, since relative strength against the chart's
    // own symbol reads these cells.
    if (symbol) {
        for (const auto& [key, cell] : benchmark_tails) {
            if (key.symbol != *symbol)
                continue;
            const double price = kx_math::source_price(key.source, adjusted);
            if (std::isfinite(price) && price > 0.0) {
                std::lock_guard lock(cell->mu);
                cell->value = std::pair{adjusted.time, price};
            }
        }
    }

    // A committed bar that comes back with other values rewrites what the indicators hold.
    if (same_bar && adjusted != *previous_last &&
        std::any_of(indicators.begin(), indicators.end(), [&](const ChartIndicator& i) {
            // A committed time at or after t means the indicator has already taken this bar as
            // final, so feeding it again would not replace the old values.
            const auto committed = i.session().last_committed_time();
            return committed && *committed >= t;
        })) {
        ++history_revision;
        rewritten = true;
    }

    // No points are returned here: a value for the newest bar would not tell the caller that older
    // ones changed, so the flag does.
    if (rewritten) {
        reinit_indicators();
        return {{}, true};
    }

    MarketEventOutcome out;
    std::size_t outputs = 0;
    for (const auto& indicator : indicators)
        outputs += indicator.output_count();
    out.indicator_points.reserve(outputs);
    for (auto& indicator : indicators) {
        // A closed bar is committed to the indicator's state; an update leaves the bar open to be
        // fed again.
        auto point = closed ? indicator.session().on_bar_closed(adjusted)
                            : indicator.session().on_bar_updated(adjusted);
        if (point)
            append_points(indicator, *point, out.indicator_points);
    }
    return out;
}

} // namespace nuvor_desktop::chart
