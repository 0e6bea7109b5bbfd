#pragma once

// Records of the user's workspace that the stores keep.

#include <cstdint>
#include <string>
#include <vector>

#include "kx_model/symbol.hpp"

namespace kx_model {

// One named watchlist: its symbols in display order and its place among the groups.
struct WatchlistGroup {
    std::string id;
    std::string name;
    std::int64_t sort_order = 0;
    std::vector<SymbolId> symbols;
    std::int64_t updated_at_ms = 0;

    friend bool operator==(const WatchlistGroup&, const WatchlistGroup&) = default;
};

// One saved workspace layout; the payload is the interface's JSON text, stored unchanged.
struct WorkspaceLayoutRecord {
    std::string id;
    std::string name;
    bool is_active = false;
    std::string payload_json;
    std::int64_t updated_at_ms = 0;

    friend bool operator==(const WorkspaceLayoutRecord&, const WorkspaceLayoutRecord&) = default;
};

} // namespace kx_model
