/*
 * Runs the hub's symbol search and catalog downloads against scripted adapters, a store and a
 * clock moved by hand. A test adds its scripts, calls build() to register and enable them, and
 * then searches; the adapters share the scripts, so answers can be changed and calls counted
 * afterwards. Where timing matters, a semaphore without permits holds a download or search open
 * while the test moves the clock or changes the configuration. Stored catalogs are looked up by
 * the provider's id with "-cache" added, together with the query they answer.
 */
#include <gtest/gtest.h>

#include "hub_test_support.hpp"
#include "testkit/fake_clock.hpp"

namespace {

using namespace hubtest;
using kx_datahub::AdapterRegistry;
using kx_datahub::CatalogMode;
using kx_datahub::UnifiedDataHub;
using kx_model::Market;
using List = std::vector<SymbolInfo>;

constexpr std::int64_t kStart = 1'700'000'000'000;

// The hub is declared last and so released first, before the environment that supplies its store
// and executor.
struct Catalogs : ::testing::Test {
    Env env;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kStart, false);
    std::vector<std::shared_ptr<Script>> scripts;
    std::shared_ptr<UnifiedDataHub> hub;

    // Scripts must be added before build(), which registers them in this order. The combined
    // search depends on that order.
    std::shared_ptr<Script> add(const std::string& id, CatalogMode mode,
                                std::vector<Market> markets = {Market::Crypto}) {
        auto s = script(id, std::move(markets));
        s->mode = mode;
        scripts.push_back(s);
        return s;
    }
    void build(bool enable = true) {
        AdapterRegistry r;
        // Each adapter is registered for the first market in its list, so the list must not be
        // empty.
        for (auto& s : scripts)
            r.register_adapter(std::make_shared<ScriptedAdapter>(s), {{s->caps.markets[0], s->caps.id}});
        hub = UnifiedDataHub::create(std::move(r), env.store, env.runtime.executor(), clock);
        if (enable) {
            for (auto& s : scripts)
                ASSERT_TRUE(hub->apply_config({s->caps.id, true, std::nullopt, false, std::nullopt}));
        }
    }
    // Waits for the search to finish. Tests that hold a search open at a gate spawn it instead,
    // since this call would block.
    kx_datahub::HubResult<List> search_one(const std::string& id, const std::string& q) {
        return env.run(hub->search_provider_symbols(id, q, std::nullopt));
    }
};

TEST_F(Catalogs, FreshnessEndsOneDayAfterTheDownload) {
    auto s = add("binance", CatalogMode::FullList);
    s->catalog = {info(Market::Crypto, "BINANCE", "BTCUSDT", "BTC", "USDT")};
    // Saved before the hub exists, as if an earlier run had downloaded it at kStart.
    ASSERT_TRUE(env.store->save_symbol_catalog("binance-cache", "", kStart,
                                               {info(Market::Crypto, "BINANCE", "OLD")}));
    build();
    // One millisecond short of a day the stored list still answers, without a download. At exactly
    // 86'400'000 ms it is out of date.
    clock->set_utc_ms(kStart + 86'399'999);
    auto r = search_one("binance", "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->at(0).id.code(), "OLD");
    EXPECT_EQ(s->catalog_fetches, 0);
    clock->set_utc_ms(kStart + 86'400'000);
    r = search_one("binance", "btc");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->at(0).id.code(), "BTCUSDT");
    EXPECT_EQ(s->catalog_fetches, 1);
    // The new list is stored with the time of its own download, so its day of freshness starts
    // again from there.
    EXPECT_EQ(env.store->load_symbol_catalog("binance-cache", "").value()->updated_at_ms,
              kStart + 86'400'000);
    EXPECT_EQ(hub->list_provider_statuses().at(0).catalog_size, 1u);
}

TEST_F(Catalogs, EmptyCatalogsFailUnlessAccepted) {
    auto strict = add("okx", CatalogMode::FullList);
    auto lenient = add("bitget", CatalogMode::FullList);
    // The two providers differ just in this flag; both return an empty list.
    lenient->accepts_empty = true;
    build();
    auto r = search_one("okx", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "upstream parse error: Instrument directory is empty");
    r = search_one("bitget", "");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    // An accepted empty catalog is stored like any other, while a rejected one leaves nothing
    // behind.
    EXPECT_TRUE(env.store->load_symbol_catalog("bitget-cache", "").value());
    EXPECT_FALSE(env.store->load_symbol_catalog("okx-cache", "").value());

    // A pass records failures as the provider's last error.
    env.run(hub->prepare_symbol_catalogs(std::nullopt));
    for (const auto& st : hub->list_provider_statuses()) {
        if (st.id == "okx")
            EXPECT_EQ(st.last_error, "upstream parse error: Instrument directory is empty");
        else
            EXPECT_EQ(st.last_error, std::nullopt);
    }
}

