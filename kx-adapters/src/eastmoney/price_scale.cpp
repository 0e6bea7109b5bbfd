/*
 * Learns how unadjusted prices map to adjusted ones from bars given in both forms, and applies
 * that map to other bars. from_native records the known price pairs in whole grid units, then
 * derives one slope and offset that agree with them; price looks for an exact pair first and uses
 * the line only between known prices. The finished scale is handed out as a shared const object,
 * so its users read it without changing it.
 */
#include "kx_adapters/eastmoney/price_scale.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kx_adapters::eastmoney_cn {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;

namespace {

tl::unexpected<DataHubError> no_reference() {
    return kx_datahub::hub_error(DataHubError::parse(std::string(kNoMinuteReference)));
}

double pow10(std::uint32_t d) {
    double g = 1.0;
    for (std::uint32_t i = 0; i < d; ++i)
        g *= 10.0;
    return g;
}

} // namespace

// Not-a-number becomes 0, and values beyond 64 bits are clamped before the cast, which would
// otherwise be undefined.
std::int64_t grid_units(double price, double grid) noexcept {
    const double v = std::round(price * grid);
    if (std::isnan(v))
        return 0;
    if (v >= 9.223372036854775807e18)
        return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.223372036854775808e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

HubResult<std::shared_ptr<const PriceScale>>
PriceScale::from_native(std::span<const std::pair<kx_model::Bar, kx_model::Bar>> pairs,
                        std::uint32_t decimals) {
    auto out = std::make_shared<PriceScale>();
    out->grid = pow10(decimals);
    auto& table = out->table;
    const auto put = [&](double raw, double adjusted) {
        // One raw price with two different adjusted prices has no single mapping, so the build
        // fails.
        const auto [it, inserted] =
            table.emplace(grid_units(raw, out->grid), grid_units(adjusted, out->grid));
        return inserted || it->second == grid_units(adjusted, out->grid);
    };
    for (const auto& [r, a] : pairs) {
        if (!put(r.open, a.open))
            return no_reference();
        if (!std::isnan(r.volume) && r.volume == a.volume) {
            if (!put(r.high, a.high) || !put(r.low, a.low) || !put(r.close, a.close))
                return no_reference();
        }
    }
    if (table.empty())
        return no_reference();

    const std::vector<std::pair<std::int64_t, std::int64_t>> entries(table.begin(), table.end());
    double lo = 0.0;
    double hi = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            // Entries are in ascending key order, so dx is above zero. Each adjusted price is off
            // by up to half a unit, so a difference is off by up to one: (1000, 500) and (2000,
            // 1000) give a slope from 0.499 to 0.501.
            const double dx = static_cast<double>(entries[j].first) - static_cast<double>(entries[i].first);
            const double dy = static_cast<double>(entries[j].second) - static_cast<double>(entries[i].second);
            lo = std::max(lo, (dy - 1.0) / dx);
            hi = std::min(hi, (dy + 1.0) / dx);
        }
    }
    if (lo - 1e-9 > hi)
        return no_reference();
    const bool same_span =
        entries.back().second - entries.front().second == entries.back().first - entries.front().first;
    // A single entry leaves hi infinite, so no middle exists and the slope is set to 1.
    if (entries.size() == 1 || (hi >= 1.0 && lo <= 1.0 && same_span))
        out->scale = 1.0;
    else
        out->scale = (lo + hi) / 2.0;

    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    for (const auto& [x, y] : entries) {
        const double base = static_cast<double>(y) - out->scale * static_cast<double>(x);
        lower = std::max(lower, base - 0.5);
        upper = std::min(upper, base + 0.5);
    }
    if (lower > upper + 1e-7)
        return no_reference();
    out->offset = (lower + upper) / 2.0;
    return std::shared_ptr<const PriceScale>(std::move(out));
}

HubResult<double> PriceScale::price(double raw) const {
    const std::int64_t t = grid_units(raw, grid);
    if (const auto it = table.find(t); it != table.end())
        return static_cast<double>(it->second) / grid;
    // Prices outside the known range are refused instead of extrapolated.
    if (!table.empty() && table.begin()->first < t && table.rbegin()->first > t)
        return std::round(static_cast<double>(t) * scale + offset) / grid;
    return kx_datahub::hub_error(DataHubError::parse(std::string(kMinuteReferenceStale)));
}

// On failure the prices already converted stay converted, so the caller must not go on using the
// bar.
HubResult<void> PriceScale::apply(kx_model::Bar& bar) const {
    for (double* p : {&bar.open, &bar.high, &bar.low, &bar.close}) {
        auto v = price(*p);
        if (!v)
            return kx_datahub::hub_error(std::move(v.error()));
        *p = *v;
    }
    return {};
}

} // namespace kx_adapters::eastmoney_cn
