// The whole product as a new user meets it: the program's test build under an X server on an
// empty data folder, every built-in source's public endpoint on one loopback world (Yahoo on
// 127.0.0.2 with its TLS price streamer, Binance spot and its stream, Eastmoney with 600519 in
// three bases). The user accepts the legal notice, connects the three markets in onboarding and
// meets a live BTCUSDT chart; AAPL on 1m follows streamed trades and closes a bar; ETHUSDT on 1m
// is live; 600519 on 1d forward-adjusted shows the service's forward-adjusted prices; a TrendLine
// and a Fib drawn on it are there after a restart and keep their candles in every adjustment; a
// window detached from a RED pane follows the main window's symbol and crosshair, and a drawing
// committed in it reaches the main window; a watchlist group of AAPL, ETHUSDT and 600519 shows
// each service's live quote and sorts by the day's change; a trade plan on BTCUSDT saved through
// the editor signals its entry once, to the card, Alerts, the banner, the journal, one desktop
// notification and one webhook POST, across a kill -9 and a restart while the price stays beyond
// the entry, and no secret reaches the programs' standard error or the database unsealed.
// Each step ends with a screenshot in the build's screenshots/e2e-product folder.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "e2e_world.hpp"
#include "kx_model/json.hpp"
#include "notification_server.hpp"

