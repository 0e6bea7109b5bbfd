#pragma once

// Merging one page of older bars into a chart session and answering with it. The merge is
// optimistic: the session is copied under its lock, the page is prepended and every indicator
// recomputed on the copy without the lock, and the copy is moved back in only when the
// session still starts where the page ends and nothing rewrote it meanwhile; live events that
// reached the session in between are replayed into the copy first.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kx_datahub/daily_reference.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/packets.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "nuvor_desktop/chart/page.hpp"
#include "nuvor_desktop/chart/sessions.hpp"
#include "nuvor_desktop/chart/volume.hpp"

namespace kx_datahub {
class UnifiedDataHub;
}

namespace nuvor_desktop::chart {

// A merge that finds the session rewritten under it (or more live events than the staging
// receiver holds) computes the page again; after this many computations in all it gives up
// with kMergeGaveUp and leaves the session as it was.
inline constexpr int kMergeAttempts = 8;
inline constexpr std::string_view kMergeGaveUp =
    "older page not merged: the chart was rewritten during 8 attempts in a row";

struct EarlierMerge {
    std::string_view key;
    std::uint64_t load_id = 0;
    std::int64_t before = 0; // the time of the session's first bar the page was fetched for
    // The session's minutes of the five-minute bucket the page boundary splits, with their
    // volumes repaired (1m charts only).
    std::vector<kx_model::Bar> boundary;
    bool page_flag = true;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    kx_model::Market market = kx_model::Market::Us;
    std::vector<kx_model::CorporateAction> corporate_actions;
    std::shared_ptr<const kx_datahub::DailyReference> daily_reference;
    std::vector<kx_model::Bar> page; // raw, ascending, all older than `before`
    // The VWAP day seed of the page's first bar (none when the chart shows no VWAP, or the page
    // begins at a day's start): VWAP starts over from it.
    std::optional<kx_math::VwapSeed> vwap_seed;
    // The benchmark entries of the relative-strength indicators, reaching back to the page's
    // first bar where they could; they replace the session's entries of the same symbols.
    BenchmarkMap benchmarks;
    // The number of bars the session held when the page was asked for: the staging copy's
    // room is made for it (and the page and some live bars) before the lock is taken.
    std::size_t held = 0;
};

// None when the session is gone, belongs to another load, is empty or no longer starts at
// `before`, or when nothing of the page is older than its first bar; an error text when an
// indicator column cannot be encoded or the session kept being rewritten.
tl::expected<std::optional<chart_page::Page>, std::string> merge_earlier_page(const ChartSessions& sessions,
                                                                              EarlierMerge merge);

struct FinishedPage {
    kx_model::PacketBytes bars_block; // KXB1 with the market revision
    std::size_t bar_count = 0;
    std::vector<kx_model::SessionBand> session_bands;
    kx_model::PacketBytes indicators;
    std::uint32_t flags = 0;
};

// Encodes the page's bars, computes their session bands and, when the interface accepts it,
// compresses an indicator block above 8192 bytes when that makes it smaller.
FinishedPage finish_earlier_page(chart_page::Page page, const kx_datahub::UnifiedDataHub& hub,
                                 const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                 bool accept_compression);

// Where the reply reads the verified closed minutes of a series.
struct ReportSource {
    bool minute_volume_verified = false;
    ClosedMinutesReader closed_minutes;
};

// Updates the session's fetch metadata with the page (reported volumes, session bands, cache
// flag, provider) and answers: a KXP1 page with the page flag, the bars block without it.
// The empty reply of reason 4 when the session is gone or belongs to another load.
tl::expected<kx_model::PacketBytes, std::string>
reply_earlier_page(const ChartSessions& sessions, std::string_view key, std::uint64_t load_id,
                   std::int64_t before, bool page_flag, std::string_view provider, bool from_cache,
                   FinishedPage finished, const ReportSource& reports);

} // namespace nuvor_desktop::chart
