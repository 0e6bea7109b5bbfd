#pragma once

// A platform without a toolkit: the data folder is given, app-wide events, window requests
// (creations included), tray and notifications are recorded, and requests for windows can be made
// to fail.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nuvor_desktop/platform.hpp"
#include "testkit/patience.hpp"

namespace nuvor_desktop::test_support {

class RecordingPlatform : public Platform {
public:
    explicit RecordingPlatform(
        tl::expected<std::filesystem::path, std::string> dir = std::filesystem::path("/nonexistent"))
        : dir_(std::move(dir)) {}

    StateRegistry& states() override { return states_; }
    std::shared_ptr<const StateRegistry> view() {
        return std::shared_ptr<const StateRegistry>(std::shared_ptr<void>(), &states_);
    }
    tl::expected<std::filesystem::path, std::string> app_data_dir() override { return dir_; }
    // The folders in `folders`; any other is refused with "no {Downloads|Documents|Desktop} folder".
    tl::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) override {
        std::lock_guard lock(mu_);
        if (const auto it = folders.find(folder); it != folders.end())
            return it->second;
        static constexpr const char* kNames[] = {"Downloads", "Documents", "Desktop"};
        return tl::unexpected(fmt::format("no {} folder", kNames[static_cast<int>(folder)]));
    }
    // Records the file; a file in `unrevealable` fails with "the file manager refused".
    tl::expected<void, std::string> reveal_file(const std::filesystem::path& file) override {
        std::lock_guard lock(mu_);
        revealed.push_back(file);
        if (unrevealable.contains(file))
            return tl::unexpected(std::string("the file manager refused"));
        return {};
    }
    // Records "{event} {payload}"; callable from any thread.
    void emit(std::string_view event, std::string json_payload) override {
        std::lock_guard lock(mu_);
        events_.push_back(std::string(event) + " " + json_payload);
    }
    // Records "{event} {payload}" among the window's own events; callable from any thread.
    void emit_to(const std::string& label, std::string_view event, std::string json_payload) override {
        std::lock_guard lock(mu_);
        window_events_[label].push_back(std::string(event) + " " + json_payload);
    }
    // The events sent to that window alone so far, in order.
    std::vector<std::string> window_events(const std::string& label) const {
        std::lock_guard lock(mu_);
        const auto it = window_events_.find(label);
        return it == window_events_.end() ? std::vector<std::string>{} : it->second;
    }
    // Runs `fn` at once, one at a time, as the one event-loop thread would.
    void post_to_main(std::function<void()> fn) override {
        std::lock_guard lock(main_mu_);
        fn();
    }
    bool push_channel(const std::string&, std::uint64_t, std::uint32_t, std::string) override { return true; }
    void end_channel(const std::string&, std::uint64_t, std::uint32_t) override {}

    std::vector<std::string> window_labels() override { return labels; }
    bool hide_window(const std::string& l) override { return request("hide " + l); }
    bool minimize_window(const std::string& l) override { return request("minimize " + l); }
    bool show_window(const std::string& l) override { return request("show " + l); }
    bool unminimize_window(const std::string& l) override { return request("unminimize " + l); }
    bool focus_window(const std::string& l) override { return request("focus " + l); }
    bool close_window(const std::string& l) override { return request("close " + l); }
    void exit(int code) override { requests.push_back("exit " + std::to_string(code)); }
    // Records "create {label} {url} | {title} | {w}x{h} min {w}x{h} bg {r},{g},{b},{a}"; a
    // created window is listed with its title. "create {label}" in `failing` fails it.
    tl::expected<void, std::string> create_window(const WindowSpec& s) override {
        requests.push_back(fmt::format("create {} {} | {} | {}x{} min {}x{} bg {},{},{},{}", s.label, s.url,
                                       s.title, s.width, s.height, s.min_width, s.min_height, s.background.r,
                                       s.background.g, s.background.b, s.background.a));
        if (failing.contains("create " + s.label))
            return tl::unexpected(std::string("the window could not be created"));
        labels.push_back(s.label);
        titles[s.label] = s.title;
        return {};
    }
    std::optional<std::string> window_title(const std::string& l) override {
        const auto it = titles.find(l);
        if (it == titles.end() || std::find(labels.begin(), labels.end(), l) == labels.end())
            return std::nullopt;
        return it->second;
    }
    bool set_window_title(const std::string& l, const std::string& title) override {
        if (!request("title " + l + " " + title))
            return false;
        titles[l] = title;
        return true;
    }

