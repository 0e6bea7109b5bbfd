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
#include <thread>
#include <vector>

#include "testkit/patience.hpp"

namespace nuvor_desktop::test_support {

// Starts the private bus once and points the process's session bus address at it.
inline void use_private_session_bus() {
    static GTestDBus* bus = [] {
        GTestDBus* b = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(b);
        return b;
    }();
    (void)bus;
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
    explicit FakeNotificationServer(bool silent = false) : silent_(silent) {
        use_private_session_bus();
        address_ = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, testkit::kPatience, [&] { return ready_; });
    }
    ~FakeNotificationServer() {
        release_held();
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    bool owned() {
        std::lock_guard lock(mu_);
        return owned_;
    }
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
        emit("ActionInvoked", g_variant_new("(us)", id, action));
    }
    void close(std::uint32_t id) { emit("NotificationClosed", g_variant_new("(uu)", id, 2u)); }

private:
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

    void emit(const char* name, GVariant* params) {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", name, params, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

    static std::uint32_t next_id() {
        // Ids stay unique across servers: libnotify matches signals by id.
        static std::mutex mu;
        static std::uint32_t id = 0;
        std::lock_guard lock(mu);
        return ++id;
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeNotificationServer*>(self_ptr);
        const std::string m = method;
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
            std::lock_guard lock(self->mu_);
            self->calls_.push_back(call);
            self->cv_.notify_all();
            if (self->silent_)
                self->held_.emplace_back(invocation, call.id);
            else
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
        }
    }

    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable{&FakeNotificationServer::on_call, nullptr, nullptr, {}};
        guint object = 0;
        bool owned = false;
        if (bus_ && node) {
            object = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                                       node->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* r = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (r) {
                guint32 answer = 0;
                g_variant_get(r, "(u)", &answer);
                owned = answer == 1;
                g_variant_unref(r);
            }
        }
        {
            std::lock_guard lock(mu_);
            ready_ = true;
            owned_ = owned;
        }
        cv_.notify_all();
        g_main_loop_run(loop_);
        if (object != 0)
            g_dbus_connection_unregister_object(bus_, object);
        if (node)
            g_dbus_node_info_unref(node);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    bool silent_;
    std::string address_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool owned_ = false;
    std::vector<NotifyCall> calls_;
    std::vector<std::pair<GDBusMethodInvocation*, std::uint32_t>> held_;
};

} // namespace nuvor_desktop::test_support
