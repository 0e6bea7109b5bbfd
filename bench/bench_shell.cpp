// The desktop shell under a real X display (run the benchmarks under xvfb-run or a desktop):
// command round trips page -> core -> page, measured by the page's own clock, beside a plain
// fetch of a page of the same custom scheme and beside WebKit's own cost of the same raw reply
// (the same bytes, answered by a static scheme response); and start to first painted interface
// beside a minimal WebKitGTK window that loads one static page, in the same process.

#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/packets.hpp"
#include "nuvor_desktop/run.hpp"
#include "nuvor_desktop/startup.hpp"

namespace {

using namespace nuvor_desktop;
using Clock = std::chrono::steady_clock;

bool have_display() {
    return std::getenv("DISPLAY") != nullptr;
}

std::string bars_packet(std::size_t n) {
    std::vector<kx_model::Bar> bars(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double p = 100.0 + static_cast<double>(i % 97);
        bars[i] = kx_model::Bar{
            static_cast<std::int64_t>(1'700'000'000'000LL + 60'000LL * static_cast<std::int64_t>(i)),
            p,
            p + 1,
            p - 1,
            p + 0.5,
            1000.0 + static_cast<double>(i)};
    }
    auto packet = kx_model::encode_columnar_bars(bars);
    return std::string(packet->begin(), packet->end());
}

// The floor of a raw reply: a scheme of this benchmark that answers every request with the same
// bytes from one buffer made once, with the headers an IPC reply carries. The page calls it as
// the bridge calls a command: a cross-origin POST with a JSON body.
// The path "/plan_sessions" gets the small JSON reply of that command, any other the bars.
constexpr const char* kFloorScheme = "nuvor-floor";
constexpr const char* kSmallJson = R"(["US:ARCA:SPY"])";
GBytes* g_floor_bytes = nullptr;
GBytes* g_floor_json = nullptr;

void serve_floor(WebKitURISchemeRequest* request, gpointer) {
    const bool preflight = g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "OPTIONS") == 0;
    const bool json = g_strcmp0(webkit_uri_scheme_request_get_path(request), "/plan_sessions") == 0;
    const char* type = json ? "application/json" : "application/octet-stream";
    GBytes* body = preflight ? g_bytes_new_static("", 0) : g_bytes_ref(json ? g_floor_json : g_floor_bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, preflight ? 204 : 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(h, "Content-Type", type);
    soup_message_headers_append(h, "Access-Control-Allow-Origin", "nuvor://localhost");
    soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(h, "Access-Control-Allow-Headers", "*");
    soup_message_headers_append(h, "Access-Control-Max-Age", "600");
    webkit_uri_scheme_response_set_http_headers(response, h);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// The web view of the shell's only window.
WebKitWebView* find_view() {
    WebKitWebView* view = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr && view == nullptr; l = l->next) {
        GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child))
            view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(toplevels);
    return view;
}

// Registers the floor scheme on the web context of the view.
void register_floor_scheme(WebKitWebView* view) {
    WebKitWebContext* web = webkit_web_view_get_context(view);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kFloorScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kFloorScheme);
    webkit_web_context_register_uri_scheme(web, kFloorScheme, &serve_floor, nullptr, nullptr);
}

DesktopShell* g_shell = nullptr;
double g_shell_start_ms = 0;

std::string eval_now(DesktopShell& shell, const std::string& script) {
    bool done = false;
    std::string out;
    shell.eval_js("main", script, [&](std::string r) {
        out = std::move(r);
        done = true;
    });
    shell.pump_until([&] { return done; }, 30000);
    return out;
}

// The main window's web view, found once its window is open.
WebKitWebView* g_view = nullptr;

struct AsyncJob {
    bool done = false;
    std::string out;
};

// Runs an async function body in the page and returns its result (a JSON text). The call
// settles with the body's promise, so nothing asks the page meanwhile whether it is done.
std::string eval_async(DesktopShell& shell, const std::string& body) {
    auto job = std::make_shared<AsyncJob>();
    const std::string fn = "return JSON.stringify(await (async()=>{" + body + "})())";
    webkit_web_view_call_async_javascript_function(
        g_view, fn.c_str(), static_cast<gssize>(fn.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<AsyncJob>> held(static_cast<std::shared_ptr<AsyncJob>*>(data));
            AsyncJob& job = **held;
            GError* err = nullptr;
            JSCValue* v =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
            if (v == nullptr) {
                job.out = std::string("error: ") + (err ? err->message : "failed");
            } else {
                char* text = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
                job.out = text ? text : "null";
                g_free(text);
                g_object_unref(v);
            }
            if (err)
                g_error_free(err);
            job.done = true;
        },
        new std::shared_ptr<AsyncJob>(job));
    shell.pump_until([&] { return job->done; }, 60000);
    if (!job->done)
        return "error: timed out";
    auto text = kx_model::json::from_text<std::string>(job->out);
    return text ? *text : job->out;
}

