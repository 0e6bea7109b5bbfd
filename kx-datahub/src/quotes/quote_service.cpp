// The quote table's writers beside the live feeds: the probe that checks a symbol's source and
// turns its newest bar into a quote, and the changes of routing that drop quotes.

#include <chrono>

#include "kx_datahub/budget.hpp"
#include "kx_datahub/hub/quote_service.hpp"

namespace kx_datahub {
namespace {

// Whether `fresh` replaces `cached` in the quote table: by the market times when both have one
// and they differ (the later wins), else by the time of receipt (a tie goes to the new quote).
bool replaces(const kx_model::QuoteSnapshot& fresh, const kx_model::QuoteSnapshot& cached) {
    if (fresh.ts && cached.ts && *fresh.ts != *cached.ts)
        return *fresh.ts > *cached.ts;
    return fresh.received_at >= cached.received_at;
}

} // namespace

QuoteService::QuoteService(HubContext& context, HistoryService& history) : ctx_(context), history_(history) {}

std::vector<kx_model::SymbolId> QuoteService::quoted_symbols() const {
    std::vector<kx_model::SymbolId> out;
    std::lock_guard lock(quotes_->mu);
    for (const auto& [symbol, quote] : quotes_->quotes)
        out.push_back(symbol);
    return out;
}

void QuoteService::forget(const std::vector<kx_model::SymbolId>& symbols) {
    std::lock_guard lock(quotes_->mu);
    for (const kx_model::SymbolId& symbol : symbols)
        quotes_->quotes.erase(symbol);
}

void QuoteService::forget_if(const std::function<bool(const kx_model::SymbolId&)>& dropped) {
    std::lock_guard lock(quotes_->mu);
    std::erase_if(quotes_->quotes, [&](const auto& entry) { return dropped(entry.first); });
}

rt::Task<HubResult<kx_model::QuoteSnapshot>> QuoteService::verify_symbol_source(kx_model::SymbolId symbol) {
    auto resolved = ctx_.resolve_enabled_adapter(symbol);
    if (!resolved)
        co_return hub_error(std::move(resolved.error()));
    const AdapterPtr adapter = std::move(*resolved);
    const Clock::Instant started = ctx_.clock()->now_steady();

    BarRequest probe{symbol, kx_model::Timeframe::M5, 2, std::nullopt, std::nullopt};
    auto fetch = adapter->fetch_bars(std::move(probe));
    auto budgeted = run_budgeted(ctx_.limiters(), adapter, RequestPriority::Foreground, std::move(fetch));
    auto bars = co_await std::move(budgeted);
    if (!bars)
        co_return hub_error(std::move(bars.error()));
    // Only the newest bar counts: an older valid one does not stand in for it.
    if (bars->empty() || !bars->back().valid_ohlcv() || bars->back().time <= 0)
        co_return hub_error(DataHubError::invalid_config("No valid bars for this symbol"));
    const kx_model::Bar& last = bars->back();

    const std::int64_t now = ctx_.clock()->now_utc_ms();
    kx_model::QuoteSnapshot quote;
    quote.facts.provider = std::string(adapter->id());
    quote.facts.session = adapter->session_kind(symbol, last.time);
    quote.facts.market_closed = adapter->session_kind(symbol, now) == kx_model::SessionKind::LunchBreak;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.clock()->now_steady() - started);
    quote.facts.request_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
    quote.symbol = symbol;
    quote.last = last.close;
    quote.ts = last.time;
    quote.received_at = now;
    quote.source = kx_model::QuoteSource::Candle;
    add_equity_bases(*adapter, quote);

    // The provider must still serve the symbol; the registry stays read-locked across the
    // recheck and the table update, so a switch in between cannot slip through.
    const bool unchanged = ctx_.with_registry([&](const AdapterRegistry& registry) {
        bool serving = ctx_.is_provider_enabled(adapter->id());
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
