#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx_datahub/catalog.hpp"
#include "text_space.hpp"

namespace kx_datahub::detail {} // namespace kx_datahub::detail

namespace kx_datahub::catalog {
namespace {

using detail::trim_unicode_space;
using detail::unicode_upper;

std::string search_key(std::string_view query) {
    std::string key = unicode_upper(trim_unicode_space(query));
    std::erase_if(key, [](char c) { return c == ' ' || c == '-' || c == '/'; });
    return key;
}

void strip_dashes(std::string_view s, std::string& out) {
    out.clear();
    for (char c : s) {
        if (c != '-')
            out.push_back(c);
    }
}

int base_rank(const std::optional<std::string>& base) noexcept {
    if (!base)
        return 3;
    if (*base == "BTC")
        return 0;
    if (*base == "ETH")
        return 1;
    if (*base == "SOL")
        return 2;
    return 3;
}

struct Ranked {
    bool not_exact;
    bool not_usdt;
    bool not_prefix;
    int base;
    std::string code;
    std::size_t position;
    const kx_model::SymbolInfo* entry;

    friend bool operator<(const Ranked& a, const Ranked& b) {
        if (a.not_exact != b.not_exact)
            return !a.not_exact;
        if (a.not_usdt != b.not_usdt)
            return !a.not_usdt;
        if (a.not_prefix != b.not_prefix)
            return !a.not_prefix;
        if (a.base != b.base)
            return a.base < b.base;
        if (const int c = a.code.compare(b.code); c != 0)
            return c < 0;
        return a.position < b.position;
    }
};

} // namespace

std::vector<kx_model::SymbolInfo> filter_spot_catalog(const std::vector<kx_model::SymbolInfo>& catalog,
                                                      std::string_view query) {
    const std::string key = search_key(query);
    const std::size_t limit = key.empty() ? browse_result_limit : search_result_limit;

    std::vector<Ranked> matches;
    std::string exchange;
    std::string code;
    for (const kx_model::SymbolInfo& entry : catalog) {
        strip_dashes(entry.id.code(), code);
        if (!key.empty() && code.find(key) == std::string::npos) {
            strip_dashes(entry.id.exchange(), exchange);
            if (exchange.find(key) == std::string::npos)
                continue;
        }
        const bool exact = code == key || (entry.base_asset && *entry.base_asset == key);
        const bool usdt = entry.quote_asset && *entry.quote_asset == "USDT";
        const bool prefix = code.starts_with(key);
        matches.push_back(
            Ranked{!exact, !usdt, !prefix, base_rank(entry.base_asset), code, matches.size(), &entry});
    }

    const std::size_t keep = std::min(limit, matches.size());
    if (matches.size() > 1)
        std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(keep),
                          matches.end());

    std::vector<kx_model::SymbolInfo> out;
    out.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i)
        out.push_back(*matches[i].entry);
    return out;
}

std::int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

} // namespace kx_datahub::catalog
