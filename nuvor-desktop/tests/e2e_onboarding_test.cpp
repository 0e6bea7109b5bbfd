// A new user reaches data without touching a file: the program's test build starts under an X
// server on an empty data folder, with the built-in sources' public endpoints pointed at
// loopback services (Yahoo on 127.0.0.2 with a TLS price streamer, Binance, Eastmoney). The
// user meets onboarding, connects the three markets with its buttons and sees the first chart,
// opens charts of each market, finds the US source healthy in the data sources manager, and
// sets a proxy that carries the next requests before clearing it. Screenshots of onboarding,
// the first chart, the manager and the proxy dialog go to the build's screenshot folder.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../../kx-adapters/tests/eastmoney_test_util.hpp"
#include "e2e_support.hpp"
#include "kx_model/json.hpp"
#include "testkit/binance_fake.hpp"
#include "testkit/connect_proxy.hpp"
#include "testkit/eastmoney_fake.hpp"
#include "testkit/http_server.hpp"
#include "testkit/yahoo_streamer.hpp"

namespace nuvor_desktop::e2e_onboarding_test {
namespace {

namespace fs = std::filesystem;
namespace json = kx_model::json;
namespace chr = std::chrono;

constexpr std::int64_t kMinuteMs = 60'000;

std::int64_t now_ms() {
    return chr::duration_cast<chr::milliseconds>(chr::system_clock::now().time_since_epoch()).count();
}

fs::path shot(const std::string& name) {
    return fs::path(NUVOR_SHOT_DIR) / "e2e-onboarding" / name;
}

// The BTCUSDT minutes of the Binance service: one day up to the minute the test started.
std::vector<kx_model::Bar> btc_minutes(std::int64_t now) {
    std::vector<kx_model::Bar> out;
    const std::int64_t last = now - now % kMinuteMs;
    for (std::int64_t i = 1439; i >= 0; --i) {
        const std::int64_t t = last - i * kMinuteMs;
        const double close = 40000 + static_cast<double>((t / kMinuteMs) % 97) * 3;
        out.push_back({t, close - 4, close + 9, close - 11, close, 2.5});
    }
    return out;
}

// Waits on the page's state, polling it: `until(f, what)` throws `what` when it has not held
// within the patience.
const std::string kUntil =
    "const until = async (f, what) => { for (const end = performance.now() + " NUVOR_E2E_PATIENCE
    "; performance.now() < end;) {"
    " const v = f(); if (v) return v; await new Promise(r => setTimeout(r, 25)); }"
    " throw new Error(what); };"
    "const q = (s) => document.querySelector(s);";

class E2eOnboarding : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(NUVOR_TEST_SCRATCH_DIR) / "e2e-onboarding-home";
        fs::remove_all(home_);
        fs::create_directories(home_);
        fs::remove_all(shot("x").parent_path());
        binance_.set_klines("BTCUSDT", "1m", minutes_);
        binance_.set_exchange_info(
            R"({"symbols":[{"symbol":"BTCUSDT","status":"TRADING","baseAsset":"BTC","quoteAsset":"USDT"},)"
            R"({"symbol":"ETHUSDT","status":"TRADING","baseAsset":"ETH","quoteAsset":"USDT"}]})");
        const auto today = chr::floor<date::days>(chr::system_clock::now() + chr::hours(8));
        cn_rows_ = em_test::weekday_rows(today - date::days{200}, today, 1000, -1);
        eastmoney_.set_klines("1.600519", 101, 1, cn_rows_);
        eastmoney_.set_klines("1.600519", 101, 0, em_test::weekday_rows(today - date::days{200}, today));
    }

    // The program with the public endpoints of its sources on the loopback services.
    // On the first start (`fresh`) the legal notice comes first, alone, and is pictured.
    std::unique_ptr<e2e::Program> start(bool fresh = false) {
        auto p = std::make_unique<e2e::Program>(
            NUVOR_E2E_PROGRAM, home_,
            e2e::source_environment({yahoo_.base_url(), streamer_.url(), binance_.rest_url(),
                                     binance_.stream_url(), eastmoney_.base_url(), venues_.base_url(),
                                     venues_.base_url(), venues_.base_url(), venues_.base_url()}));
        if (fresh) {
            EXPECT_TRUE(p->wait_legal_notice()) << "an empty folder shows no legal notice first";
            EXPECT_TRUE(e2e::screenshot(*p, shot("0-legal-notice.png")));
        }
        EXPECT_TRUE(p->wait_ready()) << "the interface did not come up";
        return p;
    }

