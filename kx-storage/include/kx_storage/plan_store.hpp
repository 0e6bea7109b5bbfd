#pragma once

// The trade plans with their runtime state, the signal history and the coverage log of the plan
// monitor.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_rules/plan_state.hpp"
#include "kx_rules/signal.hpp"
#include "kx_rules/trade_plan.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

// One stored plan. `revision` is the row key, new with every save; `progress` counts the
// evaluations committed on that revision. The evaluation marks only move forward.
struct PlanRecord {
    std::int64_t revision = 0;
    kx_rules::TradePlan plan;
    kx_rules::PlanState state;
    std::int64_t progress = 0;
    bool review_price_basis = false;
    std::optional<std::int64_t> evaluated_ms;
    std::optional<std::int64_t> evaluated_bar;

    friend bool operator==(const PlanRecord&, const PlanRecord&) = default;
};

// The marks of one evaluation: when it ran and the time of the bar it evaluated.
struct EvaluationMarks {
    std::int64_t evaluated_ms = 0;
    std::int64_t evaluated_bar = 0;
    friend bool operator==(const EvaluationMarks&, const EvaluationMarks&) = default;
};

// Evaluation marks by plan revision, for writing many plans' marks at once.
using EvaluationMarksByRevision = std::map<std::int64_t, EvaluationMarks>;

// One signal of the history: its id (later signals have higher ids), the signal and the outcome
// of its desktop notification ("SUBMITTED" or "FAILED {error}"), absent until one is recorded.
struct HistoryItem {
    std::int64_t id = 0;
    kx_rules::Signal signal;
    std::optional<std::string> notification;
    friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
};

// One entry of a plan's coverage log: "START", "GAP", "INDETERMINATE", "INCOMPLETE",
// "RECOVERED", "LOST" or a reported feed phase, at `at`; the span events carry its start.
struct CoverageEvent {
    std::int64_t at = 0;
    std::optional<std::int64_t> since;
    std::string phase;
    friend bool operator==(const CoverageEvent&, const CoverageEvent&) = default;
};

// The outcome of a signal's desktop notification: success, or the error text.
struct NotificationOutcome {
    std::optional<std::string> error;

    static NotificationOutcome submitted() { return {}; }
    static NotificationOutcome failed(std::string text) { return {std::move(text)}; }
};

namespace plans {
// The error of a save or delete that names a revision the store no longer holds.
StorageError conflict();
} // namespace plans

// The plan store. Every operation is synchronous and may block on the database.
class PlanStore {
public:
    virtual ~PlanStore() = default;

    // Every stored plan, highest revision first. A row that does not read fails the whole call,
    // its text naming the row's plan id and revision.
    virtual StorageResult<std::vector<PlanRecord>> plans() = 0;
    // Validates `plan` and stores it under a new revision, which it returns. `expected_revision`
    // is the stored revision the edit started from (none for a plan not stored yet); any other
    // fails with plans::conflict(). `restart` gives the plan its initial state; without it the
    // stored state survives an edit of the name, enabled flag, thesis, tags or sound only, and a
    // MANAGING plan refuses any other edit.
    virtual StorageResult<std::int64_t> save_plan(const kx_rules::TradePlan& plan,
                                                  std::optional<std::uint64_t> expected_revision,
                                                  bool restart) = 0;
    // Deletes the plan of that id and revision; none deleted fails with plans::conflict(). Never
    // reads the stored texts, so a row that no longer reads can still be removed.
    virtual StorageResult<void> delete_plan(std::string_view id, std::uint64_t revision) = 0;

    // Stores `state` and `signals` in one transaction, only while the row still has the record's
    // revision and progress: none when it has not (nothing is written). Raises the progress by
    // one and moves the marks forward, never back. Gives the stored signals, in order.
    virtual StorageResult<std::optional<std::vector<HistoryItem>>>
    commit_evaluation(const PlanRecord& record, const kx_rules::PlanState& state,
                      const std::vector<kx_rules::Signal>& signals, std::optional<EvaluationMarks> marks) = 0;
    // Moves the evaluation marks of many plans forward in one transaction: a row changes only when
    // the given time is not earlier than its stored one.
    virtual StorageResult<void> evaluated_batch(const EvaluationMarksByRevision& marks) = 0;
    // Records the first outcome of a signal's notification; later ones change nothing.
    virtual StorageResult<void> notification_result(std::int64_t history_id,
                                                    const NotificationOutcome& outcome) = 0;
    // Marks a signal's notification as being handed to the system, before its outcome is known.
    virtual StorageResult<void> notification_begun(std::int64_t history_id) = 0;
    // Records `outcome` for every signal whose notification was begun but has no outcome (the
    // program ended in between); gives how many it recorded.
    virtual StorageResult<std::int64_t> settle_begun_notifications(const NotificationOutcome& outcome) = 0;
    // One page of the signal history, highest id first: the signals below `cursor` (all when
    // none), of one plan when `plan_id` is given, at least 1 and at most 200 of them.
    virtual StorageResult<std::vector<HistoryItem>> plan_history(std::optional<std::string_view> plan_id,
                                                                 std::optional<std::int64_t> cursor,
                                                                 std::uint64_t limit) = 0;
    virtual StorageResult<std::vector<HistoryItem>> signal_history(std::optional<std::int64_t> cursor,
                                                                   std::uint64_t limit) {
        return plan_history(std::nullopt, cursor, limit);
    }

    // The monitor's heartbeat of one plan revision at `at_ms` with the worker's feed phase. With
    // `gap`, any time since the last heartbeat counts as a gap.
    virtual StorageResult<void> heartbeat(std::int64_t revision, std::string_view phase, std::int64_t at_ms,
                                          bool gap) = 0;
    // Records that the plan's outcome cannot be decided between `since_ms` and `at_ms`.
    virtual StorageResult<void> indeterminate(const PlanRecord& record, std::int64_t since_ms,
                                              std::int64_t at_ms) = 0;
    // Records that the market history between `since_ms` and `at_ms` was incomplete.
    virtual StorageResult<void> incomplete_history(std::int64_t revision, std::int64_t since_ms,
                                                   std::int64_t at_ms) = 0;
    // The plan's newest 200 coverage events, newest first.
    virtual StorageResult<std::vector<CoverageEvent>> coverage(std::string_view plan_id) = 0;
};

} // namespace kx_storage

namespace kx_model::json {
// {"id","signal","notification"}, "notification" left out when absent; read from the object
// (missing or null notification is absent, unknown members skipped) or a 2- or 3-element array.
template <>
struct Codec<kx_storage::HistoryItem> : DeclaredCodec<kx_storage::HistoryItem> {};
extern template struct DeclaredCodec<kx_storage::HistoryItem>;
// {"at","since","phase"}, "since" always written (null when absent).
template <>
struct Codec<kx_storage::CoverageEvent> : DeclaredCodec<kx_storage::CoverageEvent> {};
extern template struct DeclaredCodec<kx_storage::CoverageEvent>;
} // namespace kx_model::json
