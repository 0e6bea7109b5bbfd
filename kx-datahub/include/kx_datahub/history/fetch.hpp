#pragma once

// What the hub's bar fetch, backward pages and minute-volume repair give their callers.

#include "kx_model/bar.hpp"
#include "kx_model/session.hpp"
#include "kx_model/timeframe.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kx_datahub {
class DailyReference;
class ProviderAdapter;
} // namespace kx_datahub

namespace kx_datahub::history {

// How a bar fetch counts, reads the cache, treats a provider failure and syncs afterwards.
enum class FetchMode : std::uint8_t {
    // The adapter's first-load count; a tail read of the cache; a network failure may fall
    // back to stale stored bars.
    InitialChart = 0,
    // The requested count and a full cache read; provider errors are returned.
    Exact = 1,
    // As Exact, but never starts the background delta sync.
    ExactNoSync = 2,
};

// A successful bar fetch.
struct FetchBarsOutcome {
    std::string cache_id;
    std::vector<kx_model::Bar> bars;     // adjusted, ascending
    std::vector<kx_model::Bar> raw_bars; // unadjusted, volumes repaired
    std::vector<kx_model::SessionBand> session_bands;
    // The cache id whose rows were served; an earlier price basis after a stale fallback.
    std::string served_cache_id;
    // "actions:{ms}" when stored actions stood in, "cache:{ms}" after a stale fallback.
    std::optional<std::string> cache_notice;
    std::shared_ptr<const DailyReference> reference;
    bool from_cache = false;
    bool delta_pending = false;
    bool supports_websocket = false;
    bool extended_volume_incomplete = false;
};

// The provider id a chart's fetch metadata shows: the served cache id up to its first "@".
std::string_view served_provider_id(std::string_view served_cache_id) noexcept;

// One page of older bars: local when it came from the daily reference or the cache.
struct PageRead {
    std::vector<kx_model::Bar> bars;
    bool local = false;
};

// A page of older bars with the cache id of the adapter that served it.
struct HistoryPage {
    std::vector<kx_model::Bar> bars;
    bool local = false;
    std::string provider;
};

// The backward fill's bars, ascending; local when every page came from local data.
struct BackfillResult {
    std::vector<kx_model::Bar> bars;
    bool local = true;
    std::string cache_id;
};

} // namespace kx_datahub::history

namespace kx_datahub::volume {

inline constexpr std::int64_t bucket_ms = 300'000;
inline constexpr std::int64_t slot_ms = 60'000;

// Start of the five-minute bucket holding `time`, rounding towards minus infinity.
std::int64_t bucket(std::int64_t time) noexcept;
// A one-minute series of an adapter that asks for its minute volumes to be checked.
bool eligible(const ProviderAdapter& adapter, kx_model::Timeframe tf);
// Repairs the minutes of one five-minute parent in place: a minute above twice the parent's
// volume takes what the parent leaves after the other four, or NaN when that cannot be told.
// `stored` holds stored minutes of the same bucket; the children override them.
void reconcile(std::span<kx_model::Bar> children, const kx_model::Bar& parent,
               std::span<const kx_model::Bar> stored);

} // namespace kx_datahub::volume
