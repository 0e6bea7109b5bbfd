// The real window shell under an X server: the embedded interface loads, commands travel from
// the page to the core and back as JSON and as raw bytes, channel messages and app-wide events
// reach the page, and other origins are refused. Screenshots go to the build folder.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <webkit2/webkit2.h>

#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/plan_monitor/monitor.hpp"
#include "nuvor_desktop/run.hpp"
#include "nuvor_desktop/startup.hpp"
#include "nuvor_desktop/window_events.hpp"
#include "spawn_program.hpp"

namespace nuvor_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;
namespace rt = kx_datahub::rt;

// Handlers on commands of the table that exercise the transport only: the subsystems that own
// these commands are not part of this test.
void register_transport_probes(Dispatcher& d) {
    d.add_sync("plan_sessions", [](Invocation& inv) -> Outcome<IpcReply> {
        auto symbol = inv.arg<std::string>("symbol");
        if (!symbol)
            return tl::unexpected(symbol.error());
        return json_reply(std::vector<std::string>{*symbol, inv.window()});
    });
    d.add_sync("snapshot_session_bars", [](Invocation& inv) -> Outcome<IpcReply> {
        auto key = inv.arg<std::string>("sessionKey");
        if (!key)
            return tl::unexpected(key.error());
        std::string bytes(256, '\0');
        for (int i = 0; i < 256; ++i)
            bytes[i] = static_cast<char>(i);
        return IpcReply::bytes(bytes + *key);
    });
    // Handlers that fail by throwing, a standard exception and anything else.
    d.add_sync("list_open_windows",
               [](Invocation&) -> Outcome<IpcReply> { throw std::runtime_error("the probe failed"); });
    d.add_sync("list_indicators", [](Invocation&) -> Outcome<IpcReply> { throw 7; });
    d.add_async("save_drawing_image", [](std::shared_ptr<Invocation> inv) -> rt::Task<Outcome<IpcReply>> {
        const RawBody* body = inv->raw_body();
        if (body == nullptr)
            co_return rejection("no body");
        unsigned sum = 0;
        for (unsigned char c : body->bytes)
            sum += c;
        const std::string* key = inv->header("x-asset-key");
        co_return json_reply(std::vector<std::string>{
            key == nullptr ? "" : *key, std::to_string(body->bytes.size()), std::to_string(sum)});
    });
    d.add_async("subscribe_sync_bus", [](std::shared_ptr<Invocation> inv) -> rt::Task<Outcome<IpcReply>> {
        auto ch = inv->channel("onEvent");
        if (!ch)
            co_return tl::unexpected(ch.error());
        // The messages follow the reply, from another task.
        rt::spawn_detached(co_await boost::asio::this_coro::executor, [](Channel c) -> rt::Task<void> {
            for (int i = 0; i < 50; ++i) {
                if (!c.send_json(json::to_text(i)))
                    co_return;
            }
            c.close();
            co_return;
        }(*ch));
        co_return IpcReply::json("1");
    });
}

// The script of a frame of another origin inside our page (a sandboxed frame of one of our
// pages: its origin is opaque): it says that it runs, then asks the core for a command and
// reports what it got.
constexpr std::string_view kFrameProbe =
    "parent.postMessage('ran','*');"
    "fetch('ipc://localhost/startup_storage_error',{method:'POST',"
    "headers:{'Content-Type':'application/json'},body:'{}'}).then(r=>r.text()).then("
    "t=>parent.postMessage('got '+t,'*'),e=>parent.postMessage('refused','*'))";

