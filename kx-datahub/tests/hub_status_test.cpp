/*
 * Checks what list_provider_statuses reports about a provider: its exact JSON, its sync telemetry
 * and its saved endpoints. Each test builds its own hub over a fresh store, changes something
 * through the hub or the database, and lists again, because a status fetched earlier is a copy
 * that does not follow later changes.
 */
#include <gtest/gtest.h>

#include "hub_test_support.hpp"

namespace {

using namespace hubtest;
using kx_datahub::AdapterRegistry;
using kx_datahub::UnifiedDataHub;
using kx_model::Market;
namespace json = kx_model::json;

TEST(HubStatus, JsonIsByteExactWithNullsWrittenOut) {
    Env env;
    auto s = script("us-equities");
    s->caps.display_name = "US equities";
    // The script has no limiter, and the JSON below expects rateLimitRemaining to equal this
    // capacity, 8.0.
    s->caps.rate_limit_capacity = 8;
    s->caps.rate_limit_refill_per_sec = 0;
    AdapterRegistry r;
    // NYSE is registered before ARCA, but the JSON lists ARCA first, so the routes do not come out
    // in order of registration.
    r.register_adapter(std::make_shared<ScriptedAdapter>(s), {{Market::Us, "NYSE"}, {Market::Us, "ARCA"}});
    auto hub = UnifiedDataHub::create(std::move(r), env.store, env.runtime.executor());
    const auto statuses = hub->list_provider_statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(
        json::to_text(statuses[0]),
        R"({"chartRoutes":[{"market":"US","exchange":"ARCA","selected":true,"selectable":false},)"
        R"({"market":"US","exchange":"NYSE","selected":true,"selectable":false}],)"
        R"("timeframeRanges":[{"unit":"s","min":1,"max":999},{"unit":"m","min":1,"max":999},)"
        R"({"unit":"h","min":1,"max":999},{"unit":"d","min":1,"max":999},{"unit":"w","min":1,"max":999},)"
        R"({"unit":"M","min":1,"max":999}],"id":"us-equities","displayName":"US equities","markets":["US"],)"
        R"("supportsWebsocket":false,"requiresApiKey":false,"supportsEndpointConfig":true,"enabled":false,)"
        R"("endpointUrl":"https://api.example.test","hasApiKey":false,"savedEndpoints":[],)"
        R"("presetEndpoint":"https://api.example.test","connection":null,"activeUpstreamStreams":0,)"
        R"("rateLimitRemaining":8.0,"rateLimitCapacity":8.0,"lastError":null,"lastSyncMs":null,)"
        R"("catalogSize":null})");
}

TEST(HubStatus, TelemetryAndEmptyKeys) {
    Env env;
    auto s = script("binance", {Market::Crypto});
    AdapterRegistry r;
    r.register_adapter(std::make_shared<ScriptedAdapter>(s), {{Market::Crypto, "BINANCE"}});
    // The configuration is written to the store before the hub is created, so the hub has to pick
    // it up from there and not from apply_config.
    ASSERT_TRUE(env.store->upsert_provider_config({"binance", true, "", "https://b.test", 1}));
    auto hub = UnifiedDataHub::create(std::move(r), env.store, env.runtime.executor());
    // Telemetry is keyed by the cache id, which script() builds as the provider id plus "-cache".
    hub->record_sync_ok("binance-cache");
    auto st = hub->list_provider_statuses().at(0);
    EXPECT_FALSE(st.has_api_key); // configured but empty
    ASSERT_TRUE(st.last_sync_ms);
    // Kept to show that a failed sync sets the error but leaves the time of the last good one
    // alone. The next success then clears the error.
    const auto synced = *st.last_sync_ms;
    EXPECT_FALSE(st.last_error);
    hub->record_sync_err("binance-cache", "upstream network error: reset");
    st = hub->list_provider_statuses().at(0);
    EXPECT_EQ(st.last_sync_ms, synced);
    EXPECT_EQ(st.last_error, "upstream network error: reset");
    hub->record_sync_ok("binance-cache");
    EXPECT_FALSE(hub->list_provider_statuses().at(0).last_error);
    hub->record_sync_err("binance", "keyed by provider id, not shown");
    EXPECT_FALSE(hub->list_provider_statuses().at(0).last_error);
}

TEST(HubStatus, SavedEndpointsSurviveAStoreThatCannotListThem) {
    Env env;
    auto s = script("us-equities");
    AdapterRegistry r;
    r.register_adapter(std::make_shared<ScriptedAdapter>(s), {{Market::Us, "NYSE"}});
    auto hub = UnifiedDataHub::create(std::move(r), env.store, env.runtime.executor());
    // The second call moves the provider from a.test to b.test. The endpoint left behind becomes
    // the one saved entry and remembers that it had a key; the active b.test is not listed among
    // the saved ones.
    ASSERT_TRUE(hub->apply_config({"us-equities", true, "k", false, "https://a.test"}));
    ASSERT_TRUE(hub->apply_config({"us-equities", true, std::nullopt, false, "https://b.test"}));
    auto st = hub->list_provider_statuses().at(0);
    ASSERT_EQ(st.saved_endpoints.size(), 1u);
    EXPECT_EQ(json::to_text(st.saved_endpoints[0]), R"({"endpointUrl":"https://a.test","hasApiKey":true})");
    // Dropping the table makes only the list of saved endpoints fail. The provider must still be
    // reported, with an empty list and its enabled flag intact.
    env.exec("DROP TABLE saved_market_endpoints");
    st = hub->list_provider_statuses().at(0);
    EXPECT_TRUE(st.saved_endpoints.empty());
    EXPECT_TRUE(st.enabled);
}

} // namespace
