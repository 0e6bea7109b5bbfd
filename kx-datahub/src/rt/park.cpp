#include "kx_datahub/rt/park.hpp"

namespace kx_datahub::rt::detail {

void ParkedWaits::add(ParkedNode& node) {
    std::lock_guard lock(mu_);
    if (closed_) {
        return;
    }
    node.owner_ = this;
    node.prev_ = nullptr;
    node.next_ = head_;
    if (head_) {
        head_->prev_ = &node;
    }
    head_ = &node;
}

void ParkedWaits::remove(ParkedNode& node) noexcept {
    std::lock_guard lock(mu_);
    if (node.owner_ != this) {
        return;
    }
    if (node.prev_) {
        node.prev_->next_ = node.next_;
    } else {
        head_ = node.next_;
    }
    if (node.next_) {
        node.next_->prev_ = node.prev_;
    }
    node.owner_ = nullptr;
    node.prev_ = node.next_ = nullptr;
}

std::size_t ParkedWaits::size() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const ParkedNode* node = head_; node; node = node->next_) {
        ++n;
    }
    return n;
}

void ParkedWaits::shutdown() {
    // The context's threads have stopped: nothing completes these waits any more. Dropping a
    // handler may destroy other waiters, which then leave the list by themselves, so each one
    // is taken off before it is abandoned outside the lock.
    for (;;) {
        ParkedNode* node = nullptr;
        std::shared_ptr<const void> alive;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            if (!head_) {
                return;
            }
            node = head_;
            head_ = node->next_;
            if (head_) {
                head_->prev_ = nullptr;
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

} // namespace kx_datahub::rt::detail
