// The GTK 3 / WebKitGTK 4.1 layer behind Platform. Toolkit headers stay in this file.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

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
#include "nuvor_desktop/diagnostics.hpp"
#include "nuvor_desktop/run.hpp"

namespace nuvor_desktop {

bool is_trusted_page(std::string_view uri) {
    return uri.starts_with("nuvor://localhost/") || uri == "nuvor://localhost";
}

namespace {

std::string json_string(std::string_view s) {
    return kx_model::json::to_text(std::string(s));
}

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

// One queued delivery to a page, already in its JSON form.
struct Pending {
    std::vector<std::string> items;
    bool scheduled = false;
};

} // namespace

struct DesktopShell::Impl {
    GeneratedContext ctx;
    StateRegistry state_registry;
    std::shared_ptr<const StateRegistry> states_view;
    std::unique_ptr<Dispatcher> dispatcher;
    DesktopShell* self = nullptr;
    WebKitWebContext* web = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::vector<Window> windows;
    int exit_code = 0;
    bool quitting = false;
    std::function<bool(const std::string&)> on_close_requested;
    std::function<void(const std::string&)> on_destroyed;
    AppIndicator* tray = nullptr;
    std::function<void(const std::string&)> on_tray_item;
    std::function<bool(const std::string&)> url_opener = [](const std::string& url) {
        return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr) != FALSE;
    };

    std::mutex deliver_mu;
    std::map<std::string, Pending> pending;                                 // by window label
    std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> indices; // next index per channel

    Window* find(const std::string& label) {
        for (auto& w : windows) {
            if (w.label == label)
                return &w;
        }
        return nullptr;
    }
    const Window* find_view(WebKitWebView* view) const {
        for (const auto& w : windows) {
            if (w.view == view)
                return &w;
        }
        return nullptr;
    }

    void enqueue(const std::string& label, std::string item);
    void flush(const std::string& label);
};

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

// Queues `fn` on the loop's thread. (Not g_main_context_invoke: called from another thread,
// that runs the function right there whenever the loop happens not to hold its context.)
void post_idle(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new Posted{std::move(fn)}, &free_posted);
}

// Runs `fn` on the loop's thread: at once when called there, else queued.
void post_main(std::function<void()> fn) {
    if (std::this_thread::get_id() == g_main_thread.load()) {
        fn();
        return;
    }
    post_idle(std::move(fn));
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
    auto* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(h, "Content-Type", content_type);
    for (const auto& [k, v] : headers)
        soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<DesktopShell::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto& csp = impl->ctx.config.csp;
    auto served =
        serve_asset(*impl->ctx.assets, path ? path : "", csp.empty() ? std::nullopt : std::optional(csp));
    if (!served) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (served->csp)
        headers.emplace_back("Content-Security-Policy", *served->csp);
    finish_bytes(request, 200, served->content_type.c_str(), std::move(served->bytes), headers);
}

const std::vector<std::pair<std::string, std::string>>& cors_headers() {
    static const std::vector<std::pair<std::string, std::string>> h{
        {"Access-Control-Allow-Origin", "nuvor://localhost"},
        {"Access-Control-Allow-Methods", "POST"},
        {"Access-Control-Allow-Headers", "*"},
        // A call after a quiet spell would otherwise pay a second round trip for the preflight.
        {"Access-Control-Max-Age", "600"},
    };
    return h;
}

