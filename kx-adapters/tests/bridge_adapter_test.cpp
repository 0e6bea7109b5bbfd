// The local bridge adapter's identity and settings: what each instance reports, how configure and
// with_config change (or keep) the endpoint and token, the tokens that are refused, and that
// every accepted loopback address is where the requests really go, with no proxy in between.

#include "kx_adapters/bridge/adapter.hpp"
#include "kx_adapters/proxy.hpp"

#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include "testkit/bridge_fake.hpp"
#include "testkit/connect_proxy.hpp"
#include "testkit/fake_clock.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace bridge = kx_adapters::bridge;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using bridge::BridgeConfig;
using bridge::LocalhostBridgeAdapter;
using kx_datahub::DataHubError;
using kx_model::Market;
using testkit::BridgeFake;

// The host appears as the URL parser gives it back, so an IPv6 address is passed here with its
// brackets and in its normalised form.
std::string loopback_message(std::string_view host) {
    return "Localhost Bridge only permits loopback hosts (127.0.0.1 / localhost / ::1), rejected '" +
           std::string(host) + "'";
}

kx_model::SymbolId aapl() {
    return kx_model::SymbolId::from_str("US:BRIDGE:AAPL").value();
}

// Each call of us() makes a new adapter with default settings on the shared fake clock, so tests
// that use several adapters do not see each other's endpoint or token.
class BridgeAdapter : public ::testing::Test {
protected:
    std::shared_ptr<LocalhostBridgeAdapter> us() {
        return LocalhostBridgeAdapter::for_market(Market::Us, clock);
    }
    // with_config returns the general adapter type; the cast gives access to the settings of the
    // bridge. It yields null for an adapter of another class, so callers check the result first.
    static std::shared_ptr<LocalhostBridgeAdapter> as_bridge(const dh::AdapterPtr& a) {
        return std::dynamic_pointer_cast<LocalhostBridgeAdapter>(a);
    }
    // Blocks until the request is done, so the adapter passed by reference outlives the operation
    // that uses it.
    dh::HubResult<std::vector<kx_model::Bar>> bars(dh::ProviderAdapter& a) {
        auto op = a.fetch_bars(dh::BarRequest{aapl(), kx_model::Timeframe::D1, 5});
        return rt::block_on(runtime, std::move(op));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>();
};

TEST_F(BridgeAdapter, EachInstanceReportsItsMarketIdAndCapabilities) {
    const struct {
        std::shared_ptr<LocalhostBridgeAdapter> adapter;
        std::string id;
        std::vector<Market> markets;
        // Only the adapter without a fixed market offers a preset endpoint, although the default
        // endpoint is the same for all four.
        std::optional<std::string> preset;
    } cases[] = {
        {LocalhostBridgeAdapter::create(),
         "localhost-bridge",
         {Market::Cn, Market::Us, Market::Crypto},
         "http://127.0.0.1:8787"},
        {LocalhostBridgeAdapter::for_market(Market::Cn), "bridge-cn", {Market::Cn}, std::nullopt},
        {LocalhostBridgeAdapter::for_market(Market::Us), "bridge-us", {Market::Us}, std::nullopt},
        {LocalhostBridgeAdapter::for_market(Market::Crypto), "bridge-crypto", {Market::Crypto}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.adapter->id(), c.id);
        EXPECT_EQ(c.adapter->cache_id(), c.id);
        EXPECT_EQ(c.adapter->current_config(), BridgeConfig{});
        // Spells out the address behind the default config; the comparison with BridgeConfig{}
        // above would also pass if that default changed.
        EXPECT_EQ(c.adapter->current_config().endpoint, "http://127.0.0.1:8787");
        const dh::ProviderCapabilities caps = c.adapter->capabilities();
        EXPECT_EQ(caps.id, c.id);
        EXPECT_EQ(caps.display_name, "Localhost Bridge (Python / AkShare / Custom)");
        EXPECT_EQ(caps.markets, c.markets);
        EXPECT_EQ(caps.preset_endpoint, c.preset);
        // The capability and the page size used for history have to agree, so a change to one
        // needs the other.
        EXPECT_EQ(caps.max_bars_per_request, 10000u);
        EXPECT_EQ(c.adapter->history_page_size(kx_model::Timeframe::M1), 10000u);
        // 30 requests can go out in a burst, and at 15 per second an empty budget is full again
        // after two seconds.
        EXPECT_EQ(caps.rate_limit_capacity, 30.0);
        EXPECT_EQ(caps.rate_limit_refill_per_sec, 15.0);
        EXPECT_FALSE(caps.supports_websocket);
        EXPECT_FALSE(caps.requires_api_key);
        EXPECT_TRUE(caps.supports_endpoint_config);
        EXPECT_FALSE(caps.enabled_by_default);
        EXPECT_FALSE(c.adapter->traits().supports_equity_sessions);
        // The client: eight seconds, its own user agent, no proxy for any host.
        const auto& client = c.adapter->http_client()->config();
        EXPECT_EQ(client.timeout, std::chrono::milliseconds(8000));
        EXPECT_EQ(client.user_agent, "Nuvor-Bridge/0.1");
        EXPECT_EQ(client.proxy, std::nullopt);
        EXPECT_EQ(client.no_proxy, "*");
    }
}

TEST_F(BridgeAdapter, ConfigureKeepsWhatItIsNotGivenAndChangesNothingWhenItFails) {
    // The steps run in order on one adapter, so each starts from the settings that the one before
    // left. A step that is inserted or moved changes what the refused steps after it are expected
    // to keep.
    const struct Step {
        const char* what;
        // The two arguments treat absence differently: a missing or blank key clears the token,
        // while a missing or blank endpoint keeps the current one.
        std::optional<std::string> key;
        std::optional<std::string> endpoint;
        std::optional<std::string> error; // the message of a refused step
        // For a refused step this equals the previous state in both fields. The token with a line
        // break comes with an acceptable endpoint, and that endpoint is not taken over either, so
        // both values are checked before one is stored.
        BridgeConfig after;
    } steps[] = {
        {"spaces and slashes go",
         "tok-1",
         "  http://localhost:8787///  ",
         std::nullopt,
         {"http://localhost:8787", "tok-1"}},
        {"the key is trimmed", "  tok-2 ", std::nullopt, std::nullopt, {"http://localhost:8787", "tok-2"}},
        {"case, port and path as typed",
         "tok-3",
         "HTTP://LOCALHOST:9000/api/",
         std::nullopt,
         {"HTTP://LOCALHOST:9000/api", "tok-3"}},
        {"a refused host keeps both",
         "other",
         "http://0.0.0.0:8787",
         loopback_message("0.0.0.0"),
         {"HTTP://LOCALHOST:9000/api", "tok-3"}},
        {"an IPv4-mapped IPv6 host is refused",
         "other",
         "http://[::ffff:127.0.0.1]:8787",
         loopback_message("[::ffff:7f00:1]"),
         {"HTTP://LOCALHOST:9000/api", "tok-3"}},
        {"another scheme",
         "other",
         "ftp://localhost",
         "bridge URL must use http or https, got 'ftp'",
         {"HTTP://LOCALHOST:9000/api", "tok-3"}},
        {"credentials",
         "other",
         "http://user@localhost:8787",
         "bridge URL must not embed credentials",
         {"HTTP://LOCALHOST:9000/api", "tok-3"}},
        {"a line break in the token",
         "tok\r\nX-Injected: 1",
         "http://127.0.0.2:8787",
         std::string(bridge::kTokenMessage),
         {"HTTP://LOCALHOST:9000/api", "tok-3"}},
        {"a tab in the token",
         "tok\tx",
         std::nullopt,
         std::string(bridge::kTokenMessage),
         {"HTTP://LOCALHOST:9000/api", "tok-3"}},
        {"a blank endpoint keeps it, a blank key clears the token",
         "   ",
         "  ",
         std::nullopt,
         {"HTTP://LOCALHOST:9000/api", std::nullopt}},
        {"the 127 block and ::1",
         "tok-4",
         "http://127.0.0.2:8787",
         std::nullopt,
         {"http://127.0.0.2:8787", "tok-4"}},
        {"no key at all clears it",
         std::nullopt,
         "http://[::1]:8787/",
         std::nullopt,
         {"http://[::1]:8787", std::nullopt}},
    };
    auto a = us();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const auto done = a->configure(s.key, s.endpoint);
        if (s.error) {
            ASSERT_FALSE(done);
            // Compares the whole error, its kind as well as its message.
            EXPECT_EQ(done.error(), DataHubError::invalid_config(*s.error));
        } else {
            EXPECT_TRUE(done) << done.error().message();
        }
        EXPECT_EQ(a->current_config(), s.after);
        EXPECT_EQ(a->cache_id(), "bridge-us"); // configure leaves the cache identity
    }
}

