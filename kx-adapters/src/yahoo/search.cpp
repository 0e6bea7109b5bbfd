// Symbol search: seed matches first, then the Yahoo search service's equity, ETF and index
// hits on the four US exchanges; the catalog is the seed list plus what a search finds.
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_adapters/yahoo/decode.hpp"
#include "kx_adapters/yahoo/sessions.hpp"

#include "text.hpp"

#include "kx_model/json.hpp"
#include "kx_model/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace kx_adapters::yahoo {

// One hit as the service sends it. Only the symbol is mandatory here; search_symbols drops a hit
// without an exchange or type and finds a substitute for a missing name.
struct YahooSearchQuote {
    std::string symbol;
    std::optional<std::string> shortname;
    std::optional<std::string> longname;
    std::optional<std::string> exchange;
    std::optional<std::string> quote_type;
};

struct YahooSearchResponse {
    std::vector<YahooSearchQuote> quotes;
};

} // namespace kx_adapters::yahoo

namespace kx_model::json {
namespace ys = kx_adapters::yahoo;
// Maps the members to their JSON names; quote_type is the one whose name differs, being quoteType
// in the reply.
inline constexpr Member<ys::YahooSearchQuote> search_quote_members[] = {
    field<&ys::YahooSearchQuote::symbol>("symbol"),
    field<&ys::YahooSearchQuote::shortname>("shortname").omit_if_absent(),
    field<&ys::YahooSearchQuote::longname>("longname").omit_if_absent(),
    field<&ys::YahooSearchQuote::exchange>("exchange").omit_if_absent(),
    field<&ys::YahooSearchQuote::quote_type>("quoteType").omit_if_absent(),
};
inline constexpr RecordDesc<ys::YahooSearchQuote> search_quote_desc{"YahooSearchQuote", search_quote_members};
// The specialisation must be declared before anything instantiates the codec for this type, so it
// precedes both the response's codec and the read_json call in search_symbols.
template <>
struct Codec<ys::YahooSearchQuote> : RecordCodec<ys::YahooSearchQuote, search_quote_desc> {};

inline constexpr Member<ys::YahooSearchResponse> search_response_members[] = {
    field<&ys::YahooSearchResponse::quotes>("quotes"),
};
inline constexpr RecordDesc<ys::YahooSearchResponse> search_response_desc{"YahooSearchResponse",
                                                                          search_response_members};
template <>
struct Codec<ys::YahooSearchResponse> : RecordCodec<ys::YahooSearchResponse, search_response_desc> {};
} // namespace kx_model::json

namespace kx_adapters::yahoo {

namespace rt = kx_datahub::rt;
using kx_datahub::HubResult;
using kx_model::SymbolInfo;

namespace {

// Applies to seed matches and service hits together.
constexpr std::size_t kMaxResults = 30;

// The search service's exchange codes and the exchange each stands for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kExchanges{{
    {"NASDAQ", "NASDAQ"},
    {"NMS", "NASDAQ"},
    {"NGM", "NASDAQ"},
    {"NCM", "NASDAQ"},
    {"NAS", "NASDAQ"},
    {"NYSE", "NYSE"},
    {"NYQ", "NYSE"},
    {"SNP", "NYSE"},
    {"DJI", "NYSE"},
    {"NIM", "NYSE"},
    {"ARCA", "ARCA"},
    {"BATS", "ARCA"},
    {"PCX", "ARCA"},
    {"BTS", "ARCA"},
    {"AMEX", "AMEX"},
    {"ASE", "AMEX"},
}};

// Compares exactly, so the caller has to trim and upper-case the code first. An unlisted code
// means that the hit is not for a supported exchange.
std::optional<std::string_view> exchange_of(std::string_view code) {
    for (const auto& [from, to] : kExchanges)
        if (from == code)
            return to;
    return std::nullopt;
}

// An absent type is refused, and the comparison is case-sensitive.
bool accepted_type(const std::optional<std::string>& t) {
    return t && (*t == "EQUITY" || *t == "ETF" || *t == "INDEX");
}

} // namespace

