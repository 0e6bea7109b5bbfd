// The hub's bar fetch: cache first when the cached tail can be trusted, otherwise one shared
// provider request; the adjusted cache load and the headless warm-up built on it.

#include "kx_datahub/history/fetch.hpp"
#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/history/gaps.hpp"
#include "kx_datahub/hub/history_service.hpp"
#include "kx_math/adjustment.hpp"
#include "pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace kx_datahub {

// Cuts at the first '@', so "abc@x" gives "abc"; without one, find returns npos and the whole id
// comes back. The result points into the argument's memory and must not outlive it.
std::string_view history::served_provider_id(std::string_view served_cache_id) noexcept {
    return served_cache_id.substr(0, served_cache_id.find('@'));
}

namespace {

using history::FetchBarsOutcome;
using history::FetchMode;
using history::detail::as_hub_result;
using history::detail::i64_min;
using history::detail::on_pool;
using history::detail::saturating_sub;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::Market;
using kx_model::Timeframe;

constexpr std::uint32_t max_fetch = 50'000;
// Upper bound for the number of cached bars that a fetch needs before it may be served from the
// cache.
constexpr std::uint32_t threshold_cap = 50;
// One millisecond short of a day. The age is tested with >, so a reference counts as out of date
// from exactly 24 hours on.
constexpr std::int64_t fresh_reference_ms = 86'399'999;
constexpr std::uint32_t warm_target = 5000;

// A limit of 0 becomes 1, and anything above 50,000 becomes 50,000.
std::uint32_t clamp_limit(std::uint32_t limit) {
    return std::clamp<std::uint32_t>(limit, 1, max_fetch);
}

// The cache id up to and including its last "|" when the text after it is a YYYY-MM-DD date.
std::optional<std::string> dated_basis_prefix(std::string_view cache_id) {
    const auto bar = cache_id.rfind('|');
    if (bar == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view date = cache_id.substr(bar + 1);
    if (date.size() != 10) {
        return std::nullopt;
    }
    // Only the shape is tested: dashes at positions 4 and 7, digits elsewhere. Month and day
    // ranges are not looked at.
    for (std::size_t i = 0; i < date.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        const char c = date[i];
        // isdigit is undefined for negative values other than EOF, which a plain char can hold,
        // hence the cast.
        if (dash ? c != '-' : !std::isdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    return std::string(cache_id.substr(0, bar + 1));
}

// Compares the cached run with the store's closed bars. One differing field is enough to send the
// fetch to the provider.
bool same_bar(const Bar& a, const Bar& b) {
    // Plain comparisons: a NaN equals nothing, not even another NaN.
    return a.time == b.time && a.open == b.open && a.high == b.high && a.low == b.low && a.close == b.close &&
           a.volume == b.volume;
}

// A daily reference already holds its own actions and factors, so the actions argument counts only
// when there is no reference; the adjustment is then worked out from the raw bars themselves.
std::vector<Bar> adjust(const std::shared_ptr<const DailyReference>& reference, const std::vector<Bar>& raw,
                        Timeframe tf, Market market, const std::vector<kx_model::CorporateAction>& actions,
                        AdjustmentMode mode) {
    if (reference) {
        return reference->adjusted(raw, tf, market, mode);
    }
    return kx_math::apply_adjustment(raw, actions, mode);
}

} // namespace

// What the hub holds of the symbol for judging a cached run: its daily reference and the
// sessions it stored, which an adapter that has just started does not know yet.
history::HeldHistory HistoryService::held_history(const ProviderAdapter& adapter,
                                                  const kx_model::SymbolId& symbol,
                                                  const DailyReference* reference) const {
    // The callback holds adapter and symbol by reference, and the struct holds a plain pointer to
    // the daily reference, so all three must outlive the returned value.
    return history::HeldHistory{reference, [this, &adapter, &symbol](std::int64_t from, std::int64_t to) {
                                    return session_calendar_for(adapter, symbol, from, to);
                                }};
}

namespace {

// Runs detached, so the shared_ptr parameter keeps the hub alive until the sync ends. Nobody waits
// for the outcome, and an error is dropped.
rt::Task<void> background_delta(std::shared_ptr<HistoryService> hub, kx_model::SymbolId symbol, Timeframe tf,
                                std::int64_t from, AdjustmentMode adjustment) {
    auto sync = hub->sync_delta_for(std::move(symbol), tf, from, adjustment);
    (void)co_await std::move(sync);
}

// The warm-up's re-read of the adjusted cache, on the blocking pool.
rt::Task<HubResult<FetchBarsOutcome>> reload_from_cache(std::shared_ptr<HistoryService> hub,
                                                        kx_model::SymbolId symbol, Timeframe tf,
                                                        AdjustmentMode adjustment) {
    // Asks for warm_target bars however many the first fetch returned, so bars added since then
    // are picked up.
    auto read = on_pool([hub, symbol, tf, adjustment] {
        return hub->load_adjusted_from_cache(symbol, tf, warm_target, adjustment);
    });
    co_return co_await std::move(read);
}

// The session bands of the bars. They read the sessions the hub stored, so they are worked out
// on the blocking pool, over a copy of the bars that a cancelled fetch cannot take away; bars
// that can have none (daily and longer, crypto) need no trip there.
rt::Task<HubResult<std::vector<kx_model::SessionBand>>> bands_on_pool(std::shared_ptr<HistoryService> hub,
                                                                      AdapterPtr adapter,
                                                                      kx_model::SymbolId symbol, Timeframe tf,
                                                                      std::vector<Bar> bars) {
    if (bars.empty() || !HistoryService::has_session_bands(symbol, tf)) {
        co_return std::vector<kx_model::SessionBand>{};
    }
    auto work = on_pool([hub, adapter, symbol, tf,
                         bars = std::move(bars)]() -> HubResult<std::vector<kx_model::SessionBand>> {
        return hub->bands_for(*adapter, symbol, tf, bars);
    });
    co_return co_await std::move(work);
}

} // namespace

// In Exact mode a failed provider request is reported as an error, with no fallback to stored
// bars.
rt::Task<HubResult<FetchBarsOutcome>> HistoryService::fetch_bars(kx_model::SymbolId symbol, Timeframe tf,
                                                                 std::uint32_t limit,
                                                                 AdjustmentMode adjustment,
                                                                 bool force_refresh) {
    return fetch_bars_inner(std::move(symbol), tf, limit, adjustment, FetchMode::Exact, force_refresh);
}

// InitialChart mode lets the adapter choose how many bars to load and, outside crypto, may answer
// with stored bars when the provider cannot be reached.
rt::Task<HubResult<FetchBarsOutcome>> HistoryService::fetch_initial_bars(kx_model::SymbolId symbol,
                                                                         Timeframe tf, std::uint32_t limit,
                                                                         AdjustmentMode adjustment,
                                                                         bool force_refresh) {
    return fetch_bars_inner(std::move(symbol), tf, limit, adjustment, FetchMode::InitialChart, force_refresh);
}

// Works in stages: settle the source and sizes, refresh the corporate actions, try the cache, then
// ask the provider. The cache path returns early only if the run passes its checks; if not,
// control falls through to the remote path. Both paths normalize volumes, adjust prices and
// compute session bands in that order, and they return raw and adjusted bars side by side.
rt::Task<HubResult<FetchBarsOutcome>> HistoryService::fetch_bars_inner(kx_model::SymbolId symbol,
                                                                       Timeframe tf, std::uint32_t limit,
                                                                       AdjustmentMode adjustment,
                                                                       FetchMode mode, bool force_refresh) {
    const std::uint32_t clamped = clamp_limit(limit);
    auto resolved = history::detail::checked_source(ctx_, symbol, adjustment, tf);
    if (!resolved) {
        co_return hub_error(std::move(resolved.error()));
    }
    const AdapterPtr adapter = *resolved;
    const bool websocket = adapter->capabilities().supports_websocket;

    // count is the number of bars wanted in the end, page the number asked of the provider in one
    // request. They differ only for an initial chart: a count of 3000 with a page size of 1000
    // requests 1000.
    std::uint32_t count = clamped;
    std::uint32_t page = clamped;
    if (mode == FetchMode::InitialChart) {
        const std::uint32_t n = adapter->initial_chart_limit(tf, clamped);
        // An adapter that answers 0 still gets a count of 1, which keeps count - 1 from wrapping
        // around further down.
        count = n == 0 ? 1 : std::min(n, max_fetch);
        page = std::min(count, adapter->history_page_size(tf));
    }
    const BarRequest request{symbol, tf, page, std::nullopt, std::nullopt};
    // Joined before the cache is read and held to the end, whichever path serves the bars.
    const auto flight = history_flight(*adapter, request, http_priority());
    // Half the wanted count, but at least 1 and at most 50: a count of 60 needs 30 cached bars, a
    // count of 500 needs 50, a count of 1 needs 1.
    const std::size_t threshold =
        std::min<std::uint32_t>(std::max<std::uint32_t>(count / 2, 1), threshold_cap);

    auto refreshing = refresh_actions(adapter, symbol, force_refresh);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) {
        co_return hub_error(std::move(refreshed.error()));
    }
    std::vector<kx_model::CorporateAction> actions = std::move(refreshed->actions);
    std::optional<std::string> notice = std::move(refreshed->notice);
    // This notice together with an empty list means there is nothing to adjust with. The fetch
    // fails here so that raw prices are not passed off as adjusted ones.
    if (adjustment != AdjustmentMode::None && notice == "actions:0" && actions.empty()) {
        co_return hub_error(
            DataHubError::incomplete_history("Corporate actions unavailable for adjusted history"));
    }
    const std::string cache_id(adapter->cache_id());
    const Market market = symbol.market();
    // Pool tasks and the detached sync capture this pointer, so the hub outlives them even if the
    // caller lets go of it.
    auto self = shared();

    // A forced refresh skips the cache entirely and goes straight to the provider.
    if (!force_refresh) {
        auto lookup = daily_reference_async(adapter, symbol);
        auto reference_read = co_await std::move(lookup);
        if (!reference_read) {
            co_return hub_error(std::move(reference_read.error()));
        }
        std::shared_ptr<const DailyReference> reference = std::move(*reference_read);
        // Frames of a day or longer count as long only when a daily reference exists; without one
        // they are handled like the shorter frames.
        const bool long_frame = reference && tf.duration_ms() >= day_ms;
        // An initial chart reads just the newest cached bar first and gets the older ones from
        // cached_history_before; the other cases read the whole run at once.
        const bool tail = mode == FetchMode::InitialChart && !long_frame;

        const std::uint32_t wanted = tail ? 1u : count;
        HubResult<std::vector<Bar>> cached_read;
        if (reads_reference(tf, reference)) {
            // Served by the reference in memory: no trip to the pool.
            cached_read = as_hub_result(cached_raw_bars(cache_id, symbol, tf, wanted, reference));
        } else {
            auto read = on_pool([self, cache_id, symbol, tf, wanted, reference] {
                return self->cached_raw_bars(cache_id, symbol, tf, wanted, reference);
            });
            cached_read = co_await std::move(read);
        }
        // A failed cache read is not reported: the fetch carries on to the provider as if nothing
        // had been cached.
        if (cached_read) {
            std::vector<Bar> cached = std::move(*cached_read);
            bool trusted = true;
            if (tail && !cached.empty()) {
                const Bar newest_bar = cached.back();
                // The newest bar is already in hand, so one fewer is asked for: a count of 300
                // takes up to 299 older bars plus this one.
                auto before = cached_history_before(tf, cache_id, symbol, newest_bar.time, count - 1);
                auto older = co_await std::move(before);
                if (!older) {
                    co_return hub_error(std::move(older.error()));
                }
                cached = std::move(*older);
                cached.push_back(newest_bar);
            } else if (!tail && !long_frame && cached.size() > 1) {
                // Each cached bar except the newest must also be stored as closed, with the same
                // values: 100 cached bars need 99 matching closed ones. A failed read, another
                // number or one differing bar makes the run untrusted.
                auto check = on_pool([store = store_, cache_id, symbol, tf, from = cached.front().time,
                                      to = cached.back().time] {
                    return store->load_closed_bars(cache_id, symbol, tf, from, to);
                });
                auto closed = co_await std::move(check);
                trusted = closed && closed->size() == cached.size() - 1 &&
                          std::equal(closed->begin(), closed->end(), cached.begin(), same_bar);
            }
            if (trusted && !tail && !long_frame) {
                // The sessions the hub stored are read back here, so the check runs on the pool.
                auto check = on_pool([self, adapter, symbol, tf, run = cached, reference] {
                    return history::history_breaks(*adapter, symbol, tf, run, std::nullopt, i64_min,
                                                   self->held_history(*adapter, symbol, reference.get()));
                });
                auto breaks = co_await std::move(check);
                trusted = breaks.has_value();
            }
            // A run that is too short or untrusted is not served. Crypto runs read whole must also
            // pass consecutive_bars.
            const bool serve = trusted && cached.size() >= threshold &&
                               (tail || market != Market::Crypto || history::consecutive_bars(cached, tf));
            if (serve) {
                // Runs on the raw bars before adjust, so the adjusted bars are built from the same
                // volumes that are returned as raw.
                auto repair = normalize_volumes(adapter, symbol, tf, cached, true);
                co_await std::move(repair);
                std::vector<Bar> adjusted = adjust(reference, cached, tf, market, actions, adjustment);
                auto banding = bands_on_pool(self, adapter, symbol, tf, adjusted);
                auto bands = co_await std::move(banding);
                if (!bands) {
                    co_return hub_error(std::move(bands.error()));
                }
                const std::int64_t newest = cached.back().time;
                const std::int64_t now = clock_->now_utc_ms();
                bool pending = false;
                if (long_frame) {
                    // A long bar carries the start of its period and would look old within days,
                    // so freshness is judged by the newest daily bar instead. An empty reference
                    // gives 0 and therefore counts as out of date.
                    const std::int64_t r = reference->bars().empty() ? 0 : reference->bars().back().time;
                    pending = saturating_sub(now, r) > fresh_reference_ms;
                } else {
                    // A five-minute bar stamped 10:00 is due for a sync from 10:05 on.
                    pending = saturating_sub(now, newest) >= tf.duration_ms();
                }
                // The sync is started and not awaited, so the cached bars return at once. With
                // ExactNoSync the caller sees delta_pending and does the sync itself, as
                // warm_headless_history does.
                if (pending && mode != FetchMode::ExactNoSync) {
                    rt::spawn_detached(executor_, background_delta(self, symbol, tf, newest, adjustment));
                }
                co_return FetchBarsOutcome{cache_id,
                                           std::move(adjusted),
                                           std::move(cached),
                                           std::move(*bands),
                                           cache_id,
                                           std::move(notice),
                                           std::move(reference),
                                           true,
                                           pending,
                                           websocket,
                                           adapter->traits().extended_volume_incomplete};
            }
        }
    }

    // Remote path.
    std::string served = cache_id;
    // Set when stored bars stand in for a failed request; it then marks the outcome both as coming
    // from the cache and as awaiting a delta.
    bool stale = false;
    std::vector<Bar> fetched;
    auto remote = remote_history(request, adapter, flight);
    auto remote_bars = co_await std::move(remote);
    if (remote_bars) {
        fetched = std::move(*remote_bars);
    } else {
        const DataHubError& e = remote_bars.error();
        const auto kind = e.kind();
        // Only an unreachable or throttling provider is covered up with stored bars, and only for
        // a non-crypto initial chart. Other kinds, such as a parse error, are returned even then.
        const bool may_fall_back =
            mode == FetchMode::InitialChart && market != Market::Crypto &&
            (kind == DataHubError::Kind::RequestTimedOut || kind == DataHubError::Kind::Network ||
             kind == DataHubError::Kind::RateLimited);
        if (!may_fall_back) {
            co_return hub_error(e);
        }
        // An id that ends in a date names a price basis of that date. The store is asked for a
        // prior basis with the same prefix, and served then names the one the bars come from. If
        // that lookup fails or finds nothing, the current id is tried.
        if (auto prefix = dated_basis_prefix(served)) {
            auto lookup = on_pool([store = store_, prefix = *prefix, symbol, tf] {
                return store->prior_price_basis(prefix, symbol, tf);
            });
            auto prior = co_await std::move(lookup);
            if (prior && *prior) {
                served = **prior;
            }
        }
        auto load = on_pool([store = store_, served, symbol, tf, count] {
            return store->load_bars(served, symbol, tf, count);
        });
        auto stored = co_await std::move(load);
        if (!stored) {
            co_return hub_error(std::move(stored.error()));
        }
        if (stored->empty()) {
            // With nothing stored to show, the caller gets the provider's original error, not an
            // empty chart.
            co_return hub_error(e);
        }
        const Bar newest_bar = stored->back();
        auto before = cached_history_before(tf, served, symbol, newest_bar.time, count - 1);
        auto older = co_await std::move(before);
        if (!older) {
            co_return hub_error(std::move(older.error()));
        }
        fetched = std::move(*older);
        fetched.push_back(newest_bar);
        // Replaces the notice from the actions refresh, and tells the caller how old the shown
        // data is.
        notice = fmt::format("cache:{}", newest_bar.time);
        stale = true;
    }

    // Looked up after the provider request, so the factors do not come from a reference read
    // before it.
    auto lookup = daily_reference_async(adapter, symbol);
    auto reference = co_await std::move(lookup);
    if (!reference) {
        co_return hub_error(std::move(reference.error()));
    }
    auto repair = normalize_volumes(adapter, symbol, tf, fetched, !stale);
    co_await std::move(repair);
    std::vector<Bar> adjusted = adjust(*reference, fetched, tf, market, actions, adjustment);
    auto banding = bands_on_pool(self, adapter, symbol, tf, adjusted);
    auto bands = co_await std::move(banding);
    if (!bands) {
        co_return hub_error(std::move(bands.error()));
    }
    // The adapter's own cache id and the served one are returned separately, because they differ
    // when an earlier price basis supplied the bars.
    co_return FetchBarsOutcome{std::string(adapter->cache_id()),
                               std::move(adjusted),
                               std::move(fetched),
                               std::move(*bands),
                               std::move(served),
                               std::move(notice),
                               std::move(*reference),
                               stale,
                               stale,
                               websocket,
                               adapter->traits().extended_volume_incomplete};
}

// Makes no provider request for bars and has no suspension points. It reads the store on the
// calling thread, which is why reload_from_cache runs it on the blocking pool.
HubResult<FetchBarsOutcome> HistoryService::load_adjusted_from_cache(const kx_model::SymbolId& symbol,
                                                                     Timeframe tf, std::uint32_t limit,
                                                                     AdjustmentMode adjustment) {
    auto resolved = history::detail::checked_source(ctx_, symbol, adjustment, tf);
    if (!resolved) {
        return hub_error(std::move(resolved.error()));
    }
    const ProviderAdapter& adapter = **resolved;
    const bool websocket = adapter.capabilities().supports_websocket;
    auto reference = daily_reference(adapter, symbol);
    if (!reference) {
        return hub_error(std::move(reference.error()));
    }
    const std::string cache_id(adapter.cache_id());
    auto raw = cached_raw_bars(cache_id, symbol, tf, clamp_limit(limit), *reference);
    if (!raw) {
        return hub_error(history::detail::to_hub(raw.error()));
    }
    std::vector<Bar> bars = std::move(*raw);
    const history::Suffix suffix = history::history_suffix(adapter, symbol, tf, bars, std::nullopt, i64_min,
                                                           held_history(adapter, symbol, reference->get()));
    // Keeps only the bars from suffix.start on: with 100 bars and a start of 40, the newest 60
    // remain. The min keeps the erase in range if start lies past the end, and then nothing
    // remains.
    bars.erase(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(std::min(suffix.start, bars.size())));
    normalize_cached_volumes(adapter, symbol, tf, bars);
    // Unlike the bars and the reference, a failed read of the actions does not end the load; the
    // list is then empty. It matters only when there is no daily reference.
    auto stored_actions = store_->load_corporate_actions(cache_id, symbol);
    const std::vector<kx_model::CorporateAction> actions =
        stored_actions ? std::move(*stored_actions) : std::vector<kx_model::CorporateAction>{};
    std::vector<Bar> adjusted = adjust(*reference, bars, tf, symbol.market(), actions, adjustment);
    std::vector<kx_model::SessionBand> bands = bands_for(adapter, symbol, tf, adjusted);
    return FetchBarsOutcome{cache_id,
                            std::move(adjusted),
                            std::move(bars),
                            std::move(bands),
                            cache_id,
                            std::nullopt,
                            std::move(*reference),
                            true,
                            false,
                            websocket,
                            adapter.traits().extended_volume_incomplete};
}

// Fetches, brings the tail up to date, then extends the run backwards, each step awaited. After a
// sync or a backfill the whole run is read again from the cache instead of being pieced together
// here, so trimming, volumes and adjustment apply to the run as one.
rt::Task<HubResult<FetchBarsOutcome>> HistoryService::warm_headless_history(kx_model::SymbolId symbol,
                                                                            Timeframe tf,
                                                                            AdjustmentMode adjustment,
                                                                            bool backfill) {
    auto fetch = fetch_bars_inner(symbol, tf, warm_target, adjustment, FetchMode::ExactNoSync, false);
    auto fetched = co_await std::move(fetch);
    if (!fetched) {
        co_return hub_error(std::move(fetched.error()));
    }
    FetchBarsOutcome outcome = std::move(*fetched);
    auto self = shared();

    // The sync starts from the newest raw bar, so an empty run has no point to start from and is
    // left as it is.
    if (!outcome.raw_bars.empty() && outcome.delta_pending) {
        auto sync = sync_delta_for(symbol, tf, outcome.raw_bars.back().time, adjustment);
        auto synced = co_await std::move(sync);
        if (!synced) {
            co_return hub_error(std::move(synced.error()));
        }
        auto reading = reload_from_cache(self, symbol, tf, adjustment);
        auto reloaded = co_await std::move(reading);
        if (!reloaded) {
            co_return hub_error(std::move(reloaded.error()));
        }
        outcome = std::move(*reloaded);
    }

    // Bars that came straight from the provider are not extended, only a cached run shorter than
    // warm_target. With 4200 bars held, 800 older ones are asked for.
    if (outcome.from_cache && backfill && !outcome.raw_bars.empty() &&
        outcome.raw_bars.size() < warm_target) {
        const auto missing = static_cast<std::uint32_t>(warm_target - outcome.raw_bars.size());
        auto fill = fetch_bars_before_basis(symbol, tf, outcome.raw_bars.front().time, missing, adjustment,
                                            RequestPriority::Foreground);
        auto filled = co_await std::move(fill);
        if (!filled) {
            // Running out of older history is no failure of the warm-up: the bars already held are
            // returned.
            if (filled.error().kind() == DataHubError::Kind::IncompleteHistory) {
                co_return std::move(outcome);
            }
            co_return hub_error(std::move(filled.error()));
        }
        if (!filled->bars.empty()) {
            auto reading = reload_from_cache(self, symbol, tf, adjustment);
            auto reloaded = co_await std::move(reading);
            if (!reloaded) {
                co_return hub_error(std::move(reloaded.error()));
            }
            outcome = std::move(*reloaded);
        }
    }
    co_return std::move(outcome);
}

// Pages backwards from before until count is met or a page comes back empty. The bars are returned
// raw and oldest first; adjustment only takes part in choosing the source. An error on one page
// fails the whole call, including the pages already read.
rt::Task<HubResult<history::BackfillResult>>
HistoryService::fetch_bars_before_basis(kx_model::SymbolId symbol, Timeframe tf, std::int64_t before,
                                        std::uint32_t count, AdjustmentMode adjustment,
                                        RequestPriority priority) {
    auto resolved = history::detail::checked_source(ctx_, symbol, adjustment, tf);
    if (!resolved) {
        co_return hub_error(std::move(resolved.error()));
    }
    const AdapterPtr adapter = *resolved;
    // A count of 0 becomes 1, and one call returns no more than warm_target unless a page
    // overshoots.
    std::uint32_t remaining = std::clamp<std::uint32_t>(count, 1, warm_target);
    std::vector<std::vector<Bar>> pages;
    bool local = true;
    while (remaining > 0) {
        auto read = read_page_before(adapter, before, remaining, symbol, tf, priority);
        auto page = co_await std::move(read);
        if (!page) {
            co_return hub_error(std::move(page.error()));
        }
        // Stays true only if each page read was local, the empty one that ends the loop included.
        local = local && page->local;
        if (page->bars.empty()) {
            break;
        }
        // The oldest bar of this page is the limit for the next, so pages must be in ascending
        // order for the walk to keep moving back.
        before = page->bars.front().time;
        // remaining is unsigned, so a page larger than what is left must not be subtracted in
        // full: 300 left and a page of 500 give 0, which ends the loop.
        remaining -= static_cast<std::uint32_t>(std::min<std::size_t>(page->bars.size(), remaining));
        pages.push_back(std::move(page->bars));
    }
    std::vector<Bar> bars;
    // Pages were collected newest first; joining them in reverse puts the bars in ascending order.
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
        bars.insert(bars.end(), it->begin(), it->end());
    }
    auto repair = normalize_volumes(adapter, symbol, tf, bars, true);
    co_await std::move(repair);
    co_return history::BackfillResult{std::move(bars), local, std::string(adapter->cache_id())};
}

} // namespace kx_datahub