TEST_F(BridgeAdapter, WithConfigMakesASiblingThatSharesOnlyTheBudget) {
    auto origin = us();
    // Values other than the defaults, so that anything the sibling inherited would show.
    ASSERT_TRUE(origin->configure("origin-token", "http://localhost:9100"));

    // Without an endpoint: the default one, not the origin's; the origin is untouched.
    auto plain = origin->with_config(std::nullopt, std::nullopt);
    ASSERT_TRUE(plain) << plain.error().message();
    auto sibling = as_bridge(*plain);
    ASSERT_TRUE(sibling);
    EXPECT_EQ(sibling->id(), "bridge-us");
    // A sibling's cache identity has its endpoint appended after an @, so copies that point at
    // different bridges have different identities.
    EXPECT_EQ(sibling->cache_id(), "bridge-us@http://127.0.0.1:8787");
    EXPECT_EQ(sibling->current_config(), BridgeConfig{});
    EXPECT_EQ(origin->current_config(), (BridgeConfig{"http://localhost:9100", "origin-token"}));
    EXPECT_EQ(origin->cache_id(), "bridge-us");
    // Both hold the same limiter, so requests from the origin and from the sibling draw on one
    // budget. The HTTP client, in contrast, is a separate one.
    EXPECT_EQ(sibling->rate_limiter(), origin->rate_limiter());
    EXPECT_NE(sibling->http_client(), origin->http_client());

    // Its settings are its own: configuring it does not reach the origin.
    ASSERT_TRUE(sibling->configure("sibling-token", "http://127.0.0.3:1"));
    EXPECT_EQ(origin->current_config(), (BridgeConfig{"http://localhost:9100", "origin-token"}));

    // Outer spaces and the trailing slash go, but the case of the scheme and host stays as typed,
    // in the settings and in the cache identity alike.
    auto typed = origin->with_config(" key ", " HTTP://LocalHost:9000/api/ ");
    ASSERT_TRUE(typed) << typed.error().message();
    EXPECT_EQ((*typed)->cache_id(), "bridge-us@HTTP://LocalHost:9000/api");
    EXPECT_EQ(as_bridge(*typed)->current_config(), (BridgeConfig{"HTTP://LocalHost:9000/api", "key"}));

    // The unbound adapter's sibling is unbound too.
    auto unbound = LocalhostBridgeAdapter::create()->with_config(std::nullopt, "http://localhost:1");
    ASSERT_TRUE(unbound);
    EXPECT_EQ((*unbound)->id(), "localhost-bridge");
    EXPECT_EQ((*unbound)->cache_id(), "localhost-bridge@http://localhost:1");

    // Refusals are configure's, unchanged.
    const struct {
        std::optional<std::string> key;
        std::string endpoint;
        DataHubError error;
    } refused[] = {
        {std::nullopt, "http://10.0.0.1:8787", DataHubError::invalid_config(loopback_message("10.0.0.1"))},
        {std::nullopt, "http://[::ffff:127.0.0.1]",
         DataHubError::invalid_config(loopback_message("[::ffff:7f00:1]"))},
        {"a\nb", "http://localhost:8787", DataHubError::invalid_config(std::string(bridge::kTokenMessage))},
        {"a\x7f", "", DataHubError::invalid_config(std::string(bridge::kTokenMessage))},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.endpoint);
        auto got = origin->with_config(r.key, r.endpoint);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), r.error);
    }
    // Neither the refused calls nor the successful ones above have altered the origin.
    EXPECT_EQ(origin->current_config(), (BridgeConfig{"http://localhost:9100", "origin-token"}));
}

