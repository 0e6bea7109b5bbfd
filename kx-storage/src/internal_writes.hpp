#pragma once

// Row writers shared by several operations. They run on an open connection inside the caller's
// transaction and take no lock.

#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "kx_model/bar.hpp"
#include "kx_storage/bars_store.hpp"

namespace kx_storage {

// One cached series: provider cache id, canonical symbol and timeframe texts.
struct SeriesKey {
    std::string_view provider_id;
    std::string symbol;
    std::string timeframe;
};

// Merges bars into the cache: a closed bar beats an open one, and between rows of the same closed
// state the later (or equal) observation wins. `flags` may be null.
StorageResult<std::vector<MergedBar>> write_bars(db::Connection& conn, const SeriesKey& key,
                                                 const std::vector<kx_model::Bar>& bars,
                                                 std::int64_t closed_before, const ClosedFlags* flags,
                                                 std::int64_t observed_at);

// Replaces, for every ex-date present in `actions`, the stored actions of that ex-date by the given
// ones in their order. Other ex-dates keep their rows.
db::Status write_actions(db::Connection& conn, std::string_view provider_id, const std::string& symbol,
                         const std::vector<kx_model::CorporateAction>& actions);

} // namespace kx_storage
