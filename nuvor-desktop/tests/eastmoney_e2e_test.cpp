// A China A-share chart end to end: the program (its test build) starts under an X server on a
// fresh data folder, the page points the China source at a loopback Eastmoney service, and the
// real interface opens SSE:600519 on 1d.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "../../kx-adapters/tests/eastmoney_test_util.hpp"
#include "e2e_support.hpp"
#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_model/json.hpp"
#include "testkit/eastmoney_fake.hpp"

namespace nuvor_desktop {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;
using namespace std::chrono;

TEST(E2eEastmoney, AShareDailyChartOpensInTheRealWindow) {
    const fs::path home = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-eastmoney-home";
    fs::remove_all(home);
    fs::create_directories(home);
    // Daily rows of the weekdays up to today in Shanghai: the newest bar is today's or the last
    // weekday's.
    const auto now = floor<date::days>(system_clock::now() + hours(8));
    const auto rows = em_test::weekday_rows(now - date::days{200}, now);
    testkit::EastmoneyFake service;
    // The chart opens forward-adjusted, in the provider's own basis; one cent below the raw rows.
    service.set_klines("1.600519", 101, 0, rows);
    const auto forward = em_test::weekday_rows(now - date::days{200}, now, 1000, -1);
    service.set_klines("1.600519", 101, 1, forward);

    e2e::Program program(NUVOR_E2E_PROGRAM, home);
    ASSERT_TRUE(program.wait_ready()) << "the interface did not come up";
    EXPECT_EQ(program.eval(fmt::format("const s = await window.__NUVOR_TEST__.configureSource('{}', '{}');"
                                       "return [s.enabled, s.endpointUrl]",
                                       kx_adapters::eastmoney_cn::kProviderId, service.base_url())),
              fmt::format(R"({{"ok":[true,"{}"]}})", service.base_url()));

    const std::string r =
        program.eval("const h = window.__NUVOR_TEST__;"
                     "for (let i = 0; ; ++i) { try { h.open('CN:SSE:600519', '1d'); break; }"
                     " catch (e) { if (i > 100) throw e; await new Promise(f => "
                     "setTimeout(f, 50)); } }"
                     "return await h.waitFor('CN:SSE:600519', '1d', 'ready', " NUVOR_E2E_PATIENCE ");");
    const auto doc = json::parse(r);
    ASSERT_TRUE(doc) << r;
    const json::Value* ok = doc->find("ok");
    ASSERT_TRUE(ok && ok->is_object()) << r;
    const json::Value* count = ok->find("count");
    ASSERT_TRUE(count && count->is_number()) << r;
    EXPECT_EQ(static_cast<std::size_t>(count->as_number()), forward.size()) << r;
    const json::Value* last = ok->find("last");
    ASSERT_TRUE(last && last->find("close")) << r;
    // The newest forward-adjusted row's close: the column after the open.
    std::vector<std::string> cols;
    for (std::size_t at = 0, next = 0; next != std::string::npos; at = next + 1) {
        next = forward.back().find(',', at);
        cols.push_back(forward.back().substr(at, next == std::string::npos ? next : next - at));
    }
    EXPECT_EQ(last->find("close")->as_number(), std::stod(cols.at(2))) << r;
    bool forward_asked = false;
    for (const auto& req : service.requests(testkit::EastmoneyFake::kKlinePath))
        forward_asked = forward_asked || testkit::EastmoneyFake::query_of(req).at("fqt") == "1";
    EXPECT_TRUE(forward_asked);
}

} // namespace
} // namespace nuvor_desktop
