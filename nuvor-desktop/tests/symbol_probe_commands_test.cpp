// GCC 12 reports members of the tl::expected that a broadcast receiver's try_recv returns as
// maybe used uninitialised where they are not; the warning is a false positive here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// bridge_listing and verify_symbol_source through the dispatcher: the bridge adapter's entry of
// a symbol, and the probe that turns a provider's newest 5m bar into a cached quote.

#include <gtest/gtest.h>

#include <cmath>

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/rate_limiter.hpp"
#include "settings_support.hpp"
#include "symbol_test_support.hpp"

namespace nuvor_desktop {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_model::Bar;
using kx_model::Market;
using settingstest::text_of;
using symboltest::entry;
using symboltest::ScriptedSearchAdapter;
using symboltest::SearchScript;
using symboltest::symbol_of;

// 2024-03-05 14:55 UTC: a regular New York session minute.
constexpr std::int64_t kBarTime = 1'709'650'500'000;
constexpr std::int64_t kFiveMinutes = 300'000;

Bar bar(std::int64_t time, double close) {
    return Bar{time, close - 1.0, close + 1.0, close - 2.0, close, 1000.0};
}

// "quotes" serves US:NASDAQ with bars; "bridge" is the US local bridge on its BRIDGE route.
class SymbolProbes : public ::testing::Test {
protected:
    settingstest::SettingsHarness h;
    std::shared_ptr<SearchScript> bridge = std::make_shared<SearchScript>();
    std::shared_ptr<SearchScript> quotes_script = std::make_shared<SearchScript>();
    std::shared_ptr<ScriptedSearchAdapter> quotes;

    void SetUp() override {
        h.open([this](dh::AdapterRegistry& registry) {
            quotes = std::make_shared<ScriptedSearchAdapter>("quotes", std::vector{Market::Us}, quotes_script,
                                                             h.clock);
            quotes->set_rate_limiter(std::make_shared<dh::TokenBucketLimiter>(5.0, 1.0, h.clock));
            registry.register_adapter(quotes, {{Market::Us, "NASDAQ"}});
            registry.register_adapter(std::make_shared<ScriptedSearchAdapter>(
                                          "bridge-us", std::vector{Market::Us}, bridge, h.clock),
                                      {{Market::Us, "BRIDGE"}});
        });
    }

