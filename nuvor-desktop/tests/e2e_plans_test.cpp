// Trade plans end to end: the program's test build under an X server with Binance spot on the
// loopback Binance service (a market that never closes, so the walk passes on any day). The
// user writes a plan in the editor from "New Trade Plan" and saves it; its card reads armed;
// live bars of the service cross the entry: the Trade Desk's alerts and the banner show the
// signal, opening it puts the plan's chart with its marker on the pane, and the journal lists
// the trade, whose review is saved and exported to the Downloads folder. A second plan comes
// from a LongPosition drawing, and its stop dragged on the chart is saved with its revision.
// After a restart the plans, the moved stop, the journal entry and its review are still there
// and no second signal fires.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "kx_model/json.hpp"
#include "testkit/binance_fake.hpp"

namespace nuvor_desktop::e2e_plans_test {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;
namespace chr = std::chrono;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr double kBase = 40105;
constexpr double kEntry = 40200;
// The position drawing's levels: above every price the walk pushes while its plan is on, so
// that plan never enters.
constexpr double kPosEntry = 40450;
constexpr double kPosTarget = 40650;
constexpr double kPosStop = 40400;
constexpr double kMovedStop = 40380;

// An hour of BTCUSDT minutes up to the one the test started in, all below the entry.
std::vector<kx_model::Bar> btc_minutes(std::int64_t now) {
    std::vector<kx_model::Bar> out;
    const std::int64_t last = now - now % kMinuteMs;
    for (std::int64_t i = 59; i >= 0; --i)
        out.push_back({last - i * kMinuteMs, kBase - 5, kBase + 5, kBase - 15, kBase, 1.5});
    return out;
}

// The page's helpers: `q` finds an element, `set` changes a field as typing or choosing does.
const std::string kPage =
    std::string(e2e::kPagePoll) +
    "const q = (s) => document.querySelector(s);"
    "const set = (el, v) => { const proto = el.tagName === 'SELECT' ?"
    " HTMLSelectElement.prototype : HTMLInputElement.prototype;"
    " Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);"
    " el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input',"
    " {bubbles: true})); };"
    "const setText = (el, v) => {"
    " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, v);"
    " el.dispatchEvent(new Event('input', {bubbles: true})); };"
    // The active pane's engine; its price y and plot x in page pixels.
    "const engine = () => q('.kx-pane.active .kx-pane-plot').__kxEngine;"
    "const yOf = (p) => { const e = engine(), m = e.mainPane();"
    " return e.canvases[3].getBoundingClientRect().top + m.top + m.scale.priceToY(p); };";

class E2ePlans : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-plans-home";
        fs::remove_all(home_);
        fs::create_directories(home_ / "config");
        // The user's Downloads folder, where the review's export goes.
        std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        served_ = btc_minutes(e2e::unix_now_ms());
        binance_.set_klines("BTCUSDT", "1m", served_);
        binance_.set_exchange_info(
            R"({"symbols":[{"symbol":"BTCUSDT","status":"TRADING","baseAsset":"BTC","quoteAsset":"USDT"}]})");
    }

    std::unique_ptr<e2e::Program> start() {
        auto env = e2e::source_environment({{}, {}, binance_.rest_url(), binance_.stream_url(), {}});
        env.emplace_back("XDG_CONFIG_HOME", (home_ / "config").string());
        auto p = std::make_unique<e2e::Program>(NUVOR_E2E_PROGRAM, home_, env);
        EXPECT_TRUE(p->wait_ready()) << "the interface did not come up";
        return p;
    }

    // Opens BTCUSDT 1m on the active pane and waits until it is ready.
    std::string open_chart(e2e::Program& p) {
        return p.eval(kPage +
                          "const h = window.__NUVOR_TEST__;"
                          "for (let i = 0; ; ++i) { try { h.open('CRYPTO:BINANCE:BTCUSDT', '1m'); break; }"
                          " catch (e) { if (i > 100) throw e; await new Promise(f => setTimeout(f, 50)); } }"
                          "await until(() => h.pane().state === 'ready' && h.pane().count > 0, 'no chart');"
                          "return h.pane().last.close",
                      e2e::kStepMs);
    }

    // Pushes a forming bar of the current minute at `close` on the stream, again and again
    // until the page's `check` reads true: the stream may be replaced while the hub settles.
    // As the exchange does, a minute that ends is closed on the stream and served by the REST
    // klines from then on, so that a restart later in the walk finds no gap in the history.
    bool push_until(e2e::Program& p, double close, const std::string& check) {
        for (const auto end = chr::steady_clock::now() + chr::milliseconds(e2e::kPatienceMs);
             chr::steady_clock::now() < end;) {
            const std::int64_t now = e2e::unix_now_ms();
            const kx_model::Bar bar{now - now % kMinuteMs, kBase, close + 5, kBase - 15, close, 2.5};
            serve_minutes_before(bar);
            binance_.ws().broadcast(testkit::BinanceFake::kline_frame("BTCUSDT", "1m", bar, false));
            if (p.eval(kPage + check) == R"({"ok":true})")
                return true;
            std::this_thread::sleep_for(chr::milliseconds(250));
        }
        return false;
    }

    // Closes the minutes before `bar` that the REST klines do not hold yet: the last bar pushed
    // as it stood, and flat minutes at its close for any the walk pushed nothing in.
    void serve_minutes_before(const kx_model::Bar& bar) {
        if (forming_ && forming_->time < bar.time) {
            binance_.ws().broadcast(testkit::BinanceFake::kline_frame("BTCUSDT", "1m", *forming_, true));
            if (served_.back().time < forming_->time)
                served_.push_back(*forming_);
        }
        const double last = served_.back().close;
        for (std::int64_t t = served_.back().time + kMinuteMs; t < bar.time; t += kMinuteMs)
            served_.push_back({t, last, last, last, last, 0.5});
        binance_.set_klines("BTCUSDT", "1m", served_);
        forming_ = bar;
    }

    // Presses the pause / resume button of the card of the plan named `name` and waits until
    // the card reads `after` (its status when paused, else the button's text once resumed).
    std::string toggle(e2e::Program& p, const std::string& after, const std::string& name = "E2E breakout") {
        return p.eval(
            kPage +
            "q('.kx-desk-tabs [data-tab=\"plans\"]').click();"
            "const card = () => [...document.querySelectorAll('.kx-plan-card')]"
            ".find((c) => c.querySelector('.kx-plan-card-name').textContent === '" +
            name +
            "');"
            "(await until(() => card() && card().querySelector('.kx-plan-toggle'), 'no card')).click();"
            "await until(() => card().querySelector('.kx-plan-status').textContent === '" +
            after + "' || card().querySelector('.kx-plan-toggle').textContent === '" + after +
            "', 'the card reads ' + card().querySelector('.kx-plan-status').textContent);"
            "return true");
    }

    // The stored plan named `name`, read through the core: [revision, enabled, stop level to
    // the nearest ten (a drag places it within a pixel's worth of prices)].
    std::string plan_of(e2e::Program& p, const std::string& name) {
        return p.eval(kPage + "const v = (await ipc('list_trade_plans', {})).find((x) => x.plan.name === '" +
                      name +
                      "'); return [v.revision, v.plan.enabled, Math.round(v.plan.stopLoss.value / 10) * 10]");
    }

    fs::path home_;
    testkit::BinanceFake binance_;
    std::vector<kx_model::Bar> served_;    // the REST klines, oldest first
    std::optional<kx_model::Bar> forming_; // the last bar pushed on the stream
};

