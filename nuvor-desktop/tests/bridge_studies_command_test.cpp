// fetch_bridge_studies through the dispatcher over a real database and a loopback bridge: which
// configuration serves a symbol, the request the bridge receives, the quiet outcomes (no bridge,
// bridge down, 404, 405) beside the failing ones, the loopback rule before any request, and a
// client that no proxy and no environment reaches.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden_support.hpp"
#include "kx_adapters/proxy.hpp"
#include "nuvor_desktop/bridge_studies/fetch.hpp"
#include "settings_support.hpp"
#include "testkit/bridge_fake.hpp"
#include "testkit/connect_proxy.hpp"

namespace nuvor_desktop::bridge_studies {
namespace {

using settingstest::text_of;
using testkit::BridgeFake;
using testkit::HttpReply;

// Writes provider configurations straight into the database, runs the studies command and compares
// its reply with what a fake bridge on loopback recorded. The configuration is read again on each
// fetch, so a test can change it between two calls. Three results are told apart: the disabled
// reply when no enabled configuration serves the symbol's market, the quiet reply when one does
// but there is nothing to show, and a rejection with its text. Request counts matter as much as
// replies, since several rules must hold before anything is sent.
constexpr std::string_view kPath = BridgeFake::kStudiesPath;
// The null endpoint sets this apart from the quiet reply, which names the bridge that was chosen.
constexpr const char* kDisabled = R"({"enabled":false,"endpoint":null,"studies":[],"markers":[]})";

// Doubled braces are fmt's escape for literal ones. The endpoint goes in without JSON escaping and
// must be given in its cleaned form, without outer spaces or trailing slashes, because replies are
// compared as whole text.
std::string quiet(std::string_view endpoint) {
    return fmt::format(R"({{"enabled":true,"endpoint":"{}","studies":[],"markers":[]}})", endpoint);
}

// to_text adds the quotes and escapes, so a tab inside a symbol still gives valid JSON; that is
// why the placeholders stand without quotes.
std::string args(std::string_view symbol, std::string_view timeframe = "1d") {
    return fmt::format(R"({{"symbol":{},"timeframe":{}}})", kx_model::json::to_text(std::string(symbol)),
                       kx_model::json::to_text(std::string(timeframe)));
}

class BridgeStudiesCommand : public ::testing::Test {
protected:
    void SetUp() override { h.open({}); }

    // Stores the record directly instead of going through a settings command, so padded, blank or
    // refused values reach the fetch as written. A second call for the same provider replaces its
    // record.
    void configure(std::string provider_id, bool enabled, std::optional<std::string> endpoint,
                   std::optional<std::string> key = std::nullopt) {
        kx_storage::ProviderConfigRecord r;
        r.provider_id = std::move(provider_id);
        r.enabled = enabled;
        r.endpoint_url = std::move(endpoint);
        r.api_key = std::move(key);
        ASSERT_TRUE(h.state->sqlite->upsert_provider_config(r));
    }
    IpcReply fetch(std::string_view symbol = "US:NASDAQ:AAPL", std::string_view timeframe = "1d") {
        return h.call("fetch_bridge_studies", args(symbol, timeframe));
    }
    // Counts requests to the studies path alone. Tests that must see requests to other paths as
    // well ask bridge.server() instead.
    std::size_t asked() const { return bridge.requests(kPath).size(); }

