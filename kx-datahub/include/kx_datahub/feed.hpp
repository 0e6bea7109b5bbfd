#pragma once

// The handle of a live upstream feed and the feed's activity clock.

#include "kx_datahub/clock.hpp"
#include "kx_datahub/rt/notify.hpp"
#include "kx_datahub/rt/oneshot.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace kx_datahub {

// When a feed's transport and its market last showed life, the running average gap
// between market events, and stall detection. Every member is safe from any thread.
class FeedActivity {
public:
    static constexpr std::int64_t max_counted_gap_ms = 300'000;
    static constexpr std::int64_t min_stall_ms = 90'000;
    static constexpr std::int64_t max_stall_ms = 600'000;

    explicit FeedActivity(std::shared_ptr<const Clock> clock = Clock::system()) : clock_(std::move(clock)) {}

    // The next stamp (of either kind) wakes the current waiters of notified().
    void request_wake() noexcept { wake_requested_.store(true); }
    // A market event at `t` (UTC ms).
    void market_received(std::int64_t t);
    // Any sign of life of the upstream connection, now.
    void transport_received();

    bool transport_alive(std::int64_t now_ms, std::int64_t window_ms) const;
    bool stalled(std::int64_t now_ms) const;
    // (transport time, market time), each present once seen.
    std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> times() const;
    std::int64_t avg_gap_ms() const noexcept { return avg_gap_ms_.load(); }
    std::int64_t stall_threshold_ms() const noexcept;

    // Completes at the next wake of the waiters.
    rt::Task<void> notified() const { return notify_.notified(); }
    // How many tasks wait in notified() now.
    std::size_t waiter_count() const { return notify_.waiter_count(); }

private:
    void wake_if_requested();

    std::shared_ptr<const Clock> clock_;
    rt::Notify notify_;
    std::atomic<std::int64_t> transport_ms_{0};
    std::atomic<std::int64_t> market_ms_{0};
    std::atomic<std::int64_t> avg_gap_ms_{0};
    std::atomic<bool> wake_requested_{false};
};

// Owned by whoever subscribed to a feed. Dropping it fires the feed's stop signal, once.
class SubHandle {
public:
    SubHandle(rt::OneShotSender<rt::Unit> stop, std::shared_ptr<FeedActivity> activity)
        : stop_(std::move(stop)), activity_(std::move(activity)) {}
    explicit SubHandle(rt::OneShotSender<rt::Unit> stop, std::shared_ptr<const Clock> clock = Clock::system())
        : SubHandle(std::move(stop), std::make_shared<FeedActivity>(std::move(clock))) {}

    SubHandle(SubHandle&&) noexcept = default;
    SubHandle& operator=(SubHandle&& o) noexcept {
        if (this != &o) {
            fire();
            stop_ = std::move(o.stop_);
            activity_ = std::move(o.activity_);
        }
        return *this;
    }
    ~SubHandle() { fire(); }

    const std::shared_ptr<FeedActivity>& activity() const noexcept { return activity_; }

private:
    void fire() {
        if (stop_) {
            auto s = std::move(*stop_);
            stop_.reset();
            s.send(rt::Unit{});
        }
    }

    std::optional<rt::OneShotSender<rt::Unit>> stop_;
    std::shared_ptr<FeedActivity> activity_;
};

} // namespace kx_datahub