void answer_ipc(WebKitURISchemeRequest* request, const IpcReply& reply) {
    finish_bytes(request, reply.ok ? 200 : 400, reply.raw ? "application/octet-stream" : "application/json",
                 reply.body, cors_headers());
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string out;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (in == nullptr)
        return out;
    char buf[65536];
    for (;;) {
        const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    return out;
}

void handle_ipc(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<DesktopShell::Impl*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    const Window* window = view ? impl->find_view(view) : nullptr;
    if (window == nullptr || page == nullptr || !is_trusted_page(page)) {
        answer_ipc(request, IpcReply::reject("IPC calls are only accepted from the program's own pages"));
        return;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // A frame of another origin inside a trusted page (an opaque "null" one included) says so.
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (origin != nullptr && g_strcmp0(origin, "nuvor://localhost") != 0) {
        answer_ipc(request, IpcReply::reject("IPC calls are only accepted from the program's own pages"));
        return;
    }
    if (method != nullptr && g_strcmp0(method, "OPTIONS") == 0) {
        finish_bytes(request, 204, "text/plain", {}, cors_headers());
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view p = path ? path : "";
    if (p.starts_with("/"))
        p.remove_prefix(1);
    CommandCall call;
    call.command = percent_decode_lossy(p);
    call.window = window->label;

    std::string body = read_body(request);
    const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    if (type != nullptr && g_strcmp0(type, "application/json") == 0) {
        auto args = body.empty() ? kx_model::json::Result<kx_model::json::Value>(kx_model::json::Object{})
                                 : kx_model::json::parse(body);
        if (!args) {
            answer_ipc(request, IpcReply::reject(fmt::format("invalid IPC arguments for command {}: {}",
                                                             call.command, args.error().to_string())));
            return;
        }
        call.payload = std::move(*args);
    } else {
        RawBody raw{std::move(body), {}};
        if (headers) {
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, headers);
            const char *name = nullptr, *value = nullptr;
            while (soup_message_headers_iter_next(&it, &name, &value)) {
                std::string key(name);
                for (auto& c : key)
                    c = static_cast<char>(g_ascii_tolower(c));
                raw.headers[key] = value;
            }
        }
        call.payload = std::move(raw);
    }
    // The program's own commands pass for the program's pages; shell commands need a grant of
    // the permission list.
    const CommandDecision decision = check_command(impl->ctx.permissions, call.command, window->label, true);
    if (!decision.allowed) {
        answer_ipc(request, IpcReply::reject(fmt::format("command {} is not allowed for window {}",
                                                         call.command, window->label)));
        return;
    }
    if (call.command == kOpenUrlCommand) {
        const auto* args = std::get_if<kx_model::json::Value>(&call.payload);
        const kx_model::json::Value* url = args ? args->find("url") : nullptr;
        if (url == nullptr || !url->is_string()) {
            answer_ipc(request, IpcReply::reject("the URL to open is missing"));
            return;
        }
        if (!opener_allows(impl->ctx.permissions, decision.scopes, url->as_string())) {
            answer_ipc(request, IpcReply::reject("this address may not be opened"));
            return;
        }
        answer_ipc(request, impl->url_opener(url->as_string())
                                ? IpcReply::json("null")
                                : IpcReply::reject("the browser could not be started"));
        return;
    }
    g_object_ref(request);
    call.resolve = [request](IpcReply reply) {
        // Replies of tasks arrive on worker threads; the request is finished on the loop.
        post_main([request, reply = std::move(reply)] {
            answer_ipc(request, reply);
            g_object_unref(request);
        });
    };
    impl->dispatcher->dispatch_or_reject(std::move(call));
}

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

} // namespace

void DesktopShell::Impl::enqueue(const std::string& label, std::string item) {
    std::lock_guard lock(deliver_mu);
    Pending& p = pending[label];
    p.items.push_back(std::move(item));
    if (!p.scheduled) {
        p.scheduled = true;
        post_idle([this, label] { flush(label); });
    }
}

void DesktopShell::Impl::flush(const std::string& label) {
    std::vector<std::string> items;
    {
        std::lock_guard lock(deliver_mu);
        Pending& p = pending[label];
        items.swap(p.items);
        p.scheduled = false;
    }
    Window* w = find(label);
    if (w == nullptr || items.empty())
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
    g_main_thread = std::this_thread::get_id();
    // The registry outlives every call: it is a member of this shell.
    impl_->states_view =
        std::shared_ptr<const StateRegistry>(std::shared_ptr<void>(), &impl_->state_registry);
    impl_->dispatcher = std::make_unique<Dispatcher>(
        impl_->states_view,
        std::shared_ptr<ChannelSink>(std::shared_ptr<void>(), static_cast<ChannelSink*>(this)),
        std::move(executor));
    gtk_init(nullptr, nullptr);
    impl_->web = webkit_web_context_get_default();
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl_->web);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "nuvor");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "nuvor");
    webkit_security_manager_register_uri_scheme_as_secure(sec, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "ipc");
    webkit_web_context_register_uri_scheme(impl_->web, "nuvor", &serve_page, impl_.get(), nullptr);
    webkit_web_context_register_uri_scheme(impl_->web, "ipc", &handle_ipc, impl_.get(), nullptr);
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
    if (impl_->content)
        g_object_unref(impl_->content);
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
    GdkPixbuf* icon = window_icon(*impl_->ctx.assets);
    for (const WindowConfig& cfg : impl_->ctx.config.windows) {
        Window w;
        w.label = cfg.label;
        w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w.window), cfg.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w.window), static_cast<int>(cfg.width),
                                    static_cast<int>(cfg.height));
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(cfg.min_width);
        hints.min_height = static_cast<int>(cfg.min_height);
        gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(GTK_WINDOW(w.window), cfg.resizable);
        gtk_window_set_decorated(GTK_WINDOW(w.window), cfg.decorations);
        if (icon)
            gtk_window_set_icon(GTK_WINDOW(w.window), icon);
        w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web,
                                              "user-content-manager", impl_->content, nullptr));
        const GdkRGBA bg{cfg.background.r / 255.0, cfg.background.g / 255.0, cfg.background.b / 255.0,
                         cfg.background.a / 255.0};
        webkit_web_view_set_background_color(w.view, &bg);
        g_signal_connect(w.view, "decide-policy", G_CALLBACK(&decide_policy), nullptr);
        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
        g_signal_connect(w.window, "delete-event",
                         G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
                             auto* impl = static_cast<Impl*>(data);
                             for (auto& win : impl->windows) {
                                 if (win.window == widget && impl->on_close_requested)
                                     return impl->on_close_requested(win.label) ? TRUE : FALSE;
                             }
                             return FALSE;
                         }),
                         impl_.get());
        g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             std::string label;
                             for (auto& win : impl->windows) {
                                 if (win.window == widget) {
                                     win.window = nullptr;
                                     win.view = nullptr;
                                     label = win.label;
                                 }
                             }
                             if (!label.empty() && impl->on_destroyed)
                                 impl->on_destroyed(label);
                             const bool any_left =
                                 std::any_of(impl->windows.begin(), impl->windows.end(),
                                             [](const Window& x) { return x.window != nullptr; });
                             if (!any_left && !impl->quitting && gtk_main_level() > 0)
                                 gtk_main_quit();
                         }),
                         impl_.get());
        webkit_web_view_load_uri(w.view, fmt::format("{}/{}", kAppOrigin, cfg.url).c_str());
        if (cfg.visible)
            gtk_widget_show_all(w.window);
        impl_->windows.push_back(w);
    }
    if (icon)
        g_object_unref(icon);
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

