// Endpoint detection against one loopback service that answers as each probed API would: which
// provider is recognised, which outcome code comes back when none is, which requests go out, and
// how long a round with a probe that never answers takes on the test's clock.

#include "kx_adapters/detect/detect.hpp"
#include "kx_adapters/proxy.hpp"

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"

#include "testkit/bridge_fake.hpp"
#include "testkit/connect_proxy.hpp"
#include "testkit/detect_fake.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/patience.hpp"

#include "wait_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace detect_test {
namespace {

namespace detect = kx_adapters::detect;
namespace json = kx_model::json;
namespace rt = kx_datahub::rt;
using Api = testkit::DetectFake::Api;
using kx_model::Market;
using testkit::DetectFake;
using testkit::HttpReply;
using namespace std::chrono_literals;

// The targets the probes send, as the service receives them.
constexpr const char* kChart = "/v8/finance/chart/AAPL?interval=1d&range=5d";
// The chart and search targets both belong to us-equities: either one answering is enough for that
// provider, and the hint us-equities sends just these two.
constexpr const char* kSearch = "/v1/finance/search?q=AAPL&quotesCount=1&newsCount=0";
// The US and CN kline targets share one path and differ in secid and in the fields asked for. A
// script on the bare path therefore answers whichever of them the market under test sends.
constexpr const char* kUsKline =
    "/api/qt/stock/kline/get?secid=105.AAPL&fields1=f1,f2,f3,f4,f5,f6&fields2=f51,"
    "f52,f53,f54,f55,f56&klt=101&fqt=0&end=20500101&lmt=1";
constexpr const char* kCnKline =
    "/api/qt/stock/kline/get?secid=1.600519&fields1=f1,f2,f3&fields2=f51,f52,f53,"
    "f54,f55,f56&klt=101&fqt=0&end=20500101&lmt=1";
constexpr const char* kSuggest = "/api/suggest/get?input=600519&type=14&count=1";
constexpr const char* kUsBridge = "/symbols?market=US";
// One bridge path serves three markets and only the query changes, so the market asked for is
// visible in the recorded target.
constexpr const char* kCnBridge = "/symbols?market=CN";
constexpr const char* kCryptoBridge = "/symbols?market=CRYPTO";
constexpr const char* kFinnhub = "/api/v1/quote?symbol=AAPL";
constexpr const char* kAlpaca = "/v2/stocks/AAPL/trades/latest?feed=iex";
constexpr const char* kBinance = "/api/v3/exchangeInfo?permissions=SPOT&showPermissionSets=false";
constexpr const char* kOkx = "/api/v5/public/instruments?instType=SPOT";
constexpr const char* kBitget = "/api/v2/spot/public/symbols";
constexpr const char* kUsdm = "/fapi/v1/exchangeInfo";
constexpr const char* kCoinm = "/dapi/v1/exchangeInfo";
constexpr const char* kOkxSwap = "/api/v5/public/instruments?instType=SWAP";
constexpr const char* kOkxFutures = "/api/v5/public/instruments?instType=FUTURES";
// The three Bitget contract targets share a path. A script meant for one of them has to carry the
// query, as the row for bitget-coin does; the bare path would answer all three.
constexpr const char* kBitgetUsdt = "/api/v2/mix/market/contracts?productType=USDT-FUTURES";
constexpr const char* kBitgetUsdc = "/api/v2/mix/market/contracts?productType=USDC-FUTURES";
constexpr const char* kBitgetCoin = "/api/v2/mix/market/contracts?productType=COIN-FUTURES";

// What a US round sends with neither hint nor key: two Yahoo probes, one Eastmoney probe and the
// bridge, four requests. Rows with a key add the keyed probes to this list.
const std::vector<std::string> kUsRound = {kChart, kSearch, kUsKline, kUsBridge};
// The crypto counterpart of the US round. A spot venue that is recognised here ends the detection,
// so the venue targets below are requested only after all four have failed.
const std::vector<std::string> kCryptoSpot = {kBinance, kOkx, kBitget, kCryptoBridge};
// Seven derivative targets in four families. Together with the four spot targets they make the 11
// requests that the rate-limit test waits for.
const std::vector<std::string> kVenues = {kUsdm,       kCoinm,      kOkxSwap,   kOkxFutures,
                                          kBitgetUsdt, kBitgetUsdc, kBitgetCoin};

// The first list is taken by value, so the shared constants stay as they are when a row extends
// one of them.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Folds both outcomes into one string, so that a table row can name either a provider id or an
// error code in the same field.
std::string text(const detect::Detection& d) {
    return d ? d->provider_id : std::string(d.error());
}

// Probes of one group run at the same time, so their arrival order varies between runs. Sorting
// makes the lists comparable and keeps duplicates, so a probe sent twice still shows.
std::vector<std::string> sorted_targets(const DetectFake& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
        out.push_back(r.target);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A bridge symbol list of one entry.
std::string bridge_list(const char* id) {
    // Doubled braces are fmt's escape for literal ones; the single {} takes the id. The market in
    // meta stays US whatever id is given, so rows for a foreign market or exchange differ from a
    // good list in the id alone. The text starts with its bracket, which one row cuts off to put
    // another entry in front.
    return fmt::format(R"([{{"id":"{}","displayName":"x","baseAsset":null,"quoteAsset":null,)"
                       R"("meta":{{"market":"US","timezone":"America/New_York","pricePrecision":2,)"
                       R"("tickSize":0.01,"sessions":[],"supportsAdjustment":false}}}}])",
                       id);
}

// Runs detection on the default clock and waits for the result. It suits cases in which each probe
// gets an answer or fails by itself; those that need a time-out use the fixture with a movable
// clock further down.
class Detect : public ::testing::Test {
protected:
    rt::Runtime runtime{{2, 1}};

    // Key and hint default to absent, which is not the same as empty: an empty hint is a hint that
    // matches no probe.
    detect::Detection run(Market market, std::string url, std::optional<std::string> key = std::nullopt,
                          std::optional<std::string> hint = std::nullopt) {
        return rt::block_on(
            runtime, detect::detect_market_api_for(market, std::move(url), std::move(key), std::move(hint)));
    }
};

// A scripted answer: a reply, or a 200 JSON body.
struct Route {
    // The route may be a bare path or a full target with its query. The second form overrides one
    // target and leaves others on the same path alone: scripting a 404 for the OKX SPOT target
    // does not touch SWAP.
    Route(std::string r, HttpReply h) : route(std::move(r)), reply(std::move(h)) {}
    Route(std::string r, std::string body) : route(std::move(r)), reply(HttpReply::json(std::move(body))) {}
    std::string route;
    HttpReply reply;
};

// One row of the table: what the caller passes in, what the service answers, and what must come
// back and have been sent.
struct Case {
    const char* name;
    Market market;
    std::optional<std::string> key;
    // In the rows, {} means no hint, so the whole table is tried, while "" is a present hint that
    // selects nothing and sends no request.
    std::optional<std::string> hint;
    // Whole APIs are switched on first and the scripted routes are set after them, so a script can
    // replace one answer of a served API.
    std::vector<Api> served;
    std::vector<Route> scripted;
    // Either a provider id or one of the error codes, as text() returns them.
    std::string expected;
    // Every target requested, in any order.
    std::vector<std::string> requested;
};

// Each row is a complete detection against its own service. The outcome alone would not show a
// probe that was skipped or sent needlessly, so the requests are compared as well.
TEST_F(Detect, RecognisesTheProviderOrSaysWhyNot) {
    // Status 200 with a body that is not JSON: a success status by itself must not count as
    // recognition.
    const HttpReply html{200, {{"Content-Type", "text/html"}}, "<html><body>Hello</body></html>"};
    // The delay puts the Yahoo chart answer behind the Eastmoney one. If the first answer won, the
    // row using it would yield us-eastmoney instead of us-equities.
    const HttpReply slow_yahoo_chart = [] {
        // One empty quote object is enough for the chart probe; no bars or timestamps are needed.
        HttpReply r = HttpReply::json(R"({"chart":{"result":[{"indicators":{"quote":[{}]}}]}})");
        r.delay = 300ms;
        return r;
    }();
    // When no probe succeeds, the failures of a round merge into one code, ranked access-denied,
    // rate-limited, unreachable, unsupported-format. So 429 with 403 gives access-denied, 500 with
    // 418 gives rate-limited, and 404 with 502 gives unreachable. The same status can count
    // differently by probe: 503 is unreachable for Eastmoney but unsupported-format for Finnhub. A
    // US key adds Finnhub, and Alpaca too if the key has a separator, but only after the common
    // probes found nothing.
    const std::vector<Case> cases = {
        {"us: the Yahoo probes win over the Eastmoney probe",
         Market::Us,
         {},
         {},
         {Api::Yahoo, Api::Eastmoney},
         {},
         "us-equities",
         kUsRound},
        {"us: table order beats answer order (the Yahoo chart answers last)",
         Market::Us,
         {},
         {},
         {Api::Eastmoney},
         {{"/v8/finance/chart/AAPL", slow_yahoo_chart}},
         "us-equities",
         kUsRound},
        {"us: eastmoney alone", Market::Us, {}, {}, {Api::Eastmoney}, {}, "us-eastmoney", kUsRound},
        {"us: the hint us-eastmoney keeps only its probe",
         Market::Us,
         {},
         "us-eastmoney",
         {Api::Yahoo, Api::Eastmoney},
         {},
         "us-eastmoney",
         {kUsKline}},
        {"us: the hint us-finnhub without a key runs nothing",
         Market::Us,
         {},
         "us-finnhub",
         {Api::Finnhub},
         {},
         "unsupported-format",
         {}},
        {"us: an empty hint names no probe", Market::Us, {}, "", {Api::Yahoo}, {}, "unsupported-format", {}},
        {"us: the bridge answers when nothing else does",
         Market::Us,
         {},
         {},
         {Api::Bridge},
         {},
         "bridge-us",
         kUsRound},
        {"us: an empty bridge list fails",
         Market::Us,
         {},
         {},
         {},
         {{"/symbols", "[]"}},
         "unsupported-format",
         kUsRound},
        {"us: a bridge list of another market fails",
         Market::Us,
         {},
         {},
         {},
         {{"/symbols", bridge_list("CN:BRIDGE:600519")}},
         "unsupported-format",
         kUsRound},
        {"us: a bridge list of another exchange fails",
         Market::Us,
         {},
         {},
         {},
         {{"/symbols", bridge_list("US:NASDAQ:AAPL")}},
         "unsupported-format",
         kUsRound},
        {"us: an unreadable bridge entry is passed over",
         Market::Us,
         {},
         {},
         {},
         {{"/symbols", "[{\"id\":\"US:BRIDGE:X\"}," + bridge_list("US:BRIDGE:AAPL").substr(1)}},
         "bridge-us",
         kUsRound},
        {"us: a key, nothing common: finnhub, then alpaca whatever finnhub found",
         Market::Us,
         "KEYID:SECRET",
         {},
         {Api::Finnhub, Api::Alpaca},
         {},
         "us-finnhub",
         plus(kUsRound, {kFinnhub, kAlpaca})},
        {"us: alpaca recognised after finnhub failed",
         Market::Us,
         "KEYID:SECRET",
         {},
         {Api::Alpaca},
         {},
         "us-alpaca",
         plus(kUsRound, {kFinnhub, kAlpaca})},
        {"us: a key without a separator skips alpaca",
         Market::Us,
         "plainkey",
         {},
         {Api::Alpaca},
         {},
         "unsupported-format",
         plus(kUsRound, {kFinnhub})},
        {"us: a finnhub price of 0 is no quote",
         Market::Us,
         "plainkey",
         {},
         {},
         {{"/api/v1/quote", R"({"c":0,"d":null,"h":0,"l":0,"o":0,"pc":0,"t":0})"}},
         "unsupported-format",
         plus(kUsRound, {kFinnhub})},
        {"us: no keyed probe once a common probe recognised its provider",
         Market::Us,
         "KEYID:SECRET",
         {},
         {Api::Yahoo, Api::Finnhub, Api::Alpaca},
         {},
         "us-equities",
         kUsRound},
        {"us: the hint us-alpaca skips finnhub",
         Market::Us,
         "KEYID:SECRET",
         "us-alpaca",
         {Api::Finnhub, Api::Alpaca},
         {},
         "us-alpaca",
         {kAlpaca}},
        {"us: 503 is unreachable for a common probe",
         Market::Us,
         {},
         "us-eastmoney",
         {},
         {{"/api/qt/stock/kline/get", DetectFake::status(503)}},
         "unreachable",
         {kUsKline}},
        {"us: 503 is no format for the finnhub probe",
         Market::Us,
         "plainkey",
         "us-finnhub",
         {},
         {{"/api/v1/quote", DetectFake::status(503)}},
         "unsupported-format",
         {kFinnhub}},
        {"us: 451 is access denied for a common probe",
         Market::Us,
         {},
         "us-eastmoney",
         {},
         {{"/api/qt/stock/kline/get", DetectFake::status(451)}},
         "access-denied",
         {kUsKline}},
        {"us: an html page is no format",
         Market::Us,
         {},
         "us-equities",
         {},
         {{kChart, html}, {kSearch, html}},
         "unsupported-format",
         {kChart, kSearch}},
        {"us: a redirect is not followed",
         Market::Us,
         {},
         "us-eastmoney",
         {},
         {{"/api/qt/stock/kline/get", HttpReply{302, {{"Location", "/elsewhere"}}, ""}}},
         "unsupported-format",
         {kUsKline}},
        {"precedence: rate-limited and access-denied give access-denied",
         Market::Us,
         {},
         "us-equities",
         {},
         {{"/v8/finance/chart/AAPL", DetectFake::status(429)},
          {"/v1/finance/search", DetectFake::status(403)}},
         "access-denied",
         {kChart, kSearch}},
        {"precedence: unreachable and rate-limited give rate-limited",
         Market::Us,
         {},
         "us-equities",
         {},
         {{"/v8/finance/chart/AAPL", DetectFake::status(500)},
          {"/v1/finance/search", DetectFake::status(418)}},
         "rate-limited",
         {kChart, kSearch}},
        {"precedence: unsupported-format and unreachable give unreachable",
         Market::Us,
         {},
         "us-equities",
         {},
         {{"/v8/finance/chart/AAPL", DetectFake::status(404)},
          {"/v1/finance/search", DetectFake::status(502)}},
         "unreachable",
         {kChart, kSearch}},
        {"cn: eastmoney",
         Market::Cn,
         {},
         {},
         {Api::Eastmoney},
         {},
         "cn-equities",
         {kCnKline, kSuggest, kCnBridge}},
        {"cn: a kline row of five fields fails, an empty suggest list passes",
         Market::Cn,
         {},
         {},
         {},
         {{"/api/qt/stock/kline/get", R"({"data":{"klines":["2024-06-03,1,2,3,4"]}})"},
          {"/api/suggest/get", R"({"QuotationCodeTable":{"Data":[]}})"}},
         "cn-equities",
         {kCnKline, kSuggest, kCnBridge}},
        {"cn: a kline row of six fields passes",
         Market::Cn,
         {},
         "cn-equities",
         {},
         {{"/api/qt/stock/kline/get", R"({"data":{"klines":["2024-06-03,1,2,3,4,5"]}})"}},
         "cn-equities",
         {kCnKline, kSuggest}},
        {"cn: a kline row of five fields and no suggest list",
         Market::Cn,
         {},
         "cn-equities",
         {},
         {{"/api/qt/stock/kline/get", R"({"data":{"klines":["2024-06-03,1,2,3,4"]}})"}},
         "unsupported-format",
         {kCnKline, kSuggest}},
        {"crypto: binance spot", Market::Crypto, {}, {}, {Api::Binance}, {}, "binance", kCryptoSpot},
        {"crypto: the first venue in table order",
         Market::Crypto,
         {},
         {},
         {Api::Binance, Api::Okx},
         {{"/api/v3/exchangeInfo", DetectFake::status(404)}, {kOkx, DetectFake::status(404)}},
         "binance-usdm",
         plus(kCryptoSpot, kVenues)},
        {"crypto: bitget coin futures alone",
         Market::Crypto,
         {},
         {},
         {},
         {{kBitgetCoin,
           R"({"code":"00000","data":[{"symbol":"BTCUSD","baseCoin":"BTC","quoteCoin":"USD",)"
           R"("symbolType":"perpetual","symbolStatus":"normal","pricePlace":"1","priceEndStep":"5"}]})"}},
         "bitget-coin",
         plus(kCryptoSpot, kVenues)},
        {"crypto: the hint okx-swap runs only that venue",
         Market::Crypto,
         {},
         "okx-swap",
         {Api::Okx},
         {},
         "okx-swap",
         {kOkxSwap}},
        {"crypto: the hint okx runs no venue even when it fails",
         Market::Crypto,
         {},
         "okx",
         {},
         {},
         "unsupported-format",
         {kOkx}},
        {"crypto: an OKX code that is the number 0 fails",
         Market::Crypto,
         {},
         "okx",
         {},
         {{kOkx, R"({"code":0,"data":[{"instId":"BTC-USDT","baseCcy":"BTC"}]})"}},
         "unsupported-format",
         {kOkx}},
        {"crypto: a Bitget answer with no data fails",
         Market::Crypto,
         {},
         "bitget",
         {},
         {{kBitget, R"({"code":"00000","msg":"success","data":[]})"}},
         "unsupported-format",
         {kBitget}},
        {"crypto: a venue list without an instrument the venue accepts fails",
         Market::Crypto,
         {},
         "okx-futures",
         {},
         {{kOkxFutures, R"({"code":"0","data":[{"instId":"BTC-USD-240628","state":"suspend"}]})"}},
         "unsupported-format",
         {kOkxFutures}},
    };
    // A new service per row keeps routes and recorded requests from leaking into the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetectFake fake;
        for (Api api : c.served)
            fake.serve(api);
        // Must follow the serve calls. The row expecting binance-usdm depends on it: its 404
        // replaces Binance's served spot answer while the futures answer stays.
        for (const Route& r : c.scripted)
            fake.set(r.route, r.reply);
        // The slash added here must be gone from the endpoint that comes back, which is compared
        // with the bare base URL below.
        const auto got = run(c.market, fake.base_url() + "/", c.key, c.hint);
        EXPECT_EQ(text(got), c.expected);
        if (got) {
            EXPECT_EQ(got->endpoint, fake.base_url());
        }
        // Both lists hold every request with its repeats, so a missing, an extra and a doubled
        // probe each fail the row.
        EXPECT_EQ(sorted_targets(fake), sorted(c.requested));
    }
}

// Yahoo and the bridge are ready to answer, so an address wrongly let through would be recognised
// or at least leave a request behind.
TEST_F(Detect, AddressesThatCannotBeUsedSendNothing) {
    DetectFake fake;
    fake.serve(Api::Yahoo);
    fake.serve(Api::Bridge);
    // Cuts the scheme off so that user information or another scheme can be put in front of the
    // same live host and port.
    const std::string hostport = fake.base_url().substr(std::string_view("http://").size());
    // In order: blank input, user information with and without a password, a query, a fragment, a
    // scheme other than http, plain http to a host that is not loopback, a name that merely begins
    // with 127, and an address without a scheme.
    const std::vector<std::string> addresses = {
        "",
        "   ",
        "http://user@" + hostport,
        "http://user:secret@" + hostport,
        "http://" + hostport + "/api?x=1",
        "http://" + hostport + "/#top",
        "ftp://" + hostport,
        "http://example.com",
        "http://127.evil.example",
        "localhost:8787",
    };
    for (const auto& address : addresses)
        EXPECT_EQ(text(run(Market::Us, address)), "invalid-address") << address;
    // The count speaks for the addresses that hold the service's own host and port. For the others
    // the returned code is the check.
    EXPECT_EQ(fake.requests().size(), 0u);
}

// A bad key is reported with the same code as a bad address, although the address here is good,
// and it is refused before a probe is sent.
TEST_F(Detect, AKeyWithALineBreakOrAnotherControlCharacterSendsNothing) {
    DetectFake fake;
    fake.serve(Api::Yahoo);
    fake.serve(Api::Finnhub);
    // The literals are split after the hex escapes because such an escape takes every hex digit
    // that follows: "\x01b" would be the one character 0x1b, not 0x01 and then b. The tab shows
    // that whitespace control characters are refused too.
    for (const char* key : {"abc\r\nX-Injected: 1", "abc\ndef", "abc\rdef",
                            "a\x01"
                            "b",
                            "a\x7f"
                            "b",
                            "a\tb"})
        EXPECT_EQ(text(run(Market::Us, fake.base_url(), std::string(key))), "invalid-address") << key;
    EXPECT_EQ(fake.requests().size(), 0u);
}

// Only Alpaca, the last probe in the sequence, is served. Everything before it fails, so a single
// run shows how each probe carries the key.
TEST_F(Detect, TheKeyTravelsOnlyWhereEachProbeExpectsIt) {
    DetectFake fake;
    fake.serve(Api::Alpaca);
    const auto got = run(Market::Us, fake.base_url(), "KEYID : SECRET");
    EXPECT_EQ(text(got), "us-alpaca");
    for (const auto& r : fake.requests()) {
        SCOPED_TRACE(r.target);
        const std::string_view path = DetectFake::path_of(r);
        if (path == "/api/v1/quote") {
            // Finnhub gets the key whole, with the spaces around the colon. Only Alpaca splits it,
            // and trims both halves.
            EXPECT_EQ(r.header("X-Finnhub-Token"), "KEYID : SECRET");
            EXPECT_FALSE(r.header("Authorization"));
        } else if (path == "/v2/stocks/AAPL/trades/latest") {
            EXPECT_EQ(r.header("APCA-API-KEY-ID"), "KEYID");
            EXPECT_EQ(r.header("APCA-API-SECRET-KEY"), "SECRET");
            EXPECT_FALSE(r.header("Authorization"));
        } else {
            // The common probes and the bridge probe carry the key as a bearer token.
            EXPECT_EQ(r.header("Authorization"), "Bearer KEYID : SECRET");
            EXPECT_FALSE(r.header("X-Finnhub-Token"));
        }
    }
    // Four requests of the common round, then Finnhub, then Alpaca. Without this count the loop
    // would also pass if some probe had never been sent.
    EXPECT_EQ(fake.requests().size(), 6u);
}

TEST_F(Detect, TheBridgeProbeGoesToTheParsedLoopbackAddress) {
    // A backslash is a path separator to the URL parser: the host is the loopback address and the
    // rest is path, so the request reaches the loopback service and nothing else.
    DetectFake fake;
    // The route is the path as it reaches the service, with the backslash already turned into a
    // slash.
    fake.set("/@evil.example/symbols", bridge_list("US:BRIDGE:AAPL"));
    // The literal holds a single backslash. Read as an ordinary character, it would make
    // everything before the @ user information and evil.example the host. The hint limits the run
    // to the bridge probe, so exactly one request is expected.
    const auto got = run(Market::Us, fake.base_url() + "\\@evil.example", std::nullopt, "bridge-us");
    EXPECT_EQ(text(got), "bridge-us");
    EXPECT_EQ(sorted_targets(fake), std::vector<std::string>{"/@evil.example/symbols?market=US"});
    ASSERT_TRUE(got);
    // The endpoint handed back is the parsed form, not the text that was typed, so later users of
    // it reach the same host as the probe did.
    EXPECT_EQ(got->endpoint, fake.base_url() + "/@evil.example");
}

TEST_F(Detect, TheBridgeProbeNeverGoesThroughTheProxy) {
    // 127.0.0.2 is not among the proxy's exempt hosts: the market probes go to the proxy, the
    // bridge probe (with its token) straight to the bridge, with a proxy set and with one that
    // refuses the network alike.
    struct Restore {
        // The proxy setting outlives the test. A destructor clears it even when a failed ASSERT
        // returns early, so later tests do not inherit it.
        ~Restore() { (void)kx_adapters::proxy::set_network_proxy(std::nullopt); }
    } restore;
    testkit::BridgeFake bridge("127.0.0.2");
    // A list with one CRYPTO:BRIDGE entry, which the bridge probe needs to recognise
    // bridge-crypto. The market probes find nothing, so the bridge decides both runs.
    bridge.set(
        testkit::BridgeFake::kSymbolsPath,
        testkit::BridgeFake::symbols_json({testkit::BridgeFake::entry("CRYPTO:BRIDGE:DEMOUSDT", "Demo")}));
    testkit::ConnectProxy proxy;
    ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(proxy.url()));
    EXPECT_EQ(text(run(Market::Crypto, bridge.base_url(), "tok")), "bridge-crypto");
    // The second run has the network refused outright, and the bridge must still be found.
    kx_adapters::proxy::refuse_network("the network proxy URL cannot be used");
    EXPECT_EQ(text(run(Market::Crypto, bridge.base_url(), "tok")), "bridge-crypto");

