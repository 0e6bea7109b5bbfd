/*
 * Shows desktop notifications through libnotify and reports taps on them to a handler. The library
 * calls run as jobs on one loop thread; permission and notify post a job and block until it
 * answers or the wait runs out. A notification stays in the map of shown ones, with its extra
 * data, until it is closed, fails to show or the notifier is destroyed. The state is held by
 * shared pointer, so queued jobs may outlast the notifier.
 */
#include "nuvor_desktop/notifications/desktop_notifier.hpp"

#include <libnotify/notify.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace nuvor_desktop::notifications {

namespace {

// The one GLib main loop that libnotify runs on, on a thread of its own for the life of the
// process: libnotify binds its connection to the service, and so the signals it reports, to the
// loop of the thread that first uses it.
class NotifyLoop {
public:
    static NotifyLoop& get() {
        // Never destroyed: a call into the service may still be waiting at exit.
        static NotifyLoop* loop = new NotifyLoop();
        return *loop;
    }

    // Queues `job` on the loop.
    void post(std::function<void()> job) {
        // The heap copy lives until GLib has run the job; the last callback then deletes it. A
        // post made on the loop thread itself runs the job at once instead of queueing it, so a
        // handler called there can use the notifier without waiting for its own thread.
        auto* owned = new std::function<void()>(std::move(job));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

private:
    NotifyLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        std::thread([this] {
            // Set before any job runs, so that what libnotify connects on this thread reports to
            // the loop run below.
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
        }).detach();
    }

    GMainContext* context_;
    GMainLoop* loop_;
};

// One answer from the loop, waited for at most a while.
template <class T>
class Answer {
public:
    void set(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
        cv_.notify_all();
    }
    std::optional<T> wait(std::chrono::milliseconds patience) {
        std::unique_lock lock(mu_);
        // The condition is checked first, so an answer set before the wait began is not missed.
        cv_.wait_for(lock, patience, [&] { return value_.has_value(); });
        return std::move(value_);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> value_;
};

// Takes over the error: its message is copied before it is freed. Null gives a general text.
std::string taken_message(GError* error) {
    std::string text = error != nullptr ? error->message : "the notification could not be shown";
    if (error != nullptr)
        g_error_free(error);
    return text;
}

} // namespace

struct DesktopNotifier::State {
    std::string app_name;
    std::chrono::milliseconds answer_wait;

    std::mutex mu; // guards `handler`
    std::function<void(const NotificationAction&)> handler;

    // Loop thread only: the shown notifications (one reference each) with their extra data.
    std::map<NotifyNotification*, std::map<std::string, std::string>> shown;

    // Starts the library on first use, so it must be called on the loop thread. A failed start is
    // tried again on the next call.
    bool ready() const { return notify_is_initted() || notify_init(app_name.c_str()); }

    void report(NotifyNotification* n) {
        const auto it = shown.find(n);
        if (it == shown.end())
            return;
        NotificationAction action{std::string(kTapAction), it->second};
        std::function<void(const NotificationAction&)> h;
        {
            std::lock_guard lock(mu);
            // The copy lets the handler run without the lock, so it can replace itself without a
            // deadlock.
            h = handler;
        }
        if (h)
            h(action);
    }

    void forget(NotifyNotification* n) {
        // A second call for the same notification stops here, so its reference is released only
        // once.
        if (shown.erase(n) == 0)
            return;
        // The closed signal and the action hold a plain pointer to this state, so both are cut
        // before the reference is given up.
        g_signal_handlers_disconnect_by_data(n, this);
        notify_notification_clear_actions(n);
        g_object_unref(n);
    }

    // Runs `job` on the loop and waits for its answer; a silent service gives kNoAnswerText.
    template <class T, class F>
    static tl::expected<T, std::string> ask(const std::shared_ptr<State>& self, F job) {
        // Shared with the job, because the job may answer after the caller has given up. A timeout
        // does not cancel it: a notification can still appear after kNoAnswerText was returned.
        auto answer = std::make_shared<Answer<tl::expected<T, std::string>>>();
        NotifyLoop::get().post([self, answer, job = std::move(job)]() mutable { answer->set(job(*self)); });
        auto got = answer->wait(self->answer_wait);
        if (!got)
            return tl::unexpected(std::string(kNoAnswerText));
        return std::move(*got);
    }
};

DesktopNotifier::DesktopNotifier(std::string app_name, std::chrono::milliseconds answer_wait)
    : state_(std::make_shared<State>()) {
    state_->app_name = std::move(app_name);
    state_->answer_wait = answer_wait;
}

DesktopNotifier::~DesktopNotifier() {
    set_action_handler(nullptr);
    // The destructor does not wait for this job; the captured pointer keeps the state alive until
    // the loop has dropped the shown notifications.
    NotifyLoop::get().post([state = state_] {
        while (!state->shown.empty())
            state->forget(state->shown.begin()->first);
    });
}

void DesktopNotifier::set_action_handler(std::function<void(const NotificationAction&)> handler) {
    std::lock_guard lock(state_->mu);
    state_->handler = std::move(handler);
}

tl::expected<NotificationPermission, std::string> DesktopNotifier::permission() {
    return State::ask<NotificationPermission>(
        state_, [](State& s) -> tl::expected<NotificationPermission, std::string> {
            if (!s.ready())
                return NotificationPermission::NotDetermined;
            char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
            const bool reachable = notify_get_server_info(&name, &vendor, &version, &spec);
            // The names are not needed, but the caller owns them. After a failed query they may be
            // null, which g_free accepts.
            g_free(name);
            g_free(vendor);
            g_free(version);
            g_free(spec);
            return reachable ? NotificationPermission::Granted : NotificationPermission::NotDetermined;
        });
}

tl::expected<void, std::string> DesktopNotifier::notify(const NotificationRequest& request) {
    // The request is captured by copy, as the job may run after the caller has returned.
    return State::ask<void>(state_, [request](State& s) -> tl::expected<void, std::string> {
        if (!s.ready())
            return tl::unexpected(std::string("the notification library could not start"));
        NotifyNotification* n = notify_notification_new(request.title.c_str(), request.body.c_str(), nullptr);
        if (request.sound)
            // (The string setter drops an empty name; the hint carries it as given.)
            notify_notification_set_hint(n, "sound-name", g_variant_new_string(request.sound->c_str()));
        else
            notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
        // Without extra data there is no action, so a tap reports nothing.
        if (!request.extra.empty()) {
            notify_notification_add_action(
                n, "default", "Open",
                [](NotifyNotification* shown, char*, gpointer self) {
                    static_cast<State*>(self)->report(shown);
                },
                &s, nullptr);
        }
        g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer self) {
                             static_cast<State*>(self)->forget(closed);
                         }),
                         &s);
        // Entered before the show call, because forget ignores unknown notifications and the
        // failure path below relies on it to release this one.
        s.shown.emplace(n, request.extra);
        GError* error = nullptr;
        if (!notify_notification_show(n, &error)) {
            s.forget(n);
            return tl::unexpected(taken_message(error));
        }
        return {};
    });
}

} // namespace nuvor_desktop::notifications
