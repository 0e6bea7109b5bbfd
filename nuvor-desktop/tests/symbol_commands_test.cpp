// The symbol commands through the dispatcher: searches across scripted providers on the hub
// (merging, failures, time limits on the hub's clock, providers switched off meanwhile), the
// offline search, the bridge listing and the source probe with its quote.

#include <gtest/gtest.h>

#include "kx_adapters/registration.hpp"
#include "kx_datahub/catalog_directories.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "nuvor_desktop/symbol_commands.hpp"
#include "settings_support.hpp"
#include "symbol_test_support.hpp"

namespace nuvor_desktop {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_model::Market;
using kx_model::SymbolInfo;
using settingstest::text_of;
using symboltest::entry;
using symboltest::list_text;
using symboltest::ScriptedSearchAdapter;
using symboltest::SearchScript;

// Every trait but the search limit keeps its default. The time limit test relies on the
// difference: gamma, given 46 s this way, has to time out at 46000 ms, while alpha, registered
// without traits, has to at 2500 ms.
dh::ProviderTraits with_limit(std::chrono::nanoseconds limit) {
    dh::ProviderTraits t;
    t.symbol_search_timeout = limit;
    return t;
}

dh::ProviderTraits cached_search() {
    dh::ProviderTraits t;
    t.catalog_mode = dh::CatalogMode::CachedSearch;
    return t;
}

// Three live-search providers: "alpha" and "beta" on the US route, "gamma" on crypto with the
// long search limit of the exchange REST venues; and "dir", a CN provider answering from its
// stored search results.
class SymbolCommands : public ::testing::Test {
protected:
    settingstest::SettingsHarness h;
    // Each script is shared between the fixture and the adapter registered with it. A test can
    // therefore set answers, failures and gates after the hub is open, and read back what the
    // adapter was asked.
    std::shared_ptr<SearchScript> alpha = std::make_shared<SearchScript>();
    std::shared_ptr<SearchScript> beta = std::make_shared<SearchScript>();
    std::shared_ptr<SearchScript> gamma = std::make_shared<SearchScript>();
    std::shared_ptr<SearchScript> dir = std::make_shared<SearchScript>();
    std::shared_ptr<ScriptedSearchAdapter> alpha_adapter;

    void SetUp() override {
        // Time limits run out only when a test moves the clock.
        h.clock->set_auto_advance(false);
        h.open([this](dh::AdapterRegistry& registry) {
            alpha_adapter =
                std::make_shared<ScriptedSearchAdapter>("alpha", std::vector{Market::Us}, alpha, h.clock);
            registry.register_adapter(alpha_adapter, {{Market::Us, "NASDAQ"}});
            // Beta gets no route of its own here; the call after it puts it on the US NASDAQ route
            // as an alternative to alpha. Alpha is registered before beta, and the tests expect
            // merged lists and the choice of the reported failure to follow that order.
            registry.register_adapter(
                std::make_shared<ScriptedSearchAdapter>("beta", std::vector{Market::Us}, beta, h.clock), {});
            registry.add_alternative(Market::Us, {"NASDAQ"}, "beta");
            registry.register_adapter(
                std::make_shared<ScriptedSearchAdapter>("gamma", std::vector{Market::Crypto}, gamma, h.clock,
                                                        with_limit(std::chrono::seconds(46))),
                {{Market::Crypto, "BINANCE"}});
            registry.register_adapter(std::make_shared<ScriptedSearchAdapter>("dir", std::vector{Market::Cn},
                                                                              dir, h.clock, cached_search()),
                                      {});
        });
    }
    void TearDown() override {
        // A search may still be waiting at a gate when a test ends, above all after a failed
        // assertion. The permits let it run on before the harness is destroyed, and 1000 is far
        // more than the searches a test starts.
        for (const auto& s : {alpha, beta, gamma, dir})
            if (s->gate)
                s->gate->add_permits(1000);
    }

