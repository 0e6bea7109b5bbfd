/*
 * Keeps raw pointers to waiting completions under one mutex until they are removed or close()
 * abandons the rest; from then on add() lists nothing.
 */
#include "kx_adapters/http/completion_gate.hpp"

#include <algorithm>

namespace kx_adapters::http::detail {

void CompletionGate::add(GatedCompletion& c) {
    std::lock_guard lock(mu_);
    if (!closed_)
        pending_.push_back(&c);
}

void CompletionGate::remove(GatedCompletion& c) noexcept {
    std::lock_guard lock(mu_);
    unlist(c);
}

// The caller must hold mu_. Order is not kept: the last entry fills the gap, so a removal shifts
// nothing.
bool CompletionGate::unlist(GatedCompletion& c) noexcept {
    const auto it = std::find(pending_.begin(), pending_.end(), &c);
    if (it == pending_.end())
        return false;
    *it = pending_.back();
    pending_.pop_back();
    return true;
}

void CompletionGate::close() {
    std::vector<std::shared_ptr<void>> dropped;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        dropped.reserve(pending_.size());
        for (GatedCompletion* c : pending_)
            dropped.push_back(c->abandon());
        pending_.clear();
    }
    // The handlers, and the tasks that waited in them, go here, with no lock held.
}

} // namespace kx_adapters::http::detail
