#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "hub_test_support.hpp"
#include "testkit/fake_clock.hpp"

namespace {

using namespace hubtest;
using kx_datahub::AdapterRegistry;
using kx_datahub::ProviderConfigChange;
using kx_datahub::UnifiedDataHub;
using kx_model::Market;
using kx_storage::ProviderConfigRecord;

struct Fixture : ::testing::Test {
    Env env;
    std::shared_ptr<Script> us = script("us-equities");
    std::shared_ptr<Script> alt = script("us-alt");
    std::shared_ptr<Script> crypto = script("binance", {Market::Crypto});

    AdapterRegistry registry() {
        AdapterRegistry r;
        r.register_adapter(std::make_shared<ScriptedAdapter>(us),
                           {{Market::Us, "NASDAQ"}, {Market::Us, "NYSE"}});
        r.register_adapter(std::make_shared<ScriptedAdapter>(alt), {});
        r.add_alternative(Market::Us, {"NASDAQ"}, "us-alt");
        r.register_adapter(std::make_shared<ScriptedAdapter>(crypto), {{Market::Crypto, "BINANCE"}});
        return r;
    }
    std::shared_ptr<UnifiedDataHub> hub() {
        return UnifiedDataHub::create(registry(), env.store, env.runtime.executor());
    }
    ProviderConfigRecord stored(const std::string& id) {
        auto all = env.store->load_provider_configs();
        if (!all)
            return {};
        for (auto& r : *all)
            if (r.provider_id == id)
                return r;
        return {};
    }
    const kx_datahub::ProviderStatus status(UnifiedDataHub& h, const std::string& id) {
        for (auto& s : h.list_provider_statuses())
            if (s.id == id)
                return s;
        ADD_FAILURE() << "no status for " << id;
        return {};
    }
};

TEST_F(Fixture, FreshDatabaseLeavesEveryProviderDisabledWithItsPreset) {
    auto h = hub();
    for (const auto& s : h->list_provider_statuses()) {
        EXPECT_FALSE(s.enabled) << s.id;
        EXPECT_FALSE(s.has_api_key);
        EXPECT_EQ(s.endpoint_url, "https://api.example.test");
        EXPECT_FALSE(h->is_provider_enabled(s.id));
    }
    const auto r = h->resolve_enabled_adapter(sym("US:NASDAQ:AAPL"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "provider 'us-equities' is disabled in settings");
    EXPECT_FALSE(h->native_price_basis(sym("US:NASDAQ:AAPL"), kx_model::AdjustmentMode{}));
    EXPECT_FALSE(h->retry_after(sym("US:NASDAQ:AAPL")));
    EXPECT_TRUE(h->enabled_adapters(std::nullopt, std::nullopt).empty());
}

TEST_F(Fixture, StoredConfigurationsBuildConfiguredCopiesAndSkipUnusableOnes) {
    // Enabled without an endpoint: skipped for a provider that needs a stored endpoint,
    // although it has a preset.
    us->needs_stored_endpoint = true;
    ASSERT_TRUE(env.store->upsert_provider_config({"us-equities", true, std::nullopt, std::nullopt, 1}));
    ASSERT_TRUE(env.store->upsert_provider_config({"binance", true, "k1", "https://b.test", 1}));
    ASSERT_TRUE(env.store->upsert_provider_config({"nobody", true, std::nullopt, "https://x.test", 1}));
    alt->config_error = DataHubError::invalid_config("bad endpoint");
    ASSERT_TRUE(env.store->upsert_provider_config({"us-alt", true, std::nullopt, "https://alt.test", 1}));
    auto h = hub();

    EXPECT_FALSE(h->is_provider_enabled("us-equities"));
    EXPECT_FALSE(h->is_provider_enabled("us-alt")); // with_config failed: seeded record stays
    EXPECT_TRUE(h->is_provider_enabled("nobody"));  // no record at all counts as enabled
    EXPECT_EQ(status(*h, "us-equities").endpoint_url, "https://api.example.test");

    auto b = h->resolve_enabled_adapter(sym("CRYPTO:BINANCE:BTCUSDT"));
    ASSERT_TRUE(b) << b.error().message();
    auto* copy = dynamic_cast<ScriptedAdapter*>(b->get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->key, "k1");
    EXPECT_EQ(copy->endpoint, "https://b.test");
    const auto s = status(*h, "binance");
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.has_api_key);
    for (const auto& st : h->list_provider_statuses())
        EXPECT_NE(st.id, "nobody");
}

TEST_F(Fixture, ThePresetServesAStoredRecordWithoutEndpointUnlessTheTraitsSayOtherwise) {
    // The rule follows the provider's traits, not its id.
    ASSERT_TRUE(env.store->upsert_provider_config({"us-equities", true, std::nullopt, std::nullopt, 1}));
    ASSERT_TRUE(env.store->upsert_provider_config({"binance", true, std::nullopt, std::nullopt, 1}));
    crypto->needs_stored_endpoint = true;
    auto h = hub();
    EXPECT_TRUE(h->is_provider_enabled("us-equities"));
    EXPECT_FALSE(h->is_provider_enabled("binance"));
    ASSERT_FALSE(us->configured.empty());
    EXPECT_EQ(us->configured.back().second, std::nullopt);
}

TEST_F(Fixture, DisabledStoredRecordGoesToWithConfigAsStored) {
    ASSERT_TRUE(env.store->upsert_provider_config({"us-equities", false, std::nullopt, "  ", 1}));
    auto h = hub();
    ASSERT_FALSE(us->configured.empty());
    EXPECT_EQ(us->configured.back().second, "  ");
    EXPECT_FALSE(h->is_provider_enabled("us-equities"));
}

TEST_F(Fixture, HubLimiterWhenTheAdapterHasNone) {
    us->caps.rate_limit_capacity = 2;
    us->caps.rate_limit_refill_per_sec = 0.5;
    crypto->caps.rate_limit_capacity = std::numeric_limits<double>::quiet_NaN();
    alt->limiter = std::make_shared<kx_datahub::TokenBucketLimiter>(40, 4);
    auto h = hub();
    EXPECT_EQ(status(*h, "us-equities").rate_limit_capacity, 5.0);
    EXPECT_EQ(status(*h, "binance").rate_limit_capacity, 5.0);
    EXPECT_EQ(status(*h, "us-alt").rate_limit_capacity, 40.0);
}

TEST_F(Fixture, ChartSourcePreferencesAndRouting) {
    ASSERT_TRUE(env.store->upsert_provider_config({"us-equities", true, std::nullopt, "https://a.test", 1}));
    ASSERT_TRUE(env.store->upsert_provider_config({"us-alt", true, std::nullopt, "https://alt.test", 1}));
    ASSERT_TRUE(env.store->prefer_chart_source(Market::Us, {"NASDAQ"}, "us-alt"));
    ASSERT_TRUE(env.store->prefer_chart_source(Market::Cn, {"SSE"}, "us-alt")); // no such route: harmless
    auto h = hub();
    EXPECT_EQ(h->provider_for(sym("US:NASDAQ:AAPL")), "us-alt-cache");
    EXPECT_EQ(h->provider_for(sym("US:NYSE:IBM")), "us-equities-cache");
    EXPECT_EQ(h->price_source_id(sym("US:NYSE:IBM"), kx_model::AdjustmentMode{}), "us-equities-cache");
    const auto missing = h->provider_for(sym("US:ARCA:SPY"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "adapter not found for id 'US:ARCA:SPY'");

    EXPECT_EQ(h->enabled_adapters(std::nullopt, Market::Crypto).size(), 0u);
    EXPECT_EQ(h->enabled_adapters(std::nullopt, Market::Us).size(), 2u);
    EXPECT_TRUE(h->enabled_adapters("binance", std::nullopt).empty());

    // Routes of a provider: sorted by exchange, with the registry's selection.
    const auto routes = status(*h, "us-equities").chart_routes;
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].exchange, "NASDAQ");
    EXPECT_FALSE(routes[0].selected);
    EXPECT_TRUE(routes[0].selectable);
    EXPECT_EQ(routes[1].exchange, "NYSE");
    EXPECT_TRUE(routes[1].selected);
    EXPECT_FALSE(routes[1].selectable);
}

