// Quote polling: the symbols a ticker stream pushed moments ago come from the quote table, the
// others from their providers' quote endpoints in batches at background priority, merged into
// the table by the keep-or-replace rules and published.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "kx_datahub/budget.hpp"
#include "kx_datahub/hub/quote_facts.hpp"
#include "kx_datahub/hub/quote_service.hpp"

namespace kx_datahub {
namespace {

using kx_model::QuoteSnapshot;
using kx_model::SymbolId;

// A US quote that still lacks a base the poll can give it.
bool lacks_equity_facts(const QuoteSnapshot& quote) {
    // A missing day base makes a quote incomplete in any session, an unknown one included.
    const kx_model::QuoteFacts& f = quote.facts;
    if (!f.day_base)
        return true;
    // In an extended session the quote also needs a regular price with a time and an extended
    // base. One that holds a regular price without a time still counts as lacking, since a poll
    // may supply the timed one.
    return quote_facts::extended_session(f.session) && (!f.regular || !f.regular->time || !f.extended_base);
}

bool finite_values(const QuoteSnapshot& quote) {
    // An absent change or volume passes; a present one must be neither NaN nor infinite. Zero and
    // negative numbers pass here.
    return std::isfinite(quote.last) && (!quote.change_pct || std::isfinite(*quote.change_pct)) &&
           (!quote.volume || std::isfinite(*quote.volume));
}

// Takes its arguments by value so that the spawned coroutine's own frame keeps the service, the
// adapter and the symbols alive until the poll ends, whatever happens to the caller.
rt::Task<std::vector<QuoteSnapshot>> run_provider_poll(std::shared_ptr<QuoteService> self,
                                                       std::string provider_id, AdapterPtr adapter,
                                                       std::vector<SymbolId> symbols) {
    co_return co_await self->poll_provider_quotes(std::move(provider_id), std::move(adapter),
                                                  std::move(symbols));
}

} // namespace

// Splits the symbols between the table and the providers, then gathers both. The result holds the
// table's answers first, in input order, followed by each provider's quotes in order of provider
// id. A symbol that resolves to no enabled adapter is left out without an error.
rt::Task<std::vector<QuoteSnapshot>> QuoteService::poll_quotes(std::vector<SymbolId> symbols) {
    std::vector<QuoteSnapshot> out;
    // Provider id -> (the first adapter resolved for it, its symbols in input order).
    std::map<std::string, std::pair<AdapterPtr, std::vector<SymbolId>>, std::less<>> groups;
    for (const SymbolId& symbol : symbols) {
        auto resolved = ctx_.resolve_enabled_adapter(symbol);
        if (!resolved)
            continue;
        const AdapterPtr adapter = std::move(*resolved);
        const std::string id(adapter->id());
        bool poll = true;
        // The table's answer is a quote, a request to poll, or neither. With neither, the symbol
        // is skipped for this pass.
        if (has_recent_pushed_quote(id, symbol)) {
            auto served = from_table(id, adapter, symbol);
            const TableAnswer answer = co_await std::move(served);
            if (answer.quote)
                out.push_back(std::move(*answer.quote));
            poll = answer.poll;
        }
        if (poll) {
            auto& group = groups.try_emplace(id, adapter, std::vector<SymbolId>{}).first->second;
            group.second.push_back(symbol);
        }
    }

    // One provider is polled in place; several run side by side, each its own task.
    if (groups.size() == 1) {
        auto& [id, group] = *groups.begin();
        auto only = poll_provider_quotes(id, std::move(group.first), std::move(group.second));
        std::vector<QuoteSnapshot> part = co_await std::move(only);
        std::move(part.begin(), part.end(), std::back_inserter(out));
        co_return out;
    }
    // All polls are spawned before the first is joined, so they overlap and the wait is about that
    // of the slowest provider. With no groups at all both loops do nothing and the table's quotes
    // are returned.
    std::vector<rt::JoinHandle<std::vector<QuoteSnapshot>>> polls;
    for (auto& [id, group] : groups) {
        polls.push_back(
            rt::spawn(ctx_.executor(), run_provider_poll(ctx_.share(*this), id, std::move(group.first),
                                                         std::move(group.second))));
    }
    for (const auto& poll : polls) {
        auto joined = poll.join();
        std::vector<QuoteSnapshot> part = co_await std::move(joined);
        std::move(part.begin(), part.end(), std::back_inserter(out));
    }
    co_return out;
}

// Answers for a symbol with a recently pushed quote in three steps: copy the entry, complete the
// copy, then carry the gained bases back into the entry as it stands by then.
rt::Task<QuoteService::TableAnswer> QuoteService::from_table(std::string provider_id, AdapterPtr adapter,
                                                             SymbolId symbol) {
    // The bases are worked out on a copy because that work can suspend, and the table's mutex must
    // not be held across a co_await.
    std::optional<QuoteSnapshot> copy;
    {
        std::lock_guard lock(quotes_->mu);
        if (const auto held = quotes_->quotes.find(symbol); held != quotes_->quotes.end())
            copy = held->second;
    }
    if (!copy)
        co_return TableAnswer{std::nullopt, true};
    add_equity_bases(*adapter, *copy);
    {
        auto with_day = add_crypto_day(adapter, std::move(*copy));
        copy = co_await std::move(with_day);
    }

    // This default, no quote and no poll, is what the caller gets when the provider was switched
    // off or replaced, or the entry vanished, during the wait.
    TableAnswer answer{std::nullopt, false};
    std::optional<QuoteSnapshot> published;
    ctx_.with_registry([&](const AdapterRegistry& registry) {
        auto current = registry.get(provider_id);
        if (!ctx_.is_provider_enabled(provider_id) || !current || *current != adapter)
            return;
        // The table lock is taken inside the registry's, the same order as in
        // verify_symbol_source. Taking them the other way round elsewhere could deadlock.
        std::lock_guard lock(quotes_->mu);
        const auto held = quotes_->quotes.find(symbol);
        if (held == quotes_->quotes.end())
            return;
        QuoteSnapshot& entry = held->second;
        if (symbol.market() == kx_model::Market::Us) {
            // Only missing facts are filled in from the copy. Assigning the copy whole would undo
            // a newer price pushed during the wait.
            if (quote_facts::backfill_equity_facts(entry, *copy))
                published = entry;
            // A quote without request_ms that still lacks a base is sent to the poll. Once
            // request_ms is set the entry is served even if incomplete, so a base the provider
            // does not deliver does not cause a request on every pass.
            if (!entry.facts.request_ms && lacks_equity_facts(entry)) {
                answer.poll = true;
                return;
            }
        } else if (!entry.facts.day_base && entry.ts && copy->facts.day_base &&
                   copy->facts.day_base->time == quote_facts::utc_day_start(*entry.ts)) {
            // Outside the US market a day base fits only the UTC day of the entry's own time: an
            // entry at 90,000,000 ms takes a base timed 86,400,000 and refuses one timed 0.
            entry.facts.day_base = copy->facts.day_base;
            published = entry;
        }
        answer.quote = entry;
    });
    // Sent after the registry and table locks are released, so the bus is not entered while
    // holding them.
    if (published)
        (void)quote_bus_.send(std::move(*published));
    co_return answer;
}

// Fetches the symbols batch by batch, one after another, and returns the quotes that the merges
// published. A fetched quote that lost to the cached one and added nothing to it is absent from
// the result.
rt::Task<std::vector<QuoteSnapshot>> QuoteService::poll_provider_quotes(std::string provider_id,
                                                                        AdapterPtr adapter,
                                                                        std::vector<SymbolId> symbols) {
    std::vector<QuoteSnapshot> out;
    // An adapter with a limiter of its own keeps its back-off to itself.
    const std::shared_ptr<TokenBucketLimiter> hub_limiter =
        adapter->rate_limiter() ? nullptr : ctx_.limiters().get(provider_id);
    // During a back-off nothing is requested and no quote is marked as failed.
    if (hub_limiter && hub_limiter->retry_after())
        co_return out;
    const std::string cache_id(adapter->cache_id());
    // The end is clamped to the list: if the batch size were 50, 120 symbols would go out as 50,
    // 50 and 20.
    for (std::size_t first = 0; first < symbols.size(); first += poll_batch_size) {
        const auto end =
            symbols.begin() + static_cast<std::ptrdiff_t>(std::min(first + poll_batch_size, symbols.size()));
        const std::vector<SymbolId> batch(symbols.begin() + static_cast<std::ptrdiff_t>(first), end);
        const Clock::Instant started = ctx_.clock()->now_steady();
        auto fetch = adapter->fetch_quote_snapshots(batch);
        auto budgeted = run_budgeted(ctx_.limiters(), adapter, RequestPriority::Background, std::move(fetch));
        auto background = rt::with_priority(RequestPriority::Background, std::move(budgeted));
        HubResult<std::vector<QuoteSnapshot>> fetched = co_await std::move(background);
        // Measured before the bases are added, so it covers the budgeted fetch alone, including
        // any wait for the budget. A negative span becomes 0 before the cast to unsigned.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.clock()->now_steady() - started);
        const auto request_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));