TEST_F(BridgeAdapter, EveryAcceptedAddressIsWhereTheRequestGoes) {
    // Three servers on three loopback addresses. Which server's request count grows shows where a
    // request went.
    BridgeFake v4;
    BridgeFake v4_other("127.0.0.2");
    BridgeFake v6("::1");
    // 86,400,000 ms is one day after the epoch, a valid time for the daily bars that bars() asks
    // for.
    const std::string one_bar = BridgeFake::bars_json({{86'400'000, 1, 2, 0.5, 1.5, 10}});
    // Every server answers on every path used here, so a request that went astray would still
    // succeed. It is the checks of the count and the path below that notice it.
    for (BridgeFake* f : {&v4, &v4_other, &v6})
        for (const char* path : {"/bars", "/api/bars", "/@evil.example/bars"})
            f->set(path, one_bar);
    const std::string port = std::to_string(v4.server().port());
    // In the last row the backslash is read as a slash, so what follows it becomes the path
    // /@evil.example, to which /bars is added; the host remains 127.0.0.1.
    const struct {
        std::string endpoint;
        BridgeFake* reached;
        std::string target_path;
    } cases[] = {
        {"http://127.0.0.1:" + port, &v4, "/bars"},
        {"  http://localhost:" + port + "///  ", &v4, "/bars"},
        {"HTTP://LOCALHOST:" + port + "/api/", &v4, "/api/bars"},
        {"http://127.0.0.2:" + std::to_string(v4_other.server().port()), &v4_other, "/bars"},
        {"http://[::1]:" + std::to_string(v6.server().port()) + "/", &v6, "/bars"},
        // Another parser would read evil.example as the host; the checked URL keeps the request,
        // and the token, on the loopback address.
        {"http://127.0.0.1:" + port + "\\@evil.example", &v4, "/@evil.example/bars"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // A new adapter for each row, so no endpoint is left over from the row before.
        auto a = us();
        ASSERT_TRUE(a->configure("sekrit", c.endpoint));
        // Several rows reach the same server, so its count is compared with the one before the
        // request.
        const std::size_t before = c.reached->server().request_count();
        auto got = bars(*a);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->size(), 1u);
        const auto seen = c.reached->server().requests();
        ASSERT_EQ(seen.size(), before + 1);
        const testkit::RecordedRequest& r = seen.back();
        // The query is cut off, since only the path depends on the configured endpoint.
        EXPECT_EQ(r.target.substr(0, r.target.find('?')), c.target_path);
        EXPECT_EQ(r.header("Authorization"), "Bearer sekrit");
        EXPECT_EQ(r.header("User-Agent"), "Nuvor-Bridge/0.1");
    }
}

