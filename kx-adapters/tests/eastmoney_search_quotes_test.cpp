// Symbol search over the seed catalog and the suggest service, and the quote lists of the China
// adapter, against loopback Eastmoney services.

#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_adapters/eastmoney/cn_catalog.hpp"
#include "kx_adapters/eastmoney/quote_list.hpp"
#include "kx_adapters/eastmoney/records.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/eastmoney_fake.hpp"

#include "eastmoney_test_util.hpp"

#include <gtest/gtest.h>

namespace cn = kx_adapters::eastmoney_cn;
namespace em = kx_adapters::eastmoney;
namespace rt = kx_datahub::rt;
using em_test::moutai;
using kx_datahub::DataHubError;
using kx_model::Market;
using kx_model::SymbolInfo;
using testkit::EastmoneyFake;

namespace {

// Values go into the JSON unescaped, so they must hold no quotes or backslashes. MktNum is written
// as a quoted string; SearchFailuresAndTheirTexts shows that a bare number there fails the search.
std::string item(const char* code, const char* name, const char* mkt, const char* classify,
                 const char* type = "沪A") {
    return fmt::format(R"({{"Code":"{}","Name":"{}","MktNum":"{}","Classify":"{}","SecurityTypeName":"{}"}})",
                       code, name, mkt, classify, type);
}

// Wraps rows in the answer envelope of the suggest service. `status` is inserted without quotes
// and so becomes a JSON number; an empty `items` gives "Data":[], which is not the same input as a
// null or missing Data.
std::string table(const std::vector<std::string>& items, const char* status = "0") {
    std::string data;
    for (const auto& i : items)
        data += (data.empty() ? "" : ",") + i;
    return fmt::format(R"({{"QuotationCodeTable":{{"Data":[{}],"Status":{},"Message":"ok"}}}})", data,
                       status);
}

// Keeps the order of the list, so comparing the result also checks which symbols come first.
std::vector<std::string> ids(const std::vector<SymbolInfo>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        out.push_back(s.id.canonical());
    return out;
}

// Klines, suggestions and quotes each get a fake of their own, so a test can count the requests of
// one service without seeing the others. Members are destroyed in reverse order: the adapter goes
// first, then the fakes it talks to, and the runtime last.
class EastmoneySearchQuotes : public ::testing::Test {
protected:
    void SetUp() override {
        auto base =
            cn::EastMoneyCnAdapter::create({kline.base_url(), suggest.base_url(), quote.base_url()}).value();
        // The tests use the copy made by with_config, here with neither key nor endpoint. It comes
        // back as a pointer to a base type, hence the cast.
        adapter = std::static_pointer_cast<cn::EastMoneyCnAdapter>(
            base->with_config(std::nullopt, std::nullopt).value());
    }
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime, std::move(task));
    }
    kx_datahub::HubResult<std::vector<SymbolInfo>> search(std::string q,
                                                          std::optional<Market> m = std::nullopt) {
        return run(adapter->search_symbols(std::move(q), m));
    }
    // Cuts the target at "input=", so comparisons cover the query and the parameters after it but
    // not what stands before it. Gives an empty string while nothing has been requested.
    std::string last_input() {
        const auto r = suggest.requests(EastmoneyFake::kSuggestPath);
        return r.empty() ? "" : r.back().target.substr(r.back().target.find("input="));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    EastmoneyFake kline;
    EastmoneyFake suggest;
    EastmoneyFake quote;
    std::shared_ptr<cn::EastMoneyCnAdapter> adapter;
};

// ---- search ----

TEST_F(EastmoneySearchQuotes, SeedMatchesComeFirstAndRemoteDuplicatesAreDropped) {
    // 600519 is in the seed catalog as well as in this answer, 600520 in the answer alone. The
    // merged list must hold 600519 once, in front.
    suggest.set_suggest("600519", table({item("600519", "贵州茅台", "1", "AStock"),
                                         item("600520", "文一科技", "1", "AStock")}));
    const auto r = search("600519");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"CN:SSE:600519", "CN:SSE:600520"}));
    EXPECT_EQ(r->at(0).display_name, "贵州茅台");
    EXPECT_EQ(r->at(1).quote_asset, "CNY");
    EXPECT_EQ(r->at(1).meta.timezone, "Asia/Shanghai");

    // No suggest answer is set up for this query, so the one hit comes from the seed catalog,
    // matched by a part of its name.
    const auto by_name = search("茅台");
    ASSERT_TRUE(by_name);
    EXPECT_EQ(ids(*by_name), (std::vector<std::string>{"CN:SSE:600519"}));
    // The request still goes out after a seed match. Each of the two characters is three UTF-8
    // bytes, hence six percent escapes.
    EXPECT_EQ(last_input(), "input=%E8%8C%85%E5%8F%B0&type=14&count=25");

    // The answer is stored under the bare word, so the padded query below finds it only if the
    // blanks are trimmed before sending.
    suggest.set_suggest("maotai", table({item("600519", "贵州茅台", "1", "AStock")}));
    const auto padded = search("  maotai ", std::nullopt);
    ASSERT_TRUE(padded);
    EXPECT_EQ(ids(*padded), (std::vector<std::string>{"CN:SSE:600519"}));
    EXPECT_EQ(last_input(), "input=maotai&type=14&count=25");
}

