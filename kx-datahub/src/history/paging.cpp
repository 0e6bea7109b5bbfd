// Paging a bar series backwards: from the daily reference, from a continuous cached run, or from
// the provider through the shared history page; the look-ahead prefetch and the normalised page.

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/history/gaps.hpp"
#include "kx_datahub/hub/history_service.hpp"
#include "pool.hpp"

#include <algorithm>
#include <vector>

namespace kx_datahub {
namespace {

using history::detail::i64_min;
using history::detail::on_pool;
using kx_model::Bar;
using kx_model::Market;
using kx_model::Timeframe;

constexpr std::uint32_t max_page = 5000;
constexpr std::uint32_t max_prefetch_pages = 3;

bool daily_or_longer(Timeframe tf) {
    return tf.duration_ms() >= day_ms;
}

// before - steps * size * length, held at the smallest i64.
std::int64_t pages_back(std::int64_t before, std::int64_t steps, std::int64_t size, std::int64_t length) {
    std::int64_t span = 0;
    if (__builtin_mul_overflow(steps, size, &span) || __builtin_mul_overflow(span, length, &span)) {
        return i64_min;
    }
    return history::detail::saturating_sub(before, span);
}

} // namespace

rt::Task<HubResult<history::PageRead>>
HistoryService::read_page_before(AdapterPtr adapter, std::int64_t before, std::uint32_t count,
                                 kx_model::SymbolId symbol, Timeframe tf, RequestPriority priority) {
    std::string provider_id(adapter->cache_id());
    BarRequest request{symbol, tf, count, std::nullopt, before == i64_min ? i64_min : before - 1};

    if (daily_or_longer(tf)) {
        auto lookup = daily_reference_async(adapter, symbol);
        auto reference = co_await std::move(lookup);
        if (!reference) {
            co_return hub_error(std::move(reference.error()));
        }
        if (*reference) {
            std::vector<Bar> window = (*reference)->raw_window(request);
            const auto& days = (*reference)->bars();
            if (!window.empty() && ((!days.empty() && days.back().time >= before) ||
                                    next_bar_time(window.back().time, tf) >= before)) {
                co_return history::PageRead{std::move(window), true};
            }
            // The reference is the symbol's whole daily series: nothing opens before its first
            // day. Asking the provider would only download that whole series again (after a
            // restart the adapter no longer holds it in memory).
            if (window.empty() && !days.empty() && days.front().time >= before) {
                co_return history::PageRead{{}, true};
            }
        }
    }

    request.limit = std::min(count, adapter->history_page_size(tf));
    auto flight = history_flight(*adapter, request, priority);
    auto read = cached_history_before(tf, provider_id, symbol, before, count);
    auto cached = co_await std::move(read);
    if (!cached) {
        co_return hub_error(std::move(cached.error()));
    }
    if (!cached->empty()) {
        co_return history::PageRead{std::move(*cached), true};
    }
    auto remote = remote_history(request, adapter, std::move(flight));
    auto bars = co_await std::move(remote);
    if (!bars) {
        co_return hub_error(std::move(bars.error()));
    }
    co_return history::PageRead{std::move(*bars), false};
}

rt::Task<HubResult<std::vector<Bar>>>
HistoryService::cached_history_before(Timeframe tf, std::string provider_id, kx_model::SymbolId symbol,
                                      std::int64_t before, std::uint32_t count) {
    auto walk = on_pool([store = store_, provider_id, symbol, tf, before,
                         count]() -> kx_storage::StorageResult<std::vector<Bar>> {
        auto rows = store->load_history_before(provider_id, symbol, tf, before, count);
        if (!rows) {
            return tl::unexpected(std::move(rows.error()));
        }
        const bool weekday_rule = tf == Timeframe::D1 && symbol.market() != Market::Crypto;
        std::vector<Bar> run;
        std::int64_t expected = before;
        for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
            if (!it->is_closed) {
                break;
            }
            const bool follows =
                next_bar_time(it->time, tf) == expected ||
                (it->next_open_ms && *it->next_open_ms == expected) ||
                (weekday_rule && history::adjacent_weekdays(symbol.market(), it->time, expected));
            if (!follows) {
                break;
            }
            run.push_back(Bar{it->time, it->open, it->high, it->low, it->close, it->volume});
            expected = it->time;
        }
        std::reverse(run.begin(), run.end());
        return run;
    });
    co_return co_await std::move(walk);
}

std::optional<std::string_view> HistoryService::history_boundary(const kx_model::SymbolId& symbol,
                                                                 Timeframe tf, std::int64_t time,
                                                                 kx_model::AdjustmentMode adjustment) {
    auto adapter = ctx_.price_source(symbol, adjustment);
    if (!adapter) {
        return std::nullopt;
    }
    return (*adapter)->history_boundary(symbol, tf, time);
}

rt::Task<void> HistoryService::prefetch_history(kx_model::SymbolId symbol, Timeframe tf, std::int64_t before,
                                                std::uint32_t count, std::uint32_t pages,
                                                kx_model::AdjustmentMode adjustment) {
    auto adapter = ctx_.price_source(symbol, adjustment);
    if (!adapter) {
        co_return;
    }
    const std::uint32_t size = std::max<std::uint32_t>(std::min(count, (*adapter)->history_page_size(tf)), 1);
    std::uint32_t n = 1;
    if (symbol.market() == Market::Crypto && tf.duration_ms() < day_ms) {
        n = pages == 0 ? 1 : std::min(pages, max_prefetch_pages);
    }
    // The reads run together; each has its own before and therefore its own flight. Each holds
    // the hub: a read outlives this task when the task is cancelled.
    auto self = shared();
    std::vector<rt::JoinHandle<HubResult<history::PageRead>>> reads;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::int64_t at = pages_back(before, i, size, tf.duration_ms());
        auto read = [](std::shared_ptr<HistoryService> hub, AdapterPtr a, std::int64_t at, std::uint32_t size,
                       kx_model::SymbolId symbol, Timeframe tf) -> rt::Task<HubResult<history::PageRead>> {
            co_return co_await hub->read_page_before(std::move(a), at, size, std::move(symbol), tf,
                                                     RequestPriority::Idle);
        }(self, *adapter, at, size, symbol, tf);
        // The task's own priority too, so that an adapter without its own limiter sends at it.
        reads.push_back(rt::spawn(executor_, rt::with_priority(RequestPriority::Idle, std::move(read))));
    }
    for (auto& read : reads) {
        auto done = read.join();
        (void)co_await std::move(done);
    }
}

rt::Task<HubResult<history::HistoryPage>>
HistoryService::history_page_before(kx_model::SymbolId symbol, Timeframe tf, std::int64_t before,
                                    std::uint32_t count, kx_model::AdjustmentMode adjustment,
                                    RequestPriority priority) {
    auto adapter = history::detail::checked_source(ctx_, symbol, adjustment, tf);
    if (!adapter) {
        co_return hub_error(std::move(adapter.error()));
    }
    const std::uint32_t clamped = std::clamp<std::uint32_t>(count, 1, max_page);
    // Every request made for the page, the parents the volume repair pages in among them, runs
    // at the page's priority.
    auto read =
        rt::with_priority(priority, read_page_before(*adapter, before, clamped, symbol, tf, priority));
    auto page = co_await std::move(read);
    if (!page) {
        co_return hub_error(std::move(page.error()));
    }
    auto repair = rt::with_priority(priority, normalize_volumes(*adapter, symbol, tf, page->bars, true));
    co_await std::move(repair);
    co_return history::HistoryPage{std::move(page->bars), page->local, std::string((*adapter)->cache_id())};
}

} // namespace kx_datahub
