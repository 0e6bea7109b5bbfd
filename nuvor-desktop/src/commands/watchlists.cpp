/*
 * Answers the six watchlist commands and builds the default groups that an empty store is filled
 * with. The dispatcher fills one args struct per command through its args_table, and the handler
 * turns it into a single job for the blocking pool. Listing goes through load_or_seed_watchlists,
 * while the five changing commands share change, which runs the store call, publishes
 * WatchlistUpdated and then answers. A failed job returns early, so nothing is published for it.
 * No mutable state is kept here; the store, clock and sync bus come from AppState.
 */
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "kx_model/sync_bus_event.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/watchlist_commands.hpp"
#include "store_call.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;
using kx_model::SymbolId;
using kx_model::WatchlistGroup;

constexpr std::string_view kCryptoCore[] = {
    "CRYPTO:BINANCE:BTCUSDT",  "CRYPTO:BINANCE:ETHUSDT",  "CRYPTO:BINANCE:SOLUSDT",  "CRYPTO:BINANCE:BNBUSDT",
    "CRYPTO:BINANCE:XRPUSDT",  "CRYPTO:BINANCE:DOGEUSDT", "CRYPTO:BINANCE:PEPEUSDT", "CRYPTO:BINANCE:SUIUSDT",
    "CRYPTO:BINANCE:LINKUSDT", "CRYPTO:BINANCE:AVAXUSDT"};
constexpr std::string_view kUsTech[] = {"US:NASDAQ:NVDA",  "US:NASDAQ:AAPL", "US:NASDAQ:MSFT",
                                        "US:NASDAQ:TSLA",  "US:NASDAQ:AMZN", "US:NASDAQ:META",
                                        "US:NASDAQ:GOOGL", "US:NASDAQ:AMD"};
constexpr std::string_view kCnCore[] = {"CN:SSE:600519", "CN:SZSE:300750", "CN:SZSE:000858",
                                        "CN:SSE:601318", "CN:SZSE:002594", "CN:SSE:600036"};

// Row order matters: build_watchlist_seed numbers the groups by it, so these become 0, 1 and 2.
constexpr WatchlistSeedGroup kDefaultSeed[] = {
    {"wl-crypto-core", "Crypto 主流", kCryptoCore},
    {"wl-us-tech", "美股科技", kUsTech},
    {"wl-cn-core", "A股核心", kCnCore},
};

struct WatchlistListArgs {
    std::shared_ptr<AppState> state;
};

struct WatchlistSaveArgs {
    std::shared_ptr<AppState> state;
    WatchlistGroup group;
    // Goes only into the announcement made by change; the store call does not receive it.
    std::optional<std::string> window;
};

struct RenameArgs {
    std::shared_ptr<AppState> state;
    std::string group_id;
    std::string name;
    std::optional<std::string> window;
};

struct WatchlistDeleteArgs {
    std::shared_ptr<AppState> state;
    std::string group_id;
    std::optional<std::string> window;
};

struct WatchlistReorderArgs {
    std::shared_ptr<AppState> state;
    std::vector<std::string> ordered_ids;
    std::optional<std::string> window;
};

struct WatchlistSymbolsArgs {
    std::shared_ptr<AppState> state;
    std::string group_id;
    std::vector<std::string> symbols;
    std::optional<std::string> window;
};

} // namespace

// These specialisations stand between two blocks of the unnamed namespace because a template of
// nuvor_desktop cannot be specialised inside a namespace nested in it. The text in a row is the
// argument's outside name, which may differ from the field: sourceWindowId fills window.
template <>
inline constexpr auto args_table<WatchlistListArgs> = std::tuple{needs("state", &WatchlistListArgs::state)};

template <>
inline constexpr auto args_table<WatchlistSaveArgs> =
    std::tuple{needs("state", &WatchlistSaveArgs::state), arg("group", &WatchlistSaveArgs::group),
               window_id("sourceWindowId", &WatchlistSaveArgs::window)};

template <>
inline constexpr auto args_table<RenameArgs> =
    std::tuple{needs("state", &RenameArgs::state), arg("groupId", &RenameArgs::group_id),
               arg("name", &RenameArgs::name), window_id("sourceWindowId", &RenameArgs::window)};

