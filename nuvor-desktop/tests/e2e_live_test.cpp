// The live chart end to end: the program's test build under an X server opens AAPL on 5m
// against the loopback Yahoo chart service configured as a custom endpoint, whose live bars
// are polled; the service moves its newest bar and the pane follows within a few polls, its
// status going from waiting to receiving.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "e2e_world.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_model/json.hpp"

namespace nuvor_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;
using e2e::Program;
using e2e::YahooService;

class E2eLive : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-live-home";
        fs::remove_all(home_);
        fs::create_directories(home_);
    }

    // Starts the program, waits for the interface and passes onboarding.
    std::unique_ptr<Program> start() {
        auto p = std::make_unique<Program>(NUVOR_E2E_PROGRAM, home_);
        const bool ready = p->wait_ready();
        EXPECT_TRUE(ready) << "the interface did not come up";
        if (ready)
            p->eval("return await window.__NUVOR_TEST__.passOnboarding(" NUVOR_E2E_PATIENCE ")");
        return p;
    }

    fs::path home_;
};

TEST_F(E2eLive, APolledChartFollowsTheServicesNewestBar) {
    // The service stands where a real one does, in the last session the program's calendar holds
    // (a few minutes ago while one is open): standing at the real time outside a session, from a
    // Saturday's 09:30 to a Monday's, it would serve a daily bar of a weekend day, which that
    // calendar never holds, and the pane would wait for its bars.
    YahooService service(e2e::us_session_moment(e2e::unix_now_ms()));
    const auto five = service.intraday(5);
    ASSERT_FALSE(five.empty());
    auto program = start();
    ASSERT_EQ(program->eval(fmt::format("const s = await window.__NUVOR_TEST__.configureSource('{}', '{}');"
                                        "return s.enabled",
                                        kx_adapters::yahoo::kProviderId, service.base_url())),
              R"({"ok":true})");

    // The pane's feed statuses from the open on, each change once, until it reads live.
    const std::string opened = program->eval(
        "const h = window.__NUVOR_TEST__; const seen = [];"
        "for (let i = 0; ; ++i) { try { h.open('US:NASDAQ:AAPL', '5m'); break; }"
        " catch (e) { if (i > 100) throw e; await new Promise(f => setTimeout(f, 50)); } }"
        "for (const end = performance.now() + " NUVOR_E2E_PATIENCE
        "; performance.now() < end;) { const r = h.pane();"
        " if (r.symbolId === 'US:NASDAQ:AAPL' && r.timeframe === '5m' && seen[seen.length - 1] !== r.status)"
        " seen.push(r.status);"
        " if (r.state === 'ready' && (r.status === 'LIVE' || r.status === 'POLL')) break;"
        " await new Promise(f => setTimeout(f, 10)); }"
        "return [seen, h.pane().last.time, h.pane().last.close]",
        e2e::kStepMs);
    auto reading = json::parse(opened);
    ASSERT_TRUE(reading && reading->find("ok")) << opened;
    const auto& ok = reading->find("ok")->as_array();
    const auto& seen = ok[0].as_array();
    ASSERT_GE(seen.size(), 2u) << opened;
    // Waiting for the first live bar reads as loading; receiving as live.
    EXPECT_EQ(seen[seen.size() - 2].as_string(), "LOADING") << opened;
    const std::string live = seen.back().as_string();
    EXPECT_TRUE(live == "LIVE" || live == "POLL") << opened;
    EXPECT_EQ(static_cast<std::int64_t>(ok[1].as_number()), five.back().time);
    EXPECT_EQ(ok[2].as_number(), five.back().close);
    EXPECT_TRUE(e2e::screenshot(fs::path(NUVOR_SHOT_DIR) / "e2e" / "12-aapl-5m-live.png"));

    // The service moves its newest bar; a few polls (3 s apart) later the pane shows it.
    service.move_newest_close(2.5);
    const double moved = std::round((five.back().close + 2.5) * 100) / 100;
    const std::string followed =
        program->eval(fmt::format("const h = window.__NUVOR_TEST__;"
                                  "for (const end = performance.now() + " NUVOR_E2E_PATIENCE
                                  "; performance.now() < end && h.pane().last.close !== {0};)"
                                  " await new Promise(f => setTimeout(f, 50));"
                                  "const r = h.pane(); return [r.last.time, r.last.close, r.status, r.count]",
                                  moved),
                      e2e::kStepMs);
    auto after = json::parse(followed);
    ASSERT_TRUE(after && after->find("ok")) << followed;
    const auto& now = after->find("ok")->as_array();
    EXPECT_EQ(static_cast<std::int64_t>(now[0].as_number()), five.back().time) << followed;
    EXPECT_EQ(now[1].as_number(), moved) << followed;
    EXPECT_EQ(now[2].as_string(), live) << followed;
    EXPECT_TRUE(e2e::screenshot(fs::path(NUVOR_SHOT_DIR) / "e2e" / "13-aapl-5m-live-moved.png"));
    const int status = program->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
}

} // namespace
} // namespace nuvor_desktop
