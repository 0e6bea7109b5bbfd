/*
 * Maps a market and exchange to the adapter that serves it. Each route holds an ordered list of
 * provider ids; selected picks one from it using the chosen and disabled sets, and the id then
 * leads to the adapter. Route keys carry the exchange in upper case, so every method that writes
 * or looks up a route converts it first.
 */
#include "kx_datahub/registry.hpp"
#include "kx_model/text.hpp"

#include <algorithm>

namespace kx_datahub {

std::string upper_exchange(std::string_view exchange) {
    return kx_model::unicode_upper(exchange);
}

// Finds the supported ranges by asking the adapter about each count from 1 to 999 in every unit
// and joining neighbouring counts. Accepted minutes 1, 2, 3 and 5 give {m, 1, 3} and {m, 5, 5}.
std::vector<TimeframeRange> TimeframeRange::for_adapter(const ProviderAdapter& adapter) {
    using U = kx_model::CustomTimeframeUnit;
    static constexpr std::pair<U, char> units[] = {{U::Second, 's'}, {U::Minute, 'm'}, {U::Hour, 'h'},
                                                   {U::Day, 'd'},    {U::Week, 'w'},   {U::Month, 'M'}};
    std::vector<TimeframeRange> out;
    for (auto [unit, letter] : units) {
        for (std::uint32_t count = 1; count <= 999; ++count) {
            auto tf = kx_model::Timeframe::from_parts(count, unit);
            if (!tf || !adapter.validate_timeframe(*tf)) {
                continue;
            }
            // The unit has to match as well: seconds ending at 4 and minutes starting at 5 would
            // otherwise merge into one range.
            if (!out.empty() && out.back().unit == letter && out.back().max == count - 1) {
                out.back().max = count;
            } else {
                out.push_back({letter, count, count});
            }
        }
    }
    return out;
}

// Registering an id again replaces its adapter but keeps its place in ids_. On each given route
// the id moves to the front, so the latest registration is the default there.
void AdapterRegistry::register_adapter(AdapterPtr adapter,
                                       const std::vector<std::pair<kx_model::Market, std::string>>& routes) {
    std::string id(adapter->id());
    if (!adapters_.contains(id)) {
        ids_.push_back(id);
    }
    for (const auto& [market, exchange] : routes) {
        auto& list = routes_[RouteKey{market, upper_exchange(exchange)}];
        std::erase(list, id);
        list.insert(list.begin(), id);
    }
    // The ranges are computed before the adapter pointer is moved into the map.
    timeframe_ranges_.insert_or_assign(id, TimeframeRange::for_adapter(*adapter));
    adapters_.insert_or_assign(id, std::move(adapter));
}

// Alternatives go to the end of the list and so rank behind registered routes; an id already
// listed keeps its rank.
void AdapterRegistry::add_alternative(kx_model::Market market, const std::vector<std::string>& exchanges,
                                      const std::string& id) {
    for (const auto& exchange : exchanges) {
        auto& list = routes_[RouteKey{market, upper_exchange(exchange)}];
        if (std::find(list.begin(), list.end(), id) == list.end()) {
            list.push_back(id);
        }
    }
}

void AdapterRegistry::set_enabled(const std::string& id, bool enabled) {
    if (enabled) {
        disabled_.erase(id);
    } else {
        disabled_.insert(id);
    }
}

// An empty id removes the choice, and the route falls back to its list order.
void AdapterRegistry::set_chosen(const RouteKey& key, std::optional<std::string> id) {
    RouteKey k{key.first, upper_exchange(key.second)};
    if (id) {
        chosen_.insert_or_assign(std::move(k), std::move(*id));
    } else {
        chosen_.erase(k);
    }
}

HubResult<AdapterPtr> AdapterRegistry::get(std::string_view id) const {
    auto it = adapters_.find(id);
    if (it == adapters_.end()) {
        return hub_error(DataHubError::adapter_not_found(std::string(id)));
    }
    return it->second;
}

// A choice counts only while it is enabled and listed for the route. Otherwise the first enabled
// candidate wins: with A and B listed and A disabled, that is B. If all are disabled the first is
// returned anyway, so callers must check for themselves whether the provider is enabled, as
// reconcile_quote_streams does.
std::optional<std::string> AdapterRegistry::selected(const RouteKey& key,
                                                     const std::vector<std::string>& candidates) const {
    auto c = chosen_.find(key);
    if (c != chosen_.end() && !disabled_.contains(c->second) &&
        std::find(candidates.begin(), candidates.end(), c->second) != candidates.end()) {
        return c->second;
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    if (disabled_.empty()) {
        return candidates.front();
    }
    for (const auto& id : candidates) {
        if (!disabled_.contains(id)) {
            return id;
        }
    }
    return candidates.front();
}

// Returns a pointer into adapters_ without copying the shared pointer, so it must not be kept
// across a change to the registry. Null means no route, or a listed id without an adapter.
const AdapterPtr* AdapterRegistry::find_for_symbol(const kx_model::SymbolId& symbol) const {
    RouteKey key{symbol.market(), upper_exchange(symbol.exchange())};
    auto r = routes_.find(key);
    if (r != routes_.end()) {
        if (auto id = selected(key, r->second)) {
            auto a = adapters_.find(*id);
            return a == adapters_.end() ? nullptr : &a->second;
        }
    }
    return nullptr;
}

// The error names the symbol if no route fits, but the provider id if the route leads to an
// unregistered adapter.
HubResult<AdapterPtr> AdapterRegistry::resolve_for_symbol(const kx_model::SymbolId& symbol) const {
    RouteKey key{symbol.market(), upper_exchange(symbol.exchange())};
    auto r = routes_.find(key);
    if (r != routes_.end()) {
        if (auto id = selected(key, r->second)) {
            return get(*id);
        }
    }
    return hub_error(DataHubError::adapter_not_found(symbol.canonical()));
}

const std::vector<TimeframeRange>* AdapterRegistry::timeframe_ranges(std::string_view id) const {
    auto it = timeframe_ranges_.find(id);
    return it == timeframe_ranges_.end() ? nullptr : &it->second;
}

} // namespace kx_datahub
