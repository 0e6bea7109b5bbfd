#pragma once

// The plan monitor: keeps the stored trade plans under live watch with one worker per market
// scope (symbol, timeframe, adjustment, session filter). Each worker is a task that streams its
// scope's bars, evaluates the scope's plans on every bar and commits changed states with their
// signals. The registry of workers follows the store: every reconciliation groups the plans
// that can be watched by scope, wakes only the workers whose ordered plan revisions changed,
// starts the missing ones and drops the rest, which ends their tasks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "kx_datahub/rt/executor.hpp"
#include "kx_datahub/rt/watch.hpp"
#include "kx_rules/trade_plan.hpp"
#include "kx_storage/plan_store.hpp"
#include "nuvor_desktop/window_events.hpp"

namespace kx_datahub {
class FeedActivity;
class UnifiedDataHub;
} // namespace kx_datahub

namespace kx_storage {
class SqliteStore;
}

namespace nuvor_desktop {

class StarSyncBus;

// Every failure inside the monitor travels as its display text.
using MonitorResult = tl::expected<void, std::string>;

// The periods of the monitor, with the system's values; tests scale them down.
struct PlanMonitorTiming {
    // The first wait after a failed stream run; doubled after each wait, never reset.
    std::chrono::milliseconds backoff{1'000};
    std::chrono::milliseconds max_backoff{30'000};
    // How often a worker records its phase for every plan.
    std::chrono::milliseconds coverage_interval{15'000};
    // How often a run writes its buffered evaluation marks.
    std::chrono::milliseconds flush_interval{1'000};
    // In an extended session, transport activity this recent keeps a feed "LIVE".
    std::int64_t transport_window_ms = 60'000;
};

// A worker's phase ("CONNECTING", "WAITING", "LIVE", "IDLE" or an error text) and the activity
// clock of its live subscription, once it has one.
struct FeedStatus {
    std::string phase = "CONNECTING";
    std::shared_ptr<kx_datahub::FeedActivity> activity;
};

// A worker's status, shared by its task and the status queries.
struct WorkerStatus {
    std::mutex mu;
    FeedStatus value;
};

// The plans of one worker, newest revision first. Two lists are the same when their revisions
// are, in order: only a new save of a plan wakes its worker, not a change of its progress,
// evaluation marks or heartbeat.
struct PlanList {
    std::vector<kx_storage::PlanRecord> records;
    friend bool operator==(const PlanList& a, const PlanList& b);
};

namespace plan_monitor {

// "US:NASDAQ:AAPL / 1m / Qfq / Some(Regular)": the registry key of a scope.
std::string worker_key(const kx_rules::Scope& scope);

// Whether a stored plan can be watched: not flagged for price-basis review, enabled, with
// supported references and not completed.
bool is_watchable(const kx_storage::PlanRecord& record);

} // namespace plan_monitor

class PlanMonitor final : public ActivePlanCount, public std::enable_shared_from_this<PlanMonitor> {
public:
    // Announces one newly stored live signal.
    using OnSignal = std::function<void(const kx_storage::HistoryItem&)>;
    // Announces the signals one replayed bar stored, together.
    using OnRecovered = std::function<void(const std::vector<kx_storage::HistoryItem>&)>;

    // An empty registry with no active plan; starts nothing. The callbacks are called from the
    // workers' tasks, several at once.
    static std::shared_ptr<PlanMonitor> create(std::shared_ptr<kx_storage::SqliteStore> store,
                                               std::shared_ptr<kx_datahub::UnifiedDataHub> hub,
                                               std::shared_ptr<StarSyncBus> sync_bus, OnSignal on_signal,
                                               OnRecovered on_recovered, PlanMonitorTiming timing = {});

    const std::shared_ptr<kx_storage::SqliteStore>& store() const noexcept { return store_; }
    const std::shared_ptr<kx_datahub::UnifiedDataHub>& hub() const noexcept { return hub_; }
    const std::shared_ptr<StarSyncBus>& sync_bus() const noexcept { return sync_bus_; }
    const PlanMonitorTiming& timing() const noexcept { return timing_; }
    const OnSignal& on_signal() const noexcept { return on_signal_; }
    const OnRecovered& on_recovered() const noexcept { return on_recovered_; }
    // "Now" of the monitor: the hub's clock.
    std::int64_t now_ms() const;

    // Stored plans that are enabled and not completed, as of the latest reconciliation, less
    // those completed by the workers since.
    std::uint64_t active_plan_count() const override { return active_plans_.load(); }
    // One plan completed: the count drops by one, never below zero.
    void plan_completed();

    // Brings the registry in line with `records` (the store's plans, newest first). Never touches
    // the store.
    MonitorResult apply_reconcile_plans(std::vector<kx_storage::PlanRecord> records);
    // Reads every plan on the blocking pool and applies them; a failed read changes nothing.
    kx_datahub::rt::Task<MonitorResult> reconcile_async();
    // Reads every plan on the blocking pool, then drops every worker and applies the plans, so
    // that each scope starts over with the current provider configuration. A failed read leaves
    // the workers running and returns its text.
    kx_datahub::rt::Task<MonitorResult> reconnect();

    // The display phase of the scope's worker; none without one.
    std::optional<std::string> status(const kx_rules::Scope& scope) const;
    // The last transport activity and the last market event of the scope's live feed.
    std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>
    activity_times(const kx_rules::Scope& scope) const;

    // The display phase of `status` for `scope` at `now_ms`: "LIVE" becomes "CLOSED" outside
    // the scope's sessions and "STALE" when the feed stalled; other phases pass unchanged.
    std::string coverage_phase(const kx_rules::Scope& scope, const FeedStatus& status,
                               std::int64_t now_ms) const;

private:
    PlanMonitor(std::shared_ptr<kx_storage::SqliteStore> store,
                std::shared_ptr<kx_datahub::UnifiedDataHub> hub, std::shared_ptr<StarSyncBus> sync_bus,
                OnSignal on_signal, OnRecovered on_recovered, PlanMonitorTiming timing);

    struct Worker {
        kx_datahub::rt::WatchSender<PlanList> plans;
        std::shared_ptr<WorkerStatus> status;
    };

    std::shared_ptr<WorkerStatus> find_status(const kx_rules::Scope& scope) const;

    std::shared_ptr<kx_storage::SqliteStore> store_;
    std::shared_ptr<kx_datahub::UnifiedDataHub> hub_;
    std::shared_ptr<StarSyncBus> sync_bus_;
    OnSignal on_signal_;
    OnRecovered on_recovered_;
    PlanMonitorTiming timing_;
    // Lock order: the registry, then a worker's plan channel or status.
    mutable std::mutex workers_mu_;
    std::unordered_map<std::string, Worker> workers_;
    std::atomic<std::uint64_t> active_plans_{0};

    friend struct PlanMonitorPeer;
};

} // namespace nuvor_desktop
