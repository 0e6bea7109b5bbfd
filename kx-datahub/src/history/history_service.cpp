// The hub's history side: cached bars and daily references, provider history pages shared by a
// single flight, delta syncs and corporate-action refreshes.

#include "kx_datahub/hub/history_service.hpp"
#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/budget.hpp"
#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/history/gaps.hpp"
#include "market_days.hpp"
#include "pool.hpp"
#include "weak_cells.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace kx_datahub {
namespace {

using history::HistoryFlight;
using history::SharedBars;
using kx_model::Bar;
using kx_model::Market;
using kx_model::Timeframe;

using history::detail::i64_max;
using history::detail::i64_min;
using history::detail::on_pool;
using history::detail::to_hub;
// Callers that reach a flight within this pause widen its request before it is sent.
constexpr std::chrono::milliseconds flight_gathering{2};
// Caps a delta page even when the adapter allows larger ones.
constexpr std::uint32_t max_delta_page = 1000;

// Takes from the back, so the input has to be in ascending order. Asking for more than there is
// returns the whole list.
std::vector<Bar> newest(const std::vector<Bar>& bars, std::size_t n) {
    n = std::min(n, bars.size());
    return std::vector<Bar>(bars.end() - static_cast<std::ptrdiff_t>(n), bars.end());
}

} // namespace

HistoryService::HistoryService(HubContext& context) : ctx_(context) {}

// ---- cached bars and daily references

kx_storage::StorageResult<std::vector<Bar>>
HistoryService::cached_raw_bars(std::string_view provider_id, const kx_model::SymbolId& symbol, Timeframe tf,
                                std::uint64_t limit,
                                const std::shared_ptr<const DailyReference>& reference) const {
    // Daily and longer bars come from the reference when one is given; intraday bars, or a null
    // reference, go to the store.
    if (!reads_reference(tf, reference)) {
        return store_->load_bars(provider_id, symbol, tf, limit);
    }
    // The request holds a 32-bit limit, so a larger one is clamped instead of wrapping round to a
    // small number.
    BarRequest request{symbol, tf, static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX)),
                       std::nullopt, std::nullopt};
    return reference->raw_window(request);
}

bool HistoryService::reads_reference(Timeframe tf,
                                     const std::shared_ptr<const DailyReference>& reference) noexcept {
    return reference && !is_intraday(tf);
}

std::optional<std::shared_ptr<const DailyReference>>
HistoryService::reference_in_memory(ReferenceCell& cell, const ProviderAdapter& adapter,
                                    const kx_model::SymbolId& symbol) {
    // The caller must hold cell.mu. An empty result means there is work left: either the adapter
    // has a different object than the cell, which must first be synced to the store, or neither
    // has one and the store must be read. Objects are compared by pointer, not by content.
    const std::shared_ptr<const DailyReference> given = adapter.daily_reference(symbol);
    if (given) {
        if (given == cell.reference) {
            return given;
        }
        return std::nullopt;
    }
    if (cell.reference) {
        // The adapter has lost or never had its reference, so it gets the one the cell kept.
        adapter.seed_daily_reference(symbol, cell.reference);
        return cell.reference;
    }
    return std::nullopt;
}

std::optional<std::shared_ptr<const DailyReference>>
HistoryService::held_daily_reference(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol) {
    // An engaged optional with a null pointer is a final answer, meaning this adapter uses no
    // reference. An empty optional means the caller has to take the slow way.
    if (!adapter.traits().uses_daily_reference) {
        return std::shared_ptr<const DailyReference>();
    }
    std::shared_ptr<ReferenceCell> cell;
    {
        // The map lock covers the lookup alone; the copied pointer keeps the cell alive after it
        // is released.
        std::lock_guard lock(daily_references_mu_);
        const auto it =
            daily_references_.find(history::ProviderSymbol{std::string(adapter.cache_id()), symbol});
        if (it == daily_references_.end() || !it->second) {
            return std::nullopt;
        }
        cell = it->second;
    }
    // Never waits, because daily_reference holds this mutex during store calls and this method
    // runs directly on the coroutine's thread. A busy cell counts as not held.
    std::unique_lock lock(cell->mu, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::nullopt;
    }
    return reference_in_memory(*cell, adapter, symbol);
}

