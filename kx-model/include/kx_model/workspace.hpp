#pragma once

// Records of the user's workspace that cross the command boundary: watchlist groups, saved
// workspace layouts and the summaries of open windows.

#include <cstdint>
#include <string>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_model/symbol.hpp"

namespace kx_model {

// One named watchlist: its symbols in display order and its place among the groups.
// JSON {"id","name","sortOrder","symbols","updatedAtMs"}, every member required; also read from
// the five values in that order.
struct WatchlistGroup {
    std::string id;
    std::string name;
    std::int64_t sort_order = 0; // ascending among all groups
    std::vector<SymbolId> symbols;
    std::int64_t updated_at_ms = 0; // time of the last change, ms since the Unix epoch

    friend bool operator==(const WatchlistGroup&, const WatchlistGroup&) = default;
};

// One saved workspace layout. The layout itself is JSON text that the interface owns; the core
// stores and returns it unchanged without looking into it.
// JSON {"id","name","isActive","payloadJson","updatedAtMs"}, every member required; also read from
// the five values in that order.
struct WorkspaceLayoutRecord {
    std::string id;
    std::string name;
    bool is_active = false; // the store keeps at most one layout active
    std::string payload_json;
    std::int64_t updated_at_ms = 0;

    friend bool operator==(const WorkspaceLayoutRecord&, const WorkspaceLayoutRecord&) = default;
};

// One open window: {"label","title","isMain"}. Only written.
struct WindowSummary {
    std::string label; // "main" for the main window, the generated label of a detached chart window
    std::string title;
    bool is_main = false;

    friend bool operator==(const WindowSummary&, const WindowSummary&) = default;
};

template <>
struct json::Codec<WatchlistGroup> : json::DeclaredCodec<WatchlistGroup> {};
extern template struct json::DeclaredCodec<WatchlistGroup>;
template <>
struct json::Codec<WorkspaceLayoutRecord> : json::DeclaredCodec<WorkspaceLayoutRecord> {};
extern template struct json::DeclaredCodec<WorkspaceLayoutRecord>;
template <>
struct json::Codec<WindowSummary> : json::DeclaredCodec<WindowSummary> {};
extern template struct json::DeclaredCodec<WindowSummary>;

} // namespace kx_model
