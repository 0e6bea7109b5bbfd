#pragma once

// Every provider adapter of the program, and the routing of a symbol to one of them.

#include "kx_datahub/error.hpp"
#include "kx_datahub/provider.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx_datahub {

// The timeframes min..max (inclusive) of one unit that a provider accepts.
struct TimeframeRange {
    char unit = 'm'; // s, m, h, d, w or M
    std::uint32_t min = 0;
    std::uint32_t max = 0;

    // Probes the adapter with every count 1 to 999 of every unit.
    static std::vector<TimeframeRange> for_adapter(const ProviderAdapter& adapter);

    friend bool operator==(const TimeframeRange&, const TimeframeRange&) = default;
};

// (market, upper-case exchange)
using RouteKey = std::pair<kx_model::Market, std::string>;

// Unicode upper case of an exchange text, as route keys hold it.
std::string upper_exchange(std::string_view exchange);

// Not locked: the hub keeps it behind its read-write lock.
class AdapterRegistry {
public:
    // Adds the adapter under its id and makes it the first candidate of each route.
    void register_adapter(AdapterPtr adapter,
                          const std::vector<std::pair<kx_model::Market, std::string>>& routes);
    // Makes `id` a candidate, after the existing ones, of (market, exchange) for each exchange.
    void add_alternative(kx_model::Market market, const std::vector<std::string>& exchanges,
                         const std::string& id);
    void set_enabled(const std::string& id, bool enabled);
    void set_chosen(const RouteKey& key, std::optional<std::string> id);

    HubResult<AdapterPtr> get(std::string_view id) const;
    HubResult<AdapterPtr> resolve_for_symbol(const kx_model::SymbolId& symbol) const;
    // The same routing without a copy of the adapter's handle; null where resolve_for_symbol fails.
    const AdapterPtr* find_for_symbol(const kx_model::SymbolId& symbol) const;
    // The routing rule: the user's choice when usable, else the first enabled candidate,
    // else (every candidate disabled) the first candidate.
    std::optional<std::string> selected(const RouteKey& key,
                                        const std::vector<std::string>& candidates) const;

    const std::vector<std::string>& ids() const noexcept { return ids_; }
    const std::map<RouteKey, std::vector<std::string>>& routes() const noexcept { return routes_; }
    const std::vector<TimeframeRange>* timeframe_ranges(std::string_view id) const;
    const std::set<std::string, std::less<>>& disabled() const noexcept { return disabled_; }

private:
    std::vector<std::string> ids_;
    std::map<std::string, AdapterPtr, std::less<>> adapters_;
    std::map<RouteKey, std::vector<std::string>> routes_;
    std::map<std::string, std::vector<TimeframeRange>, std::less<>> timeframe_ranges_;
    std::map<RouteKey, std::string> chosen_;
    std::set<std::string, std::less<>> disabled_;
};

} // namespace kx_datahub
