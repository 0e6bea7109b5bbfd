/*
 * Checks how a symbol finds its adapter and how a fetch is paid for. Registering an adapter puts
 * it on routes keyed by market and upper-cased exchange; resolving then weighs the user's choice,
 * the disabled set and the order of the candidates. Further tests cover the timeframe ranges kept
 * for an adapter, which limiter a budgeted fetch draws on, and the end of a feed when its handle
 * is dropped. Fake adapters and fake clocks stand in for providers and time.
 */
#include "kx_datahub/budget.hpp"
#include "kx_datahub/registry.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"

#include <gtest/gtest.h>

namespace kx_datahub {
namespace {
using kx_model::Market;
using kx_model::Timeframe;
using testkit::FakeAdapter;

kx_model::SymbolId sym(const char* text) {
    return *kx_model::SymbolId::from_str(text);
}
// Folds both outcomes into one string, the adapter's id or the error message, so a single
// comparison also shows which id a failure names.
std::string resolved(const AdapterRegistry& r, const char* symbol) {
    auto a = r.resolve_for_symbol(sym(symbol));
    return a ? std::string((*a)->id()) : a.error().message();
}

TEST(AdapterRegistry, RoutesCandidatesChoicesAndTheDisabledSet) {
    AdapterRegistry r;
    r.register_adapter(std::make_shared<FakeAdapter>("a"), {{Market::Us, "nasdaq"}});
    r.register_adapter(std::make_shared<FakeAdapter>("b"), {{Market::Us, "NASDAQ"}});
    const RouteKey nasdaq{Market::Us, "NASDAQ"};
    // Both spellings of the exchange land on one route, and the adapter registered last goes to
    // the front.
    EXPECT_EQ(r.routes().at(nasdaq), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(resolved(r, "US:NASDAQ:AAPL"), "b");

    // Already a candidate, so it is neither added twice nor moved. A new alternative such as "c"
    // goes to the back, behind the registered adapters.
    r.add_alternative(Market::Us, {"nasdaq"}, "a");
    EXPECT_EQ(r.routes().at(nasdaq), (std::vector<std::string>{"b", "a"}));
    r.add_alternative(Market::Us, {"Nasdaq", "nyse"}, "c");
    EXPECT_EQ(r.routes().at(nasdaq), (std::vector<std::string>{"b", "a", "c"}));
    // An empty exchange list does not make "d" a catch-all: US:ARCA:XYZ below fails under its own
    // symbol, not under 'd'.
    r.add_alternative(Market::Us, {}, "d");

    r.set_chosen(nasdaq, "a");
    EXPECT_EQ(resolved(r, "US:NASDAQ:AAPL"), "a");
    // A disabled choice is passed over and the first enabled candidate serves instead.
    r.set_enabled("a", false);
    EXPECT_EQ(resolved(r, "US:NASDAQ:AAPL"), "b");
    r.set_enabled("b", false);
    r.set_enabled("c", false);
    EXPECT_EQ(resolved(r, "US:NASDAQ:AAPL"), "b"); // all disabled: still the first
    r.set_enabled("a", true);
    EXPECT_EQ(resolved(r, "US:NASDAQ:AAPL"), "a");

    r.set_chosen(nasdaq, "zzz"); // not a candidate: ignored
    r.set_enabled("b", true);
    // The earlier choice "a" was replaced, not kept: "a" is enabled and would win here if it still
    // counted. With no usable choice the order decides, and "b" comes first.
    EXPECT_EQ(resolved(r, "US:NASDAQ:AAPL"), "b");

    // chosen candidate that was never registered
    r.set_chosen({Market::Us, "NYSE"}, "c");
    r.set_enabled("c", true);
    // A route that leads to an unregistered adapter names that adapter's id; a symbol without a
    // route is named itself, as in the next two checks.
    EXPECT_EQ(resolved(r, "US:NYSE:IBM"), "adapter not found for id 'c'");
    EXPECT_EQ(resolved(r, "US:ARCA:XYZ"), "adapter not found for id 'US:ARCA:XYZ'");
    EXPECT_EQ(resolved(r, "CN:SSE:600000"), "adapter not found for id 'CN:SSE:600000'");
    EXPECT_EQ(r.get("nope").error(), DataHubError::adapter_not_found("nope"));
}

TEST(AdapterRegistry, SelectedWithoutCandidatesIsNone) {
    AdapterRegistry r;
    // The rule that falls back to the first candidate when all are disabled has nothing to fall
    // back to here.
    EXPECT_EQ(r.selected({Market::Us, "X"}, {}), std::nullopt);
}

TEST(AdapterRegistry, ExchangesAreUpperCasedAsUnicode) {
    EXPECT_EQ(upper_exchange("nasdaq"), "NASDAQ");
    // Upper-casing can lengthen the text, so it cannot be done in place letter by letter: one ß
    // becomes two letters.
    EXPECT_EQ(upper_exchange("straße"), "STRASSE");
    EXPECT_EQ(upper_exchange("épargne"), "ÉPARGNE");
    EXPECT_EQ(upper_exchange("ǆ"), "Ǆ");
    AdapterRegistry r;
    r.register_adapter(std::make_shared<FakeAdapter>("a"), {{Market::Crypto, "börse"}});
    EXPECT_EQ(resolved(r, "CRYPTO:BÖRSE:BTCUSDT"), "a");
}

TEST(AdapterRegistry, ReRegisteringReplacesTheAdapterAndItsRanges) {
    AdapterRegistry r;
    auto first = std::make_shared<FakeAdapter>("a");
    r.register_adapter(first, {{Market::Us, "NYSE"}});
    auto second = std::make_shared<FakeAdapter>("a");
    second->set_timeframe_check([](Timeframe tf) -> HubResult<void> {
        if (tf == Timeframe::M1 || tf == Timeframe::M5 || tf == Timeframe::H1 || tf == Timeframe::D1) {
            return {};
        }
        // Custom counts 6 and 7 adjoin the built-in 5 minutes, so the three are expected as the
        // single range 5 to 7 below.
        if (tf.is_custom() && tf.unit() == kx_model::CustomTimeframeUnit::Minute && tf.count() >= 6 &&
            tf.count() <= 7) {
            return {};
        }
        return hub_error(DataHubError::unsupported_timeframe("a", tf));
    });
    r.register_adapter(second, {});
    EXPECT_EQ(r.ids(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(*r.get("a"), second);
    // Registering again with no routes keeps the old ones, which now lead to the second adapter.
    EXPECT_EQ(r.routes().at({Market::Us, "NYSE"}), (std::vector<std::string>{"a"}));
    // 60s is 1m and 60m is 1h: the ranges follow the counts asked about
    EXPECT_EQ(*r.timeframe_ranges("a"), (std::vector<TimeframeRange>{{'s', 60, 60},
                                                                     {'m', 1, 1},
                                                                     {'m', 5, 7},
                                                                     {'m', 60, 60},
                                                                     {'h', 1, 1},
                                                                     {'h', 24, 24},
                                                                     {'d', 1, 1}}));
    EXPECT_EQ(r.timeframe_ranges("b"), nullptr);
}

TEST(RunBudgeted, OwnLimiterGetsThePriorityOtherwiseTheHubsToken) {
    rt::Runtime runtime({.workers = 2});
    auto clock = std::make_shared<testkit::FakeClock>();
    LimiterMap hub;
    auto own = std::make_shared<FakeAdapter>("own", clock);
    own->set_rate_limiter(std::make_shared<TokenBucketLimiter>(10, 1, clock));
    // The adapter has its own limiter and the hub map is empty, so the priority is handed to the
    // adapter and one token leaves its bucket: 10 − 1 = 9.
    auto bars =
        rt::block_on(runtime, run_budgeted(hub, own, RequestPriority::Idle,
                                           own->fetch_bars(BarRequest{sym("US:NYSE:IBM"), Timeframe::D1})));
    EXPECT_TRUE(bars);
    EXPECT_EQ(own->last_priority(), RequestPriority::Idle);
    EXPECT_DOUBLE_EQ(own->rate_limiter()->tokens(), 9.0);

    auto plain = std::make_shared<FakeAdapter>("plain", clock);
    // no limiter anywhere: runs at once
    EXPECT_TRUE(rt::block_on(runtime,
                             run_budgeted(hub, plain, RequestPriority::Background,
                                          plain->fetch_bars(BarRequest{sym("US:NYSE:IBM"), Timeframe::D1}))));
    auto hub_limiter = std::make_shared<TokenBucketLimiter>(3, 1, clock);
    hub.insert("plain", hub_limiter);
    plain->fail_fetches({DataHubError::rate_limited("plain")});
    auto failed =
        rt::block_on(runtime, run_budgeted(hub, plain, RequestPriority::Foreground,
                                           plain->fetch_bars(BarRequest{sym("US:NYSE:IBM"), Timeframe::D1})));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), DataHubError::rate_limited("plain"));
    // The fetch failed but its token stays spent: 3 − 1 = 2. The error reaches the caller
    // unchanged.
    EXPECT_DOUBLE_EQ(hub_limiter->tokens(), 2.0);
}

TEST(FakeAdapterFeed, DroppingTheHandleStopsTheFeedOnce) {
    rt::Runtime runtime({.workers = 2});
    auto a = std::make_shared<FakeAdapter>("feed");
    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(8);
    // The sender is moved into the feed. If the test kept one of its own, the channel would stay
    // open and the last recv() would wait for ever.
    auto handle = rt::block_on(runtime, a->subscribe(sym("US:NYSE:IBM"), Timeframe::M1, std::move(tx)));
    ASSERT_TRUE(handle);
    // The feed starts on a worker thread. Without this wait the loop for zero feeds below could
    // pass before the feed had ever run.
    while (a->active_feeds() != 1) {
        std::this_thread::yield();
    }
    { auto gone = std::move(*handle); }
    while (a->active_feeds() != 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(a->feed_stops(), 1);
    EXPECT_EQ(rt::block_on(runtime, rx.recv()), std::nullopt); // the feed's sender went with it
}

} // namespace
} // namespace kx_datahub
