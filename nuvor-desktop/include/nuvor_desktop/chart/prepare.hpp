#pragma once

// The work of installing a fetched history that runs before the session lock is taken: the
// price-source check, the corporate actions and adjustment factors, the session filter with
// its recomputed bands, the last closed bar from the store, and the fetch metadata with its
// reported volumes. None of it holds a chart-session lock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kx_datahub/daily_reference.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "kx_storage/bars_store.hpp"
#include "nuvor_desktop/chart/session.hpp"
#include "nuvor_desktop/chart/session_filter.hpp"
#include "nuvor_desktop/chart/volume.hpp"

namespace kx_datahub {
class UnifiedDataHub;
}

namespace nuvor_desktop::chart {

// What the hub's bar fetch hands a chart.
struct FetchedHistory {
    std::string price_source_id;         // the price source that served the bars
    std::vector<kx_model::Bar> bars;     // adjusted, oldest first
    std::vector<kx_model::Bar> raw_bars; // the same times, unadjusted
    std::vector<kx_model::SessionBand> session_bands;
    std::string provider_id; // the store's key of the series
    std::optional<std::string> notice;
    std::shared_ptr<const kx_datahub::DailyReference> daily_reference;
    bool from_cache = false;
    bool delta_pending = false;
    bool supports_websocket = false;
    bool extended_volume_incomplete = false;
};

struct HistoryRequest {
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    SessionFilterMode filter;
    bool supports_extended_hours = false;
};

// The hub services an install reads besides the session queries.
struct HistoryServices {
    // The stored corporate actions of a symbol under its serving provider.
    std::function<std::vector<kx_model::CorporateAction>(const kx_model::SymbolId&)> corporate_actions;
    // Whether the series' minute volumes are verified, and where the stored minutes are read.
    bool minute_volume_verified = false;
    ClosedMinutesReader closed_minutes;
};

// Fails with "CHART_SOURCE_CHANGED" when the hub's current price source for the symbol and
// adjustment cannot be resolved or is not the one that served the bars, and with the store
// error's display text when the stored history cannot be read.
tl::expected<PreparedHistory, std::string> prepare_history(const kx_datahub::UnifiedDataHub& hub,
                                                           kx_storage::BarsStore& store,
                                                           HistoryRequest request, FetchedHistory fetched,
                                                           const HistoryServices& services);

} // namespace nuvor_desktop::chart
