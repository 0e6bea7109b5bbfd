#pragma once

// Verified minute volumes that differ from a chart's bars: for a 1m series whose provider's
// minute volumes are verified, every bar for which the store holds a closed minute with
// another volume, that volume expressed in the chart's adjustment.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_datahub/daily_reference.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

namespace nuvor_desktop::chart {

class ChartSession;
struct PreparedHistory;

using VolumeReports = std::vector<std::pair<std::int64_t, double>>;

// The series a report compares against, as a session holds it or as an install is about to.
struct VolumeSeries {
    std::span<const kx_model::Bar> raw_bars;
    std::span<const kx_model::Bar> bars; // adjusted, index-aligned with raw_bars
    kx_model::Market market = kx_model::Market::Us;
    kx_model::Timeframe timeframe;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    const kx_datahub::DailyReference* daily_reference = nullptr;
    std::span<const kx_model::CorporateAction> corporate_actions;

    // None unless the session has a symbol, a timeframe and fetch metadata.
    static std::optional<VolumeSeries> of(const ChartSession& session);
    static VolumeSeries of(const PreparedHistory& history);
};

// The range [lo, end) of stored minutes to read for the inclusive range from..to, clamped to
// the raw bars; none when empty.
std::optional<std::pair<std::int64_t, std::int64_t>> report_range(std::span<const kx_model::Bar> raw_bars,
                                                                  std::int64_t from, std::int64_t to);

// Matches the stored closed minutes of [lo, end) (ascending) with the raw bars and lists the
// differing volumes in the series' adjustment. Non-finite results are left out.
VolumeReports volume_reports(const VolumeSeries& series, std::span<const kx_model::Bar> minutes,
                             std::int64_t lo);

// Reads the stored closed minutes of a series: (source key, symbol, lo, end) for [lo, end).
using ClosedMinutesReader = std::function<std::vector<kx_model::Bar>(
    std::string_view, const kx_model::SymbolId&, std::int64_t, std::int64_t)>;

// The reports of a session over the inclusive range from..to: empty unless the session has a
// symbol, a timeframe and fetch metadata, the series' minute volumes are verified and the range
// meets the raw bars; then one read of the stored minutes under the metadata's source key.
VolumeReports session_volume_reports(const ChartSession& session, bool minute_volume_verified,
                                     const ClosedMinutesReader& read, std::int64_t from, std::int64_t to);
// The same for a history about to be installed.
VolumeReports history_volume_reports(const PreparedHistory& history, bool minute_volume_verified,
                                     const ClosedMinutesReader& read, std::int64_t from, std::int64_t to);

} // namespace nuvor_desktop::chart
