// The venues' constant facts: the venue table, the interval of each timeframe, the history
// page size, the catalog requests and the reading of catalog rows.

#include "kx_adapters/crypto/exchange_rest/venue.hpp"

#include "kx_adapters/crypto/binance_catalog.hpp"
#include "kx_adapters/crypto/exchange_rest/records.hpp"

#include "kx_model/decimal.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kx_adapters::exchange_rest {

namespace json = kx_model::json;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::CustomTimeframeUnit;
using kx_model::Timeframe;
using Kind = Timeframe::Kind;

namespace {

// Indexed by the numeric value of Venue, so the rows must keep the order of that enum. The fifth
// column differs by family: the OKX "instType", the Bitget "productType", and for Binance the path
// prefix of the API. The last column is the number of bars one history request may bring and feeds
// history_page_size().
constexpr std::array<VenueSpec, 9> kSpecs{{
    {"okx", "OKX · Spot", "OKX", Family::Okx, "SPOT", 300},
    {"okx-swap", "OKX · Perpetual", "OKX-SWAP", Family::Okx, "SWAP", 300},
    {"okx-futures", "OKX · Expiry", "OKX-FUTURES", Family::Okx, "FUTURES", 300},
    {"bitget", "Bitget · Spot", "BITGET", Family::BitgetSpot, "SPOT", 200},
    {"bitget-usdt", "Bitget · USDT futures", "BITGET-USDT-FUTURES", Family::BitgetFutures, "USDT-FUTURES",
     200},
    {"bitget-usdc", "Bitget · USDC futures", "BITGET-USDC-FUTURES", Family::BitgetFutures, "USDC-FUTURES",
     200},
    {"bitget-coin", "Bitget · Coin futures", "BITGET-COIN-FUTURES", Family::BitgetFutures, "COIN-FUTURES",
     200},
    {"binance-usdm", "Binance · USDⓈ-M", "BINANCE-USDM", Family::BinanceFutures, "/fapi/v1", 200},
    {"binance-coinm", "Binance · COIN-M", "BINANCE-COINM", Family::BinanceFutures, "/dapi/v1", 200},
}};

// In the same order as kSpecs. The query is part of the text, and ExchangeRest::get compares its
// path with this very string to pick the longer-named catalog_timeout, so callers must pass it
// unchanged.
constexpr std::array<std::string_view, 9> kCatalogRequests = {
    "/api/v5/public/instruments?instType=SPOT",
    "/api/v5/public/instruments?instType=SWAP",
    "/api/v5/public/instruments?instType=FUTURES",
    "/api/v2/spot/public/symbols",
    "/api/v2/mix/market/contracts?productType=USDT-FUTURES",
    "/api/v2/mix/market/contracts?productType=USDC-FUTURES",
    "/api/v2/mix/market/contracts?productType=COIN-FUTURES",
    "/fapi/v1/exchangeInfo",
    "/dapi/v1/exchangeInfo",
};

// The interval names of the twelve fixed timeframes per family, in Kind order (1s first); an
// empty name is unsupported. Bitget has no 2h: it is served from 1h (see interval()).
constexpr std::array<std::string_view, 12> kOkxNames = {"1s", "1m", "3m", "5m",    "15m",   "30m",
                                                        "1H", "2H", "4H", "1Dutc", "1Wutc", "1Mutc"};
// The two gaps are 1s and 2h. interval() diverts 2h to 1h before it looks here, while 1s ends as
// an unsupported timeframe.
constexpr std::array<std::string_view, 12> kBitgetSpotNames = {
    "", "1min", "3min", "5min", "15min", "30min", "1h", "", "4h", "1Dutc", "1Wutc", "1Mutc"};
constexpr std::array<std::string_view, 12> kBitgetFuturesNames = {
    "", "1m", "3m", "5m", "15m", "30m", "1H", "", "4H", "1Dutc", "1Wutc", "1Mutc"};
// Case matters: "1m" is the minute and "1M" the month.
constexpr std::array<std::string_view, 12> kBinanceNames = {"",   "1m", "3m", "5m", "15m", "30m",
                                                            "1h", "2h", "4h", "1d", "1w",  "1M"};

const std::array<std::string_view, 12>& names_of(Family f) {
    switch (f) {
    case Family::Okx:
        return kOkxNames;
    case Family::BitgetSpot:
        return kBitgetSpotNames;
    case Family::BitgetFutures:
        return kBitgetFuturesNames;
    case Family::BinanceFutures:
        break;
    }
    return kBinanceNames;
}

// For fixed timeframes only, since the result indexes a table of twelve names.
std::size_t slot(Timeframe fixed) {
    return static_cast<std::size_t>(fixed.kind());
}

// Does not check for an empty name, so the caller must pick a base that the family has: 1s only
// for OKX, and 2h not for Bitget.
VenueInterval served_from(Family f, Timeframe base) {
    return VenueInterval{base, names_of(f)[slot(base)]};
}

// The named base a custom timeframe is served from; none when the family has no base for it.
std::optional<VenueInterval> custom_interval(Family f, Timeframe tf) {
    // Picks a base the venue can deliver, from which the requested bars are then aggregated. Where
    // the venue names the custom interval itself, the base is the requested timeframe and the
    // ratio is 1.
    const std::uint32_t n = tf.count();
    const bool binance = f == Family::BinanceFutures;
    switch (tf.unit()) {
    case CustomTimeframeUnit::Second:
        // OKX is the one family with a name for 1s, so seconds cannot be built anywhere else.
        if (f != Family::Okx)
            return std::nullopt;
        return served_from(f, Timeframe::S1);
    case CustomTimeframeUnit::Minute:
        // The divisors go from large to small, so the fewest base bars are needed: 90 minutes use
        // 30m, 45 use 15m (45 % 30 is 15, 45 % 15 is 0), and 7 falls through to 1m. Hour bases are
        // not tried, so 120 custom minutes also come from 30m.
        if (n % 30 == 0)
            return served_from(f, Timeframe::M30);
        if (n % 15 == 0)
            return served_from(f, Timeframe::M15);
        if (n % 5 == 0)
            return served_from(f, Timeframe::M5);
        if (n % 3 == 0)
            return served_from(f, Timeframe::M3);
        return served_from(f, Timeframe::M1);
    case CustomTimeframeUnit::Hour:
        // These must be tested before the division by 4, which would otherwise serve 8 and 12
        // hours from 4h bars.
        if (binance) {
            if (n == 6)
                return VenueInterval{tf, "6h"};
            if (n == 8)
                return VenueInterval{tf, "8h"};
            if (n == 12)
                return VenueInterval{tf, "12h"};
        }
        if (n % 4 == 0)
            return served_from(f, Timeframe::H4);
        // Reached when 4 does not divide the count: 10 hours come from 2h on Binance and from 1h
        // on the other families.
        if (binance && n % 2 == 0)
            return served_from(f, Timeframe::H2);
        return served_from(f, Timeframe::H1);
    case CustomTimeframeUnit::Day:
        // Any other number of days is built from daily bars.
        if (binance && n == 3)
            return VenueInterval{tf, "3d"};
        return served_from(f, Timeframe::D1);
    case CustomTimeframeUnit::Week:
        return served_from(f, Timeframe::W1);
    case CustomTimeframeUnit::Month:
        break;
    }
    return served_from(f, Timeframe::Mo1);
}

// A member that is present, a JSON string and not empty.
std::optional<std::string_view> text(const json::Value& row, std::string_view key) {
    // Absent, of another type and empty all give the same empty result. The view points into the
    // row and must not outlive it.
    const json::Value* v = row.find(key);
    if (!v || !v->is_string() || v->as_string().empty())
        return std::nullopt;
    return std::string_view(v->as_string());
}

bool text_is(const json::Value& row, std::string_view key, std::string_view expected) {
    const auto t = text(row, key);
    return t && *t == expected;
}

// Decimal digits with an optional leading "+", 0 to 255.
std::optional<std::uint8_t> precision_text(const json::Value& row, std::string_view key) {
    auto t = text(row, key);
    if (!t)
        return std::nullopt;
    std::string_view digits = *t;
    // front() is valid here because text() does not return an empty string.
    if (digits.front() == '+')
        digits.remove_prefix(1);
    // Catches a lone "+".
    if (digits.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the value cannot pass 255 * 10 + 9 = 2559 and a long run of
        // digits cannot overflow.
        if (value > 255)
            return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

struct Tick {
    double tick;
    std::uint8_t precision;
};

// Precision from the digits after the point once trailing zeros are gone; the tick is the
// whole text.
std::optional<Tick> tick_text(std::string_view tick) {
    std::string_view stripped = tick;
    // Only the copy is stripped. "0.0100" becomes "0.01" with 2 digits, "1.000" becomes "1." with
    // 0, and "100" becomes "1" without a point, also 0, while the tick read below is still 100.
    while (!stripped.empty() && stripped.back() == '0')
        stripped.remove_suffix(1);
    const auto dot = stripped.find('.');
    const std::size_t digits = dot == std::string_view::npos ? 0 : stripped.size() - dot - 1;
    // Guards the narrowing to eight bits; symbol() later sets the tighter limit of 18.
    if (digits > 255)
        return std::nullopt;
    const auto value = kx_model::read_decimal(tick);
    if (!value)
        return std::nullopt;
    return Tick{*value, static_cast<std::uint8_t>(digits)};
}

double pow10_neg(std::uint8_t precision) {
    return std::pow(10.0, -static_cast<double>(precision));
}

std::optional<kx_model::SymbolInfo> okx_row(Venue venue, const json::Value& row) {
    const VenueSpec& s = spec(venue);
    if (!text_is(row, "state", "live"))
        return std::nullopt;
    // A row without "instType" passes; one that names another type is dropped.
    if (const auto type = text(row, "instType"); type && *type != s.product)
        return std::nullopt;
    std::string_view base;
    std::string_view quote;
    if (venue == Venue::OkxSpot) {
        const auto b = text(row, "baseCcy");
        const auto q = text(row, "quoteCcy");
        if (!b || !q)
            return std::nullopt;
        base = *b;
        quote = *q;
    } else {
        const auto uly = text(row, "uly");
        if (!uly)
            return std::nullopt;
        // Derivatives take both currencies from "uly", split at the first dash: "BTC-USD" gives
        // BTC and USD. Whatever follows that dash goes to the quote whole.
        const auto dash = uly->find('-');
        if (dash == std::string_view::npos)
            return std::nullopt;
        base = uly->substr(0, dash);
        quote = uly->substr(dash + 1);
    }
    const auto code = text(row, "instId");
    const auto tick = text(row, "tickSz");
    if (!code || !tick)
        return std::nullopt;
    const auto t = tick_text(*tick);
    if (!t)
        return std::nullopt;
    // The product doubles as the kind, so "SPOT" rows get a plain name and the others a suffix.
    return symbol(venue, *code, base, quote, t->tick, t->precision, s.product);
}

std::optional<kx_model::SymbolInfo> bitget_spot_row(Venue venue, const json::Value& row) {
    if (!text_is(row, "status", "online"))
        return std::nullopt;
    const auto precision = precision_text(row, "pricePrecision");
    const auto code = text(row, "symbol");
    const auto base = text(row, "baseCoin");
    const auto quote = text(row, "quoteCoin");
    if (!precision || !code || !base || !quote)
        return std::nullopt;
    // The row gives only a number of decimals, so the tick is one unit of the last one: precision
    // 2 gives 0.01.
    return symbol(venue, *code, *base, *quote, pow10_neg(*precision), *precision, "SPOT");
}

std::optional<kx_model::SymbolInfo> bitget_futures_row(Venue venue, const json::Value& row) {
    if (!text_is(row, "symbolStatus", "normal"))
        return std::nullopt;
    const auto precision = precision_text(row, "pricePlace");
    const auto step_text = text(row, "priceEndStep");
    if (!precision || !step_text)
        return std::nullopt;
    const auto step = kx_model::read_decimal(*step_text);
    const auto code = text(row, "symbol");
    const auto base = text(row, "baseCoin");
    const auto quote = text(row, "quoteCoin");
    const auto kind = text(row, "symbolType");
    if (!step || !code || !base || !quote || !kind)
        return std::nullopt;
    // The step counts units of the last decimal: "pricePlace" 1 and "priceEndStep" 5 give 0.1 * 5
    // = 0.5 with precision 1. A step of zero or below is refused by symbol().
    return symbol(venue, *code, *base, *quote, pow10_neg(*precision) * *step, *precision, *kind);
}

std::optional<kx_model::SymbolInfo> binance_row(Venue venue, const json::Value& row) {
    auto f = contract_fields(row);
    if (!f)
        return std::nullopt;
    return symbol(venue, f->code, f->base, f->quote, f->tick, f->precision, f->kind);
}

} // namespace

// Shared by the ContractRow codec, which calls it for each row while the body is read, and by
// binance_row. Both then build the entry through symbol(), so the two routes apply the same rules.
std::optional<ContractFields> contract_fields(const json::Value& row) {
    if (!row.is_object())
        return std::nullopt;
    auto status = text(row, "status");
    // The fallback is used only when "status" is missing, empty or not a string; a "status" with
    // another value is final and drops the row.
    if (!status)
        status = text(row, "contractStatus");
    if (!status || *status != "TRADING")
        return std::nullopt;
    const auto kind = text(row, "contractType");
    const json::Value* filters = row.find("filters");
    if (!kind || !filters || !filters->is_array() || filters->as_array().empty())
        return std::nullopt;
    const json::Value* tick = nullptr;
    // The first PRICE_FILTER decides, even when it has no usable "tickSize"; later filters are not
    // looked at.
    for (const json::Value& f : filters->as_array()) {
        if (f.is_object() && text_is(f, "filterType", "PRICE_FILTER")) {
            tick = f.find("tickSize");
            break;
        }
    }
    if (!tick || !tick->is_string())
        return std::nullopt;
    const auto code = text(row, "symbol");
    const auto base = text(row, "baseAsset");
    const auto quote = text(row, "quoteAsset");
    if (!code || !base || !quote)
        return std::nullopt;
    const auto t = tick_text(tick->as_string());
    if (!t)
        return std::nullopt;
    // The texts are copied because the views point into row, which the codec passes as a
    // temporary.
    return ContractFields{
        std::string(*code), std::string(*base), std::string(*quote), std::string(*kind), t->tick,
        t->precision};
}

const VenueSpec& spec(Venue venue) noexcept {
    // No range check: the value must be one of the nine venues of the table.
    return kSpecs[static_cast<std::size_t>(venue)];
}

// Returns a reference into e, so the endpoints must outlive its use.
const std::string& official_base(Venue venue, const crypto::CryptoEndpoints& e) noexcept {
    switch (family(venue)) {
    case Family::Okx:
        return e.okx_rest;
    case Family::BitgetSpot:
    case Family::BitgetFutures:
        return e.bitget_rest;
    case Family::BinanceFutures:
        break;
    }
    return venue == Venue::BinanceUsdm ? e.binance_usdm_rest : e.binance_coinm_rest;
}

exchange_ws::Feed feed_of(Venue venue) noexcept {
    switch (family(venue)) {
    case Family::Okx:
        return exchange_ws::Feed::okx();
    case Family::BitgetSpot:
    case Family::BitgetFutures:
        // The three Bitget futures venues and spot share one feed type and differ by the product
        // passed in.
        return exchange_ws::Feed::bitget(spec(venue).product);
    case Family::BinanceFutures:
        break;
    }
    return venue == Venue::BinanceUsdm ? exchange_ws::Feed::binance_usd() : exchange_ws::Feed::binance_coin();
}

HubResult<VenueInterval> interval(Venue venue, Timeframe tf) {
    const Family f = family(venue);
    std::optional<VenueInterval> found;
    // Custom timeframes are handled first because the name tables cover only the fixed ones.
    if (tf.is_custom()) {
        found = custom_interval(f, tf);
    } else if (tf == Timeframe::H2 && f != Family::Okx && f != Family::BinanceFutures) {
        found = served_from(f, Timeframe::H1);
    } else if (!names_of(f)[slot(tf)].empty()) {
        found = served_from(f, tf);
    }
    if (!found)
        return kx_datahub::hub_error(DataHubError::unsupported_timeframe(std::string(spec(venue).id), tf));
    return *found;
}

std::uint64_t aggregation_ratio(Timeframe requested, Timeframe base) {
    // The lower bound of 1 prevents a division by zero. The division drops the remainder, and a
    // base longer than the request still gives 1, so callers may divide by the result.
    const std::int64_t q = requested.duration_ms() / std::max<std::int64_t>(base.duration_ms(), 1);
    return q < 1 ? 1 : static_cast<std::uint64_t>(q);
}

std::uint32_t history_page_size(Venue venue, Timeframe tf) {
    const auto mapped = interval(venue, tf);
    if (!mapped)
        return 1;
    // Counts requested bars, not base bars. For 45 minutes on OKX the base is 15m and the ratio 3,
    // so 300 / 3 = 100, less one for an aggregated timeframe, gives 99. A timeframe served
    // directly keeps the full 300.
    std::uint64_t size = spec(venue).bars_per_request / aggregation_ratio(tf, mapped->base);
    if (mapped->base != tf && size > 0)
        --size;
    // At least one bar, also when the ratio exceeds the limit: 400 seconds from 1s bars give 300 /
    // 400 = 0, which becomes 1.
    return size == 0 ? 1 : static_cast<std::uint32_t>(size);
}

std::string_view catalog_request(Venue venue) noexcept {
    return kCatalogRequests[static_cast<std::size_t>(venue)];
}

std::optional<kx_model::SymbolInfo> instrument(Venue venue, const json::Value& row) {
    // The row readers look up members straight away, so anything but an object must stop here.
    if (!row.is_object())
        return std::nullopt;
    switch (family(venue)) {
    case Family::Okx:
        return okx_row(venue, row);
    case Family::BitgetSpot:
        return bitget_spot_row(venue, row);
    case Family::BitgetFutures:
        return bitget_futures_row(venue, row);
    case Family::BinanceFutures:
        break;
    }
    return binance_row(venue, row);
}

std::optional<kx_model::SymbolInfo> symbol(Venue venue, std::string_view code, std::string_view base,
                                           std::string_view quote, double tick, std::uint8_t precision,
                                           std::string_view kind) {
    // The common gate for the rows of all families. Writing it as !(tick > 0.0) refuses zero and
    // negative ticks, and the bound on precision applies however the row stated it.
    if (!std::isfinite(tick) || !(tick > 0.0) || precision > 18)
        return std::nullopt;
    auto id = kx_model::SymbolId::make(kx_model::Market::Crypto, spec(venue).exchange, code);
    if (!id)
        return std::nullopt;
    // A spot pair reads "BTC / USDT", any other kind is appended, as in "BTC / USDT · SWAP".
    std::string name =
        kind == "SPOT" ? fmt::format("{} / {}", base, quote) : fmt::format("{} / {} · {}", base, quote, kind);
    return kx_model::SymbolInfo{std::move(*id), std::move(name), std::string(base), std::string(quote),
                                binance::crypto_meta(precision, tick)};
}

} // namespace kx_adapters::exchange_rest
