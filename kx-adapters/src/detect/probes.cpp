/*
 * Holds the probe requests for each market and the checks that tell from a JSON reply's shape
 * which provider sent it. A table row ties a provider id to a path and a check, and rows may share
 * an id, so one match is enough to name it. Unusable HTTP statuses become outcome codes, and
 * decide reduces a round's results to one provider or one failure. The tables are constants, so
 * the spans handed out stay valid for the whole run.
 */
#include "kx_adapters/detect/probes.hpp"

#include "kx_adapters/crypto/server_time.hpp"

#include "kx_model/json.hpp"
#include "kx_model/market_records.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kx_adapters::detect {

namespace json = kx_model::json;
using crypto::at_pointer;
using exchange_rest::Venue;
using kx_model::Market;

namespace {

bool is_string_at(const json::Value& doc, std::string_view pointer) {
    const json::Value* v = at_pointer(doc, pointer);
    return v && v->is_string();
}

bool is_array_at(const json::Value& doc, std::string_view pointer) {
    const json::Value* v = at_pointer(doc, pointer);
    return v && v->is_array();
}

// A top-level member of the answer's outermost object (none when the answer is no object).
const json::Value* member(const json::Value& doc, std::string_view key) {
    return doc.is_object() ? doc.find(key) : nullptr;
}

// The type must match as well as the text: a JSON number 0 is not the text "0", and "00000" is a
// different code from "0".
bool member_is_text(const json::Value& doc, std::string_view key, std::string_view text) {
    const json::Value* v = member(doc, key);
    return v && v->is_string() && v->as_string() == text;
}

// fields2 asks for six columns, f51 to f56, which is what kline_answer relies on when it counts
// commas; a shorter list here would make it refuse good rows.
constexpr std::string_view kCnKline = "/api/qt/stock/kline/get?secid=1.600519&fields1=f1,f2,f3&fields2=f51,"
                                      "f52,f53,f54,f55,f56&klt=101&fqt=0&end=20500101&lmt=1";
constexpr std::string_view kUsKline = "/api/qt/stock/kline/get?secid=105.AAPL&fields1=f1,f2,f3,f4,f5,f6&"
                                      "fields2=f51,f52,f53,f54,f55,f56&klt=101&fqt=0&end=20500101&lmt=1";

constexpr std::array<Probe, 2> kCnProbes{{
    {"cn-equities", kCnKline, &kline_answer},
    {"cn-equities", "/api/suggest/get?input=600519&type=14&count=1", &suggest_answer},
}};

// Row order is priority: decide takes the first recognised result, so us-equities wins over
// us-eastmoney when both match.
constexpr std::array<Probe, 3> kUsProbes{{
    {"us-equities", "/v8/finance/chart/AAPL?interval=1d&range=5d", &chart_answer},
    {"us-equities", "/v1/finance/search?q=AAPL&quotesCount=1&newsCount=0", &search_answer},
    {"us-eastmoney", kUsKline, &kline_answer},
}};

constexpr std::array<Probe, 3> kCryptoProbes{{
    {"binance", "/api/v3/exchangeInfo?permissions=SPOT&showPermissionSets=false", &binance_answer},
    {"okx", "/api/v5/public/instruments?instType=SPOT", &okx_answer},
    {"bitget", "/api/v2/spot/public/symbols", &bitget_answer},
}};

// The second field names the top-level member in which venue_catalog looks for the rows. Order is
// priority here too.
constexpr std::array<VenueProbe, 7> kVenueProbes{{
    {Venue::BinanceUsdm, "symbols"},
    {Venue::BinanceCoinm, "symbols"},
    {Venue::OkxSwap, "data"},
    {Venue::OkxFutures, "data"},
    {Venue::BitgetUsdtFutures, "data"},
    {Venue::BitgetUsdcFutures, "data"},
    {Venue::BitgetCoinFutures, "data"},
}};

} // namespace

std::span<const Probe> market_probes(Market market) {
    // There is no default label, so a compiler can warn when a new market is added; until it has a
    // case, such a market would get the crypto table.
    switch (market) {
    case Market::Cn:
        return kCnProbes;
    case Market::Us:
        return kUsProbes;
    case Market::Crypto:
        break;
    }
    return kCryptoProbes;
}

BridgeProbe bridge_probe(Market market) {
    switch (market) {
    case Market::Cn:
        return {"bridge-cn", "/symbols", "CN"};
    case Market::Us:
        return {"bridge-us", "/symbols", "US"};
    case Market::Crypto:
        break;
    }
    return {"bridge-crypto", "/symbols", "CRYPTO"};
}