TEST_F(Catalogs, ConcurrentPreparationsShareOneDownloadAndAtMostTwoRunPerPass) {
    std::vector<std::shared_ptr<Script>> full;
    auto gate = std::make_shared<kx_datahub::rt::Semaphore>(0);
    // Shared by the four scripts, so it counts downloads running at once across providers, while a
    // script's own counter covers a single provider.
    auto together = std::make_shared<Script::Running>();
    for (const char* id : {"a", "b", "c", "d"}) {
        auto s = add(id, CatalogMode::FullList);
        s->catalog = {info(Market::Crypto, id, "X")};
        s->gate = gate;
        s->together = together;
        full.push_back(s);
    }
    add("live", CatalogMode::LiveSearch);
    build();
    auto pass1 = kx_datahub::rt::spawn(env.runtime, hub->prepare_symbol_catalogs(std::nullopt));
    // Asks for "a" while the first pass, which covers every provider, may be downloading it too.
    auto pass2 = kx_datahub::rt::spawn(env.runtime, hub->prepare_symbol_catalogs(std::string("a")));
    // Two downloads wait at the gate while the pass's other two wait for a permit: a third
    // download let through beside them would be at the gate before the gate opens.
    ASSERT_TRUE(
        eventually([&] { return gate->waiter_count() == 2 && hub->catalog_preparations_waiting() == 2; }));
    EXPECT_EQ(together->now, 2);
    gate->add_permits(1);
    pass1.wait();
    pass2.wait();
    EXPECT_EQ(together->most, 2);
    for (auto& s : full) {
        // Provider "a" was wanted by both passes and still downloaded once.
        EXPECT_EQ(s->catalog_fetches, 1) << s->caps.id;
        EXPECT_LE(s->running.most, 1);
    }
    EXPECT_EQ(scripts.back()->searches, 0); // live search providers prepare nothing
}

TEST_F(Catalogs, ATimedOutSearchLeavesTheDownloadRunningForTheNextOne) {
    auto s = add("binance", CatalogMode::FullList);
    s->catalog = {info(Market::Crypto, "BINANCE", "BTCUSDT", "BTC", "USDT")};
    s->gate = std::make_shared<kx_datahub::rt::Semaphore>(0);
    build();
    auto first =
        kx_datahub::rt::spawn(env.runtime, hub->search_provider_symbols("binance", "btc", std::nullopt));
    // The clock may move only once the search's timer is asleep on it. Moved earlier, it would
    // pass before the timer was set, and the search would not time out.
    ASSERT_TRUE(eventually([&] { return s->catalog_fetches == 1 && clock->sleeper_count() > 0; }));
    clock->advance(2500ms);
    const auto timed_out = first.wait();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind(), DataHubError::Kind::RequestTimedOut);
    // The download is let go after its search has already failed; the catalog size below shows
    // that its result was still taken in.
    s->gate->add_permits(1);
    ASSERT_TRUE(eventually([&] { return hub->list_provider_statuses().at(0).catalog_size == 1u; }));
    const auto second = search_one("binance", "btc");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 1u);
    // The second search was answered from the download that the first one had started.
    EXPECT_EQ(s->catalog_fetches, 1);
}

TEST_F(Catalogs, SourceChangedDuringSearch) {
    auto s = add("bridge", CatalogMode::LiveSearch);
    s->search_results = {info(Market::Crypto, "BRIDGE", "X")};
    s->gate = std::make_shared<kx_datahub::rt::Semaphore>(0);
    build();
    auto search =
        kx_datahub::rt::spawn(env.runtime, hub->search_provider_symbols("bridge", "x", std::nullopt));
    ASSERT_TRUE(eventually([&] { return s->searches == 1; }));
    // The settings are the same as those build() applied. Applying them again still counts as a
    // change of source, so the running search must not return its result.
    ASSERT_TRUE(hub->apply_config({"bridge", true, std::nullopt, false, std::nullopt}));
    s->gate->add_permits(1);
    const auto r = search.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid provider configuration: Source changed during search");

    auto disabled = hub->apply_config({"bridge", false, std::nullopt, false, std::nullopt});
    ASSERT_TRUE(disabled);
    const auto off = search_one("bridge", "x");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "provider 'bridge' is disabled in settings");
    const auto market = env.run(hub->search_provider_symbols("nobody", "x", std::nullopt));
    ASSERT_FALSE(market);
    // An id that was never registered gives a different kind of error from a provider that is
    // switched off.
    EXPECT_EQ(market.error().kind(), DataHubError::Kind::AdapterNotFound);
}

