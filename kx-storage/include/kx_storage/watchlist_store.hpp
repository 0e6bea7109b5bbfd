#pragma once

#include <string_view>
#include <vector>

#include "kx_model/symbol.hpp"
#include "kx_model/workspace.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

// The user's watchlists: named, ordered groups of unique symbols. Every operation is synchronous
// and may block on the database.
class WatchlistStore {
public:
    virtual ~WatchlistStore() = default;

    // In group order (ties in insertion order), each with its symbols in order; stored symbol
    // texts that no longer parse are left out.
    virtual StorageResult<std::vector<kx_model::WatchlistGroup>> load_watchlist_groups() = 0;
    // Id and name trimmed and non-blank; the symbols replace the group's list, later duplicates
    // dropped. An `updated_at_ms` of 0 or less is stamped with the current time.
    virtual StorageResult<void> upsert_watchlist_group(const kx_model::WatchlistGroup& group) = 0;
    // The id is matched as given; the name is trimmed.
    virtual StorageResult<void> rename_watchlist_group(std::string_view id, std::string_view name) = 0;
    // Deletes the group with its symbols; an unknown id succeeds.
    virtual StorageResult<void> delete_watchlist_group(std::string_view id) = 0;
    // Gives the listed groups the positions 0, 1, 2, ...; unknown ids change nothing.
    virtual StorageResult<void> reorder_watchlist_groups(const std::vector<std::string>& ids) = 0;
    virtual StorageResult<void>
    set_watchlist_group_symbols(std::string_view id, const std::vector<kx_model::SymbolId>& symbols) = 0;
};

} // namespace kx_storage
