#include "nuvor_desktop/subscriptions.hpp"

#include <optional>

namespace nuvor_desktop {

InFlightSubGuard InFlightSubGuard::begin(std::shared_ptr<SubscriptionTable> table, std::string sub_key,
                                         std::uint64_t sub_id) {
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

bool InFlightSubGuard::establish(ActiveSubscription sub) {
    std::lock_guard lock(table_->mu);
    const auto it = table_->ids.find(sub_key_);
    if (it == table_->ids.end() || it->second != sub_id_)
        return false; // `sub` goes here, ending what it started
    table_->active.insert_or_assign(sub_key_, std::move(sub));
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
    if (const auto id = table_->ids.find(sub_key_); id != table_->ids.end() && id->second != sub_id_)
        table_->ids.erase(id);
}

} // namespace nuvor_desktop
