// The Binance spot catalog: the exchange information read into records, the price filter,
// the catalog download and the adapter's symbol search.

#include "kx_adapters/crypto/binance_adapter.hpp"
#include "kx_adapters/crypto/binance_catalog.hpp"
#include "kx_adapters/crypto/binance_records.hpp"

#include "kx_datahub/catalog.hpp"

#include "kx_model/decimal.hpp"
#include "kx_model/json_record.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kx_model::json {

namespace binance_detail {
namespace b = kx_adapters::binance;

// The tick size stays text here, because precision_of counts the decimals as they were written.
inline constexpr Member<b::BinanceSymbolFilter> filter_members[] = {
    field<&b::BinanceSymbolFilter::filter_type>("filterType"),
    field<&b::BinanceSymbolFilter::tick_size>("tickSize"),
};
inline constexpr RecordDesc<b::BinanceSymbolFilter> filter_desc{"BinanceSymbolFilter", filter_members, false};
} // namespace binance_detail
// The codecs are specialised from the innermost record outwards: each must be declared before the
// record that contains it makes use of it.
template <>
struct Codec<kx_adapters::binance::BinanceSymbolFilter>
    : RecordCodec<kx_adapters::binance::BinanceSymbolFilter, binance_detail::filter_desc> {};

namespace binance_detail {
// A symbol sent without filters is still read; extract_binance_precision then gives it the default
// precision.
inline constexpr Member<b::BinanceExchangeSymbol> symbol_members[] = {
    field<&b::BinanceExchangeSymbol::symbol>("symbol"),
    field<&b::BinanceExchangeSymbol::status>("status"),
    field<&b::BinanceExchangeSymbol::base_asset>("baseAsset"),
    field<&b::BinanceExchangeSymbol::quote_asset>("quoteAsset"),
    field<&b::BinanceExchangeSymbol::filters>("filters").optional(),
};
inline constexpr RecordDesc<b::BinanceExchangeSymbol> symbol_desc{"BinanceExchangeSymbol", symbol_members,
                                                                  false};
} // namespace binance_detail
template <>
struct Codec<kx_adapters::binance::BinanceExchangeSymbol>
    : RecordCodec<kx_adapters::binance::BinanceExchangeSymbol, binance_detail::symbol_desc> {};

namespace binance_detail {
// A reply without "symbols" reads as an empty list, so download_catalog reports an empty directory
// rather than a decoding error.
inline constexpr Member<b::BinanceExchangeInfo> info_members[] = {
    field<&b::BinanceExchangeInfo::symbols>("symbols").optional(),
};
inline constexpr RecordDesc<b::BinanceExchangeInfo> info_desc{"BinanceExchangeInfo", info_members, false};
} // namespace binance_detail
template <>
struct Codec<kx_adapters::binance::BinanceExchangeInfo>
    : RecordCodec<kx_adapters::binance::BinanceExchangeInfo, binance_detail::info_desc> {};

} // namespace kx_model::json

