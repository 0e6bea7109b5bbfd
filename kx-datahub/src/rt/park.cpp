#include "kx_datahub/rt/park.hpp"

#include <atomic>
#include <cstdint>

namespace kx_datahub::rt::detail {
namespace {

// How many ParkedWaits have gone so far.
std::atomic<std::uint64_t> waits_gone{0};

struct FoundWaits {
    const boost::asio::execution_context* ctx = nullptr;
    ParkedWaits* waits = nullptr;
    std::uint64_t gone = 0; // waits_gone before the lookup
};
thread_local FoundWaits last_found;

} // namespace

ParkedWaits::~ParkedWaits() {
    waits_gone.fetch_add(1, std::memory_order_release);
}

ParkedWaits& ParkedWaits::of(boost::asio::execution_context& ctx) {
    const std::uint64_t gone = waits_gone.load(std::memory_order_acquire);
    FoundWaits& last = last_found;
    if (last.ctx == &ctx && last.gone == gone) {
        return *last.waits;
    }
    auto& waits = boost::asio::use_service<ParkedWaits>(ctx);
    last = FoundWaits{&ctx, &waits, gone};
    return waits;
}

ParkedWaits::Shard& ParkedWaits::shard_of(const ParkedNode& node) noexcept {
    // Waiters are heap blocks of a few sizes: the bits above the allocator's alignment tell
    // neighbouring blocks apart.
    const auto at = reinterpret_cast<std::uintptr_t>(&node);
    return shards_[((at >> 4) ^ (at >> 10)) % shard_count];
}

void ParkedWaits::add(ParkedNode& node) {
    Shard& shard = shard_of(node);
    std::lock_guard lock(shard.mu);
    if (shard.closed) {
        return;
    }
    node.owner_ = this;
    node.prev_ = nullptr;
    node.next_ = shard.head;
    if (shard.head) {
        shard.head->prev_ = &node;
    }
    shard.head = &node;
}

void ParkedWaits::remove(ParkedNode& node) noexcept {
    Shard& shard = shard_of(node);
    std::lock_guard lock(shard.mu);
    if (node.owner_ != this) {
        return;
    }
    if (node.prev_) {
        node.prev_->next_ = node.next_;
    } else {
        shard.head = node.next_;
    }
    if (node.next_) {
        node.next_->prev_ = node.prev_;
    }
    node.owner_ = nullptr;
    node.prev_ = node.next_ = nullptr;
}

std::size_t ParkedWaits::size() const {
    std::size_t n = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.mu);
        for (const ParkedNode* node = shard.head; node; node = node->next_) {
            ++n;
        }
    }
    return n;
}

void ParkedWaits::shutdown() {
    // The context's threads have stopped: nothing completes these waits any more. Every shard is
    // closed before any waiter is abandoned: a node that comes while the waiters go is not listed.
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.mu);
        shard.closed = true;
    }
    // Dropping a handler may destroy other waiters, of any shard, which then leave their list by
    // themselves, so each one is taken off before it is abandoned outside the lock.
    for (Shard& shard : shards_) {
        for (;;) {
            ParkedNode* node = nullptr;
            std::shared_ptr<const void> alive;
            {
                std::lock_guard lock(shard.mu);
                if (!shard.head) {
                    break;
                }
                node = shard.head;
                shard.head = node->next_;
                if (shard.head) {
                    shard.head->prev_ = nullptr;
                }
                node->owner_ = nullptr;
                node->prev_ = node->next_ = nullptr;
                alive = node->keep_alive();
            }
            if (alive) {
                node->abandon();
            }
        }
    }
}

} // namespace kx_datahub::rt::detail
