/*
 * Limits requests per provider with a token bucket and a separate block that starts when the
 * provider reports a rate limit. Tokens are not refilled by a timer but computed from the elapsed
 * time whenever they are needed. try_acquire either takes a token or returns how long to wait, and
 * acquire repeats it until a token is taken. Bucket and block share one mutex, which is never held
 * while sleeping.
 */
#include "kx_datahub/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kx_datahub {

// std::fmax also replaces a NaN argument by the lower bound. A capacity of at least 1 lets a whole
// token build up, and the rate is never zero where try_acquire divides by it.
TokenBucketLimiter::TokenBucketLimiter(double capacity, double refill_per_sec,
                                       std::shared_ptr<const Clock> clock)
    : capacity_(std::fmax(capacity, 1.0)), refill_per_sec_(std::fmax(refill_per_sec, 0.1)),
      clock_(std::move(clock)), tokens_(capacity_), last_refill_(clock_->now_steady()) {}

double TokenBucketLimiter::reserve(double capacity, RequestPriority priority) noexcept {
    double r = 0.0;
    switch (priority) {
    case RequestPriority::Foreground:
        r = 0.0;
        break;
    case RequestPriority::Background:
        r = std::min(0.15 * capacity, 2.0);
        break;
    case RequestPriority::Idle:
        r = std::min(0.35 * capacity, 5.0);
        break;
    }
    return std::min(r, std::max(capacity - 1.0, 0.0));
}

// The caller must hold mu_.
void TokenBucketLimiter::refill(Clock::Instant now) {
    if (now > last_refill_) {
        double elapsed = std::chrono::duration<double>(now - last_refill_).count();
        tokens_ = std::min(capacity_, tokens_ + elapsed * refill_per_sec_);
    }
    last_refill_ = now;
}

std::optional<TokenBucketLimiter::Duration> TokenBucketLimiter::try_acquire(RequestPriority priority) {
    const double res = reserve(capacity_, priority);
    std::lock_guard lock(mu_);
    Clock::Instant now = clock_->now_steady();
    // Refilling comes before the block check, so tokens keep building up during a block.
    refill(now);
    if (blocked_until_ && *blocked_until_ > now) {
        return std::chrono::duration_cast<Duration>(*blocked_until_ - now);
    }
    if (tokens_ >= res + 1.0) {
        tokens_ -= 1.0;
        return std::nullopt;
    }
    // With rate 2, reserve 1.5 and 0.5 tokens, the wait is (1.5 + 1 - 0.5) / 2 = 1 s. The lower
    // bound of 0.01 s stops acquire from spinning on tiny waits.
    double secs = std::max((res + 1.0 - tokens_) / refill_per_sec_, 0.01);
    return Duration(std::llround(secs * 1e9));
}

rt::Task<void> TokenBucketLimiter::acquire(RequestPriority priority) {
    for (;;) {
        std::optional<Duration> wait = try_acquire(priority);
        if (!wait) {
            co_return;
        }
        // The wait is only an estimate: another task may take the token or a block may begin
        // meanwhile, so the loop asks again.
        co_await clock_->sleep_for(*wait);
    }
}

std::optional<TokenBucketLimiter::Duration> TokenBucketLimiter::retry_after() const {
    std::lock_guard lock(mu_);
    if (!blocked_until_) {
        return std::nullopt;
    }
    Clock::Instant now = clock_->now_steady();
    if (now > *blocked_until_) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<Duration>(*blocked_until_ - now);
}

// The step starts at first_backoff, doubles up to max_backoff when a new limit follows an ended
// block, and starts over after backoff_memory. Reports during a running block do not raise it, so
// a burst of failed requests counts once.
void TokenBucketLimiter::rate_limited(std::optional<Duration> provider_delay) {
    std::lock_guard lock(mu_);
    Clock::Instant now = clock_->now_steady();
    Duration backoff = backoff_;
    if (!blocked_until_) {
        backoff = first_backoff;
    } else if (*blocked_until_ > now) {
        // a block is running: the step stays
    } else if (now - *blocked_until_ >= backoff_memory) {
        backoff = first_backoff;
    } else {
        backoff = std::min(2 * backoff_, max_backoff);
    }
    Duration delay = provider_delay ? std::clamp(*provider_delay, Duration(0), max_block) : Duration(0);
    Duration wait = std::max(backoff, delay);
    backoff_ = backoff;
    // A block whose end the clock cannot represent lasts until the last representable instant.
    const bool beyond = now.time_since_epoch() >= Duration(0) && wait > Clock::Instant::max() - now;
    Clock::Instant until = beyond ? Clock::Instant::max() : now + wait;
    // A running block is only ever extended, never shortened.
    if (!blocked_until_ || until > *blocked_until_) {
        blocked_until_ = until;
    }
}

void TokenBucketLimiter::clear_backoff() {
    std::lock_guard lock(mu_);
    blocked_until_.reset();
    backoff_ = Duration(0);
}

double TokenBucketLimiter::tokens() {
    std::lock_guard lock(mu_);
    refill(clock_->now_steady());
    return tokens_;
}

TokenBucketLimiter::Duration TokenBucketLimiter::backoff() const {
    std::lock_guard lock(mu_);
    return backoff_;
}

void LimiterMap::insert(const std::string& provider_id, std::shared_ptr<TokenBucketLimiter> limiter) {
    std::unique_lock lock(mu_);
    limiters_.insert_or_assign(provider_id, std::move(limiter));
}

std::shared_ptr<TokenBucketLimiter> LimiterMap::get(const std::string& provider_id) const {
    std::shared_lock lock(mu_);
    auto it = limiters_.find(provider_id);
    return it == limiters_.end() ? nullptr : it->second;
}

rt::Task<void> LimiterMap::acquire_rate_limit(std::string provider_id, RequestPriority priority) const {
    // The shared pointer keeps this limiter alive across the wait even if insert replaces it. A
    // provider without a limiter is not delayed.
    auto limiter = get(provider_id);
    if (limiter) {
        co_await limiter->acquire(priority);
    }
}

} // namespace kx_datahub
