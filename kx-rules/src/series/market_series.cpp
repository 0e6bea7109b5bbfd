/*
 * Turns a stream of bars into snapshots of the values that plans refer to: bar prices, indicator
 * outputs and drawing levels. with_vwap_seed sorts the references by kind, replays older bars into
 * the indicators and sends the last two through observe, so the first live call has earlier values
 * to compare with. observe takes bars in time order, builds one snapshot per accepted bar and
 * shares it between its own state and the returned samples. fill_lines runs within observe and
 * relies on the current bar being the last entry in times_.
 */
#include "kx_rules/market_series.hpp"

#include <algorithm>
#include <cmath>

#include "kx_math/drawings.hpp"
#include "kx_rules/trade_plan.hpp"

namespace kx_rules {

using kx_model::Bar;
using kx_model::DrawingKind;

namespace {

// Drawings of other kinds are skipped when the series is built, so references to them never
// receive a value.
bool gives_line(DrawingKind k) {
    switch (k) {
    case DrawingKind::TrendLine:
    case DrawingKind::Ray:
    case DrawingKind::ExtendedLine:
    case DrawingKind::InfoLine:
    case DrawingKind::HLine:
    case DrawingKind::HRay:
    case DrawingKind::CrossLine:
    case DrawingKind::Channel:
    case DrawingKind::Pitchfork:
    case DrawingKind::Fib:
    case DrawingKind::ArrowLine:
    case DrawingKind::Rect:
    case DrawingKind::Ellipse:
        return true;
    default:
        return false;
    }
}

// The small floor keeps a zero or nearly zero baseline out of the division in fill_lines.
bool usable_factor(const std::optional<double>& v) {
    return v && std::isfinite(*v) && *v > 1e-12;
}

// A shared empty snapshot lets the pointers be valid before the first bar, so readers need no null
// case.
const SharedSnapshot& empty_snapshot() {
    static const SharedSnapshot empty = std::make_shared<const ValueSnapshot>();
    return empty;
}

} // namespace

// Rejects bars that would spoil later results. A NaN volume is allowed as unknown, but a negative
// or infinite one is not. With open 11, close 12 and high 11.5 the bar fails, as its high lies
// below its close.
bool series::bar_sane(const Bar& b) noexcept {
    if (!std::isfinite(b.open) || !std::isfinite(b.high) || !std::isfinite(b.low) || !std::isfinite(b.close))
        return false;
    if (!std::isnan(b.volume) && !(std::isfinite(b.volume) && b.volume >= 0.0))
        return false;
    return b.low <= std::min(b.open, b.close) && b.high >= std::max(b.open, b.close);
}

std::unordered_set<ValueRef> union_references(std::span<const TradePlan> plans) {
    std::unordered_set<ValueRef> out;
    // merge moves over only the references not yet present, so values shared by plans appear once.
    for (const TradePlan& p : plans)
        out.merge(p.references());
    return out;
}

MarketSeries::MarketSeries(kx_model::Timeframe timeframe, std::optional<double> baseline)
    : baseline_(baseline), timeframe_(timeframe), current_(empty_snapshot()),
      previous_close_(empty_snapshot()) {}

// Any indicator that cannot be resolved or seeded ends the build with its message, so a caller
// never gets a half-built series.
tl::expected<MarketSeries, std::string>
MarketSeries::with_vwap_seed(const std::unordered_set<ValueRef>& references,
                             std::span<const kx_model::DrawingObject> drawings, kx_model::Timeframe timeframe,
                             std::optional<double> baseline, std::span<const Bar> bars,
                             std::span<const std::int64_t> earlier_times, kx_model::Market market,
                             std::optional<kx_math::VwapSeed> vwap_seed) {
    MarketSeries s(timeframe, baseline);
    std::map<std::string, std::vector<ValueRef>, std::less<>> filed;
    for (const ValueRef& r : references) {
        switch (r.kind()) {
        case ValueRef::Kind::Indicator: {
            // Resolved for each reference, even if the indicator already exists, because the
            // output index belongs to the reference. Two outputs of one indicator share a hash and
            // thus one session with two entries.
            auto resolved = kx_math::IndicatorRegistry::resolve_for_market(r, market);
            if (!resolved)
                return tl::unexpected(resolved.error().message());
            auto it = s.indicators_.find(r.spec_hash());
            if (it == s.indicators_.end()) {
                auto indicator = std::move(resolved->indicator);
                // The first lookup knows nothing of the seed, so a VWAP indicator is built again
                // with it before its session starts.
                if (indicator->spec().tag() == kx_math::IndicatorKindTag::Vwap) {
                    auto seeded =
                        kx_math::IndicatorRegistry::with_vwap_seed(indicator->spec(), market, vwap_seed);
                    if (!seeded)
                        return tl::unexpected(seeded.error().message());
                    indicator = std::move(*seeded);
                }
                it = s.indicators_
                         .emplace(
                             r.spec_hash(),
                             series::Indicator{kx_math::StreamingIndicatorSession(std::move(indicator)), {}})
                         .first;
            }
            it->second.outputs.emplace_back(r, resolved->output_index);
            break;
        }
        case ValueRef::Kind::Drawing:
            filed[r.drawing_id()].push_back(r);
            break;
        default:
            // The remaining kinds are read straight from the bar.
            s.market_refs_.push_back(r);
        }
    }
    for (const kx_model::DrawingObject& d : drawings) {
        if (!gives_line(d.kind))
            continue;
        auto it = filed.find(d.id);
        if (it == filed.end())
            continue;
        series::Line line{
            d, {}, std::vector<double>(d.anchors.size(), 0.0), std::vector<bool>(d.anchors.size(), false)};
        for (ValueRef& r : it->second) {
            // The field is copied before the reference is moved from; the other order would read a
            // moved-from object.
            std::string field = r.field();
            line.refs.emplace_back(std::move(r), std::move(field));
        }
        // Its references have been moved out, so a later drawing with the same ID must not find
        // this entry.
        filed.erase(it);
        s.lines_.push_back(std::move(line));
    }

    // Holds back the last two bars for observe. Of 5 bars, 3 are replayed here and 2 observed; a
    // single bar is only observed.
    const std::size_t k = bars.size() >= 2 ? bars.size() - 2 : 0;
    for (auto& [hash, ind] : s.indicators_)
        ind.session.init_from_bars(bars.first(k), true);
    // These times go in front so that anchors older than the bars can be placed. They must be
    // ascending and end before the first bar.
    s.times_.assign(earlier_times.begin(), earlier_times.end());
    for (const Bar& b : bars.first(k))
        s.times_.push_back(b.time);
    // Only the final bar is passed as still open; the one before it is passed as closed.
    for (std::size_t i = k; i < bars.size(); ++i)
        s.observe(bars[i], i + 1 < bars.size());
    // Set after the loop, because observe clears it and the flag is meant for the first call after
    // the build.
    s.fresh_ = true;
    return s;
}

void MarketSeries::fill_lines(ValueSnapshot& snap, std::int64_t bar_time) {
    const std::int64_t interval = timeframe_.duration_ms();
    // Indexes count from the first time ever stored, not from the front of times_. With an offset
    // of 400 and 600 times kept, the current bar is 999.
    const double target = static_cast<double>(index_offset_) + static_cast<double>(times_.size()) - 1.0;
    for (series::Line& line : lines_) {
        for (std::size_t a = 0; a < line.drawing.anchors.size(); ++a) {
            // An anchor at or before the current bar is settled for good, and its index stays
            // right even after its time has been trimmed. A later anchor is looked up again on
            // each call.
            if (line.anchor_fixed[a])
                continue;
            const std::int64_t at = line.drawing.anchors[a].utc_ms;
            if (auto x = kx_math::drawings::timestamp_to_logical_index(times_, at, interval)) {
                line.anchor_indexes[a] = *x + static_cast<double>(index_offset_);
                line.anchor_fixed[a] = at <= bar_time;
            }
        }
        // Brings a drawing made under another price baseline to the current one: baseline 50
        // against 100 gives 0.5. If either is missing or unusable, prices stay unscaled.
        double scale = 1.0;
        if (usable_factor(baseline_) && usable_factor(line.drawing.adj_baseline))
            scale = *baseline_ / *line.drawing.adj_baseline;
        const auto levels =
            kx_math::drawings::evaluate_drawing_prices(line.drawing, line.anchor_indexes, target, scale);
        for (const auto& [ref, field] : line.refs)
            if (auto it = levels.find(field); it != levels.end())
                snap.insert_or_assign(ref, it->second);
    }
}

// Returns nothing for a bar it ignores, leaving the series unchanged. Otherwise it advances the
// state and describes the step from the previous snapshot.
std::optional<series::Samples> MarketSeries::observe(const Bar& bar, bool closed) {
    if (!series::bar_sane(bar))
        return std::nullopt;
    const std::int64_t t = bar.time;
    if (last_bar_) {
        const auto& [last, last_closed] = *last_bar_;
        if (t < last.time)
            return std::nullopt;
        // A closed bar is final, and an open one repeated unchanged adds nothing. The same figures
        // arriving with closed set still go through, as the close itself matters.
        if (t == last.time && (last_closed || (!closed && bar == last)))
            return std::nullopt;
        // The previous bar was never reported as closed, so its last snapshot stands in for its
        // close.
        if (t > last.time && !last_closed)
            previous_close_ = current_;
    }
    if (times_.empty() || times_.back() != t)
        times_.push_back(t);

    auto snap = std::make_shared<ValueSnapshot>();
    snap->reserve(indicators_.size() + market_refs_.size() + lines_.size());
    for (const ValueRef& r : market_refs_) {
        // The close is the default, so the last price and any kind not listed below take it.
        double v = bar.close;
        switch (r.kind()) {
        case ValueRef::Kind::BarOpen:
            v = bar.open;
            break;
        case ValueRef::Kind::BarHigh:
            v = bar.high;
            break;
        case ValueRef::Kind::BarLow:
            v = bar.low;
            break;
        case ValueRef::Kind::BarVolume:
            v = bar.volume;
            break;
        default:
            break;
        }
        snap->insert_or_assign(r, v);
    }
    for (auto& [hash, ind] : indicators_) {
        auto point = closed ? ind.session.on_bar_closed(bar) : ind.session.on_bar_updated(bar);
        if (!point)
            continue;
        // Missing or non-finite outputs are left out, so a reader finds no entry instead of NaN,
        // for example while an indicator lacks enough bars.
        for (const auto& [ref, pos] : ind.outputs)
            if (pos < point->count && std::isfinite(point->values[pos]))
                snap->insert_or_assign(ref, point->values[pos]);
    }
    // Done before the trim, while the oldest times can still be looked up.
    fill_lines(*snap, t);

    // Trims in one larger step, not one entry per bar. The offset grows by the number dropped:
    // cutting 1000 times to 600 adds 400, so the last bar keeps index 999.
    if (times_.size() > series::kMaxTimes) {
        const std::size_t drop = times_.size() - series::kTrimmedTimes;
        times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(drop));
        index_offset_ += drop;
    }
    SharedSnapshot frozen = std::move(snap);