    IpcReply verify(std::string_view symbol = "US:NASDAQ:AAPL") {
        return h.call("verify_symbol_source", fmt::format(R"({{"symbol":"{}"}})", symbol));
    }
    // The quote the hub holds for the symbol, as JSON; "none" without one.
    std::string cached(std::string_view symbol = "US:NASDAQ:AAPL") {
        const auto& table = h.state->hub->quotes();
        std::lock_guard lock(table->mu);
        const auto it = table->quotes.find(symbol_of(symbol));
        return it == table->quotes.end() ? "none" : json::to_text(it->second);
    }
    // The quote a probe gives for `last`, received at `now` after `request_ms`.
    static kx_model::QuoteSnapshot probe_quote(const Bar& last, std::int64_t now, std::uint64_t request_ms,
                                               bool market_closed) {
        kx_model::QuoteSnapshot q;
        q.facts.provider = "quotes";
        q.facts.session = kx_model::SessionKind::Regular;
        q.facts.market_closed = market_closed;
        q.facts.request_ms = request_ms;
        q.symbol = symbol_of("US:NASDAQ:AAPL");
        q.last = last.close;
        q.ts = last.time;
        q.received_at = now;
        q.source = kx_model::QuoteSource::Candle;
        return q;
    }
};

TEST_F(SymbolProbes, TheBridgeListsTheSymbolUnderItsOwnExchange) {
    const auto listed = entry("US:BRIDGE:AAPL", "Apple on the bridge");
    bridge->answer({entry("US:BRIDGE:AAPLW", "Apple warrants"), entry("US:NASDAQ:AAPL", "Apple"), listed});
    EXPECT_EQ(h.call("bridge_listing", R"({"symbol":"US:NASDAQ:AAPL"})"),
              IpcReply::json(json::to_text(listed)));
    EXPECT_EQ(bridge->asked.back(), (std::pair<std::string, std::optional<Market>>{"AAPL", Market::Us}));

    struct Case {
        std::vector<kx_model::SymbolInfo> finds;
        std::optional<dh::DataHubError> fails;
        const char* symbol;
        const char* text;
    };
    const Case cases[] = {
        {{entry("US:NASDAQ:AAPL", "Apple")},
         std::nullopt,
         "US:NASDAQ:AAPL",
         "invalid provider configuration: Unsupported symbol: AAPL"},
        {{},
         dh::DataHubError::network("bridge refused"),
         "US:NASDAQ:AAPL",
         "upstream network error: bridge refused"},
        // No bridge adapter serves the market: the routing's own error.
        {{listed}, std::nullopt, "CN:SSE:600000", "adapter not found for id 'CN:BRIDGE:600000'"},
    };
    for (const auto& c : cases) {
        bridge->answer(c.finds, c.fails);
        EXPECT_EQ(h.call("bridge_listing", fmt::format(R"({{"symbol":"{}"}})", c.symbol)),
                  IpcReply::reject(c.text))
            << c.text;
    }
    ASSERT_TRUE(h.call("update_provider_config", R"({"providerId":"bridge-us","enabled":false})").ok);
    EXPECT_EQ(h.call("bridge_listing", R"({"symbol":"US:NASDAQ:AAPL"})"),
              IpcReply::reject("provider 'bridge-us' is disabled in settings"));
    EXPECT_TRUE(text_of(h.call("bridge_listing", R"({"symbol":"US:NASDAQ"})"))
                    .starts_with("invalid args `symbol` for command `bridge_listing`: "));
}

TEST_F(SymbolProbes, TheNewestBarBecomesACandleQuoteThatEntersTheTable) {
    const Bar last = bar(kBarTime, 101.5);
    quotes->set_bars({bar(kBarTime - 2 * kFiveMinutes, 99.0), bar(kBarTime - kFiveMinutes, 100.0), last});
    quotes->set_fetch_delay(std::chrono::milliseconds(250));
    const std::int64_t asked_at = h.clock->now_utc_ms();

    const IpcReply reply = verify();
    const std::string expected = json::to_text(probe_quote(last, asked_at + 250, 250, false));
    EXPECT_EQ(reply, IpcReply::json(expected));
    EXPECT_EQ(cached(), expected);
    // The probe asks for the two newest 5m bars, no more.
    const auto request = quotes->last_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->timeframe, kx_model::Timeframe::M5);
    EXPECT_EQ(request->limit, 2u);
    EXPECT_FALSE(request->from_ms || request->to_ms);

    // On a Saturday the market is closed; the bar's own session stays.
    h.clock->set_utc_ms(1'709'996'400'000); // 2024-03-09 15:00 UTC
    quotes->set_fetch_delay(std::chrono::milliseconds(0));
    EXPECT_EQ(verify(), IpcReply::json(json::to_text(probe_quote(last, 1'709'996'400'000, 0, true))));
}