HubResult<std::shared_ptr<const DailyReference>>
HistoryService::daily_reference(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol) {
    // Blocks on the store, so coroutines reach it through daily_reference_async. A successful null
    // means there is no reference to use.
    if (!adapter.traits().uses_daily_reference) {
        return std::shared_ptr<const DailyReference>();
    }
    const std::string cache_id(adapter.cache_id());
    std::shared_ptr<ReferenceCell> cell;
    {
        std::lock_guard lock(daily_references_mu_);
        auto& slot = daily_references_[history::ProviderSymbol{cache_id, symbol}];
        if (!slot) {
            slot = std::make_shared<ReferenceCell>();
        }
        cell = slot;
    }
    // Held through the store work below, so two callers for one symbol can't load or sync at the
    // same time. Other symbols go on, as the map lock is already free.
    std::lock_guard lock(cell->mu);
    if (auto held = reference_in_memory(*cell, adapter, symbol)) {
        return std::move(*held);
    }
    // Reaching this with a value means the adapter's object is not the one in the cell.
    if (auto given = adapter.daily_reference(symbol)) {
        // Stays empty when the cell has nothing yet, which tells the store that no earlier series
        // is known here.
        std::optional<kx_storage::DailySeries> previous;
        if (cell->reference) {
            previous = kx_storage::DailySeries{cell->reference->bars(), cell->reference->actions()};
        }
        if (auto synced =
                store_->sync_daily_reference(cache_id, symbol, previous, given->bars(), given->actions());
            !synced) {
            return hub_error(to_hub(synced.error()));
        }
        // Set after the store has accepted the series. On an error the cell keeps the old pointer,
        // so the next call sees the difference again and repeats the sync.
        cell->reference = given;
        return given;
    }
    auto bars = store_->load_bars_since(cache_id, symbol, Timeframe::D1, i64_min);
    if (!bars) {
        return hub_error(to_hub(bars.error()));
    }
    // The cell stays empty too, so a later call reads the store again and can find bars written in
    // the meantime.
    if (bars->empty()) {
        return std::shared_ptr<const DailyReference>();
    }
    auto actions = store_->load_corporate_actions(cache_id, symbol);
    if (!actions) {
        return hub_error(to_hub(actions.error()));
    }
    cell->reference =
        std::make_shared<const DailyReference>(DailyReference::make(std::move(*bars), std::move(*actions)));
    // Cell and adapter now share one object, which lets the next lookup match by pointer and skip
    // the store.
    adapter.seed_daily_reference(symbol, cell->reference);
    return cell->reference;
}

rt::Task<HubResult<std::shared_ptr<const DailyReference>>>
HistoryService::daily_reference_async(AdapterPtr adapter, kx_model::SymbolId symbol) {
    // A reference held in memory is answered here, without the two hops to the pool and back.
    if (auto held = held_daily_reference(*adapter, symbol)) {
        co_return std::move(*held);
    }
    auto self = shared();
    // The job captures copies, not references, since it runs on another thread.
    auto op = on_pool([self, adapter, symbol] { return self->daily_reference(*adapter, symbol); });
    co_return co_await std::move(op);
}

std::shared_ptr<const DailyReference> HistoryService::current_reference(const kx_model::SymbolId& symbol) {
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    if (!adapter) {
        return nullptr;
    }
    // Calls the blocking version directly. A failed lookup and a missing reference both come back
    // as null.
    auto reference = daily_reference(**adapter, symbol);
    return reference ? *reference : nullptr;
}

