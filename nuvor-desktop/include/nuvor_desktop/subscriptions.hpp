#pragma once

// Live-bar subscriptions by subscription key: the id of the latest request of each key, the
// established subscriptions, and how many setups of each key are still running.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kx_datahub/hub/live.hpp"
#include "nuvor_desktop/app_state_registries.hpp"

namespace nuvor_desktop {

// An established live subscription and the id of the subscribe that installed it. Dropping it
// drops the hub subscription, whose stop signal ends the hub's side and with it the stream's
// forwarding tasks.
struct ActiveSubscription {
    kx_datahub::HubSubscription subscription;
    std::uint64_t id = 0;
};

struct SubscriptionTable final : WindowScoped {
    std::mutex mu;
    std::unordered_map<std::string, std::uint64_t> ids;
    std::unordered_map<std::string, ActiveSubscription> active;
    std::unordered_map<std::string, std::uint64_t> in_flight;

    // Ends the subscriptions of every key of the window (its label, or the label and ":"). A
    // key still being set up gets the release's cancellation id, so its setup abandons the
    // subscription when it completes; the other keys lose their id. In-flight counts stay with
    // their guards.
    void release_window(std::string_view label, Release& release) override;
    // The same for the one key the pane's session key names.
    void release_pane(const PaneRef& pane, Release& release) override;

    // A stream of the key ended by itself: its entry goes only while it is still the one that
    // subscribe `id` installed.
    void end_stream(const std::string& key, std::uint64_t id);
    // Releases the key when no id is given or `id` is the key's latest; otherwise nothing
    // changes. In-flight counts stay with their guards.
    void unsubscribe(const std::string& key, std::optional<std::uint64_t> id);

private:
    // Ends the key's subscription into `ended`; called with `mu` held.
    void release_key_locked(const std::string& key, std::uint64_t cancellation,
                            std::vector<ActiveSubscription>& ended);
};

// Held while one subscription of a key is being set up. Its release leaves the key as the
// setups still running and the established subscription need it.
class InFlightSubGuard {
public:
    // Starts a setup: the key's latest id becomes `sub_id`, its established subscription goes,
    // and one more setup of it runs.
    static InFlightSubGuard begin(std::shared_ptr<SubscriptionTable> table, std::string sub_key,
                                  std::uint64_t sub_id);

    InFlightSubGuard(InFlightSubGuard&& o) noexcept
        : sub_key_(std::move(o.sub_key_)), table_(std::move(o.table_)), sub_id_(o.sub_id_) {}
    InFlightSubGuard& operator=(InFlightSubGuard&&) = delete;
    InFlightSubGuard(const InFlightSubGuard&) = delete;
    ~InFlightSubGuard() { release(); }

    // Stores the hub subscription as the key's established one under this setup's id, unless a
    // newer request (or a release of the key) replaced that id; then the subscription is
    // dropped, which stops it. Returns whether it was stored.
    bool establish(kx_datahub::HubSubscription sub);

    std::uint64_t sub_id() const noexcept { return sub_id_; }

private:
    InFlightSubGuard(std::string sub_key, std::shared_ptr<SubscriptionTable> table, std::uint64_t sub_id)
        : sub_key_(std::move(sub_key)), table_(std::move(table)), sub_id_(sub_id) {}
    void release();

    std::string sub_key_;
    std::shared_ptr<SubscriptionTable> table_;
    std::uint64_t sub_id_ = 0;
};

} // namespace nuvor_desktop
