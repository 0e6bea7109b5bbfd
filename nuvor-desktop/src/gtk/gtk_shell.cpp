// The GTK 3 / WebKitGTK 4.1 layer behind Platform: windows, deliveries to pages, the tray and
// notifications. Toolkit headers stay in this folder.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gtk/bridge_script.hpp"
#include "gtk/shell_impl.hpp"
#include "gtk/tray.hpp"
#include "gtk/web_data.hpp"
#include "nuvor_desktop/diagnostics.hpp"
#include "nuvor_desktop/downloads/file_manager.hpp"
#include "nuvor_desktop/run.hpp"

namespace nuvor_desktop {

bool is_trusted_page(std::string_view uri) {
    return uri.starts_with("nuvor://localhost/") || uri == "nuvor://localhost";
}

namespace gtk {

namespace {

struct Posted {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    auto* p = static_cast<Posted*>(data);
    p->fn();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<Posted*>(data);
}

// The thread that created the shell and runs its loop.
std::atomic<std::thread::id> g_main_thread;

} // namespace

// Queues `fn` on the loop's thread. (Not g_main_context_invoke: called from another thread,
// that runs the function right there whenever the loop happens not to hold its context.)
void post_idle(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new Posted{std::move(fn)}, &free_posted);
}

void post_main(std::function<void()> fn) {
    if (std::this_thread::get_id() == g_main_thread.load()) {
        fn();
        return;
    }
    post_idle(std::move(fn));
}

void set_main_thread() {
    g_main_thread = std::this_thread::get_id();
}

} // namespace gtk

using gtk::post_idle;
using gtk::post_main;
using gtk::Window;

namespace {

std::string json_string(std::string_view s) {
    return kx_model::json::to_text(std::string(s));
}

} // namespace

namespace gtk {

GdkPixbuf* window_icon(const EmbeddedAssets& assets) {
    auto png = assets.get("/nuvor-icon.png");
    if (!png)
        return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* icon = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader))
            icon = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon;
}

std::future<GdkPixbuf*> decode_window_icon(const EmbeddedAssets& assets,
                                           std::function<GdkPixbuf*(const EmbeddedAssets&)> decode) {
    // The image library registers its types on first use, and the image's type implements
    // interfaces: GLib adds those under the lock it holds while it initialises a class. Were that
    // done by the decoding thread while the toolkit, starting on this thread, initialises a class
    // that needs the image's type, each thread would wait for the other, and the start would hang
    // for good. The types the decoding makes are registered here first.
    g_type_ensure(GDK_TYPE_PIXBUF);
    g_type_ensure(GDK_TYPE_PIXBUF_LOADER);
    return std::async(std::launch::async, [&assets, decode = std::move(decode)] { return decode(assets); });
}

} // namespace gtk

GdkPixbuf* DesktopShell::Impl::app_icon() {
    if (icon_decoding.valid())
        icon = icon_decoding.get();
    return icon;
}

void DesktopShell::Impl::schedule(const std::string& label, PageChannels::Queued queued) {
    if (queued.schedule)
        post_idle([this, label] { flush(label); });
}

void DesktopShell::Impl::flush(const std::string& label) {
    const std::vector<std::string> items = deliveries.take(label);
    Window* w = find(label);
    if (w == nullptr || w->view == nullptr || items.empty())
        return;
    std::string script = "window.__NUVOR_DELIVER__&&window.__NUVOR_DELIVER__([";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            script += ',';
        script += items[i];
    }
    script += "])";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

DesktopShell::DesktopShell(GeneratedContext context, kx_datahub::rt::Executor executor)
    : impl_(std::make_unique<Impl>()) {
    impl_->ctx = std::move(context);
    impl_->self = this;
    impl_->notifier = std::make_unique<notifications::DesktopNotifier>(impl_->ctx.config.product_name);
    gtk::set_main_thread();
    // The registry outlives every call: it is a member of this shell.
    impl_->states_view =
        std::shared_ptr<const StateRegistry>(std::shared_ptr<void>(), &impl_->state_registry);
    impl_->dispatcher = std::make_unique<Dispatcher>(
        impl_->states_view,
        std::shared_ptr<ChannelSink>(std::shared_ptr<void>(), static_cast<ChannelSink*>(this)),
        std::move(executor));
    // Decoding the icon takes the first window's thread some milliseconds; the toolkit's start
    // does not need it.
    impl_->icon_decoding = gtk::decode_window_icon(*impl_->ctx.assets);
    gtk_init(nullptr, nullptr);
    impl_->web = gtk::new_private_web_context();
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl_->web);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "nuvor");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "nuvor");
    webkit_security_manager_register_uri_scheme_as_secure(sec, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "ipc");
    webkit_web_context_register_uri_scheme(impl_->web, "nuvor", &gtk::serve_page, impl_.get(), nullptr);
    webkit_web_context_register_uri_scheme(impl_->web, "ipc", &gtk::handle_ipc, impl_.get(), nullptr);
    impl_->content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(gtk::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl_->content, script);
    webkit_user_script_unref(script);
}