        if (fetched) {
            // Quotes of symbols the batch did not ask for are ignored.
            std::erase_if(*fetched, [&](const QuoteSnapshot& q) {
                return std::find(batch.begin(), batch.end(), q.symbol) == batch.end();
            });
            for (QuoteSnapshot& quote : *fetched) {
                add_equity_bases(*adapter, quote);
                auto with_day = add_crypto_day(adapter, std::move(quote));
                quote = co_await std::move(with_day);
            }
        }
        // The provider may have been disabled or replaced while the fetch was suspended. Its
        // result, good or bad, is then dropped without touching the table or the sync state. No
        // co_await follows within the batch, so keep any new suspending step above this check.
        const bool current = ctx_.with_registry([&](const AdapterRegistry& registry) {
            auto now = registry.get(provider_id);
            return !registry.disabled().contains(provider_id) && now && *now == adapter;
        });
        if (!current)
            continue;

        if (!fetched) {
            const DataHubError& error = fetched.error();
            mark_failed_batch(batch, error.message());
            if (error.kind() == DataHubError::Kind::RateLimited) {
                if (hub_limiter)
                    hub_limiter->rate_limited(std::nullopt);
                // The message shows the limiter's remaining wait in whole seconds, at least 1:
                // 2,500 ms reads as 2s and 400 ms as 1s. Without a hub limiter, or with no wait
                // left, it says 2s.
                long long shown = 2;
                if (const auto left = hub_limiter ? hub_limiter->retry_after() : std::nullopt)
                    shown = std::max<long long>(
                        1, std::chrono::duration_cast<std::chrono::seconds>(*left).count());
                ctx_.record_sync_err(cache_id, fmt::format("rate limited (backing off {}s)", shown));
                // A rate limit ends the whole poll, and quotes merged from earlier batches are
                // still returned. Other errors cost only their own batch.
                co_return out;
            }
            ctx_.record_sync_err(cache_id, error.message());
            continue;
        }
        ctx_.record_sync_ok(cache_id);
        const std::int64_t now_ms = ctx_.clock()->now_utc_ms();
        for (QuoteSnapshot& quote : *fetched) {
            // The stamps go on before the merge, because the table and the bus receive the quote
            // as it is then.
            quote.facts.provider = provider_id;
            quote.facts.request_ms = request_ms;
            if (adapter->session_kind(quote.symbol, now_ms) == kx_model::SessionKind::LunchBreak)
                quote.facts.market_closed = true;
            if (finite_values(quote))
                merge_polled(std::move(quote), out);
        }
    }
    co_return out;
}

