#include "nuvor_desktop/chart/volume.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "kx_math/adjustment.hpp"
#include "nuvor_desktop/chart/session.hpp"

namespace nuvor_desktop::chart {

using kx_model::AdjustmentMode;
using kx_model::Bar;

std::optional<VolumeSeries> VolumeSeries::of(const ChartSession& s) {
    if (!s.symbol || !s.timeframe || !s.fetch_meta)
        return std::nullopt;
    return VolumeSeries{s.raw_bars,         s.bars,       s.symbol->market(),
                        *s.timeframe,       s.adjustment, s.daily_reference.get(),
                        s.corporate_actions};
}

VolumeSeries VolumeSeries::of(const PreparedHistory& h) {
    return VolumeSeries{h.raw_bars,         h.bars,       h.symbol.market(),
                        h.timeframe,        h.adjustment, h.daily_reference.get(),
                        h.corporate_actions};
}

std::optional<std::pair<std::int64_t, std::int64_t>> report_range(std::span<const Bar> raw, std::int64_t from,
                                                                  std::int64_t to) {
    if (raw.empty())
        return std::nullopt;
    const std::int64_t lo = std::max(from, raw.front().time);
    const std::int64_t hi = std::min(to, raw.back().time);
    const std::int64_t end = hi == std::numeric_limits<std::int64_t>::max() ? hi : hi + 1;
    if (lo >= end)
        return std::nullopt;
    return std::pair{lo, end};
}

VolumeReports volume_reports(const VolumeSeries& s, std::span<const Bar> minutes, std::int64_t lo) {
    VolumeReports out;
    const auto raw = s.raw_bars;
    if (raw.empty())
        return out;
    std::size_t cursor =
        static_cast<std::size_t>(std::lower_bound(raw.begin(), raw.end(), lo,
                                                  [](const Bar& b, std::int64_t t) { return b.time < t; }) -
                                 raw.begin());
    const bool adjusting = s.adjustment != AdjustmentMode::None;
    const std::int64_t anchor_time = s.adjustment == AdjustmentMode::Hfq ? raw.front().time : raw.back().time;
    std::optional<std::pair<double, double>> anchor;
    std::optional<std::vector<double>> volume_factors;

    for (const Bar& m : minutes) {
        while (cursor < raw.size() && raw[cursor].time < m.time)
            ++cursor;
        if (cursor >= raw.size())
            break;
        const Bar& bar = raw[cursor];
        if (bar.time != m.time ||
            std::bit_cast<std::uint64_t>(m.volume) == std::bit_cast<std::uint64_t>(bar.volume))
            continue;
        double v = m.volume;
        if (adjusting && s.daily_reference) {
            if (!anchor)
                anchor = s.daily_reference->anchor(anchor_time, s.timeframe, s.market, s.adjustment);
            v = s.daily_reference->adjusted_bar(m, kx_model::Timeframe::M1, s.market, *anchor).volume;
        } else if (bar.volume > 0.0) {
            v = m.volume * s.bars[cursor].volume / bar.volume;
        } else if (adjusting && !s.corporate_actions.empty()) {
            if (!volume_factors)
                volume_factors =
                    kx_math::compute_adjustment_factors(raw, s.corporate_actions, s.adjustment).volume;
            v = m.volume * (*volume_factors)[cursor];
        }
        if (std::isfinite(v))
            out.emplace_back(m.time, v);
    }
    return out;
}

namespace {
VolumeReports reports_over(const VolumeSeries& series, const kx_model::SymbolId& symbol,
                           std::string_view source_key, const ClosedMinutesReader& read, std::int64_t from,
                           std::int64_t to) {
    const auto range = report_range(series.raw_bars, from, to);
    if (!range)
        return {};
    const auto minutes = read(source_key, symbol, range->first, range->second);
    return volume_reports(series, minutes, range->first);
}
} // namespace

VolumeReports session_volume_reports(const ChartSession& session, bool minute_volume_verified,
                                     const ClosedMinutesReader& read, std::int64_t from, std::int64_t to) {
    const auto series = VolumeSeries::of(session);
    if (!series || !minute_volume_verified)
        return {};
    return reports_over(*series, *session.symbol, session.fetch_meta->source_key, read, from, to);
}

VolumeReports history_volume_reports(const PreparedHistory& history, bool minute_volume_verified,
                                     const ClosedMinutesReader& read, std::int64_t from, std::int64_t to) {
    if (!minute_volume_verified)
        return {};
    return reports_over(VolumeSeries::of(history), history.symbol, history.meta.source_key, read, from, to);
}

} // namespace nuvor_desktop::chart