DesktopShell::~DesktopShell() {
    impl_->on_destroyed = nullptr;
    impl_->on_close_requested = nullptr;
    impl_->quitting = true;
    if (impl_->start_check != 0)
        g_source_remove(impl_->start_check);
    if (impl_->tray)
        g_object_unref(impl_->tray);
    for (auto& w : impl_->windows) {
        if (w.window)
            gtk_widget_destroy(w.window);
    }
    impl_->windows.clear();
    // Deliveries still queued refer to this shell: run them out while it exists.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (GdkPixbuf* icon = impl_->app_icon())
        g_object_unref(icon);
    if (impl_->content)
        g_object_unref(impl_->content);
    if (impl_->web)
        g_object_unref(impl_->web);
}

Dispatcher& DesktopShell::dispatcher() {
    return *impl_->dispatcher;
}
const GeneratedContext& DesktopShell::context() const {
    return impl_->ctx;
}
StateRegistry& DesktopShell::states() {
    return impl_->state_registry;
}

void DesktopShell::open_windows() {
    GdkPixbuf* icon = impl_->app_icon();
    for (const WindowConfig& cfg : impl_->ctx.config.windows) {
        const WindowSpec spec{cfg.label,  cfg.url,       cfg.title,      cfg.width,
                              cfg.height, cfg.min_width, cfg.min_height, cfg.background};
        gtk::open_window(*impl_, spec, {cfg.resizable, cfg.decorations, cfg.visible}, icon);
    }
}

int DesktopShell::run_loop(const std::function<void(Platform&)>& setup) {
    if (setup)
        setup(*this);
    gtk_main();
    return impl_->exit_code;
}

void DesktopShell::quit(int code) {
    impl_->exit_code = code;
    impl_->quitting = true;
    gtk_main_quit();
}

namespace gtk {
namespace {

// How long the pages must have been quiet, and how long anything waits for them at most.
constexpr gint64 kPagesQuietUs = 400'000;
constexpr gint64 kPagesStartLimitUs = 5'000'000;
constexpr guint kStartCheckMs = 100;

struct StartCheck {
    DesktopShell::Impl* impl;
    gint64 limit_us;
};

gboolean check_pages_started(gpointer data) {
    auto* check = static_cast<StartCheck*>(data);
    DesktopShell::Impl& impl = *check->impl;
    const gint64 now = g_get_monotonic_time();
    const bool quiet = impl.page_loaded && impl.last_call_us != 0 && now - impl.last_call_us >= kPagesQuietUs;
    if (!impl.quitting && !quiet && now < check->limit_us)
        return G_SOURCE_CONTINUE;
    impl.start_check = 0;
    std::vector<std::function<void()>> due = std::move(impl.after_start);
    impl.after_start.clear();
    for (auto& fn : due) {
        if (!impl.quitting)
            fn();
    }
    return G_SOURCE_REMOVE;
}

} // namespace
} // namespace gtk

void DesktopShell::when_pages_started(std::function<void()> fn) {
    impl_->after_start.push_back(std::move(fn));
    if (impl_->start_check != 0)
        return;
    impl_->start_check =
        g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, gtk::kStartCheckMs, &gtk::check_pages_started,
                           new gtk::StartCheck{impl_.get(), g_get_monotonic_time() + gtk::kPagesStartLimitUs},
                           [](gpointer data) { delete static_cast<gtk::StartCheck*>(data); });
}

tl::expected<std::filesystem::path, std::string> app_data_dir_of(const AppConfig& config) {
    const char* base = g_get_user_data_dir();
    if (base == nullptr || *base == '\0')
        return tl::unexpected(std::string("the per-user data folder is not known"));
    return std::filesystem::path(base) / config.identifier;
}

tl::expected<std::filesystem::path, std::string> app_config_dir_of(const AppConfig& config) {
    const char* base = g_get_user_config_dir();
    if (base == nullptr || *base == '\0')
        return tl::unexpected(std::string("the per-user configuration folder is not known"));
    return std::filesystem::path(base) / config.identifier;
}

tl::expected<std::filesystem::path, std::string> DesktopShell::app_data_dir() {
    return app_data_dir_of(impl_->ctx.config);
}