    const auto asked = bridge.requests(testkit::BridgeFake::kSymbolsPath);
    // One bridge request per run, so neither setting kept the probe from going out.
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& r : asked)
        EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer tok");
    // Guards the loop below, which would pass on an empty list and prove nothing about the bridge.
    EXPECT_FALSE(proxy.heads().empty()) << "the market probes went to the proxy";
    for (const auto& head : proxy.heads())
        EXPECT_EQ(head.find("/symbols?market="), std::string::npos) << head;
}

// The hint leaves the two Yahoo probes. Both fail in the TLS handshake, before any HTTP is
// exchanged, which is why the outcome is unreachable and the server counts no request.
TEST_F(Detect, TlsIsVerified) {
    // A loopback https service with a certificate no system authority signed: nothing answers.
    testkit::HttpServer tls(testkit::HttpServer::Tls::On);
    tls.set_default(HttpReply::json(R"({"quotes":[]})"));
    EXPECT_EQ(text(run(Market::Us, tls.base_url(), std::nullopt, "us-equities")), "unreachable");
    EXPECT_EQ(tls.request_count(), 0u);
}

// The round on a clock the test moves: a probe that never answers ends its group at the probe
// time-out, and every group is awaited in full before the next one starts.
class DetectClock : public ::testing::Test {
protected:
    rt::Runtime runtime{{2, 1}};
    // Shared with the detection, which sleeps on it while the test moves it. Time-outs of several
    // seconds then pass without real waiting.
    std::shared_ptr<testkit::FakeClock> clock =
        std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    DetectFake fake;

