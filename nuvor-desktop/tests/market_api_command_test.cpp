// add_market_api through the dispatcher: a real database file, the hub over a scripted US
// provider registered as "us-equities", and the loopback service that answers as each probed API
// would. A recognised provider is switched on with the normalised address and the key as typed;
// every other outcome comes back as its code and changes nothing.

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "dispatch_test_support.hpp"
#include "golden_support.hpp"
#include "kx_adapters/bridge/adapter.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "nuvor_desktop/provider_config.hpp"
#include "testkit/detect_fake.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::market_api_command_test {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using testkit::DetectFake;

// What the registered adapter and its configured copies share: the configuration the hub
// handed over last, and a gate that holds catalog downloads and connection checks.
struct Handed {
    // Guards configurations, api_key and endpoint, which with_config writes and the tests read.
    // The gate pointer is set once at construction and is read without the lock.
    std::mutex mu;
    int configurations = 0;
    std::optional<std::string> api_key;
    std::optional<std::string> endpoint;
    // Starts with no permits, so whatever acquires it stays suspended until TearDown adds some. A
    // download or connection check begun by switching the provider on therefore cannot finish in
    // the middle of a test and alter the status being compared.
    std::shared_ptr<rt::Semaphore> gate = std::make_shared<rt::Semaphore>(0);
};

// Configuring this adapter yields another UsAdapter over the same Handed. The fixture can thus see
// what any copy was given, and one gate holds them all, without a pointer to the copy the hub ends
// up using.
class UsAdapter : public testkit::FakeAdapter {
public:
    UsAdapter(std::shared_ptr<Handed> handed, std::shared_ptr<const dh::Clock> clock)
        : FakeAdapter("us-equities", clock), handed_(std::move(handed)), clock_(std::move(clock)) {
        dh::ProviderCapabilities caps;
        caps.id = "us-equities";
        caps.display_name = "US equities";
        caps.markets = {kx_model::Market::Us};
        caps.supports_endpoint_config = true;
        set_capabilities(std::move(caps));
    }

    dh::CatalogMode catalog_mode() const override { return dh::CatalogMode::FullList; }
    // Needed because fetch_catalog returns an empty list once the gate lets it through.
    bool accepts_empty_catalog() const override { return true; }
    rt::Task<dh::HubResult<std::vector<kx_model::SymbolInfo>>> fetch_catalog() override {
        // The coroutine keeps its own reference to the semaphore, so the wait does not depend on
        // the adapter outliving it.
        auto gate = handed_->gate;
        auto permit = co_await gate->acquire();
        co_return std::vector<kx_model::SymbolInfo>{};
    }
    rt::Task<dh::HubResult<dh::Duration>> connection_latency() override {
        auto gate = handed_->gate;
        auto permit = co_await gate->acquire();
        co_return dh::Duration(0);
    }
    dh::HubResult<std::shared_ptr<dh::ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const override {
        {
            // The method is const, but the record is reached through a shared pointer and so can
            // still be written. The lock is confined to this block and is released before the new
            // adapter is built.
            std::lock_guard lock(handed_->mu);
            ++handed_->configurations;
            handed_->api_key = api_key;
            handed_->endpoint = endpoint;
        }
        // Passing on handed_ rather than a fresh record keeps later calls on the copy visible to
        // the fixture.
        return std::shared_ptr<dh::ProviderAdapter>(std::make_shared<UsAdapter>(handed_, clock_));
    }

private:
    std::shared_ptr<Handed> handed_;
    std::shared_ptr<const dh::Clock> clock_;
};

