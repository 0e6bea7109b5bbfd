#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace kx_storage {
namespace {

using kx_model::SymbolInfo;
using testing::StoreTest;

using CatalogTest = StoreTest;

SymbolInfo entry(const char* id, const char* name) {
    SymbolInfo info;
    info.id = kx_model::SymbolId::from_str(id).value();
    info.display_name = name;
    info.quote_asset = "USD";
    info.meta.market = info.id.market();
    info.meta.timezone = "America/New_York";
    info.meta.price_precision = 2;
    info.meta.tick_size = 0.01;
    info.meta.sessions = {kx_model::SessionRule{kx_model::SessionKind::Regular, 570, 960}};
    info.meta.supports_adjustment = true;
    return info;
}

TEST_F(CatalogTest, SaveAndLoadBySourceAndQuery) {
    EXPECT_EQ(store().load_symbol_catalog("us", "").value(), std::nullopt);
    const std::vector<SymbolInfo> full = {entry("US:NASDAQ:AAPL", "Apple"), entry("US:NYSE:IBM", "IBM")};
    ASSERT_TRUE(store().save_symbol_catalog("us", "", 100, full));
    EXPECT_EQ(store().load_symbol_catalog("us", "").value(), (StoredCatalog{100, full}));
    EXPECT_EQ(store().load_symbol_catalog("us", "aa").value(), std::nullopt);

    // The same source and query again: one row with the second time and list.
    ASSERT_TRUE(store().save_symbol_catalog("us", "", 200, {full[1]}));
    EXPECT_EQ(store().load_symbol_catalog("us", "").value(), (StoredCatalog{200, {full[1]}}));
    EXPECT_EQ(raw().one("SELECT count(*) FROM provider_symbol_catalogs"), "1");

    ASSERT_TRUE(store().save_symbol_catalog("us", "zz", 300, {}));
    EXPECT_EQ(raw().one("SELECT symbols_json FROM provider_symbol_catalogs WHERE query='zz'"), "[]");
    EXPECT_EQ(store().load_symbol_catalog("us", "zz").value(), (StoredCatalog{300, {}}));

    raw().exec("UPDATE provider_symbol_catalogs SET symbols_json='{\"id\":1}' WHERE query='zz'");
    auto broken = store().load_symbol_catalog("us", "zz");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), StorageError::Kind::Serialization);
    EXPECT_EQ(
        broken.error().message().rfind("serialization error: invalid type: map, expected a sequence", 0), 0u)
        << broken.error().message();
}

TEST_F(CatalogTest, ANameThatIsNotUtf8IsRefusedAndTheStoredCatalogKept) {
    // Stored, such a name would make the whole catalog unreadable.
    const std::vector<SymbolInfo> good = {entry("US:NASDAQ:AAPL", "Apple")};
    ASSERT_TRUE(store().save_symbol_catalog("us", "", 100, good));
    const auto refused = store().save_symbol_catalog("us", "", 200, {entry("US:NYSE:IBM", "IB\xffM")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::Serialization);
    EXPECT_NE(refused.error().message().find("invalid unicode code point"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(store().load_symbol_catalog("us", "").value(), (StoredCatalog{100, good}));
}

TEST_F(CatalogTest, KeepsTheNewest256SearchesPerSource) {
    const std::vector<SymbolInfo> one = {entry("US:NASDAQ:AAPL", "Apple")};
    ASSERT_TRUE(store().save_symbol_catalog("us", "", 1, one));
    ASSERT_TRUE(store().save_symbol_catalog("other", "q0", 1, one));
    for (int i = 1; i <= 257; ++i) {
        ASSERT_TRUE(store().save_symbol_catalog("us", "q" + std::to_string(i), 1000 + i, one));
    }
    EXPECT_EQ(raw().one("SELECT count(*) FROM provider_symbol_catalogs WHERE source='us' AND query<>''"),
              "256");
    EXPECT_EQ(store().load_symbol_catalog("us", "q1").value(), std::nullopt);
    EXPECT_TRUE(store().load_symbol_catalog("us", "q2").value());
    EXPECT_TRUE(store().load_symbol_catalog("us", "q257").value());
    EXPECT_TRUE(store().load_symbol_catalog("us", "").value());      // the full catalog stays
    EXPECT_TRUE(store().load_symbol_catalog("other", "q0").value()); // other sources untouched
}

} // namespace
} // namespace kx_storage
