/*
 * Hosts a fake D-Bus object on a background thread so that a test can exercise its own bus client
 * against it. The constructor starts the thread and blocks until the connection, registration and
 * name request have been tried, or until the patience runs out; the thread then sits in its main
 * loop handing method calls to the callback. Signals are sent from the caller's thread over the
 * same connection. Destruction ends the loop, and the thread itself releases what it created.
 */
#pragma once

// A service on a D-Bus message bus for the tests: one object described by introspection XML,
// registered at `path` under the well-known `name`, served on a thread of its own with its own
// GLib main loop. Each method call goes to `on_call`, which answers it (now or later).

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "testkit/patience.hpp"

namespace nuvor_desktop::test_support {

class FakeBusService {
public:
    using OnCall = std::function<void(const std::string& method, GVariant* params, GDBusMethodInvocation*)>;

    FakeBusService(std::string address, std::string name, std::string path, std::string xml, OnCall on_call)
        : address_(std::move(address)), name_(std::move(name)), path_(std::move(path)), xml_(std::move(xml)),
          on_call_(std::move(on_call)) {
        // Started in the body, not the initialiser list, because run() uses the mutex, condition
        // variable and flags declared after the thread.
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, testkit::kPatience, [&] { return ready_; });
    }
    ~FakeBusService() {
        // The service thread owns the context from its push to its pop, so the quit is queued
        // there as a source. Even if it is queued before g_main_loop_run starts, the loop still
        // picks it up, whereas a direct quit at that point would be lost.
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    // The registered object holds `this` as its user data, so the service must stay at one
    // address.
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // Whether the service became the name's primary owner.
    bool owned() {
        std::lock_guard lock(mu_);
        return owned_;
    }
    // Sends a signal of the object's interface to every listener and waits until it is out.
    void emit(const char* interface, const char* signal, GVariant* params) {
        g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), interface, signal, params, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        // Runs on the service thread, so state the callback shares with the test needs its own
        // locking.
        static_cast<FakeBusService*>(self)->on_call_(method, params, invocation);
    }

    void run() {
        context_ = g_main_context_new();
        // GDBus delivers an object's method calls to the context that was the thread default at
        // registration, so this must come before the object is registered.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
        static const GDBusInterfaceVTable vtable{&FakeBusService::on_call, nullptr, nullptr, {}};
        guint object = 0;
        bool owned = false;
        if (bus_ && node) {
            // Only the first interface in the XML is served. The object goes up before the name is
            // requested, so a client that sees the name finds the object there.
            object = g_dbus_connection_register_object(bus_, path_.c_str(), node->interfaces[0], &vtable,
                                                       this, nullptr, nullptr);
            GVariant* r = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            if (r) {
                guint32 answer = 0;
                g_variant_get(r, "(u)", &answer);
                owned = answer == 1; // the primary owner
                g_variant_unref(r);
            }
        }
        {
            std::lock_guard lock(mu_);
            // Set after a failed setup too, so the constructor need not wait out its patience;
            // owned() then tells whether the name was won.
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

    std::string address_, name_, path_, xml_;
    OnCall on_call_;
    // The service thread fills these three before it sets ready_ under the mutex, which makes them
    // visible to the constructor's thread once its wait sees the flag.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool owned_ = false;
};

} // namespace nuvor_desktop::test_support