TEST_F(EastmoneySearchQuotes, EmptyQueriesAndOtherMarketsSendNothing) {
    // A blank query means the whole seed catalog, not an empty result.
    for (const char* q : {"", "   "}) {
        const auto r = search(q);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, cn::default_cn_catalog());
    }
    const auto us = search("600519", Market::Us);
    ASSERT_TRUE(us);
    EXPECT_TRUE(us->empty());
    // Counts requests on any path of the suggest server, and so covers the two blank queries and
    // the US search together.
    EXPECT_EQ(suggest.server().request_count(), 0u);
}

TEST_F(EastmoneySearchQuotes, RemoteRowsAreFilteredByKindAndMarket) {
    // Market number 0 serves two exchanges: 000001 and 399001 become SZSE while 830799 becomes
    // BSE, and is kept although its Classify is empty. A row without MktNum is skipped and does
    // not fail the search. The code with a colon is dropped; the colon also separates the parts of
    // a canonical id.
    suggest.set_suggest("x", table({
                                 item("000001", "", "0", "AStock", "深A"),        // no name: its code
                                 item("830799", "艾融软件", "0", "", "京A"),      // Beijing
                                 item("AAPL", "Apple", "105", "UsStock", "美股"), // another market
                                 R"({"Code":"000002","Name":"No market","Classify":"AStock"})",
                                 item("399001", "深证成指", "0", "Index", "指数"),
                                 item("BOND1", "A bond", "1", "Bond", "债券"), // neither kind nor marker
                                 item(" a:b ", "colon", "1", "AStock"),
                                 item(" sh510300 ", "lower", "1", "Fund", "基金"),
                             }));
    const auto r = search("x");
    ASSERT_TRUE(r) << r.error().message();
    // The four kept rows stay in the order of the answer. The last code was sent as " sh510300 "
    // and comes out trimmed and upper-cased.
    EXPECT_EQ(ids(*r), (std::vector<std::string>{"CN:SZSE:000001", "CN:BSE:830799", "CN:SZSE:399001",
                                                 "CN:SSE:SH510300"}));
    EXPECT_EQ(r->at(0).display_name, "000001");
    EXPECT_EQ(r->at(3).base_asset, "SH510300");
}

TEST_F(EastmoneySearchQuotes, SearchFailuresAndTheirTexts) {
    // A well-formed answer with a nonzero status is a network error that names the status, not a
    // parse error.
    suggest.set_suggest("s", table({}, "7"));
    const auto status = search("s");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), DataHubError::network("Symbol search returned status 7"));

    // A null Data with status 0 means no matches. The first case of the loop below leaves Data out
    // altogether, and that is a parse error.
    suggest.set_suggest("n", R"({"QuotationCodeTable":{"Data":null,"Status":0}})");
    const auto none = search("n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    for (const char* bad : {R"({"QuotationCodeTable":{"Status":0}})", R"({"Other":1})",
                            R"({"QuotationCodeTable":{"Data":[{"MktNum":1}]}})",
                            R"({"QuotationCodeTable":{"Data":null,"Status":"0"}})"}) {
        suggest.set_suggest("bad", bad);
        const auto r = search("bad");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), DataHubError::Kind::Parse) << bad;
    }
    // 600519 has a seed match, yet the failure reaches the caller. The US adapter differs here: it
    // answers with its seed matches.
    suggest.fail_next(EastmoneyFake::kSuggestPath, EastmoneyFake::rate_limited(1));
    const auto limited = search("600519");
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), DataHubError::rate_limited("cn-equities"));
}