std::vector<kx_model::CorporateAction>
HistoryService::load_corporate_actions(const kx_model::SymbolId& symbol) const {
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    if (!adapter) {
        return {};
    }
    auto actions = store_->load_corporate_actions((*adapter)->cache_id(), symbol);
    // A store error gives an empty list, so the caller can't tell it from a symbol without
    // actions.
    return actions ? std::move(*actions) : std::vector<kx_model::CorporateAction>{};
}

// ---- provider history page and its single flight

std::shared_ptr<HistoryFlight> HistoryService::history_flight(const ProviderAdapter& adapter,
                                                              const BarRequest& request,
                                                              RequestPriority priority) {
    // Limit and priority are left out of the key, so requests that differ in nothing else can
    // share a flight.
    history::FlightKey key{std::string(adapter.cache_id()), request.symbol, request.timeframe,
                           request.from_ms, request.to_ms};
    // Held from the lookup to the insert; otherwise two callers could each open a flight for the
    // same key.
    std::lock_guard lock(history_flights_mu_);
    detail::prune(history_flights_);
    if (auto it = history_flights_.find(key); it != history_flights_.end()) {
        // The map holds weak pointers, so a flight may have ended already. join also refuses when
        // the request was sent with too small a limit.
        if (auto flight = it->second.lock(); flight && flight->join(request.limit, priority)) {
            return flight;
        }
    }
    auto flight = std::make_shared<HistoryFlight>(request.limit, priority);
    // Replaces an entry that expired or could not be joined. Callers of the old flight still own
    // it and get its result.
    history_flights_.insert_or_assign(std::move(key), flight);
    return flight;
}

rt::Task<HubResult<std::vector<Bar>>> HistoryService::remote_history(BarRequest request, AdapterPtr adapter,
                                                                     std::shared_ptr<HistoryFlight> flight) {
    auto self = shared();
    // The first caller's fetch fills the result and the others wait for it. That fetch therefore
    // runs with the first caller's request, while limit and priority come from the flight.
    auto op = flight->result.get_or_init(
        [self, request, adapter, flight] { return self->fetch_history_page(request, adapter, flight); });
    HubResult<SharedBars> shared = co_await std::move(op);
    if (!shared) {
        co_return hub_error(shared.error());
    }
    // The shared page may be larger than this caller asked for. If callers want 100 and 500 bars,
    // 500 are fetched and the first gets the newest 100.
    co_return newest(**shared, request.limit);
}

