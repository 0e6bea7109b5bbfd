// The watchlist ticker streams: the reconciler that keeps each provider's streams matching the
// visible symbols, the task of each accepted batch that takes its pushed quotes, and whether a
// symbol was pushed recently.

#include <algorithm>
#include <chrono>
#include <tuple>

#include "kx_datahub/hub/quote_facts.hpp"
#include "kx_datahub/hub/quote_service.hpp"
#include "kx_datahub/rt/channel.hpp"

namespace kx_datahub {
namespace {

using kx_model::QuoteSnapshot;
using kx_model::SymbolId;

// Stream order: by code, then exchange, then market, so that one code on two exchanges keeps
// its place from one reconciliation to the next.
bool stream_order(const SymbolId& a, const SymbolId& b) {
    return std::tuple(a.code(), a.exchange(), static_cast<int>(a.market())) <
           std::tuple(b.code(), b.exchange(), static_cast<int>(b.market()));
}

// The task holds the service only weakly, so a waiting stream does not keep it alive. It ends when
// the queue yields an empty optional, when the service is gone, or when take_pushed_quote answers
// false.
rt::Task<void> run_ticker_stream(rt::Receiver<QuoteSnapshot> queue, AdapterPtr adapter,
                                 std::weak_ptr<QuoteService> weak, std::shared_ptr<PushTimes> push_times) {
    for (;;) {
        auto next = queue.recv();
        std::optional<QuoteSnapshot> quote = co_await std::move(next);
        if (!quote)
            co_return;
        // The provider is overwritten with the adapter's own id, whatever the pushed quote
        // carried.
        quote->facts.provider = std::string(adapter->id());
        // The lock is taken after the await and released at the end of each round, so no strong
        // reference is held while waiting for the next quote.
        const std::shared_ptr<QuoteService> self = weak.lock();
        if (!self || !self->take_pushed_quote(adapter, std::move(*quote), *push_times))
            co_return;
    }
}

} // namespace

// Works out the wanted symbols per provider first, then changes quote_streams_ to match: entries
// no longer wanted go, unchanged ones are left running, and the others are replaced as a whole.
// streams_mu_ is taken inside the registry callback, and that nesting has to stay the same
// wherever both are needed.
void QuoteService::reconcile_quote_streams() {
    ctx_.with_registry([&](const AdapterRegistry& registry) {
        std::map<std::string, std::vector<SymbolId>, std::less<>> wanted;
        // Without a receiver on the bus, wanted stays empty and the erase below drops the streams
        // of every provider.
        if (quote_bus_.receiver_count() > 0) {
            for (const SymbolId& symbol : collect_visible_watchlist_symbols()) {
                auto adapter = registry.resolve_for_symbol(symbol);
                if (!adapter)
                    continue;
                std::string id((*adapter)->id());
                if (!ctx_.is_provider_enabled(id) || !(*adapter)->capabilities().supports_websocket)
                    continue;
                wanted[std::move(id)].push_back(symbol);
            }
        }
        const std::weak_ptr<QuoteService> weak = ctx_.share(*this);
        std::lock_guard lock(streams_mu_);
        std::erase_if(quote_streams_, [&](const auto& entry) { return !wanted.contains(entry.first); });
        for (auto& [id, symbols] : wanted) {
            auto adapter = registry.get(id);
            if (!adapter)
                continue;
            // Sorting makes the comparison with the held list independent of the order in which
            // symbols were collected: {B, A} and {A, B} count as the same set and cause no new
            // subscription.
            std::sort(symbols.begin(), symbols.end(), stream_order);
            // The adapter is compared by pointer as well, so another adapter registered under the
            // same id gets new streams even if the symbols are unchanged.
            if (const auto held = quote_streams_.find(id); held != quote_streams_.end() &&
                                                           held->second.symbols == symbols &&
                                                           held->second.adapter == *adapter)
                continue;
            // The old entry goes before the new subscriptions are made. It also frees the key,
            // since emplace below would not overwrite an existing entry.
            quote_streams_.erase(id);
            QuoteStreams streams;
            streams.symbols = symbols;
            streams.adapter = *adapter;
            // If batch_size were 50, for example, 120 symbols would give the ranges 0 to 50, 50 to
            // 100 and 100 to 120; std::min keeps the last one inside the list.
            for (std::size_t first = 0; first < symbols.size(); first += QuoteStreams::batch_size) {
                const std::size_t last = std::min(first + QuoteStreams::batch_size, symbols.size());
                std::vector<SymbolId> batch(symbols.begin() + static_cast<std::ptrdiff_t>(first),
                                            symbols.begin() + static_cast<std::ptrdiff_t>(last));
                auto [sender, queue] = rt::channel<QuoteSnapshot>(QuoteStreams::queue_capacity);
                std::optional<SubHandle> handle =
                    (*adapter)->subscribe_tickers(std::move(batch), std::move(sender));
                // A refused subscription ends the loop, but the batches accepted before it keep
                // running. The entry is stored with the full symbol list all the same, so an
                // unchanged set is not subscribed again on the next pass.
                if (!handle)
                    break;
                streams.handles.push_back(std::move(*handle));
                // The tasks of all batches stamp the push times of this one entry, which
                // has_recent_pushed_quote reads. The pointer is copied here, before streams is
                // moved into the map.
                rt::spawn_detached(ctx_.executor(),
                                   run_ticker_stream(std::move(queue), *adapter, weak, streams.push_times));
            }
            quote_streams_.emplace(id, std::move(streams));
        }
    });
}

// Answers false only when the stream should end, because its adapter was replaced, removed or
// disabled. A quote that is merely dropped still answers true, so the task goes on to the next
// one.
bool QuoteService::take_pushed_quote(const AdapterPtr& adapter, QuoteSnapshot quote, PushTimes& push_times) {
    std::optional<QuoteSnapshot> stored;
    const bool current = ctx_.with_registry([&](const AdapterRegistry& registry) {
        const std::string_view id = adapter->id();
        auto now = registry.get(id);
        if (!now || *now != adapter || !ctx_.is_provider_enabled(id))
            return false;
        // The viewports lock lives only as long as this lambda, so it is released before
        // quotes_->mu is taken.
        const bool shown = [&] {
            std::lock_guard lock(viewports_->mu);
            return std::any_of(viewports_->viewports.begin(), viewports_->viewports.end(),
                               [&](const auto& entry) {
                                   return std::find(entry.second.begin(), entry.second.end(), quote.symbol) !=
                                          entry.second.end();
                               });
        }();
        // A quote for a symbol no longer shown, or with unsound values, is dropped without a stamp
        // and does not count as a recent push.
        if (!shown || !quote_facts::has_sound_values(quote))
            return true;
        // The stamp comes before the comparison with the held quote: a push that loses to the held
        // quote still shows that the stream is delivering.
        push_times.stamp(quote.symbol, ctx_.clock()->now_steady());
        add_equity_bases(*adapter, quote);
        std::lock_guard lock(quotes_->mu);
        auto& quotes = quotes_->quotes;
        // Facts are inherited only once the new quote has won, and before pruning, while the held
        // entry is certain to be in the map.
        if (const auto held = quotes.find(quote.symbol); held != quotes.end()) {
            if (!hub::quote_may_replace(held->second, quote) ||
                quote_facts::is_stale_regular_over_extended(quote, held->second))
                return true;
            quote_facts::inherit_cached_quote_facts(quote, held->second);
        }
        hub::prune_quote_map_if_needed(quotes, *viewports_);
        // The map gets a copy, because the quote itself is moved out for sending.
        quotes.insert_or_assign(quote.symbol, quote);
        stored = std::move(quote);
        return true;
    });
    if (!current)
        return false;
    // Publishing waits until the callback has returned and quotes_->mu is released, and happens
    // only for a quote that was stored.
    if (stored) {
        ctx_.record_sync_ok(adapter->cache_id());
        (void)quote_bus_.send(std::move(*stored));
    }
    return true;
}

void QuoteService::remove_quote_streams(std::string_view provider_id) {
    // Declared outside the locked block so that the handles are destroyed after streams_mu_ is
    // released.
    std::optional<QuoteStreams> removed;
    {
        std::lock_guard lock(streams_mu_);
        if (const auto held = quote_streams_.find(provider_id); held != quote_streams_.end()) {
            removed = std::move(held->second);
            quote_streams_.erase(held);
        }
    }
}

// Counts accepted batches, not symbols; a provider without an entry has 0.
std::size_t QuoteService::quote_connection_count(std::string_view provider_id) const {
    std::lock_guard lock(streams_mu_);
    const auto streams = quote_streams_.find(provider_id);
    return streams == quote_streams_.end() ? 0 : streams->second.handles.size();
}

bool QuoteService::has_recent_pushed_quote(std::string_view provider_id, const SymbolId& symbol) const {
    std::optional<Clock::Instant> pushed;
    {
        std::lock_guard lock(streams_mu_);
        const auto streams = quote_streams_.find(provider_id);
        if (streams == quote_streams_.end())
            return false;
        pushed = streams->second.push_times->last_push(symbol);
    }
    if (!pushed)
        return false;
    // Elapsed time is cut to whole seconds: with recent_push at 5 s, a push 4.9 s ago counts as 4
    // and is recent, one 5 s ago is not.
    const auto elapsed = std::chrono::floor<std::chrono::seconds>(ctx_.clock()->now_steady() - *pushed);
    return elapsed < ctx_.timing().watchlist.recent_push;
}

} // namespace kx_datahub