namespace nuvor_desktop::e2e_product_test {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;
namespace chr = std::chrono;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr const char* kBtc = "CRYPTO:BINANCE:BTCUSDT";
constexpr const char* kEth = "CRYPTO:BINANCE:ETHUSDT";
constexpr const char* kAapl = "US:NASDAQ:AAPL";
constexpr const char* kMoutai = "CN:SSE:600519";
// The trade plan's entry on BTCUSDT, above every price the walk pushed before it.
constexpr double kEntry = 40200;
constexpr const char* kSecret = "s3cret-walk-66";
// The signal's title on the desktop and in the webhook: its kind, then the plan's name.
constexpr const char* kSignalTitle = "\u505a\u591a\u9996\u4ed3 \u00b7 Long entry \u00b7 Walk breakout";

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path shot(const std::string& name) {
    return fs::path(NUVOR_SHOT_DIR) / "e2e-product" / name;
}

// The poll prelude, the page hook as `h`, `q` for an element and `buffer()` for the active
// pane's bars as the engine holds them.
const std::string kPage = std::string(e2e::kPagePoll) + e2e::kPageFields +
                          "const h = window.__NUVOR_TEST__; const q = (s) => document.querySelector(s);"
                          "const buffer = () => q('.kx-pane.active .kx-pane-plot').__kxEngine.buffer;";

// Does `push` again and again until `done` holds (within the patience): a stream that the hub
// replaces while it settles drops what reached the replaced connection.
bool push_until(const std::function<void()>& push, const std::function<bool()>& done) {
    for (const auto end = chr::steady_clock::now() + chr::milliseconds(e2e::kPatienceMs);
         chr::steady_clock::now() < end;) {
        push();
        if (done())
            return true;
        std::this_thread::sleep_for(chr::milliseconds(250));
    }
    return false;
}

class E2eProduct : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-product-home";
        fs::remove_all(home_);
        fs::create_directories(home_);
        fs::remove(errors_);
        // The server's bus is for the walk's programs only: the process keeps its own address for
        // the other walks' programs, and its display, which starting the bus takes away.
        bus_ = test_support::use_private_session_bus();
        for (const auto& [name, value] : outer_) {
            if (value)
                g_setenv(name, value->c_str(), TRUE);
            else
                g_unsetenv(name);
        }
        receiver_.set_default(testkit::HttpReply::json(R"({"ok":true})"));
    }

    // The program on the walk's folder; a first start pictures the legal notice it shows alone.
    std::unique_ptr<e2e::Program> start(bool fresh) {
        auto env = world_.environment();
        // The desktop's notifications go to the fake server's private bus; the accessibility
        // bridge, which has no service there, stays off.
        env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_);
        env.emplace_back("NO_AT_BRIDGE", "1");
        auto p = std::make_unique<e2e::Program>(NUVOR_E2E_PROGRAM, home_, env, errors_);
        if (fresh) {
            EXPECT_TRUE(p->wait_legal_notice()) << "an empty folder shows no legal notice first";
            EXPECT_TRUE(e2e::screenshot(*p, shot("0-legal-notice.png")));
        }
        EXPECT_TRUE(p->wait_ready()) << "the interface did not come up";
        return p;
    }

    // Runs `body` in the main window's page with the prelude; the answer's value (null on failure,
    // which is reported).
    static json::Value run(e2e::Program& p, const std::string& body, const std::string& window = "main") {
        const std::string r = p.eval(kPage + body, e2e::kStepMs, window);
        const json::Value v = e2e::ok_of(r);
        EXPECT_FALSE(v.is_null()) << r;
        return v;
    }

    // Opens `symbol` on `tf` in the active pane as its controls do and waits until it is ready.
    static json::Value open(e2e::Program& p, const std::string& symbol, const std::string& tf) {
        return run(p, fmt::format("h.open('{0}', '{1}');"
                                  "return await h.waitFor('{0}', '{1}', 'ready', " NUVOR_E2E_PATIENCE ");",
                                  symbol, tf));
    }

    // Whether the active pane shows `symbol` with its newest bar at `time` and `close`, live.
    static bool shows(e2e::Program& p, const std::string& symbol, std::int64_t time, double close) {
        return p.eval(kPage +
                      fmt::format("const r = h.pane(); return r.symbolId === '{}' && r.status === 'LIVE'"
                                  " && r.last.time === {} && r.last.close === {}",
                                  symbol, time, close)) == R"({"ok":true})";
    }

    // The closes of the active pane's bars at `times`, as shown.
    static json::Value closes_at(e2e::Program& p, const std::vector<std::int64_t>& times) {
        std::string list;
        for (std::int64_t t : times)
            list += fmt::format("{}{}", list.empty() ? "" : ",", t);
        return run(p, "return [" + list + "].map(t => h.candle(t)?.close ?? null)");
    }

    // Streams a Binance kline of `code` at `close` for the current minute until the pane shows
    // it; then closes that minute at `closed` and waits until the pane shows the closed bar. The
    // REST minutes before it are served as the exchange serves them once they have ended.
    void crypto_live(e2e::Program& p, const std::string& code, const std::string& symbol, double close,
                     double closed) {
        std::int64_t m = 0;
        const auto bar = [&](double c, double volume) {
            const kx_model::Bar b = kline(code, c, volume);
            m = b.time;
            return b;
        };
        EXPECT_TRUE(push_until(
            [&] {
                world_.binance.ws().broadcast(
                    testkit::BinanceFake::kline_frame(code, "1m", bar(close, 2.5), false));
            },
            [&] { return shows(p, symbol, m, close); }))
            << code << " never showed the streamed bar: " << p.eval(kPage + "return h.pane()");
        kx_model::Bar last{};
        EXPECT_TRUE(push_until(
            [&] {
                last = bar(closed, 3.5);
                world_.binance.ws().broadcast(testkit::BinanceFake::kline_frame(code, "1m", last, true));
            },
            [&] { return shows(p, symbol, m, closed); }))
            << code << " never showed the closed bar: " << p.eval(kPage + "return h.pane()");
        world_.closed_on_stream(code, last);
    }

    // The walk's trade plan, saved through the editor on the open BTCUSDT 1m chart: a long entry
    // above kEntry with one target; the Trade Desk shows its card. The saved plan's name.
    static json::Value save_breakout_plan(e2e::Program& p) {
        return run(
            p, fmt::format(
                   "q('.kx-new-plan-btn').click();"
                   "await until(() => q('.kx-plan-editor [data-field=\"entry-price\"]'), 'no editor');"
                   "put('[data-field=\"entry-cmp\"]', 'GT'); put('[data-field=\"entry-price\"]', '{}');"
                   "put('[data-field=\"name\"]', 'Walk breakout');"
                   "q('[data-action=\"addTp\"]').click();"
                   "await until(() => q('[data-field=\"tp0-price\"]'), 'no target');"
                   "q('[data-action=\"save\"]').click();"
                   "await until(async () => (await ipc('list_trade_plans', {{}})).length === 1, 'not saved');"
                   "document.dispatchEvent(new KeyboardEvent('keydown', {{key: 'Escape'}}));"
                   "await until(() => !q('.kx-plan-editor'), 'the editor stays');"
                   "q('.kx-side-rail [aria-label=\"\u4ea4\u6613\u53f0\"]').click();"
                   "await until(() => q('.kx-plan-status'), 'no card');"
                   "return (await ipc('list_trade_plans', {{}}))[0].plan.name",
                   kEntry));
    }

    // Streams BTCUSDT below the entry until the saved plan's card reads armed ("waiting for
    // entry"): its worker has heard the market.
    bool arm(e2e::Program& p) {
        return push_until(
            [&] { btc(kEntry - 60); },
            [&] {
                return p.eval(kPage +
                              "return q('.kx-plan-status').textContent === '\u7b49\u5f85\u5165\u573a'") ==
                       R"({"ok":true})";
            });
    }

    // A BTCUSDT kline of the current minute closing at `close`, on the stream.
    void btc(double close) {
        world_.binance.ws().broadcast(
            testkit::BinanceFake::kline_frame("BTCUSDT", "1m", kline("BTCUSDT", close, 2.5), false));
    }

    // A kline of `code` for the current minute closing at `c`, the REST minutes before it served.
    kx_model::Bar kline(const std::string& code, double c, double volume) {
        const std::int64_t now = e2e::unix_now_ms();
        const std::int64_t m = now - now % kMinuteMs;
        const double base = world_.serve_minutes_before(code, m);
        return kx_model::Bar{m, base, std::max(base, c) + 5, std::min(base, c) - 15, c, volume};
    }

    // Shows 600519 on 1d with `mode` and checks that the drawings of `drawn` ([kind, [anchor
    // time, …]] each) are on it, each anchor on the close of the bar it was drawn on.
    static void expect_on_their_candles(e2e::Program& p, const json::Value& drawn, const std::string& mode) {
        run(p, fmt::format("h.open('{0}', '1d'); h.setAdjustment('{1}');"
                           "await h.waitFor('{0}', '1d', 'ready', " NUVOR_E2E_PATIENCE ");"
                           "await until(() => h.drawings().ready && h.drawings().stored.length === 2,"
                           " 'the drawings did not come back'); return true",
                           kMoutai, mode));
        const std::string reading =
            p.eval(e2e::drawings_reading(
                       "r.length === 2 && r.every(d => d[1].every(a => a[1] && Math.abs(a[2] - 1) < 1e-6))"),
                   e2e::kStepMs);
        const json::Value r = e2e::ok_of(reading);
        ASSERT_TRUE(r.is_array() && drawn.is_array()) << reading;
        ASSERT_EQ(r.as_array().size(), drawn.as_array().size()) << reading;
        for (std::size_t d = 0; d < r.as_array().size(); ++d) {
            const auto& shown = r.as_array()[d].as_array();
            const auto& made = drawn.as_array()[d].as_array();
            EXPECT_EQ(shown[0].as_string(), made[0].as_string()) << reading;
            ASSERT_EQ(shown[1].as_array().size(), made[1].as_array().size()) << reading;
            for (std::size_t i = 0; i < shown[1].as_array().size(); ++i) {
                const auto& a = shown[1].as_array()[i].as_array();
                EXPECT_EQ(a[0].as_number(), made[1].as_array()[i].as_number()) << reading;
                EXPECT_TRUE(a[1].as_bool()) << "an anchor off the bars: " << reading;
                EXPECT_NEAR(a[2].is_number() ? a[2].as_number() : 0, 1.0, 1e-6) << reading;
            }
        }
    }

    fs::path home_;
    const fs::path errors_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-product-stderr.txt";
    e2e::World world_{e2e::unix_now_ms()};
    // The process's session bus address and display before the notification server's bus.
    const std::vector<std::pair<const char*, std::optional<std::string>>> outer_ = [] {
        std::vector<std::pair<const char*, std::optional<std::string>>> out;
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}) {
            const char* v = g_getenv(name);
            out.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        return out;
    }();
    test_support::FakeNotificationServer notifications_;
    std::string bus_;
    testkit::HttpServer receiver_;
};

