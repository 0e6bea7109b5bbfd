/*
 * Tracks which subscription owns each key while setups, replacements and window closings overlap.
 * A guard's begin records its id as the latest for the key, and establish stores the finished
 * subscription if that id still stands. The table's ids, active and in_flight maps are changed
 * together under mu. Unsubscribing or releasing a key changes its entry in ids, which is how a
 * setup still running learns that its result is no longer wanted.
 */
#include "nuvor_desktop/subscriptions.hpp"

#include <algorithm>
#include <optional>

#include "nuvor_desktop/ipc.hpp"

namespace nuvor_desktop {

InFlightSubGuard InFlightSubGuard::begin(std::shared_ptr<SubscriptionTable> table, std::string sub_key,
                                         std::uint64_t sub_id) {
    // Declared outside the locked block, so the old subscription is destroyed after the mutex is
    // free.
    std::optional<ActiveSubscription> dropped;
    {
        std::lock_guard lock(table->mu);
        table->ids[sub_key] = sub_id;
        if (auto it = table->active.find(sub_key); it != table->active.end()) {
            dropped.emplace(std::move(it->second));
            table->active.erase(it);
        }
        ++table->in_flight[sub_key];
    }
    return InFlightSubGuard(std::move(sub_key), std::move(table), sub_id);
}

bool InFlightSubGuard::establish(kx_datahub::HubSubscription sub) {
    // Whatever goes is dropped after the lock: a stop signal may run its receiver's clean-up.
    std::optional<ActiveSubscription> replaced;
    {
        std::lock_guard lock(table_->mu);
        const auto it = table_->ids.find(sub_key_);
        if (it == table_->ids.end() || it->second != sub_id_) {
            // A newer begin, an unsubscribe or a release took the key during setup, so this result
            // is cancelled instead of stored.
            sub.cancel();
            return false;
        }
        if (auto old = table_->active.find(sub_key_); old != table_->active.end()) {
            replaced.emplace(std::move(old->second));
            table_->active.erase(old);
        }
        table_->active.emplace(sub_key_, ActiveSubscription{std::move(sub), sub_id_});
    }
    return true;
}

void InFlightSubGuard::release() {
    if (!table_)
        return;
    std::lock_guard lock(table_->mu);
    const auto flight = table_->in_flight.find(sub_key_);
    if (flight == table_->in_flight.end())
        return;
    const std::uint64_t before = flight->second;
    if (before > 0)
        --flight->second;
    if (before > 1)
        return; // another setup of the key is still running
    table_->in_flight.erase(flight);
    if (table_->active.contains(sub_key_))
        return;
    // No setup and no stream remain here, so an id left by someone else is stale. Example: setup 5
    // is released with cancellation 9; when its guard ends, the 9 is erased.
    if (const auto id = table_->ids.find(sub_key_); id != table_->ids.end() && id->second != sub_id_)
        table_->ids.erase(id);
}

// The id must match, so an old stream that ends late leaves its replacement in place.
void SubscriptionTable::end_stream(const std::string& key, std::uint64_t id) {
    // Declared before the lock and therefore destroyed after it; the other functions here rely on
    // the same order.
    std::optional<ActiveSubscription> ended;
    std::lock_guard lock(mu);
    if (auto it = active.find(key); it != active.end() && it->second.id == id) {
        ended.emplace(std::move(it->second));
        active.erase(it);
    }
}

// With an id, acts only if that id is the latest for the key; without one, ends whatever the key
// holds.
void SubscriptionTable::unsubscribe(const std::string& key, std::optional<std::uint64_t> id) {
    std::optional<ActiveSubscription> ended;
    std::lock_guard lock(mu);
    if (id) {
        const auto latest = ids.find(key);
        if (latest == ids.end() || latest->second != *id)
            return;
    }
    ids.erase(key);
    if (auto it = active.find(key); it != active.end()) {
        ended.emplace(std::move(it->second));
        active.erase(it);
    }
}

// The caller holds mu and owns the ended list, which must outlive the lock.
void SubscriptionTable::release_key_locked(const std::string& key, std::uint64_t cancellation,
                                           std::vector<ActiveSubscription>& ended) {
    if (auto it = active.find(key); it != active.end()) {
        ended.push_back(std::move(it->second));
        active.erase(it);
    }
    // A running setup needs the cancellation id to fail its check in establish; without one the
    // entry would just linger.
    if (in_flight.contains(key))
        ids[key] = cancellation;
    else
        ids.erase(key);
}

void SubscriptionTable::release_window(std::string_view label, Release& release) {
    // Dropped after the lock: ending a subscription runs its own clean-up.
    std::vector<ActiveSubscription> ended;
    std::lock_guard lock(mu);
    // Keys are gathered first because release_key_locked erases from the maps being walked.
    std::vector<std::string> keys;
    const auto collect = [&](const auto& map) {
        for (const auto& entry : map) {
            if (belongs_to_window(entry.first, label) &&
                std::find(keys.begin(), keys.end(), entry.first) == keys.end())
                keys.push_back(entry.first);
        }
    };
    collect(active);
    collect(in_flight);
    collect(ids);
    for (const std::string& key : keys)
        release_key_locked(key, release.cancellation, ended);
}

void SubscriptionTable::release_pane(const PaneRef& pane, Release& release) {
    std::vector<ActiveSubscription> ended;
    std::lock_guard lock(mu);
    release_key_locked(std::string(pane.session_key), release.cancellation, ended);
}

} // namespace nuvor_desktop