    // The assertion leaves only this helper when it fails: the test is marked as failed but
    // carries on with the provider's old setting.
    void switch_provider(const char* id, bool enabled) {
        const std::string args = fmt::format(R"({{"providerId":"{}","enabled":{}}})", id, enabled);
        ASSERT_TRUE(h.call("update_provider_config", args).ok) << args;
    }
    // Waits until the clock has a sleeper (a search's time limit) and `script` has started.
    void await_search(const SearchScript& script, int started = 1) {
        // Both conditions matter. If the clock were advanced before the time limit had begun to
        // sleep, the limit would be counted from the later time and the advance would not make it
        // run out.
        ASSERT_TRUE(dispatchtest::eventually(
            [&] { return script.started.load() >= started && h.clock->sleeper_count() >= 1; }));
    }
    static bool answered(dispatchtest::Pending& p) {
        // The reply is looked at under the pending call's own mutex, without waiting. False says
        // only that no reply had been stored at that moment.
        std::lock_guard lock(p.mu);
        return p.reply.has_value();
    }
};

TEST_F(SymbolCommands, MergedInAdapterOrderTheFirstEntryOfASymbolWinning) {
    // With no permits in the gate, alpha's search starts but cannot answer until the test adds
    // one. Beta has no gate and is free to answer at once.
    alpha->gate = std::make_shared<rt::Semaphore>(0);
    alpha->answer({entry("US:NASDAQ:AAPL", "Apple (alpha)"), entry("US:NASDAQ:MSFT", "Microsoft (alpha)")});
    beta->answer({entry("US:NASDAQ:MSFT", "Microsoft (beta)"), entry("US:NYSE:IBM", "IBM (beta)")});
    gamma->answer({entry("CRYPTO:BINANCE:BTCUSDT", "Bitcoin")});

    // Beta answers first; the list still follows the hub's order.
    auto pending = h.start("list_symbols", R"({"query":" ap ","market":"US"})");
    // Both searches have to be under way while alpha is held. If the hub asked one provider after
    // the other, beta would not start and this wait would fail.
    ASSERT_TRUE(
        dispatchtest::eventually([&] { return beta->started.load() == 1 && alpha->started.load() == 1; }));
    alpha->gate->add_permits(1);
    // Four entries come in and three go out: MSFT is found by both, and alpha's name for it stays
    // because alpha comes first in the order, although beta was free to answer earlier.
    EXPECT_EQ(h.finish(pending), IpcReply::json(list_text({entry("US:NASDAQ:AAPL", "Apple (alpha)"),
                                                           entry("US:NASDAQ:MSFT", "Microsoft (alpha)"),
                                                           entry("US:NYSE:IBM", "IBM (beta)")})));
    // The query goes out untrimmed, and only to the providers of the market.
    EXPECT_EQ(alpha->asked.back(), (std::pair<std::string, std::optional<Market>>{" ap ", Market::Us}));
    EXPECT_EQ(gamma->started.load(), 0);

    // No arguments: every enabled provider, the empty query.
    alpha->gate->add_permits(1);
    const IpcReply all = h.call("list_symbols", "{}");
    ASSERT_TRUE(all.ok) << all.body;
    // Two entries from alpha, two from beta less the repeated MSFT, and one from gamma: 2 + 1 + 1
    // = 4.
    EXPECT_EQ(json::parse(all.body)->as_array().size(), 4u);
    EXPECT_EQ(gamma->asked.back(), (std::pair<std::string, std::optional<Market>>{"", std::nullopt}));
}

TEST_F(SymbolCommands, FailuresOfTheCombinedSearch) {
    const SymbolInfo ibm = entry("US:NYSE:IBM", "IBM");
    const dh::DataHubError down = dh::DataHubError::network("alpha is down");
    const dh::DataHubError broken = dh::DataHubError::parse("beta is broken");
    struct Case {
        std::optional<dh::DataHubError> alpha_fails;
        std::vector<SymbolInfo> beta_finds;
        std::optional<dh::DataHubError> beta_fails;
        IpcReply reply;
    };
    const Case cases[] = {
        // A failure among answers is dropped.
        {down, {ibm}, std::nullopt, IpcReply::json(list_text({ibm}))},
        // Nothing found: the last failure in the hub's order.
        {down, {}, broken, IpcReply::reject("upstream parse error: beta is broken")},
        {down, {}, std::nullopt, IpcReply::reject("upstream network error: alpha is down")},
        {std::nullopt, {}, broken, IpcReply::reject("upstream parse error: beta is broken")},
        // Nothing found and nothing failed.
        {std::nullopt, {}, std::nullopt, IpcReply::json("[]")},
    };
    // Each round overwrites both scripts, so nothing carries over from the case before. Alpha
    // never finds anything here, which leaves beta as the only source of entries.
    for (const auto& c : cases) {
        alpha->answer({}, c.alpha_fails);
        beta->answer(c.beta_finds, c.beta_fails);
        EXPECT_EQ(h.call("list_symbols", R"({"market":"US"})"), c.reply) << c.reply.body;
    }
    // No enabled provider serves the market: an empty list.
    switch_provider("gamma", false);
    // Gamma is the only crypto provider, so switching it off leaves nobody to ask. That is not an
    // error for a search by market, whereas naming a disabled provider by its id is refused.
    EXPECT_EQ(h.call("list_symbols", R"({"market":"CRYPTO"})"), IpcReply::json("[]"));
    // Only the start of the message is compared, so the test does not depend on how the rest words
    // the bad value.
    EXPECT_TRUE(text_of(h.call("list_symbols", R"({"market":"EU"})"))
                    .starts_with("invalid args `market` for command `list_symbols`: "));
}

TEST_F(SymbolCommands, OneProvidersSearchAndItsRefusals) {
    gamma->answer({entry("CRYPTO:BINANCE:BTCUSDT", "Bitcoin")});
    EXPECT_EQ(h.call("list_symbols", R"({"providerId":"gamma","query":"btc"})"),
              IpcReply::json(list_text({entry("CRYPTO:BINANCE:BTCUSDT", "Bitcoin")})));
    // Naming a provider confines the search to it; the other live providers are not asked as well.
    EXPECT_EQ(alpha->started.load() + beta->started.load(), 0);

    beta->answer({}, dh::DataHubError::rate_limited("beta"));
    switch_provider("alpha", false);
    struct Case {
        const char* args;
        const char* text;
    };
    // The second row depends on alpha having been switched off above. In the third, gamma is known
    // and enabled but serves only crypto, so the refusal names the market and not the provider.
    const Case cases[] = {
        {R"({"providerId":"nope"})", "adapter not found for id 'nope'"},
        {R"({"providerId":"alpha"})", "provider 'alpha' is disabled in settings"},
        {R"({"providerId":"gamma","market":"US"})", "no adapter registered for market US"},
        {R"({"providerId":"beta"})", "rate limited by provider 'beta'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h.call("list_symbols", c.args), IpcReply::reject(c.text)) << c.args;
    // The refusal of a disabled provider comes before its search would start, so alpha's counter
    // has not moved in the whole test.
    EXPECT_EQ(alpha->started.load(), 0);
}

TEST_F(SymbolCommands, ASearchOutlastingItsLimitIsDroppedAndTimesOut) {
    h.clock->set_auto_advance(false);
    // Neither gate ever gets a permit in this test body, so only the time limit can end these
    // searches.
    alpha->gate = std::make_shared<rt::Semaphore>(0);
    gamma->gate = std::make_shared<rt::Semaphore>(0);
    struct Case {
        const char* args;
        SearchScript* script;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {R"({"providerId":"alpha"})", alpha.get(), std::chrono::milliseconds(2500)},
        {R"({"providerId":"gamma"})", gamma.get(), std::chrono::milliseconds(46000)},
    };
    for (const auto& c : cases) {
        auto pending = h.start("list_symbols", c.args);
        await_search(*c.script);
        // The limit is approached in two steps to pin it to the millisecond. For alpha the clock
        // moves 2499 ms, where the call must still be open, and then 1 ms more, which must end it.
        h.clock->advance(c.limit - std::chrono::milliseconds(1));
        // Still waiting: the limit has not passed.
        EXPECT_EQ(h.clock->sleeper_count(), 1) << c.args;
        EXPECT_FALSE(answered(*pending)) << c.args;
        h.clock->advance(std::chrono::milliseconds(1));
        EXPECT_EQ(h.finish(pending), IpcReply::reject("upstream request timed out")) << c.args;
        // The search itself was stopped, not left waiting.
        EXPECT_TRUE(dispatchtest::eventually([&] { return c.script->dropped.load() == 1; })) << c.args;
    }
}

TEST_F(SymbolCommands, ASlowProviderDropsOutOfTheCombinedSearchAtItsLimit) {
    h.clock->set_auto_advance(false);
    alpha->gate = std::make_shared<rt::Semaphore>(0);
    beta->answer({entry("US:NYSE:IBM", "IBM")});
    auto pending = h.start("list_symbols", R"({"market":"US"})");
    await_search(*alpha);
    // Beta must have been asked before the clock moves, since the expected list consists of its
    // entry alone.
    ASSERT_TRUE(dispatchtest::eventually([&] { return beta->started.load() == 1; }));
    h.clock->advance(std::chrono::milliseconds(2500));
    // Running out of time counts like any other failure among answers: alpha's timeout is left out
    // of the reply and beta's entry is returned as a success.
    EXPECT_EQ(h.finish(pending), IpcReply::json(list_text({entry("US:NYSE:IBM", "IBM")})));
    EXPECT_TRUE(dispatchtest::eventually([&] { return alpha->dropped.load() == 1; }));
}

TEST_F(SymbolCommands, ASourceSwitchedOffOrReplacedDuringTheSearchRefusesItsResults) {
    alpha->gate = std::make_shared<rt::Semaphore>(0);
    alpha->answer({entry("US:NASDAQ:AAPL", "Apple")});
    // The second change leaves alpha enabled and only sets a key. It shows that being enabled when
    // the results arrive is not enough: a configuration changed during the search is refused too.
    const char* changes[] = {R"({"providerId":"alpha","enabled":false})",
                             R"({"providerId":"alpha","enabled":true,"apiKey":"k"})"};
    int searches = 0;
    for (const char* change : changes) {
        auto pending = h.start("list_symbols", R"({"providerId":"alpha"})");
        // The script's counter runs on across the rounds, so the wait is for 1 in the first and 2
        // in the second.
        ASSERT_TRUE(dispatchtest::eventually([&] { return alpha->started.load() == searches + 1; }));
        ++searches;
        ASSERT_TRUE(h.call("update_provider_config", change).ok) << change;
        // The permit comes only after the change has been accepted. The search then succeeds with
        // Apple in hand, and the reply must still be the refusal.
        alpha->gate->add_permits(1);
        EXPECT_EQ(h.finish(pending),
                  IpcReply::reject("invalid provider configuration: Source changed during search"))
            << change;
        // Needed after the first change, which leaves alpha off: the next search would otherwise
        // be refused at once and never reach the gate.
        switch_provider("alpha", true);
    }
}

TEST_F(SymbolCommands, TheOfflineSearchListsTheSeedFirstAndNeverAsksAProvider) {
    // "dir" holds results for the query: one repeats a seed symbol, one is new.
    const std::string query = "\u82F9\u679C"; // the Chinese name of Apple
    const SymbolInfo extra = entry("US:NASDAQ:AAPX", "Apple concept");
    // The results are written straight to the store under the key made from the query, so "dir"
    // has something to lend without ever having been searched.
    ASSERT_TRUE(h.state->sqlite->save_symbol_catalog("dir", dh::catalog_query_key(query),
                                                     h.clock->now_utc_ms(),
                                                     {entry("US:NASDAQ:AAPL", "Apple (dir)"), extra}));
    // The seed is computed, not spelled out, so the expectation follows its contents. The two
    // assertions guard the premise: AAPL must be in it, or the entry stored by "dir" would repeat
    // nothing.
    const std::vector<SymbolInfo> seed = kx_adapters::local_symbols(query, std::nullopt);
    ASSERT_FALSE(seed.empty());
    ASSERT_EQ(seed.front().id.canonical(), "US:NASDAQ:AAPL");
    std::vector<SymbolInfo> with_extra = seed;
    // Only the new symbol is added, at the end. "Apple (dir)" must not appear, because the seed's
    // own AAPL entry comes first.
    with_extra.push_back(extra);

    const auto asked = [&] {
        return alpha->started.load() + beta->started.load() + gamma->started.load() + dir->started.load();
    };
    const auto search = [&](std::optional<std::string> market) {
        json::Object args{{"query", json::Value(query)}};
        if (market)
            args.emplace_back("market", json::Value(*market));
        // The counters are compared around each call, so a provider asked by any one of the
        // searches is reported at that search.
        const int before = asked();
        const IpcReply reply = h.call("search_local_symbols", json::to_text(json::Value(std::move(args))));
        EXPECT_EQ(asked(), before) << "a provider was asked";
        return reply;
    };
    EXPECT_EQ(search(std::nullopt), IpcReply::json(list_text(with_extra)));
    // The market limits the seed and the providers alike ("dir" serves CN).
    EXPECT_EQ(search("US"), IpcReply::json(list_text(kx_adapters::local_symbols(query, Market::Us))));
    EXPECT_EQ(search("CRYPTO"), IpcReply::json("[]"));
    // Switched off, "dir" still lends what it has stored: the offline search asks nobody.
    switch_provider("dir", false);
    EXPECT_EQ(search(std::nullopt), IpcReply::json(list_text(with_extra)));

    // Unlike list_symbols, which takes a missing query as the empty one, this command insists on
    // the key.
    EXPECT_EQ(h.call("search_local_symbols", "{}"),
              IpcReply::reject("command search_local_symbols missing required key query"));
}

} // namespace
} // namespace nuvor_desktop