// The interface's assets and one more page, "/frame-probe.html", that runs the probe (its hash
// is the page's own script source, as the build gives every page's scripts).
EmbeddedAssets assets_with_frame_probe() {
    EmbeddedAssets base = embedded_ui_assets();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(kFrameProbe.data(), kFrameProbe.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[4 * EVP_MAX_MD_SIZE / 3 + 4];
    EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    const std::string page = "<!doctype html><script>" + std::string(kFrameProbe) + "</script>";
    static std::string packed;
    packed.resize(BrotliEncoderMaxCompressedSize(page.size()));
    std::size_t size = packed.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, page.size(),
                          reinterpret_cast<const std::uint8_t*>(page.data()), &size,
                          reinterpret_cast<std::uint8_t*>(packed.data()));
    packed.resize(size);
    EmbeddedAssets::Table table = base.entries();
    table["/frame-probe.html"] = packed;
    return EmbeddedAssets(
        std::move(table), base.script_hashes("/index.html"),
        {{"/frame-probe.html", {"'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'"}}});
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "window";
        fs::remove_all(root_);
        fs::create_directories(root_);
        // GLib reads these for the per-user folders; set before its first use.
        setenv("HOME", root_.c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        runtime_ = new rt::Runtime({2, 1});
        shell_ = new DesktopShell(generate_context(assets_with_frame_probe()), runtime_->executor());
        register_core_commands(shell_->dispatcher());
        register_transport_probes(shell_->dispatcher());
        shell_->set_url_opener([](const std::string& url) {
            opened_.push_back(url);
            return true;
        });
        events_ = new WindowEvents(runtime_->executor());
        shell_->set_window_event_handlers(
            [](const std::string& label) { return events_->close_requested(*shell_, label); },
            [](const std::string& label) { events_->destroyed(*shell_, label); });
        shell_->open_windows();
        ASSERT_TRUE(setup(*shell_, CoreServices{runtime_->executor(), {}}));
        ASSERT_TRUE(wait_for_page());
    }
    static void TearDownTestSuite() {
        delete shell_;
        shell_ = nullptr;
        delete events_;
        events_ = nullptr;
        delete runtime_;
        runtime_ = nullptr;
    }

    static std::string eval_now(const std::string& script, const std::string& window = "main") {
        bool done = false;
        std::string out;
        shell_->eval_js(window, script, [&](std::string r) {
            out = std::move(r);
            done = true;
        });
        if (!shell_->pump_until([&] { return done; }, 10000))
            return "timeout";
        return out;
    }

    // Runs `body` as an async function in the page of `window`; returns the JSON text of
    // {ok: value} or {err: message}.
    static std::string eval(const std::string& body, int timeout_ms = 20000,
                            const std::string& window = "main") {
        const std::string key = "__t" + std::to_string(++counter_);
        eval_now("(async()=>{" + body + "})().then(v=>{window." + key +
                     "=JSON.stringify({ok:v});},e=>{window." + key +
                     "=JSON.stringify({err:typeof e==='string'?e:String(e&&e.message||e)});});true",
                 window);
        std::string result = "null";
        shell_->pump_until(
            [&] {
                result = eval_now("window." + key + "===undefined?null:window." + key, window);
                return result != "null";
            },
            timeout_ms);
        // The script's value is a JSON string holding the JSON text.
        auto text = json::from_text<std::string>(result);
        return text ? *text : result;
    }

    static bool wait_for_page() {
        return shell_->pump_until(
            [] {
                return eval_now("document.readyState==='complete'&&!!document.querySelector('#root > *')") ==
                       "true";
            },
            30000);
    }

    static inline fs::path root_;
    static inline rt::Runtime* runtime_ = nullptr;
    static inline WindowEvents* events_ = nullptr;
    static inline DesktopShell* shell_ = nullptr;
    static inline int counter_ = 0;
    static inline std::vector<std::string> opened_;
};

TEST_F(WindowTest, InterfaceShowsOverAHealthyStore) {
    EXPECT_EQ(shell_->current_uri("main"), "nuvor://localhost/index.html");
    EXPECT_EQ(eval("return [window.__NUVOR_SHELL__, document.title, "
                   "getComputedStyle(document.body).backgroundColor]"),
              R"j({"ok":[true,"Nuvor","rgb(11, 14, 20)"]})j");
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('startup_storage_error', {})"),
              R"({"ok":null})");
    EXPECT_TRUE(fs::exists(root_ / "data" / "com.nuvor.desktop" / "nuvor.sqlite"));
    // The page's policy came with it: an inline script is not run.
    EXPECT_EQ(eval("const s=document.createElement('script');s.textContent='window.__inline=1';"
                   "document.head.appendChild(s);return window.__inline===undefined"),
              R"({"ok":true})");

    fs::create_directories(NUVOR_SHOT_DIR);
    const std::string shot = std::string(NUVOR_SHOT_DIR) + "/window-main.png";
    fs::remove(shot);
    bool done = false, ok = false;
    // Give the interface a few frames to paint.
    shell_->pump_until([] { return false; }, 1500);
    shell_->snapshot_png("main", shot, [&](bool r) {
        ok = r;
        done = true;
    });
    ASSERT_TRUE(shell_->pump_until([&] { return done; }, 10000));
    EXPECT_TRUE(ok);
    EXPECT_GT(fs::file_size(shot), 1000u);
}

