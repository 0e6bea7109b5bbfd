// The program as the end-to-end test runs it: the shipped program's start-up and commands, with
// the test build of the interface (its page hook included) and a driver that lets the test run
// scripts in the main window's page. Built only with the tests, never installed.
//
// Driver protocol, one line each way: the test writes to file descriptor 3 either
// "js <script as a JSON string>" (run in the main window), "js@<window label> <script as a JSON
// string>" or "quit"; the program answers each "js" line on file
// descriptor 4 with a JSON string holding the script's JSON result (or "!" and the error
// message). "quit" closes the main window as its close button does. The end of the input
// closes it too.
//
// The built-in sources' public endpoints can be pointed at the test's loopback services
// through these variables, which only the test sets (the shipped program reads none):
//   NUVOR_E2E_YAHOO_CHART     the Yahoo US chart base
//   NUVOR_E2E_YAHOO_STREAM    its price streamer
//   NUVOR_E2E_BINANCE_REST    the Binance spot REST base
//   NUVOR_E2E_BINANCE_STREAM  its spot stream
//   NUVOR_E2E_EASTMONEY       one base for the Eastmoney kline, search and quote hosts
//   NUVOR_E2E_OKX_REST, NUVOR_E2E_BITGET_REST, NUVOR_E2E_BINANCE_USDM_REST,
//   NUVOR_E2E_BINANCE_COINM_REST
//                             the crypto venues' official REST bases
//   NUVOR_E2E_CA_FILE         a CA bundle the streams trust (a loopback TLS service)
//   NUVOR_E2E_RELEASE_API     the base the update check asks for the latest release

#include <cstdlib>
#include <optional>
#include <string>

#include "driver.hpp"
#include "kx_adapters/default_adapters.hpp"
#include "nuvor_desktop/run.hpp"
#include "nuvor_desktop/update_commands.hpp"
#include "nuvor_desktop/updater/update_check.hpp"

namespace nuvor_desktop {
EmbeddedAssets embedded_e2e_ui_assets();
}

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// The construction records with every endpoint the test named.
void point_sources(kx_adapters::DefaultAdapters& records) {
    if (auto v = variable("NUVOR_E2E_YAHOO_CHART"))
        records.yahoo.query = records.finnhub.yahoo.query = *v;
    if (auto v = variable("NUVOR_E2E_YAHOO_STREAM"))
        records.yahoo.stream = *v;
    auto& crypto = records.binance.streams.endpoints;
    if (auto v = variable("NUVOR_E2E_BINANCE_REST"))
        crypto.binance_spot_rest = *v;
    if (auto v = variable("NUVOR_E2E_BINANCE_STREAM"))
        crypto.binance_spot_stream = *v;
    auto& venues = records.venues.streams.endpoints;
    const std::pair<const char*, std::string*> venue_bases[] = {
        {"NUVOR_E2E_OKX_REST", &venues.okx_rest},
        {"NUVOR_E2E_BITGET_REST", &venues.bitget_rest},
        {"NUVOR_E2E_BINANCE_USDM_REST", &venues.binance_usdm_rest},
        {"NUVOR_E2E_BINANCE_COINM_REST", &venues.binance_coinm_rest},
    };
    for (const auto& [name, base] : venue_bases)
        if (auto v = variable(name))
            *base = *v;
    if (auto v = variable("NUVOR_E2E_EASTMONEY"))
        records.eastmoney = records.eastmoney_us.hosts = {*v, *v, *v};
    if (auto v = variable("NUVOR_E2E_CA_FILE")) {
        records.yahoo.stream_ca_file = *v;
        records.finnhub.stream_ca_file = *v;
        records.binance.streams.options.ca_file = *v;
        records.venues.streams.options.ca_file = *v;
    }
}

} // namespace

int main() {
    static nuvor_testing::Driver driver;
    nuvor_desktop::RunOptions options;
    options.assets = nuvor_desktop::embedded_e2e_ui_assets;
    options.adapters = point_sources;
    if (auto base = variable("NUVOR_E2E_RELEASE_API")) {
        options.commands = [base = *base](nuvor_desktop::Dispatcher& dispatcher) {
            nuvor_desktop::updater::UpdateFeed feed;
            feed.api_base = base;
            nuvor_desktop::register_update_commands(dispatcher, std::move(feed));
        };
    }
    options.started = [](nuvor_desktop::DesktopShell& shell) {
        driver.eval = [&shell](const std::string& window, const std::string& script,
                               std::function<void(std::string)> done) {
            shell.eval_js(window, script, std::move(done));
        };
        driver.quit = [&shell] { shell.close_window("main"); };
        nuvor_testing::attach_driver(driver);
    };
    return nuvor_desktop::run(options);
}