class AddMarketApi : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the order here matters: the dispatcher and the
    // state go before the platform, the runtime and the directory holding the database file.
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    std::shared_ptr<testkit::FakeClock> clock =
        std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    std::shared_ptr<Handed> handed = std::make_shared<Handed>();
    test_support::RecordingPlatform platform;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
    DetectFake fake;

    void SetUp() override {
        HubOptions options;
        options.clock = clock;
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            registry.register_adapter(std::make_shared<UsAdapter>(handed, clock),
                                      {{kx_model::Market::Us, "NASDAQ"}});
            // The US local bridge, as the program registers it.
            registry.register_adapter(
                kx_adapters::bridge::LocalhostBridgeAdapter::for_market(kx_model::Market::Us, clock),
                {{kx_model::Market::Us, std::string(kx_adapters::bridge::kBridgeExchange)}});
        };
        // The aliasing constructor with an empty owner gives a pointer that never deletes. The
        // platform is a member of the fixture, which alone ends its life.
        platform.states().manage(std::shared_ptr<Platform>(std::shared_ptr<void>(), &platform));
        dispatchtest::open_dispatched_state(dir.path(), runtime, platform, std::move(options), state,
                                            dispatcher);
    }
    // Runs before the fixture's members are destroyed and releases the coroutines still parked on
    // the gate. The number only has to exceed the downloads and checks a test can leave waiting.
    void TearDown() override { handed->gate->add_permits(1000); }

    IpcReply call(const std::string& args) {
        return dispatchtest::start(*dispatcher, "add_market_api", args)->wait();
    }
    // The key and hint are pasted in as raw JSON, so a caller passes null or a string with its
    // quotes: a key of "  k1 " keeps its blanks inside the quotes. The address gets a leading
    // blank, two trailing slashes and a trailing blank, which normalising has to remove before it
    // can equal base_url().
    std::string args(const char* key, const char* hint) const {
        return fmt::format(R"({{"market":"US","endpointUrl":" {}// ","apiKey":{},"providerHint":{}}})",
                           fake.base_url(), key, hint);
    }
    // The provider's status as the hub lists it now.
    json::Value status(std::string_view id = "us-equities") const {
        // The status goes through its JSON text and back, so tests compare the same form a reply
        // carries.
        for (const auto& s : state->hub->list_provider_statuses())
            if (s.id == id)
                return *json::parse(json::to_text(s));
        // Records the failure without stopping the test. The empty value returned next makes each
        // member lookup give "<missing>".
        ADD_FAILURE() << "no status";
        return {};
    }
    // Gives the member as JSON text, so strings keep their quotes: an id compares as "bridge-us"
    // with the quotes, a flag as plain true. "<missing>" is not valid JSON and cannot be mistaken
    // for a real value.
    static std::string member(const json::Value& v, std::string_view key) {
        const json::Value* m = v.find(key);
        return m ? json::to_text(*m) : "<missing>";
    }
    // A reply body with the loopback service's port written as "{port}".
    std::string portless(std::string body) {
        // The port can differ from run to run, so the golden text needs a fixed word in its place.
        // The search resumes at + 6, the length of "{port}": a match at 17 is replaced and the
        // next search starts at 23, just past the placeholder.
        const std::string port = std::to_string(fake.server().port());
        for (std::size_t at = body.find(port); at != std::string::npos; at = body.find(port, at + 6))
            body.replace(at, port.size(), "{port}");
        return body;
    }
};

TEST_F(AddMarketApi, EnablesTheDetectedProviderWithTheNormalisedAddressAndTheKeyAsTyped) {
    fake.serve(DetectFake::Api::Yahoo);
    // Shows that the provider starts switched off, so the later "true" is the command's doing.
    ASSERT_EQ(member(status(), "enabled"), "false");
    const IpcReply reply = call(args(R"("  k1 ")", "null"));
    ASSERT_TRUE(reply.ok) << reply.body;
    // The reply is the provider's status as the hub lists it: switched on at the normalised address.
    EXPECT_EQ(reply.body, json::to_text(status()));
    const json::Value got = *json::parse(reply.body);
    EXPECT_EQ(member(got, "enabled"), "true");
    EXPECT_EQ(member(got, "endpointUrl"), json::to_text(fake.base_url()));
    EXPECT_EQ(member(got, "hasApiKey"), "true");
    // The reply may say that a key is set, but must not contain the key.
    EXPECT_EQ(reply.body.find("k1"), std::string::npos);
    EXPECT_EQ(platform.events(), std::vector<std::string>{R"(market-provider-changed "us-equities")"});
    {
        // The key goes to the hub as typed, and the hub trims what it hands the provider.
        std::lock_guard lock(handed->mu);
        EXPECT_EQ(handed->api_key, "k1");
        EXPECT_EQ(handed->endpoint, fake.base_url());
    }
    // The probes carry the key without its surrounding blanks, although the argument had them.
    for (const auto& r : fake.requests())
        EXPECT_EQ(r.header("Authorization"), "Bearer k1") << r.target;
    goldentest::expect_golden("replies/add_market_api.json", portless(reply.body));
}

TEST_F(AddMarketApi, ABlankKeyIsNoKeyForDetectionButReachesTheProviderAsTyped) {
    fake.serve(DetectFake::Api::Yahoo);
    fake.serve(DetectFake::Api::Finnhub);
    const IpcReply reply = call(args(R"("   ")", R"("us-equities")"));
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(member(*json::parse(reply.body), "enabled"), "true");
    // Has to stop the test on a mismatch: with no requests recorded, the loop below would pass
    // without checking anything.
    ASSERT_EQ(fake.requests().size(), 2u);
    for (const auto& r : fake.requests())
        EXPECT_FALSE(r.header("Authorization")) << r.target;
    std::lock_guard lock(handed->mu);
    EXPECT_EQ(handed->configurations, 1);
}

