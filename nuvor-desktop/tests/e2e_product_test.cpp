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
// the entry, and no secret reaches the programs' standard error or the database unsealed; a
// backup exported into Downloads and imported by a second program on a fresh folder, after a new
// dividend moved the forward basis, brings the watchlists, layouts, plans, journal and drawings
// (on the same candles) and leaves the push channels and keys behind.
// Each step ends with a screenshot in the build's screenshots/e2e-product folder.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include <fmt/format.h>

#include "e2e_product_backup.hpp"
#include "e2e_product_fixture.hpp"

namespace nuvor_desktop::e2e_product_test {
namespace {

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

    {
        SCOPED_TRACE("9. a backup carried to a fresh folder under a moved forward basis");
        const fs::path fresh = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-product-fresh-home";
        fs::remove_all(fresh);
        fs::create_directories(fresh);
        // The dividend goes ex ten sessions back, after the candles the drawings sit on.
        e2e::backup_to_a_fresh_folder({*program,
                                       home_,
                                       world_,
                                       fresh,
                                       shot("x").parent_path(),
                                       {kSecret},
                                       errors_,
                                       {world_.cn_days.size() - 10, 1500}});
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

} // namespace
} // namespace nuvor_desktop::e2e_product_test
