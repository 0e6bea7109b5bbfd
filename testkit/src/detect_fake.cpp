/*
 * Imitates several market-data services on one HTTP server with small fixed replies. A request
 * goes to answer, which looks for a scripted reply first and then lets fixture choose a sample by
 * path and query, limited to the APIs switched on through serve. Whatever matches neither gets a
 * 404. Scripted replies and the set of served APIs are shared with the handler under mu_, and the
 * sample texts are constants, some with markers that fill replaces.
 */
#include "testkit/detect_fake.hpp"

#include <utility>

namespace testkit {

namespace {

// A daily chart of one bar.
constexpr std::string_view kYahooChart =
    R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","exchangeName":"NMS","regularMarketPrice":189.98},)"
    R"("timestamp":[1717421400],"indicators":{"quote":[{"open":[192.9],"high":[194.99],"low":[192.52],)"
    R"("close":[194.03],"volume":[50080500]}]}}],"error":null}})";
// Holds one hit for AAPL, and the route returns it whatever was searched for.
constexpr std::string_view kYahooSearch =
    R"({"explains":[],"count":1,"quotes":[{"exchange":"NMS","shortname":"Apple Inc.","quoteType":"EQUITY",)"
    R"("symbol":"AAPL","typeDisp":"Equity"}],"news":[]})";
// One daily row: date, open, close, high, low, volume.
constexpr std::string_view kEastmoneyKline =
    R"({"rc":0,"rt":17,"data":{"code":"{code}","market":{market},"name":"{name}","decimal":2,"dktotal":5000,)"
    R"("klines":["2024-06-03,1700.00,1712.50,1720.00,1695.10,31234"]}})";
// Its QuoteID, 1.600519, is one of the two secid values the kline route accepts, so a search
// result can be followed by a chart request.
constexpr std::string_view kEastmoneySuggest =
    R"({"QuotationCodeTable":{"Data":[{"Code":"600519","Name":"贵州茅台","MktNum":"1","SecurityTypeName":"沪A",)"
    R"("QuoteID":"1.600519"}],"Status":0,"Message":"成功","TotalPage":1,"TotalCount":1,"PageIndex":1,"PageSize":1}})";
// The price step sits in the PRICE_FILTER entry, as in the two futures samples below.
constexpr std::string_view kBinanceSpot =
    R"({"timezone":"UTC","serverTime":1717421400000,"symbols":[{"symbol":"BTCUSDT","status":"TRADING",)"
    R"("baseAsset":"BTC","baseAssetPrecision":8,"quoteAsset":"USDT","quotePrecision":8,)"
    R"("filters":[{"filterType":"PRICE_FILTER","minPrice":"0.01","maxPrice":"1000000.00","tickSize":"0.01"}]}]})";
// Has the same symbol as the spot sample but a tick of 0.10 instead of 0.01, so the two markets
// can be told apart by their data.
constexpr std::string_view kBinanceUsdm =
    R"({"timezone":"UTC","serverTime":1717421400000,"symbols":[{"symbol":"BTCUSDT","pair":"BTCUSDT",)"
    R"("contractType":"PERPETUAL","status":"TRADING","baseAsset":"BTC","quoteAsset":"USDT","marginAsset":"USDT",)"
    R"("filters":[{"filterType":"PRICE_FILTER","minPrice":"556.80","maxPrice":"4529764","tickSize":"0.10"}]}]})";
// The state is named contractStatus here, not status as in the other two Binance samples, and the
// symbol differs from the pair.
constexpr std::string_view kBinanceCoinm =
    R"({"timezone":"UTC","serverTime":1717421400000,"symbols":[{"symbol":"BTCUSD_PERP","pair":"BTCUSD",)"
    R"("contractType":"PERPETUAL","contractStatus":"TRADING","baseAsset":"BTC","quoteAsset":"USD",)"
    R"("marginAsset":"BTC","filters":[{"filterType":"PRICE_FILTER","minPrice":"1000","maxPrice":"4520958",)"
    R"("tickSize":"0.1"}]}]})";
constexpr std::string_view kOkxSpot =
    R"({"code":"0","msg":"","data":[{"instType":"SPOT","instId":"BTC-USDT","baseCcy":"BTC","quoteCcy":"USDT",)"
    R"("tickSz":"0.1","lotSz":"0.00000001","state":"live"}]})";
// Base and quote currency are empty for derivatives, so a reader has to take the pair from uly.
constexpr std::string_view kOkxSwap =
    R"({"code":"0","msg":"","data":[{"instType":"SWAP","instId":"BTC-USDT-SWAP","uly":"BTC-USDT",)"
    R"("baseCcy":"","quoteCcy":"","settleCcy":"USDT","tickSz":"0.1","state":"live"}]})";
// A dated contract settled in the base coin, where the swap sample settles in USDT. The expiry is
// the last part of instId.
constexpr std::string_view kOkxFutures =
    R"({"code":"0","msg":"","data":[{"instType":"FUTURES","instId":"BTC-USD-240628","uly":"BTC-USD",)"
    R"("baseCcy":"","quoteCcy":"","settleCcy":"BTC","tickSz":"0.1","state":"live"}]})";
// Precisions are strings here, and pricePrecision counts decimals: "2" means a step of 0.01.
constexpr std::string_view kBitgetSpot =
    R"({"code":"00000","msg":"success","requestTime":1717421400000,"data":[{"symbol":"BTCUSDT","baseCoin":"BTC",)"
    R"("quoteCoin":"USDT","pricePrecision":"2","quantityPrecision":"6","status":"online"}]})";
// The symbol and quote markers are filled per product type. The price step comes from two fields
// together: one unit at one decimal place is 0.1.
constexpr std::string_view kBitgetContracts =
    R"({"code":"00000","msg":"success","requestTime":1717421400000,"data":[{"symbol":"{symbol}",)"
    R"("baseCoin":"BTC","quoteCoin":"{quote}","symbolType":"perpetual","symbolStatus":"normal",)"
    R"("pricePlace":"1","priceEndStep":"1","volumePlace":"3"}]})";
// The figures agree with each other: 194.03 less the previous close of 192.25 is the change of
// 1.78.
constexpr std::string_view kFinnhubQuote =
    R"({"c":194.03,"d":1.78,"dp":0.9258,"h":194.99,"l":192.52,"o":192.9,"pc":192.25,"t":1717444800})";
// The trade time is text with microseconds, not an epoch number as in the quote sample.
constexpr std::string_view kAlpacaTrade =
    R"({"symbol":"AAPL","trade":{"t":"2024-06-03T19:59:59.123456Z","x":"V","p":194.03,"s":100,"c":["@"],)"
    R"("i":52983525029461,"z":"C"}})";
// One symbol entry of the market on the exchange BRIDGE.
constexpr std::string_view kBridgeSymbols =
    R"([{"id":"{market}:BRIDGE:{code}","displayName":"{code} on the bridge","baseAsset":null,"quoteAsset":null,)"
    R"("meta":{"market":"{market}","timezone":"{zone}","pricePrecision":2,"tickSize":0.01,"sessions":[],)"
    R"("supportsAdjustment":false}}])";

// Replaces each exact {key} marker, so the braces of the JSON itself stay untouched and need no
// escaping. Pairs are applied in order, and a key that does not occur is ignored. With code set to
// AAPL, "{code}" becomes AAPL in each place.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> with) {
    std::string out(text);
    for (const auto& [key, value] : with) {
        const std::string marker = "{" + std::string(key) + "}";
        // The search resumes after the inserted value, so a value that contains its own marker
        // cannot cause an endless loop.
        for (std::size_t at = out.find(marker); at != std::string::npos;
             at = out.find(marker, at + value.size()))
            out.replace(at, marker.size(), value);
    }
    return out;
}

HttpReply unauthorised() {
    return HttpReply::json(R"({"error":"Invalid API key"})", 401);
}

// An empty header counts as missing. The value is not compared with anything, so any non-empty key
// is accepted.
bool has_header(const RecordedRequest& r, std::string_view name) {
    const auto v = r.header(name);
    return v && !v->empty();
}

} // namespace

