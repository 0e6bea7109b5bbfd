// Venue catalogs against the loopback venue fake: rows in body order with the rejected ones
// left out, the Binance futures exchange information, the adapter's own search and the
// failures a download returns unchanged.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/fake_clock.hpp"
#include "testkit/venue_fake.hpp"

#include "venue_test_util.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace venue_catalog_test {
namespace {

namespace er = kx_adapters::exchange_rest;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using er::Venue;
using kx_model::SymbolInfo;
using testkit::VenueFake;

// Base and quote are cut from the id at its first dash, so "BTC-USDT" gives BTC and USDT. An id
// without a dash would put the whole id in both, because npos + 1 wraps to 0.
std::string okx_instrument(std::string_view inst, std::string_view state = "live") {
    const auto dash = inst.find('-');
    return fmt::format(
        R"({{"instType":"SPOT","instId":"{}","baseCcy":"{}","quoteCcy":"{}","tickSz":"0.01","state":"{}"}})",
        inst, inst.substr(0, dash), inst.substr(dash + 1), state);
}

// Each contract has the assets BTC and USDT whatever its symbol, so a display name built from the
// assets can be told from one built from the symbol. pricePrecision (2) and tickSize ("0.10")
// disagree on purpose of the precision check below.
std::string contract(std::string_view symbol, std::string_view status = "TRADING") {
    return fmt::format(
        R"({{"symbol":"{}","status":"{}","contractType":"PERPETUAL","baseAsset":"BTC",)"
        R"("quoteAsset":"USDT","pricePrecision":2,"filters":[{{"filterType":"PRICE_FILTER",)"
        R"("minPrice":"0.1","tickSize":"0.10"}},{{"filterType":"LOT_SIZE","stepSize":"0.001"}}]}})",
        symbol, status);
}

// Keeps the list's order, so comparing the result checks both which rows survived and how they are
// ordered.
std::vector<std::string> codes(const std::vector<SymbolInfo>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        out.push_back(s.id.code());
    return out;
}

class VenueCatalog : public ::testing::Test {
protected:
    // Must run before catalog(), because both pointers start out null. The fake is built first
    // since the adapter's options need its URL; a second call replaces both.
    void use(Venue v) {
        fake = std::make_unique<VenueFake>(venue_test::dialect_of(v));
        adapter = er::ExchangeRest::make(v, venue_test::options_at(fake->rest_url(), clock)).value();
    }
    dh::HubResult<std::vector<SymbolInfo>> catalog() {
        return rt::block_on(runtime, adapter->fetch_catalog());
    }

