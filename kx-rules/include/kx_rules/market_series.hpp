#pragma once

// The market series of a scope: turns the bars of one market stream into the named values that
// plans read (bar values, indicator outputs and drawing levels), one shared snapshot per
// observation. One series serves every plan of a scope: it is built from the union of their
// references, and indicator sessions are shared by spec hash.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kx_math/indicators/registry.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/drawing_object.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "kx_rules/condition.hpp"

namespace kx_rules {

struct TradePlan;

// An immutable snapshot, shared by the series and any number of samples.
using SharedSnapshot = std::shared_ptr<const ValueSnapshot>;

namespace series {

// One indicator session and, for each referenced output, its position in the output row.
struct Indicator {
    kx_math::StreamingIndicatorSession session;
    std::vector<std::pair<ValueRef, std::size_t>> outputs;
};

// One referenced drawing: a copy, the referenced level names and each anchor's absolute
// fractional bar index, fixed once the anchor is at or before an observed bar.
struct Line {
    kx_model::DrawingObject drawing;
    std::vector<std::pair<ValueRef, std::string>> refs;
    std::vector<double> anchor_indexes;
    std::vector<bool> anchor_fixed;
};

// The result of one observation.
struct Samples {
    kx_model::Bar bar;
    double range_low = 0.0;
    double range_high = 0.0;
    SharedSnapshot current;
    SharedSnapshot previous_tick;
    SharedSnapshot previous_close;
    bool closed = false;
    bool changed = false;
    bool first_after_build = false;
    bool new_bar = false;
};

// The plan rules' bar rule: the model's, except that a NaN volume (a source without volumes) is
// accepted.
bool bar_sane(const kx_model::Bar& bar) noexcept;

// Bar times kept: more than this many are trimmed down to `kTrimmedTimes`.
inline constexpr std::size_t kMaxTimes = 10000;
inline constexpr std::size_t kTrimmedTimes = 5000;

} // namespace series

// The references of every plan together, each once.
std::unordered_set<ValueRef> union_references(std::span<const TradePlan> plans);

class MarketSeries {
public:
    // Builds the series from the history window (bars oldest first, already adjusted and
    // filtered; `earlier_times` oldest first, all before the first bar). Drawings come in
    // rebased by the caller. The error is the display text of the first indicator reference
    // that the registry cannot resolve.
    static tl::expected<MarketSeries, std::string>
    with_vwap_seed(const std::unordered_set<ValueRef>& references,
                   std::span<const kx_model::DrawingObject> drawings, kx_model::Timeframe timeframe,
                   std::optional<double> baseline, std::span<const kx_model::Bar> bars,
                   std::span<const std::int64_t> earlier_times, kx_model::Market market,
                   std::optional<kx_math::VwapSeed> vwap_seed);

    // Observes a bar, forming or closed. Nothing when the bar is invalid, older than the last
    // one, at the time of a closed one, or a repeated forming update; the series is then unchanged.
    std::optional<series::Samples> observe(const kx_model::Bar& bar, bool closed);

    const std::vector<std::int64_t>& times() const noexcept { return times_; }
    std::uint64_t index_offset() const noexcept { return index_offset_; }
    const std::vector<series::Line>& lines() const noexcept { return lines_; }
    const std::map<std::string, series::Indicator>& indicators() const noexcept { return indicators_; }
    const std::vector<ValueRef>& market_refs() const noexcept { return market_refs_; }
    const SharedSnapshot& current() const noexcept { return current_; }
    const SharedSnapshot& previous_close() const noexcept { return previous_close_; }
    const std::optional<std::pair<kx_model::Bar, bool>>& last_bar() const noexcept { return last_bar_; }

private:
    MarketSeries(kx_model::Timeframe timeframe, std::optional<double> baseline);
    void fill_lines(ValueSnapshot& snap, std::int64_t bar_time);

    std::optional<double> baseline_;
    std::vector<std::int64_t> times_;
    std::vector<ValueRef> market_refs_;
    std::vector<series::Line> lines_;
    std::optional<std::pair<kx_model::Bar, bool>> last_bar_;
    kx_model::Timeframe timeframe_;
    std::map<std::string, series::Indicator> indicators_;
    SharedSnapshot current_;
    SharedSnapshot previous_close_;
    std::uint64_t index_offset_ = 0;
    bool fresh_ = false;
};

} // namespace kx_rules