    // Opens a chart in the active pane as its controls do and waits until it is ready; the
    // pane's reading.
    static json::Value open(e2e::Program& p, const std::string& symbol, const std::string& tf) {
        const std::string r =
            p.eval(fmt::format("const h = window.__NUVOR_TEST__; h.open('{0}', '{1}');"
                               "return await h.waitFor('{0}', '{1}', 'ready', " NUVOR_E2E_PATIENCE ");",
                               symbol, tf),
                   e2e::kStepMs);
        EXPECT_NE(r.find("\"ok\""), std::string::npos) << r;
        return e2e::ok_of(r);
    }

    // The statuses as the core lists them: id -> [enabled, endpointUrl].
    static std::string sources(e2e::Program& p) {
        return p.eval("const list = await window.__NUVOR_IPC__.invoke('list_provider_statuses', {});"
                      "return Object.fromEntries(list.map(s => [s.id, [s.enabled, s.endpointUrl]]))");
    }

    // The listing `sources` gives when the providers in `on` are switched on: every source in
    // registration order at its public endpoint (the crypto venues all at one loopback service);
    // the local bridges have none until the user gives theirs.
    std::string listing(const std::set<std::string>& on) const {
        const std::string venue = venues_.base_url();
        const std::pair<const char*, std::optional<std::string>> all[] = {
            {"binance", binance_.rest_url()},
            {"binance-usdm", venue},
            {"binance-coinm", venue},
            {"okx", venue},
            {"okx-swap", venue},
            {"okx-futures", venue},
            {"bitget", venue},
            {"bitget-usdt", venue},
            {"bitget-usdc", venue},
            {"bitget-coin", venue},
            {"us-equities", yahoo_.base_url()},
            {"us-finnhub", "https://finnhub.io"},
            {"us-alpaca", "https://data.alpaca.markets"},
            {"us-eastmoney", eastmoney_.base_url()},
            {"cn-equities", eastmoney_.base_url()},
            {"bridge-crypto", std::nullopt},
            {"bridge-us", std::nullopt},
            {"bridge-cn", std::nullopt}};
        std::string out = R"({"ok":{)";
        for (const auto& [id, endpoint] : all)
            out += fmt::format(R"({}"{}":[{},{}])", out.size() > 7 ? "," : "", id, on.contains(id),
                               endpoint ? fmt::format(R"("{}")", *endpoint) : "null");
        return out + "}}";
    }

    // The chart requests of the Yahoo service for `code`.
    std::size_t yahoo_requests_for(const std::string& code) const {
        const auto targets = yahoo_.chart_targets();
        return static_cast<std::size_t>(
            std::count_if(targets.begin(), targets.end(), [&](const std::string& t) {
                return t.rfind("/v8/finance/chart/" + code + "?", 0) == 0;
            }));
    }

    fs::path home_;
    const std::int64_t started_ = now_ms();
    const std::vector<kx_model::Bar> minutes_ = btc_minutes(started_);
    std::vector<std::string> cn_rows_;
    e2e::YahooService yahoo_{started_, "127.0.0.2"};
    testkit::YahooStreamer streamer_{testkit::YahooStreamer::Tls::On};
    testkit::BinanceFake binance_;
    testkit::EastmoneyFake eastmoney_;
    testkit::HttpServer venues_;
};

