#pragma once

// A fake org.freedesktop.Notifications on a private session bus that the whole test process
// shares (libnotify and GLib keep their session connection for the life of the process: these
// tests run in a process of their own). The server records each Notify call and can answer late,
// invoke an action and close a notification, as a notification daemon does.

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_bus_service.hpp"
#include "testkit/patience.hpp"

namespace nuvor_desktop::test_support {

// Starts the private bus once and points the process's session bus address at it; gives its
// address, which stays the bus's when the process's address is set back.
inline std::string use_private_session_bus() {
    static const std::string address = [] {
        GTestDBus* b = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(b);
        return std::string(g_test_dbus_get_bus_address(b));
    }();
    return address;
}

struct NotifyCall {
    std::uint32_t id = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;         // identifier, label, identifier, label, ...
    std::map<std::string, std::string> hints; // each value printed as GVariant text
};

class FakeNotificationServer {
public:
    // `silent`: Notify calls get no answer until release_held().
    explicit FakeNotificationServer(bool silent = false)
        : silent_(silent),
          service_(session_bus_address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                   kIntrospection,
                   [this](const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
                       on_call(method, params, invocation);
                   }) {}
    ~FakeNotificationServer() { release_held(); }
    bool owned() { return service_.owned(); }
    std::vector<NotifyCall> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // The calls once `n` arrived (or after the test patience).
    std::vector<NotifyCall> wait_calls(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, testkit::kPatience, [&] { return calls_.size() >= n; });
        return calls_;
    }
    // Answers the Notify calls held so far.
    void release_held() {
        std::vector<std::pair<GDBusMethodInvocation*, std::uint32_t>> held;
        {
            std::lock_guard lock(mu_);
            held.swap(held_);
        }
        for (auto [invocation, id] : held)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }
    void invoke_action(std::uint32_t id, const char* action) {
        service_.emit(kInterface, "ActionInvoked", g_variant_new("(us)", id, action));
    }
    void close(std::uint32_t id) {
        service_.emit(kInterface, "NotificationClosed", g_variant_new("(uu)", id, 2u));
    }

private:
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    static std::string session_bus_address() { return use_private_session_bus(); }
    static constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

    static std::uint32_t next_id() {
        // Ids stay unique across servers: libnotify matches signals by id.
        static std::mutex mu;
        static std::uint32_t id = 0;
        std::lock_guard lock(mu);
        return ++id;
    }

    void on_call(const std::string& m, GVariant* params, GDBusMethodInvocation* invocation) {
        if (m == "GetCapabilities") {
            const gchar* caps[] = {"actions", "body", "sound", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "fake", "nuvor-tests", "1", "1.2"));
        } else if (m == "CloseNotification") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            NotifyCall call;
            call.id = next_id();
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            gint32 timeout = 0;
            GVariantIter* actions = nullptr;
            GVariantIter* hints = nullptr;
            g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                          &hints, &timeout);
            call.summary = summary;
            call.body = body;
            const gchar* action = nullptr;
            while (g_variant_iter_loop(actions, "&s", &action))
                call.actions.emplace_back(action);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
                gchar* text = g_variant_print(value, FALSE);
                call.hints[key] = text;
                g_free(text);
            }
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
            std::lock_guard lock(mu_);
            calls_.push_back(call);
            cv_.notify_all();
            if (silent_)
                held_.emplace_back(invocation, call.id);
            else
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
        }
    }

    bool silent_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<NotifyCall> calls_;
    std::vector<std::pair<GDBusMethodInvocation*, std::uint32_t>> held_;
    FakeBusService service_; // last: it calls into the members above
};

} // namespace nuvor_desktop::test_support
