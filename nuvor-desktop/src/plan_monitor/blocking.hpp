#pragma once

// The monitor's store calls on the blocking pool, each with its failure as text.

#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "kx_datahub/rt/runtime.hpp"

namespace nuvor_desktop::plan_monitor {

// Runs `job`, which gives a tl::expected<T, std::string>, on the blocking pool; a job that was
// cancelled or threw gives the runtime's text for that.
template <class F, class R = std::invoke_result_t<F&>>
kx_datahub::rt::Task<R> on_pool(F job) {
    auto running = kx_datahub::rt::spawn_blocking(std::move(job));
    auto done = co_await std::move(running);
    if (!done)
        co_return R(tl::unexpect, std::move(done.error()));
    co_return std::move(*done);
}

// The store's result with its error as the store's display text.
template <class S>
auto store_text(S&& result) -> tl::expected<typename std::remove_cvref_t<S>::value_type, std::string> {
    if (!result)
        return tl::unexpected(result.error().message());
    if constexpr (std::is_void_v<typename std::remove_cvref_t<S>::value_type>)
        return {};
    else
        return std::move(*result);
}

} // namespace nuvor_desktop::plan_monitor
