#pragma once

// Small bar rules the live paths share.

#include "kx_model/bar.hpp"
#include "kx_model/market_event.hpp"

#include <optional>
#include <utility>

namespace kx_datahub::detail {

// Exact equality of time, prices and volume; a NaN never equals anything.
inline bool same_bar(const kx_model::Bar& a, const kx_model::Bar& b) noexcept {
    return a.time == b.time && a.open == b.open && a.high == b.high && a.low == b.low && a.close == b.close &&
           a.volume == b.volume;
}

// The bar of a bar event and whether it is closed; none for other events.
inline std::optional<std::pair<kx_model::Bar, bool>> bar_of(const kx_model::InternalMarketEvent& event) {
    if (const auto* u = event.get_if<kx_model::InternalMarketEvent::BarUpdated>()) {
        return std::make_pair(u->bar, false);
    }
    if (const auto* c = event.get_if<kx_model::InternalMarketEvent::BarClosed>()) {
        return std::make_pair(c->bar, true);
    }
    return std::nullopt;
}

} // namespace kx_datahub::detail