    // Spawns the detection instead of blocking on it, since the test's own thread has to advance
    // the clock while the round is in flight.
    rt::JoinHandle<detect::Detection> start(std::optional<std::string> key, Market market = Market::Us) {
        return rt::spawn(runtime, detect::detect_market_api_for(market, fake.base_url(), std::move(key),
                                                                std::nullopt, clock));
    }
    // Waits until `n` requests arrived and only the hanging probe's time-out is still running.
    void settle(std::size_t n) {
        // Both waits are needed before the clock moves. The first makes sure the probes were sent,
        // the second that the answered ones have given up their time-outs; advancing earlier could
        // time out a probe whose answer was still on its way.
        ASSERT_TRUE(fake.server().wait_for_requests(n, testkit::kPatience));
        ASSERT_TRUE(adapters_test::eventually([&] { return clock->sleeper_count() == 1; }));
    }
    std::chrono::nanoseconds elapsed(kx_datahub::Clock::Instant since) const {
        return clock->now_steady() - since;
    }
};

TEST_F(DetectClock, AHangingProbeEndsTheRoundAtTheProbeTimeOut) {
    fake.serve(Api::Eastmoney);
    fake.set("/v8/finance/chart/AAPL", DetectFake::hang());
    const auto t0 = clock->now_steady();
    auto round = start(std::nullopt);
    // Four requests are chart, search, kline and bridge. Three get an answer and the chart probe
    // is left sleeping.
    settle(4);
    // Stops one millisecond short of the time-out: the Eastmoney answer is already in, yet the
    // round must still wait for the hanging probe. The next millisecond ends it, at exactly 6 s.
    clock->advance(6s - 1ms);
    EXPECT_FALSE(round.is_finished());
    EXPECT_EQ(clock->sleeper_count(), 1);
    clock->advance(1ms);
    // The hanging chart probe is unreachable; the Eastmoney probe recognised its provider.
    EXPECT_EQ(text(round.wait()), "us-eastmoney");
    EXPECT_EQ(elapsed(t0), 6s);
}

