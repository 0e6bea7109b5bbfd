/*
 * Runs one background worker for each scope shared by watchable plans and reports the state of its
 * data feed. Reconciling reads the plans on the pool, groups them by scope and then, under the
 * workers' lock, drops workers without plans, updates the running ones through a watch channel and
 * starts the others. Each worker shares a status object with the monitor; it has its own lock and
 * is the source for the status queries. A feed that is live is further judged against the market
 * session before it is reported.
 */
#include "nuvor_desktop/plan_monitor/monitor.hpp"
#include "plan_monitor/blocking.hpp"

#include <fmt/format.h>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "plan_monitor/worker.hpp"

namespace nuvor_desktop {

namespace rt = kx_datahub::rt;
using kx_rules::Stage;
using kx_storage::PlanRecord;

// Lists are equal when they hold the same revisions in the same order. Nothing else is compared,
// so a change to a record counts only if its revision changes too.
bool operator==(const PlanList& a, const PlanList& b) {
    if (a.records.size() != b.records.size())
        return false;
    for (std::size_t i = 0; i < a.records.size(); ++i)
        if (a.records[i].revision != b.records[i].revision)
            return false;
    return true;
}

namespace plan_monitor {

namespace {

std::string_view adjustment_word(kx_model::AdjustmentMode mode) {
    switch (mode) {
    case kx_model::AdjustmentMode::None:
        return "None";
    case kx_model::AdjustmentMode::Qfq:
        return "Qfq";
    case kx_model::AdjustmentMode::Hfq:
        return "Hfq";
    }
    return "None";
}

std::string_view session_word(kx_model::SessionKind kind) {
    switch (kind) {
    case kx_model::SessionKind::Overnight:
        return "Overnight";
    case kx_model::SessionKind::Pre:
        return "Pre";
    case kx_model::SessionKind::Regular:
        return "Regular";
    case kx_model::SessionKind::LunchBreak:
        return "LunchBreak";
    case kx_model::SessionKind::Post:
        return "Post";
    case kx_model::SessionKind::Continuous:
        return "Continuous";
    }
    return "Continuous";
}

} // namespace

// Plans with the same key share a worker, so each part of the scope that affects its data must
// appear here. A Qfq scope limited to the regular session ends in "Qfq / Some(Regular)", one
// without a session in "None".
std::string worker_key(const kx_rules::Scope& scope) {
    const std::string session =
        scope.session ? fmt::format("Some({})", session_word(*scope.session)) : std::string("None");
    return fmt::format("{} / {} / {} / {}", scope.symbol.canonical(), scope.timeframe.as_str(),
                       adjustment_word(scope.adjustment), session);
}

// Decides which plans get a worker. This is stricter than the count of active plans, which looks
// only at enabled and not completed.
bool is_watchable(const PlanRecord& record) {
    return !record.review_price_basis && record.plan.enabled && record.plan.has_supported_references() &&
           record.state.stage != Stage::Completed;
}

} // namespace plan_monitor

PlanMonitor::PlanMonitor(std::shared_ptr<kx_storage::SqliteStore> store,
                         std::shared_ptr<kx_datahub::UnifiedDataHub> hub,
                         std::shared_ptr<StarSyncBus> sync_bus, OnSignal on_signal, OnRecovered on_recovered,
                         PlanMonitorTiming timing)
    : store_(std::move(store)), hub_(std::move(hub)), sync_bus_(std::move(sync_bus)),
      on_signal_(std::move(on_signal)), on_recovered_(std::move(on_recovered)), timing_(timing) {}

// Reconciling calls shared_from_this, so the object must be owned by a shared_ptr from the start.
std::shared_ptr<PlanMonitor> PlanMonitor::create(std::shared_ptr<kx_storage::SqliteStore> store,
                                                 std::shared_ptr<kx_datahub::UnifiedDataHub> hub,
                                                 std::shared_ptr<StarSyncBus> sync_bus, OnSignal on_signal,
                                                 OnRecovered on_recovered, PlanMonitorTiming timing) {
    return std::shared_ptr<PlanMonitor>(new PlanMonitor(std::move(store), std::move(hub), std::move(sync_bus),
                                                        std::move(on_signal), std::move(on_recovered),
                                                        timing));
}

std::int64_t PlanMonitor::now_ms() const {
    return hub_->clock()->now_utc_ms();
}

// Lowers the count without a lock and stops at zero, so the unsigned value cannot wrap. A failed
// exchange reloads n, and the loop then tests the fresh value.
void PlanMonitor::plan_completed() {
    std::uint64_t n = active_plans_.load();
    while (n > 0 && !active_plans_.compare_exchange_weak(n, n - 1)) {
    }
}

MonitorResult PlanMonitor::apply_reconcile_plans(std::vector<PlanRecord> records) {
    std::uint64_t active = 0;
    // Counted before the records are moved into their groups below. A plan that is enabled but not
    // watchable is included.
    for (const auto& r : records)
        if (r.plan.enabled && r.state.stage != Stage::Completed)
            ++active;
    active_plans_.store(active);

    std::unordered_map<std::string, PlanList> groups;
    for (auto& r : records)
        if (plan_monitor::is_watchable(r))
            groups[plan_monitor::worker_key(r.plan.scope)].records.push_back(std::move(r));

    std::lock_guard lock(workers_mu_);
    // Workers whose scope has no watchable plan left are removed before the remaining groups are
    // matched.
    std::erase_if(workers_, [&](const auto& entry) { return !groups.contains(entry.first); });
    for (auto& [key, list] : groups) {
        const auto it = workers_.find(key);
        // No receiver means that the worker's task has ended, so sending would reach nobody; such
        // a worker is erased and replaced below.
        if (it != workers_.end() && it->second.plans.receiver_count() > 0) {
            it->second.plans.send_if_changed(std::move(list));
            continue;
        }
        if (it != workers_.end())
            workers_.erase(it);
        auto [tx, rx] = rt::watch<PlanList>(std::move(list));
        auto status = std::make_shared<WorkerStatus>();
        // The map and the task share one status object, and the worker is registered before its
        // task starts.
        workers_.emplace(key, Worker{std::move(tx), status});
        rt::spawn_detached(hub_->executor(),
                           plan_monitor::worker_task(shared_from_this(), std::move(rx), std::move(status)));
    }
    return {};
}

namespace {

// Reads the plans on the pool, keeping the blocking store call off the coroutine's executor. The
// job holds its own pointer to the store.
rt::Task<tl::expected<std::vector<PlanRecord>, std::string>>
read_plans(std::shared_ptr<kx_storage::SqliteStore> store) {
    auto read = [store]() -> tl::expected<std::vector<PlanRecord>, std::string> {
        auto plans = store->plans();
        if (!plans)
            return tl::unexpected(plans.error().message());
        return std::move(*plans);
    };
    auto job = plan_monitor::on_pool(std::move(read));
    co_return co_await std::move(job);
}

} // namespace

rt::Task<MonitorResult> PlanMonitor::reconcile_async() {
    // Keeps the monitor alive across the suspension, during which the caller may release its last
    // pointer.
    auto self = shared_from_this();
    auto reading = read_plans(store_);
    auto plans = co_await std::move(reading);
    // A failed read returns here, before any worker has been touched.
    if (!plans)
        co_return tl::unexpected(std::move(plans.error()));
    co_return self->apply_reconcile_plans(std::move(*plans));
}

// Restarts all workers. The plans are read first, so a failed read leaves the running workers in
// place. Once the map is empty, reconciling finds no worker to reuse and starts a new one for each
// scope.
rt::Task<MonitorResult> PlanMonitor::reconnect() {
    auto self = shared_from_this();
    auto reading = read_plans(store_);
    auto plans = co_await std::move(reading);
    if (!plans)
        co_return tl::unexpected(std::move(plans.error()));
    {
        // The workers go outside the lock: dropping one closes its channel and wakes its task.
        std::unordered_map<std::string, Worker> dropped;
        {
            std::lock_guard lock(self->workers_mu_);
            dropped.swap(self->workers_);
        }
    }
    co_return self->apply_reconcile_plans(std::move(*plans));
}

// Returns a shared pointer, so the status stays valid after the lock is released even if the
// worker is dropped meanwhile.
std::shared_ptr<WorkerStatus> PlanMonitor::find_status(const kx_rules::Scope& scope) const {
    std::lock_guard lock(workers_mu_);
    const auto it = workers_.find(plan_monitor::worker_key(scope));
    return it == workers_.end() ? nullptr : it->second.status;
}

std::optional<std::string> PlanMonitor::status(const kx_rules::Scope& scope) const {
    std::lock_guard lock(workers_mu_);
    const auto it = workers_.find(plan_monitor::worker_key(scope));
    if (it == workers_.end())
        return std::nullopt;
    // Taken while workers_mu_ is held; code that needs both locks must keep this order to avoid a
    // deadlock.
    std::lock_guard status_lock(it->second.status->mu);
    return coverage_phase(scope, it->second.status->value, now_ms());
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>
PlanMonitor::activity_times(const kx_rules::Scope& scope) const {
    const auto status = find_status(scope);
    if (!status)
        return {};
    // Only the pointer is copied under the lock; the times are read after it has been released.
    std::shared_ptr<kx_datahub::FeedActivity> activity;
    {
        std::lock_guard lock(status->mu);
        activity = status->value.activity;
    }
    if (!activity)
        return {};
    return activity->times();
}

// Refines the stored phase. Anything but LIVE is passed through, while LIVE can become STALE when
// data stops or CLOSED when the current session is not one the scope covers.
std::string PlanMonitor::coverage_phase(const kx_rules::Scope& scope, const FeedStatus& status,
                                        std::int64_t now_ms) const {
    using kx_model::SessionKind;
    if (status.phase != "LIVE")
        return status.phase;
    // A feed without an activity record cannot be judged stalled and stays LIVE.
    const auto stall = [&]() -> std::string {
        return status.activity && status.activity->stalled(now_ms) ? "STALE" : "LIVE";
    };
    // Outside regular hours trades can be sparse, so a connection that is alive is enough for
    // LIVE; only without that does the stall test decide.
    const auto extended = [&]() -> std::string {
        if (status.activity && status.activity->transport_alive(now_ms, timing_.transport_window_ms))
            return "LIVE";
        return stall();
    };
    const auto& symbol = scope.symbol;
    // Crypto skips the session check below, so it is reported as LIVE or STALE, never as CLOSED.
    if (symbol.market() == kx_model::Market::Crypto)
        return stall();
    const auto kind = hub_->session_kind(symbol, kx_model::Timeframe::M1, now_ms);
    // The limit is one millisecond short of 24 hours, so timeframes of a day or longer do not
    // count as intraday and are CLOSED outside the main session.
    const bool intraday = scope.timeframe.duration_ms() <= 86'399'999;
    if (!kind)
        return "CLOSED";
    switch (*kind) {
    // A scope that names the overnight session is covered; one that names none is covered only if
    // the hub includes overnight bars for the symbol.
    case SessionKind::Overnight:
        if (intraday && (scope.session == SessionKind::Overnight ||
                         (!scope.session && hub_->includes_overnight_bars(symbol))))
            return extended();
        return "CLOSED";
    case SessionKind::Pre:
    case SessionKind::Post:
        // The scope must name the very session that is running: a five-minute scope set to Pre is
        // covered before the open but CLOSED after the close.
        if (intraday && (scope.session == *kind || (!scope.session && hub_->includes_extended_bars(symbol))))
            return extended();
        return "CLOSED";
    case SessionKind::LunchBreak:
        return "CLOSED";
    case SessionKind::Regular:
    case SessionKind::Continuous:
        // A scope limited to another session, such as Pre, is CLOSED during regular trading even
        // though data may be flowing.
        if (!scope.session || scope.session == *kind)
            return stall();
        return "CLOSED";
    }
    return "CLOSED";
}

} // namespace nuvor_desktop
