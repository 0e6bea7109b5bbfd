// Drawings end to end: the program (its test build, with the page hook) starts under an X server
// with the US source pointed at a loopback Yahoo chart service whose AAPL history has one 2:1
// split. A TrendLine and a Fib are drawn by pointer on candles before the split on AAPL 1d without
// adjustment; the core lists them, they come back after a restart on the same folder, they stay
// on their candles when the chart switches to forward adjustment (which halves those candles),
// and a drawing committed in the main window reaches a detached window of the symbol. Screenshots
// show the chart before and after the switch and both windows.
//
// A second walk draws across the split: the core answers a US chart with dated bases built from
// the stored corporate actions, so a TrendLine with one anchor on each side of the split keeps
// both candles from NONE to QFQ and back, and so does one stored before, on a chart that answered
// a plain factor (its factor 1 and identity basis).

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_model/json.hpp"

namespace nuvor_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;
using e2e::Program;

constexpr const char* kAapl = "US:NASDAQ:AAPL";

// The poll prelude with the page hook as `h`.
const std::string kUntil = std::string(e2e::kPagePoll) + "const h = window.__NUVOR_TEST__;";

// Starts the program on `home` and shows AAPL 1d with `adjustment` in the active pane; null, with
// the step that failed and what the page said reported, when it could not.
std::unique_ptr<Program> start(const fs::path& home, const e2e::YahooService& service,
                               const std::string& adjustment) {
    auto program = std::make_unique<Program>(NUVOR_E2E_PROGRAM, home);
    if (!program->wait_ready()) {
        ADD_FAILURE() << "the interface did not come up";
        return nullptr;
    }
    const std::string onboarding =
        program->eval("return await window.__NUVOR_TEST__.passOnboarding(" NUVOR_E2E_PATIENCE ")");
    if (onboarding != R"({"ok":"passed"})" && onboarding != R"({"ok":"none"})") {
        ADD_FAILURE() << "onboarding: " << onboarding;
        return nullptr;
    }
    const std::string configured =
        program->eval(fmt::format("const s = await window.__NUVOR_TEST__.configureSource('{}', '{}');"
                                  "return s.enabled",
                                  kx_adapters::yahoo::kProviderId, service.base_url()));
    if (configured != R"({"ok":true})") {
        ADD_FAILURE() << "configuring the source: " << configured;
        return nullptr;
    }
    const std::string shown =
        program->eval(fmt::format("{} h.open('{}', '1d'); h.setAdjustment('{}');"
                                  "const r = await h.waitFor('{}', '1d', 'ready', " NUVOR_E2E_PATIENCE ");"
                                  "await until(() => h.drawings().ready, 'drawings not ready');"
                                  "return r.count > 0",
                                  kUntil, kAapl, adjustment, kAapl),
                      e2e::kStepMs);
    if (shown != R"({"ok":true})") {
        ADD_FAILURE() << "showing AAPL 1d: " << shown;
        return nullptr;
    }
    return program;
}

// The drawings that the core lists for AAPL: [kind, [[time, price], …]] each, oldest first.
std::string listed(Program& p) {
    return p.eval(fmt::format("{} const l = await ipc('list_drawings', {{symbolId: '{}'}});"
                              "return l.map(d => [d.kind, d.anchors.map(a => [a.utcMs, a.price])])",
                              kUntil, kAapl));
}

// The array of an {"ok": […]} reply (empty for anything else).
const json::Array& ok_array(const json::Value& v) {
    static const json::Array none;
    const json::Value* ok = v.find("ok");
    return ok && ok->is_array() ? ok->as_array() : none;
}

// A bar time as the page gives it.
std::int64_t time_of(const json::Value& v) {
    return v.is_number() ? static_cast<std::int64_t>(v.as_number()) : -1;
}

json::Value parsed(const std::string& text) {
    auto doc = json::parse(text);
    return doc ? std::move(*doc) : json::Value();
}

