// The watchers' viewports as AppState keeps them: the sequence number of each watcher's latest
// viewport beside the hub's viewport, changed together; unsubscribing and a window's close drop
// both; the runtime statistics count the symbols shown.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/runtime_stats.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop {
namespace {

namespace rt = kx_datahub::rt;
using kx_model::SymbolId;

// The parse result is used unchecked, so text must be a well-formed symbol such as US:NASDAQ:AAPL.
SymbolId sym(const std::string& text) {
    return *SymbolId::from_str(text);
}

// The range is half open: symbols(0, 3) gives S0, S1 and S2, and equal bounds give an empty list.
std::vector<SymbolId> symbols(int from, int to) {
    std::vector<SymbolId> out;
    for (int i = from; i < to; ++i)
        out.push_back(sym("US:NASDAQ:S" + std::to_string(i)));
    return out;
}

// A viewport has two halves, the symbols in the hub and the sequence number in AppState. shown
// asks the first and has_seq the second, so a test can catch one being dropped without the other.
class WatcherViewportsTest : public ::testing::Test {
protected:
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    // Initialized by make_state, which uses dir and runtime, so both have to be declared above it.
    std::shared_ptr<AppState> state = make_state();

    std::shared_ptr<AppState> make_state() {
        auto store = kx_storage::SqliteStore::open_file(dir.path() / "nuvor.sqlite");
        EXPECT_TRUE(store);
        return AppState::with_sqlite(runtime.executor(), *store);
    }
    bool shown(const std::string& watcher, const std::string& symbol) {
        return state->hub->is_symbol_in_watcher_viewport(watcher, sym(symbol));
    }
    bool has_seq(const std::string& watcher) {
        // The map of numbers is guarded by its own mutex, which is held here for the lookup.
        std::lock_guard lock(state->watchlist_viewport_seqs_mu);
        return state->watchlist_viewport_seqs.contains(watcher);
    }
};

// Three registrations for one watcher, each replacing the one before: one over the limit, one with
// a duplicate, and an empty one.
TEST_F(WatcherViewportsTest, ANewViewportStoresItsNumberAndTheHubKeepsTheFirstSixtyDistinct) {
    // Of S0 to S99 the first sixty are kept, so S59 is the last one shown and S60 the first one
    // dropped. The returned list must say so too, as it is what the caller learns of the cut.
    auto [seq, kept] = state->register_watchlist_viewport("main:list", symbols(0, 100));
    EXPECT_EQ(kept, symbols(0, 60));
    EXPECT_EQ(state->watchlist_viewport_seqs.at("main:list"), seq);
    EXPECT_TRUE(shown("main:list", "US:NASDAQ:S59"));
    EXPECT_FALSE(shown("main:list", "US:NASDAQ:S60"));

    // A repeated symbol is kept once, at its first place; the number grows and replaces the last.
    auto [seq2, kept2] = state->register_watchlist_viewport(
        "main:list", {sym("US:NASDAQ:B"), sym("US:NASDAQ:A"), sym("US:NASDAQ:B")});
    EXPECT_GT(seq2, seq);
    EXPECT_EQ(kept2, (std::vector<SymbolId>{sym("US:NASDAQ:B"), sym("US:NASDAQ:A")}));
    EXPECT_EQ(state->watchlist_viewport_seqs.at("main:list"), seq2);
    // S0 came from the first viewport; its absence shows that a new list replaces the old one and
    // is not merged into it.
    EXPECT_FALSE(shown("main:list", "US:NASDAQ:S0"));

    // An empty list removes the hub's viewport; its number is stored all the same.
    auto [seq3, kept3] = state->register_watchlist_viewport("main:list", {});
    EXPECT_TRUE(kept3.empty());
    EXPECT_EQ(state->watchlist_viewport_seqs.at("main:list"), seq3);
    EXPECT_FALSE(shown("main:list", "US:NASDAQ:A"));
    // Looks across all watchers, so it would also catch symbols left behind under another name.
    EXPECT_TRUE(state->hub->collect_visible_watchlist_symbols().empty());
}

// The same watcher subscribes twice, which makes the first id stale. A late unsubscribe with that
// id must leave the newer subscription's viewport and number alone; only the current id removes
// them.
TEST_F(WatcherViewportsTest, UnsubscribingDropsTheHubsViewportUnlessTheIdIsStale) {
    auto [old_id, old_rx] = state->register_watchlist_sub("main:list");
    auto [id, rx] = state->register_watchlist_sub("main:list");
    state->register_watchlist_viewport("main:list", {sym("US:NASDAQ:AAPL")});
    state->unregister_watchlist_sub("main:list", old_id);
    EXPECT_TRUE(shown("main:list", "US:NASDAQ:AAPL"));
    EXPECT_TRUE(has_seq("main:list"));
    state->unregister_watchlist_sub("main:list", id);
    EXPECT_FALSE(shown("main:list", "US:NASDAQ:AAPL"));
    EXPECT_FALSE(has_seq("main:list"));

    // Without an id the viewport goes even when nothing was subscribed.
    state->register_watchlist_viewport("main:other", {sym("US:NASDAQ:MSFT")});
    // With no id there is nothing to compare, so the removal is unconditional.
    state->unregister_watchlist_sub("main:other", std::nullopt);
    EXPECT_FALSE(shown("main:other", "US:NASDAQ:MSFT"));
    EXPECT_FALSE(has_seq("main:other"));
}

// A window owns the watcher named exactly like it and those that continue with a colon.
// "kx-win-20:list" also begins with "kx-win-2", so a plain prefix match would wrongly drop it.
TEST_F(WatcherViewportsTest, AWindowsCloseDropsTheHubsViewportsOfAllItsWatchersOnly) {
    const std::vector<std::string> own = {"kx-win-2", "kx-win-2:list", "kx-win-2:quiet"};
    for (const std::string& watcher : own)
        state->register_watchlist_viewport(watcher, {sym("US:NASDAQ:AAPL")});
    // Only one of the three watchers gets a subscription, so cleaning up from the list of
    // subscriptions alone would miss the other two.
    state->register_watchlist_sub("kx-win-2:list");
    state->register_watchlist_viewport("kx-win-20:list", {sym("US:NASDAQ:MSFT")});
    // A viewport the hub holds for the window without a number here.
    state->hub->update_watchlist_viewport_only("kx-win-2:direct", {sym("US:NASDAQ:NVDA")});

    // The "direct" viewport was given to the hub alone, so this call cannot find it through the
    // stored numbers and has to clear the hub by window as well.
    state->cleanup_window("kx-win-2");
    for (const std::string& watcher : own) {
        EXPECT_FALSE(shown(watcher, "US:NASDAQ:AAPL")) << watcher;
        EXPECT_FALSE(has_seq(watcher)) << watcher;
    }
    EXPECT_FALSE(shown("kx-win-2:direct", "US:NASDAQ:NVDA"));
    EXPECT_TRUE(shown("kx-win-20:list", "US:NASDAQ:MSFT"));
    EXPECT_EQ(state->hub->collect_visible_watchlist_symbols(),
              (std::vector<SymbolId>{sym("US:NASDAQ:MSFT")}));
}

// The two lists hold 40 symbols each and share S30 to S39, so the distinct count is 70, while
// adding the sizes would give 80. Both stay under the limit of sixty, so nothing is cut. Closing
// "main" then removes both watchers at once.
TEST_F(WatcherViewportsTest, TheRuntimeStatisticsCountEachShownSymbolOnce) {
    EXPECT_EQ(core_runtime_stats(*state).active_watchlist_symbols, 0u);
    state->register_watchlist_viewport("main:a", symbols(0, 40));
    state->register_watchlist_viewport("main:b", symbols(30, 70));
    EXPECT_EQ(core_runtime_stats(*state).active_watchlist_symbols, 70u);
    state->cleanup_window("main");
    EXPECT_EQ(core_runtime_stats(*state).active_watchlist_symbols, 0u);
}

} // namespace
} // namespace nuvor_desktop
