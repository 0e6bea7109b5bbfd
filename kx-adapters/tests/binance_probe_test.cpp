// The Binance spot adapter's REST connection probe against the loopback Binance fake: the
// server-time request on the official endpoint, with the time value's rules and the request
// layer's failures, the catalog download it times everywhere else, and the hub's connection
// check that shows both.

#include "kx_adapters/crypto/binance_adapter.hpp"
#include "kx_adapters/crypto/server_time.hpp"
#include "kx_adapters/proxy.hpp"

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"

#include "testkit/binance_fake.hpp"
#include "testkit/connect_proxy.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

#include "wait_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace binance_probe_test {

namespace {

namespace b = kx_adapters::binance;
namespace dh = kx_datahub;
namespace mj = kx_model::json;
namespace rt = kx_datahub::rt;
using Kind = dh::DataHubError::Kind;
using namespace std::chrono_literals;

constexpr char kTimeTarget[] = "/api/v3/time";
constexpr char kInfoTarget[] = "/api/v3/exchangeInfo?permissions=SPOT&showPermissionSets=false";
constexpr char kBadTime[] = "Invalid market API time response";

struct ClearProxy {
    ~ClearProxy() { (void)kx_adapters::proxy::set_network_proxy(std::nullopt); }
};

class BinanceRestProbe : public ::testing::Test {
protected:
    // The registered adapter with its built-in base at `rest`: official, no key.
    std::shared_ptr<b::BinanceAdapter> official(std::string rest) const {
        b::BinanceOptions o;
        o.streams.endpoints.binance_spot_rest = std::move(rest);
        o.streams.clock = clock;
        return b::BinanceAdapter::make(std::move(o));
    }
    dh::HubResult<dh::Duration> probe(dh::ProviderAdapter& a) {
        return rt::block_on(runtime, a.connection_latency());
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : fake.requests())
            out.push_back(r.method + " " + r.target);
        return out;
    }
    // Every request `server` answers moves the probe's clock by `step` first.
    void step_clock_per_request(testkit::BinanceFake& server, std::chrono::milliseconds step) {
        server.set_override(
            [this, step](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
                clock->advance(step);
                return std::nullopt;
            });
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>();
    testkit::BinanceFake fake;
};

// On the official endpoint the probe is one unauthenticated GET of the server time, timed on
// the adapter's clock from before the request to after its reply was read.
TEST_F(BinanceRestProbe, OfficialEndpointTimesOneServerTimeRequest) {
    step_clock_per_request(fake, 250ms);
    auto registered = official(fake.rest_url());
    auto configured = registered->with_config(std::nullopt, fake.rest_url() + "/");
    ASSERT_TRUE(configured) << configured.error().message();
    for (const auto& a : std::vector<dh::AdapterPtr>{registered, *configured}) {
        auto took = probe(*a);
        ASSERT_TRUE(took) << took.error().message();
        EXPECT_EQ(*took, 250ms);
    }
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/v3/time", "GET /api/v3/time"}));
    for (const auto& r : fake.requests())
        EXPECT_FALSE(r.header("authorization"));
}

// A custom endpoint, or a key on the built-in one, has no time request: the probe times a
// full catalog download there (with the key), keeps nothing of it and fails as it fails.
TEST_F(BinanceRestProbe, ElsewhereTheCatalogDownloadIsTimed) {
    testkit::BinanceFake custom;
    const std::string pair =
        R"({"symbols":[{"symbol":"ETHBTC","status":"TRADING","baseAsset":"ETH","quoteAsset":"BTC"}]})";
    fake.set_exchange_info(pair);
    custom.set_exchange_info(pair);
    step_clock_per_request(fake, 40ms);
    step_clock_per_request(custom, 40ms);
    auto registered = official(fake.rest_url());
    auto keyed = registered->with_config(std::string("sk-probe"), std::nullopt);
    auto elsewhere = registered->with_config(std::nullopt, custom.rest_url());
    ASSERT_TRUE(keyed && elsewhere);
    for (const auto& a : {*keyed, *elsewhere}) {
        auto took = probe(*a);
        ASSERT_TRUE(took) << took.error().message();
        EXPECT_EQ(*took, 40ms);
    }
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].target, kInfoTarget);
    EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer sk-probe");
    ASSERT_EQ(custom.requests().size(), 1u);
    EXPECT_EQ(custom.requests()[0].target, kInfoTarget);

    custom.set_exchange_info(R"({"symbols":[]})");
    auto failed = probe(**elsewhere);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::Parse);
    EXPECT_EQ(failed.error().text(), "Binance spot directory is empty");
    EXPECT_EQ(custom.requests().back().target, kInfoTarget);
}