DetectFake::DetectFake() {
    // The handler keeps a plain this, so the object must not move while the server runs.
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

// Calls add up, so several APIs can be served together, and repeating one has no effect. Before
// the first call, requests without a scripted reply get a 404.
void DetectFake::serve(Api api) {
    std::lock_guard lock(mu_);
    served_.insert(api);
}

// The route may be a bare path or a full target with its query. The reply stays in force until
// replaced, and it works for APIs that are not being served too.
void DetectFake::set(std::string_view route, HttpReply reply) {
    std::lock_guard lock(mu_);
    scripted_.insert_or_assign(std::string(route), std::move(reply));
}

// This just marks the reply; nothing in answer or fixture waits.
HttpReply DetectFake::hang() {
    HttpReply r;
    r.hang = true;
    return r;
}

HttpReply DetectFake::status(int code) {
    return HttpReply::json(R"({"error":"scripted"})", code);
}

// The view points into the request's own target, so the request must outlive it.
std::string_view DetectFake::path_of(const RecordedRequest& request) {
    return std::string_view(request.target).substr(0, request.target.find('?'));
}

// Missing and empty parameters both give an empty string, which matches none of the values fixture
// compares with. The text is returned without percent-decoding, and the first of several equal
// names wins.
std::string DetectFake::query_param(const RecordedRequest& request, std::string_view name) {
    const std::size_t q = request.target.find('?');
    if (q == std::string::npos)
        return {};
    std::string_view rest = std::string_view(request.target).substr(q + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

// Compares the path alone, so requests that differ in their query are returned together.
std::vector<RecordedRequest> DetectFake::requests(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : server_.requests())
        if (path_of(r) == path)
            out.push_back(std::move(r));
    return out;
}

HttpReply DetectFake::answer(const RecordedRequest& request) {
    {
        // This block ends before fixture is called, because fixture locks mu_ again and would
        // otherwise block on the lock held here.
        std::lock_guard lock(mu_);
        // The full target is tried before the path, so a reply for "/symbols?market=US" wins over
        // one for "/symbols". The query must match as text, with its parameters in the same order.
        if (const auto s = scripted_.find(request.target); s != scripted_.end())
            return s->second;
        if (const auto s = scripted_.find(path_of(request)); s != scripted_.end())
            return s->second;
    }
    return fixture(request);
}

HttpReply DetectFake::fixture(const RecordedRequest& request) const {
    const std::string_view path = path_of(request);
    // Locks for each lookup and not for the whole function, as the sample texts need no
    // protection.
    const auto serves = [&](Api api) {
        std::lock_guard lock(mu_);
        return served_.count(api) != 0;
    };
    const auto param = [&](std::string_view name) { return query_param(request, name); };

    if (serves(Api::Yahoo) && path == "/v8/finance/chart/AAPL")
        return HttpReply::json(std::string(kYahooChart));
    if (serves(Api::Yahoo) && path == "/v1/finance/search")
        return HttpReply::json(std::string(kYahooSearch));
    // An unknown secid falls out of this block, matches no later path and ends at the 404. The
    // name is filled in along with the code and market so that each row set is consistent.
    if (serves(Api::Eastmoney) && path == "/api/qt/stock/kline/get") {
        const std::string secid = param("secid");
        if (secid == "1.600519")
            return HttpReply::json(
                fill(kEastmoneyKline, {{"code", "600519"}, {"market", "1"}, {"name", "贵州茅台"}}));
        if (secid == "105.AAPL")
            return HttpReply::json(
                fill(kEastmoneyKline, {{"code", "AAPL"}, {"market", "105"}, {"name", "苹果"}}));
    }
    if (serves(Api::Eastmoney) && path == "/api/suggest/get")
        return HttpReply::json(std::string(kEastmoneySuggest));
    // The three Binance markets share one server here and are told apart by path prefix alone.
    if (serves(Api::Binance) && path == "/api/v3/exchangeInfo")
        return HttpReply::json(std::string(kBinanceSpot));
    if (serves(Api::Binance) && path == "/fapi/v1/exchangeInfo")
        return HttpReply::json(std::string(kBinanceUsdm));
    if (serves(Api::Binance) && path == "/dapi/v1/exchangeInfo")
        return HttpReply::json(std::string(kBinanceCoinm));
    // The type is compared exactly, so a lower-case or missing instType gets a 404.
    if (serves(Api::Okx) && path == "/api/v5/public/instruments") {
        const std::string type = param("instType");
        if (type == "SPOT")
            return HttpReply::json(std::string(kOkxSpot));
        if (type == "SWAP")
            return HttpReply::json(std::string(kOkxSwap));
        if (type == "FUTURES")
            return HttpReply::json(std::string(kOkxFutures));
    }
    if (serves(Api::Bitget) && path == "/api/v2/spot/public/symbols")
        return HttpReply::json(std::string(kBitgetSpot));
    // The product type sets both the symbol and the quote coin; USDC contracts use BTCPERP and not
    // a name ending in the quote.
    if (serves(Api::Bitget) && path == "/api/v2/mix/market/contracts") {
        const std::string product = param("productType");
        if (product == "USDT-FUTURES")
            return HttpReply::json(fill(kBitgetContracts, {{"symbol", "BTCUSDT"}, {"quote", "USDT"}}));
        if (product == "USDC-FUTURES")
            return HttpReply::json(fill(kBitgetContracts, {{"symbol", "BTCPERP"}, {"quote", "USDC"}}));
        if (product == "COIN-FUTURES")
            return HttpReply::json(fill(kBitgetContracts, {{"symbol", "BTCUSD"}, {"quote", "USD"}}));
    }
    // A missing key gives a 401 and not a 404, so a caller can tell that the service is there but
    // wants a key.
    if (serves(Api::Finnhub) && path == "/api/v1/quote")
        return has_header(request, "X-Finnhub-Token") ? HttpReply::json(std::string(kFinnhubQuote))
                                                      : unauthorised();
    // Both headers are needed; one alone still gives the 401.
    if (serves(Api::Alpaca) && path == "/v2/stocks/AAPL/trades/latest")
        return has_header(request, "APCA-API-KEY-ID") && has_header(request, "APCA-API-SECRET-KEY")
                   ? HttpReply::json(std::string(kAlpacaTrade))
                   : unauthorised();
    // The market goes into the id as well as the meta block: US gives "US:BRIDGE:AAPL" with the
    // New York time zone. A request without a market gets a 404.
    if (serves(Api::Bridge) && path == "/symbols") {
        const std::string market = param("market");
        if (market == "US")
            return HttpReply::json(
                fill(kBridgeSymbols, {{"market", "US"}, {"code", "AAPL"}, {"zone", "America/New_York"}}));
        if (market == "CN")
            return HttpReply::json(
                fill(kBridgeSymbols, {{"market", "CN"}, {"code", "600519"}, {"zone", "Asia/Shanghai"}}));
        if (market == "CRYPTO")
            return HttpReply::json(
                fill(kBridgeSymbols, {{"market", "CRYPTO"}, {"code", "BTCUSDT"}, {"zone", "UTC"}}));
    }
    // An API that is switched off, an unknown path and an unsupported parameter all end here and
    // look the same to the caller.
    return status(404);
}

} // namespace testkit