TEST_F(WindowTest, CommandRoundTripsAsJsonAndRawBytes) {
    EXPECT_EQ(
        eval("return await window.__NUVOR_IPC__.invoke('plan_sessions', {symbol: 'US:ARCA:SPY \u00e9'})"),
        "{\"ok\":[\"US:ARCA:SPY \u00e9\",\"main\"]}");
    EXPECT_EQ(
        eval("const b = await window.__NUVOR_IPC__.invoke('snapshot_session_bars', {sessionKey: 'main:p1'});"
             "const u = new Uint8Array(b); let good = b instanceof ArrayBuffer && u.length === 263;"
             "for (let i = 0; i < 256; ++i) good = good && u[i] === i;"
             "return [good, new TextDecoder().decode(u.slice(256))]"),
        R"({"ok":[true,"main:p1"]})");
    EXPECT_EQ(eval("const body = new Uint8Array(1000); for (let i = 0; i < 1000; ++i) body[i] = i & 255;"
                   "return await window.__NUVOR_IPC__.invoke('save_drawing_image', body,"
                   " {headers: {'x-asset-key': 'asset-7', 'x-mime-type': 'image/png'}})"),
              R"({"ok":["asset-7","1000","124716"]})");
    // Rejections arrive as the core's text.
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('plan_sessions', {})"),
              R"({"err":"command plan_sessions missing required key symbol"})");
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('fetch_bridge_studies', {})"),
              R"({"err":"command fetch_bridge_studies missing required key symbol"})");
    EXPECT_EQ(
        eval("return await window.__NUVOR_IPC__.invoke('plan_sessions', new Uint8Array([1,2]))"),
        R"({"err":"command plan_sessions expected a value for key symbol but the IPC call used a bytes payload"})");
}

TEST_F(WindowTest, ChannelMessagesArriveInOrderWithTheirEnd) {
    EXPECT_EQ(eval("const got = []; let end = null;"
                   "const id = window.__NUVOR_IPC__.transformCallback(m => { if (m.end) end = m; else "
                   "got.push(m); });"
                   "const r = await window.__NUVOR_IPC__.invoke('subscribe_sync_bus',"
                   " {windowId: 'main', onEvent: '__CHANNEL__:' + id});"
                   "for (let i = 0; i < 200 && !end; ++i) await new Promise(f => setTimeout(f, 10));"
                   "const ordered = got.every((m, i) => m.index === i && m.message === i);"
                   "return [r, got.length, ordered, end]"),
              R"({"ok":[1,50,true,{"index":50,"end":true}]})");
}

TEST_F(WindowTest, AppWideEventsReachTheirListeners) {
    eval("window.__events = [];"
         "const h = window.__NUVOR_IPC__.transformCallback(e => window.__events.push(e));"
         "window.__listen = await window.__NUVOR_IPC__.invoke('plugin:event|listen',"
         " {event: 'plans-changed', target: {kind: 'Any'}, handler: h});"
         "const other = window.__NUVOR_IPC__.transformCallback(e => window.__events.push('wrong window'));"
         "await window.__NUVOR_IPC__.invoke('plugin:event|listen',"
         " {event: 'plans-changed', target: {kind: 'WebviewWindow', label: 'kx-win-9'}, handler: other});"
         "return true");
    shell_->emit("plans-changed", "null");
    shell_->emit("journal-changed", "{\"x\":1}");
    shell_->emit("plans-changed", "{\"n\":2}");
    EXPECT_EQ(
        eval("for (let i = 0; i < 200 && window.__events.length < 2; ++i) await new Promise(f => "
             "setTimeout(f, 10));"
             // The listener's id is the one its listen call answered (the interface has its own).
             "return window.__events.map(e => ({...e, id: e.id === window.__listen}))"),
        R"({"ok":[{"event":"plans-changed","id":true,"payload":null},{"event":"plans-changed","id":true,"payload":{"n":2}}]})");
}

