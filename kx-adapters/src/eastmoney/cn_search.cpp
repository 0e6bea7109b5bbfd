// Symbol search of the China adapter: the seed catalog first, then the suggest service; the
// catalog fetch runs the same search for one fixed code.

#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_adapters/eastmoney/cn_catalog.hpp"
#include "kx_adapters/eastmoney/records.hpp"
#include "kx_adapters/url.hpp"
#include "kx_model/text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kx_adapters::eastmoney_cn {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::SymbolInfo;
namespace rt = kx_datahub::rt;

namespace {

// Limit on the merged list of seed matches and suggest rows.
constexpr std::size_t kMaxResults = 30;

bool contains(const std::optional<std::string>& text, std::string_view part) {
    return text && text->find(part) != std::string::npos;
}

// The suggest rows of A-shares, indexes and funds of the three exchanges.
bool wanted(const eastmoney::EmSuggestItem& item) {
    // A row passes on its class alone or, failing that, on a market marker in its security type
    // name; a missing field counts as no match.
    if (item.classify &&
        (*item.classify == "AStock" || *item.classify == "Index" || *item.classify == "Fund"))
        return true;
    for (const std::string_view marker : {"沪", "深", "京", "创业板", "科创板"}) {
        if (contains(item.security_type_name, marker))
            return true;
    }
    return false;
}

} // namespace

rt::Task<HubResult<std::vector<SymbolInfo>>>
EastMoneyCnAdapter::search(std::string query, std::optional<kx_model::Market> market) const {
    std::vector<SymbolInfo> results;
    // A request for another market is answered with an empty success and no network call.
    if (market && *market != kx_model::Market::Cn)
        co_return results;
    const std::string q(kx_model::trim_ascii_space(query));
    // An empty query returns the whole seed catalog, without the limit on results.
    if (q.empty())
        co_return *seed_;
    // Names are upper-cased on both sides, so matching ignores case. Seed codes are compared as
    // stored and so must already be upper case.
    const std::string wanted_text = kx_model::unicode_upper(q);
    for (const SymbolInfo& s : *seed_) {
        if (s.id.code().find(wanted_text) != std::string::npos ||
            kx_model::unicode_upper(s.display_name).find(wanted_text) != std::string::npos)
            results.push_back(s);
    }
    // The query is encoded because names may hold Chinese characters, and a character such as &
    // would otherwise start a new parameter.
    auto req = search_api_.get(
        fmt::format("/api/suggest/get?input={}&type=14&count=25", url::percent_encode_unreserved(q)));
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    auto reading = search_api_.read_json<eastmoney::EmSuggestResponse>(std::move(*req));
    auto doc = co_await std::move(reading);
    if (!doc)
        co_return kx_datahub::hub_error(std::move(doc.error()));
    // A bad status fails the search even when seeds matched.
    if (doc->table.status && *doc->table.status != 0)
        co_return kx_datahub::hub_error(
            DataHubError::network(fmt::format("Symbol search returned status {}", *doc->table.status)));
    if (doc->table.data) {
        const auto meta = cn_meta();
        for (const auto& item : *doc->table.data) {
            if (!wanted(item) || !item.mkt_num || (*item.mkt_num != "1" && *item.mkt_num != "0"))
                continue;
            // Market number 1 is SSE. Number 0 covers two exchanges, told apart by the marker 京 in
            // the type name: with it the row is BSE, without it SZSE.
            const std::string_view exchange = *item.mkt_num == "1"                      ? "SSE"
                                              : contains(item.security_type_name, "京") ? "BSE"
                                                                                        : "SZSE";
            const std::string code = kx_model::unicode_upper(kx_model::trim_ascii_space(item.code));
            if (code.empty() || code.find(':') != std::string::npos)
                continue;
            auto id = kx_model::SymbolId::make(kx_model::Market::Cn, exchange, code);
            if (!id)
                continue;
            // A symbol already listed is skipped, so a seed keeps its own name over the one from
            // the service.
            if (std::any_of(results.begin(), results.end(), [&](const SymbolInfo& s) { return s.id == *id; }))
                continue;
            results.push_back(SymbolInfo{*id, item.name.empty() ? code : item.name, code, "CNY", meta});
        }
    }
    // Seeds were added first, so the cut falls on the last suggest rows.
    if (results.size() > kMaxResults)
        results.resize(kMaxResults);
    co_return results;
}

rt::Task<HubResult<std::vector<SymbolInfo>>>
EastMoneyCnAdapter::search_symbols(std::string query, std::optional<kx_model::Market> market) {
    auto op = search(std::move(query), market);
    co_return co_await std::move(op);
}

// The seeds are at hand, yet a failed search fails the catalog too, so a success also means that
// the suggest service answered.
rt::Task<HubResult<std::vector<SymbolInfo>>> EastMoneyCnAdapter::fetch_catalog() {
    std::vector<SymbolInfo> catalog = *seed_;
    auto op = search("600519", kx_model::Market::Cn);
    auto found = co_await std::move(op);
    if (!found)
        co_return kx_datahub::hub_error(std::move(found.error()));
    for (auto& s : *found) {
        // The search result starts with matching seeds, so ids already in the catalog are left
        // out.
        if (std::none_of(catalog.begin(), catalog.end(), [&](const SymbolInfo& c) { return c.id == s.id; }))
            catalog.push_back(std::move(s));
    }
    co_return catalog;
}

} // namespace kx_adapters::eastmoney_cn
