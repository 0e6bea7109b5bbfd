// End-to-end: a user adds their own local bridge in the real program under Xvfb. In the Data
// Sources manager, "+ Add custom API" on the crypto page takes the bridge's loopback address and a
// token; Nuvor probes it, recognises a local bridge, switches the crypto bridge on there and says
// so, and the bridge is listed on the Local Bridge page. The bridge is a loopback service that
// answers the bridge's own protocol and sees the token on every request.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "kx_model/json.hpp"
#include "testkit/bridge_fake.hpp"

namespace nuvor_desktop::e2e_bridge_test {
namespace {

namespace e2e = nuvor_desktop::e2e;
namespace fs = std::filesystem;
namespace json = kx_model::json;
using testkit::BridgeFake;

constexpr const char* kToken = "bridge-e2e-token";

std::string script(const std::string& body) {
    return std::string(e2e::kPagePoll) + e2e::kPageFields + body;
}

TEST(E2eBridge, AddCustomApiRecognisesALocalBridgeAndSwitchesItOn) {
    const fs::path home = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-bridge-home";
    const fs::path shots = fs::path(NUVOR_SHOT_DIR) / "e2e-bridge";
    fs::remove_all(home);
    fs::create_directories(home);
    fs::remove_all(shots);
    fs::create_directories(shots);

    BridgeFake bridge;
    bridge.set(BridgeFake::kSymbolsPath,
               BridgeFake::symbols_json({BridgeFake::entry("CRYPTO:BRIDGE:DEMOUSDT", "Demo / USDT")}));

    e2e::Program program(NUVOR_E2E_PROGRAM, home, e2e::source_environment({}));
    ASSERT_TRUE(program.wait_ready()) << "the interface did not come up";
    const std::string passed =
        program.eval("return await window.__NUVOR_TEST__.passOnboarding(" NUVOR_E2E_PATIENCE ")");
    EXPECT_TRUE(passed == R"({"ok":"passed"})" || passed == R"({"ok":"none"})") << passed;
    // The texts below are the English ones.
    ASSERT_EQ(program.eval(script(e2e::kSwitchToEnglish)), R"({"ok":"en"})");

    const std::string added = program.eval(script(
        fmt::format("await click('.kx-settings-btn');"
                    "await click('.kx-settings-menu [data-action=\"data-sources\"]');"
                    "await click('[data-name=\"sources-page\"] [data-value=\"CRYPTO\"]');"
                    "await click('.kx-sources-manager [data-action=\"add-api\"]');"
                    "await until(() => $('.kx-add-api [name=\"endpointUrl\"]'), 'no dialog');"
                    "put('.kx-add-api [name=\"endpointUrl\"]', '{}');"
                    "put('.kx-add-api [name=\"apiKey\"]', '{}');"
                    "await click('.kx-add-api [data-action=\"add-api-save\"]');"
                    "const notice = await until(() => $('.kx-sources-manager [data-notice]'), 'no notice');"
                    "await click('[data-name=\"sources-page\"] [data-value=\"BRIDGE\"]');"
                    "const row = await until(() => $('.kx-source-row[data-provider=\"bridge-crypto\"]'),"
                    " 'no bridge row');"
                    "return [notice.textContent, row.textContent.includes('{}'),"
                    " document.body.innerHTML.includes('{}')];",
                    bridge.base_url(), kToken, bridge.base_url(), kToken)));
    EXPECT_EQ(added,
              fmt::format(R"({{"ok":["Enabled the Localhost Bridge (Python / AkShare / Custom) market )"
                          R"(API.",true,false]}})"))
        << "the bridge is named, listed at its address, and its token stays out of the page";
    EXPECT_TRUE(e2e::screenshot(shots / "bridge-added.png"));

    // Detection asked the bridge for its crypto symbols with the token, and the switched-on bridge
    // keeps sending it.
    const auto asked = bridge.requests(BridgeFake::kSymbolsPath);
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(BridgeFake::query_of(asked.front()).find("market=CRYPTO"), std::string::npos);
    for (const auto& r : asked)
        EXPECT_EQ(r.header("Authorization").value_or(""), fmt::format("Bearer {}", kToken)) << r.target;
    EXPECT_EQ(program.quit(), 0);
}

} // namespace
} // namespace nuvor_desktop::e2e_bridge_test