TEST_F(WindowTest, ShellCommandsFollowThePermissionList) {
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('plugin:notification|notify', {title: 'x'})"),
              R"({"err":"command plugin:notification|notify is not allowed for window main"})");
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('plugin:opener|open_url',"
                   " {url: 'https://finnhub.io/register'})"),
              R"({"ok":null})");
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('plugin:opener|open_url',"
                   " {url: 'https://finnhub.io.example.com/'})"),
              R"({"err":"this address may not be opened"})");
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://finnhub.io/register"}));
}

// A plan record the monitor counts as active: enabled and not completed.
kx_storage::PlanRecord active_plan() {
    kx_storage::PlanRecord r;
    r.revision = 1;
    r.plan.id = "p1";
    r.plan.enabled = true;
    r.plan.scope.symbol = *kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT");
    r.plan.scope.timeframe = kx_model::Timeframe::M1;
    return r;
}

TEST_F(WindowTest, ClosingMainWithAnActivePlanHidesIt) {
    // Start-up registered the plan monitor as the count of active plans.
    const auto monitor = shell_->states().try_get<PlanMonitor>();
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(monitor->apply_reconcile_plans({active_plan()}));
    ASSERT_EQ(shell_->states().try_get<ActivePlanCount>()->active_plan_count(), 1u);
    ASSERT_TRUE(shell_->window_visible("main"));
    // As the window manager's close button does.
    ASSERT_TRUE(shell_->close_window("main"));
    shell_->pump_until([] { return false; }, 300);
    EXPECT_FALSE(shell_->window_visible("main"));
    EXPECT_EQ(shell_->window_labels(), (std::vector<std::string>{"main"}));
    EXPECT_TRUE(events_->hidden_to_tray());
    show_main_window(*shell_);
    shell_->pump_until([] { return false; }, 300);
    EXPECT_TRUE(shell_->window_visible("main"));
    // The page lived on behind the hidden window.
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('startup_storage_error', {})"),
              R"({"ok":null})");
    (void)monitor->apply_reconcile_plans({});
}

TEST_F(WindowTest, WhatWaitsForThePagesStartRunsOnceTheyHaveSettled) {
    // The page has loaded and called the core: a wait registered now ends once its calls have
    // been quiet for a moment, and each waiting function runs once.
    int first = 0, second = 0;
    shell_->when_pages_started([&] { ++first; });
    shell_->when_pages_started([&] { ++second; });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('startup_storage_error', {})"),
              R"({"ok":null})");
    ASSERT_TRUE(shell_->pump_until([&] { return first > 0 && second > 0; }, 20000));
    shell_->pump_until([] { return false; }, 300);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST_F(WindowTest, OtherOriginsAreRefused) {
    EXPECT_FALSE(is_trusted_page("http://127.0.0.1:8080/index.html"));
    EXPECT_FALSE(is_trusted_page("nuvor://localhost.evil/"));
    EXPECT_FALSE(is_trusted_page("ipc://localhost/x"));
    EXPECT_TRUE(is_trusted_page("nuvor://localhost/index.html?windowId=kx-win-2"));

    shell_->load_uri("main", "http://127.0.0.1:9/elsewhere.html");
    shell_->pump_until([] { return false; }, 500);
    EXPECT_EQ(shell_->current_uri("main"), "nuvor://localhost/index.html");
    EXPECT_EQ(eval("location.href = 'data:text/html,<p>x</p>'; await new Promise(f => setTimeout(f, 300));"
                   "return location.href"),
              R"({"ok":"nuvor://localhost/index.html"})");
    // A frame of another origin inside our page gets no answer from the core. The frame says
    // first that its script runs at all: a frame that never ran proves nothing.
    EXPECT_EQ(eval("const f = document.createElement('iframe'); f.sandbox = 'allow-scripts';"
                   "f.src = 'nuvor://localhost/frame-probe.html';"
                   "const seen = []; const r = new Promise(res => { window.addEventListener('message', m => {"
                   " seen.push(m.data); if (m.data !== 'ran') res(m.data); }); "
                   "setTimeout(() => res('no answer'), 3000); });"
                   "document.body.appendChild(f); const v = await r; f.remove();"
                   "return [seen[0] ?? null, v.startsWith('got ') && v !== 'got null' ? 'refused' : v]"),
              R"({"ok":["ran","refused"]})");
}

TEST_F(WindowTest, SynchronousHandlersThatThrowAnswerTheirCall) {
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('list_open_windows', {})"),
              R"({"err":"the probe failed"})");
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('list_indicators', {})"),
              R"({"err":"the command failed"})");
    // The loop lived on.
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('startup_storage_error', {})"),
              R"({"ok":null})");
}

