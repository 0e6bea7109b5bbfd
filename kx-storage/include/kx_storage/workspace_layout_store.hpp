#pragma once

#include <string_view>
#include <vector>

#include "kx_model/workspace.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

// Saved workspace layouts, at most one of them active. Every operation is synchronous and may
// block on the database.
class WorkspaceLayoutStore {
public:
    virtual ~WorkspaceLayoutStore() = default;

    // The active layout first, then newest first (ties in insertion order).
    virtual StorageResult<std::vector<kx_model::WorkspaceLayoutRecord>> load_workspace_layouts() = 0;
    // Id and name trimmed and non-blank; the payload must be a JSON object (stored unchanged). An
    // active layout deactivates every other; an `updated_at_ms` below 1 is stamped with the
    // current time.
    virtual StorageResult<void> upsert_workspace_layout(const kx_model::WorkspaceLayoutRecord& layout) = 0;
    // The id is matched as given; the layout's time is renewed.
    virtual StorageResult<void> set_active_workspace_layout(std::string_view id) = 0;
    // An unknown id succeeds.
    virtual StorageResult<void> delete_workspace_layout(std::string_view id) = 0;
};

} // namespace kx_storage