tl::expected<std::filesystem::path, std::string> DesktopShell::app_data_dir() {
    const char* base = g_get_user_data_dir();
    if (base == nullptr || *base == '\0')
        return tl::unexpected(std::string("the per-user data folder is not known"));
    return std::filesystem::path(base) / impl_->ctx.config.identifier;
}

void DesktopShell::emit(std::string_view event, std::string json_payload) {
    // The window list belongs to the loop's thread: a call from a runtime worker goes there.
    // Each window gets the event under its own label: a listener for another window's events
    // does not fire.
    post_main([impl = impl_.get(), event = std::string(event), payload = std::move(json_payload)] {
        std::vector<std::string> labels;
        for (const auto& w : impl->windows)
            labels.push_back(w.label);
        for (const auto& l : labels)
            impl->enqueue(l, fmt::format("{{\"e\":{},\"l\":{},\"p\":{}}}", json_string(event), json_string(l),
                                         payload));
    });
}

void DesktopShell::post_to_main(std::function<void()> fn) {
    post_main(std::move(fn));
}

void DesktopShell::push_channel(const std::string& window, std::uint32_t channel, std::string json_message) {
    std::uint64_t index = 0;
    {
        std::lock_guard lock(impl_->deliver_mu);
        index = impl_->indices[{window, channel}]++;
        Pending& p = impl_->pending[window];
        p.items.push_back(
            fmt::format("{{\"c\":{},\"p\":{{\"index\":{},\"message\":{}}}}}", channel, index, json_message));
        if (p.scheduled)
            return;
        p.scheduled = true;
    }
    post_idle([impl = impl_.get(), window] { impl->flush(window); });
}

void DesktopShell::end_channel(const std::string& window, std::uint32_t channel) {
    std::lock_guard lock(impl_->deliver_mu);
    const std::uint64_t count = impl_->indices[{window, channel}];
    impl_->indices.erase({window, channel});
    Pending& p = impl_->pending[window];
    p.items.push_back(fmt::format("{{\"c\":{},\"p\":{{\"index\":{},\"end\":true}}}}", channel, count));
    if (!p.scheduled) {
        p.scheduled = true;
        post_idle([impl = impl_.get(), window] { impl->flush(window); });
    }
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
    if (GdkPixbuf* icon = window_icon(*impl_->ctx.assets)) {
        const std::filesystem::path dir =
            std::filesystem::path(g_get_user_cache_dir()) / impl_->ctx.config.identifier;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::string path = (dir / "tray-icon.png").string();
        if (!ec && gdk_pixbuf_save(icon, path.c_str(), "png", nullptr, nullptr))
            icon_path = path;
        g_object_unref(icon);
    }
    AppIndicator* tray =
        app_indicator_new(spec.id.c_str(), icon_path.empty() ? "application-x-executable" : icon_path.c_str(),
                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (tray == nullptr)
        return false;
    app_indicator_set_title(tray, spec.tooltip.c_str());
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
        if (first == nullptr)
            first = mi;
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray, GTK_MENU(menu));
    // The indicator has no click of its own: its one activation of the icon (a middle click)
    // fires the first item, "tray-show", which is what an activation does.
    if (first)
        app_indicator_set_secondary_activate_target(tray, first);
    app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    impl_->tray = tray;
    return true;
}

bool DesktopShell::notifications_authorised() {
    if (!notify_is_initted() && !notify_init(impl_->ctx.config.product_name.c_str()))
        return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    const bool reachable = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return reachable;
}

bool DesktopShell::notify(const std::string& title, const std::string& body) {
    if (!notify_is_initted() && !notify_init(impl_->ctx.config.product_name.c_str()))
        return false;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    const bool shown = notify_notification_show(n, nullptr);
    g_object_unref(n);
    return shown;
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

bool DesktopShell::pump_until(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr))
            g_usleep(1000);
    }
    return true;
}

} // namespace nuvor_desktop