template <>
inline constexpr auto args_table<WatchlistDeleteArgs> =
    std::tuple{needs("state", &WatchlistDeleteArgs::state), arg("groupId", &WatchlistDeleteArgs::group_id),
               window_id("sourceWindowId", &WatchlistDeleteArgs::window)};

template <>
inline constexpr auto args_table<WatchlistReorderArgs> =
    std::tuple{needs("state", &WatchlistReorderArgs::state),
               arg("orderedIds", &WatchlistReorderArgs::ordered_ids),
               window_id("sourceWindowId", &WatchlistReorderArgs::window)};

template <>
inline constexpr auto args_table<WatchlistSymbolsArgs> =
    std::tuple{needs("state", &WatchlistSymbolsArgs::state), arg("groupId", &WatchlistSymbolsArgs::group_id),
               arg("symbols", &WatchlistSymbolsArgs::symbols),
               window_id("sourceWindowId", &WatchlistSymbolsArgs::window)};

std::span<const WatchlistSeedGroup> default_watchlist_seed_table() {
    return kDefaultSeed;
}

// Builds one group per table row, in table order, all stamped with the same now_ms. A symbol text
// that does not parse is skipped without notice, yet its group is still added, even if that leaves
// it with no symbols.
std::vector<WatchlistGroup> build_watchlist_seed(std::span<const WatchlistSeedGroup> table,
                                                 std::int64_t now_ms) {
    std::vector<WatchlistGroup> groups;
    groups.reserve(table.size());
    for (const WatchlistSeedGroup& seed : table) {
        // The third field is the number of groups built so far, taken before this one is pushed: 0
        // for the first row, 1 for the second, 2 for the third.
        WatchlistGroup group{std::string(seed.id),
                             std::string(seed.name),
                             static_cast<std::int64_t>(groups.size()),
                             {},
                             now_ms};
        for (std::string_view text : seed.symbols)
            if (auto symbol = SymbolId::from_str(text))
                group.symbols.push_back(std::move(*symbol));
        groups.push_back(std::move(group));
    }
    return groups;
}

std::vector<WatchlistGroup> default_watchlist_seed(std::int64_t now_ms) {
    return build_watchlist_seed(kDefaultSeed, now_ms);
}

// Returns the stored groups, first writing the defaults if there are none. Deleting the last group
// therefore brings the three defaults back at the next listing. A clock reading below zero is
// stamped as 0.
kx_storage::StorageResult<std::vector<WatchlistGroup>>
load_or_seed_watchlists(kx_storage::WatchlistStore& store, const kx_datahub::Clock& clock) {
    auto loaded = store.load_watchlist_groups();
    // A failed load also returns here, so a store that cannot be read is passed on as an error and
    // is not seeded.
    if (!loaded || !loaded->empty())
        return loaded;
    // Seeding follows the store being empty, not a first start; a write that fails leaves its
    // group out and the list read back decides.
    for (const WatchlistGroup& group : default_watchlist_seed(std::max<std::int64_t>(0, clock.now_utc_ms())))
        (void)store.upsert_watchlist_group(group);
    return store.load_watchlist_groups();
}

