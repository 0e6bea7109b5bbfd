/*
 * Puts a page of older bars in front of a live chart and prepares the reply, keeping the slow work
 * outside the session's lock. The merge either splices the bars in directly or works on a staging
 * copy, replays the live events that arrived meanwhile and swaps the result in if the session has
 * not changed otherwise. Its page is then encoded without the lock, and the last step locks again
 * to update the fetch metadata and assemble the packet. The prefix flag, decided in the merge,
 * travels through all three and tells whether the page holds just the new bars or the whole
 * series.
 */
#include "nuvor_desktop/chart/earlier.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "kx_datahub/hub.hpp"
#include "nuvor_desktop/chart/indicator_columns.hpp"
#include "nuvor_desktop/chart/staging.hpp"

namespace nuvor_desktop::chart {

using kx_model::Bar;

namespace {

// Gives the staging copy, once the page is in front, the VWAP seed of its new first bar and the
// benchmark entries that reach back to it: its VWAP and relative-strength indicators are built
// again over them (relative strength keeps its tail cell) and the columns rebuilt.
void reseed_inputs(ChartSession& staging, const std::optional<kx_math::VwapSeed>& seed,
                   BenchmarkMap benchmarks) {
    staging.vwap_seed = seed;
    // Entries are moved out of this function's own copy of the map. The merge keeps its map
    // intact, because it may have to stage again. Symbols not in the map keep the entry they had.
    for (auto& [symbol, entry] : benchmarks)
        staging.benchmarks.insert_or_assign(symbol, std::move(entry));
    const kx_model::Market market = staging.symbol ? staging.symbol->market() : kx_model::Market::Crypto;
    bool rebuilt = false;
    for (auto& indicator : staging.indicators) {
        const auto& spec = indicator.session().spec();
        const auto tag = spec.kind().tag;
        if (tag != kx_math::IndicatorKindTag::Vwap && tag != kx_math::IndicatorKindTag::Rs)
            continue;
        auto built = build_indicator_for_session(spec, market, seed, staging.symbol, staging.bars,
                                                 staging.benchmarks, staging.benchmark_tails);
        // An indicator that cannot be built again stays as it was.
        if (built) {
            indicator = ChartIndicator(std::move(*built));
            rebuilt = true;
        }
    }
    if (rebuilt)
        rebuild_indicator_columns(staging);
}

// The session still shows the series the page was fetched for, starting at `before`.
bool still_starts_at(const ChartSession& s, std::uint64_t load_id, std::int64_t before) {
    // The time check also turns away a page that was already merged: after the first merge the
    // series starts earlier than `before`.
    return s.load_id == load_id && !s.bars.empty() && s.bars.front().time == before;
}

// (index into the raw bars, repaired volume) for every boundary minute whose stored volume
// differs bit for bit.
std::vector<std::pair<std::size_t, double>> volume_corrections(const std::vector<Bar>& raw,
                                                               std::span<const Bar> boundary) {
    // The binary search needs the raw bars in ascending time. Boundary minutes that the session
    // does not hold are skipped.
    std::vector<std::pair<std::size_t, double>> out;
    for (const Bar& b : boundary) {
        const auto it = std::lower_bound(raw.begin(), raw.end(), b.time,
                                         [](const Bar& r, std::int64_t t) { return r.time < t; });
        // Comparing bits makes a NaN equal to the same NaN, so it is not reported as a change
        // again and again.
        if (it != raw.end() && it->time == b.time &&
            std::bit_cast<std::uint64_t>(it->volume) != std::bit_cast<std::uint64_t>(b.volume))
            out.emplace_back(static_cast<std::size_t>(it - raw.begin()), b.volume);
    }
    return out;
}

// Tells whether prepending may change the prices of bars already held. If so, the direct splice in
// merge_earlier_page is ruled out.
bool merge_adjusts(const EarlierMerge& m) {
    return m.adjustment != kx_model::AdjustmentMode::None && m.market != kx_model::Market::Crypto &&
           (!m.corporate_actions.empty() || m.daily_reference);
}

// Lost means that events were dropped before they could be replayed, so the staging copy can no
// longer catch up and must be taken again.
enum class Replay { Done, Lost };

// Applies to the staging every live event the session applied since the copy was taken.
Replay replay_backfill(StagedSession& staged) {
    for (;;) {
        auto next = staged.events.try_recv();
        if (!next)
            return Replay::Done;
        // A lagging receiver has missed events. Any other error means that no more will come,
        // which counts as caught up.
        if (!next->has_value())
            return next->error().kind == kx_datahub::rt::BroadcastError::Kind::Lagged ? Replay::Lost
                                                                                      : Replay::Done;
        (void)staged.staging.apply_market_event(next->value());
    }
}

} // namespace

// Has three outcomes: a page, an empty optional when there is nothing to add or the session has
// moved on, and an error when the attempts run out or the indicator patch fails. In the last two
// the session keeps its bars as they were.
tl::expected<std::optional<chart_page::Page>, std::string> merge_earlier_page(const ChartSessions& sessions,
                                                                              EarlierMerge merge) {
    using Result = tl::expected<std::optional<chart_page::Page>, std::string>;
    int restages = 0;
    // Each turn is a full attempt with a new copy. The merge's inputs are read and not used up, so
    // they serve again.
    for (;;) {
        // Declared before the lock: what it holds at the end is freed after the lock is released.
        StagingRoom room = StagingRoom::for_bars(merge.held + merge.page.size() + kBackfillCapacity);
        auto handle = sessions.pane_handle(merge.key);
        if (!handle)
            return Result(std::nullopt);
        std::unique_lock lock((*handle)->mu);
        ChartSession& session = (*handle)->session;
        if (!still_starts_at(session, merge.load_id, merge.before))
            return Result(std::nullopt);
        const auto corrections = volume_corrections(session.raw_bars, merge.boundary);

        // The direct way, taken when nothing that is already held has to change: no repaired
        // volumes, no indicators to compute and no prices to adjust. The reply can then be the new
        // bars alone, which needs the page flag.
        if (merge.page_flag && corrections.empty() && session.indicators.empty() && !merge_adjusts(merge)) {
            // Bars at or after `before` are cut off, since the session already holds that range.
            // The search relies on the page being in ascending time.
            const auto older = std::lower_bound(merge.page.begin(), merge.page.end(), merge.before,
                                                [](const Bar& b, std::int64_t t) { return b.time < t; });
            if (older == merge.page.begin())
                return Result(std::nullopt);
            room.bars.assign(merge.page.begin(), older);
            room.bars.insert(room.bars.end(), session.bars.begin(), session.bars.end());
            room.raw_bars.assign(merge.page.begin(), older);
            room.raw_bars.insert(room.raw_bars.end(), session.raw_bars.begin(), session.raw_bars.end());
            std::swap(session.bars, room.bars);
            std::swap(session.raw_bars, room.raw_bars);
            // Makes another merge that is working on a staging copy notice the change and stage
            // again.
            ++session.history_revision;
            chart_page::Page page{
                {merge.page.begin(), older}, {}, session.market_revision, kx_model::kPageFlagPrefix};
            return Result(std::move(page));
        }

        StagedSession staged = stage_backfill(session, std::move(room));
        ChartSession& staging = staged.staging;
        // Must happen before the page is prepended, which would shift every index. One index
        // serves both lists, so they have to run in parallel.
        for (const auto& [index, volume] : corrections) {
            staging.bars[index].volume = volume;
            staging.raw_bars[index].volume = volume;
        }
        // Remembered so that changes made while the lock is released can be detected. The
        // reference is kept as a bare pointer and only compared, never followed.
        const std::uint64_t history_revision = session.history_revision;
        const std::uint64_t indicator_revision = session.indicator_revision;
        const auto* reference = session.daily_reference.get();
        lock.unlock();

        // A reference the session already has wins over the one that came with the page.
        if (!staging.daily_reference && merge.daily_reference)
            staging.daily_reference = merge.daily_reference;
        const std::size_t n = prepend_older_raw_bars(staging, merge.page, merge.market, merge.adjustment,
                                                     merge.corporate_actions);
        if (n == 0)
            return Result(std::nullopt);
        // The seed of the old first bar would count the prepended bars of its day twice, and the
        // benchmarks must reach the new first bar.
        reseed_inputs(staging, merge.vwap_seed, merge.benchmarks);

        // A reload or a close of the chart replaced or dropped the session meanwhile.
        if (auto again = sessions.pane_handle(merge.key); !again || *again != *handle)
            return Result(std::nullopt);
        // The staging copy is dropped only after the lock is released again.
        lock.lock();
        if (!still_starts_at(session, merge.load_id, merge.before)) {
            lock.unlock();
            return Result(std::nullopt);
        }
        // The replay stands last, so events are applied only if the cheaper checks pass. It runs
        // under the lock, directly before the swap, so that the copy is current when it takes
        // over.
        if (session.daily_reference.get() != reference || session.history_revision != history_revision ||
            session.indicator_revision != indicator_revision || replay_backfill(staged) == Replay::Lost) {
            lock.unlock();
            // With a limit of 3, the third failed attempt returns the error.
            if (++restages == kMergeAttempts)
                return tl::make_unexpected(std::string(kMergeGaveUp));
            continue;
        }

        bool prefix = false;
        kx_model::PacketBytes indicators;
        if (merge.page_flag) {
            // The new bars alone are enough only if the client's old ones are still right.
            // Repaired volumes rule that out, and so does an adjustment that changed the held
            // bars; the comparison also fails when the lengths differ.
            if (corrections.empty()) {
                prefix = merge.adjustment == kx_model::AdjustmentMode::None ||
                         merge.market == kx_model::Market::Crypto ||
                         std::equal(session.bars.begin(), session.bars.end(), staging.bars.begin() + n,
                                    staging.bars.end());
            }
            // Has to run before the swaps, as it compares the session's old columns with the new
            // ones in the staging copy. A failure here leaves the session untouched.
            auto block = chart_page::indicator_patch(session.indicator_columns, staging.indicator_columns, n,
                                                     staging.bars.size(), prefix, session.market_revision);
            if (!block) {
                lock.unlock();
                return tl::make_unexpected(std::move(block.error()));
            }
            indicators = std::move(*block);
        }

        // Swapped rather than assigned: what the session held goes away with the staging copy,
        // after the lock is released.
        std::swap(session.indicator_columns, staging.indicator_columns);
        std::swap(session.benchmarks, staging.benchmarks);
        std::swap(session.benchmark_tails, staging.benchmark_tails);
        std::swap(session.bars, staging.bars);
        std::swap(session.raw_bars, staging.raw_bars);
        std::swap(session.indicators, staging.indicators);
        std::swap(session.daily_reference, staging.daily_reference);
        session.vwap_seed = staging.vwap_seed;
        session.price_factor = staging.price_factor;
        session.volume_factor = staging.volume_factor;
        ++session.history_revision;

        chart_page::Page page;
        // After the swap session.bars is the merged series, so its first n bars are the new ones.
        // They are copied because the page outlives the lock.
        page.bars = prefix ? std::vector<Bar>(session.bars.begin(), session.bars.begin() + n) : session.bars;
        page.indicators = std::move(indicators);
        page.market_revision = session.market_revision;
        page.flags = prefix ? kx_model::kPageFlagPrefix : 0;
        lock.unlock();
        return Result(std::move(page));
    }
}

// Works on the page alone and takes no session lock, so encoding and compressing do not hold up
// live updates.
FinishedPage finish_earlier_page(chart_page::Page page, const kx_datahub::UnifiedDataHub& hub,
                                 const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                 bool accept_compression) {
    FinishedPage out;
    out.flags = page.flags;
    out.indicators = std::move(page.indicators);
    if (accept_compression && out.indicators.size() > chart_page::kCompressAbove) {
        auto packed = chart_page::compress(out.indicators);
        // The packed form is used only if it is smaller, and the flag is set only then, so it
        // always matches the bytes.
        if (packed && packed->size() < out.indicators.size()) {
            out.indicators = std::move(*packed);
            out.flags |= kx_model::kPageFlagCompressed;
        }
    }
    // The band indexes count from the page's first bar. For a prefix page, reply_earlier_page
    // later shifts the held bands behind them.
    out.session_bands = hub.session_bands(symbol, tf, page.bars);
    // A KXB1 block of a page cannot outgrow its 32-bit count: pages hold at most 50,000 bars.
    out.bars_block = std::move(*kx_model::encode_bar_snapshot(page.bars, page.market_revision));
    out.bar_count = page.bars.size();
    return out;
}

namespace {

// The page's bands, then the session's earlier bands moved behind the page's bars; an earlier
// band that continues the last one of the same kind is joined to it.
std::vector<kx_model::SessionBand> prefixed_bands(std::vector<kx_model::SessionBand> bands,
                                                  const std::vector<kx_model::SessionBand>& held,
                                                  std::size_t shift) {
    // Ends are inclusive. With 100 new bars, a held band 0 to 20 becomes 100 to 120; if the page's
    // last band is 60 to 99 and of the same kind, the two become one band from 60 to 120.
    for (kx_model::SessionBand band : held) {
        band.start_index += shift;
        band.end_index += shift;
        if (!bands.empty() && bands.back().kind == band.kind &&
            bands.back().end_index + 1 == band.start_index)
            bands.back().end_index = band.end_index;
        else
            bands.push_back(band);
    }
    return bands;
}

} // namespace

tl::expected<kx_model::PacketBytes, std::string>
reply_earlier_page(const ChartSessions& sessions, std::string_view key, std::uint64_t load_id,
                   std::int64_t before, bool page_flag, std::string_view provider, bool from_cache,
                   FinishedPage finished, const ReportSource& reports) {
    auto handle = sessions.pane_handle(key);
    if (!handle)
        return chart_page::empty(page_flag, kx_model::kPageReasonNoSession);
    std::lock_guard lock((*handle)->mu);
    ChartSession& session = (*handle)->session;
    // The chart was loaded again since the merge, so the page belongs to a series that is no
    // longer shown.
    if (session.load_id != load_id)
        return chart_page::empty(page_flag, kx_model::kPageReasonNoSession);

    const bool prefix = (finished.flags & kx_model::kPageFlagPrefix) != 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // For a prefix, only the time before the old first bar is reported anew: with `before` at
    // 600,000 the range ends at 599,999. The lowest value is kept as it is because subtracting 1
    // would overflow. Otherwise the range is open and covers the whole series.
    const std::int64_t to =
        prefix ? (before == lowest ? lowest : before - 1) : std::numeric_limits<std::int64_t>::max();
    auto reported =
        session_volume_reports(session, reports.minute_volume_verified, reports.closed_minutes, lowest, to);
    if (session.fetch_meta) {
        BarFetchMeta& meta = *session.fetch_meta;
        if (prefix) {
            // Fills in the other half: entries from `before` onwards are carried over, so the two
            // ranges do not overlap.
            for (const auto& entry : meta.reported_volumes) {
                if (entry.first >= before)
                    reported.push_back(entry);
            }
            meta.session_bands =
                prefixed_bands(std::move(finished.session_bands), meta.session_bands, finished.bar_count);
        } else {
            // The page was the whole series, so its bands replace the held ones without a shift.
            meta.session_bands = std::move(finished.session_bands);
        }
        meta.reported_volumes = std::move(reported);
        meta.from_cache = from_cache;
        meta.provider_id = std::string(provider_id_of(provider));
    }
    // Without the page flag the merge never marks a prefix, so this block holds the full series.
    // The metadata above is updated in either case.
    if (!page_flag)
        return std::move(finished.bars_block);
    // Points into the session, which is valid because the lock is held until the packet is built.
    const BarFetchMeta* meta = session.fetch_meta ? &*session.fetch_meta : nullptr;
    return chart_page::packet(finished.bars_block, finished.indicators, finished.flags, before,
                              kx_model::kPageReasonOrdinary, meta);
}

} // namespace nuvor_desktop::chart