tl::expected<std::filesystem::path, std::string> DesktopShell::user_folder(UserFolder folder) {
    const GUserDirectory which = folder == UserFolder::Downloads   ? G_USER_DIRECTORY_DOWNLOAD
                                 : folder == UserFolder::Documents ? G_USER_DIRECTORY_DOCUMENTS
                                                                   : G_USER_DIRECTORY_DESKTOP;
    const char* path = g_get_user_special_dir(which);
    if (path == nullptr || *path == '\0')
        return tl::unexpected(std::string("the user's folder is not configured"));
    return std::filesystem::path(path);
}

tl::expected<void, std::string> DesktopShell::reveal_file(const std::filesystem::path& file) {
    return downloads::show_in_file_manager(file);
}

void DesktopShell::emit(std::string_view event, std::string json_payload) {
    // The window list belongs to the loop's thread: a call from a runtime worker goes there.
    // Each window gets the event under its own label: a listener for another window's events
    // does not fire.
    post_main([impl = impl_.get(), event = std::string(event), payload = std::move(json_payload)] {
        std::vector<std::string> labels;
        for (const auto& w : impl->windows) {
            if (w.view != nullptr)
                labels.push_back(w.label);
        }
        for (const auto& l : labels)
            impl->schedule(
                l, impl->deliveries.event(l, fmt::format("{{\"e\":{},\"l\":{},\"p\":{}}}", json_string(event),
                                                         json_string(l), payload)));
    });
}

void DesktopShell::emit_to(const std::string& label, std::string_view event, std::string json_payload) {
    post_main([impl = impl_.get(), label, event = std::string(event), payload = std::move(json_payload)] {
        const gtk::Window* w = impl->find(label);
        if (w == nullptr || w->view == nullptr)
            return;
        impl->schedule(label, impl->deliveries.event(label, fmt::format("{{\"e\":{},\"l\":{},\"p\":{}}}",
                                                                        json_string(event),
                                                                        json_string(label), payload)));
    });
}

void DesktopShell::post_to_main(std::function<void()> fn) {
    post_main(std::move(fn));
}

bool DesktopShell::push_channel(const std::string& window, std::uint64_t page_load, std::uint32_t channel,
                                std::string json_message) {
    const PageChannels::Queued queued = impl_->deliveries.push(window, page_load, channel, json_message);
    impl_->schedule(window, queued);
    return queued.accepted;
}

void DesktopShell::end_channel(const std::string& window, std::uint64_t page_load, std::uint32_t channel) {
    impl_->schedule(window, impl_->deliveries.end(window, page_load, channel));
}

std::uint64_t DesktopShell::page_load(const std::string& label) const {
    return impl_->deliveries.page_load(label);
}

namespace {
struct EvalJob {
    std::function<void(std::string)> done;
};
struct ShotJob {
    std::string path;
    std::function<void(bool)> done;
};
} // namespace

void DesktopShell::eval_js(const std::string& label, const std::string& script,
                           std::function<void(std::string)> done) {
    Window* w = impl_->find(label);
    if (w == nullptr || w->view == nullptr) {
        done("!no such window");
        return;
    }
    webkit_web_view_evaluate_javascript(
        w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (v == nullptr) {
                std::string msg = std::string("!") + (err ? err->message : "failed");
                if (err)
                    g_error_free(err);
                job->done(msg);
                return;
            }
            char* json = jsc_value_to_json(v, 0);
            std::string out = json ? json : "null";
            g_free(json);
            g_object_unref(v);
            job->done(out);
        },
        new EvalJob{std::move(done)});
}

void DesktopShell::set_window_event_handlers(std::function<bool(const std::string&)> close_requested,
                                             std::function<void(const std::string&)> destroyed) {
    impl_->on_close_requested = std::move(close_requested);
    impl_->on_destroyed = std::move(destroyed);
}

std::vector<std::string> DesktopShell::window_labels() {
    std::vector<std::string> out;
    for (const auto& w : impl_->windows) {
        if (w.window)
            out.push_back(w.label);
    }
    return out;
}

namespace {
template <class F>
bool with_window(DesktopShell::Impl& impl, const std::string& label, F f) {
    Window* w = impl.find(label);
    if (w == nullptr || w->window == nullptr)
        return false;
    f(GTK_WINDOW(w->window));
    return true;
}
} // namespace

