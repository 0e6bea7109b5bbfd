/*
 * Asks a hub over three scripted providers about trading sessions: the kind of a bar, the
 * calendar, the sessions to plan and the bands over a chart. The tests change the Script objects
 * after the hub is built, and since the adapters read the script at each call, the next question
 * to the hub sees the change. NASDAQ, SSE and BRIDGE are each routed to one provider, while
 * US:NYSE stays without a route and so exercises the neutral answers.
 */
#include <gtest/gtest.h>

#include "hub_test_support.hpp"
#include "kx_datahub/aggregator.hpp"

namespace hub_sessions_test {

namespace {

using namespace hubtest;
using kx_datahub::AdapterRegistry;
using kx_datahub::SessionCalendar;
using kx_datahub::UnifiedDataHub;
using kx_model::Market;
using kx_model::SessionKind;
using kx_model::Timeframe;

constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kT0 = 1'700'000'040'000; // a whole minute

struct Sessions : ::testing::Test {
    Env env;
    std::shared_ptr<Script> us = script("us-equities");
    std::shared_ptr<Script> cn = script("cn-equities", {Market::Cn});
    std::shared_ptr<Script> bridge = script("bridge", {Market::Us});
    std::shared_ptr<UnifiedDataHub> hub;

    void SetUp() override {
        // Turns equity sessions off for this provider, which is why PlanSessions expects an empty
        // plan for US:BRIDGE although the market is US.
        bridge->equity_sessions = false;
        AdapterRegistry r;
        r.register_adapter(std::make_shared<ScriptedAdapter>(us), {{Market::Us, "NASDAQ"}});
        r.register_adapter(std::make_shared<ScriptedAdapter>(cn), {{Market::Cn, "SSE"}});
        r.register_adapter(std::make_shared<ScriptedAdapter>(bridge), {{Market::Us, "BRIDGE"}});
        hub = UnifiedDataHub::create(std::move(r), env.store, env.runtime.executor());
        // Registering a provider does not enable it, and only enabled ones serve symbols, so each
        // is switched on here before a test asks anything.
        for (const char* id : {"us-equities", "cn-equities", "bridge"})
            ASSERT_TRUE(hub->apply_config({id, true, std::nullopt, false, std::nullopt}));
    }
};

TEST_F(Sessions, KindsByTimeframeMarketAndCalendar) {
    const auto aapl = sym("US:NASDAQ:AAPL");
    // With a fixed kind the adapter answers Post for any time. A nullopt below therefore comes
    // from the market or timeframe, not from a provider with nothing to say.
    us->kind = SessionKind::Post;
    EXPECT_EQ(hub->session_kind(sym("CRYPTO:BINANCE:BTCUSDT"), Timeframe::M1, kT0), std::nullopt);
    for (Timeframe tf : {Timeframe::D1, Timeframe::W1, Timeframe::Mo1,
                         Timeframe::custom(24, kx_model::CustomTimeframeUnit::Hour)})
        EXPECT_EQ(hub->session_kind(aapl, tf, kT0), std::nullopt) << tf.as_str();
    // 1439 minutes is one minute short of a day and still has a session kind, while the custom 24
    // hours above is treated like D1 and has none.
    EXPECT_EQ(hub->session_kind(aapl, Timeframe::custom(1439, kx_model::CustomTimeframeUnit::Minute), kT0),
              SessionKind::Post);

    // With overnight bars the observed calendar decides; a time at an entry's end is outside it.
    us->overnight = true;
    // An entry maps a start to its end and kind. Here it covers kT0 up to, but not including, kT0
    // + 10 min: minute 1 is Overnight, while minute 10 falls back to the adapter's Post.
    us->observed = SessionCalendar{{kT0, {kT0 + 10 * kMin, SessionKind::Overnight}}};
    EXPECT_EQ(hub->session_kind(aapl, Timeframe::M5, kT0 + kMin), SessionKind::Overnight);
    EXPECT_EQ(hub->session_kind(aapl, Timeframe::M5, kT0 + 10 * kMin), SessionKind::Post);

    // A daily bar has no session kind, yet it counts as Regular and as nothing narrower such as
    // Pre. Likewise a symbol without sessions matches a request for nullopt.
    EXPECT_TRUE(hub->includes_session(aapl, Timeframe::D1, kT0, SessionKind::Regular));
    EXPECT_FALSE(hub->includes_session(aapl, Timeframe::D1, kT0, SessionKind::Pre));
    EXPECT_TRUE(hub->includes_session(sym("CRYPTO:BINANCE:BTCUSDT"), Timeframe::M1, kT0, std::nullopt));
    EXPECT_TRUE(hub->includes_session(aapl, Timeframe::M5, kT0 + kMin, SessionKind::Overnight));
    EXPECT_FALSE(hub->includes_session(aapl, Timeframe::M5, kT0 + kMin, SessionKind::Regular));
    // A symbol no enabled adapter serves gets the neutral answers.
    EXPECT_EQ(hub->session_kind(sym("US:NYSE:IBM"), Timeframe::M5, kT0), std::nullopt);
    EXPECT_FALSE(hub->supports_equity_sessions(sym("US:NYSE:IBM")));
}

TEST_F(Sessions, CalendarFallsBackToTheObservedOneWhenTheStoreFails) {
    const auto aapl = sym("US:NASDAQ:AAPL");
    const SessionCalendar observed{{kT0, {kT0 + 5 * kMin, SessionKind::Pre}}};
    us->observed = observed;
    const auto stored = hub->session_calendar(aapl, kT0, kT0 + 4 * kMin);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->count(kT0), 1u);
    // With the table gone the store can no longer answer, which leaves the adapter's observed
    // calendar as the source. Once that is reset too, the result is nullopt and not an empty
    // calendar.
    env.exec("DROP TABLE provider_sessions");
    EXPECT_EQ(hub->session_calendar(aapl, kT0, kT0 + 4 * kMin), observed);
    us->observed.reset();
    EXPECT_EQ(hub->session_calendar(aapl, kT0, kT0 + 4 * kMin), std::nullopt);
}

TEST_F(Sessions, PlanSessions) {
    // SetUp gives the hub no clock, so the entries are dated from system time: one minute each,
    // three, two and one day back.
    const std::int64_t now = kx_datahub::Clock::system()->now_utc_ms();
    us->observed = SessionCalendar{{now - 3 * 86'400'000, {now - 3 * 86'400'000 + kMin, SessionKind::Pre}},
                                   {now - 2 * 86'400'000, {now - 2 * 86'400'000 + kMin, SessionKind::Post}},
                                   {now - 86'400'000, {now - 86'400'000 + kMin, SessionKind::Overnight}}};
    using V = std::vector<SessionKind>;
    EXPECT_EQ(hub->plan_sessions(sym("CN:SSE:600000"), Timeframe::M5), V{SessionKind::Regular});
    // The calendar already holds an Overnight entry, but the plan leaves it out until the
    // provider's traits include overnight bars. The setting alone makes the difference between
    // this plan and the next.
    EXPECT_EQ(hub->plan_sessions(sym("US:NASDAQ:AAPL"), Timeframe::H1),
              (V{SessionKind::Regular, SessionKind::Pre, SessionKind::Post}));
    us->overnight = true;
    EXPECT_EQ(hub->plan_sessions(sym("US:NASDAQ:AAPL"), Timeframe::H1),
              (V{SessionKind::Regular, SessionKind::Pre, SessionKind::Post, SessionKind::Overnight}));
    EXPECT_EQ(hub->plan_sessions(sym("US:NASDAQ:AAPL"), Timeframe::D1), V{SessionKind::Regular});
    EXPECT_EQ(hub->plan_sessions(sym("US:BRIDGE:AAPL"), Timeframe::M5), V{});
    EXPECT_EQ(hub->plan_sessions(sym("US:NYSE:IBM"), Timeframe::M5), V{});
}

TEST_F(Sessions, BandsWithAndWithoutACalendar) {
    std::vector<kx_model::Bar> bars;
    for (int i = 0; i < 6; ++i)
        bars.push_back(kx_model::Bar{kT0 + i * kMin, 1, 1, 1, 1, 1});
    // The six bars start at minutes 0 to 5 and entry ends are exclusive: Pre covers bars 0 and 1,
    // Regular bar 2, Post bars 3 and 4, Overnight bar 5. Regular time gets no band, so four
    // entries give three bands, whose first and last bar indexes are both inclusive.
    us->observed = SessionCalendar{{kT0, {kT0 + 2 * kMin, SessionKind::Pre}},
                                   {kT0 + 2 * kMin, {kT0 + 3 * kMin, SessionKind::Regular}},
                                   {kT0 + 3 * kMin, {kT0 + 5 * kMin, SessionKind::Post}},
                                   {kT0 + 5 * kMin, {kT0 + 6 * kMin, SessionKind::Overnight}}};
    const auto bands = hub->session_bands(sym("US:NASDAQ:AAPL"), Timeframe::M1, bars);
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_EQ(bands[0], (kx_model::SessionBand{0, 1, SessionKind::Pre}));
    EXPECT_EQ(bands[1], (kx_model::SessionBand{3, 4, SessionKind::Post}));
    EXPECT_EQ(bands[2], (kx_model::SessionBand{5, 5, SessionKind::Overnight}));
    EXPECT_TRUE(hub->session_bands(sym("US:NASDAQ:AAPL"), Timeframe::D1, bars).empty());
    EXPECT_TRUE(hub->session_bands(sym("US:NYSE:IBM"), Timeframe::M1, bars).empty());

    EXPECT_EQ(hub->candle_close_time(sym("US:NASDAQ:AAPL"), Timeframe::M5, kT0),
              kx_datahub::next_bar_time(kT0, Timeframe::M5));
}

} // namespace

} // namespace hub_sessions_test