bool painted(DesktopShell& shell) {
    return eval_async(
               shell,
               "if(!document.querySelector('#root > *'))return false;"
               "await new Promise(f=>requestAnimationFrame(()=>requestAnimationFrame(f)));return true") ==
           "true";
}

DesktopShell& shell() {
    if (g_shell == nullptr) {
        const auto t0 = Clock::now();
        static kx_datahub::rt::Runtime runtime;
        GeneratedContext context = generate_context(embedded_ui_assets());
        // The page may also fetch from the floor scheme; nothing else of its policy changes.
        const auto connect = context.config.csp.find("connect-src ");
        if (connect != std::string::npos)
            context.config.csp.insert(connect + 12, std::string(kFloorScheme) + ": ");
        g_shell = new DesktopShell(std::move(context), runtime.executor());
        register_core_commands(g_shell->dispatcher());
        g_shell->dispatcher().add_sync("plan_sessions", [](Invocation& inv) -> Outcome<IpcReply> {
            auto symbol = inv.arg<std::string>("symbol");
            if (!symbol)
                return tl::unexpected(symbol.error());
            return json_reply(std::vector<std::string>{*symbol});
        });
        static const std::string packet = bars_packet(5000);
        g_shell->dispatcher().add_sync("snapshot_session_bars", [](Invocation&) -> Outcome<IpcReply> {
            return IpcReply::bytes(packet);
        });
        g_shell->open_windows();
        g_view = find_view();
        g_floor_bytes = g_bytes_new(packet.data(), packet.size());
        g_floor_json = g_bytes_new_static(kSmallJson, std::strlen(kSmallJson));
        register_floor_scheme(g_view);
        g_shell->pump_until(
            [] {
                return eval_now(*g_shell, "location.protocol==='nuvor:'&&document.readyState==='complete'") ==
                       "true";
            },
            60000);
        g_shell->pump_until([] { return painted(*g_shell); }, 60000);
        g_shell_start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    return *g_shell;
}

// Per-call durations in ms, measured in the page over `n` groups of `group` calls one after
// another (the page's clock is coarse, so each value is the mean of a group); with several calls,
// their groups take turns, so each sees the machine as the others do.
std::vector<std::vector<double>> page_timings_beside(const std::vector<std::string>& calls, int n,
                                                     int group = 10) {
    std::string fns;
    for (const auto& c : calls)
        fns += "async()=>{" + c + ";},";
    const std::string r = eval_async(
        shell(), "const f=[" + fns + "];const t=f.map(()=>[]);for(let i=0;i<" + std::to_string(n) +
                     ";++i){for(let c=0;c<f.length;++c){const a=performance.now();for(let k=0;k<" +
                     std::to_string(group) + ";++k){await f[c]();}t[c].push((performance.now()-a)/" +
                     std::to_string(group) + ");}}return t");
    auto v = kx_model::json::from_text<std::vector<std::vector<double>>>(r);
    return v && v->size() == calls.size() ? *v : std::vector<std::vector<double>>(calls.size());
}

std::vector<double> page_timings(const std::string& one_call, int n) {
    const std::string r = eval_async(shell(), "const t=[];for(let i=0;i<" + std::to_string(n) +
                                                  ";++i){const a=performance.now();for(let k=0;k<10;++k){" +
                                                  one_call + ";}t.push((performance.now()-a)/10);}return t");
    auto v = kx_model::json::from_text<std::vector<double>>(r);
    return v ? *v : std::vector<double>{};
}

double median(std::vector<double> t) {
    if (t.empty())
        return 0;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The calls the benchmarks time, as the page makes them.
const std::string kSmallCall = "await window.__NUVOR_IPC__.invoke('plan_sessions',{symbol:'US:ARCA:SPY'})";
const std::string kStartPageCall = "await (await fetch('/index.html')).text()";
const std::string kRawCall =
    "await window.__NUVOR_IPC__.invoke('snapshot_session_bars',{sessionKey:'main:a'})";
const std::string kCopyCall = "new Uint8Array(new Uint8Array(240016)).slice()";
// The floors: the same request as the bridge makes it, read as the bridge reads its reply.
const std::string kSmallFloorCall =
    std::string("{const r=await fetch('") + kFloorScheme +
    "://localhost/plan_sessions',{method:'POST',body:JSON.stringify({symbol:'US:ARCA:SPY'}),"
    "headers:{'Content-Type':'application/json'}});r.headers.get('Content-Type');JSON.parse(await r.text())}";
const std::string kRawFloorCall =
    std::string("{const r=await fetch('") + kFloorScheme +
    "://localhost/snapshot_session_bars',{method:'POST',body:JSON.stringify({sessionKey:'main:a'}),"
    "headers:{'Content-Type':'application/json'}});r.headers.get('Content-Type');"
    "if((await r.arrayBuffer()).byteLength!==240016)throw 'size'}";

void report(benchmark::State& state, std::vector<double> t) {
    if (t.empty()) {
        state.SkipWithError("no timings");
        return;
    }
    std::sort(t.begin(), t.end());
    state.counters["p50_ms"] = t[t.size() / 2];
    state.counters["p99_ms"] = t[t.size() * 99 / 100];
    state.SetIterationTime(t[t.size() / 2] / 1000.0);
}

// Baseline: a minimal WebKitGTK window loading one static page, start to first paint.
void BM_StartupMinimalWebKitPage(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state) {
        const auto t0 = Clock::now();
        gtk_init(nullptr, nullptr);
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(win), 1440, 900);
        WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
        gtk_widget_show_all(win);
        webkit_web_view_load_html(
            view, "<!doctype html><body style='background:#0b0e14;color:#ddd'><p>Nuvor</p>", "about:blank");
        bool done = false;
        std::string js = "new Promise(f=>requestAnimationFrame(()=>requestAnimationFrame(()=>f(true))))";
        while (!done) {
            while (webkit_web_view_is_loading(view) ||
                   webkit_web_view_get_estimated_load_progress(view) < 1.0)
                g_main_context_iteration(nullptr, TRUE);
            bool finished = false;
            webkit_web_view_evaluate_javascript(
                view, js.c_str(), -1, nullptr, nullptr, nullptr,
                +[](GObject* src, GAsyncResult* res, gpointer data) {
                    JSCValue* v =
                        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                    if (v)
                        g_object_unref(v);
                    *static_cast<bool*>(data) = true;
                },
                &finished);
            while (!finished)
                g_main_context_iteration(nullptr, TRUE);
            done = true;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        state.SetIterationTime(ms / 1000.0);
        state.counters["first_paint_ms"] = ms;
        gtk_widget_destroy(win);
    }
}
BENCHMARK(BM_StartupMinimalWebKitPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The shell: context, window, embedded interface and its first paint.
void BM_StartupNuvorInterface(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state) {
        shell();
        state.SetIterationTime(g_shell_start_ms / 1000.0);
        state.counters["first_paint_ms"] = g_shell_start_ms;
    }
}
BENCHMARK(BM_StartupNuvorInterface)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IpcSmallJsonRoundTrip(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state)
        report(state, page_timings(kSmallCall, 200));
}
BENCHMARK(BM_IpcSmallJsonRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline: WebKit's own cost of the same small call, called and read as the bridge does it,
// answered by a static scheme response.
void BM_SchemeStaticSmallJson(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state)
        report(state, page_timings(kSmallFloorCall, 200));
}
BENCHMARK(BM_SchemeStaticSmallJson)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same scheme machinery without the core: fetch the 0.5 kB start page.
void BM_SchemeFetchStartPage(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state)
        report(state, page_timings(kStartPageCall, 200));
}
BENCHMARK(BM_SchemeFetchStartPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IpcRaw5000Bars(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state)
        report(state, page_timings(kRawCall, 60));
}
BENCHMARK(BM_IpcRaw5000Bars)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline: WebKit's own cost of the same 240,016-byte reply, called as the bridge calls a command
// and read as the bridge reads a raw reply, served from a static scheme response.
void BM_SchemeStatic5000Bars(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state)
        report(state, page_timings(kRawFloorCall, 60));
}
BENCHMARK(BM_SchemeStatic5000Bars)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline: the page copying the same 240,016 bytes it receives.
void BM_PageCopy5000Bars(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state)
        report(state, page_timings(kCopyCall, 60));
}
BENCHMARK(BM_PageCopy5000Bars)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Times the named calls in groups that take turns in one page loop and reports each median and
// the first call's ratio to each of the others.
void report_beside(benchmark::State& state, const std::vector<std::pair<std::string, std::string>>& calls,
                   int n, int group) {
    std::vector<std::string> texts;
    for (const auto& [name, text] : calls)
        texts.push_back(text);
    const auto t = page_timings_beside(texts, n, group);
    std::vector<double> p50;
    for (const auto& v : t)
        p50.push_back(median(v));
    if (std::find(p50.begin(), p50.end(), 0.0) != p50.end()) {
        state.SkipWithError("no timings");
        return;
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        state.counters[calls[i].first + "_p50_ms"] = p50[i];
        if (i > 0)
            state.counters[calls[0].first + "_vs_" + calls[i].first] = p50[0] / p50[i];
    }
    state.SetIterationTime(p50[0] / 1000.0);
}

// The ratios of the targets: the raw reply beside its static-response floor and the page's copy
// of the same bytes.
void BM_IpcRawBesideFloors(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state)
        report_beside(state, {{"ipc", kRawCall}, {"floor", kRawFloorCall}, {"copy", kCopyCall}}, 60, 10);
}
BENCHMARK(BM_IpcRawBesideFloors)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The small call beside the start page's fetch and beside its own static-response floor, in
// groups of 25 calls (the page's clock counts whole milliseconds).
void BM_IpcSmallJsonBesideFloors(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state)
        report_beside(state, {{"ipc", kSmallCall}, {"fetch", kStartPageCall}, {"floor", kSmallFloorCall}},
                      100, 25);
}
BENCHMARK(BM_IpcSmallJsonBesideFloors)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
