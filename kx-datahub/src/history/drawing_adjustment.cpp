// The native drawing price basis of a symbol: the provider's dated basis history, kept in the
// store and refreshed when a chart asks about a trading day the stored one does not cover.

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/hub/history_service.hpp"
#include "pool.hpp"

namespace kx_datahub {
namespace {

using history::detail::on_pool;

// Qfq takes the forward basis from the history and Hfq a fixed 1.0 and 0.0; other modes have no
// basis, which still lets the caller return the history.
std::optional<kx_model::DrawingPriceBasis> basis_for(const kx_model::DrawingBasisHistory& history,
                                                     kx_model::AdjustmentMode adjustment) {
    switch (adjustment) {
    case kx_model::AdjustmentMode::Qfq:
        return history.forward;
    case kx_model::AdjustmentMode::Hfq:
        return kx_model::DrawingPriceBasis{1.0, 0.0};
    default:
        return std::nullopt;
    }
}

} // namespace

// An empty optional means the provider has no Qfq price basis or no history for the symbol;
// failures come back as errors. The Qfq delegate is used whatever adjustment was asked for, since
// the mode only matters in basis_for at the end.
rt::Task<HubResult<std::optional<HistoryService::DrawingAdjustment>>>
HistoryService::drawing_adjustment(kx_model::SymbolId symbol, std::optional<std::int64_t> as_of_ms,
                                   kx_model::AdjustmentMode adjustment) {
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    if (!adapter)
        co_return hub_error(std::move(adapter.error()));
    const AdapterPtr delegate = (*adapter)->price_basis(kx_model::AdjustmentMode::Qfq);
    if (!delegate)
        co_return std::nullopt;

    const std::string key(delegate->cache_id());
    (void)basis_locks_.size(); // prunes the entries nobody holds any more
    // One lock per delegate cache id and symbol. It is held across load, fetch and save, so a
    // second caller waits and can then find the history the first one stored.
    const auto key_lock = basis_locks_
                              .get_or_insert_with(std::pair{key, symbol.canonical()},
                                                  [] { return std::make_shared<rt::AsyncMutex>(); })
                              .first;
    auto locking = key_lock->lock();
    rt::AsyncMutex::Guard guard = co_await std::move(locking);

    std::optional<std::int64_t> through_day;
    if (as_of_ms)
        through_day = equity_bucket(*as_of_ms, kx_model::Timeframe::D1, symbol.market());

    auto reading =
        on_pool([store = store_, key, symbol] { return store->load_drawing_basis_history(key, symbol); });
    auto stored = co_await std::move(reading);
    if (!stored)
        co_return hub_error(std::move(stored.error()));

    std::optional<kx_model::DrawingBasisHistory> history;
    // Without as_of_ms whatever is stored will do; otherwise it must reach the trading day asked
    // about.
    if (*stored && (!through_day || *through_day <= (*stored)->through)) {
        history = std::move(**stored);
    } else {
        auto fetching = delegate->drawing_basis_history(symbol);
        auto fetched = co_await std::move(fetching);
        if (!fetched)
            co_return hub_error(std::move(fetched.error()));
        if (!*fetched)
            co_return std::nullopt;
        // A history that ends too early is refused before it is saved, so it does not replace the
        // stored one.
        if (through_day && (*fetched)->through < *through_day)
            co_return hub_error(DataHubError::parse("Waiting for the current A-share drawing price history"));
        // The task gets its own copy of the history, because the original is moved from
        // afterwards.
        auto saving = on_pool([store = store_, key, symbol, h = **fetched] {
            return store->save_drawing_basis_history(key, symbol, h);
        });
        if (auto saved = co_await std::move(saving); !saved)
            co_return hub_error(std::move(saved.error()));
        history = std::move(**fetched);
    }
    if (history->raw.empty())
        co_return hub_error(DataHubError::parse("Missing native drawing price history"));
    // Must come before the return, which moves the history away.
    auto basis = basis_for(*history, adjustment);
    co_return DrawingAdjustment{std::move(*history), basis};
}

} // namespace kx_datahub
