#include "kx_model/workspace.hpp"

#include "kx_model/json_define.hpp"

namespace kx_model {
namespace {

constexpr json::Member<WatchlistGroup> watchlist_group_members[] = {
    json::field<&WatchlistGroup::id>("id"),
    json::field<&WatchlistGroup::name>("name"),
    json::field<&WatchlistGroup::sort_order>("sortOrder"),
    json::field<&WatchlistGroup::symbols>("symbols"),
    json::field<&WatchlistGroup::updated_at_ms>("updatedAtMs"),
};

constexpr json::Member<WorkspaceLayoutRecord> workspace_layout_members[] = {
    json::field<&WorkspaceLayoutRecord::id>("id"),
    json::field<&WorkspaceLayoutRecord::name>("name"),
    json::field<&WorkspaceLayoutRecord::is_active>("isActive"),
    json::field<&WorkspaceLayoutRecord::payload_json>("payloadJson"),
    json::field<&WorkspaceLayoutRecord::updated_at_ms>("updatedAtMs"),
};

constexpr json::Member<WindowSummary> window_summary_members[] = {
    json::field<&WindowSummary::label>("label"),
    json::field<&WindowSummary::title>("title"),
    json::field<&WindowSummary::is_main>("isMain"),
};

} // namespace

constexpr json::RecordDesc<WatchlistGroup> watchlist_group_desc{"WatchlistGroup", watchlist_group_members};
constexpr json::RecordDesc<WorkspaceLayoutRecord> workspace_layout_desc{"WorkspaceLayoutRecord",
                                                                        workspace_layout_members};
constexpr json::RecordDesc<WindowSummary> window_summary_desc{"WindowSummary", window_summary_members};

template <>
struct json::Definition<WatchlistGroup> : json::RecordCodec<WatchlistGroup, watchlist_group_desc> {};
template <>
struct json::Definition<WorkspaceLayoutRecord>
    : json::RecordCodec<WorkspaceLayoutRecord, workspace_layout_desc> {};
template <>
struct json::Definition<WindowSummary> : json::RecordCodec<WindowSummary, window_summary_desc> {};

template struct json::DeclaredCodec<WatchlistGroup>;
template struct json::DeclaredCodec<WorkspaceLayoutRecord>;
template struct json::DeclaredCodec<WindowSummary>;

} // namespace kx_model