    series::Samples out;
    out.bar = bar;
    if (!last_bar_) {
        // With no earlier bar to compare, the range is just the close, so the bar's highs and lows
        // do not count as fresh movement.
        out.range_low = out.range_high = bar.close;
        out.new_bar = out.changed = true;
    } else if (t > last_bar_->first.time) {
        // The whole bar is new, so its full range counts.
        out.range_low = bar.low;
        out.range_high = bar.high;
        out.new_bar = out.changed = true;
    } else {
        const Bar& last = last_bar_->first;
        // Within one bar, only a new extreme or the move between the two closes counts. If the
        // last low was 10 and the close 12, a bar with low 10 and close 11 gives 11, while a low
        // of 9 gives 9.
        out.range_low = bar.low < last.low ? bar.low : std::min(last.close, bar.close);
        out.range_high = bar.high > last.high ? bar.high : std::max(last.close, bar.close);
        out.changed = bar.open != last.open || bar.high != last.high || bar.low != last.low ||
                      bar.close != last.close || bar.volume != last.volume;
    }
    out.current = frozen;
    // Both earlier snapshots must be taken before the state advances below, or they would equal
    // the current one.
    out.previous_tick = current_;
    out.previous_close = previous_close_;
    out.closed = closed;
    out.first_after_build = fresh_;
    fresh_ = false;

    last_bar_.emplace(bar, closed);
    current_ = frozen;
    // Takes effect from the next sample on; this one still carries the close before it.
    if (closed)
        previous_close_ = frozen;
    return out;
}

} // namespace kx_rules