// One probe hangs in the first group and one among the keyed probes, so the round takes two full
// time-outs, 6 s and 6 s, before Alpaca answers at 12 s.
TEST_F(DetectClock, EachGroupIsAwaitedInFullBeforeTheKeyedProbes) {
    fake.set("/v1/finance/search", DetectFake::hang());
    fake.set("/api/v1/quote", DetectFake::hang());
    fake.serve(Api::Alpaca);
    const auto t0 = clock->now_steady();
    auto round = start("KEYID:SECRET");
    settle(4);
    // The key is present from the start, so Finnhub is being held back by the unfinished first
    // group.
    EXPECT_TRUE(fake.requests("/api/v1/quote").empty());
    clock->advance(6s);
    // The Finnhub probe goes out only once the first group ended, and hangs in its turn.
    settle(5);
    EXPECT_EQ(fake.requests("/api/v1/quote").size(), 1u);
    // Keyed probes go one after the other: Alpaca is not asked until Finnhub has timed out.
    EXPECT_TRUE(fake.requests("/v2/stocks/AAPL/trades/latest").empty());
    clock->advance(6s);
    EXPECT_EQ(text(round.wait()), "us-alpaca");
    EXPECT_EQ(elapsed(t0), 12s);
    EXPECT_EQ(fake.requests("/v2/stocks/AAPL/trades/latest").size(), 1u);
}

