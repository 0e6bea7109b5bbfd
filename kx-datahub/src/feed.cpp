/*
 * Records when a feed last received market data and when its transport last showed life, and
 * judges from these times whether it is alive or stalled. The times are kept in atomics, where
 * zero or less means nothing has arrived yet.
 */
#include "kx_datahub/feed.hpp"

#include <algorithm>
#include <limits>

namespace kx_datahub {
namespace {
// On overflow the sign of b tells the direction: subtracting a negative overflows upwards, a
// positive downwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}
} // namespace

void FeedActivity::wake_if_requested() {
    // The exchange clears the flag as it reads it, so one request leads to one notification.
    if (wake_requested_.exchange(false)) {
        notify_.notify_waiters();
    }
}

void FeedActivity::market_received(std::int64_t t) {
    std::int64_t prev = market_ms_.exchange(t);
    if (prev > 0) {
        std::int64_t d = saturating_sub(t, prev);
        if (d > 0) {
            std::int64_t gap = std::min(d, max_counted_gap_ms);
            // The new gap weighs a quarter: an average of 1000 and a gap of 2000 give 1250.
            avg_gap_ms_.store((3 * avg_gap_ms_.load() + gap) / 4);
        }
    }
    wake_if_requested();
}

void FeedActivity::transport_received() {
    transport_ms_.store(clock_->now_utc_ms());
    wake_if_requested();
}

bool FeedActivity::transport_alive(std::int64_t now_ms, std::int64_t window_ms) const {
    std::int64_t t = transport_ms_.load();
    return t > 0 && saturating_sub(now_ms, t) < window_ms;
}

// Four average gaps, held between min_stall_ms and max_stall_ms.
std::int64_t FeedActivity::stall_threshold_ms() const noexcept {
    return std::min(std::max(4 * avg_gap_ms_.load(), min_stall_ms), max_stall_ms);
}

bool FeedActivity::stalled(std::int64_t now_ms) const {
    std::int64_t m = market_ms_.load();
    if (m <= 0) {
        return false;
    }
    return saturating_sub(now_ms, m) >= stall_threshold_ms();
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> FeedActivity::times() const {
    std::int64_t t = transport_ms_.load();
    std::int64_t m = market_ms_.load();
    return {t > 0 ? std::optional(t) : std::nullopt, m > 0 ? std::optional(m) : std::nullopt};
}

} // namespace kx_datahub
