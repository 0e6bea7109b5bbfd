#pragma once

// Running one provider call under its provider's request budget.

#include "kx_datahub/provider.hpp"
#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include <string>
#include <utility>

namespace kx_datahub {

// A provider with a limiter of its own takes its tokens per request, at `priority`, inside
// a priority scope; for any other provider one token of the hub's limiter for its id is
// taken for the whole call. The call's result comes back unchanged.
template <class T>
rt::Task<T> run_budgeted(const LimiterMap& hub_limiters, AdapterPtr adapter, RequestPriority priority,
                         rt::Task<T> call) {
    if (adapter->rate_limiter()) {
        auto op = rt::with_priority(priority, std::move(call));
        co_return co_await std::move(op);
    }
    std::string id(adapter->id());
    auto token = hub_limiters.acquire_rate_limit(std::move(id), priority);
    co_await std::move(token);
    co_return co_await std::move(call);
}

} // namespace kx_datahub