TEST_F(E2ePlans, APlanWrittenInTheEditorSignalsOnLiveBarsAndReachesTheJournalOnce) {
    auto program = start();
    program->eval("return await window.__NUVOR_TEST__.passOnboarding(" NUVOR_E2E_PATIENCE ")");
    ASSERT_EQ(program->eval("const s = await window.__NUVOR_TEST__.configureSource('binance', '" +
                            binance_.rest_url() + "'); return s.enabled"),
              R"({"ok":true})");
    ASSERT_EQ(open_chart(*program), fmt::format(R"({{"ok":{}}})", kBase));

    {
        SCOPED_TRACE("the editor from \"New Trade Plan\": above the entry, saved");
        const std::string saved = program->eval(
            kPage +
            "q('.kx-new-plan-btn').click();"
            "await until(() => q('.kx-plan-editor [data-field=\"entry-price\"]'), 'no editor');"
            "set(q('[data-field=\"entry-cmp\"]'), 'GT');"
            "set(q('[data-field=\"entry-price\"]'), '" +
            fmt::format("{}", kEntry) +
            "');"
            "set(q('[data-field=\"name\"]'), 'E2E breakout');"
            "q('[data-action=\"addTp\"]').click();"
            "await until(() => q('[data-field=\"tp0-price\"]'), 'no target');"
            "q('[data-action=\"save\"]').click();"
            "await until(() => q('.kx-plan-alert') && q('.kx-plan-alert').textContent !== '', 'no answer');"
            "const text = q('.kx-plan-alert').textContent;"
            "const plans = await ipc('list_trade_plans', {});"
            "return [text, plans.length, plans[0].plan.name, plans[0].plan.logic.type, "
            "plans[0].plan.logic.right]");
        // The page speaks Chinese by default.
        EXPECT_EQ(
            saved,
            "{\"ok\":[\"\u8ba1\u5212\u5df2\u4fdd\u5b58\",1,\"E2E breakout\",\"GT\",{\"value\":40200}]}");
        EXPECT_TRUE(e2e::screenshot(fs::path(NUVOR_SHOT_DIR) / "e2e" / "30-plan-editor-saved.png"));
    }

    {
        SCOPED_TRACE("the Trade Desk: the card reads armed");
        const std::string opened =
            program->eval(kPage + "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));"
                                  "await until(() => !q('.kx-plan-editor'), 'the editor stays');"
                                  "q('.kx-side-rail [aria-label=\"\u4ea4\u6613\u53f0\"]').click();"
                                  "await until(() => q('.kx-plan-status'), 'no card');"
                                  "return true");
        EXPECT_EQ(opened, R"({"ok":true})");
        // Armed once the plan's worker hears the market: bars below the entry keep coming.
        EXPECT_TRUE(push_until(*program, kBase + 10,
                               "return q('.kx-plan-status').textContent === '\u7b49\u5f85\u5165\u573a'"))
            << program->eval(kPage + "return q('.kx-plan-status').textContent");
    }

    {
        SCOPED_TRACE("live bars cross the entry: the alert, the banner and the journal");
        EXPECT_TRUE(push_until(
            *program, kEntry + 100,
            "return !!q('.kx-plan-banner') && (await ipc('list_plan_signals', {before: null})).length > 0"));
        const std::string shown = program->eval(
            kPage + "q('.kx-side-panel [data-tab=\"alerts\"]').click();"
                    "await until(() => q('.kx-plan-alerts li'), 'no alert listed');"
                    "const alert = q('.kx-plan-alerts li').dataset.kind;"
                    "const banner = q('.kx-plan-banner-open').textContent;"
                    "q('.kx-plan-banner-open').click();"
                    "await until(() => q('.kx-rule-chart') && q('.kx-rule-chart').dataset.marks === '1',"
                    " 'no marker of the signal on the chart');"
                    "q('.kx-side-panel [data-tab=\"journal\"]').click();"
                    "await until(() => q('[data-entry]'), 'no journal entry');"
                    "const entries = await ipc('list_journal_entries', {limit: 200});"
                    "return [alert, banner.startsWith('\u505a\u591a\u9996\u4ed3 \u00b7 E2E breakout'),"
                    " entries.length, entries[0].executions[0].role, window.__NUVOR_TEST__.pane().symbolId]");
        EXPECT_EQ(shown, R"({"ok":["ENTRY",true,1,"ENTRY","CRYPTO:BINANCE:BTCUSDT"]})");
        EXPECT_TRUE(e2e::screenshot(fs::path(NUVOR_SHOT_DIR) / "e2e" / "31-plan-signal-journal.png"));
    }

    {
        SCOPED_TRACE("the trade's review: saved, and exported through the Downloads folder");
        const std::string exported = program->eval(
            kPage + "(await until(() => q('[data-entry] button'), 'no entry')).click();"
                    "await until(() => q('.kx-review'), 'no review');"
                    "const texts = [...document.querySelectorAll('.kx-review textarea')];"
                    "setText(texts[texts.length - 1], 'E2E review note');"
                    "q('.kx-review [data-action=\"save\"]').click();"
                    "await until(async () => (await ipc('list_journal_entries', {limit: 200}))[0].notes"
                    " === 'E2E review note', 'the review was not saved');"
                    "q('.kx-review [data-action=\"exportJson\"]').click();"
                    "const note = await until(() => q('.kx-review .kx-plan-note button') &&"
                    " q('.kx-review .kx-plan-note'), 'no file saved');"
                    "return note.firstChild.textContent.replace(/^\u5df2\u4fdd\u5b58\u5230 /, '')");
        const json::Value path = e2e::ok_of(exported);
        ASSERT_TRUE(path.is_string()) << exported;
        // A file of the user's Downloads folder holding the review's export document.
        const fs::path file = path.as_string();
        EXPECT_EQ(file.parent_path().filename(), "Downloads") << file;
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        const auto doc = json::parse(text.str());
        ASSERT_TRUE(doc.has_value()) << text.str();
        const json::Value* schema = doc->find("schema");
        ASSERT_TRUE(schema && schema->is_string()) << text.str();
        EXPECT_EQ(schema->as_string(), "nuvor.ai-review.v1");
        const json::Value* trades = doc->find("trades");
        ASSERT_TRUE(trades && trades->is_array() && trades->as_array().size() == 1) << text.str();
        const json::Value* reflection = trades->as_array()[0].find("reflection");
        const json::Value* notes = reflection ? reflection->find("notes") : nullptr;
        ASSERT_TRUE(notes && notes->is_string()) << text.str();
        EXPECT_EQ(notes->as_string(), "E2E review note");
        EXPECT_EQ(program->eval(kPage +
                                "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));"
                                "await until(() => !q('.kx-review'), 'the review stays'); return true"),
                  R"({"ok":true})");
    }

    int position_revision = 0;
    {
        SCOPED_TRACE(
            "a plan from a LongPosition drawing; its stop dragged on the chart, saved with its revision");
        // The main scale is held over the position's prices, so that the drawing and the plan's
        // lines are on the plot. The plan takes the drawing's levels as the drawing stores them.
        const std::string made = program->eval(
            kPage +
            fmt::format(
                "const h = window.__NUVOR_TEST__;"
                "const s = engine().mainPane().scale; s.holdRange(); s.bottom = 40000; s.top = 40800;"
                "engine().invalidate(15);"
                "const last = h.pane().last.time;"
                "const id = await h.draw('LongPosition', [{{time: last - 20 * 60000, price: {0}}},"
                " {{time: last - 5 * 60000, price: {1}}}, {{time: last - 5 * 60000, price: {2}}}]);"
                "const [entry, target, stop] = h.drawings().stored.find((d) => d.id === id)"
                ".anchors.map((a) => a.price);"
                "const near = (a, b) => Math.abs(a - b) < 0.01;"
                "h.select(id);"
                "(await until(() => q('[data-action=\"planFromPosition\"]'), 'no plan item')).click();"
                "await until(() => q('.kx-plan-editor [data-field=\"name\"]'), 'no editor');"
                "set(q('[data-field=\"name\"]'), 'E2E position');"
                "q('[data-action=\"save\"]').click();"
                "await until(() => q('.kx-plan-alert') && q('.kx-plan-alert').textContent !== '', 'no "
                "answer');"
                "const text = q('.kx-plan-alert').textContent;"
                "document.dispatchEvent(new KeyboardEvent('keydown', {{key: 'Escape'}}));"
                "const v = (await ipc('list_trade_plans', {{}})).find((x) => x.plan.name === 'E2E position');"
                "return [text, v.plan.side, v.plan.logic.type, near(v.plan.logic.right.value, entry),"
                " near(v.plan.stopLoss.value, stop), near(v.plan.takeProfits[0].level.value, target),"
                " v.plan.takeProfits[0].sizeMode, Math.abs(entry - {0}) < 5, v.revision]",
                kPosEntry, kPosTarget, kPosStop));
        const json::Value got = e2e::ok_of(made);
        ASSERT_TRUE(got.is_array() && got.as_array().size() == 9) << made;
        position_revision = static_cast<int>(got.as_array()[8].as_number());
        EXPECT_EQ(made, fmt::format(
                            "{{\"ok\":[\"\u8ba1\u5212\u5df2\u4fdd\u5b58\",\"LONG\",\"TOUCH\",true,true,true,"
                            "\"REMAINING\",true,{}]}}",
                            position_revision));

        // The stop's line, taken right of the drawing and the bars, and moved to the new stop.
        const std::string dragged = program->eval(
            kPage +
            fmt::format(
                "window.__NUVOR_TEST__.select(null);"
                "await until(() => !q('.kx-plan-editor') && engine().planPlugin.lines.some("
                " (l) => l.label === 'SL \u00b7 E2E position'), 'no stop line');"
                "const line = engine().planPlugin.lines.find((l) => l.label === 'SL \u00b7 E2E position');"
                "const input = engine().canvases[3]; const r = input.getBoundingClientRect();"
                "const x = r.left + engine().plotWidth - 30;"
                "const at = (y, buttons) => ({{clientX: x, clientY: y, pointerId: 1, pointerType: 'mouse',"
                " isPrimary: true, bubbles: true, cancelable: true, button: 0, buttons}});"
                "const from = yOf(line.price), to = yOf({0});"
                "input.dispatchEvent(new PointerEvent('pointermove', at(from, 0)));"
                "input.dispatchEvent(new PointerEvent('pointerdown', at(from, 1)));"
                "for (let i = 1; i <= 6; ++i) input.dispatchEvent(new PointerEvent('pointermove',"
                " at(from + (to - from) * i / 6, 1)));"
                "input.dispatchEvent(new PointerEvent('pointerup', at(to, 0)));"
                "const toast = await until(() => q('.kx-toast') && q('.kx-toast').textContent.startsWith("
                " 'E2E position \u00b7 \u6b62\u635f \u2192 ') && q('.kx-toast'), 'no toast of the move');"
                "await until(async () => (await ipc('list_trade_plans', {{}})).find("
                " (x) => x.plan.name === 'E2E position').revision === {1}, 'not saved');"
                "return Math.abs(Number(toast.textContent.split('\u2192 ')[1]) - {0}) < 3",
                kMovedStop, position_revision + 1));
        EXPECT_EQ(dragged, R"({"ok":true})");
        EXPECT_EQ(plan_of(*program, "E2E position"),
                  fmt::format(R"({{"ok":[{},true,{}]}})", position_revision + 1, kMovedStop));
        EXPECT_TRUE(e2e::screenshot(fs::path(NUVOR_SHOT_DIR) / "e2e" / "32-plan-from-position.png"));
        // Paused from its card: it stays off after the restart.
        EXPECT_EQ(toggle(*program, "\u5df2\u6682\u505c", "E2E position"), R"({"ok":true})");
    }

    // Paused from its card, the plan has no worker when the program ends.
    EXPECT_EQ(toggle(*program, "\u5df2\u6682\u505c"), R"({"ok":true})");
    int status = program->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;

    {
        SCOPED_TRACE("after a restart: the plan, its signal and its entry, and no second signal");
        program = start();
        ASSERT_EQ(open_chart(*program).rfind(R"({"ok":)", 0), 0u);
        // Resumed from its card: the managed plan is watched again.
        EXPECT_EQ(program->eval(kPage + "q('.kx-side-rail [aria-label=\"\u4ea4\u6613\u53f0\"]').click();"
                                        "await until(() => q('.kx-plan-toggle'), 'no card'); return true"),
                  R"({"ok":true})");
        EXPECT_EQ(toggle(*program, "\u6682\u505c"), R"({"ok":true})");
        // A live bar above the entry again, evaluated by the plan's worker after the restart:
        // the managed plan (its target far above) fires no second entry.
        const std::int64_t restarted = e2e::unix_now_ms();
        EXPECT_TRUE(push_until(*program, kEntry + 150,
                               fmt::format("const p = (await ipc('list_trade_plans', {{}}))"
                                           ".find((x) => x.plan.name === 'E2E breakout');"
                                           "return p.state.stage === 'MANAGING' && p.evaluatedMs > {}",
                                           restarted)))
            << program->eval(kPage + "const p = (await ipc('list_trade_plans', {}))"
                                     ".find((x) => x.plan.name === 'E2E breakout');"
                                     "return [p.feedStatus, p.evaluatedMs, p.state.stage]");
        const std::string after =
            program->eval(kPage + "const signals = await ipc('list_plan_signals', {before: null});"
                                  "const entries = await ipc('list_journal_entries', {limit: 200});"
                                  "return [signals.length, entries.length]");
        EXPECT_EQ(after, R"({"ok":[1,1]})");
        // The position's plan paused with its moved stop, and the trade's review.
        EXPECT_EQ(plan_of(*program, "E2E position"),
                  fmt::format(R"({{"ok":[{},false,{}]}})", position_revision + 2, kMovedStop));
        EXPECT_EQ(program->eval(kPage + "return (await ipc('list_journal_entries', {limit: 200}))[0].notes"),
                  R"({"ok":"E2E review note"})");
        EXPECT_EQ(toggle(*program, "\u5df2\u6682\u505c"), R"({"ok":true})");
        status = program->quit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
    }
}

} // namespace
} // namespace nuvor_desktop::e2e_plans_test
