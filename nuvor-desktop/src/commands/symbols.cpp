/*
 * Serves the symbol commands: searches across the hub or within one provider, a local search, and
 * two operations on a single symbol. The handlers that ask the hub for a task hand it to
 * hub_reply, which awaits it and turns the result into a reply. The local search instead runs
 * local_symbol_search on the blocking pool, where built-in symbols are merged with the hub's
 * cached matches.
 */
#include "nuvor_desktop/symbol_commands.hpp"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kx_adapters/registration.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"

namespace nuvor_desktop {

namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;

// An absent query is searched as empty text, and an absent market is passed on as absent. The
// provider id selects which hub search runs.
struct ListSymbolsArgs {
    std::shared_ptr<AppState> state;
    std::optional<std::string> query;
    std::optional<kx_model::Market> market;
    std::optional<std::string> provider_id;
};

// Unlike in ListSymbolsArgs, the query is required here.
struct LocalSymbolsArgs {
    std::shared_ptr<AppState> state;
    std::string query;
    std::optional<kx_model::Market> market;
};

// bridge_listing and verify_symbol_source: one symbol.
struct SymbolProbeArgs {
    std::shared_ptr<AppState> state;
    kx_model::SymbolId symbol;
};

// Waits for a hub operation and replies with its JSON, or its error's text. The hub is held until
// the operation has ended.
template <class T>
rt::Task<Outcome<IpcReply>> hub_reply([[maybe_unused]] std::shared_ptr<dh::UnifiedDataHub> hub,
                                      rt::Task<dh::HubResult<T>> asking) {
    auto answer = co_await std::move(asking);
    if (!answer)
        co_return rejection(answer.error().message());
    co_return json_reply(*answer);
}

} // namespace

// Puts the seed entries first and appends the cached matches whose canonical id has not occurred
// yet. Seeds A, A, B with cached B, C, C give A, A, B, C.
std::vector<kx_model::SymbolInfo> local_symbol_search(const dh::UnifiedDataHub& hub, std::string_view query,
                                                      std::optional<kx_model::Market> market) {
    std::vector<kx_model::SymbolInfo> result = kx_adapters::local_symbols(query, market);
    // Repeated seed entries stay; only the directories' matches are checked against them.
    std::set<std::string, std::less<>> seen;
    for (const kx_model::SymbolInfo& info : result)
        seen.insert(info.id.canonical());
    for (kx_model::SymbolInfo& info : hub.cached_symbol_matches(query, market)) {
        // The insertion is both test and record: second is false for an id already present, which
        // also drops repeats among the cached matches. The set owns its texts, so moving the entry
        // afterwards leaves them intact.
        if (seen.insert(info.id.canonical()).second)
            result.push_back(std::move(info));
    }
    return result;
}

template <>
inline constexpr auto args_table<ListSymbolsArgs> =
    std::tuple{needs("state", &ListSymbolsArgs::state), opt("query", &ListSymbolsArgs::query),
               opt("market", &ListSymbolsArgs::market), opt("providerId", &ListSymbolsArgs::provider_id)};

template <>
inline constexpr auto args_table<LocalSymbolsArgs> =
    std::tuple{needs("state", &LocalSymbolsArgs::state), arg("query", &LocalSymbolsArgs::query),
               opt("market", &LocalSymbolsArgs::market)};

template <>
inline constexpr auto args_table<SymbolProbeArgs> =
    std::tuple{needs("state", &SymbolProbeArgs::state), arg("symbol", &SymbolProbeArgs::symbol)};

void register_symbol_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<ListSymbolsArgs>(
        "list_symbols", [](std::shared_ptr<Invocation>, ListSymbolsArgs args) -> rt::Task<Outcome<IpcReply>> {
            // This handler is no coroutine: it returns the task of hub_reply, and its own
            // arguments are gone once it has returned. What the task needs is therefore handed
            // over by value.
            std::shared_ptr<dh::UnifiedDataHub> hub = args.state->hub;
            std::string query = std::move(args.query).value_or(std::string());
            if (args.provider_id)
                return hub_reply(hub, hub->search_provider_symbols(std::move(*args.provider_id),
                                                                   std::move(query), args.market));
            // The hub pointer is copied, not moved, into hub_reply: the order in which arguments
            // are evaluated is unspecified, and a move could empty the pointer before the search
            // is called through it.
            return hub_reply(hub, hub->search_symbols(std::move(query), args.market));
        });

    dispatcher.add_async<LocalSymbolsArgs>(
        "search_local_symbols",
        [](std::shared_ptr<Invocation>, LocalSymbolsArgs args) -> rt::Task<Outcome<IpcReply>> {
            std::shared_ptr<dh::UnifiedDataHub> hub = args.state->hub;
            // The closure holds the hub and owns the query, because the string_view that
            // local_symbol_search receives must stay valid on the pool thread.
            auto blocking = rt::spawn_blocking([hub, query = std::move(args.query), market = args.market] {
                return local_symbol_search(*hub, query, market);
            });
            auto finished = co_await std::move(blocking);
            // The search itself has no error result, so only a failed blocking task leads here. No
            // match gives an empty list instead.
            if (!finished)
                co_return rejection(fmt::format("the local symbol search failed: {}", finished.error()));
            co_return json_reply(*finished);
        });

    dispatcher.add_async<SymbolProbeArgs>(
        "bridge_listing",
        [](std::shared_ptr<Invocation>, SymbolProbeArgs args) -> rt::Task<Outcome<IpcReply>> {
            std::shared_ptr<dh::UnifiedDataHub> hub = args.state->hub;
            return hub_reply(hub, hub->bridge_listing(std::move(args.symbol)));
        });

    dispatcher.add_async<SymbolProbeArgs>(
        "verify_symbol_source",
        [](std::shared_ptr<Invocation>, SymbolProbeArgs args) -> rt::Task<Outcome<IpcReply>> {
            std::shared_ptr<dh::UnifiedDataHub> hub = args.state->hub;
            return hub_reply(hub, hub->verify_symbol_source(std::move(args.symbol)));
        });
}

} // namespace nuvor_desktop
