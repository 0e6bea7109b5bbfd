// A detached chart window end to end: the program (its test build, with the page hook) starts
// under an X server with the US source pointed at a loopback Yahoo chart service; the main
// window's layout menu opens the active chart in a window of its own, which loads that chart,
// is listed, shows a drawing preview in the main window, and is closed from the menu, whereupon
// its clean-up withdraws the preview in the main window. Screenshots show both windows, then the
// main window alone.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "kx_adapters/yahoo/adapter.hpp"

namespace nuvor_desktop::e2e_windows_test {
namespace {

namespace fs = std::filesystem;
using e2e::Program;
using namespace std::chrono;

constexpr const char* kAapl = "US:NASDAQ:AAPL";

// Polls `f` in the page every 25 ms; throws `what` when it has not held within the patience.
constexpr const char* kUntil =
    "const until = async (f, what) => { for (const end = performance.now() + " NUVOR_E2E_PATIENCE
    "; performance.now() < end;) {"
    " const v = await f(); if (v) return v; await new Promise(r => setTimeout(r, 25)); }"
    " throw new Error(what); };"
    "const ipc = (c, a) => window.__NUVOR_IPC__.invoke(c, a);";

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(E2eWindows, DetachedWindowOpensLoadsItsChartAndIsCleanedUpOnClose) {
    const fs::path home = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-windows-home";
    const fs::path shots = fs::path(NUVOR_SHOT_DIR) / "e2e-windows";
    fs::remove_all(home);
    fs::remove_all(shots);
    fs::create_directories(home);
    e2e::YahooService service(e2e::unix_now_ms());
    Program program(NUVOR_E2E_PROGRAM, home);
    ASSERT_TRUE(e2e::wait_window_ready(program, "main")) << "the interface did not come up";
    const std::string onboarding =
        program.eval("return await window.__NUVOR_TEST__.passOnboarding(" NUVOR_E2E_PATIENCE ")");
    ASSERT_TRUE(onboarding == R"({"ok":"passed"})" || onboarding == R"({"ok":"none"})") << onboarding;
    ASSERT_EQ(program.eval(fmt::format("const s = await window.__NUVOR_TEST__.configureSource('{}', '{}');"
                                       "return s.enabled",
                                       kx_adapters::yahoo::kProviderId, service.base_url())),
              R"({"ok":true})");
    ASSERT_EQ(program.eval(fmt::format("const h = window.__NUVOR_TEST__; h.open('{}', '1d');"
                                       "return (await h.waitFor('{}', '1d', 'ready', " NUVOR_E2E_PATIENCE
                                       ")).count > 0",
                                       kAapl, kAapl),
                           e2e::kStepMs),
              R"({"ok":true})");

    // The layout menu's "new window" opens the active chart in a detached window.
    EXPECT_EQ(
        program.eval(std::string(kUntil) +
                         "document.querySelector('.kx-layout-btn').click();"
                         "(await until(() => document.querySelector('[data-action=\"detach\"]'),"
                         " 'no detach entry')).click();"
                         "const ws = await until(async () => { const w = await ipc('list_open_windows', {});"
                         " return w.length === 2 && w; }, 'no second window');"
                         "return ws.map(w => [w.label, w.isMain])",
                     e2e::kStepMs),
        R"({"ok":[["main",true],["kx-win-1",false]]})");

    // The new window shows the chart of its start URL and names itself after it.
    ASSERT_TRUE(e2e::wait_window_ready(program, "kx-win-1"))
        << "the detached window's interface did not come up";
    EXPECT_EQ(
        program.eval(fmt::format("const h = window.__NUVOR_TEST__;"
                                 "const r = await h.waitFor('{}', '1d', 'ready', " NUVOR_E2E_PATIENCE ");"
                                 "return [new URLSearchParams(location.search).get('windowId'),"
                                 " r.symbolId, r.timeframe, r.count > 0]",
                                 kAapl),
                     e2e::kStepMs, "kx-win-1"),
        fmt::format(R"({{"ok":["kx-win-1","{}","1d",true]}})", kAapl));
    EXPECT_EQ(program.eval(std::string(kUntil) +
                           "return await until(async () => { const w = await ipc('list_open_windows', {});"
                           " return w[1]?.title === 'Nuvor \u2014 AAPL (1d)'; }, 'not retitled')"),
              R"({"ok":true})");
    EXPECT_TRUE(e2e::screenshot(shots / "1-detached-window-open.png"));

    // A preview from the detached window's pane reaches the main window.
    const std::string drawing =
        read_text(std::string(NUVOR_TESTDATA_DIR) + "/drawings/trendline_measurement.canonical.json");
    ASSERT_FALSE(drawing.empty());
    EXPECT_EQ(program.eval(fmt::format("const pane = window.__NUVOR_TEST__.pane().paneId;"
                                       "return await window.__NUVOR_IPC__.invoke('publish_drawing_preview',"
                                       " {{sourceWindowId: 'kx-win-1', sourcePaneId: pane, drawing: {}}})",
                                       drawing),
                           e2e::kStepMs, "kx-win-1"),
              R"({"ok":null})");
    const std::string events = "const seen = () => window.__NUVOR_TEST__.drawingEvents()"
                               ".map(e => [e.type, e.sourceWindowId, e.drawing?.id ?? e.drawingId]);";
    EXPECT_EQ(program.eval(std::string(kUntil) + events +
                           "return await until(() => seen().length === 1 && seen(), 'no preview')"),
              R"({"ok":[["DrawingPreview","kx-win-1","trend-1"]]})");

    // Closed with its button in the main window's layout menu: the menu and the shell's list lose
    // it, and its clean-up withdraws its preview.
    EXPECT_EQ(
        program.eval(std::string(kUntil) + events +
                     "const row = () => document.querySelector('.kx-layout-menu [data-window=\"kx-win-1\"]');"
                     "if (!row()) document.querySelector('.kx-layout-btn').click();"
                     "(await until(() => row()?.querySelector('[data-action=\"close-window\"]'),"
                     " 'no close button')).click();"
                     "await until(() => !row(), 'still in the menu');"
                     "const ws = await until(async () => { const w = await ipc('list_open_windows', {});"
                     " return w.length === 1 && w; }, 'still open');"
                     "await until(() => seen().length === 2, 'no clean-up');"
                     "return [ws.map(w => w.label), seen()[1]]"),
        R"({"ok":[["main"],["DrawingPreviewCleared","kx-win-1","trend-1"]]})");
    // Its sync-bus subscription has gone with it.
    EXPECT_EQ(
        program.eval(std::string(kUntil) +
                     "return (await until(async () => { const s = await window.__NUVOR_TEST__.runtimeStats();"
                     " return s.syncBusReceivers === 1 && s; }, 'receiver left')).syncBusReceivers"),
        R"({"ok":1})");
    EXPECT_EQ(
        program.eval("return await window.__NUVOR_IPC__.invoke('close_detached_window', {label: 'main'})"
                     ".then(() => 'closed', e => String(e?.message ?? e))"),
        R"({"ok":"cannot close main window via close_detached_window"})");
    EXPECT_TRUE(e2e::screenshot(shots / "2-detached-window-closed.png"));
    const int status = program.quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
} // namespace nuvor_desktop::e2e_windows_test
