// Symbol search of the US adapter: the seed catalog's matches first, then the suggest service's
// rows on the three US market numbers, each new symbol remembering the secid it is listed under.

#include "kx_adapters/eastmoney/records.hpp"
#include "kx_adapters/eastmoney/us_adapter.hpp"
#include "kx_adapters/url.hpp"
#include "kx_adapters/yahoo/sessions.hpp"
#include "kx_model/text.hpp"
#include "yahoo/text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kx_adapters::eastmoney_us {

using kx_datahub::HubResult;
using kx_model::SymbolInfo;
namespace rt = kx_datahub::rt;

namespace {

constexpr std::size_t kMaxSearchResults = 30;

std::optional<std::string_view> exchange_of(std::string_view market_number) {
    if (market_number == "105")
        return "NASDAQ";
    if (market_number == "106")
        return "NYSE";
    if (market_number == "107")
        return "ARCA";
    return std::nullopt;
}

} // namespace

rt::Task<HubResult<std::vector<SymbolInfo>>>
EastMoneyUsAdapter::search(std::string query, std::optional<kx_model::Market> market) const {
    std::vector<SymbolInfo> results;
    if (market && *market != kx_model::Market::Us)
        co_return results;
    const std::string typed(kx_model::trim_unicode_space(query));
    if (typed.empty())
        co_return *seed_;
    const std::string wanted = yahoo::ascii_upper(typed);
    for (const SymbolInfo& s : *seed_) {
        if (s.id.code().find(wanted) != std::string::npos ||
            yahoo::ascii_upper(s.display_name).find(wanted) != std::string::npos)
            results.push_back(s);
    }
    // The token is a credential of the service: it travels in the query the service requires
    // and nowhere else (an error text never carries the query).
    auto req = search_api_.get(fmt::format("/api/suggest/get?input={}&type=14&token={}&count=20",
                                           url::percent_encode_unreserved(typed),
                                           url::percent_encode_unreserved(options_.search_token)));
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    auto reading = search_api_.read_json<eastmoney::EmUsSearchResp>(std::move(*req));
    auto doc = co_await std::move(reading);
    // A failed search still offers the seed matches.
    if (doc && doc->table && doc->table->data) {
        const auto meta = yahoo::us_meta();
        for (const auto& item : *doc->table->data) {
            const std::string_view number = kx_model::trim_unicode_space(item.mkt_num);
            const auto exchange = exchange_of(number);
            if (!exchange)
                continue;
            std::string ticker = yahoo::ascii_upper(kx_model::trim_unicode_space(item.code));
            std::replace(ticker.begin(), ticker.end(), '_', '-');
            if (ticker.find(':') != std::string::npos ||
                std::any_of(results.begin(), results.end(),
                            [&](const SymbolInfo& s) { return s.id.code() == ticker; }))
                continue;
            auto id = kx_model::SymbolId::make(kx_model::Market::Us, *exchange, ticker);
            if (!id)
                continue;
            remember_secid(*id, item.quote_id
                                    ? *item.quote_id
                                    : fmt::format("{}.{}", number, kx_model::trim_unicode_space(item.code)));
            results.push_back(SymbolInfo{*id, item.name, ticker, "USD", meta});
        }
    }
    if (results.size() > kMaxSearchResults)
        results.resize(kMaxSearchResults);
    co_return results;
}

rt::Task<HubResult<std::vector<SymbolInfo>>>
EastMoneyUsAdapter::search_symbols(std::string query, std::optional<kx_model::Market> market) {
    auto op = search(std::move(query), market);
    co_return co_await std::move(op);
}

} // namespace kx_adapters::eastmoney_us
