#pragma once

// The server-side state of one chart pane: the loaded series unadjusted and as the chart
// shows it, the adjustment inputs, the streaming indicators with their value columns, and the
// metadata of the last fetch. Live events keep it current.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/rt/broadcast.hpp"
#include "kx_math/indicators/registry.hpp"
#include "kx_math/indicators/snapshot.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/market_event.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "nuvor_desktop/chart/benchmark.hpp"
#include "nuvor_desktop/chart/load_error.hpp"
#include "nuvor_desktop/chart/session_filter.hpp"

namespace kx_model::json {
class Writer;
}

namespace nuvor_desktop::chart {

// Two factors this close count as equal; a factor this close to 1 scales nothing.
inline constexpr double kFactorTolerance = 1e-12;

// A factor that is not a finite number above 0 becomes 1.0, so one bad factor cannot turn
// every later bar into zero or NaN.
double sane_factor(double factor) noexcept;

// The live tail of a relative-strength benchmark series: (bar time, price), shared with the
// indicators that read it.
using BenchmarkTail = kx_math::BenchmarkLiveTail;

struct BenchmarkTailKey {
    kx_model::SymbolId symbol;
    kx_math::PriceSource source = kx_math::PriceSource::Close;
    friend bool operator==(const BenchmarkTailKey&, const BenchmarkTailKey&) = default;
};

struct BenchmarkTailKeyHash {
    std::size_t operator()(const BenchmarkTailKey& k) const noexcept {
        return std::hash<kx_model::SymbolId>{}(k.symbol) * 31 + static_cast<std::size_t>(k.source);
    }
};

using BenchmarkTails =
    std::unordered_map<BenchmarkTailKey, std::shared_ptr<BenchmarkTail>, BenchmarkTailKeyHash>;

// One indicator shown on the chart, with its spec hash and output keys read once.
class ChartIndicator {
public:
    explicit ChartIndicator(std::unique_ptr<kx_math::StreamingIndicator> indicator);

    kx_math::StreamingIndicatorSession& session() noexcept { return session_; }
    const kx_math::StreamingIndicatorSession& session() const noexcept { return session_; }
    const std::string& spec_hash() const noexcept { return spec_hash_; }
    // At most the twelve outputs a point can carry.
    std::size_t output_count() const noexcept { return names_.size(); }
    const std::string& output_key(std::size_t i) const { return names_[i]->output_key; }
    const std::string& value_ref(std::size_t i) const { return names_[i]->value_ref; }
    // The names of output i, shared with the live points that carry its values.
    const std::shared_ptr<const kx_math::IndicatorSeriesColumnMeta>& name(std::size_t i) const {
        return names_[i];
    }

    // The first column of output i, remembered from the last search and searched again when
    // the remembered position no longer names that output. Null when there is none.
    kx_math::IndicatorSeriesColumn* column(std::vector<kx_math::IndicatorSeriesColumn>& columns,
                                           std::size_t i);

private:
    kx_math::StreamingIndicatorSession session_;
    std::string spec_hash_;
    std::vector<std::shared_ptr<const kx_math::IndicatorSeriesColumnMeta>> names_;
    std::vector<std::size_t> column_hint_;
};

// "indicator:{specHash}:{outputKey}".
std::string indicator_value_ref(std::string_view spec_hash, std::string_view output_key);

// One value of a live event for the interface.
struct IndicatorLivePoint {
    std::shared_ptr<const kx_math::IndicatorSeriesColumnMeta> name; // spec hash, output key, value reference
    double value = 0.0;                                             // written as null when not finite

    const std::string& spec_hash() const noexcept { return name->spec_hash; }
    const std::string& output_key() const noexcept { return name->output_key; }
    const std::string& value_ref() const noexcept { return name->value_ref; }
    // {"specHash":…,"outputKey":…,"valueRef":…,"value":…}
    std::string to_json() const;
    // The same object as the next value of `w`.
    void write(kx_model::json::Writer& w) const;
};

struct MarketEventOutcome {
    std::vector<IndicatorLivePoint> indicator_points;
    bool requires_resync = false;
};

enum class BarUpsert : std::uint8_t { ReplacedLast, Appended, Earlier };

// Puts a bar into a time-ascending list: replaces the bar of the same time, else inserts it in
// order. Earlier when the bar is not at or after the list's last time.
BarUpsert upsert_sorted_bar(std::vector<kx_model::Bar>& bars, const kx_model::Bar& bar);

// A fetched history made ready outside the session lock: filtered, its last closed bar read,
// its actions loaded and its metadata (with the reported volumes) built.
struct PreparedHistory {
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    SessionFilterMode filter;
    std::vector<kx_model::Bar> bars;     // as the chart shows them
    std::vector<kx_model::Bar> raw_bars; // unadjusted, the same times
    std::vector<kx_model::CorporateAction> corporate_actions;
    std::shared_ptr<const kx_datahub::DailyReference> daily_reference;
    std::pair<double, double> factors{1.0, 1.0}; // price, volume; made sane when installed
    std::optional<std::int64_t> last_closed_time;
    BarFetchMeta meta;
};

class ChartSession {
public:
    std::optional<kx_model::SymbolId> symbol;
    std::optional<kx_model::Timeframe> timeframe;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    SessionFilterMode session_filter;
    std::uint64_t load_id = 0;
    std::vector<kx_model::Bar> bars;
    std::vector<kx_model::Bar> raw_bars;
    std::optional<std::int64_t> last_closed_time;
    std::vector<kx_model::CorporateAction> corporate_actions;
    std::shared_ptr<const kx_datahub::DailyReference> daily_reference;
    double base_price_factor = 1.0;
    double base_volume_factor = 1.0;
    double price_factor = 1.0;
    double volume_factor = 1.0;
    std::optional<kx_math::VwapSeed> vwap_seed;
    std::vector<ChartIndicator> indicators;
    std::vector<kx_math::IndicatorSeriesColumn> indicator_columns;
    BenchmarkMap benchmarks;
    BenchmarkTails benchmark_tails;
    std::optional<BarFetchMeta> fetch_meta;
    std::uint64_t history_revision = 0;
    std::uint64_t indicator_revision = 0;
    std::uint32_t market_revision = 0;
    // Feeds live events into a staging copy while older history is merged.
    std::optional<kx_datahub::rt::BroadcastSender<kx_model::InternalMarketEvent>> backfill_tx;

    // Installs a fetched history: the series and its adjustment inputs replace the old ones,
    // benchmark tails are dropped, every indicator starts over from the bars with the newest
    // bar still forming, and the history revision moves on.
    void install(PreparedHistory history);

    // Merges one live event. A bar event comes back carrying the bar as the chart shows it.
    MarketEventOutcome apply_market_event(kx_model::InternalMarketEvent& event);

private:
    void reinit_indicators();
    void append_points(ChartIndicator& indicator, const kx_math::IndicatorPoint& point,
                       std::vector<IndicatorLivePoint>& out);
};

} // namespace nuvor_desktop::chart
