#pragma once

// The inside of a monitor worker: its task with the supervision loop and the coverage observer,
// one stream run of its scope, and the evaluation of one market event within that run.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kx_datahub/rt/executor.hpp"
#include "kx_datahub/rt/watch.hpp"
#include "kx_model/drawing_object.hpp"
#include "kx_model/market_event.hpp"
#include "nuvor_desktop/plan_monitor/market_window.hpp"
#include "nuvor_desktop/plan_monitor/monitor.hpp"

namespace nuvor_desktop::plan_monitor {

using PlanReceiver = kx_datahub::rt::WatchReceiver<PlanList>;
using DrawingsResult = tl::expected<std::vector<kx_model::DrawingObject>, std::string>;

// The task of one worker: records its phase once as a new start, then runs the supervision loop
// and the coverage observer until its plan channel closes.
kx_datahub::rt::Task<void> worker_task(std::shared_ptr<PlanMonitor> monitor, PlanReceiver plans,
                                       std::shared_ptr<WorkerStatus> status);

// Writes a heartbeat with the display phase for every plan of the list; `first` records the time
// since each plan's previous heartbeat as a gap.
kx_datahub::rt::Task<MonitorResult> record_phase_async(std::shared_ptr<PlanMonitor> monitor,
                                                       std::vector<kx_storage::PlanRecord> plans,
                                                       std::shared_ptr<WorkerStatus> status, bool first);

// One run of the worker's stream: success when nothing is left to watch, else the failure's text.
kx_datahub::rt::Task<MonitorResult> stream(std::shared_ptr<PlanMonitor> monitor, kx_rules::Scope scope,
                                           PlanReceiver& plans, std::shared_ptr<WorkerStatus> status,
                                           MonitoringCursor& cursor);

// Writes the buffered evaluation marks in one transaction; after a store failure they stay for
// the next flush.
kx_datahub::rt::Task<MonitorResult>
flush_evaluations(std::shared_ptr<PlanMonitor> monitor,
                  std::unordered_map<std::int64_t, kx_storage::EvaluationMarks>& pending);

// The stored drawings of the scope's symbol; when the plans refer to one of them, all of them
// rebased: for an A-share to the provider's native price basis as of `reference_time`, for a US
// equity onto the candles of the scope's adjustment through the stored corporate actions.
kx_datahub::rt::Task<DrawingsResult> drawings_for(std::optional<std::int64_t> reference_time,
                                                  std::shared_ptr<PlanMonitor> monitor, kx_rules::Scope scope,
                                                  const std::vector<kx_storage::PlanRecord>& plans);

// Whether each waiting plan's entry logic has its inputs, by plan revision, as of the snapshots
// it was worked out for: the answer holds while the snapshots keep finite values under the same
// references.
struct EntryReadiness {
    kx_rules::SharedSnapshot current;
    kx_rules::SharedSnapshot previous_tick;
    kx_rules::SharedSnapshot previous_close;
    std::unordered_map<std::int64_t, bool> ready;
};

// The working state of one stream run.
struct Run {
    std::shared_ptr<PlanMonitor> monitor;
    kx_rules::Scope scope;
    MonitoringCursor& cursor;
    std::vector<kx_storage::PlanRecord> plans;
    std::vector<kx_model::DrawingObject> drawings;
    std::optional<kx_rules::MarketSeries> series;
    // Bars that close at or before this time are replays.
    std::int64_t live_from = std::numeric_limits<std::int64_t>::min();
    // Set while a restarted run has not yet decided on its first bar.
    bool resume = false;
    // The first bar after a history gap: observed, not evaluated.
    std::optional<std::int64_t> skip_bar;
    EntryReadiness readiness;
};

// Reloads the drawings (as of `reference_time`) and rebuilds the series.
kx_datahub::rt::Task<MonitorResult> rebuild_drawings_and_series(Run& run,
                                                                std::optional<std::int64_t> reference_time);
// Rebuilds the series over the window as it is.
kx_datahub::rt::Task<MonitorResult> rebuild_series(Run& run);

// Evaluates one live event for every plan of the run. `finished` is set when no plan is left.
kx_datahub::rt::Task<MonitorResult> evaluate_event(Run& run, kx_model::InternalMarketEvent event,
                                                   bool recovered, bool& finished);

} // namespace nuvor_desktop::plan_monitor
