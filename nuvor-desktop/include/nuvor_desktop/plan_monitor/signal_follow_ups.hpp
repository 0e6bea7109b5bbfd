#pragma once

// The plan monitor's announcement of stored signals and the follow-ups it starts.
//
// A live signal is announced at once ("plan-signal"), pushed to the push channels and followed up
// on the blocking pool: journal bookkeeping, "journal-changed", the desktop notification, its
// outcome in the signal history, "plan-history-recovered". Signals of replayed bars are only
// journaled, then announced together by one "journal-changed" and one "plan-history-recovered".
// The follow-ups of one plan run one after another in history order, so that an exit is booked
// after the entry it closes; those of different plans run side by side.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kx_datahub/rt/executor.hpp"
#include "kx_storage/plan_store.hpp"
#include "nuvor_desktop/push_channels/delivery.hpp"

namespace kx_storage {
class SqliteStore;
}

namespace nuvor_desktop {
class Platform;
}

namespace nuvor_desktop::plan_commands {

// Jobs on the blocking pool in one queue per plan: a plan's jobs run one at a time, the one with
// the lowest history id among those waiting first; the queues of different plans run in parallel.
class PlanFollowUps : public std::enable_shared_from_this<PlanFollowUps> {
public:
    explicit PlanFollowUps(kx_datahub::rt::Executor executor) : executor_(std::move(executor)) {}

    // Queues `job` and returns at once. A job that throws does not stop the queue.
    void post(const std::string& plan_id, std::int64_t history_id, std::function<void()> job);

private:
    // Runs the plan's jobs until its queue is empty.
    void drain(const std::string& plan_id);

    kx_datahub::rt::Executor executor_;
    std::mutex mu_;
    std::map<std::string, std::multimap<std::int64_t, std::function<void()>>> waiting_;
    std::set<std::string> draining_;
};

// The recorded failure of a notification that was handed to the system when the program ended,
// before the system answered: whether it was shown is not known.
inline constexpr std::string_view kInterruptedNotification =
    "程序在系统答复前结束 / The program ended before the system answered";

// The two callbacks the plan monitor is built with. `app` outlives every follow-up.
class SignalAnnouncement {
public:
    SignalAnnouncement(Platform& app, std::shared_ptr<kx_storage::SqliteStore> store,
                       kx_datahub::rt::Executor executor,
                       push_channels::PushDelivery push = push_channels::PushDelivery());

    // A live signal: emits "plan-signal", starts the push dispatch and queues the follow-up;
    // returns without waiting for either.
    void announce(const kx_storage::HistoryItem& item) const;
    // Replayed signals: queues each one's journal bookkeeping; once all are booked, emits
    // "journal-changed" and "plan-history-recovered" once. No notification, no push.
    void recovered(const std::vector<kx_storage::HistoryItem>& items) const;
    // At start: the live signals of the stored history whose follow-up never finished (the
    // program ended after storing them, before their notification's outcome was recorded) get
    // it now: the journal, the notification and its outcome. One whose notification had already
    // been handed to the system is not notified again: it gets the outcome
    // kInterruptedNotification. Their push dispatch started with the signal and is not repeated.
    void finish_interrupted() const;

private:
    // The follow-up of one live signal, on the blocking pool.
    void follow_up(const kx_storage::HistoryItem& item, const std::string& title, const std::string& body,
                   const std::optional<std::string>& sound) const;

    Platform* app_;
    std::shared_ptr<kx_storage::SqliteStore> store_;
    kx_datahub::rt::Executor executor_;
    push_channels::PushDelivery push_;
    std::shared_ptr<PlanFollowUps> queue_;
};

} // namespace nuvor_desktop::plan_commands
