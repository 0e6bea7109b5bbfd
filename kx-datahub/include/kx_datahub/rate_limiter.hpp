#pragma once

// A provider's request budget: a continuously refilling token bucket that holds a reserve
// back from lower priorities and blocks every request for a back-off period after the
// provider answered that it is rate limited.

#include "kx_datahub/clock.hpp"
#include "kx_datahub/request_priority.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kx_datahub {

class TokenBucketLimiter {
public:
    using Duration = std::chrono::nanoseconds;
    static constexpr Duration first_backoff = std::chrono::seconds(2);
    static constexpr Duration max_backoff = std::chrono::seconds(60);
    // A block that ended this long ago starts the back-off over.
    static constexpr Duration backoff_memory = std::chrono::seconds(60);
    static constexpr Duration min_wait = std::chrono::milliseconds(10);
    // No provider holds its requests longer than this, whatever delay it asks for.
    static constexpr Duration max_block = std::chrono::hours(24);

    TokenBucketLimiter(double capacity, double refill_per_sec,
                       std::shared_ptr<const Clock> clock = Clock::system());

    double capacity() const noexcept { return capacity_; }
    double refill_per_sec() const noexcept { return refill_per_sec_; }
    // The clock its waits and blocks run on.
    const std::shared_ptr<const Clock>& clock() const noexcept { return clock_; }

    // Tokens held back from a priority for a bucket of `capacity`.
    static double reserve(double capacity, RequestPriority priority) noexcept;

    // Completes once one token was taken at `priority`. Cancelled, it takes none.
    rt::Task<void> acquire(RequestPriority priority);
    // One attempt of acquire: takes a token and answers none, or answers how long to wait.
    std::optional<Duration> try_acquire(RequestPriority priority);

    // Time left of the current block; none when there is none or it has ended.
    std::optional<Duration> retry_after() const;
    // Records a rate-limit answer of the provider, with the delay it asked for; a block lasts
    // at most max_block.
    void rate_limited(std::optional<Duration> provider_delay);
    void clear_backoff();

    // Brings the bucket up to date and answers the tokens now available.
    double tokens();
    // The length of the last back-off step (0 when none).
    Duration backoff() const;

private:
    void refill(Clock::Instant now);

    double capacity_;
    double refill_per_sec_;
    std::shared_ptr<const Clock> clock_;

    mutable std::mutex mu_;
    double tokens_;
    Clock::Instant last_refill_;
    std::optional<Clock::Instant> blocked_until_;
    Duration backoff_{0};
};

// The hub's limiters by provider id.
class LimiterMap {
public:
    void insert(const std::string& provider_id, std::shared_ptr<TokenBucketLimiter> limiter);
    std::shared_ptr<TokenBucketLimiter> get(const std::string& provider_id) const;
    // Takes one token of the provider's limiter; at once when it has none.
    rt::Task<void> acquire_rate_limit(std::string provider_id, RequestPriority priority) const;

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<TokenBucketLimiter>, std::less<>> limiters_;
};

} // namespace kx_datahub