// The probes of a round share one request allowance. A 429 on the first Binance request therefore
// delays the venue probes, even those meant for other exchanges' paths.
TEST_F(DetectClock, ARateLimitedProbeHoldsTheLaterProbesOfTheRound) {
    fake.serve(Api::Binance);
    // Replaces only Binance's spot answer. The futures route from serve() stays good and is what
    // the round finds in the end.
    HttpReply limited = DetectFake::status(429);
    limited.headers.emplace_back("Retry-After", "30");
    fake.set("/api/v3/exchangeInfo", limited);
    const auto t0 = clock->now_steady();
    auto round = start(std::nullopt, Market::Crypto);
    // The spot group spent the four tokens; all seven venue probes wait for the block to end.
    ASSERT_TRUE(fake.server().wait_for_requests(4, testkit::kPatience));
    // Seven sleepers means that the spot probes are done with their time-outs and every venue
    // probe has reached its wait. Advancing before that could miss one that had yet to go to
    // sleep.
    ASSERT_TRUE(adapters_test::eventually([&] { return clock->sleeper_count() == 7; }));
    EXPECT_EQ(fake.requests().size(), 4u);
    // Exactly the Retry-After value, which brings the block to its end. Four venue probes then go
    // out at once, making eight requests.
    clock->advance(30s);
    ASSERT_TRUE(fake.server().wait_for_requests(8, testkit::kPatience));
    // The bucket refilled to four while blocked; the other three go out as it refills. The clock
    // moves only while nothing but those waiting probes sleeps, so no answer is ever timed out: a
    // probe sleeps its time-out from the moment it sends, so every probe that started has reached
    // the service and the sleepers left are as many as the probes not yet sent.
    const auto sent = [&] { return static_cast<int>(fake.server().request_count()); };
    // Counts the recorded sleeps that lasted one probe time-out, finished ones included, which
    // gives the number of probes that have started sending since the round began.
    const auto started = [&] {
        const auto sleeps = clock->sleeps();
        return static_cast<int>(std::count(sleeps.begin(), sleeps.end(), detect::kProbeTimeout));
    };
    // With 8 sent, for example, the wait ends when 8 have started and 3 sleepers remain. One
    // second is then added and the state is checked again until all 11 are out.
    while (sent() < 11) {
        ASSERT_TRUE(adapters_test::eventually(
            [&] { return sent() == 11 || (started() == sent() && clock->sleeper_count() == 11 - sent()); }));
        // Checked again because the wait also ends when the last probe goes out by itself, and
        // then the clock must not move under its pending answer.
        if (sent() < 11)
            clock->advance(1s);
    }
    EXPECT_EQ(text(round.wait()), "binance-usdm");
    // A lower bound, since the refill steps after the block add seconds that this test does not
    // fix.
    EXPECT_GE(elapsed(t0), 30s);
    EXPECT_EQ(fake.requests().size(), 11u);
}

} // namespace
} // namespace detect_test