TEST_F(E2eProduct, ANewUserMeetsEveryMarketLiveAndDrawingsThatKeepTheirCandles) {
    // The walk's own screenshots, which the skipped benchmarks after it leave in place.
    fs::remove_all(shot("x").parent_path());
    auto program = start(true);
    ASSERT_TRUE(program->alive());

    {
        SCOPED_TRACE("1. onboarding with the three markets; the first chart is BTCUSDT, live");
        EXPECT_EQ(json::to_text(run(*program,
                                    "await until(() => q('.kx-app')?.dataset.onboarding === 'open'"
                                    " && q('.kx-onboarding'), 'no onboarding');"
                                    "return [...document.querySelectorAll('.kx-onboarding [data-market]')]"
                                    ".map(c => [c.dataset.market, c.getAttribute('aria-pressed')])")),
                  R"([["CRYPTO","true"],["US","true"],["CN","true"]])");
        EXPECT_TRUE(e2e::screenshot(*program, shot("1-onboarding.png")));
        run(*program,
            "q('[data-action=\"onboarding-connect\"]').click();"
            "await until(() => q('.kx-app').dataset.onboarding === 'closed' && !q('.kx-onboarding'),"
            " 'onboarding stays'); return true");
        const json::Value first =
            run(*program,
                fmt::format("return await h.waitFor('{}', '1m', 'ready', " NUVOR_E2E_PATIENCE ")", kBtc));
        ASSERT_TRUE(first.is_object());
        EXPECT_EQ(first.find("last")->find("close")->as_number(), 40105);
        crypto_live(*program, "BTCUSDT", kBtc, 40123.5, 40131);
        EXPECT_TRUE(e2e::screenshot(*program, shot("2-btcusdt-live.png")));
    }

    {
        SCOPED_TRACE("2. AAPL on 1m: streamed trades move the forming bar, and a bar closes");
        const json::Value chart = open(*program, kAapl, "1m");
        ASSERT_TRUE(chart.is_object());
        const auto minutes = world_.yahoo.intraday(1);
        const std::int64_t newest = minutes.back().time;
        EXPECT_EQ(chart.find("last")->find("time")->as_number(), static_cast<double>(newest));
        // Trades of the next minute open its bar and move it; one of the minute after closes it.
        const std::int64_t forming = newest + kMinuteMs;
        const auto trade = [&](std::int64_t at, float price) {
            testkit::PricingMessage m;
            m.id = "AAPL";
            m.price = price;
            m.time = at;
            m.market_hours = 1;
            return m;
        };
        // Prices a float holds exactly, as the stream carries them.
        const double base = std::round(minutes.back().close);
        const float opened = static_cast<float>(base + 0.5);
        const float moved = static_cast<float>(base + 1.25);
        const float next = static_cast<float>(base + 0.75);
        EXPECT_TRUE(push_until([&] { world_.streamer.push(trade(forming + 5'000, opened)); },
                               [&] { return shows(*program, kAapl, forming, opened); }))
            << program->eval(kPage + "return h.pane()");
        EXPECT_TRUE(push_until([&] { world_.streamer.push(trade(forming + 30'000, moved)); },
                               [&] { return shows(*program, kAapl, forming, moved); }))
            << program->eval(kPage + "return h.pane()");
        EXPECT_TRUE(push_until([&] { world_.streamer.push(trade(forming + kMinuteMs + 5'000, next)); },
                               [&] { return shows(*program, kAapl, forming + kMinuteMs, next); }))
            << program->eval(kPage + "return h.pane()");
        // The closed bar kept the trades of its minute: opened, moved up, closed at the last.
        const json::Value closed =
            run(*program, fmt::format("const c = h.candle({}); return [c.high, c.close]", forming));
        ASSERT_TRUE(closed.is_array());
        EXPECT_EQ(closed.as_array()[0].as_number(), static_cast<double>(moved));
        EXPECT_EQ(closed.as_array()[1].as_number(), static_cast<double>(moved));
        EXPECT_TRUE(e2e::screenshot(*program, shot("3-aapl-1m-live.png")));
    }

    {
        SCOPED_TRACE("3. ETHUSDT on 1m, live");
        const json::Value chart = open(*program, kEth, "1m");
        ASSERT_TRUE(chart.is_object());
        crypto_live(*program, "ETHUSDT", kEth, 2011.25, 2012.5);
        EXPECT_TRUE(e2e::screenshot(*program, shot("4-ethusdt-live.png")));
    }

    // The bars of 600519 the drawings go on: before the dividend, so that every basis moves them.
    const json::Value cn = open(*program, kMoutai, "1d");
    ASSERT_TRUE(cn.is_object());
    {
        SCOPED_TRACE("4. 600519 on 1d forward-adjusted: the service's forward-adjusted prices");
        run(*program, fmt::format("h.setAdjustment('QFQ');"
                                  "await h.waitFor('{}', '1d', 'ready', " NUVOR_E2E_PATIENCE "); return true",
                                  kMoutai));
        const json::Value shown =
            run(*program, fmt::format("await until(() => h.pane().count === {}, 'count');"
                                      "return Array.from(buffer().closes.slice(0, buffer().length))",
                                      world_.cn.qfq.size()));
        ASSERT_TRUE(shown.is_array());
        ASSERT_EQ(shown.as_array().size(), world_.cn.qfq.size());
        for (std::size_t i = 0; i < world_.cn.qfq.size(); ++i)
            EXPECT_EQ(shown.as_array()[i].as_number(), e2e::row_close(world_.cn.qfq[i])) << "bar " << i;
        EXPECT_TRUE(e2e::screenshot(*program, shot("5-600519-1d-qfq.png")));
    }

    {
        SCOPED_TRACE("5. a TrendLine and a Fib on 600519 survive a restart and keep their candles");
        const json::Value drawn =
            run(*program, "const t = buffer().timestamps; const n = buffer().length; const c = (i) => "
                          "({time: t[n - i], price: h.candle(t[n - i]).close});"
                          "await h.draw('TrendLine', [c(90), c(70)]);"
                          "await h.draw('Fib', [c(85), c(65)]);"
                          "await until(async () => (await ipc('list_drawings', {symbolId: '" +
                              std::string(kMoutai) +
                              "'})).length === 2, 'not stored');"
                              "return h.drawings().stored.map(d => [d.kind, d.anchors.map(a => a.utcMs)])");
        ASSERT_TRUE(drawn.is_array());
        ASSERT_EQ(drawn.as_array().size(), 2u);
        EXPECT_EQ(drawn.as_array()[0].as_array()[0].as_string(), "TrendLine");
        EXPECT_EQ(drawn.as_array()[1].as_array()[0].as_string(), "Fib");
        const int status = program->quit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        program = start(false);
        ASSERT_TRUE(program->alive());
        for (const char* mode : {"QFQ", "NONE", "HFQ"}) {
            SCOPED_TRACE(mode);
            expect_on_their_candles(*program, drawn, mode);
            EXPECT_TRUE(e2e::screenshot(*program, shot(fmt::format("6-600519-drawings-{}.png", mode))));
        }
    }

    {
        SCOPED_TRACE("6. a window detached from a RED pane follows the main window; drawings cross");
        EXPECT_EQ(json::to_text(
                      run(*program,
                          "q('.kx-pane.active .kx-chain-badge').click();"
                          "(await until(() => q('.kx-chain-popover [data-group=\"RED\"]'),"
                          " 'no link groups')).click();"
                          "await until(() => q('.kx-pane.active').dataset.linkGroup === 'RED', 'not red');"
                          "q('.kx-pane.active .kx-chain-badge').click();"
                          "await until(() => !q('.kx-chain-popover'), 'the picker stays');"
                          "q('.kx-layout-btn').click();"
                          "(await until(() => q('[data-action=\"detach\"]'), 'no detach entry')).click();"
                          "const ws = await until(async () => { const w = await ipc('list_open_windows', {});"
                          " return w.length === 2 && w; }, 'no second window');"
                          "return ws[1].label")),
                  R"("kx-win-1")");
        ASSERT_TRUE(e2e::wait_window_ready(*program, "kx-win-1")) << "the detached window did not come up";
        const auto in_detached = [&](const std::string& body) { return run(*program, body, "kx-win-1"); };
        EXPECT_EQ(json::to_text(in_detached(
                      fmt::format("const r = await h.waitFor('{}', '1d', 'ready', " NUVOR_E2E_PATIENCE ");"
                                  "return [q('.kx-pane.active').dataset.linkGroup, r.count > 0]",
                                  kMoutai))),
                  R"(["RED",true])");

        // The main window's symbol change, from its watchlist: the detached pane of its group
        // follows.
        run(*program,
            fmt::format("(await until(() => q('.kx-wl-row[data-symbol=\"{0}\"]'), 'no row')).click();"
                        "return await h.waitFor('{0}', '1d', 'ready', " NUVOR_E2E_PATIENCE ")",
                        kEth));
        EXPECT_EQ(
            json::to_text(in_detached(fmt::format(
                "const r = await h.waitFor('{}', '1d', 'ready', " NUVOR_E2E_PATIENCE "); return r.count > 0",
                kEth))),
            "true");

        // The pointer over a bar of the main chart: the detached chart shows its crosshair there.
        const json::Value at =
            run(*program, "const e = buffer() && q('.kx-pane.active .kx-pane-plot').__kxEngine;"
                          "const i = e.buffer.length - 3; const r = e.canvases[3].getBoundingClientRect();"
                          "const m = e.mainPane();"
                          "e.canvases[3].dispatchEvent(new PointerEvent('pointermove', {clientX: r.left +"
                          " e.time.indexToX(i), clientY: r.top + m.top + "
                          "m.scale.priceToY(e.buffer.closes[i]), pointerId: 1,"
                          " pointerType: 'mouse', isPrimary: true, bubbles: true, buttons: 0}));"
                          "return e.buffer.timestamps[i]");
        ASSERT_TRUE(at.is_number());
        EXPECT_EQ(json::to_text(in_detached(fmt::format(
                      "return await until(() => q('.kx-pane.active .kx-pane-plot').__kxEngine.m.externalTime"
                      " === {0} && {0}, 'no crosshair at ' + {0})",
                      json::to_text(at)))),
                  json::to_text(at));
        EXPECT_TRUE(e2e::screenshot(*program, shot("7-detached-window.png")));

        // A drawing committed in the detached window reaches the main window's pane.
        const json::Value id =
            in_detached("const t = buffer().timestamps; const n = buffer().length;"
                        "const c = (i, k) => ({time: t[n - i], price: h.candle(t[n - i])[k]});"
                        "return await h.draw('TrendLine', [c(7, 'low'), c(2, 'high')])");
        ASSERT_TRUE(id.is_string());
        EXPECT_EQ(
            json::to_text(run(
                *program,
                fmt::format(
                    "const d = await until(() => h.drawings().stored.find(x => x.id === '{0}'), 'no commit');"
                    "const e = h.drawingEvents().find(x => x.type === 'DrawingCommitted'"
                    " && x.action?.drawing?.id === '{0}'); return [d.kind, e?.sourceWindowId ?? null]",
                    id.as_string()))),
            R"(["TrendLine","kx-win-1"])");
        EXPECT_TRUE(e2e::screenshot(*program, shot("8-drawing-from-the-detached-window.png")));
        run(*program, "await ipc('close_detached_window', {label: 'kx-win-1'});"
                      "return await until(async () => (await ipc('list_open_windows', {})).length === 1, "
                      "'still open')");
    }

    {
        SCOPED_TRACE(
            "7. a watchlist group of the three markets, live from each service, by the day's change");
        run(*program, fmt::format("await ipc('save_watchlist_group', {{group: {{id: 'wl-walk', name: 'Walk',"
                                  " sortOrder: 9, symbols: ['{}', '{}', '{}'], updatedAtMs: 0}},"
                                  " sourceWindowId: 'main'}}); return true",
                                  kAapl, kEth, kMoutai));
        ASSERT_TRUE(e2e::reload(*program, "!!document.querySelector('.kx-wl-tab[data-group=\"wl-walk\"]')"));
        run(*program,
            "q('.kx-wl-tab[data-group=\"wl-walk\"]').click();"
            "return await until(() => document.querySelectorAll('.kx-wl-row').length === 3, 'no rows')");
        // Each service's price: a trade on the Yahoo stream after those of the AAPL chart, a
        // ticker on the Binance stream, 600519's row in the Eastmoney quote list.
        const double aapl = std::round(world_.yahoo.intraday(1).back().close) + 2;
        const double eth = 2012.5;
        const double moutai = e2e::row_close(world_.cn.qfq.back());
        world_.eastmoney.set_quote(
            "1.600519",
            fmt::format(R"({{"f12":"600519","f13":1,"f14":"Moutai","f2":{},"f3":{:.2f},"f5":1000,)"
                        R"("f124":{},"f18":{}}})",
                        moutai, (moutai / e2e::row_close(world_.cn.qfq.end()[-2]) - 1) * 100,
                        e2e::unix_now_ms() / 1000, e2e::row_close(world_.cn.qfq.end()[-2])));
        const std::int64_t after = world_.yahoo.intraday(1).back().time + 2 * kMinuteMs + 10'000;
        int pushed = 0;
        const std::string cells = fmt::format(
            "const cell = (s, c) => q(`.kx-wl-row[data-symbol=\"${{s}}\"] [data-q=\"${{c}}\"]`)?.textContent;"
            "const live = (s, p) => cell(s, 'price') === p && !['\u2014', '-', ''].includes(cell(s, "
            "'primary'));"
            "return live('{}', '{:.2f}') && live('{}', '{:.2f}') && live('{}', '{:.2f}')",
            kAapl, aapl, kEth, eth, kMoutai, moutai);
        EXPECT_TRUE(push_until(
            [&] {
                testkit::PricingMessage m;
                m.id = "AAPL";
                m.price = static_cast<float>(aapl);
                m.time = after + 100 * pushed++;
                m.market_hours = 1;
                world_.streamer.push(m);
                world_.binance.ws().broadcast(
                    testkit::BinanceFake::ticker_frame("ETHUSDT", eth, 3.25, e2e::unix_now_ms()));
            },
            [&] { return program->eval(kPage + cells) == R"({"ok":true})"; }))
            << program->eval(kPage +
                             "return [...document.querySelectorAll('.kx-wl-row')].map(r => r.textContent)");
        const json::Value sorted = run(
            *program,
            "const rows = () => [...document.querySelectorAll('.kx-wl-row')]"
            ".sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top)).map((e) => e.dataset.symbol);"
            "const day = (s) => parseFloat(q(`.kx-wl-row[data-symbol=\"${s}\"] [data-q=\"primary\"]`)"
            ".textContent.replace('\u2212', '-'));"
            "q('[data-sort=\"day\"]').click(); await new Promise(r => requestAnimationFrame(r));"
            "const down = await until(() => { const r = rows(); return r.length === 3 && r; }, 'no rows');"
            "q('[data-sort=\"day\"]').click(); await new Promise(r => requestAnimationFrame(r));"
            "const up = rows(); q('[data-sort=\"day\"]').click();"
            "const byDay = [...down].sort((a, b) => day(b) - day(a));"
            "return [down.join() === byDay.join(), up.join() === [...byDay].reverse().join(), down, up,"
            " down.map(day)]");
        ASSERT_TRUE(sorted.is_array());
        EXPECT_TRUE(sorted.as_array()[0].as_bool()) << json::to_text(sorted);
        EXPECT_TRUE(sorted.as_array()[1].as_bool()) << json::to_text(sorted);
        EXPECT_TRUE(e2e::screenshot(*program, shot("9-watchlist-by-day.png")));
    }

    {
        SCOPED_TRACE("8. a plan on BTCUSDT signals once, to the desktop and the webhook, across a kill -9");
        const std::string url = receiver_.base_url() + "/nuvor-alert";
        EXPECT_EQ(
            json::to_text(run(
                *program,
                fmt::format(
                    "q('.kx-settings-btn').click();"
                    "(await until(() => q('.kx-settings-menu [data-action=\"push\"]'), 'no menu')).click();"
                    "await until(() => q('.kx-push-dialog'), 'no push dialog');"
                    "put('[data-field=\"kind\"]', 'WEBHOOK');"
                    "await until(() => q('[data-field=\"url\"]')?.placeholder.endsWith('/nuvor-alert'), 'no "
                    "url');"
                    "put('[data-field=\"name\"]', 'Walk hook'); put('[data-field=\"url\"]', '{}');"
                    "put('[data-field=\"secret\"]', '{}');"
                    "q('[data-action=\"push-add\"]').click();"
                    "await until(() => [...document.querySelectorAll('.kx-push-channels [data-channel]')]"
                    ".find((e) => e.textContent.includes('Walk hook')), 'not listed');"
                    "q('.kx-push-dialog [data-action=\"close\"]').click();"
                    "await until(() => !q('.kx-push-dialog'), 'the dialog stays');"
                    "return document.body.innerHTML.includes('{}')",
                    url, kSecret, kSecret))),
            "false");
        open(*program, kBtc, "1m");
        EXPECT_EQ(json::to_text(save_breakout_plan(*program)), R"("Walk breakout")");
        EXPECT_TRUE(arm(*program)) << program->eval(kPage + "return q('.kx-plan-status').textContent");
        // Above the entry: the card holds the position, the banner and Alerts show the entry, the
        // journal holds it, the desktop has one notification and the webhook one POST. Then the
        // program is killed.
        const std::string shows_entry =
            "const tab = await click('.kx-side-panel [data-tab=\"alerts\"]');"
            "await until(() => q('.kx-plan-alerts li'), 'no alert listed');"
            "const alerts = [...document.querySelectorAll('.kx-plan-alerts li')].map(li => li.dataset.kind);"
            "const banner = q('.kx-plan-banner[data-kind=\"ENTRY\"]')?.textContent ?? null;"
            "(await until(() => q('.kx-side-panel [data-tab=\"plans\"]'), 'no plans tab')).click();"
            "const card = (await until(() => q('.kx-plan-status'), 'no card')).className;"
            "const entries = await ipc('list_journal_entries', {limit: 200});"
            "return [alerts, banner !== null && banner.includes('Walk breakout'), card.includes('managing'),"
            " entries.length, entries[0]?.executions[0]?.role ?? null]";
        EXPECT_TRUE(
            push_until([&] { btc(kEntry + 100); },
                       [&] { return receiver_.request_count() >= 1 && notifications_.calls().size() >= 1; }));
        EXPECT_EQ(json::to_text(run(*program, shows_entry)), R"([["ENTRY"],true,true,1,"ENTRY"])");
        // The chart's pane follows the same stream: its live bar is the one that crossed.
        EXPECT_TRUE(push_until([&] { btc(kEntry + 100); },
                               [&] {
                                   const std::int64_t now = e2e::unix_now_ms();
                                   return shows(*program, kBtc, now - now % kMinuteMs, kEntry + 100);
                               }))
            << program->eval(kPage + "return h.pane()");
        EXPECT_TRUE(e2e::screenshot(*program, shot("10-plan-signal.png")));
        program->kill_now();
        // The killed program's web and network processes see their parent gone and end too.
        EXPECT_TRUE(push_until([] {}, [&] { return !e2e::processes_on(home_); }));
        const auto posts = receiver_.requests();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].method, "POST");
        EXPECT_EQ(posts[0].target, "/nuvor-alert");
        EXPECT_EQ(posts[0].header("Authorization").value_or(""), std::string("Bearer ") + kSecret);
        const auto body = json::parse(posts[0].body);
        ASSERT_TRUE(body && body->find("signal") && body->find("signal")->is_object()) << posts[0].body;
        EXPECT_EQ(body->find("title")->as_string(), kSignalTitle) << posts[0].body;
        // The push configuration is sealed: neither the secret nor the address is in the database
        // or its write-ahead log as the kill left them.
        for (const auto& f : fs::recursive_directory_iterator(home_ / "data")) {
            if (!f.is_regular_file() || f.path().string().find(".sqlite") == std::string::npos)
                continue;
            const std::string bytes = read_all(f.path());
            EXPECT_EQ(bytes.find(kSecret), std::string::npos) << f.path();
            EXPECT_EQ(bytes.find(url), std::string::npos) << f.path();
        }

        // Started again on the folder while the price stays above the entry.
        program = start(false);
        ASSERT_TRUE(program->alive());
        open(*program, kBtc, "1m");
        const std::int64_t restarted = e2e::unix_now_ms();
        EXPECT_TRUE(push_until(
            [&] { btc(kEntry + 120); },
            [&] {
                return program->eval(kPage +
                                     fmt::format("const p = (await ipc('list_trade_plans', {{}}))[0];"
                                                 "return p.state.stage === 'MANAGING' && p.evaluatedMs > {}",
                                                 restarted)) == R"({"ok":true})";
            }))
            << program->eval(kPage + "const p = (await ipc('list_trade_plans', {}))[0];"
                                     "return [p.feedStatus, p.evaluatedMs, p.state.stage]");
        const json::Value shown =
            run(*program, "const tab = () => q('.kx-side-panel [data-tab=\"alerts\"]');"
                          "if (!tab()) q('.kx-side-rail [aria-label=\"\u4ea4\u6613\u53f0\"]').click();"
                          "(await until(tab, 'no Trade Desk')).click();"
                          "await until(() => q('.kx-plan-alerts li'), 'no alert listed');"
                          "const alerts = [...document.querySelectorAll('.kx-plan-alerts li')]"
                          ".map(li => li.dataset.kind);"
                          "const signals = await ipc('list_plan_signals', {before: null});"
                          "const entries = await ipc('list_journal_entries', {limit: 200});"
                          "return [alerts, signals.length, signals[0].notification !== undefined,"
                          " entries.length, entries[0]?.executions[0]?.role ?? null]");
        EXPECT_EQ(json::to_text(shown), R"([["ENTRY"],1,true,1,"ENTRY"])");
        EXPECT_TRUE(e2e::screenshot(*program, shot("11-plan-signal-after-restart.png")));
        const auto calls = notifications_.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].summary, kSignalTitle);
        EXPECT_EQ(receiver_.request_count(), 1u);
        // Paused from its card ("paused"): with no plan to watch, closing the window ends the
        // program instead of hiding it to the tray.
        EXPECT_EQ(json::to_text(run(
                      *program, "(await click('.kx-side-panel [data-tab=\"plans\"]'));"
                                "(await until(() => q('.kx-plan-toggle'), 'no card')).click();"
                                "await until(() => q('.kx-plan-status').textContent === '\u5df2\u6682\u505c',"
                                " 'the card reads ' + q('.kx-plan-status').textContent);"
                                "return true")),
                  "true");
    }

    const int status = program->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
    // No secret in the standard error of any of the walk's programs: the webhook's, nor the key
    // that seals the push configuration.
    const std::string errors = read_all(errors_);
    EXPECT_EQ(errors.find(kSecret), std::string::npos) << "the secret reached the program's standard error";
    const std::string key = read_all(home_ / ".config" / "com.nuvor.desktop" / "push-channels.key");
    EXPECT_TRUE(key.empty() || errors.find(key) == std::string::npos) << "the sealing key reached it";
}

// Benchmark mode, not a timed test: with NUVOR_E2E_BENCH=<runs> set it starts the program that
// many times on an empty folder and measures, in the same run, the start to the painted legal
// notice (the first thing a new user sees) and the start to the first live BTCUSDT bar painted,
// through the notice and onboarding as in the walk; it prints the medians and their ratio.
TEST_F(E2eProduct, BenchStartToFirstLiveBar) {
    const std::optional<int> bench = e2e::bench_runs();
    if (!bench)
        GTEST_SKIP() << "set NUVOR_E2E_BENCH=<runs> to measure";
    const int runs = *bench;
    const fs::path base = home_;
    std::vector<double> gate;
    std::vector<double> live;
    for (int i = 0; i < runs; ++i) {
        home_ = base / fmt::format("run-{}", i);
        fs::create_directories(home_);
        e2e::Program p(NUVOR_E2E_PROGRAM, home_, world_.environment());
        ASSERT_TRUE(p.wait_legal_notice()) << "an empty folder shows no legal notice first";
        // The notice's first contentful paint, on the page's clock turned into Unix ms.
        const json::Value painted_gate =
            e2e::ok_of(p.eval("for (let i = 0; i < 2400; ++i) { const f = "
                              "performance.getEntriesByName('first-contentful-paint')[0];"
                              " if (f) return performance.timeOrigin + f.startTime; await new Promise((r) => "
                              "setTimeout(r, 25)); }"
                              " return null"));
        ASSERT_TRUE(painted_gate.is_number()) << "the legal notice was never painted";
        gate.push_back(painted_gate.as_number() - static_cast<double>(p.started_unix_ms()));
        ASSERT_TRUE(p.wait_ready()) << "the interface did not come up";
        run(p, "await until(() => q('.kx-onboarding [data-action=\"onboarding-connect\"]'), 'no onboarding');"
               "q('[data-action=\"onboarding-connect\"]').click();"
               "await until(() => !q('.kx-onboarding'), 'onboarding stays'); return true");
        ASSERT_TRUE(
            run(p, fmt::format("return await h.waitFor('{}', '1m', 'ready', " NUVOR_E2E_PATIENCE ")", kBtc))
                .is_object());
        // The current minute streamed until the pane holds it, then the page's next painted frame.
        const std::int64_t now = e2e::unix_now_ms();
        const std::int64_t minute = now - now % kMinuteMs;
        const double open = world_.serve_minutes_before("BTCUSDT", minute);
        const double close = 40150 + i;
        const kx_model::Bar bar{minute, open, std::max(open, close) + 5, std::min(open, close) - 15,
                                close,  1.5};
        ASSERT_TRUE(push_until(
            [&] {
                world_.binance.ws().broadcast(testkit::BinanceFake::kline_frame("BTCUSDT", "1m", bar, false));
            },
            [&] { return shows(p, kBtc, minute, close); }));
        const json::Value painted = run(
            p, "await new Promise((f) => requestAnimationFrame(() => setTimeout(f, 0))); return Date.now()");
        ASSERT_TRUE(painted.is_number());
        live.push_back(painted.as_number() - static_cast<double>(p.started_unix_ms()));
        p.quit();
    }
    home_ = base;
    using e2e::median;
    std::printf("start to painted legal notice, empty folder:        median %5.0f ms  (%s)\n", median(gate),
                e2e::ms_list(gate).c_str());
    std::printf(
        "start to first live BTCUSDT bar painted, onboarded: median %5.0f ms  %.2fx the notice  (%s)\n",
        median(live), median(live) / median(gate), e2e::ms_list(live).c_str());
}

// Benchmark mode: with NUVOR_E2E_BENCH=<runs> set, a folder with the walk's trade plan holding
// its BTCUSDT position is started that many times, each start after a kill -9 of the one before,
// and each start measures the start to the painted interface beside the start to the plan's card
// live again (the position watched on the live feed); it prints the medians and their ratio.
TEST_F(E2eProduct, BenchRestartAfterAKillToThePlanCardLive) {
    const std::optional<int> bench = e2e::bench_runs();
    if (!bench)
        GTEST_SKIP() << "set NUVOR_E2E_BENCH=<runs> to measure";
    {
        auto p = start(true);
        run(*p,
            "await until(() => q('.kx-onboarding [data-action=\"onboarding-connect\"]'), 'no onboarding');"
            "q('[data-action=\"onboarding-connect\"]').click();"
            "await until(() => !q('.kx-onboarding'), 'onboarding stays'); return true");
        open(*p, kBtc, "1m");
        ASSERT_EQ(json::to_text(save_breakout_plan(*p)), R"("Walk breakout")");
        ASSERT_TRUE(arm(*p));
        ASSERT_TRUE(push_until(
            [&] { btc(kEntry + 100); },
            [&] {
                return p->eval(kPage +
                               "return (await ipc('list_trade_plans', {}))[0].state.stage === 'MANAGING'") ==
                       R"({"ok":true})";
            }));
        p->kill_now();
    }
    // The card reads live once the plan's worker reports the live feed for the position; the
    // Trade Desk and its plans are opened from the side rail as a user would.
    const std::string card_live =
        "if (!q('.kx-desk-tabs')) {"
        " (await until(() => q('.kx-side-rail [aria-label=\"\u4ea4\u6613\u53f0\"]'), 'no rail')).click();"
        " await until(() => q('.kx-desk-tabs'), 'no Trade Desk'); }"
        "if (!q('.kx-plan-status')) await click('.kx-desk-tabs [data-tab=\"plans\"]');"
        "await until(() => q('.kx-plan-status[data-status=\"plan.status.open\"],"
        " .kx-plan-status[data-status=\"plan.status.managing\"]'), 'the card never read live');"
        "return Date.now()";
    std::vector<double> painted;
    std::vector<double> live;
    for (int i = 0; i < *bench; ++i) {
        // The gone program's web and network processes end before the next start.
        ASSERT_TRUE(push_until([] {}, [&] { return !e2e::processes_on(home_); }));
        auto p = start(false);
        const json::Value fcp = e2e::ok_of(
            p->eval("for (let i = 0; i < 2400; ++i) { const f = "
                    "performance.getEntriesByName('first-contentful-paint')[0];"
                    " if (f) return performance.timeOrigin + f.startTime; await new Promise((r) => "
                    "setTimeout(r, 25)); }"
                    " return null"));
        ASSERT_TRUE(fcp.is_number()) << "the interface was never painted";
        painted.push_back(fcp.as_number() - static_cast<double>(p->started_unix_ms()));
        // The stream goes on meanwhile, above the entry, as the market would.
        std::atomic<bool> measured{false};
        std::thread market([&] {
            while (!measured) {
                btc(kEntry + 100);
                std::this_thread::sleep_for(chr::milliseconds(100));
            }
        });
        const json::Value at = e2e::ok_of(p->eval(kPage + card_live));
        measured = true;
        market.join();
        ASSERT_TRUE(at.is_number()) << "the plan's card never read live";
        live.push_back(at.as_number() - static_cast<double>(p->started_unix_ms()));
        p->kill_now();
    }
    using e2e::median;
    std::printf("restart after a kill -9, start to painted interface: median %5.0f ms  (%s)\n",
                median(painted), e2e::ms_list(painted).c_str());
    std::printf(
        "restart after a kill -9, start to the plan card live: median %5.0f ms  %.2fx the paint  (%s)\n",
        median(live), median(live) / median(painted), e2e::ms_list(live).c_str());
}

} // namespace
} // namespace nuvor_desktop::e2e_product_test