TEST_F(SymbolProbes, AnEquityQuoteTakesItsDayBaseFromTheDailyReference) {
    // Friday, Monday and Tuesday (the bar's day) as the daily reference holds them.
    const auto day_of = [](std::int64_t t) {
        return dh::equity_bucket(t, kx_model::Timeframe::D1, Market::Us);
    };
    const std::int64_t day = 86'400'000;
    const Bar friday{day_of(kBarTime - 4 * day), 90, 96, 89, 95, 1e6};
    const Bar monday{day_of(kBarTime - day), 95, 99, 94, 98, 1e6};
    const Bar tuesday{day_of(kBarTime), 98, 102, 97, 100, 1e6};
    ASSERT_LT(friday.time, monday.time);
    ASSERT_LT(monday.time, tuesday.time);
    quotes->set_uses_daily_reference(true);
    quotes->set_daily_reference(
        std::make_shared<const dh::DailyReference>(dh::DailyReference::make({friday, monday, tuesday}, {})));
    const Bar last = bar(kBarTime, 101.5);
    quotes->set_bars({last});

    // A regular-session quote: the day's base is Monday's close, the change is measured on it.
    kx_model::QuoteSnapshot expected = probe_quote(last, h.clock->now_utc_ms(), 0, false);
    expected.facts.day_base = kx_model::QuoteBasis{
        98.0, quotes->candle_close_time(expected.symbol, kx_model::Timeframe::D1, monday.time)};
    expected.change_pct = (101.5 / 98.0 - 1.0) * 100.0;
    EXPECT_EQ(verify(), IpcReply::json(json::to_text(expected)));
    EXPECT_EQ(cached(), json::to_text(expected));

    // After the close: Tuesday's close becomes the regular price and the base of the extended
    // session, and the change is the regular price's.
    const Bar after_close = bar(kBarTime + 390 * 60'000, 100.7); // 16:25 New York
    quotes->set_bars({after_close});
    kx_model::QuoteSnapshot post = probe_quote(after_close, h.clock->now_utc_ms(), 0, false);
    post.facts.session = kx_model::SessionKind::Post;
    post.facts.regular = kx_model::QuoteBasis{
        100.0, quotes->candle_close_time(post.symbol, kx_model::Timeframe::D1, tuesday.time)};
    post.facts.day_base = expected.facts.day_base;
    post.facts.extended_base = post.facts.regular;
    post.change_pct = (100.0 / 98.0 - 1.0) * 100.0;
    EXPECT_EQ(verify(), IpcReply::json(json::to_text(post)));
}

TEST_F(SymbolProbes, OnlyTheNewestBarCounts) {
    const double nan = std::nan("");
    Bar high_below_open = bar(kBarTime, 100.0);
    high_below_open.high = high_below_open.open - 0.5;
    struct Case {
        const char* what;
        std::vector<Bar> bars;
    };
    const Case cases[] = {
        {"no bars", {}},
        {"a NaN close", {bar(kBarTime - kFiveMinutes, 100.0), bar(kBarTime, nan)}},
        {"a high below the open", {bar(kBarTime - kFiveMinutes, 100.0), high_below_open}},
        {"a time of 0", {bar(0, 100.0)}},
        {"a negative volume", {bar(kBarTime - kFiveMinutes, 100.0), Bar{kBarTime, 1, 2, 0.5, 1.5, -1}}},
    };
    for (const auto& c : cases) {
        quotes->set_bars(c.bars);
        EXPECT_EQ(verify(), IpcReply::reject("invalid provider configuration: No valid bars for this symbol"))
            << c.what;
    }
    quotes->fail_fetches({dh::DataHubError::network("quotes are down")});
    EXPECT_EQ(verify(), IpcReply::reject("upstream network error: quotes are down"));
    EXPECT_EQ(verify("US:XNYS:FOO"), IpcReply::reject("adapter not found for id 'US:XNYS:FOO'"));
    EXPECT_EQ(cached(), "none");
}

TEST_F(SymbolProbes, ACachedQuoteWithALaterTimeIsKept) {
    // Every quote the table takes is announced on the quote bus; one it keeps out is not.
    auto bus = h.state->hub->quote_bus().subscribe();
    const auto announced = [&] {
        std::vector<std::string> texts;
        while (auto got = bus.try_recv()) {
            EXPECT_TRUE(got->has_value());
            if (got->has_value())
                texts.push_back(json::to_text(**got));
        }
        return texts;
    };
    quotes->set_bars({bar(kBarTime, 101.0)});
    ASSERT_TRUE(verify().ok);
    const std::string newest = cached();
    EXPECT_EQ(announced(), std::vector<std::string>{newest});

    // An older bar: the call returns its own quote, the table keeps the later one.
    quotes->set_bars({bar(kBarTime - kFiveMinutes, 99.0)});
    const IpcReply older = verify();
    ASSERT_TRUE(older.ok) << older.body;
    EXPECT_EQ(json::to_text(*json::parse(older.body)->find("ts")), std::to_string(kBarTime - kFiveMinutes));
    EXPECT_EQ(cached(), newest);
    EXPECT_TRUE(announced().empty());

    // The same bar time received later replaces it.
    quotes->set_bars({bar(kBarTime, 102.0)});
    h.clock->advance(std::chrono::seconds(1));
    const IpcReply again = verify();
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(cached(), again.body);
    EXPECT_EQ(announced(), std::vector<std::string>{again.body});
}

TEST_F(SymbolProbes, SwitchingTheSourceOffDuringTheFetchRefusesTheQuote) {
    quotes->set_bars({bar(kBarTime, 101.0)});
    quotes->close_gate();
    auto pending = h.start("verify_symbol_source", R"({"symbol":"US:NASDAQ:AAPL"})");
    ASSERT_TRUE(dispatchtest::eventually([&] { return quotes->fetch_count() == 1; }));
    ASSERT_TRUE(h.call("update_provider_config", R"({"providerId":"quotes","enabled":false})").ok);
    quotes->open_gate(1);
    EXPECT_EQ(h.finish(pending), IpcReply::reject("invalid provider configuration: Source changed"));
    EXPECT_EQ(cached(), "none");
    EXPECT_EQ(verify(), IpcReply::reject("provider 'quotes' is disabled in settings"));
}

} // namespace
} // namespace nuvor_desktop