    settingstest::SettingsHarness h;
    BridgeFake bridge;
};

// One fake answers for all three markets, so the request count, and not the endpoint, shows that a
// configuration was used.
TEST_F(BridgeStudiesCommand, OnlyAnEnabledConfigurationOfTheMarketsBridgeIsAsked) {
    bridge.set(kPath, R"({"studies":[],"markers":[]})");
    EXPECT_EQ(fetch().body, kDisabled);
    // None of these serves a US symbol: the right provider is off, and the two that are on have
    // other ids. The crypto symbol has no configuration at all yet.
    configure("bridge-us", false, bridge.base_url());
    configure("bridge-cn", true, bridge.base_url());
    configure("localhost-bridge", true, bridge.base_url());
    EXPECT_EQ(fetch().body, kDisabled);
    EXPECT_EQ(fetch("CRYPTO:BINANCE:BTCUSDT").body, kDisabled);
    EXPECT_EQ(asked(), 0u);

    // The CN record stored above was usable all along; it took a CN symbol to select it.
    EXPECT_EQ(fetch("CN:SSE:600000").body, quiet(bridge.base_url()));
    configure("bridge-us", true, bridge.base_url());
    configure("bridge-crypto", true, bridge.base_url());
    EXPECT_EQ(fetch().body, quiet(bridge.base_url()));
    EXPECT_EQ(fetch("CRYPTO:BINANCE:BTCUSDT").body, quiet(bridge.base_url()));
    // One request each for the CN, US and crypto symbols; the disabled replies before them added
    // none.
    EXPECT_EQ(asked(), 3u);
}

TEST_F(BridgeStudiesCommand, TheRequestCarriesTheCanonicalSymbolTheTrimmedTimeframeAndTheKey) {
    // Spaces and all three slashes must go before the path is appended, or the target would not be
    // the plain studies path. The key loses its spaces and its tab as well.
    configure("bridge-us", true, "  " + bridge.base_url() + "///  ", "  secret-token \t");
    bridge.set(kPath, "{}");
    // The symbol is trimmed and its exchange and code put in upper case before it is sent. The
    // market gets no such help: a lower-case one is refused in a later test.
    EXPECT_EQ(fetch(" US:nasdaq:aapl\t", " 1d ").body, quiet(bridge.base_url()));
    configure("bridge-us", true, bridge.base_url() + "/base/", " ");
    // An empty timeframe is passed on as an empty query value; only a missing one is refused.
    EXPECT_EQ(fetch("US:NASDAQ:AAPL", "").body, quiet(bridge.base_url() + "/base"));

    const auto requests = bridge.requests(kPath);
    // The second fetch went to /base/studies and so does not count under this path.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(BridgeFake::query_of(requests[0]), "symbol=US%3ANASDAQ%3AAAPL&timeframe=1d");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[0].header("User-Agent"), "Nuvor-Bridge-Studies/0.1");
    // The path of the endpoint stays in front; a key of spaces sends no Authorization.
    const auto all = bridge.server().requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].target, "/base/studies?symbol=US%3ANASDAQ%3AAAPL&timeframe=");
    EXPECT_EQ(all[1].header("Authorization"), std::nullopt);
}

// A bridge that answers 404 or 405 is treated as one without studies and stays quiet, while other
// unusable answers are reported, so that a broken bridge is not mistaken for an empty one.
TEST_F(BridgeStudiesCommand, QuietAndFailingOutcomesByWhatTheBridgeAnswers) {
    struct Case {
        const char* name;
        HttpReply reply;
        std::string expected; // the reply's JSON, or the rejection's text
        bool ok;
    };
    const std::string endpoint = bridge.base_url();
    // An empty body, a wrong shape and a 204 share this text, since each has a success status and
    // fails in decoding.
    const std::string decoding = "Invalid /studies JSON: error decoding response body";
    const Case cases[] = {
        {"404", BridgeFake::status(404), quiet(endpoint), true},
        {"405", BridgeFake::status(405), quiet(endpoint), true},
        {"302", BridgeFake::status(302), "Bridge /studies HTTP 302 Found", false},
        {"500", BridgeFake::status(500), "Bridge /studies HTTP 500 Internal Server Error", false},
        {"429", BridgeFake::status(429, 3), "Bridge /studies HTTP 429 Too Many Requests", false},
        {"empty body", HttpReply::json(""), decoding, false},
        {"array of numbers", HttpReply::json("[1,2]"), decoding, false},
        {"overlay without id", HttpReply::json(R"({"studies":[{"name":"n"}]})"), decoding, false},
        {"204", HttpReply::json("", 204), decoding, false},
        {"oversized", BridgeFake::oversized(kMaxStudiesBody + 1),
         fmt::format("Invalid /studies JSON: response body exceeds {} bytes", kMaxStudiesBody), false},
    };
    configure("bridge-us", true, endpoint);
    std::size_t sent = 0;
    for (const Case& c : cases) {
        // The prepared reply is used up by the next request, so each case starts clean on the same
        // bridge.
        bridge.fail_next(kPath, c.reply);
        const IpcReply reply = fetch();
        EXPECT_EQ(reply.ok, c.ok) << c.name << ": " << reply.body;
        EXPECT_EQ(c.ok ? reply.body : text_of(reply), c.expected) << c.name;
        // One request each: a redirect is not followed, nothing is retried.
        EXPECT_EQ(asked(), ++sent) << c.name;
    }
}