    bool install_tray(const TraySpec& spec, std::function<void(const std::string&)> on_item,
                      std::function<void()> on_activate) override {
        tray = spec;
        tray_item = std::move(on_item);
        tray_activate = std::move(on_activate);
        return true;
    }
    // Answers with `permission` (granted unless set) and counts the query.
    tl::expected<NotificationPermission, std::string> notification_permission() override {
        std::lock_guard lock(mu_);
        ++queries_;
        cv_.notify_all();
        return permission_;
    }
    // Records "{title} | {body}" and the whole request; fails with `notify_failure` when set.
    tl::expected<void, std::string> notify(const NotificationRequest& request) override {
        std::lock_guard lock(mu_);
        notices.push_back(request.title + " | " + request.body);
        notice_requests_.push_back(request);
        cv_.notify_all();
        if (notify_failure_)
            return tl::unexpected(*notify_failure_);
        return {};
    }
    void set_notification_action_handler(std::function<void(const NotificationAction&)> handler) override {
        std::lock_guard lock(mu_);
        action_handler_ = std::move(handler);
    }
    // Reports an action on a notification as the desktop would; false without a handler.
    bool act(const NotificationAction& action) {
        std::function<void(const NotificationAction&)> handler;
        {
            std::lock_guard lock(mu_);
            handler = action_handler_;
        }
        if (!handler)
            return false;
        handler(action);
        return true;
    }
    void set_authorised(bool on) {
        set_permission(on ? NotificationPermission::Granted : NotificationPermission::NotDetermined);
    }
    void set_permission(tl::expected<NotificationPermission, std::string> answer) {
        std::lock_guard lock(mu_);
        permission_ = std::move(answer);
    }
    void set_notify_failure(std::optional<std::string> text) {
        std::lock_guard lock(mu_);
        notify_failure_ = std::move(text);
    }
    // The requests shown so far, in order.
    std::vector<NotificationRequest> notice_requests() const {
        std::lock_guard lock(mu_);
        return notice_requests_;
    }
    // The notices once `n` were shown (or after the test patience, whatever there is).
    std::vector<std::string> wait_notices(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, testkit::kPatience, [&] { return notices.size() >= n; });
        return notices;
    }
    // The app-wide events emitted so far, each "{event} {payload}", in order.
    std::vector<std::string> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    void clear_events() {
        std::lock_guard lock(mu_);
        events_.clear();
    }
    // The number of authorisation queries once `n` were made (or after the test patience).
    int wait_queries(int n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, testkit::kPatience, [&] { return queries_ >= n; });
        return queries_;
    }

    std::map<UserFolder, std::filesystem::path> folders;
    std::set<std::filesystem::path> unrevealable;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> labels{"main"};
    std::map<std::string, std::string> titles; // a listed window without one has no readable title
    std::set<std::string> failing;             // requests ("hide main") that fail
    std::vector<std::string> requests;
    std::optional<TraySpec> tray;
    std::function<void(const std::string&)> tray_item;
    std::function<void()> tray_activate;

private:
    bool request(std::string r) {
        requests.push_back(r);
        return !failing.contains(r);
    }

    tl::expected<std::filesystem::path, std::string> dir_;
    std::recursive_mutex main_mu_;
    StateRegistry states_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    tl::expected<NotificationPermission, std::string> permission_ = NotificationPermission::Granted;
    std::optional<std::string> notify_failure_;
    std::function<void(const NotificationAction&)> action_handler_;
    std::vector<NotificationRequest> notice_requests_;
    int queries_ = 0;
    std::vector<std::string> notices;
    std::vector<std::string> events_;
    std::map<std::string, std::vector<std::string>> window_events_;
};

} // namespace nuvor_desktop::test_support
