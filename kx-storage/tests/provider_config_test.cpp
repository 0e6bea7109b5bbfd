/*
 * Checks how the store keeps a provider's current configuration, the endpoints that provider has
 * moved away from with their keys, and the preferred chart source per exchange. Tests write
 * through store() and read back through it or through raw(), plain SQL on the same database, which
 * also plants rows and a trigger for cases that the store calls here do not produce. Steps within
 * a test build on one another, so their order matters.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace kx_storage {
namespace {

using testing::StoreTest;

class ProviderConfigTest : public StoreTest {
protected:
    // A null pointer leaves the field at nullopt, which is not the same as an empty string. Giving
    // each write its own time lets a record read back show which write it came from.
    static ProviderConfigRecord config(const char* endpoint, const char* key, std::int64_t at = 1) {
        ProviderConfigRecord r{"finnhub-us", true, std::nullopt, std::nullopt, at};
        if (endpoint) {
            r.endpoint_url = endpoint;
        }
        if (key) {
            r.api_key = key;
        }
        return r;
    }
};

TEST_F(ProviderConfigTest, SwitchingEndpointsKeepsTheLeftOneWithItsKey) {
    EXPECT_TRUE(store().load_provider_configs().value().empty());
    ASSERT_TRUE(store().upsert_provider_config(config("https://a.example", "key-a")));
    EXPECT_TRUE(store().saved_endpoints().value().empty());

    ASSERT_TRUE(store().upsert_provider_config(config("https://b.example", "key-b", 2)));
    // The third field only tells whether a key is stored; the key itself has to be asked for by
    // provider and endpoint.
    EXPECT_EQ(store().saved_endpoints().value(),
              (std::vector<SavedEndpointEntry>{{"finnhub-us", "https://a.example", true}}));
    EXPECT_EQ(store().saved_endpoint_key("finnhub-us", "https://a.example").value(), "key-a");
    EXPECT_EQ(store().load_provider_configs().value(),
              (std::vector<ProviderConfigRecord>{config("https://b.example", "key-b", 2)}));

    // Back to A: A leaves the list, B is saved with its key.
    ASSERT_TRUE(store().upsert_provider_config(config("https://a.example", "key-a", 3)));
    EXPECT_EQ(store().saved_endpoints().value(),
              (std::vector<SavedEndpointEntry>{{"finnhub-us", "https://b.example", true}}));
    EXPECT_EQ(store().saved_endpoint_key("finnhub-us", "https://b.example").value(), "key-b");

    // Same endpoint again only updates; no endpoint leaves the list alone.
    ASSERT_TRUE(store().upsert_provider_config(config("https://a.example", "key-a2", 4)));
    ASSERT_TRUE(store().upsert_provider_config(config(nullptr, nullptr, 5)));
    // The one entry is still B. A is not added here, although the configuration has stopped naming
    // it.
    EXPECT_EQ(store().saved_endpoints().value().size(), 1u);
    EXPECT_EQ(store().load_provider_configs().value(),
              (std::vector<ProviderConfigRecord>{config(nullptr, nullptr, 5)}));

    ASSERT_TRUE(store().forget_saved_endpoint("finnhub-us", "https://b.example"));
    // Forgetting a pair that was never saved is a success, so callers need not look it up first.
    ASSERT_TRUE(store().forget_saved_endpoint("nobody", "https://nowhere"));
    EXPECT_TRUE(store().saved_endpoints().value().empty());
    EXPECT_EQ(store().saved_endpoint_key("finnhub-us", "https://b.example").value(), std::nullopt);
}

TEST_F(ProviderConfigTest, KeyFlagsAndStoredValues) {
    // The rows go in with 'p' before 'a', so the sorted result below cannot come from insertion
    // order. Enabled is planted as 2 to show that a nonzero number reads as true.
    raw().exec("INSERT INTO saved_market_endpoints VALUES ('p','https://null',NULL),('p','https://empty',''),"
               "('p','https://set','k'),('a','https://z','k');"
               "INSERT INTO provider_configs VALUES ('two', 2, NULL, NULL, 7), ('zero', 0, 'k', 'e', 8);");
    EXPECT_EQ(store().saved_endpoints().value(),
              (std::vector<SavedEndpointEntry>{{"a", "https://z", true},
                                               {"p", "https://empty", false},
                                               {"p", "https://null", false},
                                               {"p", "https://set", true}}));
    // NULL and '' both give a false key flag, yet the lookup keeps them apart: nullopt for NULL,
    // an empty string for ''.
    EXPECT_EQ(store().saved_endpoint_key("p", "https://null").value(), std::nullopt);
    EXPECT_EQ(store().saved_endpoint_key("p", "https://empty").value(), "");
    auto configs = store().load_provider_configs().value();
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_TRUE(configs[0].enabled);
    EXPECT_FALSE(configs[1].enabled);
    EXPECT_EQ(configs[1].api_key, "k");
    // Written back as 0 or 1.
    ASSERT_TRUE(store().upsert_provider_config(configs[0]));
    EXPECT_EQ(raw().one("SELECT enabled FROM provider_configs WHERE provider_id='two'"), "1");
}

TEST_F(ProviderConfigTest, FailedWriteChangesNothingAndShowsNoKey) {
    ASSERT_TRUE(store().upsert_provider_config(config("https://a.example", "secret-a")));
    // The trigger has to come after the first upsert and stops the second one at its update of the
    // existing row.
    raw().exec("CREATE TRIGGER block_update BEFORE UPDATE ON provider_configs "
               "BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
    auto failed = store().upsert_provider_config(config("https://b.example", "secret-b", 2));
    ASSERT_FALSE(failed);
    // The whole message is compared, so neither key can have slipped into it.
    EXPECT_EQ(failed.error().message(), "sqlite error: blocked");
    // The endpoint that would have been left is not saved, and the configuration is unchanged.
    EXPECT_TRUE(store().saved_endpoints().value().empty());
    EXPECT_EQ(store().load_provider_configs().value(),
              (std::vector<ProviderConfigRecord>{config("https://a.example", "secret-a")}));
}

TEST_F(ProviderConfigTest, ChartSourcePreferences) {
    ASSERT_TRUE(store().prefer_chart_source(kx_model::Market::Us, {"NASDAQ", "NYSE"}, "yahoo-us"));
    ASSERT_TRUE(store().prefer_chart_source(kx_model::Market::Us, {"NASDAQ"}, "finnhub-us"));
    // An empty exchange list succeeds but stores nothing, which is why no Crypto entry is expected
    // below.
    ASSERT_TRUE(store().prefer_chart_source(kx_model::Market::Crypto, {}, "binance"));
    auto prefs = store().chart_source_preferences().value();
    // Sorting by exchange keeps the comparison independent of the order in which the store returns
    // the entries.
    std::sort(prefs.begin(), prefs.end(), [](auto& a, auto& b) { return a.exchange < b.exchange; });
    EXPECT_EQ(prefs, (std::vector<ChartSourcePreference>{{kx_model::Market::Us, "NASDAQ", "finnhub-us"},
                                                         {kx_model::Market::Us, "NYSE", "yahoo-us"}}));
    // The lower-case 'us' is not accepted as a market. One such row makes the whole read fail
    // instead of being skipped.
    raw().exec("INSERT INTO chart_source_preferences VALUES ('us','X','p')");
    auto bad = store().chart_source_preferences();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid storage input: us");
}

} // namespace
} // namespace kx_storage