namespace kx_adapters::binance {

namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::SymbolInfo;

namespace {

// Set on the directory request in place of the timeout it was created with.
constexpr auto kCatalogTimeout = std::chrono::seconds(35);
constexpr std::string_view kExchangeInfoPath =
    "/api/v3/exchangeInfo?permissions=SPOT&showPermissionSets=false";

// Counts the decimals left once trailing zeros are gone, at most 8: "0.01000000" becomes "0.01"
// and gives 2, "1.00000000" becomes "1." and gives 0. Text without a dot also gives 0.
std::uint8_t precision_of(std::string_view tick) {
    while (!tick.empty() && tick.back() == '0')
        tick.remove_suffix(1);
    const auto dot = tick.find('.');
    const std::size_t digits = dot == std::string_view::npos ? 0 : tick.size() - dot - 1;
    return static_cast<std::uint8_t>(std::min<std::size_t>(digits, 8));
}

} // namespace

json::Result<BinanceExchangeInfo> read_exchange_info(std::string_view body) {
    return json::from_text<BinanceExchangeInfo>(body);
}

// The first price filter with a usable tick decides both values; other filter types are passed
// over.
std::pair<std::uint8_t, double> extract_binance_precision(const std::vector<BinanceSymbolFilter>& filters) {
    for (const auto& f : filters) {
        if (f.filter_type != "PRICE_FILTER" || !f.tick_size)
            continue;
        const double tick = kx_model::read_decimal(*f.tick_size).value_or(0.01);
        // A zero, negative or non-finite tick cannot serve as a price step, so the search moves on
        // to the next filter.
        if (!std::isfinite(tick) || !(tick > 0.0))
            continue;
        return {precision_of(*f.tick_size), tick};
    }
    // No usable price filter: four decimals with the matching step, so the symbol stays listed.
    return {4, 0.0001};
}

// Keeps the exchange's order and lists only symbols now trading. One whose code SymbolId refuses
// is left out, so a single odd listing does not cost the whole catalog.
std::vector<SymbolInfo> catalog_from_info(const BinanceExchangeInfo& info) {
    std::vector<SymbolInfo> out;
    for (const auto& s : info.symbols) {
        if (s.status != "TRADING")
            continue;
        auto id = kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", s.symbol);
        if (!id)
            continue;
        const auto [precision, tick] = extract_binance_precision(s.filters);
        out.push_back(SymbolInfo{std::move(*id), fmt::format("{} / {}", s.base_asset, s.quote_asset),
                                 s.base_asset, s.quote_asset, crypto_meta(precision, tick)});
    }
    return out;
}

// Fetches and decodes the directory anew on every call; nothing is stored here. Failed sending and
// 4xx or 5xx replies become network errors, an unreadable body or an empty result parse errors.
rt::Task<HubResult<std::vector<SymbolInfo>>> BinanceAdapter::download_catalog() const {
    auto req = api_.get(kExchangeInfoPath);
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    req->timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCatalogTimeout);
    auto send = api_.send(std::move(*req));
    auto reply = co_await std::move(send);
    if (!reply)
        co_return kx_datahub::hub_error(DataHubError::network(reply.error().message));
    // Other statuses go on to the decoder, where a body that is not the expected JSON ends as a
    // parse error.
    if (reply->status >= 400 && reply->status <= 599)
        co_return kx_datahub::hub_error(DataHubError::network(
            fmt::format("HTTP status {} {}", reply->status, http::reason_phrase(reply->status))));
    auto info = read_exchange_info(reply->body);
    if (!info)
        co_return kx_datahub::hub_error(
            DataHubError::parse(fmt::format("error decoding response body: {}", info.error().to_string())));
    auto catalog = catalog_from_info(*info);
    // An empty result is an error, so callers of a successful download can count on at least one
    // symbol.
    if (catalog.empty())
        co_return kx_datahub::hub_error(DataHubError::parse("Binance spot directory is empty"));
    co_return catalog;
}

// Always makes a real request, which connection_latency needs when it times this call off the
// official endpoint.
rt::Task<HubResult<std::vector<SymbolInfo>>> BinanceAdapter::fetch_catalog() {
    auto download = download_catalog();
    co_return co_await std::move(download);
}

// Looks in the built-in list first and downloads the directory only if nothing there matches. One
// built-in match is enough to settle the answer, so further matches that only the full directory
// holds are not added.
rt::Task<HubResult<std::vector<SymbolInfo>>>
BinanceAdapter::search_symbols(std::string query, std::optional<kx_model::Market> market) {
    // Asking for another market is no failure: the answer is an empty list, without a request.
    if (market && *market != kx_model::Market::Crypto)
        co_return std::vector<SymbolInfo>{};
    auto seeded = kx_datahub::catalog::filter_spot_catalog(seed_, query);
    if (!seeded.empty())
        co_return seeded;
    auto download = download_catalog();
    auto downloaded = co_await std::move(download);
    if (!downloaded)
        co_return kx_datahub::hub_error(std::move(downloaded.error()));
    // The same filter as for the built-in list, so a query is matched alike in both sources; here
    // an empty result is a valid answer.
    co_return kx_datahub::catalog::filter_spot_catalog(*downloaded, query);
}

} // namespace kx_adapters::binance
