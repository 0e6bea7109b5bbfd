// The whole product as a new user meets it: the program's test build under an X server on an
// empty data folder, every built-in source's public endpoint on one loopback world (Yahoo on
// 127.0.0.2 with its TLS price streamer, Binance spot and its stream, Eastmoney with 600519 in
// three bases). The user accepts the legal notice, connects the three markets in onboarding and
// meets a live BTCUSDT chart; AAPL on 1m follows streamed trades and closes a bar; ETHUSDT on 1m
// is live; 600519 on 1d forward-adjusted shows the service's forward-adjusted prices; a TrendLine
// and a Fib drawn on it are there after a restart and keep their candles in every adjustment; a
// window detached from a RED pane follows the main window's symbol and crosshair, and a drawing
// committed in it reaches the main window; a watchlist group of AAPL, ETHUSDT and 600519 shows
// each service's live quote and sorts by the day's change.
// Each step ends with a screenshot in the build's screenshots/e2e-product folder.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "e2e_world.hpp"
#include "kx_model/json.hpp"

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

fs::path shot(const std::string& name) {
    return fs::path(NUVOR_SHOT_DIR) / "e2e-product" / name;
}

// The poll prelude, the page hook as `h`, `q` for an element and `buffer()` for the active
// pane's bars as the engine holds them.
const std::string kPage = std::string(e2e::kPagePoll) +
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
        fs::remove_all(shot("x").parent_path());
    }

    // The program on the walk's folder; a first start pictures the legal notice it shows alone.
    std::unique_ptr<e2e::Program> start(bool fresh) {
        auto p = std::make_unique<e2e::Program>(NUVOR_E2E_PROGRAM, home_, world_.environment());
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
            const std::int64_t now = e2e::unix_now_ms();
            m = now - now % kMinuteMs;
            const double base = world_.serve_minutes_before(code, m);
            return kx_model::Bar{m, base, std::max(base, c) + 5, std::min(base, c) - 15, c, volume};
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
    e2e::World world_{e2e::unix_now_ms()};
};

TEST_F(E2eProduct, ANewUserMeetsEveryMarketLiveAndDrawingsThatKeepTheirCandles) {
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

    const int status = program->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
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

} // namespace
} // namespace nuvor_desktop::e2e_product_test
