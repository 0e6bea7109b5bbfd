#pragma once

#include <chrono>
#include <cstdint>

namespace kx_storage {

// Whole milliseconds since the Unix epoch of a wall-clock instant, 0 for instants before the epoch.
std::int64_t epoch_ms(std::chrono::system_clock::time_point at) noexcept;

// The current wall-clock time in whole milliseconds since the Unix epoch (0 before the epoch).
// now_ms stamps observations of history pages; now_utc_ms stamps user records.
std::int64_t now_ms() noexcept;
std::int64_t now_utc_ms() noexcept;

} // namespace kx_storage