TEST_F(Catalogs, CombinedSearchMergesInRegistrationOrder) {
    auto first = add("first", CatalogMode::LiveSearch);
    auto second = add("second", CatalogMode::LiveSearch);
    auto failing = add("failing", CatalogMode::LiveSearch);
    first->search_results = {info(Market::Crypto, "X", "A"), info(Market::Crypto, "X", "B")};
    // Marks the first provider's copy of B, to show which of two equal symbols is kept.
    first->search_results[1].display_name = "from first";
    second->search_results = {info(Market::Crypto, "X", "B"), info(Market::Crypto, "X", "C")};
    // One failing provider doesn't spoil the combined search as long as others answer.
    failing->search_error = DataHubError::network("down");
    build();
    auto r = env.run(hub->search_symbols("x", std::nullopt));
    ASSERT_TRUE(r);
    // A and B from the first provider, then C from the second, whose B is a duplicate.
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(r->at(1).display_name, "from first");
    EXPECT_EQ(r->at(2).id.code(), "C");

    first->search_error = DataHubError::network("first down");
    second->search_error = DataHubError::network("second down");
    r = env.run(hub->search_symbols("x", std::nullopt));
    ASSERT_FALSE(r);
    // With no answer at all, the error returned is that of the provider registered last.
    EXPECT_EQ(r.error().message(), "upstream network error: down");
    // No provider here serves the US market, so none is asked, and the result is an empty list
    // instead of an error.
    EXPECT_TRUE(env.run(hub->search_symbols("x", Market::Us)).value().empty());
}

TEST_F(Catalogs, CachedSearchAnswersAndCachedMatches) {
    auto eq = add("us-equities", CatalogMode::CachedSearch, {Market::Us});
    auto ex = add("binance", CatalogMode::FullList);
    eq->search_results = {};
    ex->catalog = {info(Market::Crypto, "BINANCE", "ETHUSDT", "ETH", "USDT")};
    build();
    // Nothing found for a new query: nothing is stored, the next search asks again.
    EXPECT_TRUE(search_one("us-equities", " aapl ").value().empty());
    // Differs from the query above just in its spaces, so a stored empty answer would have been
    // found here and the count would stay at 1.
    EXPECT_TRUE(search_one("us-equities", "aapl").value().empty());
    EXPECT_EQ(eq->searches, 2);
    eq->search_results = {info(Market::Us, "NASDAQ", "AAPL")};
    EXPECT_EQ(search_one("us-equities", "aapl").value().size(), 1u);
    // Trimmed and upper-cased, this is the same key as before, AAPL, so the provider is not asked
    // a fourth time.
    EXPECT_EQ(search_one("us-equities", "Aapl ").value().size(), 1u); // fresh stored answer
    EXPECT_EQ(eq->searches, 3);
    ASSERT_TRUE(env.store->load_symbol_catalog("us-equities-cache", "AAPL").value());

    // Fills the stored catalog of the second provider, which the cached matches below read.
    ASSERT_TRUE(search_one("binance", "eth"));
    // Disabled providers still give what they have stored.
    ASSERT_TRUE(hub->apply_config({"us-equities", false, std::nullopt, false, std::nullopt}));
    ASSERT_TRUE(hub->apply_config({"binance", false, std::nullopt, false, std::nullopt}));
    // The cached matches cover both kinds of stored data: answers saved for one query and a full
    // catalog filtered by the text.
    EXPECT_EQ(hub->cached_symbol_matches("aapl", std::nullopt).size(), 1u);
    EXPECT_EQ(hub->cached_symbol_matches("eth", std::nullopt).size(), 1u);
    // The match for "eth" is a crypto pair, so limiting the market to US removes it.
    EXPECT_EQ(hub->cached_symbol_matches("eth", Market::Us).size(), 0u);
    EXPECT_TRUE(hub->cached_symbol_matches("zzz", std::nullopt).empty());
}

} // namespace
