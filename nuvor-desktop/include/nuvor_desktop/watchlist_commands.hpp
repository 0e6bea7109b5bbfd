#pragma once

// The user's watchlist groups as the interface reads and changes them.
//
// list_watchlist_groups reads every group; when the store holds none it first writes the three
// default groups (the seed), so a new user, and a user who deleted every group, starts from
// them. save_watchlist_group, rename_watchlist_group, delete_watchlist_group,
// reorder_watchlist_groups and set_watchlist_group_symbols make one store call each and, once it
// has succeeded, announce "WatchlistUpdated" on the sync bus naming the window that asked (the
// empty text when it named none). A failed change announces nothing. The save answers the group
// as it was sent, the other changes null; the store trims, stamps and numbers (see
// WatchlistStore).
//
// Every store call runs on the runtime's blocking pool.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kx_datahub/clock.hpp"
#include "kx_model/workspace.hpp"
#include "kx_storage/error.hpp"
#include "kx_storage/watchlist_store.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// One group of a seed as the program spells it: its symbols are texts until the group is built.
struct WatchlistSeedGroup {
    std::string_view id;
    std::string_view name;
    std::span<const std::string_view> symbols;
};

// The three default groups: "wl-crypto-core" (10 symbols), "wl-us-tech" (8), "wl-cn-core" (6).
std::span<const WatchlistSeedGroup> default_watchlist_seed_table();

// The groups of `table`, positioned 0, 1, 2, ... in table order and all stamped `now_ms`; a
// symbol text that does not parse is left out and the next one tried.
std::vector<kx_model::WatchlistGroup> build_watchlist_seed(std::span<const WatchlistSeedGroup> table,
                                                           std::int64_t now_ms);

// The default seed built at `now_ms`.
std::vector<kx_model::WatchlistGroup> default_watchlist_seed(std::int64_t now_ms);

// The stored groups; when there are none, the default seed is written first (stamped with the
// clock's time, 0 before the epoch), a group whose write fails skipped, and the groups are read
// again. Only the reads can fail. Blocks on the store.
kx_storage::StorageResult<std::vector<kx_model::WatchlistGroup>>
load_or_seed_watchlists(kx_storage::WatchlistStore& store, const kx_datahub::Clock& clock);

// Registers the six commands; their handlers read the registered AppState.
void register_watchlist_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