TEST_F(EastmoneySearchQuotes, AtMostThirtyResultsAndTheCatalogFetch) {
    std::vector<std::string> many;
    // Makes 40 distinct codes, 600000 to 600039, ten more than a search may return.
    for (int i = 0; i < 40; ++i)
        many.push_back(item(fmt::format("6000{:02}", i).c_str(), "n", "1", "AStock"));
    suggest.set_suggest("60", table(many));
    const auto r = search("60");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 30u);

    // The catalog fetch asks the suggest service for 600519, which is why this answer shows up in
    // it. The known 600519 is dropped and 600520 is appended, giving 31 entries, so the limit of
    // 30 on search results does not apply to the catalog.
    suggest.set_suggest("600519", table({item("600519", "贵州茅台", "1", "AStock"),
                                         item("600520", "文一科技", "1", "AStock")}));
    const auto catalog = run(adapter->fetch_catalog());
    ASSERT_TRUE(catalog);
    ASSERT_EQ(catalog->size(), 31u);
    EXPECT_EQ(catalog->back().id.canonical(), "CN:SSE:600520");
    // When the service is down the catalog fetch fails as a whole and does not fall back to the
    // seed entries.
    suggest.fail_next(EastmoneyFake::kSuggestPath, EastmoneyFake::unavailable());
    const auto down = run(adapter->fetch_catalog());
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), DataHubError::network("Market API returned HTTP 503 Service Unavailable"));
}

// ---- quotes ----

std::vector<kx_model::SymbolId> sse_codes(int n) {
    // Codes count up from 600000, so index 30 is 600030, the one symbol that spills into the
    // second request below. Two padded digits keep the codes six digits long up to n = 100.
    std::vector<kx_model::SymbolId> out;
    for (int i = 0; i < n; ++i)
        out.push_back(em_test::cn("SSE", fmt::format("6000{:02}", i).c_str()));
    return out;
}

TEST_F(EastmoneySearchQuotes, ThirtyOneSymbolsMakeTwoRequestsAndAFailedSecondDropsTheFirst) {
    // The fake finds a row by its secid, market number 1 and the code. Prices run from 10.5 to
    // 40.5.
    for (int i = 0; i < 31; ++i)
        quote.set_quote(
            fmt::format("1.6000{:02}", i),
            fmt::format(R"({{"f12":"6000{:02}","f13":1,"f2":{}.5,"f124":1700000000}})", i, 10 + i));
    auto symbols = sse_codes(31);
    const auto all = run(adapter->fetch_quote_snapshots(symbols));
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->size(), 31u);
    const auto reqs = quote.requests(EastmoneyFake::kQuotePath);
    // One request takes 30 secids, so 31 symbols split into 30 and 1.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(EastmoneyFake::query_of(reqs[1]).at("secids"), "1.600030");
    EXPECT_TRUE(reqs[0].target.starts_with("/api/qt/ulist.np/get?fltt=2&secids=1.600000,1.600001,"));
    EXPECT_TRUE(reqs[0].target.ends_with("&fields=f12,f14,f2,f3,f5,f13,f124,f18"));

    // Queued replies are used in order: the first batch gets an empty object, which passes as no
    // rows, and the second a 500. The error of the second must come back alone, with no partial
    // list.
    quote.fail_next(EastmoneyFake::kQuotePath, testkit::HttpReply::json("{}", 200));
    quote.fail_next(EastmoneyFake::kQuotePath, testkit::HttpReply::json("{}", 500));
    const auto failed = run(adapter->fetch_quote_snapshots(symbols));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), DataHubError::network("Market API returned HTTP 500 Internal Server Error"));
    EXPECT_TRUE(run(adapter->fetch_quote_snapshots({}))->empty());
    // Two requests from the first call and two from the failed one. An empty symbol list adds
    // none.
    EXPECT_EQ(quote.requests(EastmoneyFake::kQuotePath).size(), 4u);
}

