// Live gap repair: the closed bars between a pump's last bar and a live bar, fetched from the
// provider under one flight per range, checked for continuity and merged into the store.

#include "history/pool.hpp"
#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/budget.hpp"
#include "kx_datahub/history/flight.hpp"
#include "kx_datahub/history/gaps.hpp"
#include "kx_datahub/hub/live_service.hpp"

#include <algorithm>

namespace kx_datahub {
namespace {

using history::detail::saturating_sub;
using kx_model::Bar;

// Caps the page size in both branches of repair_range, however large a page the adapter reports.
constexpr std::uint32_t max_repair_page = 1000;

DataHubError incomplete(std::string what) {
    return DataHubError::incomplete_history(std::move(what));
}

} // namespace

// Callers asking for the same range share one run of repair_range through its RepairCell. The key
// holds from_closed as well as the two times, because that flag decides whether the bar at `from`
// is part of the result. The local `cell` pointer keeps the cell alive across the await, and the
// captured `self` keeps the service alive for the work.
rt::Task<HubResult<std::vector<Bar>>>
LiveService::recover_closed_range(AdapterPtr adapter, kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                  std::int64_t from, bool from_closed, std::int64_t to) {
    std::shared_ptr<RepairCell> cell =
        repair_cell(RepairKey{std::string(adapter->cache_id()), symbol, tf, from, from_closed, to});
    auto self = shared();
    auto op = cell->get_or_init([self, adapter, symbol, tf, from, from_closed, to] {
        return self->repair_range(adapter, symbol, tf, from, from_closed, to);
    });
    co_return co_await std::move(op);
}

// Recovers the closed bars from `from` up to but not including `to`, leaving out the bar at `from`
// when from_closed says it is already final. Crypto is paged forwards and each page must be
// gapless; other markets are paged backwards and their holes are judged afterwards. Any doubt
// about continuity ends in an incomplete-history error before the store is touched. On success the
// bars returned are those the merge gives back.
rt::Task<HubResult<std::vector<Bar>>> LiveService::repair_range(AdapterPtr adapter, kx_model::SymbolId symbol,
                                                                kx_model::Timeframe tf, std::int64_t from,
                                                                bool from_closed, std::int64_t to) {
    // Read before the first request, so the time handed to the merge is not later than any of the
    // data fetched.
    const std::int64_t observed_at = clock_->now_utc_ms();
    std::vector<Bar> accumulated;
    kx_storage::NextOpenPairs next_opens;
    if (symbol.market() == kx_model::Market::Crypto) {
        // With one-minute bars, `from` 12:00 and `to` 12:03, a closed start asks for 12:01 and
        // 12:02, an open one for 12:00 as well.
        std::int64_t start = from_closed ? next_bar_time(from, tf) : from;
        const std::int64_t end = to;
        // The floor of 1 matters because page_end with a count of 0 returns its start, which would
        // make the request range empty.
        const std::uint32_t page = std::max<std::uint32_t>(
            std::min(adapter->capabilities().max_bars_per_request, max_repair_page), 1);
        while (start < end) {
            // page_end is exclusive, hence the minus one. From 12:00 with `end` at 12:05 and a
            // page of 1000 one-minute bars, the request ends one millisecond before 12:05.
            BarRequest request{symbol, tf, page, start, hub::page_end(start, end, tf, page) - 1};
            auto fetching = run_budgeted(limiters_, adapter, RequestPriority::Foreground,
                                         adapter->history_observation(std::move(request)));
            HubResult<ObservedHistory> observed = co_await std::move(fetching);
            if (!observed) {
                co_return hub_error(std::move(observed.error()));
            }
            std::vector<Bar> bars = std::move(observed->bars);
            history::closed_before_live(bars, start, end, observed->complete_flags);
            history::sort_dedupe(bars);
            // The first bar must sit exactly on `start` and the rest must follow without a hole,
            // so a page cannot hide a missing candle at its head or inside.
            if (bars.empty() || bars.front().time != start || !history::consecutive_bars(bars, tf) ||
                !std::all_of(bars.begin(), bars.end(), [](const Bar& b) { return b.valid_ohlcv(); })) {
                co_return hub_error(incomplete("Missing candles during gap repair"));
            }
            // A short page is accepted: the next request starts right after the last bar received.
            // Since the page began at `start`, this moves forward by at least one bar and the loop
            // ends.
            start = next_bar_time(bars.back().time, tf);
            accumulated.insert(accumulated.end(), bars.begin(), bars.end());
        }
    } else {
        // Here paging runs backwards from just before the live bar, as session breaks keep the bar
        // times from following a plain grid.
        std::int64_t cursor = to - 1;
        const std::int64_t duration = std::max<std::int64_t>(tf.duration_ms(), 1);
        // An upper estimate of the bars needed, at least 2. For five-minute bars from 10:00 to
        // 10:30 it is 30 / 5 + 1 = 7, so a short gap does not request a full page.
        const std::int64_t span = std::max<std::int64_t>(saturating_sub(to, from) / duration + 1, 2);
        const auto limit = static_cast<std::uint32_t>(std::min<std::int64_t>(
            std::min<std::int64_t>(std::max<std::uint32_t>(adapter->history_page_size(tf), 2), span),
            max_repair_page));
        while (cursor >= from) {
            BarRequest request{symbol, tf, limit, std::nullopt, cursor};
            auto fetching = run_budgeted(limiters_, adapter, RequestPriority::Foreground,
                                         adapter->history_observation(std::move(request)));
            HubResult<ObservedHistory> observed = co_await std::move(fetching);
            if (!observed) {
                co_return hub_error(std::move(observed.error()));
            }
            std::vector<Bar> kept;
            for (const Bar& b : observed->bars) {
                // A bar without a flag counts as complete; an explicit false is what marks it as
                // still open.
                auto flag = observed->complete_flags.find(b.time);
                const bool open = flag != observed->complete_flags.end() && !flag->second;
                if (b.time <= cursor && b.valid_ohlcv() && !open) {
                    kept.push_back(b);
                }
            }
            // Without a usable bar the cursor could not move, and the same request would repeat
            // forever.
            if (kept.empty()) {
                co_return hub_error(incomplete("Equity history unavailable during gap repair"));
            }
            // Bars at or before `from` are not collected but still count here, as they prove the
            // history reaches back far enough. With a closed `from` of 10:00 and bars 09:55, 10:00
            // and 10:05, just 10:05 is kept and 09:55 ends the paging.
            std::int64_t earliest = kept.front().time;
            for (const Bar& b : kept) {
                earliest = std::min(earliest, b.time);
                if (b.time > from || (b.time == from && !from_closed)) {
                    accumulated.push_back(b);
                }
            }
            if (earliest <= from) {
                break;
            }
            cursor = earliest - 1;
        }
        history::sort_dedupe(accumulated);
        // The caller holds an unfinished version of the bar at `from`, so its final version has to
        // be among the results.
        if (!from_closed && (accumulated.empty() || accumulated.front().time != from)) {
            co_return hub_error(incomplete("Unconfirmed equity candle missing from gap repair"));
        }
        std::vector<std::int64_t> boundaries;
        for (const Bar& b : accumulated) {
            boundaries.push_back(b.time);
        }
        if (is_intraday(tf)) {
            const SessionCalendar sessions =
                adapter->observed_sessions(symbol, from, to).value_or(SessionCalendar{});
            // When the adapter delivers no extended-hours bars, a hole lying in those hours alone
            // is expected and accepted.
            const bool extended_closed = !adapter->traits().includes_extended_bars;
            // Adding `to` also checks the step from the last recovered bar to the live one, and
            // the whole range when nothing was recovered.
            boundaries.push_back(to);
            std::int64_t prev = from;
            for (std::int64_t b : boundaries) {
                // A step of one bar needs no verdict. With five-minute bars, 10:00 to 10:05 passes
                // at once, while 10:00 to 10:15 is put to equity_gap.
                if (b > next_bar_time(prev, tf)) {
                    const auto verdict = history::equity_gap(*adapter, symbol, tf, prev, b, sessions);
                    const bool accepted = verdict == history::GapVerdict::Linked ||
                                          (extended_closed && verdict == history::GapVerdict::ExtendedOnly);
                    if (!accepted) {
                        co_return hub_error(incomplete("Equity candle continuity could not be verified"));
                    }
                }
                prev = b;
            }
        } else if (tf == kx_model::Timeframe::D1) {
            if (to > from) {
                boundaries.push_back(to);
            }
            std::int64_t prev = from;
            for (std::int64_t b : boundaries) {
                if (b <= from) {
                    continue;
                }
                if (!history::verified_daily_link(*adapter, symbol, prev, b)) {
                    co_return hub_error(incomplete(fmt::format("Daily candle gap after {}", prev)));
                }
                // Verified links that skip calendar time are handed to the store. If next_bar_time
                // gives Saturday for a Friday bar and the next bar is Monday's, the pair (Friday,
                // Monday) is recorded.
                if (b != next_bar_time(prev, tf)) {
                    next_opens.emplace_back(prev, b);
                }
                prev = b;
            }
        }
    }
    // Runs on the pool to keep store work off the coroutine's executor. `accumulated` and
    // `next_opens` are moved into the closure and must not be read after this point.
    auto merging = history::detail::on_pool([store = store_, cache_id = std::string(adapter->cache_id()),
                                             symbol, tf, accumulated = std::move(accumulated), to,
                                             next_opens = std::move(next_opens), observed_at] {
        return store->merge_history_page(cache_id, symbol, tf, accumulated, to, next_opens, {}, observed_at);
    });
    auto merged = co_await std::move(merging);
    if (!merged) {
        co_return hub_error(std::move(merged.error()));
    }
    std::vector<Bar> out;
    out.reserve(merged->size());
    for (const kx_storage::MergedBar& m : *merged) {
        out.push_back(m.bar);
    }
    co_return out;
}

} // namespace kx_datahub