// Keeps the last known price and adds the error text, so listeners see that the quote could not be
// refreshed. Symbols without an entry are skipped. The marked copies are sent once the lock is
// released.
void QuoteService::mark_failed_batch(const std::vector<SymbolId>& batch, const std::string& text) {
    std::vector<QuoteSnapshot> marked;
    {
        std::lock_guard lock(quotes_->mu);
        for (const SymbolId& symbol : batch) {
            if (const auto held = quotes_->quotes.find(symbol); held != quotes_->quotes.end()) {
                held->second.facts.error = text;
                marked.push_back(held->second);
            }
        }
    }
    for (QuoteSnapshot& quote : marked)
        (void)quote_bus_.send(std::move(quote));
}

// Ends in one of three ways: the fetched quote is stored and published, the cached quote stays but
// gains missing bases and is published itself, or nothing changes and nothing is sent.
void QuoteService::merge_polled(QuoteSnapshot fetched, std::vector<QuoteSnapshot>& out) {
    std::optional<QuoteSnapshot> published;
    {
        std::lock_guard lock(quotes_->mu);
        auto& quotes = quotes_->quotes;
        const auto held = quotes.find(fetched.symbol);
        bool store = true;
        if (held != quotes.end()) {
            QuoteSnapshot& cached = held->second;
            store = hub::quote_may_replace(cached, fetched) &&
                    !quote_facts::is_stale_regular_over_extended(fetched, cached);
            // The cached facts must be inherited before the prune below, which may erase the entry
            // that `cached` refers to.
            if (store)
                quote_facts::inherit_cached_quote_facts(fetched, cached);
            else if (quote_facts::backfill_equity_facts(cached, fetched))
                published = cached;
        }
        if (store) {
            // Pruning can invalidate `held`, so the store goes by key and not through the
            // iterator.
            hub::prune_quote_map_if_needed(quotes, *viewports_);
            quotes.insert_or_assign(fetched.symbol, fetched);
            published = std::move(fetched);
        }
    }
    if (published) {
        out.push_back(*published);
        (void)quote_bus_.send(std::move(*published));
    }
}

} // namespace kx_datahub
