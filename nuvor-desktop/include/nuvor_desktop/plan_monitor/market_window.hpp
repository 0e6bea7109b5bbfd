#pragma once

// A monitor worker's bar history of its scope: the raw bars the hub fetched, the symbol's
// corporate actions, the daily reference when the provider keeps one, and the factors that put a
// live bar into the scope's price basis. It lives in the worker's cursor, so that a restarted
// stream run keeps it. From it the run builds the one market series of the scope's plans.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "kx_datahub/history/fetch.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/drawing_object.hpp"
#include "kx_rules/market_series.hpp"
#include "kx_rules/trade_plan.hpp"
#include "kx_storage/plan_store.hpp"

namespace kx_datahub {
class DailyReference;
class UnifiedDataHub;
} // namespace kx_datahub

namespace nuvor_desktop {

class PlanMonitor;

struct MarketWindow {
    // Most bars kept; an insert beyond drops the oldest kTrimBars at once.
    static constexpr std::size_t kMaxBars = 51'000;
    static constexpr std::size_t kTrimBars = 1'000;

    std::vector<kx_model::Bar> bars; // raw, ascending, one per time
    std::vector<kx_model::CorporateAction> actions;
    // Stored daily bars, only for an adjusted scope with actions and no daily reference.
    std::vector<kx_model::Bar> daily_bars;
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    std::optional<kx_model::SessionKind> session;
    std::string cache_id;
    std::shared_ptr<kx_datahub::UnifiedDataHub> hub;
    std::shared_ptr<const kx_datahub::DailyReference> reference;
    // A live bar's factors when there is no daily reference (1 unless the scope is HFQ).
    double price_factor = 1.0;
    double volume_factor = 1.0;

    // Puts the bar into the window; true when history before the newest bar was rewritten (a
    // bar other than the last changed, or one was inserted before the last).
    bool upsert(const kx_model::Bar& bar);
    // Feeds a raw live bar, filtered by the session and put into the scope's basis, to the
    // series; nothing when the filter drops it or the series ignores it.
    std::optional<kx_rules::series::Samples> observe(kx_rules::MarketSeries& series, const kx_model::Bar& bar,
                                                     bool closed) const;
    // Whether the scope's session filter lets a bar of that time through.
    bool in_session(std::int64_t time) const;
    std::optional<std::int64_t> last_time() const;
};

using WindowResult = tl::expected<MarketWindow, std::string>;
using SeriesResult = tl::expected<kx_rules::MarketSeries, std::string>;

// The window over the history warm-up's raw bars, with the symbol's stored actions and, for an
// adjusted scope without a daily reference, its stored daily bars.
kx_datahub::rt::Task<WindowResult> new_market_window(kx_datahub::history::FetchBarsOutcome outcome,
                                                     kx_rules::Scope scope,
                                                     std::shared_ptr<PlanMonitor> monitor);

// The market series of the plans over the first `bar_count` bars of the window, with the
// drawing lines, the times of older bars when a referenced drawing reaches back before the
// window, and the day's VWAP seed when a plan reads "vwap_day".
kx_datahub::rt::Task<SeriesResult> build_series(const MarketWindow& window,
                                                const std::vector<kx_storage::PlanRecord>& plans,
                                                const std::vector<kx_model::DrawingObject>& drawings,
                                                std::size_t bar_count, std::shared_ptr<PlanMonitor> monitor);

// What survives a failed stream run of a worker.
struct MonitoringCursor {
    // The time of the last closed bar the evaluation accepted.
    std::optional<std::int64_t> closed_bar;
    std::optional<MarketWindow> window;
    // Plan revision to arming time: a plan evaluates only bars that close after it.
    std::unordered_map<std::int64_t, std::int64_t> arming;
    // Evaluation marks waiting for the next flush, by plan revision (set on every bar, written
    // about once a second).
    std::unordered_map<std::int64_t, kx_storage::EvaluationMarks> pending;
};

namespace plan_monitor {

// Keeps each listed revision's arming time, arms a new one at its last evaluated bar or else at
// `now_ms`, and forgets revisions no longer listed.
void sync_arming_times(std::unordered_map<std::int64_t, std::int64_t>& arming,
                       const std::vector<kx_storage::PlanRecord>& plans, std::int64_t now_ms);

} // namespace plan_monitor
} // namespace nuvor_desktop
