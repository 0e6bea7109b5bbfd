#include "nuvor_desktop/watchlist_quote_commands.hpp"

#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/quote.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/forwarding.hpp"

namespace nuvor_desktop {

namespace rt = kx_datahub::rt;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;

namespace {

struct QuoteViewportArgs {
    std::shared_ptr<AppState> state;
    std::string watcher;
    // Plain texts: a malformed one is dropped, not refused.
    std::vector<std::string> symbol_ids;
};

struct QuoteSubscribeArgs {
    std::shared_ptr<AppState> state;
    std::string watcher;
    std::optional<Channel> on_quote;
};

struct QuoteUnsubscribeArgs {
    std::shared_ptr<AppState> state;
    std::string watcher;
    std::optional<std::uint64_t> sub_id;
};

// Read as symbols: one malformed text refuses the call.
struct QuoteSymbolsArgs {
    std::shared_ptr<AppState> state;
    std::vector<SymbolId> symbols;
};

} // namespace

template <>
inline constexpr auto args_table<QuoteViewportArgs> =
    std::tuple{needs("state", &QuoteViewportArgs::state), owned("watcherId", &QuoteViewportArgs::watcher),
               arg("symbolIds", &QuoteViewportArgs::symbol_ids)};

template <>
inline constexpr auto args_table<QuoteSubscribeArgs> =
    std::tuple{needs("state", &QuoteSubscribeArgs::state), owned("watcherId", &QuoteSubscribeArgs::watcher),
               channel("onQuote", &QuoteSubscribeArgs::on_quote)};

template <>
inline constexpr auto args_table<QuoteUnsubscribeArgs> =
    std::tuple{needs("state", &QuoteUnsubscribeArgs::state),
               owned("watcherId", &QuoteUnsubscribeArgs::watcher),
               opt("subId", &QuoteUnsubscribeArgs::sub_id)};

template <>
inline constexpr auto args_table<QuoteSymbolsArgs> =
    std::tuple{needs("state", &QuoteSymbolsArgs::state), arg("symbols", &QuoteSymbolsArgs::symbols)};

namespace {

// The quotes the hub holds for the kept symbols, when the viewport they belong to (number
// `seq`) is still the watcher's at the time of the check; else none: a later call replaced it,
// or the watcher was released.
rt::Task<Outcome<IpcReply>> set_viewport(std::shared_ptr<Invocation>, QuoteViewportArgs a) {
    std::vector<SymbolId> parsed;
    for (const std::string& text : a.symbol_ids) {
        if (auto symbol = SymbolId::from_str(text))
            parsed.push_back(std::move(*symbol));
    }
    auto [seq, kept] = a.state->register_watchlist_viewport(a.watcher, std::move(parsed));
    if (kept.empty())
        co_return json_reply(std::vector<QuoteSnapshot>{});
    auto reading = rt::spawn_blocking(
        [state = a.state, watcher = std::move(a.watcher), seq = seq, kept = std::move(kept)] {
            std::vector<QuoteSnapshot> quotes = state->hub->cached_quotes(kept);
            if (!state->watchlist_viewport_registry.is_current(watcher, seq))
                quotes.clear();
            return quotes;
        });
    auto read = co_await std::move(reading);
    if (!read)
        co_return rejection(read.error());
    co_return json_reply(*read);
}

// Sends the watcher each published quote of a symbol its viewport holds at delivery, until the
// bus closes or the channel refuses a message; then removes its registry entry unless a newer
// subscription owns it. The viewport stays: the hub polls it until it is replaced or cleared.
// A receiver that fell behind goes on with the oldest quote kept.
rt::Task<void> forward_quotes(std::shared_ptr<AppState> state, std::string watcher, Channel channel,
                              rt::BroadcastReceiver<QuoteSnapshot> quotes, std::uint64_t id) {
    for (;;) {
        auto next = quotes.recv();
        auto quote = co_await std::move(next);
        if (!quote) {
            if (quote.error().kind == rt::BroadcastError::Kind::Lagged)
                continue;
            break;
        }
        if (!state->hub->is_symbol_in_watcher_viewport(watcher, quote->symbol))
            continue;
        if (!channel.send(*quote))
            break; // the page or its channel is gone: end quietly
    }
    state->watchlist_sub_registry.remove(watcher, id);
}

rt::Task<Outcome<IpcReply>> subscribe_quotes(std::shared_ptr<Invocation>, QuoteSubscribeArgs a) {
    auto [id, cancel] = a.state->register_watchlist_sub(a.watcher);
    auto quotes = a.state->hub->subscribe_watchlist_quotes();
    const rt::Executor executor = co_await boost::asio::this_coro::executor;
    spawn_cancellable(
        executor, std::move(cancel),
        forward_quotes(a.state, std::move(a.watcher), std::move(*a.on_quote), std::move(quotes), id));
    co_return json_reply(id);
}

Outcome<IpcReply> unsubscribe_quotes(Invocation&, QuoteUnsubscribeArgs a) {
    a.state->unregister_watchlist_sub(a.watcher, a.sub_id);
    return IpcReply::json("null");
}

// One poll of the symbols, then the held quote of each requested symbol the poll did not
// answer, in request order (twice when it was asked twice).
rt::Task<Outcome<IpcReply>> fetch_quote_round(std::shared_ptr<Invocation>, QuoteSymbolsArgs a) {
    auto polling = a.state->hub->poll_quotes(a.symbols);
    std::vector<QuoteSnapshot> quotes = co_await std::move(polling);
    std::unordered_set<SymbolId> polled;
    for (const QuoteSnapshot& q : quotes)
        polled.insert(q.symbol);
    std::vector<SymbolId> missing;
    for (SymbolId& symbol : a.symbols) {
        if (!polled.contains(symbol))
            missing.push_back(std::move(symbol));
    }
    if (!missing.empty()) {
        auto reading = rt::spawn_blocking(
            [hub = a.state->hub, missing = std::move(missing)] { return hub->cached_quotes(missing); });
        auto cached = co_await std::move(reading);
        if (!cached)
            co_return rejection(cached.error());
        quotes.insert(quotes.end(), std::make_move_iterator(cached->begin()),
                      std::make_move_iterator(cached->end()));
    }
    co_return json_reply(quotes);
}

// Each symbol's problem by its canonical text; symbols without one are absent.
Outcome<IpcReply> quote_issues(Invocation&, QuoteSymbolsArgs a) {
    std::map<std::string, std::string> out;
    for (auto& [symbol, text] : a.state->hub->quote_issues(a.symbols))
        out.emplace(kx_model::to_string(symbol), std::move(text));
    return json_reply(out);
}

} // namespace

void register_watchlist_quote_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<QuoteViewportArgs>("set_watchlist_viewport", set_viewport);
    dispatcher.add_async<QuoteSubscribeArgs>("subscribe_watchlist_quotes", subscribe_quotes);
    dispatcher.add_sync<QuoteUnsubscribeArgs>("unsubscribe_watchlist_quotes", unsubscribe_quotes);
    dispatcher.add_async<QuoteSymbolsArgs>("fetch_quote_round", fetch_quote_round);
    dispatcher.add_sync<QuoteSymbolsArgs>("quote_issues", quote_issues);
}

} // namespace nuvor_desktop