// The process-wide proxy, and a refusal of the network for a proxy that cannot be used, never
// reach the bridge: even an address outside the usual exemptions goes out directly.
TEST_F(BridgeAdapter, NoProxySettingReachesTheBridge) {
    // The setting is process-wide and would otherwise leak into later tests. A destructor also
    // runs when an ASSERT leaves the test early.
    struct Restore {
        ~Restore() { (void)kx_adapters::proxy::set_network_proxy(std::nullopt); }
    } restore;
    BridgeFake fake("127.0.0.2");
    fake.set(BridgeFake::kBarsPath, BridgeFake::bars_json({{86'400'000, 1, 2, 0.5, 1.5, 10}}));
    testkit::ConnectProxy proxy;
    // The proxy is set before the adapter is made, so the adapter would pick it up whether it read
    // the setting when built or at each request.
    ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(proxy.url()));
    auto a = us();
    ASSERT_TRUE(a->configure(std::nullopt, fake.base_url()));
    auto through_setting = bars(*a);
    ASSERT_TRUE(through_setting) << through_setting.error().message();

    kx_adapters::proxy::refuse_network("the network proxy URL cannot be used");
    // A second adapter, built while the network is refused, covers the case where the refusal
    // would take effect during construction.
    auto built_after = us();
    ASSERT_TRUE(built_after->configure(std::nullopt, fake.base_url()));
    auto refused_elsewhere = bars(*built_after);
    ASSERT_TRUE(refused_elsewhere) << refused_elsewhere.error().message();

    // Both requests arrived at the bridge itself, and the proxy saw not even the head of one.
    EXPECT_EQ(fake.requests(BridgeFake::kBarsPath).size(), 2u);
    EXPECT_TRUE(proxy.heads().empty());
}

} // namespace
