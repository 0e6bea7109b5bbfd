// What the watchlist reads without asking a provider: the quotes the table holds or the stored
// bars give, and each symbol's problem.

#include <algorithm>
#include <optional>
#include <utility>

#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/hub/history_service.hpp"
#include "kx_datahub/hub/quote_service.hpp"

namespace kx_datahub {
namespace {

using kx_model::Bar;
using kx_model::QuoteSnapshot;
using kx_model::Timeframe;

// A failed load gives an empty list, so callers treat a store error just like a symbol with no
// bars.
std::vector<Bar> stored_bars(kx_storage::BarsStore& store, std::string_view cache_id,
                             const kx_model::SymbolId& symbol, Timeframe tf, std::uint64_t limit) {
    auto bars = store.load_bars(std::string(cache_id), symbol, tf, limit);
    return bars ? std::move(*bars) : std::vector<Bar>{};
}

// The close of the stored earlier day, in the basis of the latest day, from the daily
// reference: only when the reference holds the two stored days next to each other.
std::optional<double> previous_close(HistoryService& history, const ProviderAdapter& adapter,
                                     const kx_model::SymbolId& symbol, const Bar& earlier,
                                     const Bar& latest) {
    auto found = history.daily_reference(adapter, symbol);
    if (!found || !*found)
        return std::nullopt;
    const DailyReference& reference = **found;
    const std::vector<Bar>& days = reference.bars();
    const auto at =
        std::find_if(days.begin(), days.end(), [&](const Bar& b) { return b.time == latest.time; });
    // The begin() test must come before std::prev. Stored bars for Monday and Wednesday with
    // Tuesday in the reference give no close, since the change would span two days.
    if (at == days.end() || at == days.begin() || std::prev(at)->time != earlier.time)
        return std::nullopt;
    // After a 2-for-1 split on the latest day, an earlier close of 100 becomes 50, so a latest
    // close of 51 reads as +2%, not -49%.
    const std::vector<Bar> pair = reference.adjusted({*std::prev(at), *at}, Timeframe::D1, symbol.market(),
                                                     kx_model::AdjustmentMode::Qfq);
    // The negated test also rejects NaN; the caller divides by this price.
    if (pair.empty() || !(pair.front().close > 0))
        return std::nullopt;
    return pair.front().close;
}

} // namespace

// Works in two passes: quotes already in the table are copied out first, then the rest are built
// from stored bars. The result therefore need not follow the order of the input, and symbols with
// no enabled provider or no bars are left out.
std::vector<QuoteSnapshot> QuoteService::cached_quotes(const std::vector<kx_model::SymbolId>& symbols) {
    std::vector<QuoteSnapshot> out;
    std::vector<std::pair<kx_model::SymbolId, AdapterPtr>> missing;
    ctx_.with_registry([&](const AdapterRegistry& registry) {
        // Taken inside the registry callback, as in the second pass; keep this order in both
        // places so the two locks cannot deadlock.
        std::lock_guard lock(quotes_->mu);
        for (const kx_model::SymbolId& symbol : symbols) {
            auto adapter = registry.resolve_for_symbol(symbol);
            if (!adapter || !ctx_.is_provider_enabled((*adapter)->id()))
                continue;
            if (const auto held = quotes_->quotes.find(symbol); held != quotes_->quotes.end())
                out.push_back(held->second);
            else
                missing.emplace_back(symbol, std::move(*adapter));
        }
    });

    // Store reads and the reference lookup run here without the quote lock, so other users of the
    // table are not held up.
    for (const auto& entry : missing) {
        const kx_model::SymbolId& symbol = entry.first;
        const AdapterPtr& adapter = entry.second;
        std::optional<QuoteSnapshot> built = quote_from_store(*adapter, symbol);
        if (!built)
            continue;
        add_equity_bases(*adapter, *built);
        ctx_.with_registry([&](const AdapterRegistry& registry) {
            auto now = registry.resolve_for_symbol(symbol);
            // The provider may have been switched or disabled while the quote was built. Comparing
            // cache ids keeps one provider's bars from being stored as another's quote; the return
            // leaves just the lambda, so the symbol is skipped.
            if (!now || (*now)->cache_id() != adapter->cache_id() || !ctx_.is_provider_enabled(adapter->id()))
                return;
            std::lock_guard lock(quotes_->mu);
            // Pruning comes before the insert, so the new entry cannot be the one removed.
            hub::prune_quote_map_if_needed(quotes_->quotes, *viewports_);
            // Another writer's quote, stored since the first look, stays.
            const auto held = quotes_->quotes.try_emplace(symbol, std::move(*built)).first;
            out.push_back(held->second);
        });
    }
    return out;
}

std::optional<QuoteSnapshot> QuoteService::quote_from_store(const ProviderAdapter& adapter,
                                                            const kx_model::SymbolId& symbol) {
    kx_storage::BarsStore& store = *ctx_.store();
    // Two daily bars, oldest first, give the latest day and the one before it; a single minute bar
    // is enough for a fresher price.
    const std::vector<Bar> daily = stored_bars(store, adapter.cache_id(), symbol, Timeframe::D1, 2);
    const std::vector<Bar> minute = stored_bars(store, adapter.cache_id(), symbol, Timeframe::M1, 1);
    if (daily.empty() && minute.empty())
        return std::nullopt;
    // At least one list is non-empty here, and the order of the tests keeps back() off an empty
    // one.
    const bool daily_later = minute.empty() || (!daily.empty() && daily.back().time > minute.back().time);
    const Bar& latest = daily_later ? daily.back() : minute.back();
    // Crypto is excluded, so it gets no previous close or volume here; its day base is the UTC
    // day's open instead.
    const bool daily_latest =
        !daily.empty() && symbol.market() != kx_model::Market::Crypto && daily.back().time == latest.time;

    std::optional<double> prev;
    // With a single bar, front() would be the latest day itself, hence the size test.
    if (daily_latest && daily.size() == 2 && daily.front().close > 0)
        prev = previous_close(history_, adapter, symbol, daily.front(), latest);

    QuoteSnapshot quote;
    quote.facts.provider = std::string(adapter.id());
    quote.facts.session = daily_latest ? std::optional(kx_model::SessionKind::Regular)
                                       : adapter.session_kind(symbol, latest.time);
    // Asks about the present moment, not the bar's time, because an old bar cannot tell what the
    // market is doing now.
    quote.facts.market_closed =
        adapter.session_kind(symbol, ctx_.clock()->now_utc_ms()) == kx_model::SessionKind::LunchBreak;
    quote.facts.day_base = kx_model::QuoteBasis::make(prev, std::nullopt);
    quote.symbol = symbol;
    quote.last = latest.close;
    // A close of 102 against 100 gives 2.0. Without a previous close the field stays unset, which
    // lets add_equity_bases work it out later.
    if (prev)
        quote.change_pct = (latest.close / *prev - 1.0) * 100.0;
    if (daily_latest)
        quote.volume = latest.volume;
    // Keeps the bar's own time, while received_at is the time of this read, so an old price still
    // shows its age.
    quote.ts = latest.time;
    quote.received_at = ctx_.clock()->now_utc_ms();
    quote.source = kx_model::QuoteSource::Cache;
    return quote;
}

// Symbols without a problem have no entry. A failed adapter lookup is reported alone, without
// consulting telemetry.
std::unordered_map<kx_model::SymbolId, std::string>
QuoteService::quote_issues(const std::vector<kx_model::SymbolId>& symbols) const {
    std::unordered_map<kx_model::SymbolId, std::string> issues;
    for (const kx_model::SymbolId& symbol : symbols) {
        auto adapter = ctx_.resolve_enabled_adapter(symbol);
        if (!adapter) {
            const DataHubError& error = adapter.error();
            // A disabled provider gets a fixed word that readers can match on; other failures
            // carry their message text.
            issues[symbol] = error.kind() == DataHubError::Kind::ProviderDisabled ? std::string("DISABLED")
                                                                                  : error.message();
            continue;
        }
        // Telemetry is kept per cache id, not per symbol, so symbols sharing a provider show the
        // same last error.
        if (auto error = ctx_.telemetry_of((*adapter)->cache_id()).last_error)
            issues[symbol] = std::move(*error);
    }
    return issues;
}

} // namespace kx_datahub