rt::Task<HubResult<SharedBars>> HistoryService::fetch_history_page(BarRequest request, AdapterPtr adapter,
                                                                   std::shared_ptr<HistoryFlight> flight) {
    {
        auto pause = clock_->sleep_for(flight_gathering);
        co_await std::move(pause);
    }
    // Must follow the pause and precede the provider call: from here on a larger request is turned
    // away and opens its own flight.
    const HistoryFlight::State state = flight->start();
    // Read before the request goes out, so a crypto bar that closes while the reply is on its way
    // still counts as open.
    const std::int64_t observed_at = clock_->now_utc_ms();
    const std::string cache_id(adapter->cache_id());
    const kx_model::SymbolId& symbol = request.symbol;
    const Timeframe tf = request.timeframe;

    BarRequest provider_request = request;
    // The widened limit goes to the provider; the limit in request is still the first caller's.
    provider_request.limit = state.limit;
    auto call = adapter->history_observation(provider_request);
    auto budgeted = run_budgeted(limiters_, adapter, state.priority, std::move(call));
    HubResult<ObservedHistory> reply = co_await std::move(budgeted);
    if (!reply) {
        ctx_.record_sync_err(cache_id, reply.error().message());
        co_return hub_error(std::move(reply.error()));
    }
    ctx_.record_sync_ok(cache_id);

    // With a daily reference, the page is cut from it and the reply's own bars are neither
    // returned nor merged. The lookup comes after the provider call so that it sees the reference
    // the adapter holds by then.
    if (tf == Timeframe::D1) {
        auto lookup = daily_reference_async(adapter, symbol);
        auto reference = co_await std::move(lookup);
        if (!reference) {
            co_return hub_error(std::move(reference.error()));
        }
        if (*reference) {
            co_return std::make_shared<const std::vector<Bar>>((*reference)->raw_window(provider_request));
        }
    }

    std::vector<Bar> bars = std::move(reply->bars);
    history::sort_dedupe(bars);
    if (request.to_ms) {
        // The upper bound is inclusive, so a bar exactly at to_ms stays.
        std::erase_if(bars, [end = *request.to_ms](const Bar& b) { return b.time > end; });
    }
    if (bars.size() > state.limit) {
        // A provider may send more than asked; the oldest bars go first.
        bars.erase(bars.begin(), bars.end() - state.limit);
    }

    std::optional<std::int64_t> boundary = reply->observed_through;
    // For equities, closing is judged by observed time, and an old page may carry none that is
    // late enough. The newest stored bar helps: with nothing observed and a stored bar at 2000,
    // the boundary becomes 2000, and a bar closing at or before that is confirmed. Crypto uses the
    // clock and needs no such read.
    if (request.to_ms && symbol.market() != Market::Crypto) {
        auto read = on_pool(
            [store = store_, cache_id, symbol, tf] { return store->load_bars(cache_id, symbol, tf, 1); });
        auto stored = co_await std::move(read);
        if (!stored) {
            co_return hub_error(std::move(stored.error()));
        }
        if (!stored->empty()) {
            const std::int64_t t = stored->back().time;
            boundary = boundary && *boundary > t ? *boundary : t;
        }
    }
    const std::int64_t cutoff = history::confirmed_before(
        *adapter, symbol, tf, bars.empty() ? std::nullopt : std::optional<Bar>(bars.back()), boundary,
        observed_at);
    std::optional<std::int64_t> following;
    if (request.to_ms) {
        // to_ms is inclusive, so the page has to reach the moment after it. The maximum is kept as
        // it is, because adding one would overflow.
        following = *request.to_ms == i64_max ? i64_max : *request.to_ms + 1;
    }
    history::Suffix suffix = history::history_suffix(*adapter, symbol, tf, bars, following, cutoff);
    // An intraday equity page can be saved by keeping the bars after its last gap. Crypto and
    // daily pages fail as a whole, and so does a page whose gap lies between its last bar and
    // to_ms, since nothing would be left.
    if (suffix.start > 0) {
        adapter->discard_incomplete_history(symbol, tf);
        if (suffix.start == bars.size() || symbol.market() == Market::Crypto || tf == Timeframe::D1) {
            co_return hub_error(history::missing_candles_after(bars[suffix.start - 1].time));
        }
        // start is an index into bars, so this must come after the error above has read the bar
        // before the gap.
        bars.erase(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(suffix.start));
    }

    auto merge =
        on_pool([store = store_, cache_id, symbol, tf, bars = std::move(bars), cutoff,
                 links = std::move(suffix.links), flags = std::move(reply->complete_flags), observed_at] {
            return store->merge_history_page(cache_id, symbol, tf, bars, cutoff, links, flags, observed_at);
        });
    auto merged = co_await std::move(merge);
    if (!merged) {
        co_return hub_error(std::move(merged.error()));
    }
    // The answer is built from what the store returns after the merge, not from the provider's
    // bars.
    auto out = std::make_shared<std::vector<Bar>>();
    out->reserve(merged->size());
    for (const kx_storage::MergedBar& m : *merged) {
        out->push_back(m.bar);
    }
    co_return SharedBars(std::move(out));
}

// ---- delta sync

