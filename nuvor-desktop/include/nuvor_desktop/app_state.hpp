#pragma once

// The shared state behind the core's commands: the store and the registries that tie
// subscriptions and windows together. Created once by the setup hook and never replaced.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kx_storage/sqlite_store.hpp"

namespace nuvor_desktop {

class AppState {
public:
    // A state whose stores are all views of `store`.
    static std::shared_ptr<AppState> with_sqlite(std::shared_ptr<kx_storage::SqliteStore> store);
    // A state over a bar store without a database.
    static std::shared_ptr<AppState> with_stores(std::shared_ptr<kx_storage::BarsStore> bars);

    // The database behind the stores; null after with_stores.
    std::shared_ptr<kx_storage::SqliteStore> sqlite;
    std::shared_ptr<kx_storage::BarsStore> bars;

    // The latest viewport sequence number of each watcher.
    std::mutex watchlist_viewports_mu;
    std::unordered_map<std::string, std::uint64_t> watchlist_viewports;

    // Subscription ids, viewport sequence numbers and chart-load tokens: unique, from 1.
    std::uint64_t take_id() noexcept { return next_id.fetch_add(1, std::memory_order_relaxed); }
    // The number of the next detached window, from 1.
    std::uint64_t take_window_number() noexcept {
        return window_counter.fetch_add(1, std::memory_order_relaxed);
    }

    std::atomic<std::uint64_t> next_id{1};
    std::atomic<std::uint64_t> window_counter{1};
};

} // namespace nuvor_desktop
