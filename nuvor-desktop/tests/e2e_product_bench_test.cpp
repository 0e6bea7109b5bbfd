// The product walk's benchmark modes (not timed tests): with NUVOR_E2E_BENCH=<runs> set, the
// start on an empty folder to the first live BTCUSDT bar beside the painted legal notice, and the
// restart after a kill -9 to the plan card live beside the painted interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e_product_fixture.hpp"

namespace nuvor_desktop::e2e_product_test {
namespace {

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