rt::Task<HubResult<std::uint64_t>> HistoryService::sync_delta_for(kx_model::SymbolId symbol, Timeframe tf,
                                                                  std::int64_t from,
                                                                  kx_model::AdjustmentMode basis) {
    // The basis is used for this check alone. It is not part of the key below, nor passed on to
    // fill_delta.
    auto adapter = history::detail::checked_source(ctx_, symbol, basis, tf);
    if (!adapter) {
        co_return hub_error(std::move(adapter.error()));
    }
    std::shared_ptr<DeltaCell> cell;
    {
        history::DeltaKey key{std::string((*adapter)->cache_id()), symbol, tf, from};
        std::lock_guard lock(delta_flights_mu_);
        // Callers with the same provider, symbol, timeframe and start share one run, and each of
        // them gets the same count of published bars.
        cell = detail::live_or_new(delta_flights_, key, [] { return std::make_shared<DeltaCell>(); });
    }
    auto self = shared();
    auto op = cell->get_or_init(
        [self, adapter = *adapter, symbol, tf, from] { return self->fill_delta(adapter, symbol, tf, from); });
    co_return co_await std::move(op);
}

rt::Task<HubResult<std::uint64_t>> HistoryService::fill_delta(AdapterPtr adapter, kx_model::SymbolId symbol,
                                                              Timeframe tf, std::int64_t from) {
    const std::string cache_id(adapter->cache_id());
    const std::uint32_t max_bars = adapter->capabilities().max_bars_per_request;
    // A page is never empty: a maximum of 0 gives 1, 500 gives 500, and 5000 gives 1000.
    const std::uint32_t page_size = max_bars == 0 ? 1 : std::min(max_bars, max_delta_page);
    // One reading serves as the first cursor, the closing test and the merge time, so all three
    // agree however long the paging takes.
    const std::int64_t now = clock_->now_utc_ms();
    std::int64_t cursor = now;
    std::optional<std::int64_t> latest;
    std::map<std::int64_t, bool> flags;
    std::vector<std::vector<Bar>> pages;

    // Pages run backwards from now towards from, each one ending at the cursor.
    while (cursor >= from) {
        BarRequest request{symbol, tf, page_size, std::nullopt, cursor};
        auto call = adapter->history_observation(request);
        auto budgeted = run_budgeted(limiters_, adapter, RequestPriority::Idle, std::move(call));
        HubResult<ObservedHistory> reply = co_await std::move(budgeted);
        if (!reply) {
            ctx_.record_sync_err(cache_id, reply.error().message());
            co_return hub_error(std::move(reply.error()));
        }
        ctx_.record_sync_ok(cache_id);
        if (reply->observed_through && (!latest || *reply->observed_through > *latest)) {
            // Keeps the highest time over the pages, because older pages may report an earlier
            // one.
            latest = reply->observed_through;
        }
        for (const auto& [time, complete] : reply->complete_flags) {
            flags.insert_or_assign(time, complete);
        }
        std::vector<Bar> bars = std::move(reply->bars);
        // Ensures that each page ends at or before the cursor. The next cursor is then strictly
        // lower, so the loop moves on and pages can't overlap even if the provider ignores the
        // bound.
        std::erase_if(bars, [cursor](const Bar& b) { return b.time > cursor; });
        if (bars.empty()) {
            break;
        }
        history::sort_dedupe(bars);
        // Taken before bars older than from are removed. With from at 1000 and a page whose oldest
        // bar is 900, this stops the loop; after the trimming that sign would be gone.
        const std::int64_t first = bars.front().time;
        std::erase_if(bars, [from](const Bar& b) { return b.time < from; });
        if (!bars.empty()) {
            pages.push_back(std::move(bars));
        }
        if (first <= from) {
            break;
        }
        // The request's end is inclusive, so a page starting at 5000 is followed by one ending at
        // 4999.
        cursor = first - 1;
    }

    auto lookup = daily_reference_async(adapter, symbol);
    auto reference = co_await std::move(lookup);
    if (!reference) {
        co_return hub_error(std::move(reference.error()));
    }
    std::optional<Bar> newest_bar;
    if (!pages.empty()) {
        // The first page fetched is the newest, and each page is sorted, so its last bar is the
        // newest overall.
        newest_bar = pages.front().back();
    }
    const std::int64_t cutoff = history::confirmed_before(*adapter, symbol, tf, newest_bar, latest, now);
    std::vector<Bar> list;
    // Pages were gathered newest first; reading them in reverse gives one ascending list, which
    // the gap check needs.
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
        list.insert(list.end(), it->begin(), it->end());
    }
    pages.clear();

    // Runs before anything is written or published, so a gap fails the whole sync without leaving
    // part of it behind.
    auto links = history::history_breaks(*adapter, symbol, tf, list, std::nullopt, cutoff);
    if (!links) {
        co_return hub_error(std::move(links.error()));
    }
    // The provider sent no bar at from itself, so the list alone can't show whether it joins the
    // cached history. If the newest cached bar is at from, the pair of that bar and the first
    // fetched one is checked as well.
    if (!list.empty() && list.front().time > from) {
        auto read = on_pool(
            [store = store_, cache_id, symbol, tf] { return store->load_bars(cache_id, symbol, tf, 1); });
        auto cached = co_await std::move(read);
        if (!cached) {
            co_return hub_error(std::move(cached.error()));
        }
        if (!cached->empty() && cached->back().time == from) {
            // cached was loaded with a limit of 1, so following supplies the single pair tested
            // here.
            auto joint = history::history_breaks(*adapter, symbol, tf, *cached, list.front().time, cutoff);
            if (!joint) {
                co_return hub_error(std::move(joint.error()));
            }
            links->insert(links->end(), joint->begin(), joint->end());
        }
    }

    std::vector<kx_storage::MergedBar> merged;
    // Daily bars covered by a reference are not merged into the store. They are marked as written
    // so that the loop below publishes them, and as closed when they lie before the cutoff.
    if (tf == Timeframe::D1 && *reference) {
        merged.reserve(list.size());
        for (const Bar& b : list) {
            merged.push_back(kx_storage::MergedBar{b, b.time < cutoff, true});
        }
    } else {
        auto merge = on_pool([store = store_, cache_id, symbol, tf, list = std::move(list), cutoff,
                              links = std::move(*links), flags = std::move(flags), now] {
            return store->merge_history_page(cache_id, symbol, tf, list, cutoff, links, flags, now);
        });
        auto written = co_await std::move(merge);
        if (!written) {
            co_return hub_error(std::move(written.error()));
        }
        merged = std::move(*written);
    }

    std::uint64_t published = 0;
    for (const kx_storage::MergedBar& m : merged) {
        // Bars the store reports as not written are left out of both the events and the count.
        if (!m.written) {
            continue;
        }
        kx_model::InternalMarketEvent event =
            m.is_closed
                ? kx_model::InternalMarketEvent(kx_model::InternalMarketEvent::BarClosed{symbol, tf, m.bar})
                : kx_model::InternalMarketEvent(kx_model::InternalMarketEvent::BarUpdated{symbol, tf, m.bar});
        event_bus_.send(BusMessage{cache_id, std::move(event)});
        ++published;
    }
    co_return published;
}