namespace {

using kx_storage::WatchlistStore;

// A state built without a database has no store.
const char* const kNoWatchlistStore = "the watchlist store is not available";

// A change: the one store call (`call` with the store) on the blocking pool and, once it has
// succeeded, the announcement naming the window that asked (the empty text for none); then
// `reply`.
template <class F>
rt::Task<Outcome<IpcReply>> change(std::shared_ptr<AppState> s, std::optional<std::string> window, F call,
                                   IpcReply reply) {
    // The job below holds its own reference to the store, which therefore lives until the job is
    // done even if the state is released meanwhile.
    std::shared_ptr<WatchlistStore> store = s->watchlists;
    if (!store)
        co_return rejection(kNoWatchlistStore);
    auto task = commands::on_blocking_pool([store, call = std::move(call)] { return call(*store); },
                                           "watchlist store");
    KX_CO_TRY(co_await std::move(task));
    s->sync_bus->publish(kx_model::SyncBusEvent::WatchlistUpdated{std::move(window).value_or(std::string())});
    co_return reply;
}

// May write as well as read, since an empty store is seeded on the way. That write is not
// announced: this path publishes no WatchlistUpdated, unlike change.
rt::Task<Outcome<IpcReply>> list_watchlist_groups(std::shared_ptr<Invocation>, WatchlistListArgs a) {
    std::shared_ptr<WatchlistStore> store = a.state->watchlists;
    if (!store)
        co_return rejection(kNoWatchlistStore);
    // The clock pointer is fetched before the job is made; the time itself is read on the pool,
    // and only when seeding is needed.
    auto task = commands::on_blocking_pool(
        [store, clock = a.state->hub->clock()] { return load_or_seed_watchlists(*store, *clock); },
        "watchlist store");
    KX_CO_TRY_ASSIGN(groups, co_await std::move(task));
    co_return json_reply(groups);
}

rt::Task<Outcome<IpcReply>> save_watchlist_group(std::shared_ptr<Invocation>, WatchlistSaveArgs a) {
    // The reply is the group as it was sent, not as the store trims and stamps it.
    IpcReply reply = json_reply(a.group);
    // Not a coroutine itself: it returns the task made by change, whose by-value parameters own
    // everything moved out of a, so the task does not refer to a after this function returns. The
    // reply has to be made first because the group is moved into the closure.
    return change(
        std::move(a.state), std::move(a.window),
        [group = std::move(a.group)](WatchlistStore& store) { return store.upsert_watchlist_group(group); },
        std::move(reply));
}

rt::Task<Outcome<IpcReply>> rename_watchlist_group(std::shared_ptr<Invocation>, RenameArgs a) {
    return change(
        std::move(a.state), std::move(a.window),
        [id = std::move(a.group_id), name = std::move(a.name)](WatchlistStore& store) {
            return store.rename_watchlist_group(id, name);
        },
        null_reply());
}

rt::Task<Outcome<IpcReply>> delete_watchlist_group(std::shared_ptr<Invocation>, WatchlistDeleteArgs a) {
    return change(
        std::move(a.state), std::move(a.window),
        [id = std::move(a.group_id)](WatchlistStore& store) { return store.delete_watchlist_group(id); },
        null_reply());
}

// The ids are handed over in the order sent, with no check here for missing, unknown or repeated
// ones.
rt::Task<Outcome<IpcReply>> reorder_watchlist_groups(std::shared_ptr<Invocation>, WatchlistReorderArgs a) {
    return change(
        std::move(a.state), std::move(a.window),
        [ids = std::move(a.ordered_ids)](WatchlistStore& store) {
            return store.reorder_watchlist_groups(ids);
        },
        null_reply());
}

// Stricter than the seed, which skips a symbol it cannot read: if the second of three texts fails
// here, the third is not looked at and the group stays as it was.
rt::Task<Outcome<IpcReply>> set_watchlist_group_symbols(std::shared_ptr<Invocation>, WatchlistSymbolsArgs a) {
    // Every text must parse, as sent: the first that does not ends the command before the store
    // is asked; duplicates are the store's to settle.
    std::vector<SymbolId> symbols;
    symbols.reserve(a.symbols.size());
    for (const std::string& text : a.symbols) {
        auto symbol = SymbolId::from_str(text);
        if (!symbol)
            co_return rejection(symbol.error().message());
        symbols.push_back(std::move(*symbol));
    }
    // This handler is a coroutine because of the early rejection above, so it awaits the task from
    // change instead of returning it as the simpler handlers do.
    auto task = change(
        std::move(a.state), std::move(a.window),
        [id = std::move(a.group_id), symbols = std::move(symbols)](WatchlistStore& store) {
            return store.set_watchlist_group_symbols(id, symbols);
        },
        null_reply());
    co_return co_await std::move(task);
}

} // namespace

// All six are registered as async because their handlers wait for the blocking pool.
void register_watchlist_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<WatchlistListArgs>("list_watchlist_groups", list_watchlist_groups);
    dispatcher.add_async<WatchlistSaveArgs>("save_watchlist_group", save_watchlist_group);
    dispatcher.add_async<RenameArgs>("rename_watchlist_group", rename_watchlist_group);
    dispatcher.add_async<WatchlistDeleteArgs>("delete_watchlist_group", delete_watchlist_group);
    dispatcher.add_async<WatchlistReorderArgs>("reorder_watchlist_groups", reorder_watchlist_groups);
    dispatcher.add_async<WatchlistSymbolsArgs>("set_watchlist_group_symbols", set_watchlist_group_symbols);
}

} // namespace nuvor_desktop