TEST_F(Fixture, EndpointAndKeyRules) {
    auto h = hub();
    // Enabling with nothing given stores the preset endpoint.
    ASSERT_TRUE(h->apply_config({"us-equities", true, std::nullopt, false, std::nullopt}));
    EXPECT_EQ(stored("us-equities").endpoint_url, "https://api.example.test");

    // Spaces and trailing slashes go; " / " means no endpoint.
    ASSERT_TRUE(h->apply_config({"us-equities", true, "k1", false, "  https://a.test// "}));
    EXPECT_EQ(stored("us-equities").endpoint_url, "https://a.test");
    EXPECT_EQ(stored("us-equities").api_key, "k1");
    ASSERT_TRUE(h->apply_config({"us-equities", true, "k2", false, "https://b.test"}));
    // Back to A without a key restores k1; B with k2 becomes a saved endpoint.
    ASSERT_TRUE(h->apply_config({"us-equities", true, std::nullopt, false, "https://a.test"}));
    EXPECT_EQ(stored("us-equities").api_key, "k1");
    // A never-used endpoint has no key.
    ASSERT_TRUE(h->apply_config({"us-equities", true, std::nullopt, false, "https://c.test"}));
    EXPECT_EQ(stored("us-equities").api_key, std::nullopt);
    // Blank key with the same endpoint keeps the old key; the clear flag wins over a typed key.
    ASSERT_TRUE(h->apply_config({"us-equities", true, "k3", false, std::nullopt}));
    ASSERT_TRUE(h->apply_config({"us-equities", true, "   ", false, std::nullopt}));
    EXPECT_EQ(stored("us-equities").api_key, "k3");
    ASSERT_TRUE(h->apply_config({"us-equities", true, "k4", true, std::nullopt}));
    EXPECT_EQ(stored("us-equities").api_key, std::nullopt);
    ASSERT_TRUE(h->apply_config({"us-equities", false, std::nullopt, false, " / "}));
    EXPECT_EQ(stored("us-equities").endpoint_url, std::nullopt);

    const auto s = status(*h, "us-equities");
    std::vector<std::string> urls;
    for (const auto& e : s.saved_endpoints)
        urls.push_back(e.endpoint_url);
    EXPECT_NE(std::find(urls.begin(), urls.end(), "https://b.test"), urls.end());

    const auto unknown = h->apply_config({"nobody", true, std::nullopt, false, std::nullopt});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "adapter not found for id 'nobody'");
}

