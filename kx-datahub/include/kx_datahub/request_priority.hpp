#pragma once

#include <cstdint>

namespace kx_datahub {

// How urgently a request is wanted. Lower priorities leave a reserve of tokens in a
// provider's budget for higher ones.
enum class RequestPriority : std::uint8_t {
    Idle = 0,
    Background = 1,
    Foreground = 2,
};

// The priority of the running task; Foreground outside any priority scope.
RequestPriority http_priority() noexcept;

} // namespace kx_datahub
