// Symbol search and the catalog over loopback HTTP: seed matches first, then the service's
// hits through the exchange map and the filters, cut at 30.

#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_adapters/yahoo/catalog.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/http_server.hpp"

#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace yahoo_search_test {

namespace y = kx_adapters::yahoo;
namespace rt = kx_datahub::rt;
using kx_datahub::DataHubError;
using kx_model::Market;
using kx_model::SymbolInfo;

namespace {

// The names text is pasted directly after quoteType, so it must start with a comma. Nothing is
// escaped, so arguments must not contain quotes or backslashes. Doubled braces are how fmt writes
// a literal brace.
std::string hit(const std::string& symbol, const std::string& exchange, const std::string& type,
                const std::string& names = "") {
    return fmt::format(R"({{"symbol":"{}","exchange":"{}","quoteType":"{}"{}}})", symbol, exchange, type,
                       names);
}

std::string hits(const std::vector<std::string>& quotes) {
    return fmt::format(R"({{"explains":[],"quotes":[{}],"news":[]}})", fmt::join(quotes, ","));
}

std::vector<std::string> codes(const std::vector<SymbolInfo>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        out.push_back(s.id.exchange() + ":" + s.id.code());
    return out;
}

class YahooSearch : public ::testing::Test {
protected:
    // Builds a new adapter on every call and points it at the loopback server. The cast returns
    // null if with_config ever yields another type.
    std::shared_ptr<y::YahooUsAdapter> adapter() {
        auto a = y::YahooUsAdapter::create().value();
        return std::dynamic_pointer_cast<y::YahooUsAdapter>(
            a->with_config(std::nullopt, http.base_url()).value());
    }
    kx_datahub::HubResult<std::vector<SymbolInfo>> search(std::string q,
                                                          std::optional<Market> m = std::nullopt) {
        return rt::block_on(runtime, adapter()->search_symbols(std::move(q), m));
    }
    // Needs at least one request to have been received, since back() on an empty list is
    // undefined.
    std::string query_sent() const { return http.requests().back().target; }

    // Members are destroyed in reverse order, so the server goes away before the runtime. A new
    // fixture per test also starts the request count at zero.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer http;
};

} // namespace

TEST_F(YahooSearch, OtherMarketsAndBlankQueries) {
    for (Market m : {Market::Cn, Market::Crypto}) {
        auto r = search("AAPL", m);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }
    // The ideographic space U+3000 counts as blank too, so this query trims to nothing and yields
    // the whole seed list.
    auto all = search(" \t\u3000 ", Market::Us);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, y::default_us_catalog());
    // Covers all three searches above: none of them may reach the service.
    EXPECT_EQ(http.request_count(), 0u);
}

TEST_F(YahooSearch, SeedMatchesFirstThenFilteredHits) {
    // Of the eleven hits, NVDA merges with its seed entry and four more are kept. The other six
    // are dropped for their type (compared with case, so equity fails), for an exchange that is
    // missing or not accepted, or for a = or : in the symbol.
    http.push(testkit::HttpReply::json(hits({
        hit("NVDA", "NMS", "EQUITY"),                                   // duplicate of the seed entry
        hit("NVDL", "NGM", "ETF", R"(,"longname":"Leveraged NVIDIA")"), // longname when no shortname
        hit("NVDX", "PCX", "ETF", R"(,"shortname":"","longname":"x")"), // an empty shortname is used
        hit("nvd.a", " ase ", "EQUITY"),
        hit("^NVX", "SNP", "INDEX"),
        hit("NVDF", "NMS", "MUTUALFUND"),
        hit("NVDE", "NMS", "equity"),
        hit("NVDP", "PNK", "EQUITY"),
        R"({"symbol":"NVDN","quoteType":"EQUITY"})",
        hit("ES=F", "NYQ", "EQUITY"),
        hit("NV:D", "NYQ", "EQUITY"),
    })));
    auto r = search(" nvidia ");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(codes(*r), (std::vector<std::string>{"NASDAQ:NVDA", "NASDAQ:NVDL", "ARCA:NVDX", "AMEX:NVD.A",
                                                   "NYSE:^NVX"}));
    EXPECT_EQ((*r)[1].display_name, "Leveraged NVIDIA");
    EXPECT_EQ((*r)[2].display_name, "");
    // With neither name sent, the display name falls back to the code, already upper-cased from
    // nvd.a.
    EXPECT_EQ((*r)[3].display_name, "NVD.A");
    EXPECT_EQ((*r)[3].base_asset, "NVD.A");
    EXPECT_EQ((*r)[3].quote_asset, "USD");
    // The surrounding blanks are trimmed before sending, but the letter case is kept.
    EXPECT_EQ(query_sent(), "/v1/finance/search?q=nvidia&quotesCount=25&newsCount=0&enableFuzzyQuery=false");
}

