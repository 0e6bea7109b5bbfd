/*
 * Commands for trade plans, their signals and their run logs. Store work runs on the blocking
 * pool, with the store reached through the plan monitor. Save and delete follow a fixed order:
 * change the store, let the monitor reconcile, emit the change event, then reply. The
 * plan_sessions command stands apart, as it asks the hub directly and synchronously.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/command_args.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/plan_commands.hpp"
#include "nuvor_desktop/plan_monitor/monitor.hpp"
#include "nuvor_desktop/platform.hpp"
#include "store_call.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;
using kx_storage::CoverageEvent;
using kx_storage::HistoryItem;

constexpr std::string_view kPlanStore = "plan store";
// The signals of one page of the history, and of one plan's run log.
constexpr std::uint64_t kSignalPage = 100;

struct ListPlansArgs {
    std::shared_ptr<PlanMonitor> monitor;
};

struct SavePlanArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<PlanMonitor> monitor;
    kx_rules::TradePlan plan;
    // Goes to the store as it came, empty included, so the store decides what a save without an
    // expected revision means.
    std::optional<std::uint64_t> expected_revision;
    bool restart = false;
};

struct DeletePlanArgs {
    std::shared_ptr<Platform> app;
    std::shared_ptr<PlanMonitor> monitor;
    std::string id;
    // Not optional, unlike the expected revision of a save: the store is always given a revision
    // to delete.
    std::uint64_t revision = 0;
};

struct ListSignalsArgs {
    std::shared_ptr<PlanMonitor> monitor;
    // Passed to the store with the page size, which lets a caller ask for a page other than the
    // newest.
    std::optional<std::int64_t> before;
};

struct RunLogArgs {
    std::shared_ptr<PlanMonitor> monitor;
    std::string id;
};

struct PlanSessionsArgs {
    std::shared_ptr<AppState> state;
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
};

// The reply of plan_run_log: the plan's newest coverage events and signals, newest first.
struct PlanRunLog {
    std::vector<CoverageEvent> coverage;
    std::vector<HistoryItem> signals;
};

// Both keys are written even when their lists are empty, so an empty log reads
// {"coverage":[],"signals":[]} and the reader need not test for missing members.
std::string run_log_json(const PlanRunLog& log) {
    kx_model::json::Writer w;
    w.begin_object();
    w.key("coverage");
    kx_model::json::Codec<std::vector<CoverageEvent>>::write(w, log.coverage);
    w.key("signals");
    kx_model::json::Codec<std::vector<HistoryItem>>::write(w, log.signals);
    w.end_object();
    return w.take();
}

} // namespace

template <>
inline constexpr auto args_table<ListPlansArgs> = std::tuple{needs("monitor", &ListPlansArgs::monitor)};

template <>
inline constexpr auto args_table<SavePlanArgs> =
    std::tuple{needs("app", &SavePlanArgs::app), needs("monitor", &SavePlanArgs::monitor),
               arg("plan", &SavePlanArgs::plan), opt("expectedRevision", &SavePlanArgs::expected_revision),
               arg("restart", &SavePlanArgs::restart)};

template <>
inline constexpr auto args_table<DeletePlanArgs> =
    std::tuple{needs("app", &DeletePlanArgs::app), needs("monitor", &DeletePlanArgs::monitor),
               arg("id", &DeletePlanArgs::id), arg("revision", &DeletePlanArgs::revision)};

template <>
inline constexpr auto args_table<ListSignalsArgs> =
    std::tuple{needs("monitor", &ListSignalsArgs::monitor), opt("before", &ListSignalsArgs::before)};

template <>
inline constexpr auto args_table<RunLogArgs> =
    std::tuple{needs("monitor", &RunLogArgs::monitor), arg("id", &RunLogArgs::id)};

template <>
inline constexpr auto args_table<PlanSessionsArgs> =
    std::tuple{needs("state", &PlanSessionsArgs::state), arg("symbol", &PlanSessionsArgs::symbol),
               arg("timeframe", &PlanSessionsArgs::timeframe)};

namespace {

rt::Task<Outcome<IpcReply>> list_trade_plans(std::shared_ptr<Invocation>, ListPlansArgs a) {
    // The closure takes the monitor and not just its store, because the rows mix stored plans with
    // the monitor's current status. Owning the pointer keeps both usable on the pool thread.
    auto task = commands::on_blocking_pool(
        [monitor = std::move(a.monitor)] { return list_plan_views(*monitor->store(), *monitor); },
        kPlanStore);
    KX_CO_TRY_ASSIGN(rows, co_await std::move(task));
    co_return json_reply(rows);
}

// After a change of the stored plans: the monitor follows the store, then the windows hear of it.
rt::Task<Outcome<void>> reconcile_and_announce(const std::shared_ptr<PlanMonitor>& monitor, Platform& app) {
    // Both parameters are references held across a suspension, so the caller must keep their
    // targets alive until this task ends. The save and delete handlers do so by awaiting it while
    // `a` sits in their own frames.
    auto reconciling = monitor->reconcile_async();
    // A rejection from here means that the store has already changed but the monitor did not
    // follow. Nothing is rolled back, and the event is not sent.
    if (auto reconciled = co_await std::move(reconciling); !reconciled)
        co_return rejection(reconciled.error());
    // Comes after reconciling, so a window that reads the plans on this event finds the monitor
    // already up to date. The null payload names no plan.
    app.emit(kPlansChangedEvent, "null");
    co_return Outcome<void>();
}

rt::Task<Outcome<IpcReply>> save_trade_plan(std::shared_ptr<Invocation>, SavePlanArgs a) {
    // Only the plan is moved out of `a`; the monitor and the platform are needed again once the
    // store call is done.
    auto task = commands::on_blocking_pool(
        [store = a.monitor->store(), plan = std::move(a.plan), expected = a.expected_revision,
         restart = a.restart] { return store->save_plan(plan, expected, restart); },
        kPlanStore);
    // A save the store refuses ends here, before the monitor or the windows are involved.
    KX_CO_TRY_ASSIGN(revision, co_await std::move(task));
    auto following = reconcile_and_announce(a.monitor, *a.app);
    KX_CO_TRY(co_await std::move(following));
    // The revision returned by the store goes back to the caller, who can name it in a later save
    // or delete.
    co_return json_reply(revision);
}

rt::Task<Outcome<IpcReply>> delete_trade_plan(std::shared_ptr<Invocation>, DeletePlanArgs a) {
    auto task =
        commands::on_blocking_pool([store = a.monitor->store(), id = std::move(a.id),
                                    revision = a.revision] { return store->delete_plan(id, revision); },
                                   kPlanStore);
    // As with a save, a refused delete stops here, without reconciling and without an event.
    KX_CO_TRY(co_await std::move(task));
    auto following = reconcile_and_announce(a.monitor, *a.app);
    KX_CO_TRY(co_await std::move(following));
    co_return IpcReply::json("null");
}

rt::Task<Outcome<IpcReply>> list_plan_signals(std::shared_ptr<Invocation>, ListSignalsArgs a) {
    // One call returns at most one page of kSignalPage signals.
    auto task =
        commands::on_blocking_pool([store = a.monitor->store(),
                                    before = a.before] { return store->signal_history(before, kSignalPage); },
                                   kPlanStore);
    KX_CO_TRY_ASSIGN(page, co_await std::move(task));
    co_return json_reply(page);
}

rt::Task<Outcome<IpcReply>> plan_run_log(std::shared_ptr<Invocation>, RunLogArgs a) {
    // Both reads share one pool task, and an error of either fails the whole log. The return type
    // is spelled out because the branches return an error wrapper and a PlanRunLog, from which no
    // common type could be deduced.
    auto task = commands::on_blocking_pool(
        [store = a.monitor->store(), id = std::move(a.id)]() -> kx_storage::StorageResult<PlanRunLog> {
            auto coverage = store->coverage(id);
            if (!coverage)
                return tl::unexpected(std::move(coverage.error()));
            // No cursor is given, so the log holds the newest signals, up to kSignalPage, and
            // offers no way to page further back. The coverage read above gets no limit from here.
            auto signals = store->plan_history(std::string_view(id), std::nullopt, kSignalPage);
            if (!signals)
                return tl::unexpected(std::move(signals.error()));
            return PlanRunLog{std::move(*coverage), std::move(*signals)};
        },
        kPlanStore);
    KX_CO_TRY_ASSIGN(log, co_await std::move(task));
    // The text from run_log_json is already complete JSON, so it is wrapped as it is and not
    // encoded again.
    co_return IpcReply::json(run_log_json(log));
}

// Runs within the dispatcher's call, with no pool task and no error branch: whatever the hub
// returns is written straight to JSON.
Outcome<IpcReply> plan_sessions(Invocation&, PlanSessionsArgs a) {
    return json_reply(a.state->hub->plan_sessions(a.symbol, a.timeframe));
}

} // namespace

void register_plan_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<ListPlansArgs>("list_trade_plans", list_trade_plans);
    dispatcher.add_async<SavePlanArgs>("save_trade_plan", save_trade_plan);
    dispatcher.add_async<DeletePlanArgs>("delete_trade_plan", delete_trade_plan);
    dispatcher.add_async<ListSignalsArgs>("list_plan_signals", list_plan_signals);
    dispatcher.add_async<RunLogArgs>("plan_run_log", plan_run_log);
    // The one synchronous entry of this group, matching a handler that returns its outcome
    // directly and awaits nothing.
    dispatcher.add_sync<PlanSessionsArgs>("plan_sessions", plan_sessions);
}

} // namespace nuvor_desktop