TEST_F(WindowTest, TheOpenerLaunchesTheAddressItChecked) {
    opened_.clear();
    // Each passes the check in its parsed form, which is what the browser must get.
    // (As JavaScript source: a tab in the path, and backslashes for slashes.)
    for (const char* url : {R"(https://FINNHUB.io/register)", R"(https://finnhub.io/reg\tister)",
                            R"(https:\\\\finnhub.io\\register)"}) {
        EXPECT_EQ(
            eval(std::string("return await window.__NUVOR_IPC__.invoke('plugin:opener|open_url', {url: '") +
                 url + "'})"),
            R"({"ok":null})")
            << url;
    }
    EXPECT_EQ(opened_, std::vector<std::string>(3, "https://finnhub.io/register"));
}

// The web view of the main window, found among the toolkit's windows.
WebKitWebView* main_view() {
    WebKitWebView* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr && found == nullptr; it = it->next) {
        if (!GTK_IS_BIN(it->data))
            continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child))
            found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(all);
    return found;
}

TEST_F(WindowTest, TheWebViewShowsNoMenuOfItsOwn) {
    WebKitWebView* view = main_view();
    ASSERT_NE(view, nullptr);
    // What the view does on a right click the page left alone: a handled request shows no menu.
    WebKitContextMenu* menu = webkit_context_menu_new();
    auto* hit = static_cast<WebKitHitTestResult*>(g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, nullptr));
    GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
    click->button.button = 3;
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "context-menu", menu, click, hit, &handled);
    EXPECT_TRUE(handled);
    gdk_event_free(click);
    g_object_unref(hit);
    g_object_unref(menu);
}

