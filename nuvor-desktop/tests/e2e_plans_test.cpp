// Trade plans end to end: the program's test build under an X server with Binance spot on the
// loopback Binance service (a market that never closes, so the walk passes on any day). The
// user writes a plan in the editor from "New Trade Plan" and saves it; its card reads armed;
// live bars of the service cross the entry: the Trade Desk's alerts and the banner show the
// signal, opening it puts the plan's chart on the pane, and the journal lists the trade. After
// a restart the plan and its journal entry are still there and no second signal fires.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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

// An hour of BTCUSDT minutes up to the one the test started in, all below the entry.
std::vector<kx_model::Bar> btc_minutes(std::int64_t now) {
    std::vector<kx_model::Bar> out;
    const std::int64_t last = now - now % kMinuteMs;
    for (std::int64_t i = 59; i >= 0; --i)
        out.push_back({last - i * kMinuteMs, kBase - 5, kBase + 5, kBase - 15, kBase, 1.5});
    return out;
}

// The page's helpers: `q` finds an element, `set` changes a field as typing or choosing does.
const std::string kPage = std::string(e2e::kPagePoll) +
                          "const q = (s) => document.querySelector(s);"
                          "const set = (el, v) => { const proto = el.tagName === 'SELECT' ?"
                          " HTMLSelectElement.prototype : HTMLInputElement.prototype;"
                          " Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);"
                          " el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input',"
                          " {bubbles: true})); };";

class E2ePlans : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-plans-home";
        fs::remove_all(home_);
        fs::create_directories(home_);
        binance_.set_klines("BTCUSDT", "1m", btc_minutes(e2e::unix_now_ms()));
        binance_.set_exchange_info(
            R"({"symbols":[{"symbol":"BTCUSDT","status":"TRADING","baseAsset":"BTC","quoteAsset":"USDT"}]})");
    }

    std::unique_ptr<e2e::Program> start() {
        auto env = e2e::source_environment({{}, {}, binance_.rest_url(), binance_.stream_url(), {}});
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
    bool push_until(e2e::Program& p, double close, const std::string& check) {
        for (const auto end = chr::steady_clock::now() + chr::milliseconds(e2e::kPatienceMs);
             chr::steady_clock::now() < end;) {
            const std::int64_t now = e2e::unix_now_ms();
            const kx_model::Bar bar{now - now % kMinuteMs, kBase, close + 5, kBase - 15, close, 2.5};
            binance_.ws().broadcast(testkit::BinanceFake::kline_frame("BTCUSDT", "1m", bar, false));
            if (p.eval(kPage + check) == R"({"ok":true})")
                return true;
            std::this_thread::sleep_for(chr::milliseconds(250));
        }
        return false;
    }

    // Presses the card's pause / resume button and waits until the card reads `after` (its
    // status when paused, else the button's text once resumed).
    std::string toggle(e2e::Program& p, const std::string& after) {
        return p.eval(kPage +
                      "q('.kx-desk-tabs [data-tab=\"plans\"]').click();"
                      "(await until(() => q('.kx-plan-toggle'), 'no card')).click();"
                      "await until(() => q('.kx-plan-status').textContent === '" +
                      after + "' || q('.kx-plan-toggle').textContent === '" + after +
                      "', 'the card reads ' + q('.kx-plan-status').textContent);"
                      "return true");
    }

    fs::path home_;
    testkit::BinanceFake binance_;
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
                    "q('.kx-side-panel [data-tab=\"journal\"]').click();"
                    "await until(() => q('[data-entry]'), 'no journal entry');"
                    "const entries = await ipc('list_journal_entries', {limit: 200});"
                    "return [alert, banner.startsWith('\u505a\u591a\u9996\u4ed3 \u00b7 E2E breakout'),"
                    " entries.length, entries[0].executions[0].role, window.__NUVOR_TEST__.pane().symbolId]");
        EXPECT_EQ(shown, R"({"ok":["ENTRY",true,1,"ENTRY","CRYPTO:BINANCE:BTCUSDT"]})");
        EXPECT_TRUE(e2e::screenshot(fs::path(NUVOR_SHOT_DIR) / "e2e" / "31-plan-signal-journal.png"));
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
                               fmt::format("const plans = await ipc('list_trade_plans', {{}});"
                                           "return plans.length === 1 && plans[0].state.stage === 'MANAGING'"
                                           " && plans[0].evaluatedMs > {}",
                                           restarted)))
            << program->eval(kPage + "const p = (await ipc('list_trade_plans', {}))[0];"
                                     "return [p.feedStatus, p.evaluatedMs, p.state.stage]");
        const std::string after =
            program->eval(kPage + "const signals = await ipc('list_plan_signals', {before: null});"
                                  "const entries = await ipc('list_journal_entries', {limit: 200});"
                                  "return [signals.length, entries.length]");
        EXPECT_EQ(after, R"({"ok":[1,1]})");
        EXPECT_EQ(toggle(*program, "\u5df2\u6682\u505c"), R"({"ok":true})");
        status = program->quit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
    }
}

} // namespace
} // namespace nuvor_desktop::e2e_plans_test