std::span<const VenueProbe> venue_probes() {
    return kVenueProbes;
}

std::string_view venue_provider_id(const VenueProbe& probe) {
    return exchange_rest::spec(probe.venue).id;
}

// Only the first row is looked at. "2024-01-02,1,2,3,4,5" has five commas and passes; an empty
// klines list has no element 0 and fails.
bool kline_answer(const json::Value& answer) {
    const json::Value* row = at_pointer(answer, "/data/klines/0");
    return row && row->is_string() && std::count(row->as_string().begin(), row->as_string().end(), ',') >= 5;
}

// Only the type is checked, so an empty list still counts as a match.
bool suggest_answer(const json::Value& answer) {
    return is_array_at(answer, "/QuotationCodeTable/Data");
}

bool chart_answer(const json::Value& answer) {
    return is_array_at(answer, "/chart/result/0/indicators/quote");
}

bool search_answer(const json::Value& answer) {
    const json::Value* quotes = member(answer, "quotes");
    return quotes && quotes->is_array();
}

// Needs at least one symbol, since the path goes through element 0.
bool binance_answer(const json::Value& answer) {
    return is_string_at(answer, "/symbols/0/baseAsset") && is_string_at(answer, "/symbols/0/quoteAsset");
}

bool okx_answer(const json::Value& answer) {
    return member_is_text(answer, "code", "0") && is_string_at(answer, "/data/0/instId") &&
           is_string_at(answer, "/data/0/baseCcy");
}

// Bitget and OKX replies both carry a code and a data list; the code text and the member names of
// the first row tell them apart.
bool bitget_answer(const json::Value& answer) {
    return member_is_text(answer, "code", "00000") && is_string_at(answer, "/data/0/symbol") &&
           is_string_at(answer, "/data/0/baseCoin");
}

bool bridge_symbols(const json::Value& answer, Market market) {
    if (!answer.is_array() || answer.as_array().empty())
        return false;
    // One good element is enough: those that do not convert, or belong to another market or
    // exchange, are passed over.
    for (const json::Value& element : answer.as_array()) {
        auto info = json::from_value<kx_model::SymbolInfo>(element);
        if (info && info->id.market() == market && info->id.exchange() == "BRIDGE")
            return true;
    }
    return false;
}

bool venue_catalog(const VenueProbe& probe, const json::Value& answer) {
    const json::Value* list = member(answer, probe.list_member);
    if (!list || !list->is_array())
        return false;
    const json::Array& rows = list->as_array();
    // Several venues use the same list member, so it is the instrument reader for the venue that
    // tells them apart. Any row may match, not just the first.
    return std::any_of(rows.begin(), rows.end(),
                       [&](const json::Value& row) { return exchange_rest::instrument(probe.venue, row); });
}

bool finnhub_quote(const json::Value& answer) {
    const json::Value* c = member(answer, "c");
    // A price of 0 is refused, so a reply with the right shape but no real quote does not name the
    // provider.
    return c && c->is_number() && std::isfinite(c->as_number()) && c->as_number() > 0;
}

bool alpaca_trade(const json::Value& answer) {
    const json::Value* p = at_pointer(answer, "/trade/p");
    return p && p->is_number();
}

std::string_view common_status_outcome(int status) {
    if (status == 401 || status == 403 || status == 451)
        return outcome::kAccessDenied;
    if (status == 418 || status == 429)
        return outcome::kRateLimited;
    if (status >= 500 && status <= 599)
        return outcome::kUnreachable;
    return outcome::kUnsupportedFormat;
}

// Stricter than common_status_outcome: 418, 451 and the 5xx range all end as an unsupported format
// here.
std::string_view keyed_status_outcome(int status) {
    if (status == 401 || status == 403)
        return outcome::kAccessDenied;
    if (status == 429)
        return outcome::kRateLimited;
    return outcome::kUnsupportedFormat;
}

// A recognised provider beats every failure, whatever its place in the list. An empty list gives
// the unsupported format.
tl::expected<std::string_view, std::string_view> decide(std::span<const ProbeResult> results) {
    for (const ProbeResult& r : results)
        if (r.recognised)
            return r.text;
    // The order of codes decides, not the order of results: an unreachable probe followed by a 403
    // reports access denied. With no recognised result left, text can only hold an outcome code.
    for (std::string_view code : {outcome::kAccessDenied, outcome::kRateLimited, outcome::kUnreachable})
        if (std::any_of(results.begin(), results.end(), [&](const ProbeResult& r) { return r.text == code; }))
            return tl::unexpected(code);
    return tl::unexpected(outcome::kUnsupportedFormat);
}

} // namespace kx_adapters::detect
