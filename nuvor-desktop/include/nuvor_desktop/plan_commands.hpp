#pragma once

// The trade plans as the interface lists, saves and deletes them, the signal history it pages
// through, one plan's run log and the sessions a plan can be filtered to.
//
// list_trade_plans joins every stored plan with the live status of its scope's monitor worker
// and the drawings it references that are not stored. save_trade_plan and delete_trade_plan
// change the store first, then await the monitor's reconciliation and only then announce
// "plans-changed" (no payload); a failed step ends the call with its text and skips the rest.
// list_plan_signals and plan_run_log read the signal history and the coverage log; plan_run_log
// does not look the plan up, so a deleted plan's log is still served. plan_sessions asks the hub.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_storage/plan_store.hpp"

namespace kx_storage {
class SqliteStore;
}

namespace nuvor_desktop {

class Dispatcher;
class PlanMonitor;

inline constexpr std::string_view kPlansChangedEvent = "plans-changed";

// One row of list_trade_plans: a stored plan and what the monitor and the drawings store say
// of it now. Written as {"plan","state","revision","evaluatedMs"} from the record (its other
// fields are left out), then "feedStatus", "transportMs", "marketMs" and "missingDrawings";
// every member always present, absent values as null.
struct PlanView {
    kx_storage::PlanRecord record;
    // "REVIEW_PRICE_BASIS", "UNSUPPORTED_REFERENCE", or the phase of the scope's worker while
    // the plan is enabled and not completed; none otherwise or without a worker.
    std::optional<std::string> feed_status;
    // The last activity of the scope's live feed and its last market event (wall-clock ms), for
    // every plan of a scope with a running feed, enabled or not.
    std::optional<std::int64_t> transport_ms;
    std::optional<std::int64_t> market_ms;
    // Ids of referenced drawings not stored under the plan's symbol, each once.
    std::vector<std::string> missing_drawings;

    friend bool operator==(const PlanView&, const PlanView&) = default;
};

// The rows of every stored plan in the store's order (newest revision first). The drawings of
// each symbol are read at most once. A failed read of the plans or of any symbol's drawings
// fails the whole list with the store's error.
kx_storage::StorageResult<std::vector<PlanView>> list_plan_views(kx_storage::SqliteStore& store,
                                                                 const PlanMonitor& monitor);

// Registers list_trade_plans, save_trade_plan, delete_trade_plan, list_plan_signals,
// plan_run_log and plan_sessions.
void register_plan_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop

template <>
struct kx_model::json::Codec<nuvor_desktop::PlanView>
    : kx_model::json::DeclaredCodec<nuvor_desktop::PlanView> {};
extern template struct kx_model::json::DeclaredCodec<nuvor_desktop::PlanView>;
