#include "kx_adapters/registration.hpp"

#include "kx_adapters/default_adapters.hpp"

#include "kx_adapters/bridge/adapter.hpp"
#include "kx_adapters/crypto/binance_adapter.hpp"
#include "kx_adapters/crypto/binance_catalog.hpp"
#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_adapters/eastmoney/cn_catalog.hpp"
#include "kx_adapters/eastmoney/us_adapter.hpp"
#include "kx_adapters/finnhub/adapter.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_adapters/yahoo/catalog.hpp"
#include "kx_model/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace kx_adapters {

using kx_model::Market;

namespace {

std::vector<std::pair<Market, std::string>> routes_of(Market market,
                                                      std::span<const std::string_view> exchanges) {
    std::vector<std::pair<Market, std::string>> out;
    for (const auto e : exchanges)
        out.emplace_back(market, std::string(e));
    return out;
}

// Unicode white space trimmed from both ends, then Unicode lower case.
std::string normalise(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::int32_t start = 0;
    std::int32_t end = u.length();
    while (start < end && u_isUWhiteSpace(u.char32At(start)))
        start = u.moveIndex32(start, 1);
    while (end > start) {
        const std::int32_t prev = u.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(u.char32At(prev)))
            break;
        end = prev;
    }
    icu::UnicodeString trimmed(u, start, end - start);
    trimmed.toLower(icu::Locale::getRoot());
    std::string out;
    trimmed.toUTF8String(out);
    return out;
}

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"\u6BD4\u7279\u5E01", "btc"},  {"\u6BD4\u7279\u5E63", "btc"}, // 比特币, 比特幣
    {"\u82F1\u4F1F\u8FBE", "nvda"}, {"\u8F1D\u9054", "nvda"},      // 英伟达, 輝達
    {"\u82F9\u679C", "aapl"},       {"\u860B\u679C", "aapl"},      // 苹果, 蘋果
    {"\u5FAE\u8F6F", "msft"},       {"\u5FAE\u8EDF", "msft"},      // 微软, 微軟
};

} // namespace

void read_adapter_settings(DefaultAdapters& records, const SettingReader& setting) {
    records.eastmoney_us.search_token =
        eastmoney_us::search_token_setting(setting(eastmoney_us::kSearchTokenSettingKey));
}

void register_default_adapters(kx_datahub::AdapterRegistry& registry) {
    register_default_adapters(registry, DefaultAdapters{});
}

void register_default_adapters(kx_datahub::AdapterRegistry& registry, const DefaultAdapters& records) {
    const auto built = [](auto result) {
        if (!result)
            throw std::invalid_argument(result.error().message());
        return std::move(*result);
    };
    // Crypto exchanges ahead of the US adapters: Binance spot first, then the exchange REST
    // venues, the Binance futures first.
    registry.register_adapter(binance::BinanceAdapter::make(records.binance), {{Market::Crypto, "BINANCE"}});
    using exchange_rest::Venue;
    for (const Venue v :
         {Venue::BinanceUsdm, Venue::BinanceCoinm, Venue::OkxSpot, Venue::OkxSwap, Venue::OkxFutures,
          Venue::BitgetSpot, Venue::BitgetUsdtFutures, Venue::BitgetUsdcFutures, Venue::BitgetCoinFutures})
        registry.register_adapter(built(exchange_rest::ExchangeRest::make(v, records.venues)),
                                  {{Market::Crypto, std::string(exchange_rest::spec(v).exchange)}});

    registry.register_adapter(built(yahoo::YahooUsAdapter::create(records.yahoo)),
                              routes_of(Market::Us, kUsExchanges));

    // The other US sources as alternatives of the US group, after Yahoo: Finnhub, Alpaca, then
    // Eastmoney US.
    std::vector<std::string> us_exchanges(std::begin(kUsExchanges), std::end(kUsExchanges));
    registry.register_adapter(built(finnhub::FinnhubUsAdapter::create(records.finnhub)), {});
    registry.add_alternative(Market::Us, us_exchanges, std::string(finnhub::kProviderId));
    registry.register_adapter(built(alpaca_us::AlpacaUsAdapter::create(records.alpaca)), {});
    registry.add_alternative(Market::Us, us_exchanges, std::string(alpaca_us::kProviderId));
    registry.register_adapter(built(eastmoney_us::EastMoneyUsAdapter::create(records.eastmoney_us)), {});
    registry.add_alternative(Market::Us, us_exchanges, std::string(eastmoney_us::kProviderId));

    registry.register_adapter(built(eastmoney_cn::EastMoneyCnAdapter::create(records.eastmoney)),
                              routes_of(Market::Cn, kCnExchanges));

    // Then the local bridge adapters of CRYPTO, US and CN on their BRIDGE routes; the US and CN
    // bridges are also sources the user may choose for their market's exchanges.
    const std::vector<std::string> cn_exchanges(std::begin(kCnExchanges), std::end(kCnExchanges));
    const std::pair<Market, std::vector<std::string>> bridges[] = {
        {Market::Crypto, {}}, {Market::Us, us_exchanges}, {Market::Cn, cn_exchanges}};
    for (const auto& [market, alternative_for] : bridges) {
        auto adapter = bridge::LocalhostBridgeAdapter::for_market(market);
        const std::string id(adapter->id());
        registry.register_adapter(std::move(adapter), {{market, std::string(bridge::kBridgeExchange)}});
        registry.add_alternative(market, alternative_for, id);
    }
}

std::vector<kx_model::SymbolInfo> local_symbols(std::string_view query, std::optional<Market> market) {
    std::string q = normalise(query);
    for (const auto& [alias, target] : kAliases) {
        if (q == alias) {
            q = std::string(target);
            break;
        }
    }
    // The seed catalogs in search order: US, crypto, CN.
    std::vector<kx_model::SymbolInfo> out;
    const auto take_matches = [&](std::vector<kx_model::SymbolInfo> seeds) {
        for (auto& entry : seeds) {
            if (market && entry.id.market() != *market)
                continue;
            if (kx_model::unicode_lower(entry.id.code()).find(q) != std::string::npos ||
                kx_model::unicode_lower(entry.display_name).find(q) != std::string::npos ||
                kx_model::unicode_lower(entry.id.exchange()).find(q) != std::string::npos)
                out.push_back(std::move(entry));
        }
    };
    take_matches(yahoo::default_us_catalog());
    take_matches(binance::default_binance_catalog());
    take_matches(eastmoney_cn::default_cn_catalog());
    return out;
}

} // namespace kx_adapters
