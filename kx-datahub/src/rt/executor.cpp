/*
 * Keeps a request priority per thread: PriorityScope sets it and its destructor restores the saved
 * value, so nested scopes unwind correctly, and http_priority falls back to Foreground outside any
 * scope.
 */
#include "kx_datahub/rt/executor.hpp"

namespace kx_datahub {
namespace {
thread_local RequestPriority t_priority = RequestPriority::Foreground;
thread_local bool t_priority_set = false;
} // namespace

RequestPriority http_priority() noexcept {
    return t_priority_set ? t_priority : RequestPriority::Foreground;
}

namespace rt::detail {
PriorityScope::PriorityScope(RequestPriority p) noexcept : saved_(t_priority), saved_set_(t_priority_set) {
    t_priority = p;
    t_priority_set = true;
}
PriorityScope::~PriorityScope() {
    t_priority = saved_;
    t_priority_set = saved_set_;
}
} // namespace rt::detail
} // namespace kx_datahub