    // Declared first and so destroyed last: the adapter and the fake are gone before the runtime
    // that ran their work.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>();
    std::unique_ptr<VenueFake> fake;
    std::shared_ptr<er::ExchangeRest> adapter;
};

TEST_F(VenueCatalog, RowsKeepTheirOrderAndRejectedOnesAreLeftOut) {
    use(Venue::OkxSpot);
    // The key includes the query string. Two of the four rows must drop out: the suspended
    // ETH-USDT and a bare JSON string that is no object at all, which must not fail the rest of
    // the list.
    fake->set_payload("/api/v5/public/instruments?instType=SPOT",
                      "[" + okx_instrument("BTC-USDT") + "," + okx_instrument("ETH-USDT", "suspend") + "," +
                          okx_instrument("SOL-USDT") + "," + R"("not a row")" + "]");
    auto got = catalog();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(codes(*got), (std::vector<std::string>{"BTC-USDT", "SOL-USDT"}));
    EXPECT_EQ(fake->requests().front().target, "/api/v5/public/instruments?instType=SPOT");

    // When the only row is rejected the download still succeeds, with an empty list rather than an
    // error.
    fake->set_payload("/api/v5/public/instruments?instType=SPOT",
                      "[" + okx_instrument("A-B", "suspend") + "]");
    got = catalog();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
}

TEST_F(VenueCatalog, BinanceFuturesReadTheExchangeInformationOneContractAtATime) {
    // The same three contracts are served first as the "symbols" member of an object, then as a
    // one-element array holding the list. Both must give the same two rows, without the SETTLING
    // one.
    for (const bool array_form : {false, true}) {
        use(Venue::BinanceCoinm);
        const std::string rows = "[" + contract("BTCUSD_PERP") + "," + contract("ETHUSD_PERP", "SETTLING") +
                                 "," + contract("XRPUSD_PERP") + "]";
        // The positional form: an array of the one member.
        fake->set_payload("/dapi/v1/exchangeInfo",
                          array_form ? "[" + rows + "]" : R"({"timezone":"UTC","symbols":)" + rows + "}");
        const auto got = catalog();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(codes(*got), (std::vector<std::string>{"BTCUSD_PERP", "XRPUSD_PERP"}));
        EXPECT_EQ(kx_model::to_string(got->front().id), "CRYPTO:BINANCE-COINM:BTCUSD_PERP");
        // The name comes from the two assets and the contract type; the symbol plays no part in
        // it.
        EXPECT_EQ(got->front().display_name, "BTC / USDT · PERPETUAL");
        // One decimal agrees with the price step "0.10" once its trailing zero is dropped, not
        // with the pricePrecision of 2 in the same row.
        EXPECT_EQ(got->front().meta.price_precision, 1);
    }
    // A repeated "symbols" member is a parse error even though both lists are empty, and so is a
    // body without that member. Neither may pass for an empty catalog.
    fake->set_payload("/dapi/v1/exchangeInfo", R"({"symbols":[],"symbols":[]})");
    EXPECT_EQ(catalog().error().kind(), dh::DataHubError::Kind::Parse);
    fake->set_payload("/dapi/v1/exchangeInfo", R"({"assets":[]})");
    EXPECT_EQ(catalog().error().kind(), dh::DataHubError::Kind::Parse);
}

TEST_F(VenueCatalog, TheAdaptersSearchFiltersAFreshDownload) {
    use(Venue::OkxSpot);
    std::string rows = "[";
    // Thirty filler rows plus BTC-USDT make 31, enough to show the limit of 24 on an empty query.
    for (int i = 0; i < 30; ++i)
        rows += (i ? "," : "") + okx_instrument(fmt::format("C{}-USDT", i));
    rows += "," + okx_instrument("BTC-USDT") + "]";
    fake->set_payload("/api/v5/public/instruments?instType=SPOT", rows);

    const auto search = [&](std::string q, std::optional<kx_model::Market> m = kx_model::Market::Crypto) {
        return rt::block_on(runtime, adapter->search_symbols(std::move(q), m)).value();
    };
    // This search has to come first: the check after it needs a fake that has seen no request yet.
    EXPECT_TRUE(search("btc", kx_model::Market::Us).empty());
    EXPECT_TRUE(fake->requests().empty()) << "no request for another market";
    // The match ignores case and finds the dashed code from a query written with a slash.
    EXPECT_EQ(codes(search("btc/usdt")), (std::vector<std::string>{"BTC-USDT"}));
    // An empty query returns 24 of the 31 rows, while "OKX" matches every row by its exchange and
    // returns all 31, so the cap does not apply to it.
    EXPECT_EQ(search("").size(), 24u);
    EXPECT_EQ(search("OKX").size(), 31u);
    EXPECT_EQ(fake->requests().size(), 3u) << "every search downloads the list again";
}

TEST_F(VenueCatalog, DownloadFailuresComeBackUnchanged) {
    use(Venue::BitgetSpot);
    // The rate limit is reported here by the code inside the body, and further down by the HTTP
    // status alone with an empty body. Both must end in the same error.
    fake->set_override([](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
        return testkit::HttpReply::json(VenueFake::envelope("429", "Too Many Requests", "null"));
    });
    EXPECT_EQ(catalog().error(), dh::DataHubError::rate_limited("bitget"));
    fake->set_override([](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
        testkit::HttpReply r;
        r.status = 429;
        return r;
    });
    // The search passes on the download's error instead of turning it into an empty result.
    const auto searched = rt::block_on(runtime, adapter->search_symbols("btc", std::nullopt));
    EXPECT_EQ(searched.error(), dh::DataHubError::rate_limited("bitget"));
}

} // namespace
} // namespace venue_catalog_test