TEST_F(AddMarketApi, EveryOutcomeCodeComesBackUnchangedAndNothingChanges) {
    // One refusal: the hint as raw JSON, the status each listed route answers with, and the code
    // expected back.
    struct Case {
        const char* hint;
        std::vector<std::pair<const char*, testkit::HttpReply>> replies;
        const char* code;
    };
    const std::vector<Case> cases = {
        {R"("us-equities")",
         {{"/v8/finance/chart/AAPL", DetectFake::status(503)},
          {"/v1/finance/search", DetectFake::status(500)}},
         "unreachable"},
        {"null", {{"/v8/finance/chart/AAPL", DetectFake::status(401)}}, "access-denied"},
        {R"("us-equities")", {{"/v1/finance/search", DetectFake::status(429)}}, "rate-limited"},
        {R"("")", {}, "unsupported-format"},
    };
    std::vector<std::string> bodies;
    // Leaves out apiKey and providerHint and is still judged on its address, so both may be
    // absent.
    const IpcReply refused = call(R"({"market":"US","endpointUrl":"http://example.com"})");
    EXPECT_EQ(refused, IpcReply::reject("invalid-address"));
    bodies.push_back(refused.body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A new service for each case, so that replies set for one cannot decide the next.
        DetectFake service;
        for (const auto& [route, r] : c.replies)
            service.set(route, r);
        const IpcReply reply =
            call(fmt::format(R"({{"market":"US","endpointUrl":"{}","apiKey":null,"providerHint":{}}})",
                             service.base_url(), c.hint));
        EXPECT_EQ(reply, IpcReply::reject(c.code));
        bodies.push_back(reply.body);
    }
    // Checked once after all five refusals: no event, the provider still off, and with_config
    // never called.
    EXPECT_TRUE(platform.events().empty());
    EXPECT_EQ(member(status(), "enabled"), "false");
    std::lock_guard lock(handed->mu);
    EXPECT_EQ(handed->configurations, 0);
    // The bodies are joined in the order they were collected, invalid-address first and then the
    // cases as listed. Reordering the table changes the golden text.
    goldentest::expect_golden("replies/add_market_api_refusals.json",
                              fmt::format("[{}]", fmt::join(bodies, ",")));
}

TEST_F(AddMarketApi, ALoopbackBridgeIsSwitchedOnAsTheMarketsBridge) {
    // Nothing answers as a US provider; the address answers as a local bridge.
    fake.serve(DetectFake::Api::Bridge);
    ASSERT_EQ(member(status("bridge-us"), "enabled"), "false");
    const IpcReply reply = call(args(R"("bridge-token")", "null"));
    ASSERT_TRUE(reply.ok) << reply.body;
    const json::Value got = *json::parse(reply.body);
    EXPECT_EQ(member(got, "id"), R"("bridge-us")");
    EXPECT_EQ(member(got, "enabled"), "true");
    EXPECT_EQ(member(got, "endpointUrl"), json::to_text(fake.base_url()));
    EXPECT_EQ(member(got, "hasApiKey"), "true");
    EXPECT_EQ(reply.body.find("bridge-token"), std::string::npos);
    EXPECT_EQ(reply.body, json::to_text(status("bridge-us")));
    // The US provider for the same market must stay off when the bridge is the one recognised.
    EXPECT_EQ(member(status(), "enabled"), "false");
    EXPECT_EQ(platform.events(), std::vector<std::string>{R"(market-provider-changed "bridge-us")"});
    ASSERT_FALSE(fake.requests().empty());
    for (const auto& r : fake.requests())
        EXPECT_EQ(r.header("Authorization"), "Bearer bridge-token") << r.target;
}

TEST_F(AddMarketApi, MalformedArgumentsAreRefusedBeforeAnyProbe) {
    // A service that would be recognised is listening, so a probe sent in spite of the bad
    // arguments would show up in its requests.
    fake.serve(DetectFake::Api::Yahoo);
    const std::string url = fake.base_url();
    // In turn: no market, no address, an unknown market, a number as the key and a boolean as the
    // hint.
    for (const std::string& a :
         {fmt::format(R"({{"endpointUrl":"{}"}})", url), std::string(R"({"market":"US"})"),
          fmt::format(R"({{"market":"EU","endpointUrl":"{}"}})", url),
          fmt::format(R"({{"market":"US","endpointUrl":"{}","apiKey":5}})", url),
          fmt::format(R"({{"market":"US","endpointUrl":"{}","providerHint":true}})", url)}) {
        const IpcReply reply = call(a);
        EXPECT_FALSE(reply.ok) << a;
        // Tells a refusal of the arguments from a refusal of the address, which is also not ok but
        // carries that code.
        EXPECT_EQ(reply.body.find("invalid-address"), std::string::npos) << reply.body;
    }
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(platform.events().empty());
}

} // namespace
} // namespace nuvor_desktop::market_api_command_test