// An empty folder at `path`.
fs::path fresh_dir(const fs::path& path) {
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

// The service's daily bars with a split two for one 30 bars ago: without
// adjustment the older bars stand at twice their price.
const std::vector<e2e::FixtureBar>& split_history(e2e::YahooService& service) {
    const auto& daily = service.daily();
    service.add_split(daily[daily.size() - 30].time, 2, 1);
    return daily;
}

TEST(E2eDrawings, StoredSurviveARestartStayOnTheirCandlesAcrossASplitAndReachADetachedWindow) {
    const fs::path home = fresh_dir(fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-drawings-home");
    const fs::path shots = fresh_dir(fs::path(NUVOR_SHOT_DIR) / "e2e-drawings");
    e2e::YahooService service(e2e::unix_now_ms());
    const auto& daily = split_history(service);
    const std::size_t n = daily.size();
    ASSERT_GT(n, 60u);
    const std::int64_t trend0 = daily[n - 45].time;
    const std::int64_t trend1 = daily[n - 31].time; // the last bar before the split
    const std::int64_t fib0 = daily[n - 50].time;
    const std::int64_t fib1 = daily[n - 36].time;

    std::string stored;
    {
        auto program = start(home, service, "NONE");
        ASSERT_TRUE(program) << "AAPL 1d did not come up";
        // The split shows without adjustment: the older candle at twice the fixture's price.
        EXPECT_EQ(program->eval(
                      fmt::format("return Math.round(window.__NUVOR_TEST__.candle({}).close * 100)", trend0)),
                  fmt::format(R"({{"ok":{}}})", std::lround(daily[n - 45].close * 200)));
        // A TrendLine from one close to another, a Fib from a high to a low.
        const std::string drawn = program->eval(fmt::format(
            "{0} const c = (t) => h.candle(t);"
            "const a = await h.draw('TrendLine', [{{time: {1}, price: c({1}).close}},"
            " {{time: {2}, price: c({2}).close}}]);"
            "const b = await h.draw('Fib', [{{time: {3}, price: c({3}).high}},"
            " {{time: {4}, price: c({4}).low}}]);"
            "await until(async () => (await ipc('list_drawings', {{symbolId: '{5}'}})).length === 2,"
            " 'not stored');"
            "return [a !== b, h.drawings().stored.map(d => d.kind)]",
            kUntil, trend0, trend1, fib0, fib1, kAapl));
        ASSERT_EQ(drawn, R"({"ok":[true,["TrendLine","Fib"]]})");
        stored = listed(*program);
        // Each anchor sits on its bar: the TrendLine on the two closes, the Fib on a high and a low.
        const json::Value list = parsed(stored);
        const auto& drawings = ok_array(list);
        ASSERT_EQ(drawings.size(), 2u) << stored;
        const auto anchor = [&](std::size_t d, std::size_t a) {
            return drawings[d].as_array()[1].as_array()[a];
        };
        EXPECT_EQ(time_of(anchor(0, 0).as_array()[0]), trend0);
        EXPECT_EQ(time_of(anchor(0, 1).as_array()[0]), trend1);
        EXPECT_EQ(time_of(anchor(1, 0).as_array()[0]), fib0);
        EXPECT_EQ(time_of(anchor(1, 1).as_array()[0]), fib1);
        EXPECT_NEAR(anchor(0, 0).as_array()[1].as_number(), 2 * daily[n - 45].close, 1e-6);
        EXPECT_NEAR(anchor(0, 1).as_array()[1].as_number(), 2 * daily[n - 31].close, 1e-6);
        EXPECT_NEAR(anchor(1, 0).as_array()[1].as_number(), 2 * daily[n - 50].high, 1e-6);
        EXPECT_NEAR(anchor(1, 1).as_array()[1].as_number(), 2 * daily[n - 36].low, 1e-6);
        EXPECT_TRUE(e2e::screenshot(shots / "1-aapl-1d-none.png"));
        const int status = program->quit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    auto program = start(home, service, "NONE");
    ASSERT_TRUE(program) << "AAPL 1d did not come up after the restart";
    // Listed again by the core and loaded into the pane after the restart.
    EXPECT_EQ(listed(*program), stored);
    EXPECT_EQ(
        program->eval(kUntil +
                      "return (await until(() => h.drawings().stored.length === 2 && h.drawings().stored,"
                      " 'not loaded')).map(d => d.kind)"),
        R"({"ok":["TrendLine","Fib"]})");

    // Without adjustment each anchor is drawn at its stored price: over its candle's close, the
    // TrendLine gives 1 and 1.
    const std::string none = program->eval(e2e::drawings_reading("true"));
    const json::Value before = parsed(none);
    ASSERT_EQ(ok_array(before).size(), 2u) << none;
    const auto ratio = [](const json::Value& r, std::size_t d, std::size_t a) {
        const json::Value& v = ok_array(r)[d].as_array()[1].as_array()[a].as_array()[2];
        return v.is_number() ? v.as_number() : std::nan("");
    };
    EXPECT_NEAR(ratio(before, 0, 0), 1.0, 1e-9) << none;
    EXPECT_NEAR(ratio(before, 0, 1), 1.0, 1e-9) << none;

    // Forward adjustment halves the candles before the split: every anchor keeps its bar and its
    // price's relation to that bar's candle.
    EXPECT_EQ(
        program->eval(fmt::format("{} h.setAdjustment('QFQ');"
                                  "const r = await h.waitFor('{}', '1d', 'ready', " NUVOR_E2E_PATIENCE ");"
                                  "return Math.round(h.candle({}).close * 100)",
                                  kUntil, kAapl, trend0),
                      e2e::kStepMs),
        fmt::format(R"({{"ok":{}}})", std::lround(daily[n - 45].close * 100)));
    const std::string qfq = program->eval(e2e::drawings_reading("Math.abs(r[0][1][0][2] - 1) < 1e-6"));
    const json::Value after = parsed(qfq);
    ASSERT_EQ(ok_array(after).size(), 2u) << qfq;
    for (std::size_t d = 0; d < 2; ++d) {
        const auto& was = ok_array(before)[d].as_array();
        const auto& now = ok_array(after)[d].as_array();
        EXPECT_EQ(now[0].as_string(), was[0].as_string());
        for (std::size_t a = 0; a < 2; ++a) {
            const auto& x = now[1].as_array()[a].as_array();
            EXPECT_EQ(time_of(x[0]), time_of(was[1].as_array()[a].as_array()[0])) << qfq;
            EXPECT_TRUE(x[1].as_bool()) << "anchor off the bars: " << qfq;
            EXPECT_NEAR(x[2].as_number(), ratio(before, d, a), 1e-4)
                << "drawing " << d << " anchor " << a << "\nNONE " << none << "\nQFQ " << qfq;
        }
    }
    EXPECT_TRUE(e2e::screenshot(shots / "2-aapl-1d-qfq.png"));

    // A detached window of the chart loads the drawings; one committed in the main window reaches it.
    EXPECT_EQ(
        program->eval(kUntil +
                          "document.querySelector('.kx-layout-btn').click();"
                          "(await until(() => document.querySelector('[data-action=\"detach\"]'),"
                          " 'no detach entry')).click();"
                          "const ws = await until(async () => { const w = await ipc('list_open_windows', {});"
                          " return w.length === 2 && w; }, 'no second window');"
                          "return ws[1].label",
                      e2e::kStepMs),
        R"({"ok":"kx-win-1"})");
    ASSERT_TRUE(e2e::wait_window_ready(*program, "kx-win-1"))
        << "the detached window's interface did not come up";
    EXPECT_EQ(program->eval(fmt::format("{} await h.waitFor('{}', '1d', 'ready', " NUVOR_E2E_PATIENCE ");"
                                        "return (await until(() => h.drawings().stored.length === 2"
                                        " && h.drawings().stored, 'not loaded')).map(d => d.kind)",
                                        kUntil, kAapl),
                            e2e::kStepMs, "kx-win-1"),
              R"({"ok":["TrendLine","Fib"]})");
    const std::string added =
        program->eval(fmt::format("{0} const c = (t) => h.candle(t);"
                                  "return await h.draw('TrendLine', [{{time: {1}, price: c({1}).low}},"
                                  " {{time: {2}, price: c({2}).high}}])",
                                  kUntil, daily[n - 25].time, daily[n - 5].time));
    ASSERT_EQ(added.rfind(R"({"ok":")", 0), 0u) << added;
    const std::string id = added.substr(7, added.size() - 9);
    EXPECT_EQ(program->eval(
                  fmt::format("{} const d = await until(() => h.drawings().stored.find(x => x.id === '{}'),"
                              " 'no commit'); const e = h.drawingEvents().find(x =>"
                              " x.type === 'DrawingCommitted' && x.action?.drawing?.id === '{}');"
                              "return [d.kind, h.drawings().stored.length, e?.sourceWindowId ?? null]",
                              kUntil, id, id),
                  e2e::kStepMs, "kx-win-1"),
              R"({"ok":["TrendLine",3,"main"]})");
    EXPECT_TRUE(e2e::screenshot(shots / "3-detached-window.png"));
    const int status = program->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Every anchor of every drawing of a reading: on a bar, and at `ratio` times that bar's close.
void expect_on_closes(const json::Value& r, const std::string& text) {
    ASSERT_FALSE(ok_array(r).empty()) << text;
    for (const auto& d : ok_array(r))
        for (const auto& x : d.as_array()[1].as_array()) {
            const auto& a = x.as_array();
            EXPECT_TRUE(a[1].as_bool()) << "anchor off the bars: " << text;
            EXPECT_TRUE(a[2].is_number() && std::abs(a[2].as_number() - 1.0) < 1e-4) << text;
        }
}

TEST(E2eDrawings, ATrendLineAcrossASplitKeepsBothCandlesUnderEveryAdjustment) {
    const fs::path home = fresh_dir(fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-drawings-split-home");
    const fs::path shots = fresh_dir(fs::path(NUVOR_SHOT_DIR) / "e2e-drawings-split");
    e2e::YahooService service(e2e::unix_now_ms());
    const auto& daily = split_history(service);
    const std::size_t n = daily.size();
    ASSERT_GT(n, 60u);
    const std::int64_t drawn0 = daily[n - 40].time;
    const std::int64_t drawn1 = daily[n - 20].time;
    const std::int64_t old0 = daily[n - 45].time;
    const std::int64_t old1 = daily[n - 10].time;

    auto program = start(home, service, "NONE");
    ASSERT_TRUE(program) << "AAPL 1d did not come up";
    // One TrendLine stored as a plain-factor chart stored them: its prices the unadjusted closes,
    // factor 1 and the identity basis; one drawn now by pointer on two unadjusted closes.
    const std::string drawn = program->eval(fmt::format(
        "{0} const c = (t) => h.candle(t);"
        "await ipc('upsert_drawing', {{drawing: {{id: 'stored-before', symbolId: '{1}', kind: 'TrendLine',"
        " anchors: [{{utcMs: {2}, price: c({2}).close}}, {{utcMs: {3}, price: c({3}).close}}],"
        " scaleMode: 'LINEAR', adjBaseline: 1.0, nativeBasis: {{scale: 1.0, offset: 0.0}},"
        " visibleTimeframes: [], style: {{color: '#f59e0b', lineWidth: 1.0}}, locked: false,"
        " hidden: false, revision: 1}}}});"
        "await until(() => h.drawings().stored.length === 1, 'the stored drawing did not arrive');"
        "await h.draw('TrendLine', [{{time: {4}, price: c({4}).close}}, {{time: {5}, price: c({5}).close}}]);"
        "await until(async () => (await ipc('list_drawings', {{symbolId: '{1}'}})).length === 2,"
        " 'not stored');"
        "return h.drawings().stored.map(d => d.kind)",
        kUntil, kAapl, old0, old1, drawn0, drawn1));
    ASSERT_EQ(drawn, R"({"ok":["TrendLine","TrendLine"]})");
    const char* all_on = "r.length === 2 && r.every(d => d[1].every(a => a[1] && Math.abs(a[2] - 1) < 1e-6))";
    const std::string none = program->eval(e2e::drawings_reading(all_on));
    expect_on_closes(parsed(none), none);

    // Forward adjustment halves the candles before the split and keeps the later ones.
    for (const char* mode : {"QFQ", "NONE"}) {
        const int unadjusted = std::string_view(mode) == "NONE" ? 2 : 1;
        EXPECT_EQ(program->eval(
                      fmt::format("{} h.setAdjustment('{}');"
                                  "const r = await h.waitFor('{}', '1d', 'ready', " NUVOR_E2E_PATIENCE ");"
                                  "return Math.round(h.candle({}).close * 100)",
                                  kUntil, mode, kAapl, old0),
                      e2e::kStepMs),
                  fmt::format(R"({{"ok":{}}})", std::lround(daily[n - 45].close * 100 * unadjusted)));
        const std::string shown = program->eval(e2e::drawings_reading(all_on));
        SCOPED_TRACE(mode);
        expect_on_closes(parsed(shown), shown);
        EXPECT_TRUE(e2e::screenshot(shots / fmt::format("aapl-1d-{}.png", mode)));
    }
    const int status = program->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace nuvor_desktop
