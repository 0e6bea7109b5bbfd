// The day base of a crypto quote: the open of the quote's UTC day, from the quote table, the
// stored daily bar or, when neither knows it, one fetched and stored daily bar.

#include <optional>
#include <utility>
#include <vector>

#include "history/pool.hpp"
#include "kx_datahub/budget.hpp"
#include "kx_datahub/hub/quote_facts.hpp"
#include "kx_datahub/hub/quote_service.hpp"

namespace kx_datahub {
namespace {

constexpr kx_model::Timeframe day = kx_model::Timeframe::D1;

bool wants_crypto_day(const ProviderAdapter& adapter, const kx_model::QuoteSnapshot& quote) {
    return quote.symbol.market() == kx_model::Market::Crypto && !quote.facts.day_base &&
           adapter.traits().provides_tickers && quote.symbol.exchange() != "BRIDGE" && quote.ts;
}

} // namespace

rt::Task<kx_model::QuoteSnapshot> QuoteService::add_crypto_day(AdapterPtr adapter,
                                                               kx_model::QuoteSnapshot quote) {
    if (!wants_crypto_day(*adapter, quote))
        co_return quote;
    const std::int64_t day_start = quote_facts::utc_day_start(*quote.ts);
    {
        std::lock_guard lock(quotes_->mu);
        const auto cached = quotes_->quotes.find(quote.symbol);
        if (cached != quotes_->quotes.end()) {
            const std::optional<kx_model::QuoteBasis>& base = cached->second.facts.day_base;
            if (base && base->time == day_start) {
                quote.facts.day_base = kx_model::QuoteBasis{base->price, day_start};
                co_return quote;
            }
        }
    }

    const std::string cache_id(adapter->cache_id());
    const std::shared_ptr<kx_storage::BarsStore> store = ctx_.store();
    std::optional<double> open;
    // The store is read and written on the blocking pool, never on a worker.
    auto load = history::detail::on_pool(
        [store, cache_id, symbol = quote.symbol] { return store->load_bars(cache_id, symbol, day, 1); });
    const auto stored = co_await std::move(load);
    if (stored && !stored->empty() && stored->back().time == day_start)
        open = stored->back().open;

    if (!open) {
        BarRequest request{quote.symbol, day, 1, day_start, *quote.ts};
        auto fetch = adapter->fetch_bars(std::move(request));
        auto budgeted = run_budgeted(ctx_.limiters(), adapter, RequestPriority::Background, std::move(fetch));
        auto fetched = co_await std::move(budgeted);
        if (!fetched)
            co_return quote;
        for (const kx_model::Bar& bar : *fetched) {
            if (bar.time != day_start || !bar.valid_ohlcv())
                continue;
            open = bar.open;
            // A failed write only costs a later request.
            auto write = history::detail::on_pool([store, cache_id, symbol = quote.symbol, bar, day_start] {
                return store->write_bar_snapshot(cache_id, symbol, day, {bar}, day_start);
            });
            (void)co_await std::move(write);
            break;
        }
        if (!open)
            co_return quote;
    }
    quote.facts.day_base = kx_model::QuoteBasis::make(open, day_start);
    co_return quote;
}

} // namespace kx_datahub
