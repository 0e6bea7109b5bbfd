/*
 * Supplies the bars of a benchmark symbol for a chart, from a cached entry if it still fits and
 * from the data hub otherwise. Both ways end in paging backwards until the bars reach the chart's
 * first bar or the history or page limit stops them. An entry holds raw bars beside adjusted ones:
 * older pages go in front of the raw bars, and the adjusted ones are then derived again from the
 * whole raw series. The entry therefore also carries its timeframe, adjustment mode and corporate
 * data, which must be set before it is extended.
 */
#include "nuvor_desktop/chart/benchmark.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/adjustment.hpp"
#include "nuvor_desktop/diagnostics.hpp"

namespace nuvor_desktop::chart {

namespace rt = kx_datahub::rt;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::Market;
using kx_model::Timeframe;

namespace {

constexpr std::int64_t kMinuteMs = 60'000;

// 1s, or a custom timeframe shorter than a minute: the charts that 1m bars can serve.
bool sub_minute(Timeframe tf) noexcept {
    return tf == Timeframe::S1 || (tf.is_custom() && tf.duration_ms() < kMinuteMs);
}

// Matches the fallback list in load_benchmark_entry, so that an entry loaded through a fallback
// can be reused for the same chart. A 5m entry does not serve a 1m chart, but a daily one serves
// every chart. Change the two together.
bool compatible(Timeframe entry, Timeframe chart) noexcept {
    return entry == chart || entry == Timeframe::D1 || (entry == Timeframe::M1 && sub_minute(chart));
}

// Overflow needs both operands on the same side of zero, so the sign of b alone tells which limit
// was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

bool adjusts(const kx_model::SymbolId& benchmark, AdjustmentMode adjustment) noexcept {
    return adjustment != AdjustmentMode::None && benchmark.market() != Market::Crypto;
}

// Starts from the raw bars each time, as adjusting bars that are already adjusted would apply the
// factors twice. The daily reference takes precedence over the corporate actions; with neither,
// the raw bars are returned as they are.
std::vector<Bar> adjusted_bars(const kx_model::SymbolId& benchmark, const BenchmarkCacheEntry& entry) {
    if (!adjusts(benchmark, entry.adjustment))
        return entry.raw_bars;
    if (entry.daily_reference)
        return entry.daily_reference->adjusted(entry.raw_bars, entry.timeframe, benchmark.market(),
                                               entry.adjustment);
    if (!entry.corporate_actions.empty())
        return kx_math::apply_adjustment(entry.raw_bars, entry.corporate_actions, entry.adjustment);
    return entry.raw_bars;
}

} // namespace

AdjustmentMode benchmark_adjustment(const kx_model::SymbolId& benchmark, std::optional<Market> chart_market,
                                    AdjustmentMode chart_adjustment) noexcept {
    if (benchmark.market() == Market::Crypto)
        return AdjustmentMode::None;
    // The chart's own mode is not consulted when its market is unknown or crypto; the benchmark
    // then gets Qfq.
    if (!chart_market || *chart_market == Market::Crypto)
        return AdjustmentMode::Qfq;
    return chart_adjustment;
}

bool benchmark_entry_reusable(const BenchmarkCacheEntry& entry, Timeframe chart_timeframe,
                              AdjustmentMode adjustment, std::int64_t chart_last) noexcept {
    if (!compatible(entry.timeframe, chart_timeframe) || entry.adjustment != adjustment || entry.bars.empty())
        return false;
    // The entry may lag the chart by two of its own bars: 1m bars ending at 600,000 ms serve a
    // chart whose last bar is at 720,000 ms or earlier. The start is not checked here, since the
    // caller can extend it.
    const std::int64_t twice = saturating_add(entry.timeframe.duration_ms(), entry.timeframe.duration_ms());
    return saturating_add(entry.bars.back().time, twice) >= chart_last;
}

// The entry is held by reference across suspensions, so the caller must keep it alive and await
// the task before using it. Nothing reports whether the target was reached: the page limit can end
// the loop earlier.
rt::Task<void> extend_benchmark_earlier(std::shared_ptr<kx_datahub::UnifiedDataHub> hub,
                                        kx_model::SymbolId benchmark, BenchmarkCacheEntry& entry,
                                        std::int64_t target) {
    for (int page = 0; page < kBenchmarkExtendPages; ++page) {
        if (entry.history_exhausted || entry.bars.empty() || entry.bars.front().time <= target)
            co_return;
        const std::int64_t end =
            entry.raw_bars.empty() ? entry.bars.front().time : entry.raw_bars.front().time;
        auto reading = hub->history_page_before(benchmark, entry.timeframe, end, kBenchmarkPageBars,
                                                entry.adjustment, kx_datahub::RequestPriority::Foreground);
        auto read = co_await std::move(reading);
        if (!read) {
            // A failed read ends paging for this entry for good, including when it is reused from
            // the cache.
            entry.history_exhausted = true;
            co_return;
        }
        std::vector<Bar> older;
        older.reserve(read->bars.size());
        // Strictly before the first held bar, so a page that overlaps adds no duplicates.
        std::copy_if(read->bars.begin(), read->bars.end(), std::back_inserter(older),
                     [end](const Bar& b) { return b.time < end; });
        // std::unique removes only neighbours, so equal times must be brought together first. The
        // stable sort makes the first one delivered survive.
        std::stable_sort(older.begin(), older.end(),
                         [](const Bar& a, const Bar& b) { return a.time < b.time; });
        older.erase(std::unique(older.begin(), older.end(),
                                [](const Bar& a, const Bar& b) { return a.time == b.time; }),
                    older.end());
        // With nothing older gained, the next request would have the same end time and bring the
        // same page.
        if (older.empty()) {
            entry.history_exhausted = true;
            co_return;
        }
        older.insert(older.end(), entry.raw_bars.begin(), entry.raw_bars.end());
        entry.raw_bars = std::move(older);
        entry.bars = adjusted_bars(benchmark, entry);
    }
}

rt::Task<std::optional<BenchmarkCacheEntry>>
load_benchmark_entry(std::shared_ptr<kx_datahub::UnifiedDataHub> hub, kx_model::SymbolId benchmark,
                     Timeframe chart_timeframe, AdjustmentMode adjustment,
                     std::optional<BenchmarkCacheEntry> cached, std::int64_t chart_first,
                     std::int64_t chart_last, std::size_t chart_bar_count) {
    if (cached && benchmark_entry_reusable(*cached, chart_timeframe, adjustment, chart_last)) {
        BenchmarkCacheEntry entry = std::move(*cached);
        if (!entry.bars.empty() && entry.bars.front().time > chart_first && !entry.history_exhausted) {
            auto extending = extend_benchmark_earlier(hub, benchmark, entry, chart_first);
            co_await std::move(extending);
        }
        co_return entry;
    }
    // A 1s chart tries 1s, 1m and then daily; a 5m chart tries 5m and then daily; a daily chart
    // has no fallback.
    std::vector<Timeframe> timeframes{chart_timeframe};
    if (sub_minute(chart_timeframe))
        timeframes.push_back(Timeframe::M1);
    if (chart_timeframe != Timeframe::D1)
        timeframes.push_back(Timeframe::D1);
    // A chart of 120 bars asks for 500, and one of 25,000 asks for 10,000.
    const auto page = static_cast<std::uint32_t>(std::clamp<std::size_t>(chart_bar_count, 500, 10000));

    for (const Timeframe tf : timeframes) {
        auto fetching = hub->fetch_bars(benchmark, tf, page, adjustment, false);
        auto fetched = co_await std::move(fetching);
        if (!fetched) {
            // Only an unsupported timeframe leads to the next choice. Other errors end the load,
            // since a coarser timeframe is not a remedy for them.
            if (fetched.error().kind() == kx_datahub::DataHubError::Kind::UnsupportedTimeframe)
                continue;
            diag_prefixed("[kx-rs] ", fmt::format("benchmark {} ({}) load failed: {}", benchmark.canonical(),
                                                  tf.as_str(), fetched.error().message()));
            co_return std::nullopt;
        }
        BenchmarkCacheEntry entry;
        if (adjusts(benchmark, adjustment)) {
            // The load blocks, so it runs off the coroutine's thread, with its own copies of the
            // hub pointer and symbol. If it fails, the bars are still used, with no corporate
            // actions.
            auto loading =
                rt::spawn_blocking([hub, benchmark] { return hub->load_corporate_actions(benchmark); });
            auto loaded = co_await std::move(loading);
            if (loaded)
                entry.corporate_actions = std::move(*loaded);
        }
        entry.bars = std::move(fetched->bars);
        entry.raw_bars = std::move(fetched->raw_bars);
        entry.timeframe = tf;
        entry.daily_reference = std::move(fetched->reference);
        entry.adjustment = adjustment;
        if (!entry.bars.empty() && entry.bars.front().time > chart_first) {
            auto extending = extend_benchmark_earlier(hub, benchmark, entry, chart_first);
            co_await std::move(extending);
        }
        co_return entry;
    }
    co_return std::nullopt;
}

} // namespace nuvor_desktop::chart
