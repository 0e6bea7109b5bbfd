// The shell's windows: each a toplevel holding one web view of the program's pages, made at
// start-up from the configuration or later on request, and their titles.

#include <algorithm>

#include "gtk/drawing_mode.hpp"
#include "gtk/shell_impl.hpp"
#include "nuvor_desktop/run.hpp"
#include "nuvor_desktop/window_placement.hpp"

namespace nuvor_desktop {

namespace gtk {

namespace {

// Only the program's own pages load; every other navigation, and every new window a page asks
// for, is refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_trusted_page(uri))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* impl = static_cast<DesktopShell::Impl*>(data);
    for (auto& win : impl->windows) {
        if (win.window == widget && impl->on_close_requested)
            return impl->on_close_requested(win.label) ? TRUE : FALSE;
    }
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<DesktopShell::Impl*>(data);
    if (event == WEBKIT_LOAD_FINISHED)
        impl->page_loaded = true;
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    if (const Window* window = impl->find_view(view))
        impl->deliveries.page_loaded(window->label);
}

void on_destroy(GtkWidget* widget, gpointer data) {
    auto* impl = static_cast<DesktopShell::Impl*>(data);
    std::string label;
    for (auto& win : impl->windows) {
        if (win.window == widget) {
            win.window = nullptr;
            win.view = nullptr;
            label = win.label;
        }
    }
    if (!label.empty())
        impl->deliveries.view_gone(label);
    if (!label.empty() && impl->on_destroyed)
        impl->on_destroyed(label);
    const bool any_left = std::any_of(impl->windows.begin(), impl->windows.end(),
                                      [](const Window& x) { return x.window != nullptr; });
    if (!any_left && !impl->quitting && gtk_main_level() > 0)
        gtk_main_quit();
}

// The monitor a new window belongs on: the one showing the program's first window that is on
// screen, else the primary monitor, else the first.
GdkMonitor* home_monitor(const DesktopShell::Impl& impl, GdkDisplay* display) {
    for (const Window& w : impl.windows) {
        GdkWindow* shown = w.window != nullptr ? gtk_widget_get_window(w.window) : nullptr;
        if (shown != nullptr)
            return gdk_display_get_monitor_at_window(display, shown);
    }
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
        return primary;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// Sizes and places a window about to be shown inside its monitor's work area, frame included.
void place_in_work_area(const DesktopShell::Impl& impl, GtkWindow* window, const WindowSpec& spec) {
    const int width = static_cast<int>(spec.width), height = static_cast<int>(spec.height);
    GdkMonitor* monitor = home_monitor(impl, gtk_widget_get_display(GTK_WIDGET(window)));
    if (monitor == nullptr) {
        gtk_window_set_default_size(window, width, height);
        return;
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const WindowRect r = place_window({area.x, area.y, area.width, area.height}, width, height,
                                      static_cast<int>(spec.min_width), static_cast<int>(spec.min_height));
    gtk_window_set_default_size(window, r.width, r.height);
    gtk_window_move(window, r.x, r.y);
}

} // namespace

void open_window(DesktopShell::Impl& impl, const WindowSpec& spec, WindowLook look, GdkPixbuf* icon) {
    Window w;
    w.label = spec.label;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
    place_in_work_area(impl, GTK_WINDOW(w.window), spec);
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.min_width);
    hints.min_height = static_cast<int>(spec.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(w.window), look.resizable);
    gtk_window_set_decorated(GTK_WINDOW(w.window), look.decorated);
    if (icon)
        gtk_window_set_icon(GTK_WINDOW(w.window), icon);
    const GdkRGBA bg{spec.background.r / 255.0, spec.background.g / 255.0, spec.background.b / 255.0,
                     spec.background.a / 255.0};
    // The window shows the colour too, before the page has painted and around the view.
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* colour = gdk_rgba_to_string(&bg);
    const std::string rule = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web,
                                          "user-content-manager", impl.content, nullptr));
    webkit_web_view_set_background_color(w.view, &bg);
    // Where the page's layers are drawn with the processor (see drawing_mode.hpp), its canvases
    // are too: through an emulated graphics card a chart's first frame cost the page some 90 ms
    // and each panning frame 7 ms of its time, against 10-25 ms and 1 ms drawn by the processor.
    if (drawing_with_processor())
        webkit_settings_set_enable_2d_canvas_acceleration(webkit_web_view_get_settings(w.view), FALSE);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(&decide_policy), nullptr);
    // Each page committed in the view (the first, a reload) gets the next load number: the
    // channels of the page before fail from then on.
    g_signal_connect(w.view, "load-changed", G_CALLBACK(&on_load_changed), &impl);
    // The web view's own menu (back, forward, reload) is not the program's: the interface
    // shows its own menus and the view none.
    g_signal_connect(w.view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    g_signal_connect(w.window, "delete-event", G_CALLBACK(&on_delete), &impl);
    g_signal_connect(w.window, "destroy", G_CALLBACK(&on_destroy), &impl);
    webkit_web_view_load_uri(w.view, fmt::format("{}/{}", kAppOrigin, spec.url).c_str());
    impl.windows.push_back(w);
    impl.deliveries.view_opened(w.label);
    if (look.visible)
        gtk_widget_show_all(w.window);
}

} // namespace gtk

tl::expected<void, std::string> DesktopShell::create_window(const WindowSpec& spec) {
    if (impl_->quitting)
        return tl::unexpected(std::string("the window shell is shutting down"));
    if (const gtk::Window* w = impl_->find(spec.label); w != nullptr && w->window != nullptr)
        return tl::unexpected(fmt::format("a window labelled '{}' already exists", spec.label));
    gtk::open_window(*impl_, spec, {}, impl_->app_icon());
    return {};
}

std::optional<std::string> DesktopShell::window_title(const std::string& label) {
    const gtk::Window* w = impl_->find(label);
    if (w == nullptr || w->window == nullptr)
        return std::nullopt;
    const gchar* title = gtk_window_get_title(GTK_WINDOW(w->window));
    if (title == nullptr)
        return std::nullopt;
    return std::string(title);
}

bool DesktopShell::set_window_title(const std::string& label, const std::string& title) {
    gtk::Window* w = impl_->find(label);
    if (w == nullptr || w->window == nullptr)
        return false;
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    return true;
}

} // namespace nuvor_desktop