// The time value: a positive integer or decimal integer text that fits 64 signed bits.
TEST_F(BinanceRestProbe, TimeValuesAcceptedAndRefused) {
    const struct {
        std::string body;
        bool accepted;
    } cases[] = {
        {R"({"serverTime":1700000000000})", true},
        {R"({"serverTime":"1700000000000"})", true},
        {R"({"serverTime":"+1700000000000"})", true},
        {R"({"serverTime":1})", true},
        {R"({"serverTime":9223372036854775807})", true},
        {R"({"serverTime":"9223372036854775807"})", true},
        {R"({"serverTime":1700000000000,"other":[1,2]})", true},
        {R"({"serverTime":0})", false},
        {R"({"serverTime":"0"})", false},
        {R"({"serverTime":"-0"})", false},
        {R"({"serverTime":-1700000000000})", false},
        {R"({"serverTime":"-1700000000000"})", false},
        {R"({"serverTime":1.7e12})", false},
        {R"({"serverTime":1700000000000.0})", false},
        {R"({"serverTime":9223372036854775808})", false},
        {R"({"serverTime":"9223372036854775808"})", false},
        {R"({"serverTime":"17000abc"})", false},
        {R"({"serverTime":" 1700000000000"})", false},
        {R"({"serverTime":"+-1"})", false},
        {R"({"serverTime":"+"})", false},
        {R"({"serverTime":""})", false},
        {R"({"serverTime":null})", false},
        {R"({"serverTime":true})", false},
        {R"({"serverTime":[1700000000000]})", false},
        {R"({"servertime":1700000000000})", false},
        {R"({})", false},
        {R"([1700000000000])", false},
        {R"(1700000000000)", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto a = official(fake.rest_url()); // a full bucket each: the cases outnumber its tokens
        fake.set_override([&](const testkit::RecordedRequest&) { return testkit::HttpReply::json(c.body); });
        auto took = probe(*a);
        if (c.accepted) {
            EXPECT_TRUE(took) << took.error().message();
        } else {
            ASSERT_FALSE(took);
            EXPECT_EQ(took.error().kind(), Kind::Parse);
            EXPECT_EQ(took.error().text(), kBadTime);
        }
    }
    for (const auto& r : fake.requests())
        EXPECT_EQ(r.target, kTimeTarget);
}

// The request layer's failures are the probe's result as it maps them: rate limits (the
// exchange's 418 too), other statuses, bodies that are not JSON, a refused connection, a
// refusing proxy. None is retried.
TEST_F(BinanceRestProbe, RequestFailuresAreTheRequestLayers) {
    const struct {
        std::string name;
        testkit::HttpReply reply;
        Kind kind;
        std::string text;
    } cases[] = {
        {"429", testkit::HttpReply::json("{}", 429), Kind::RateLimited, "binance"},
        {"418", testkit::HttpReply::json("{}", 418), Kind::RateLimited, "binance"},
        {"500", testkit::HttpReply::json(R"({"serverTime":1})", 500), Kind::Network,
         "Market API returned HTTP 500 Internal Server Error"},
        {"404", testkit::HttpReply::json(R"({"code":-1,"msg":"not found"})", 404), Kind::Network,
         "Market API returned HTTP 404 Not Found"},
        {"html", testkit::HttpReply::json("<html>"), Kind::Parse, "Invalid market data (Syntax at 1:1)"},
        {"cut short", testkit::HttpReply::json(R"({"serverTime":17)"), Kind::Parse,
         "Invalid market data (Eof at 1:16)"},
        {"trailing", testkit::HttpReply::json(R"({"serverTime":1} x)"), Kind::Parse,
         "Invalid market data (Syntax at 1:18)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = official(fake.rest_url()); // a bucket of its own, not held back by the last case
        const std::size_t before = fake.requests().size();
        fake.set_override([&](const testkit::RecordedRequest&) { return c.reply; });
        auto took = probe(*a);
        ASSERT_FALSE(took);
        EXPECT_EQ(took.error().kind(), c.kind);
        EXPECT_EQ(took.error().text(), c.text);
        EXPECT_EQ(fake.requests().size(), before + 1);
        EXPECT_EQ(fake.requests().back().target, kTimeTarget);
    }

    auto refused = probe(*official("http://127.0.0.1:1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Network) << refused.error().message();

    ClearProxy guard;
    testkit::ConnectProxy refusing;
    refusing.set_connect_reply("HTTP/1.1 403 Forbidden");
    ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(refusing.url()));
    auto proxied = probe(*official("https://rest.example.test"));
    ASSERT_FALSE(proxied);
    EXPECT_EQ(proxied.error().kind(), Kind::Network);
    ASSERT_TRUE(refusing.wait_for_heads(1));
    EXPECT_EQ(refusing.heads().front().rfind("CONNECT rest.example.test:443 ", 0), 0u);
}

// The hub's connection check runs the probes as they are: the official adapter is healthy
// after a time request and a stream Ping (the fake lists no instrument, so a catalog probe
// would fail); with a key the row shows the catalog download's failure.
TEST(BinanceConnectionCheck, TheHubShowsTheProbeOfTheConfiguration) {
    testkit::TempDir dir;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::BinanceFake fake;
    b::BinanceOptions o;
    o.streams.endpoints.binance_spot_rest = fake.rest_url();
    o.streams.endpoints.binance_spot_stream = fake.stream_url();
    dh::AdapterRegistry registry;
    registry.register_adapter(b::BinanceAdapter::make(std::move(o)), {{kx_model::Market::Crypto, "BINANCE"}});
    auto store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite").value();
    auto hub = dh::UnifiedDataHub::create(std::move(registry), store, runtime.executor());
    const auto connection = [&]() -> std::optional<dh::ConnectionStatus> {
        for (const auto& s : hub->list_provider_statuses())
            if (s.id == b::kProviderId)
                return s.connection;
        return std::nullopt;
    };
    const auto settles_in = [&](dh::ConnectionStatus::State state) {
        return adapters_test::eventually([&] {
            hub->refresh_connection_checks();
            const auto c = connection();
            return c && c->state == state;
        });
    };

    ASSERT_TRUE(hub->update_provider_config({"binance", true, std::nullopt, false, std::nullopt}));
    ASSERT_TRUE(settles_in(dh::ConnectionStatus::State::Healthy))
        << kx_model::json::to_text(connection().value_or(dh::ConnectionStatus{}));
    EXPECT_EQ(fake.requests().at(0).target, kTimeTarget);
    EXPECT_FALSE(fake.ws().handshakes().empty());

    ASSERT_TRUE(hub->update_provider_config({"binance", true, "sk-probe", false, std::nullopt}));
    ASSERT_TRUE(settles_in(dh::ConnectionStatus::State::Disconnected));
    EXPECT_EQ(connection()->error, "upstream parse error: Binance spot directory is empty");
    EXPECT_EQ(fake.requests().back().target, kInfoTarget);
    EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer sk-probe");
}

TEST(ServerTimePointer, FindsMembersAndElements) {
    const mj::Value doc = mj::parse(R"({"data":[{"ts":"5"}],"a/b":1,"m~n":2,"":3})").value();
    const struct {
        std::string pointer;
        std::optional<std::string> found; // the value's JSON text; none: nothing there
    } cases[] = {
        {"/data/0/ts", R"("5")"}, {"/a~1b", "1"},      {"/m~0n", "2"},     {"/", "3"},
        {"/data/1/ts", {}},       {"/data/00/ts", {}}, {"/data/-/ts", {}}, {"/data/x", {}},
        {"/data/0/ts/x", {}},     {"/missing", {}},    {"data", {}},       {"/a~1b/0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        const mj::Value* at = kx_adapters::crypto::at_pointer(doc, c.pointer);
        ASSERT_EQ(at != nullptr, c.found.has_value());
        if (at) {
            EXPECT_EQ(mj::to_text(*at), *c.found);
        }
    }
    EXPECT_EQ(kx_adapters::crypto::at_pointer(doc, ""), &doc);
}

} // namespace

} // namespace binance_probe_test