TEST_F(Fixture, EnablingWithoutAnyEndpointFailsWhenThereIsNoPreset) {
    crypto->caps.preset_endpoint.reset();
    auto h = hub();
    const auto r = h->apply_config({"binance", true, std::nullopt, false, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid provider configuration: Enter the market API address before enabling this source.");
    EXPECT_TRUE(h->apply_config({"binance", false, std::nullopt, false, std::nullopt}));
}

TEST_F(Fixture, DisablingDropsLiveStateButLikeForLikeKeepsIt) {
    auto h = hub();
    ASSERT_TRUE(h->apply_config({"us-equities", true, "k", false, "https://a.test"}));
    h->record_sync_err("us-equities-cache", "boom");
    ASSERT_TRUE(h->apply_config({"us-equities", true, "k", false, "https://a.test"}));
    EXPECT_EQ(status(*h, "us-equities").last_error, "boom");
    ASSERT_TRUE(h->apply_config({"us-equities", false, "k", false, "https://a.test"}));
    EXPECT_EQ(status(*h, "us-equities").last_error, std::nullopt);
    const auto r = h->resolve_enabled_adapter(sym("US:NYSE:IBM"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DataHubError::Kind::ProviderDisabled);
}

TEST_F(Fixture, StoreFailureChangesNothing) {
    auto h = hub();
    ASSERT_TRUE(h->apply_config({"us-equities", true, "k", false, "https://a.test"}));
    const auto before = status(*h, "us-equities");
    env.exec("DROP TABLE provider_configs");
    const auto r = h->apply_config({"us-equities", false, std::nullopt, true, "https://z.test"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DataHubError::Kind::Storage);
    EXPECT_EQ(r.error().message().rfind("local storage error: ", 0), 0u);
    EXPECT_EQ(status(*h, "us-equities"), before);
    auto resolved = h->resolve_enabled_adapter(sym("US:NYSE:IBM"));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(dynamic_cast<ScriptedAdapter*>(resolved->get())->endpoint, "https://a.test");
}

TEST_F(Fixture, ForgetEndpointAndPreferChartSource) {
    auto h = hub();
    ASSERT_TRUE(h->apply_config({"us-equities", true, "k1", false, "https://a.test"}));
    ASSERT_TRUE(h->apply_config({"us-equities", true, "k2", false, "https://b.test"}));
    auto r = h->forget_endpoint("us-equities", "https://b.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid provider configuration: Disable the source before removing it.");
    ASSERT_TRUE(h->forget_endpoint("us-equities", "https://a.test"));
    EXPECT_TRUE(status(*h, "us-equities").saved_endpoints.empty());
    ASSERT_TRUE(h->forget_endpoint("us-equities", "https://never.test"));
    ASSERT_TRUE(h->apply_config({"us-equities", false, std::nullopt, false, std::nullopt}));
    ASSERT_TRUE(h->forget_endpoint("us-equities", "https://b.test"));
    EXPECT_EQ(stored("us-equities").endpoint_url, std::nullopt);
    EXPECT_EQ(stored("us-equities").api_key, std::nullopt);
    EXPECT_TRUE(status(*h, "us-equities").saved_endpoints.empty());

    auto disabled = h->prefer_chart_source(Market::Us, "us-alt");
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().message(), "provider 'us-alt' is disabled in settings");
    ASSERT_TRUE(h->apply_config({"us-alt", true, std::nullopt, false, std::nullopt}));
    ASSERT_TRUE(h->apply_config({"us-equities", true, std::nullopt, false, std::nullopt}));
    ASSERT_TRUE(h->prefer_chart_source(Market::Us, "us-alt"));
    EXPECT_EQ(h->provider_for(sym("US:NASDAQ:AAPL")), "us-alt-cache");
    ASSERT_EQ(env.store->chart_source_preferences()->size(), 1u);
    ASSERT_TRUE(h->apply_config({"binance", true, std::nullopt, false, std::nullopt}));
    auto single = h->prefer_chart_source(Market::Crypto, "binance");
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message(), "no adapter registered for market CRYPTO");
}

TEST_F(Fixture, UpdateProviderConfigAnswersTheFreshStatus) {
    auto h = hub();
    auto s = h->update_provider_config({"binance", true, " key ", false, std::nullopt});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->id, "binance");
    EXPECT_TRUE(s->enabled);
    EXPECT_TRUE(s->has_api_key);
    EXPECT_EQ(stored("binance").api_key, "key");
}

// The quote table as quote polling would have left it.
void put_quotes(UnifiedDataHub& h, const std::vector<std::string>& symbols) {
    auto& table = *h.quotes();
    std::lock_guard lock(table.mu);
    for (const auto& text : symbols) {
        kx_model::QuoteSnapshot q;
        q.symbol = sym(text);
        q.last = 1;
        table.quotes.insert_or_assign(q.symbol, q);
    }
}

std::vector<std::string> quoted(UnifiedDataHub& h) {
    auto& table = *h.quotes();
    std::lock_guard lock(table.mu);
    std::vector<std::string> out;
    for (const auto& [symbol, q] : table.quotes)
        out.push_back(symbol.canonical());
    std::sort(out.begin(), out.end());
    return out;
}

// NASDAQ offers us-equities then us-alt, NYSE only us-equities.
TEST_F(Fixture, ConfigurationChangesDropTheQuotesOfWhatTheyReroute) {
    auto h = hub();
    ASSERT_TRUE(h->apply_config({"us-equities", true, "k", false, "https://a.test"}));
    ASSERT_TRUE(h->apply_config({"us-alt", true, std::nullopt, false, std::nullopt}));
    ASSERT_TRUE(h->apply_config({"binance", true, std::nullopt, false, std::nullopt}));
    const std::vector<std::string> all = {"CRYPTO:BINANCE:BTCUSDT", "US:NASDAQ:AAPL", "US:NYSE:IBM"};
    put_quotes(*h, all);
    auto changes = h->viewport_changes();

    // like-for-like: every quote stays, the ticker streams are still told
    ASSERT_TRUE(h->apply_config({"us-equities", true, "k", false, "https://a.test"}));
    EXPECT_EQ(quoted(*h), all);
    EXPECT_TRUE(changes.has_changed());
    (void)changes.borrow_and_update();

    // disabling: NASDAQ moves to us-alt (its quotes go although us-alt serves them now) and
    // NYSE still resolves to the disabled provider (its quotes go too); crypto is untouched
    ASSERT_TRUE(h->apply_config({"us-equities", false, "k", false, "https://a.test"}));
    EXPECT_EQ(quoted(*h), std::vector<std::string>{"CRYPTO:BINANCE:BTCUSDT"});
    EXPECT_TRUE(changes.has_changed());
    (void)changes.borrow_and_update();
    // the rerouting woke the watchlist poller: the permit waits for it
    env.run(h->poller_wake()->notified());

    // a change of a provider that reroutes nothing and holds no quote leaves the quotes alone
    put_quotes(*h, all);
    ASSERT_TRUE(h->apply_config({"binance", true, "new-key", false, std::nullopt}));
    EXPECT_EQ(quoted(*h), std::vector<std::string>({"US:NASDAQ:AAPL", "US:NYSE:IBM"}));
    EXPECT_TRUE(changes.has_changed());
}

TEST_F(Fixture, PreferringAChartSourceDropsTheQuotesOfItsRoutes) {
    auto h = hub();
    ASSERT_TRUE(h->apply_config({"us-equities", true, std::nullopt, false, std::nullopt}));
    ASSERT_TRUE(h->apply_config({"us-alt", true, std::nullopt, false, std::nullopt}));
    put_quotes(*h, {"US:NASDAQ:AAPL", "US:NASDAQ:MSFT", "US:NYSE:IBM"});
    ASSERT_TRUE(h->prefer_chart_source(Market::Us, "us-alt"));
    EXPECT_EQ(quoted(*h), std::vector<std::string>{"US:NYSE:IBM"});
    env.run(h->poller_wake()->notified());
    // a failed preference changes nothing
    env.exec("DROP TABLE chart_source_preferences");
    put_quotes(*h, {"US:NASDAQ:AAPL"});
    ASSERT_FALSE(h->prefer_chart_source(Market::Us, "us-equities"));
    EXPECT_EQ(quoted(*h), std::vector<std::string>({"US:NASDAQ:AAPL", "US:NYSE:IBM"}));
    EXPECT_EQ(h->provider_for(sym("US:NASDAQ:AAPL")), "us-alt-cache");
}

// Readers on other threads resolve through their own snapshot: every change is seen by the
// next resolution on any thread, and a handle keeps its adapter after the change.
TEST_F(Fixture, ResolvingOnWorkerThreadsFollowsEveryChange) {
    auto h = hub();
    auto resolve_on_worker = [&](const std::string& text) {
        return env.run([](std::shared_ptr<UnifiedDataHub> hub,
                          kx_model::SymbolId s) -> kx_datahub::rt::Task<HubResult<AdapterPtr>> {
            co_return hub->resolve_enabled_adapter(s);
        }(h, sym(text)));
    };
    auto first = resolve_on_worker("US:NASDAQ:AAPL");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), DataHubError::Kind::ProviderDisabled);
    for (int round = 0; round < 3; ++round) {
        const std::string endpoint = "https://r" + std::to_string(round) + ".test";
        ASSERT_TRUE(h->apply_config({"us-equities", true, std::nullopt, false, endpoint}));
        for (int i = 0; i < 4; ++i) {
            auto r = resolve_on_worker("US:NASDAQ:AAPL");
            ASSERT_TRUE(r);
            EXPECT_EQ(dynamic_cast<ScriptedAdapter*>(r->get())->endpoint, endpoint);
        }
    }
    auto held = h->resolve_enabled_adapter(sym("US:NASDAQ:AAPL"));
    ASSERT_TRUE(held);
    ASSERT_TRUE(h->apply_config({"us-equities", false, std::nullopt, false, std::nullopt}));
    EXPECT_EQ(dynamic_cast<ScriptedAdapter*>(held->get())->endpoint, "https://r2.test");
    EXPECT_EQ(resolve_on_worker("US:NASDAQ:AAPL").error().kind(), DataHubError::Kind::ProviderDisabled);
    auto unknown = h->resolve_enabled_adapter(sym("US:OTC:FOO"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "adapter not found for id 'US:OTC:FOO'");
}

