#pragma once

// Long work on a chart session without holding its lock: a detached staging copy of the
// session is taken together with a receiver of the live events the session applies from then
// on, worked on freely, brought up to date with those events and moved back in. Older history
// pages are merged this way.

#include <cstddef>
#include <span>
#include <vector>

#include "kx_datahub/rt/broadcast.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/market_event.hpp"
#include "kx_model/symbol.hpp"
#include "nuvor_desktop/chart/session.hpp"

namespace nuvor_desktop::chart {

// Live events a staging receiver may fall behind before it is told it lost some.
inline constexpr std::size_t kBackfillCapacity = 512;

struct StagedSession {
    // The series, its settings and reference data, fresh indicators of the same specs and
    // the counters, as the session held them; no fetch metadata, no indicator columns and no
    // backfill channel of its own.
    ChartSession staging;
    // Every live event the session applies after the copy was taken.
    kx_datahub::rt::BroadcastReceiver<kx_model::InternalMarketEvent> events;
};

// Room for the staging copy's two bar lists, allocated and touched before the session lock is
// taken, so that the copy under the lock is a plain copy into memory already mapped.
struct StagingRoom {
    std::vector<kx_model::Bar> bars;
    std::vector<kx_model::Bar> raw_bars;

    // Room for `count` bars in each list.
    static StagingRoom for_bars(std::size_t count);
};

// Takes the copy under the caller's lock of `session`, into `room` where it is large enough;
// the session's backfill channel is created on first use.
StagedSession stage_backfill(ChartSession& session, StagingRoom room = {});

// Puts the bars of `raw_page` (ascending) that are older than the staging's first raw bar in
// front of its raw bars, and in front of its shown bars too unless the chart re-adjusts over
// the longer history: an adjusted chart outside crypto with a daily reference (that has
// actions or entries) or, without one, with corporate actions. Then every indicator and its
// columns start over from the longer history. Returns how many bars went in front.
std::size_t prepend_older_raw_bars(ChartSession& staging, std::span<const kx_model::Bar> raw_page,
                                   kx_model::Market market, kx_model::AdjustmentMode adjustment,
                                   std::span<const kx_model::CorporateAction> corporate_actions);

// Every indicator of the session starts over from its bars, the newest one still forming,
// and the indicator columns are rebuilt from them: one per output, in indicator order.
void rebuild_indicator_columns(ChartSession& session);

} // namespace nuvor_desktop::chart