TEST_F(BridgeStudiesCommand, ABridgeThatIsDownGivesEmptyStudies) {
    std::string endpoint;
    {
        // The inner scope destroys the fake at once: its address remains well formed, but nothing
        // listens there any more.
        BridgeFake gone;
        endpoint = gone.base_url();
    }
    configure("bridge-us", true, endpoint);
    EXPECT_EQ(fetch().body, quiet(endpoint));
}

TEST_F(BridgeStudiesCommand, ABlankEndpointFallsBackToTheDefaultLoopbackBridge) {
    for (std::optional<std::string> blank :
         {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
        configure("bridge-us", true, blank);
        const IpcReply reply = fetch();
        // Whatever listens on the default port (normally nothing), the endpoint is the default.
        auto parsed = kx_model::json::parse(reply.body);
        // Either outcome is accepted because another program may hold the port. If the call fails,
        // it must be over the answer and not over the configuration, hence the check that the text
        // does not start with that prefix.
        if (reply.ok) {
            EXPECT_EQ(parsed->find("endpoint")->as_string(), "http://127.0.0.1:8787") << reply.body;
        } else {
            EXPECT_NE(text_of(reply).rfind("invalid provider configuration", 0), 0u) << reply.body;
        }
    }
}

TEST_F(BridgeStudiesCommand, TheTimeOutBeforeTheHeadIsQuietWhileOneDuringTheBodyFails) {
    configure("bridge-us", true, bridge.base_url());
    // Calls the fetch function directly, because the command offers no way to pass a time limit;
    // 300 ms keeps the test short.
    const auto fetch_within = [&](std::chrono::milliseconds limit) {
        return kx_datahub::rt::block_on(
            h.runtime, fetch_bridge_studies(h.state->sqlite, "US:NASDAQ:AAPL", "1d", StudiesTiming{limit}));
    };
    HttpReply silent;
    // Nothing is sent at all, not even a status line, so this counts the same as a bridge that is
    // down.
    silent.hang = true;
    bridge.fail_next(kPath, silent);
    const auto quiet_reply = fetch_within(std::chrono::milliseconds(300));
    ASSERT_TRUE(quiet_reply);
    EXPECT_TRUE(quiet_reply->enabled);
    EXPECT_EQ(quiet_reply->endpoint, bridge.base_url());
    EXPECT_TRUE(quiet_reply->studies.empty() && quiet_reply->markers.empty());

    HttpReply stalled;
    // The head promises 100 bytes and 11 arrive. By then the bridge has shown that it is there, so
    // running out of time is an error.
    stalled.raw =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"studies\":";
    stalled.hang = true;
    bridge.fail_next(kPath, stalled);
    const auto failed = fetch_within(std::chrono::milliseconds(300));
    ASSERT_FALSE(failed);
    const std::string text = text_of(failed.error());
    EXPECT_EQ(text.rfind("Invalid /studies JSON: ", 0), 0u) << text;
    // The prefix is shared with decoding failures, but the rest must differ, so that a time-out
    // can be told from malformed JSON. The next check keeps the bridge's address out of the text.
    EXPECT_NE(text, "Invalid /studies JSON: error decoding response body");
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(asked(), 2u);
}

TEST_F(BridgeStudiesCommand, EndpointsOffLoopbackAreRefusedBeforeAnyRequest) {
    // Using the fake's real port means that a request let through to this machine would show up in
    // the count at the end.
    const std::string port = bridge.base_url().substr(bridge.base_url().rfind(':') + 1);
    // The address in brackets is reported in hexadecimal: 127.0 becomes 7f00 and 0.1 becomes 1. An
    // empty message means that just the common prefix is checked, as for the last entry, which has
    // no scheme.
    const std::pair<std::string, std::string> cases[] = {
        {"http://evil.example:" + port, "Localhost Bridge only permits loopback hosts (127.0.0.1 / localhost "
                                        "/ ::1), rejected 'evil.example'"},
        {"http://0.0.0.0:" + port,
         "Localhost Bridge only permits loopback hosts (127.0.0.1 / localhost / ::1), rejected '0.0.0.0'"},
        {"http://[::ffff:127.0.0.1]:" + port,
         "Localhost Bridge only permits loopback hosts (127.0.0.1 / localhost / ::1), rejected "
         "'[::ffff:7f00:1]'"},
        {"ftp://127.0.0.1:" + port, "bridge URL must use http or https, got 'ftp'"},
        {"http://user:pw@127.0.0.1:" + port, "bridge URL must not embed credentials"},
        {"127.0.0.1:" + port, ""},
    };
    for (const auto& [endpoint, message] : cases) {
        configure("bridge-us", true, endpoint, "token");
        const IpcReply reply = fetch();
        EXPECT_FALSE(reply.ok) << endpoint;
        const std::string text = text_of(reply);
        EXPECT_EQ(text.rfind("invalid provider configuration: ", 0), 0u) << text;
        if (!message.empty()) {
            EXPECT_EQ(text, "invalid provider configuration: " + message);
        }
    }
    // Counts requests to every path, so one sent to an unexpected target would be noticed too.
    EXPECT_EQ(bridge.server().request_count(), 0u);
}

TEST_F(BridgeStudiesCommand, ABackslashAfterTheHostStaysOnTheLoopbackBridge) {
    // The URL parser reads "\" as "/": the host is the loopback address and "@evil.example" a
    // path segment, so the request and its token reach the bridge and nothing else.
    configure("bridge-us", true, bridge.base_url() + "\\@evil.example", "token");
    bridge.set(kPath, "{}");
    const IpcReply reply = fetch();
    EXPECT_TRUE(reply.ok) << reply.body;
    const auto all = bridge.server().requests();
    ASSERT_EQ(all.size(), 1u);
    // The studies path is appended after the segment, which shows that the text behind the
    // backslash was taken as path and not as host.
    EXPECT_EQ(all[0].target.rfind("/@evil.example/studies?", 0), 0u) << all[0].target;
    EXPECT_EQ(all[0].header("Authorization"), "Bearer token");
}

TEST_F(BridgeStudiesCommand, AKeyWithAControlCharacterIsRefusedBeforeAnyRequest) {
    bridge.set(kPath, "{}");
    // The control characters sit where trimming does not remove them. The last key ends in 0x7f,
    // which is a control character but not white space.
    const std::string keys[] = {"ab\r\nX-Injected: 1", "a\nb", "a\rb", "a\tb", "a\x7f"};
    for (const std::string& key : keys) {
        configure("bridge-us", true, bridge.base_url(), key);
        const IpcReply reply = fetch();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(text_of(reply), "the bridge API key must not contain control characters");
        // The refusal must not quote the key back.
        EXPECT_EQ(reply.body.find("Injected"), std::string::npos);
    }
    EXPECT_EQ(bridge.server().request_count(), 0u);
    // Line breaks around the key are white space and trimmed off.
    configure("bridge-us", true, bridge.base_url(), "\r\nkey\r\n");
    EXPECT_TRUE(fetch().ok);
    EXPECT_EQ(bridge.requests(kPath).at(0).header("Authorization"), "Bearer key");
}

TEST_F(BridgeStudiesCommand, SymbolsThatAreNotCanonicalAreRefused) {
    configure("bridge-us", true, bridge.base_url());
    // The market part is case-sensitive, unlike the exchange and the code.
    EXPECT_EQ(text_of(fetch("us:NASDAQ:AAPL")), "invalid symbol: unsupported market 'us'");
    EXPECT_EQ(text_of(fetch("US:AAPL")),
              "invalid symbol: invalid canonical SymbolId 'US:AAPL', expected MARKET:EXCHANGE:CODE");
    EXPECT_EQ(asked(), 0u);
    EXPECT_EQ(text_of(h.call("fetch_bridge_studies", R"({"symbol":"US:NASDAQ:AAPL"})")),
              "command fetch_bridge_studies missing required key timeframe");
}

// The process-wide proxy, and the environment's proxy variables, pointed at a proxy for the test;
// both put back afterwards.
class ProxiedProcess {
public:
    // Variables that were not set are left out of saved_, so the destructor can tell them from
    // those to restore. The value is copied into a string before setenv, which may invalidate the
    // pointer from getenv.
    explicit ProxiedProcess(const std::string& proxy_url) {
        for (const char* name : kNames) {
            if (const char* v = std::getenv(name))
                saved_.emplace_back(name, v);
            setenv(name, proxy_url.c_str(), 1);
        }
        EXPECT_TRUE(kx_adapters::proxy::set_network_proxy(proxy_url));
    }
    // Clears every name first and then restores the saved ones, so a variable that was absent
    // before is absent again. The process-wide proxy is set back to none.
    ~ProxiedProcess() {
        for (const char* name : kNames)
            unsetenv(name);
        for (const auto& [name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
        EXPECT_TRUE(kx_adapters::proxy::set_network_proxy(std::nullopt));
    }

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY",
                                             "all_proxy"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(BridgeStudiesClient, NoProxyAndNoEnvironmentReachTheStudiesRequest) {
    settingstest::SettingsHarness h;
    h.open({});
    testkit::ConnectProxy proxy;
    // With relaying on, a request that took the proxy would still succeed, so the replies alone
    // prove nothing; the proxy's own record at the end does.
    proxy.relay_plain_http(true);
    // A loopback address outside the proxy's usual exemptions.
    BridgeFake bridge("127.0.0.2");
    bridge.set(kPath, "{}");
    kx_storage::ProviderConfigRecord r;
    r.provider_id = "bridge-us";
    r.enabled = true;
    r.endpoint_url = bridge.base_url();
    ASSERT_TRUE(h.state->sqlite->upsert_provider_config(r));
    {
        // Lives just for this block, so the environment is restored before the final checks and
        // before later tests in the process.
        ProxiedProcess proxied(proxy.url());
        EXPECT_EQ(h.call("fetch_bridge_studies", args("US:NASDAQ:AAPL")).body, quiet(bridge.base_url()));
        // A proxy that was refused keeps every other client off the network, not this one.
        kx_adapters::proxy::refuse_network("the stored proxy cannot be used");
        EXPECT_EQ(h.call("fetch_bridge_studies", args("US:NASDAQ:AAPL")).body, quiet(bridge.base_url()));
    }
    EXPECT_EQ(bridge.requests(kPath).size(), 2u);
    // Together with the two requests at the bridge, this shows that both fetches went there
    // directly.
    EXPECT_TRUE(proxy.heads().empty());
}

TEST_F(BridgeStudiesCommand, GoldenSanitizedReply) {
    configure("bridge-us", true, bridge.base_url(), "token");
    // Mixes object and positional forms in one reply. Widths 12 and 0.25 lie outside the allowed
    // range and come out as 6 and 0.5, and sub_pane is put in upper case. The series with a blank
    // key, the study with a blank name and the marker with a blank label are left out.
    bridge.set(kPath, R"({
      "studies": [
        {"id": "trend", "name": "Trend bands", "series": [
          {"key": "upper", "label": "Upper", "color": "#f59e0b", "lineWidth": 2, "lineDash": [4, 2],
           "points": [[1717421400000, 105.5], [1717507800000, 106.25], [1717594200000, 107]]},
          {"key": "lower", "label": "Lower", "lineWidth": 12,
           "points": [[1717421400000, 101.5], [1717507800000, 102.25], [1717594200000, 103]]},
          {"key": " ", "label": "dropped: blank key"}
        ]},
        ["momentum", "Momentum", "sub_pane", [
          ["score", "Score", "#a855f7", 0.25, null, "histogram", [[1717421400000, -0.5], [1717507800000, 1.25]]]
        ]],
        {"id": "empty", "name": "  ", "series": [{"key": "k", "label": "dropped: blank name"}]}
      ],
      "markers": [
        {"time": 1717421400000, "price": 100.5, "label": "Buy", "extra": "ignored"},
        {"time": 1717507800000, "price": 107.5, "label": "Sell", "side": "short", "color": "#ef4444"},
        {"time": 1717594200000, "price": 104, "label": " "}
      ]
    })");
    const IpcReply reply = fetch();
    ASSERT_TRUE(reply.ok) << reply.body;
    std::string golden = reply.body;
    // The port of the loopback bridge differs from run to run.
    golden.replace(golden.find(bridge.base_url()), bridge.base_url().size(), "http://127.0.0.1:8787");
    goldentest::expect_golden("replies/bridge_studies.json", golden);
}

} // namespace
} // namespace nuvor_desktop::bridge_studies