// ---- corporate-action refresh

rt::Task<HubResult<history::ActionRefresh>>
HistoryService::refresh_actions(AdapterPtr adapter, kx_model::SymbolId symbol, bool force) {
    // Returns an empty result without touching the store or the provider when actions are not
    // needed from here: crypto, adapters with a daily reference, and adapters that give a price
    // basis for Qfq.
    if (symbol.market() == Market::Crypto || adapter->traits().uses_daily_reference ||
        adapter->price_basis(kx_model::AdjustmentMode::Qfq)) {
        co_return history::ActionRefresh{};
    }
    // Read before waiting for the lock. If two forced calls start at 100 and the first stores its
    // check at 150, the second finds 150 later than its own time and reads the stored actions
    // instead of fetching again.
    const std::int64_t now = clock_->now_utc_ms();
    const std::string cache_id(adapter->cache_id());
    history::ProviderSymbol key{cache_id, symbol};
    std::shared_ptr<rt::AsyncMutex> key_lock;
    {
        std::lock_guard lock(action_locks_mu_);
        key_lock = detail::live_or_new(action_locks_, key, [] { return std::make_shared<rt::AsyncMutex>(); });
    }
    auto locking = key_lock->lock();
    // Held until the coroutine ends, across its suspensions, so one refresh per provider and
    // symbol runs at a time. A plain mutex can't be held that way, as the coroutine may resume on
    // another thread.
    rt::AsyncMutex::Guard guard = co_await std::move(locking);

    bool retry = false;
    {
        std::lock_guard lock(action_retry_mu_);
        retry = action_retry_.contains(key);
    }
    auto read_check =
        on_pool([store = store_, cache_id, symbol] { return store->actions_checked_at(cache_id, symbol); });
    auto checked = co_await std::move(read_check);
    if (!checked) {
        co_return hub_error(std::move(checked.error()));
    }
    bool fetch = false;
    // A failed fetch or a symbol never checked overrides both the daily rule and force.
    if (retry || !*checked) {
        fetch = true;
    } else if (force) {
        fetch = **checked <= now;
    } else {
        // Without force, one check per local market day is enough. The day is the market's own,
        // not the UTC day.
        const auto checked_day = history::detail::local_day(symbol.market(), **checked);
        const auto today = history::detail::local_day(symbol.market(), now);
        fetch = checked_day != today && **checked <= now;
    }

    // Captures by reference, which holds because it is called within this coroutine; the inner job
    // copies what it needs for the pool.
    auto load_stored = [&] {
        return on_pool(
            [store = store_, cache_id, symbol] { return store->load_corporate_actions(cache_id, symbol); });
    };
    if (!fetch) {
        auto reading = load_stored();
        auto stored = co_await std::move(reading);
        if (!stored) {
            co_return hub_error(std::move(stored.error()));
        }
        co_return history::ActionRefresh{std::move(*stored), std::nullopt};
    }

    auto call = adapter->fetch_corporate_actions(symbol);
    auto budgeted = run_budgeted(limiters_, adapter, RequestPriority::Background, std::move(call));
    HubResult<std::vector<kx_model::CorporateAction>> fetched = co_await std::move(budgeted);
    if (fetched) {
        // The stamp is taken after the fetch, which is what lets waiting callers recognise a check
        // newer than their own start. The actions are copied, since the original is returned
        // below.
        auto write =
            on_pool([store = store_, cache_id, symbol, actions = *fetched, stamp = clock_->now_utc_ms()] {
                return store->replace_actions(cache_id, symbol, actions, stamp);
            });
        auto written = co_await std::move(write);
        if (!written) {
            co_return hub_error(std::move(written.error()));
        }
        {
            std::lock_guard lock(action_retry_mu_);
            // Cleared after the write has succeeded; a failed write leaves an earlier mark in
            // place.
            action_retry_.erase(key);
        }
        co_return history::ActionRefresh{std::move(*fetched), std::nullopt};
    }
    ctx_.record_sync_err(cache_id, fetched.error().message());
    {
        std::lock_guard lock(action_retry_mu_);
        // The next call will fetch again, even on the same day and without force.
        action_retry_.insert(key);
    }
    auto reading = load_stored();
    auto stored = co_await std::move(reading);
    if (!stored) {
        co_return hub_error(std::move(stored.error()));
    }
    // A failed fetch is not an error for the caller: it gets the stored actions and a tag with the
    // last successful check, such as actions:1700, or actions:0 if there was none. The tag stays
    // the same over repeated failures, because the check time moves only with a successful write.
    co_return history::ActionRefresh{std::move(*stored), fmt::format("actions:{}", checked->value_or(0))};
}

} // namespace kx_datahub