TEST_F(WindowTest, TheWebViewKeepsItsDataForTheUserAlone) {
    ASSERT_EQ(eval("localStorage.setItem('window-test', 'x'); return localStorage.getItem('window-test')"),
              R"({"ok":"x"})");
    const char* program = g_get_prgname();
    ASSERT_NE(program, nullptr);
    const fs::path data = root_ / "data" / program;
    const fs::path cache = root_ / "cache" / program;
    // The page's storage is written behind its back.
    EXPECT_TRUE(shell_->pump_until([&] { return fs::exists(data / "localstorage"); }, 10000));
    for (const fs::path& dir : {data, cache, root_ / "cache" / "com.nuvor.desktop"})
        EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
    const fs::path icon = root_ / "cache" / "com.nuvor.desktop" / "tray-icon.png";
    ASSERT_TRUE(fs::exists(icon));
    EXPECT_EQ(fs::status(icon).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A window made on request: it shows the program's page with its query, its calls carry its
// own label and pass the detached windows' grant, its title reads back, a second window of the
// label is refused, and closing it leaves the main window alone.
TEST_F(WindowTest, ADetachedWindowIsMadeOnRequest) {
    WindowSpec spec;
    spec.label = "kx-win-41";
    spec.url = "index.html?windowId=kx-win-41&detached=1";
    spec.title = "Nuvor — AAPL (1d)";
    spec.width = 640;
    spec.height = 480;
    spec.min_width = 520;
    spec.min_height = 360;
    spec.background = {11, 14, 20, 255};
    ASSERT_TRUE(shell_->create_window(spec));
    EXPECT_EQ(shell_->create_window(spec),
              tl::unexpected(std::string("a window labelled 'kx-win-41' already exists")));
    EXPECT_EQ(shell_->window_labels(), (std::vector<std::string>{"main", "kx-win-41"}));
    EXPECT_EQ(shell_->window_title("kx-win-41"), spec.title);
    EXPECT_TRUE(shell_->set_window_title("kx-win-41", "renamed"));
    EXPECT_EQ(shell_->window_title("kx-win-41"), "renamed");
    EXPECT_FALSE(shell_->set_window_title("kx-win-40", "x"));
    EXPECT_EQ(shell_->window_title("kx-win-40"), std::nullopt);
    // The view starts on a blank page of its own before it loads the program's.
    ASSERT_TRUE(shell_->pump_until(
        [] {
            return eval_now("location.protocol === 'nuvor:' && document.readyState === 'complete'",
                            "kx-win-41") == "true";
        },
        30000));
    EXPECT_EQ(eval_now("location.href", "kx-win-41"),
              "\"nuvor://localhost/index.html?windowId=kx-win-41&detached=1\"");
    // The program's commands answer for the new label; shell commands follow its grant.
    EXPECT_EQ(
        eval("return await window.__NUVOR_IPC__.invoke('plan_sessions', {symbol: 'x'})", 20000, "kx-win-41"),
        R"({"ok":["x","kx-win-41"]})");
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('plugin:opener|open_url',"
                   " {url: 'https://finnhub.io/register'})",
                   20000, "kx-win-41"),
              R"({"ok":null})");
    EXPECT_EQ(eval("return await window.__NUVOR_IPC__.invoke('plugin:notification|notify', {title: 'x'})",
                   20000, "kx-win-41"),
              R"({"err":"command plugin:notification|notify is not allowed for window kx-win-41"})");
    opened_.clear();
    ASSERT_TRUE(shell_->close_window("kx-win-41"));
    EXPECT_TRUE(shell_->pump_until([] { return shell_->window_labels().size() == 1; }, 10000));
    EXPECT_EQ(shell_->window_labels(), (std::vector<std::string>{"main"}));
    EXPECT_TRUE(shell_->window_visible("main"));
}

// Counts the toolkit's critical messages while it lives.
class CriticalCount {
public:
    CriticalCount() { previous_ = g_log_set_default_handler(&CriticalCount::handle, this); }
    ~CriticalCount() { g_log_set_default_handler(previous_, nullptr); }
    CriticalCount(const CriticalCount&) = delete;
    CriticalCount& operator=(const CriticalCount&) = delete;
    const std::vector<std::string>& messages() const { return messages_; }

private:
    static void handle(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
        if ((level & G_LOG_LEVEL_CRITICAL) != 0)
            static_cast<CriticalCount*>(self)->messages_.push_back(std::string(domain ? domain : "") + ": " +
                                                                   (message ? message : ""));
        g_log_default_handler(domain, level, message, nullptr);
    }
    GLogFunc previous_ = nullptr;
    std::vector<std::string> messages_;
};

// A shell of its own whose only window is closed: what is sent to the windows afterwards finds
// none and touches nothing of the closed one.
TEST(WindowClosedTest, DeliveriesAfterTheLastWindowClosedGoNowhere) {
    rt::Runtime runtime({2, 1});
    CriticalCount criticals;
    DesktopShell shell(generate_context(embedded_ui_assets()), runtime.executor());
    shell.open_windows();
    (void)shell.install_tray(
        tray_spec(), [](const std::string&) {}, [] {});
    ASSERT_TRUE(shell.pump_until([&] { return shell.window_visible("main"); }, 10000));
    shell.pump_until([] { return false; }, 500);
    EXPECT_EQ(criticals.messages(), std::vector<std::string>{}) << "at start";
    ASSERT_EQ(shell.window_labels(), (std::vector<std::string>{"main"}));
    // An open window's channel takes messages until the core ends it.
    ASSERT_TRUE(shell.pump_until([&] { return shell.page_load("main") > 0; }, 10000));
    const std::uint64_t page = shell.page_load("main");
    EXPECT_TRUE(shell.push_channel("main", page, 7, "0"));
    shell.end_channel("main", page, 7);
    EXPECT_FALSE(shell.push_channel("main", page, 7, "1"));
    EXPECT_TRUE(shell.push_channel("main", page, 8, "0"));
    // A channel of an earlier page of the window takes nothing.
    EXPECT_FALSE(shell.push_channel("main", page - 1, 8, "0"));
    ASSERT_TRUE(shell.close_window("main"));
    ASSERT_TRUE(shell.pump_until([&] { return shell.window_labels().empty(); }, 10000));

    bool later = false;
    shell.emit("plans-changed", "null");
    // The window is gone: its channels fail, so the streams that send on them end.
    EXPECT_FALSE(shell.push_channel("main", page, 8, "1"));
    EXPECT_FALSE(shell.push_channel("main", page, 1, "1"));
    shell.end_channel("main", page, 1);
    // Deliveries run from the loop's idle queue, before this later item.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &later, nullptr);
    ASSERT_TRUE(shell.pump_until([&] { return later; }, 10000));
    shell.pump_until([] { return false; }, 200);
    EXPECT_EQ(criticals.messages(), std::vector<std::string>{});
}

// Starts the program as a user would, with `data_home` as the per-user data folder, waits until
// its interface has painted (or 60 s: a sanitizer build on a busy machine starts slowly), saves a
// screenshot and stops it. Returns whether it painted.
bool program_paints(const fs::path& home, const fs::path& data_home, const std::string& shot_name) {
    const pid_t pid =
        nuvor_testing::spawn_program(NUVOR_PROGRAM, {{"HOME", home.string()},
                                                     {"XDG_DATA_HOME", data_home.string()},
                                                     {"XDG_CACHE_HOME", (home / "cache").string()}});
    if (pid < 0)
        return false;
    // The interface has painted once the window shows many colours (an empty screen, the
    // toolkit's light window and the page's plain background each show one or two).
    fs::create_directories(NUVOR_SHOT_DIR);
    const std::string shot = std::string(NUVOR_SHOT_DIR) + "/" + shot_name;
    const std::string grab = "import -window root -crop 1200x700+0+0 " + shot + " 2>/dev/null && convert " +
                             shot + " -format '%[fx:mean<0.3&&mean>0.01?1:0]%k' info: 2>/dev/null";
    bool painted = false;
    int status = 0;
    for (int i = 0; i < 120 && !painted && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        FILE* p = popen(grab.c_str(), "r");
        char buf[32] = {};
        if (p != nullptr) {
            painted = std::fgets(buf, sizeof buf, p) != nullptr && buf[0] == '1' && std::atoi(buf + 1) > 50;
            pclose(p);
        }
    }
    // A full screenshot for people to look at.
    EXPECT_EQ(std::system(("import -window root " + shot + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the program ended early";
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    return painted;
}

TEST(ProgramTest, StartsOnAFreshDataFolder) {
    const fs::path home = fs::path(NUVOR_TEST_SCRATCH_DIR) / "program-home";
    fs::remove_all(home);
    fs::create_directories(home);
    EXPECT_TRUE(program_paints(home, home / "data", "program-screen.png"));
    const fs::path db = home / "data" / "com.nuvor.desktop" / "nuvor.sqlite";
    ASSERT_TRUE(fs::exists(db));
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(db.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The data folder's place is taken by a plain file: the store cannot open, the window still does.
TEST(ProgramTest, StartsWhenTheStoreCannotOpen) {
    const fs::path home = fs::path(NUVOR_TEST_SCRATCH_DIR) / "program-blocked";
    fs::remove_all(home);
    fs::create_directories(home);
    std::ofstream(home / "data") << "not a folder";
    EXPECT_TRUE(program_paints(home, home / "data", "program-no-store.png"));
    EXPECT_TRUE(fs::is_regular_file(home / "data"));
}

} // namespace
} // namespace nuvor_desktop