// Both arguments are taken by value, so they stay valid in the coroutine frame while the request
// is awaited.
rt::Task<HubResult<std::vector<SymbolInfo>>>
YahooUsAdapter::search_symbols(std::string query, std::optional<kx_model::Market> market) {
    std::vector<SymbolInfo> out;
    // Another market is not an error; it just has no matches here.
    if (market && *market != kx_model::Market::Us)
        co_return out;
    const std::string trimmed(kx_model::trim_unicode_space(query));
    // A blank query returns the whole seed list, without a request and without the result limit.
    if (trimmed.empty())
        co_return seed_catalog_;
    const std::string upper = unicode_upper(trimmed);
    for (const SymbolInfo& s : seed_catalog_) {
        // The query is matched anywhere in the text: "aap" becomes AAP and finds AAPL. Display
        // names are upper-cased for the test, while codes are compared as stored.
        if (s.id.code().find(upper) != std::string::npos ||
            unicode_upper(s.display_name).find(upper) != std::string::npos)
            out.push_back(s);
    }
    auto req = api_.get(fmt::format(
        "/v1/finance/search?q={}&quotesCount=25&newsCount=0&enableFuzzyQuery=false", pct_encode(trimmed)));
    // A failed search is returned as an error even when seed matches were already found.
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    auto read = api_.read_json<YahooSearchResponse>(std::move(*req));
    auto doc = co_await std::move(read);
    if (!doc)
        co_return kx_datahub::hub_error(std::move(doc.error()));

    const kx_model::MarketMeta meta = us_meta();
    for (const YahooSearchQuote& hit : doc->quotes) {
        if (!accepted_type(hit.quote_type) || !hit.exchange)
            continue;
        const auto exchange = exchange_of(ascii_upper(kx_model::trim_unicode_space(*hit.exchange)));
        if (!exchange)
            continue;
        const std::string code = unicode_upper(kx_model::trim_unicode_space(hit.symbol));
        // Drops codes in the style of EURUSD=X as well as any with a colon.
        if (code.empty() || code.find_first_of(":=") != std::string::npos)
            continue;
        // Only the code is compared, whatever the exchange, so a seed entry wins over a hit with
        // the same code, and the first of two equal hits stays.
        if (std::any_of(out.begin(), out.end(), [&](const SymbolInfo& s) { return s.id.code() == code; }))
            continue;
        auto id = kx_model::SymbolId::make(kx_model::Market::Us, *exchange, code);
        if (!id)
            continue;
        SymbolInfo info;
        info.id = std::move(*id);
        // The short name is preferred, then the long one, then the code itself.
        info.display_name = hit.shortname ? *hit.shortname : hit.longname ? *hit.longname : code;
        info.base_asset = code;
        info.quote_asset = "USD";
        info.meta = meta;
        out.push_back(std::move(info));
    }
    // The cut is made at the end, so service hits go before any seed match does.
    if (out.size() > kMaxResults)
        out.resize(kMaxResults);
    co_return out;
}

// Extends the full seed list with the results of one fixed search. If that search fails the
// catalog fails too, although the seeds are at hand.
rt::Task<HubResult<std::vector<SymbolInfo>>> YahooUsAdapter::fetch_catalog() {
    std::vector<SymbolInfo> out = seed_catalog_;
    auto search = search_symbols("AAPL", kx_model::Market::Us);
    auto found = co_await std::move(search);
    if (!found)
        co_return kx_datahub::hub_error(std::move(found.error()));
    for (auto& s : *found) {
        // Here the whole id is compared, not just the code. This also removes the seed matches
        // that search_symbols puts at the front of its own result.
        if (std::none_of(out.begin(), out.end(), [&](const SymbolInfo& e) { return e.id == s.id; }))
            out.push_back(std::move(s));
    }
    co_return out;
}

} // namespace kx_adapters::yahoo
