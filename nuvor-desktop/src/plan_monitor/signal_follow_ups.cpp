#include "nuvor_desktop/plan_monitor/signal_follow_ups.hpp"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/diagnostics.hpp"
#include "nuvor_desktop/plan_journal_commands.hpp"
#include "nuvor_desktop/plan_monitor/announcement.hpp"
#include "nuvor_desktop/plan_monitor/journal_bookkeeping.hpp"
#include "nuvor_desktop/platform.hpp"

namespace nuvor_desktop::plan_commands {

namespace rt = kx_datahub::rt;
using kx_storage::HistoryItem;

namespace {

rt::Task<void> drain_on_pool(std::function<void()> drain) {
    auto running = rt::spawn_blocking(std::move(drain));
    (void)co_await std::move(running);
}

// Bookkeeping never stops what follows it.
void book(kx_storage::SqliteStore& store, const HistoryItem& item) {
    try {
        record_journal_from_signal(store, item);
    } catch (...) {
    }
}

} // namespace

void PlanFollowUps::post(const std::string& plan_id, std::int64_t history_id, std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        waiting_[plan_id].emplace(history_id, std::move(job));
        if (!draining_.insert(plan_id).second)
            return;
    }
    rt::spawn_detached(executor_,
                       drain_on_pool([self = shared_from_this(), plan_id] { self->drain(plan_id); }));
}

void PlanFollowUps::drain(const std::string& plan_id) {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(mu_);
            auto& jobs = waiting_[plan_id];
            if (jobs.empty()) {
                waiting_.erase(plan_id);
                draining_.erase(plan_id);
                return;
            }
            job = std::move(jobs.begin()->second);
            jobs.erase(jobs.begin());
        }
        try {
            job();
        } catch (...) {
        }
    }
}

SignalAnnouncement::SignalAnnouncement(Platform& app, std::shared_ptr<kx_storage::SqliteStore> store,
                                       rt::Executor executor, push_channels::PushDelivery push)
    : app_(&app), store_(std::move(store)), executor_(executor), push_(std::move(push)),
      queue_(std::make_shared<PlanFollowUps>(std::move(executor))) {}

void SignalAnnouncement::announce(const HistoryItem& item) const {
    app_->emit(kPlanSignalEvent, kx_model::json::to_text(item));
    std::string title = signal_title(item.signal);
    std::string body = signal_body(item.signal);
    std::optional<std::string> sound = signal_sound(item.signal.sound);
    push_.dispatch_all_enabled(executor_, store_, title, body, item);
    queue_->post(item.signal.plan_id, item.id,
                 [self = *this, item, title = std::move(title), body = std::move(body),
                  sound = std::move(sound)] { self.follow_up(item, title, body, sound); });
}

void SignalAnnouncement::follow_up(const HistoryItem& item, const std::string& title, const std::string& body,
                                   const std::optional<std::string>& sound) const {
    book(*store_, item);
    app_->emit(kJournalChangedEvent, "null");
    // From here on a start after a crash takes the notification as given: the system may have
    // shown it before the outcome below was recorded, and a second one would repeat it. A store
    // that cannot take the mark fails the recording of the outcome too, which is reported.
    (void)store_->notification_begun(item.id);
    const auto shown = submit_notification(*app_, title, body, sound, &item);
    const auto outcome = shown ? kx_storage::NotificationOutcome::submitted()
                               : kx_storage::NotificationOutcome::failed(shown.error());
    if (auto recorded = store_->notification_result(item.id, outcome); !recorded)
        diag(fmt::format("notification receipt: {}", recorded.error().message()));
    app_->emit(kPlanHistoryRecoveredEvent, "null");
}

void SignalAnnouncement::finish_interrupted() const {
    // A notification handed to the system before the end is not sent again; its outcome says
    // that it is unknown.
    if (auto settled = store_->settle_begun_notifications(
            kx_storage::NotificationOutcome::failed(std::string(kInterruptedNotification)));
        !settled)
        diag(fmt::format("notification receipt: {}", settled.error().message()));
    // Only a follow-up cut short leaves a live signal without an outcome: a finished one
    // records one, replayed signals are never notified. The newest page is enough.
    auto history = store_->signal_history(std::nullopt, 200);
    if (!history) {
        diag(fmt::format("interrupted signal follow-ups: {}", history.error().message()));
        return;
    }
    for (auto it = history->rbegin(); it != history->rend(); ++it) {
        const HistoryItem& item = *it;
        if (item.notification || item.signal.recovered)
            continue;
        queue_->post(item.signal.plan_id, item.id,
                     [self = *this, item, title = signal_title(item.signal), body = signal_body(item.signal),
                      sound = signal_sound(item.signal.sound)] { self.follow_up(item, title, body, sound); });
    }
}

void SignalAnnouncement::recovered(const std::vector<HistoryItem>& items) const {
    if (items.empty()) {
        app_->emit(kPlanHistoryRecoveredEvent, "null");
        return;
    }
    auto left = std::make_shared<std::atomic<std::size_t>>(items.size());
    for (const HistoryItem& item : items) {
        queue_->post(item.signal.plan_id, item.id, [app = app_, store = store_, item, left] {
            book(*store, item);
            if (left->fetch_sub(1) != 1)
                return;
            app->emit(kJournalChangedEvent, "null");
            app->emit(kPlanHistoryRecoveredEvent, "null");
        });
    }
}

} // namespace nuvor_desktop::plan_commands
