#pragma once

// Store work of the history side on the blocking pool, with its errors as hub errors.

#include "kx_datahub/error.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/bars_store.hpp"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace kx_datahub::history::detail {

inline constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

inline DataHubError to_hub(const kx_storage::StorageError& e) {
    return DataHubError::storage(e.message());
}
inline DataHubError to_hub(const DataHubError& e) {
    return e;
}

// `r` with its error as a hub error.
template <class T, class E>
HubResult<T> as_hub_result(tl::expected<T, E> r) {
    if (!r) {
        return hub_error(to_hub(r.error()));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// Runs `f`, which answers an expected value, on the blocking pool. Store errors and a failed
// blocking task both come back as storage errors.
template <class F>
auto on_pool(F f) -> rt::Task<HubResult<typename std::invoke_result_t<F&>::value_type>> {
    auto op = rt::spawn_blocking(std::move(f));
    auto done = co_await std::move(op);
    if (!done) {
        co_return hub_error(DataHubError::storage(done.error()));
    }
    co_return as_hub_result(std::move(*done));
}

// The price-source adapter for the symbol and adjustment, once it accepts the timeframe.
template <class Hub>
HubResult<AdapterPtr> checked_source(const Hub& hub, const kx_model::SymbolId& symbol,
                                     kx_model::AdjustmentMode adjustment, kx_model::Timeframe tf) {
    auto adapter = hub.price_source(symbol, adjustment);
    if (!adapter) {
        return adapter;
    }
    if (auto valid = (*adapter)->validate_timeframe(tf); !valid) {
        return hub_error(std::move(valid.error()));
    }
    return adapter;
}

// a - b, held at the ends of the i64 range.
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? i64_max : i64_min;
    }
    return out;
}

} // namespace kx_datahub::history::detail
