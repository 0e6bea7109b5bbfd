#pragma once

// The inside of the GTK 3 / WebKitGTK 4.1 shell, shared by its source files. Toolkit headers
// stay in this folder.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nuvor_desktop/notifications/desktop_notifier.hpp"
#include "nuvor_desktop/page_channels.hpp"
#include "nuvor_desktop/run.hpp"

namespace nuvor_desktop {

namespace gtk {

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr; // null once the window is gone
};

// Queues `fn` on the loop's thread.
void post_idle(std::function<void()> fn);
// Runs `fn` on the loop's thread: at once when called there, else queued.
void post_main(std::function<void()> fn);
// Makes the calling thread the loop's thread.
void set_main_thread();

// The handlers of the program's two URI schemes; `data` is the shell's Impl.
void serve_page(WebKitURISchemeRequest* request, gpointer data);
void handle_ipc(WebKitURISchemeRequest* request, gpointer data);

} // namespace gtk

struct DesktopShell::Impl {
    GeneratedContext ctx;
    StateRegistry state_registry;
    std::shared_ptr<const StateRegistry> states_view;
    std::unique_ptr<Dispatcher> dispatcher;
    DesktopShell* self = nullptr;
    WebKitWebContext* web = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::vector<gtk::Window> windows;
    int exit_code = 0;
    bool quitting = false;
    std::function<bool(const std::string&)> on_close_requested;
    std::function<void(const std::string&)> on_destroyed;
    AppIndicator* tray = nullptr;
    // What waits for the pages' start (when_pages_started): whether a page has finished loading,
    // when a page last called the core (0: never), and the check that runs while anything waits.
    bool page_loaded = false;
    gint64 last_call_us = 0;
    std::vector<std::function<void()>> after_start;
    guint start_check = 0;
    std::function<void(const std::string&)> on_tray_item;
    std::unique_ptr<notifications::DesktopNotifier> notifier;
    // The application's icon, decoded on a thread of its own beside the toolkit's start; `icon`
    // holds it once taken (null when the assets have none).
    std::future<GdkPixbuf*> icon_decoding;
    GdkPixbuf* icon = nullptr;
    std::function<bool(const std::string&)> url_opener = [](const std::string& url) {
        return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr) != FALSE;
    };

    // Readable from any thread: the windows whose web view is open, the load number of each
    // one's page, its channels and what is queued for it. A push to anything else fails.
    PageChannels deliveries;

    gtk::Window* find(const std::string& label) {
        for (auto& w : windows) {
            if (w.label == label)
                return &w;
        }
        return nullptr;
    }
    const gtk::Window* find_view(WebKitWebView* view) const {
        for (const auto& w : windows) {
            if (w.view == view)
                return &w;
        }
        return nullptr;
    }

    // The application's icon at 32 pixels, owned by the shell, or null.
    GdkPixbuf* app_icon();

    // Schedules the delivery of what is queued for the window, when `queued` asks for it.
    void schedule(const std::string& label, PageChannels::Queued queued);
    void flush(const std::string& label);
};

namespace gtk {

// What a window's configuration adds to its spec.
struct WindowLook {
    bool resizable = true;
    bool decorated = true;
    bool visible = true;
};

// The application's window icon at 32 pixels, or null; the caller unrefs it.
GdkPixbuf* window_icon(const EmbeddedAssets& assets);
// Starts decoding the window icon (with `decode`) on a thread of its own, beside the toolkit's
// start on this, the main thread; `assets` outlives the decoding.
std::future<GdkPixbuf*>
decode_window_icon(const EmbeddedAssets& assets,
                   std::function<GdkPixbuf*(const EmbeddedAssets&)> decode = window_icon);
// Makes the window with its web view, wires its events to the shell, starts loading its page
// and adds it to the shell's windows. On the loop's thread.
void open_window(DesktopShell::Impl& impl, const WindowSpec& spec, WindowLook look, GdkPixbuf* icon);

} // namespace gtk

} // namespace nuvor_desktop
