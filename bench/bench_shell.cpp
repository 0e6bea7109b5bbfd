// The desktop shell under a real X display (run the benchmarks under xvfb-run or a desktop):
// command round trips page -> core -> page, measured by the page's own clock, beside a plain
// fetch of a page of the same custom scheme; and start to first painted interface beside a
// minimal WebKitGTK window that loads one static page, in the same process.

#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// Runs an async function body in the page and returns its result (a JSON text).
std::string eval_async(DesktopShell& shell, const std::string& body) {
    static int counter = 0;
    const std::string key = "__b" + std::to_string(++counter);
    eval_now(shell, "(async()=>{" + body + "})().then(v=>{window." + key +
                        "=JSON.stringify(v);},e=>{window." + key + "=JSON.stringify('error: '+e);});true");
    std::string r = "null";
    shell.pump_until(
        [&] {
            r = eval_now(shell, "window." + key + "===undefined?null:window." + key);
            return r != "null";
        },
        60000);
    auto text = kx_model::json::from_text<std::string>(r);
    return text ? *text : r;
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
        g_shell = new DesktopShell(generate_context(embedded_ui_assets()), runtime.executor());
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

// Per-call durations in ms, measured in the page over `n` groups of 10 calls one after another
// (the page's clock is coarse, so each value is the mean of a group).
std::vector<double> page_timings(const std::string& one_call, int n) {
    const std::string r = eval_async(shell(), "const t=[];for(let i=0;i<" + std::to_string(n) +
                                                  ";++i){const a=performance.now();for(let k=0;k<10;++k){" +
                                                  one_call + ";}t.push((performance.now()-a)/10);}return t");
    auto v = kx_model::json::from_text<std::vector<double>>(r);
    return v ? *v : std::vector<double>{};
}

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
        report(state, page_timings(
                          "await window.__NUVOR_IPC__.invoke('plan_sessions',{symbol:'US:ARCA:SPY'})", 200));
}
BENCHMARK(BM_IpcSmallJsonRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same scheme machinery without the core: fetch the 0.5 kB start page.
void BM_SchemeFetchStartPage(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state)
        report(state, page_timings("await (await fetch('/index.html')).text()", 200));
}
BENCHMARK(BM_SchemeFetchStartPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IpcRaw5000Bars(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state)
        report(state,
               page_timings(
                   "await window.__NUVOR_IPC__.invoke('snapshot_session_bars',{sessionKey:'main:a'})", 60));
}
BENCHMARK(BM_IpcRaw5000Bars)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline: the page copying the same 240,016 bytes it receives.
void BM_PageCopy5000Bars(benchmark::State& state) {
    if (!have_display()) {
        state.SkipWithError("needs DISPLAY");
        return;
    }
    for (auto _ : state)
        report(state, page_timings("new Uint8Array(new Uint8Array(240016)).slice()", 60));
}
BENCHMARK(BM_PageCopy5000Bars)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