TEST_F(YahooSearch, CutAtThirty) {
    std::vector<std::string> more;
    for (int i = 0; i < 10; ++i)
        more.push_back(hit(fmt::format("AX{}", i), "NYQ", "EQUITY"));
    http.push(testkit::HttpReply::json(hits(more)));
    auto r = search("A");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 30u);
    // The seed list gives 27 matches for A at indexes 0 to 26, so three of the ten hits fit below
    // the limit. Changing the seed list can shift these indexes.
    EXPECT_EQ(codes(*r)[27], "NYSE:AX0");
    EXPECT_EQ(codes(*r)[29], "NYSE:AX2");
}

TEST_F(YahooSearch, QueriesArePercentEncoded) {
    http.set_default(testkit::HttpReply::json(hits({})));
    ASSERT_TRUE(search("BRK B"));
    EXPECT_EQ(query_sent(), "/v1/finance/search?q=BRK%20B&quotesCount=25&newsCount=0&enableFuzzyQuery=false");
    // Encoding works on UTF-8 bytes: three characters of three bytes each give nine escapes.
    ASSERT_TRUE(search("比特币"));
    EXPECT_EQ(query_sent(), "/v1/finance/search?q=%E6%AF%94%E7%89%B9%E5%B8%81&quotesCount=25&newsCount=0&"
                            "enableFuzzyQuery=false");
}

TEST_F(YahooSearch, Failures) {
    // Each search below uses up one pushed reply, so a push must come directly before its search.
    http.push(testkit::HttpReply::json("{}", 503));
    auto down = search("nvidia");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind(), DataHubError::Kind::Network);
    EXPECT_EQ(down.error().message(),
              "upstream network error: Market API returned HTTP 503 Service Unavailable");
    http.push(testkit::HttpReply::json(R"({"news":[]})"));
    auto bad = search("nvidia");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), DataHubError::Kind::Parse);
    // rfind with position 0 tests for a prefix, which leaves the column and the reader's message
    // open.
    EXPECT_EQ(bad.error().message().rfind("upstream parse error: Invalid market data (Data at 1:", 0), 0u)
        << bad.error().message();
    // Status 429 has its own kind, so callers can tell throttling from the Network error of a 503.
    http.push(testkit::HttpReply::json("{}", 429));
    auto limited = search("nvidia");
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind(), DataHubError::Kind::RateLimited);
}

TEST_F(YahooSearch, CatalogIsTheSeedListPlusTheSearch) {
    auto unconfigured = y::YahooUsAdapter::create().value();
    // No base URL was configured, so the fetch must fail instead of returning the bare seed list.
    auto none = rt::block_on(runtime, unconfigured->fetch_catalog());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), DataHubError::Kind::InvalidConfig);

    http.push(testkit::HttpReply::json(hits({hit("AAPL", "NMS", "EQUITY")})));
    auto same = rt::block_on(runtime, adapter()->fetch_catalog());
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, y::default_us_catalog());
    // The trailing & makes sure the whole search text is AAPL and not a longer word.
    EXPECT_NE(query_sent().find("q=AAPL&"), std::string::npos);

    http.push(testkit::HttpReply::json(hits({hit("AAPL", "NMS", "EQUITY"), hit("AAPU", "NGM", "ETF")})));
    auto more = rt::block_on(runtime, adapter()->fetch_catalog());
    ASSERT_TRUE(more);
    // The seed list has 36 entries and AAPU adds one, AAPL being in it already. The search limit
    // of 30 does not cut the catalog.
    ASSERT_EQ(more->size(), 37u);
    EXPECT_EQ(codes(*more).back(), "NASDAQ:AAPU");
}

} // namespace yahoo_search_test