TEST_F(E2eOnboarding, ANewUserConnectsThreeMarketsAndReachesData) {
    auto program = start(true);
    ASSERT_TRUE(program->alive());

    {
        SCOPED_TRACE("after the legal notice, onboarding, every market chosen, nothing switched on");
        const std::string shown = program->eval(
            kUntil + "await until(() => q('.kx-app')?.dataset.onboarding === 'open' && q('.kx-onboarding'),"
                     " 'no onboarding');"
                     "return [...document.querySelectorAll('.kx-onboarding [data-market]')]"
                     ".map(c => [c.dataset.market, c.getAttribute('aria-pressed')])");
        EXPECT_EQ(shown, R"({"ok":[["CRYPTO","true"],["US","true"],["CN","true"]]})");
        EXPECT_EQ(sources(*program), listing({}));
        EXPECT_TRUE(e2e::screenshot(*program, shot("1-onboarding.png")));
    }

    {
        SCOPED_TRACE("the user takes the US card off and on again, then connects");
        const std::string connected = program->eval(
            kUntil +
            "const card = q('.kx-onboarding [data-market=\"US\"]');"
            "const label = () => q('[data-action=\"onboarding-connect\"]').textContent;"
            "card.click(); await until(() => card.getAttribute('aria-pressed') === 'false', 'still on');"
            "const two = label();"
            "card.click(); await until(() => card.getAttribute('aria-pressed') === 'true', 'still off');"
            "const three = label();"
            "q('[data-action=\"onboarding-connect\"]').click();"
            "await until(() => q('.kx-app').dataset.onboarding === 'closed' && !q('.kx-onboarding'),"
            " 'onboarding stays');"
            "return [two, three, localStorage.getItem('nuvor.onboarding.dismissed.v1')]");
        // The page speaks Chinese by default.
        EXPECT_EQ(connected, "{\"ok\":[\"\u8fde\u63a5 2 \u4e2a\u5e02\u573a\",\"\u8fde\u63a5 3 "
                             "\u4e2a\u5e02\u573a\",\"1\"]}");
        // Every chosen market's sources are on, at the public endpoints the program was built
        // with: for crypto, Binance spot, Binance USDⓈ-M and OKX spot.
        EXPECT_EQ(sources(*program),
                  listing({"binance", "binance-usdm", "okx", "us-equities", "cn-equities"}));
    }

    {
        SCOPED_TRACE("the first chart: the crypto card's symbol, from the Binance service");
        const std::string first = program->eval("const h = window.__NUVOR_TEST__; const p = h.pane();"
                                                "return [p.symbolId, p.timeframe]");
        ASSERT_EQ(first, R"({"ok":["CRYPTO:BINANCE:BTCUSDT","1m"]})");
        const json::Value chart = open(*program, "CRYPTO:BINANCE:BTCUSDT", "1m");
        EXPECT_TRUE(e2e::screenshot(*program, shot("2-first-chart.png")));
        ASSERT_TRUE(chart.is_object());
        EXPECT_GT(chart.find("count")->as_number(), 100);
        // The pane's newest bar is one of the service's minutes, with its close.
        const auto last_time = static_cast<std::int64_t>(chart.find("last")->find("time")->as_number());
        const auto bar = std::find_if(minutes_.begin(), minutes_.end(),
                                      [&](const kx_model::Bar& b) { return b.time == last_time; });
        ASSERT_NE(bar, minutes_.end()) << json::to_text(chart);
        EXPECT_EQ(chart.find("last")->find("close")->as_number(), bar->close);
        EXPECT_FALSE(binance_.requests().empty());
    }

    {
        SCOPED_TRACE("a US and an A-share chart from their services");
        const json::Value us = open(*program, "US:NASDAQ:AAPL", "1d");
        ASSERT_TRUE(us.is_object());
        EXPECT_EQ(us.find("count")->as_number(), static_cast<double>(yahoo_.daily().size()));
        EXPECT_EQ(us.find("last")->find("close")->as_number(), yahoo_.daily().back().close);
        const json::Value cn = open(*program, "CN:SSE:600519", "1d");
        ASSERT_TRUE(cn.is_object());
        EXPECT_EQ(cn.find("count")->as_number(), static_cast<double>(cn_rows_.size()));
    }

    testkit::ConnectProxy proxy;
    proxy.relay_plain_http(true);
    {
        SCOPED_TRACE("the manager shows the loopback US source healthy");
        const std::string row = program->eval(
            kUntil + "q('.kx-settings-btn').click();"
                     "(await until(() => q('[data-action=\"data-sources\"]'), 'no menu entry')).click();"
                     "const row = await until(() => q('.kx-source-row[data-provider=\"us-equities\"]"
                     "[data-health=\"healthy\"]'), 'no healthy US row');"
                     "return [row.dataset.url, row.querySelector('.kx-source-status').textContent]",
            e2e::kStepMs);
        const json::Value got = e2e::ok_of(row);
        ASSERT_TRUE(got.is_array()) << row;
        EXPECT_EQ(got.as_array().at(0).as_string(), yahoo_.base_url());
        // "Connection check passed", with the latency after it.
        EXPECT_TRUE(
            got.as_array().at(1).as_string().starts_with("\u8fde\u63a5\u68c0\u6d4b\u901a\u8fc7 \u00b7 "))
            << row;
        EXPECT_GE(yahoo_.connection_checks(), 1u);
        EXPECT_TRUE(streamer_.connections() >= 1u);
        EXPECT_TRUE(e2e::screenshot(*program, shot("3-data-sources.png")));
    }

    {
        SCOPED_TRACE("a proxy carries the next requests");
        const std::string applied = program->eval(
            kUntil +
            fmt::format("q('.kx-sources-manager [data-action=\"proxy\"]').click();"
                        "const input = await until(() => q('.kx-proxy-dialog input'), 'no proxy dialog');"
                        "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                        ".set.call(input, '{}');"
                        "input.dispatchEvent(new Event('input', {{bubbles: true}}));"
                        "q('[data-action=\"proxy-apply\"]').click();"
                        "await until(() => q('.kx-proxy-dialog .kx-notice'), 'not applied');"
                        "return input.value",
                        proxy.url()));
        EXPECT_EQ(applied, fmt::format(R"({{"ok":"{}"}})", proxy.url()));
        EXPECT_TRUE(e2e::screenshot(*program, shot("4-proxy-set.png")));
        // Both dialogs closed with Escape; focus goes back to the settings button.
        EXPECT_EQ(program->eval(kUntil +
                                "for (const d of ['.kx-proxy-dialog', '.kx-sources-manager']) {"
                                " document.dispatchEvent(new KeyboardEvent('keydown',"
                                " {key: 'Escape', bubbles: true}));"
                                " await until(() => !q(d), d + ' still open'); }"
                                "return document.activeElement.classList.contains('kx-settings-btn')"),
                  R"({"ok":true})");

        const json::Value msft = open(*program, "US:NASDAQ:MSFT", "1d");
        ASSERT_TRUE(msft.is_object());
        EXPECT_EQ(msft.find("count")->as_number(), static_cast<double>(yahoo_.daily().size()));
        const std::string via = "GET " + yahoo_.base_url() + "/v8/finance/chart/MSFT?";
        const auto heads = proxy.heads();
        EXPECT_TRUE(std::any_of(heads.begin(), heads.end(),
                                [&](const std::string& h) { return h.rfind(via, 0) == 0; }))
            << "the proxy carried no MSFT chart request (" << heads.size() << " requests)";
        EXPECT_GE(yahoo_requests_for("MSFT"), 1u);
    }

    {
        SCOPED_TRACE("the proxy cleared: the next requests go directly");
        EXPECT_EQ(program->eval(kUntil +
                                "q('.kx-settings-btn').click();"
                                "(await until(() => q('[data-action=\"data-sources\"]'),"
                                " 'no menu entry')).click();"
                                "(await until(() => q('.kx-sources-manager [data-action=\"proxy\"]'),"
                                " 'no manager')).click();"
                                "const input = await until(() => q('.kx-proxy-dialog input'), 'no dialog');"
                                "await until(() => input.value !== '', 'the proxy is not shown');"
                                "q('[data-action=\"proxy-direct\"]').click();"
                                "await until(() => input.value === '', 'not cleared');"
                                "for (const d of ['.kx-proxy-dialog', '.kx-sources-manager']) {"
                                " document.dispatchEvent(new KeyboardEvent('keydown',"
                                " {key: 'Escape', bubbles: true}));"
                                " await until(() => !q(d), d + ' still open'); }"
                                "return await window.__NUVOR_IPC__.invoke('get_network_proxy', {})"),
                  R"({"ok":null})");
        const json::Value tsla = open(*program, "US:NASDAQ:TSLA", "1d");
        ASSERT_TRUE(tsla.is_object());
        EXPECT_GE(yahoo_requests_for("TSLA"), 1u);
        const auto heads = proxy.heads();
        EXPECT_TRUE(std::none_of(heads.begin(), heads.end(), [](const std::string& h) {
            return h.find("/v8/finance/chart/TSLA?") != std::string::npos;
        })) << "the TSLA chart request went through the cleared proxy";
    }

    const int status = program->quit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
}

} // namespace
} // namespace nuvor_desktop::e2e_onboarding_test