TEST_F(EastmoneySearchQuotes, RepeatedSecidsAreAskedOnceAndEveryMatchingRowCounts) {
    // fail_next serves any prepared reply, here a successful one. Two of its rows carry the secid
    // that was asked for, and 999999 was not asked for, so the result has two entries with 1.6 in
    // the second.
    quote.fail_next(
        EastmoneyFake::kQuotePath,
        testkit::HttpReply::json(R"({"data":{"diff":[{"f12":"600519","f13":1,"f2":1.5},)"
                                 R"({"f12":"600519","f13":1,"f2":1.6},{"f12":"999999","f13":1,"f2":2}]}})"));
    const auto r = run(adapter->fetch_quote_snapshots({moutai(), moutai()}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(r->at(1).last, 1.6);
    EXPECT_EQ(EastmoneyFake::query_of(quote.requests(EastmoneyFake::kQuotePath).back()).at("secids"),
              "1.600519");

    // A null data is an empty result, unlike the wrongly typed data at the end of the loop below.
    quote.fail_next(EastmoneyFake::kQuotePath, testkit::HttpReply::json(R"({"data":null})"));
    EXPECT_TRUE(run(adapter->fetch_quote_snapshots({moutai()}))->empty());
    // A row without f13 is keyed with market 0.
    quote.fail_next(EastmoneyFake::kQuotePath,
                    testkit::HttpReply::json(R"({"data":{"diff":[{"f12":"000001","f2":9.9}]}})"));
    // Shenzhen symbols use market 0 in their secid, so the row without f13 still matches this one.
    const auto bank = run(adapter->fetch_quote_snapshots({em_test::cn("SZSE", "000001")}));
    ASSERT_EQ(bank->size(), 1u);
    // A field of the wrong type fails the whole call instead of skipping the row. 3000000000 is a
    // whole number but lies above 2147483647, the largest signed 32-bit value.
    for (const char* bad :
         {R"({"data":{"diff":[{"f12":600519,"f13":1}]}})", R"({"data":{"diff":[{"f13":1.5}]}})",
          R"({"data":{"diff":[{"f13":3000000000}]}})", R"({"data":{"diff":[{"f12":null}]}})",
          R"({"data":{"diff":{}}})", R"({"data":7})"}) {
        quote.fail_next(EastmoneyFake::kQuotePath, testkit::HttpReply::json(bad));
        const auto e = run(adapter->fetch_quote_snapshots({moutai()}));
        ASSERT_FALSE(e) << bad;
        EXPECT_EQ(e.error().kind(), DataHubError::Kind::Parse) << bad;
    }
}

TEST_F(EastmoneySearchQuotes, RowsBecomeSnapshotsByTheChinaRules) {
    using kx_model::json::Value;
    // The default values of QuoteListSide are the China rules; the US side has to set its own.
    const em::QuoteListSide cn_side{};
    // Decodes one row and converts it without any request. The QuoteRow braces are positional, so
    // their order must follow the fields of that struct. The last argument is the fixed receive
    // time in milliseconds.
    const auto snap = [&](std::string_view row) {
        em::EmQuoteRow r = kx_model::json::from_text<em::EmQuoteRow>(row).value();
        return em::quote_snapshot_of(em::QuoteRow{r.f12, r.f13, r.f2, r.f3, r.f5, r.f18, r.f124}, moutai(),
                                     cn_side, 1'800'000'000'000);
    };
    // Without a positive numeric price there is no snapshot at all, whereas a bad value in another
    // field merely leaves that field empty.
    for (const char* no_last : {R"({"f2":"10"})", R"({"f2":0})", R"({"f2":-1})", R"({})", R"({"f2":null})"})
        EXPECT_FALSE(snap(no_last)) << no_last;
    // A volume of -1 is kept as the plain volume but gives no day_lots, and a previous close of 0
    // gives no day_base. f124 is in seconds: 1700000000 becomes 1700000000000 ms.
    const auto full = snap(R"({"f2":10.5,"f3":-1.25,"f5":-1,"f18":0,"f124":1700000000})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->last, 10.5);
    EXPECT_EQ(full->change_pct, -1.25);
    EXPECT_EQ(full->volume, -1.0);
    EXPECT_FALSE(full->facts.day_lots);
    EXPECT_FALSE(full->facts.day_base);
    EXPECT_EQ(full->ts, 1'700'000'000'000);
    EXPECT_EQ(full->received_at, 1'800'000'000'000);
    EXPECT_EQ(full->facts.session, kx_model::SessionKind::Regular);
    EXPECT_FALSE(full->facts.market_closed);
    EXPECT_FALSE(full->facts.regular);
    EXPECT_EQ(full->facts.provider, "");
    // The text in f3 and the fraction in f124 each cost their own field, while f18 and f5 beside
    // them still count.
    const auto other = snap(R"({"f2":10.5,"f3":"x","f5":1200,"f18":10.1,"f124":1700000000.5})");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->change_pct);
    EXPECT_EQ(other->facts.day_lots, 1200.0);
    EXPECT_EQ(other->facts.day_base, (kx_model::QuoteBasis{10.1, std::nullopt}));
    EXPECT_FALSE(other->ts);
    // Zero and negative times count as missing. The last value is the largest signed 64-bit
    // number, which cannot be turned into milliseconds without overflow. The snapshot itself
    // exists in all three cases.
    for (const char* t :
         {R"({"f2":1,"f124":0})", R"({"f2":1,"f124":-5})", R"({"f2":1,"f124":9223372036854775807})"})
        EXPECT_FALSE(snap(t)->ts) << t;
}

} // namespace