bool DesktopShell::hide_window(const std::string& label) {
    return with_window(*impl_, label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
bool DesktopShell::minimize_window(const std::string& label) {
    return with_window(*impl_, label, [](GtkWindow* w) { gtk_window_iconify(w); });
}
bool DesktopShell::show_window(const std::string& label) {
    return with_window(*impl_, label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
bool DesktopShell::unminimize_window(const std::string& label) {
    return with_window(*impl_, label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}
bool DesktopShell::focus_window(const std::string& label) {
    return with_window(*impl_, label, [](GtkWindow* w) { gtk_window_present(w); });
}
bool DesktopShell::close_window(const std::string& label) {
    return with_window(*impl_, label, [](GtkWindow* w) { gtk_window_close(w); });
}
void DesktopShell::exit(int code) {
    quit(code);
}

bool DesktopShell::window_visible(const std::string& label) const {
    const Window* w = impl_->find(label);
    return w != nullptr && w->window != nullptr && gtk_widget_get_visible(w->window);
}

bool DesktopShell::install_tray(const TraySpec& spec, std::function<void(const std::string&)> on_item,
                                std::function<void()> /*on_activate*/) {
    if (impl_->tray)
        return false;
    impl_->on_tray_item = std::move(on_item);
    // The indicator takes its image from a file: the window icon, written to the cache folder.
    std::string icon_path;
    if (GdkPixbuf* icon = impl_->app_icon()) {
        const std::filesystem::path dir =
            std::filesystem::path(g_get_user_cache_dir()) / impl_->ctx.config.identifier;
        const std::string path = (dir / "tray-icon.png").string();
        gchar* png = nullptr;
        gsize size = 0;
        if (gdk_pixbuf_save_to_buffer(icon, &png, &size, "png", nullptr, nullptr) &&
            gtk::make_private_dir(dir) && gtk::write_private_file(path, std::string_view(png, size)))
            icon_path = path;
        g_free(png);
    }
    auto made = gtk::new_tray_indicator(spec.id.c_str(),
                                        icon_path.empty() ? "application-x-executable" : icon_path.c_str(),
                                        spec.tooltip.c_str());
    if (!made) {
        diag("no tray icon: " + made.error());
        return false;
    }
    AppIndicator* tray = *made;
    const gtk::IndicatorLibrary& indicator = *gtk::indicator_library();
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* first = nullptr;
    for (const auto& item : spec.items) {
        GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
        g_object_set_data_full(G_OBJECT(mi), "nuvor-item", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             const char* id =
                                 static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "nuvor-item"));
                             if (id && impl->on_tray_item)
                                 impl->on_tray_item(id);
                         }),
                         impl_.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
        gtk_widget_show(mi);
        if (first == nullptr)
            first = mi;
    }
    // Only the items are shown: the menu itself shows when it pops up. (Showing it here maps a
    // window the toolkit never froze, whose first update then fails an assertion.)
    indicator.set_menu(tray, GTK_MENU(menu));
    // The indicator has no click of its own: its one activation of the icon (a middle click)
    // fires the first item, "tray-show", which is what an activation does.
    if (first)
        indicator.set_secondary_activate_target(tray, first);
    indicator.set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    impl_->tray = tray;
    return true;
}

tl::expected<NotificationPermission, std::string> DesktopShell::notification_permission() {
    return impl_->notifier->permission();
}

tl::expected<void, std::string> DesktopShell::notify(const NotificationRequest& request) {
    return impl_->notifier->notify(request);
}

void DesktopShell::set_notification_action_handler(std::function<void(const NotificationAction&)> handler) {
    impl_->notifier->set_action_handler(std::move(handler));
}

void DesktopShell::set_url_opener(std::function<bool(const std::string&)> opener) {
    impl_->url_opener = std::move(opener);
}

void DesktopShell::load_uri(const std::string& label, const std::string& uri) {
    if (Window* w = impl_->find(label); w && w->view)
        webkit_web_view_load_uri(w->view, uri.c_str());
}

std::string DesktopShell::current_uri(const std::string& label) const {
    const Window* w = const_cast<Impl&>(*impl_).find(label);
    if (w == nullptr || w->view == nullptr)
        return {};
    const char* uri = webkit_web_view_get_uri(w->view);
    return uri ? uri : "";
}

void DesktopShell::snapshot_png(const std::string& label, const std::string& path,
                                std::function<void(bool)> done) {
    Window* w = impl_->find(label);
    if (w == nullptr || w->view == nullptr) {
        done(false);
        return;
    }
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<ShotJob> job(static_cast<ShotJob*>(data));
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
            bool ok = false;
            if (surface) {
                ok = cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            job->done(ok);
        },
        new ShotJob{path, std::move(done)});
}

namespace {

// A source that fires every millisecond while it lives, so a loop that blocks for its next
// event still looks again at a predicate that another thread changes.
class Tick {
public:
    Tick()
        : id_(g_timeout_add(
              1, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr)) {}
    ~Tick() { g_source_remove(id_); }
    Tick(const Tick&) = delete;
    Tick& operator=(const Tick&) = delete;

private:
    guint id_;
};

} // namespace

bool DesktopShell::pump_until(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The loop sleeps until its next event (at the latest the tick) instead of for a fixed
    // millisecond, so a reply that arrives meanwhile is handled at once.
    const Tick tick;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

} // namespace nuvor_desktop