TEST_F(Fixture, IndicatorTemplatesAreCheckedBeforeTheyAreStored) {
    auto clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000);
    auto h = UnifiedDataHub::create(registry(), env.store, env.runtime.executor(), clock);
    struct Case {
        const char* name;
        std::string id;
        std::string payload;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"empty list", "t", "[]", std::nullopt},
        {"kinds with and without params", "t",
         R"([{"kind":"SMA","params":{"period":5}},{"kind":"RSI","extra":1}])", std::nullopt},
        {"blank id", " \t", "[]", "indicator template id and name must be non-empty"},
        {"not JSON", "t", "[", "invalid template payload json: "},
        {"an object", "t", "{}", "indicator template payload must be a JSON array"},
        {"an item that is no object", "t", "[1]", "template item #0 must be an object"},
        {"no kind", "t", R"([{"kind":"SMA"},{"params":{}}])", "template item #1 missing 'kind'"},
        {"unknown kind", "t", R"([{"kind":"NOPE"}])",
         "template item #0 invalid kind: unknown indicator kind 'NOPE'"},
        {"kind of the wrong type", "t", R"([{"kind":3}])", "template item #0 invalid kind: "},
        {"params not an object", "t", R"([{"kind":"SMA","params":3}])",
         "template item #0 'params' must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = h->save_indicator_template(c.id, "Name", c.payload);
        if (!c.error) {
            ASSERT_TRUE(saved) << saved.error().message();
            EXPECT_EQ(saved->payload_json, c.payload);
            continue;
        }
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind(), DataHubError::Kind::InvalidConfig);
        const std::string expected = "invalid provider configuration: " + *c.error;
        EXPECT_EQ(saved.error().message().substr(0, expected.size()), expected) << saved.error().message();
    }
    EXPECT_FALSE(h->save_indicator_template("t", "  ", "[]"));

    // the id and name are trimmed, the payload kept byte for byte; the newest comes first
    const std::string payload = " [ {\"kind\" : \"EMA\"} ] ";
    clock->advance(1s);
    auto kept = h->save_indicator_template("  mine ", " My set ", payload);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->updated_at_ms, 1'700'000'001'000);
    EXPECT_EQ(kept->id, "mine");
    EXPECT_EQ(kept->name, "My set");
    auto loaded = h->load_indicator_templates();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].id, "mine");
    EXPECT_EQ((*loaded)[0].payload_json, payload);
    ASSERT_TRUE(h->delete_indicator_template("mine"));
    ASSERT_TRUE(h->delete_indicator_template("never-saved"));
    EXPECT_EQ(h->load_indicator_templates()->size(), 1u);

    env.exec("DROP TABLE indicator_templates");
    for (auto failed : {h->save_indicator_template("x", "X", "[]").error(),
                        h->load_indicator_templates().error(), h->delete_indicator_template("t").error()}) {
        EXPECT_EQ(failed.kind(), DataHubError::Kind::Storage);
    }
}

} // namespace
