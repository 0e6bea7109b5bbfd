// The two symbol look-ups of the settings that ask a provider directly: the local bridge's
// listing of a symbol, and the probe that checks a symbol's source and turns its newest bar into
// a quote.

// GCC 12 takes the coroutine frames below for mismatched allocations (boost.asio allocates them
// with its own operator new and frees them with the matching delete); a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>

#include <fmt/format.h>

#include "kx_datahub/budget.hpp"
#include "kx_datahub/hub.hpp"

namespace kx_datahub {
namespace {

// The exchange under which the bridge adapters are registered, one per market.
constexpr std::string_view kBridgeExchange = "BRIDGE";

// Whether `fresh` replaces `cached` in the quote table: by the market times when both have one
// and they differ (the later wins), else by the time of receipt (a tie goes to the new quote).
bool replaces(const kx_model::QuoteSnapshot& fresh, const kx_model::QuoteSnapshot& cached) {
    if (fresh.ts && cached.ts && *fresh.ts != *cached.ts)
        return *fresh.ts > *cached.ts;
    return fresh.received_at >= cached.received_at;
}

} // namespace

rt::Task<HubResult<kx_model::SymbolInfo>> UnifiedDataHub::bridge_listing(kx_model::SymbolId symbol) {
    auto listing_id = kx_model::SymbolId::make(symbol.market(), kBridgeExchange, symbol.code());
    if (!listing_id)
        co_return hub_error(
            DataHubError::invalid_config(fmt::format("Unsupported symbol: {}", symbol.code())));
    auto adapter = resolve_enabled_adapter(*listing_id);
    if (!adapter)
        co_return hub_error(std::move(adapter.error()));
    auto search = (*adapter)->search_symbols(symbol.code(), symbol.market());
    auto budgeted = run_budgeted(limiters_, *adapter, RequestPriority::Foreground, std::move(search));
    auto listed = co_await std::move(budgeted);
    if (!listed)
        co_return hub_error(std::move(listed.error()));
    for (kx_model::SymbolInfo& info : *listed) {
        if (info.id == *listing_id)
            co_return std::move(info);
    }
    co_return hub_error(DataHubError::invalid_config(fmt::format("Unsupported symbol: {}", symbol.code())));
}

rt::Task<HubResult<kx_model::QuoteSnapshot>> UnifiedDataHub::verify_symbol_source(kx_model::SymbolId symbol) {
    auto resolved = resolve_enabled_adapter(symbol);
    if (!resolved)
        co_return hub_error(std::move(resolved.error()));
    const AdapterPtr adapter = std::move(*resolved);
    const Clock::Instant started = clock_->now_steady();

    BarRequest probe{symbol, kx_model::Timeframe::M5, 2, std::nullopt, std::nullopt};
    auto fetch = adapter->fetch_bars(std::move(probe));
    auto budgeted = run_budgeted(limiters_, adapter, RequestPriority::Foreground, std::move(fetch));
    auto bars = co_await std::move(budgeted);
    if (!bars)
        co_return hub_error(std::move(bars.error()));
    // Only the newest bar counts: an older valid one does not stand in for it.
    if (bars->empty() || !bars->back().valid_ohlcv() || bars->back().time <= 0)
        co_return hub_error(DataHubError::invalid_config("No valid bars for this symbol"));
    const kx_model::Bar& last = bars->back();

    const std::int64_t now = clock_->now_utc_ms();
    kx_model::QuoteSnapshot quote;
    quote.facts.provider = std::string(adapter->id());
    quote.facts.session = adapter->session_kind(symbol, last.time);
    quote.facts.market_closed = adapter->session_kind(symbol, now) == kx_model::SessionKind::LunchBreak;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now_steady() - started);
    quote.facts.request_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
    quote.symbol = symbol;
    quote.last = last.close;
    quote.ts = last.time;
    quote.received_at = now;
    quote.source = kx_model::QuoteSource::Candle;
    add_equity_bases(*adapter, quote);

    // The provider must still serve the symbol; the registry stays read-locked across the
    // recheck and the table update, so a switch in between cannot slip through.
    const bool unchanged = context_.with_registry([&](const AdapterRegistry& registry) {
        bool serving = is_provider_enabled(adapter->id());
        if (serving) {
            auto now_serving = registry.resolve_for_symbol(symbol);
            serving = now_serving && *now_serving == adapter;
        }
        if (!serving)
            return false;
        // A stored quote is also announced on the quote bus; whether anyone listens is not our
        // concern.
        std::lock_guard table(quotes_->mu);
        auto [it, inserted] = quotes_->quotes.try_emplace(symbol, quote);
        const bool stored = inserted || replaces(quote, it->second);
        if (!inserted && stored)
            it->second = quote;
        if (stored)
            (void)quote_bus_.send(quote);
        return true;
    });
    if (!unchanged)
        co_return hub_error(DataHubError::invalid_config("Source changed"));
    co_return quote;
}

} // namespace kx_datahub
