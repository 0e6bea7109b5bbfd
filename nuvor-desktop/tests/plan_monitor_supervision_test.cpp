// A worker's supervision: the back-off after failed stream runs (doubling, never reset, cut short
// by a plan change) with the failure shown as the phase, and the display phase of a scope.

#include "kx_datahub/feed.hpp"
#include "plan_monitor_support.hpp"

namespace nuvor_desktop {
namespace {

using namespace plantest;
using std::chrono::milliseconds;

// The back-off waits the clock was asked for, in order.
std::vector<milliseconds> backoffs(const testkit::FakeClock& clock) {
    std::vector<milliseconds> out;
    for (auto d : clock.sleeps()) {
        const auto ms = std::chrono::duration_cast<milliseconds>(d);
        if (ms.count() >= 1000 && ms.count() % 1000 == 0 && ms != milliseconds(15'000))
            out.push_back(ms);
    }
    return out;
}

TEST(PlanSupervision, WaitsDoubleAfterEachFailureNeverResetAndAPlanChangeCutsAWait) {
    PlanMonitorTiming timing;
    timing.flush_interval = milliseconds(700); // apart from the back-off waits
    MonitorEnv env(timing);
    env.script_history();
    env.crypto->fail_fetches({kx_datahub::DataHubError::parse("first"),
                              kx_datahub::DataHubError::parse("second"),
                              kx_datahub::DataHubError::parse("third")});
    const auto r1 = env.save({.id = "p1"});
    const auto scope = plan({.symbol = "CRYPTO:BINANCE:BTCUSDT"}).scope;
    ASSERT_TRUE(env.monitor->apply_reconcile_plans(env.stored()));
    // The history fetch gathers for two milliseconds of the clock; the waits move only when told.
    std::size_t gathered = 0;
    const auto drive = [&] {
        const auto sleeps = env.clock->sleeps();
        const auto n = static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), milliseconds(2)));
        if (n > gathered) {
            gathered = n;
            env.clock->advance(milliseconds(2));
        }
    };
    const auto waits_until = [&](std::size_t n) {
        return eventually([&] {
            drive();
            return backoffs(*env.clock).size() >= n;
        });
    };
    ASSERT_TRUE(waits_until(1));
    EXPECT_EQ(env.monitor->status(scope), "upstream parse error: first");
    env.clock->advance(1s);
    ASSERT_TRUE(waits_until(2));
    env.clock->advance(2s);
    ASSERT_TRUE(waits_until(3));
    env.clock->advance(4s);
    // The fourth run streams; when its feed ends, the wait is 8 s: nothing reset it.
    ASSERT_TRUE(eventually([&] {
        drive();
        return env.crypto->active_feeds() >= 1 && env.monitor->status(scope) == "WAITING";
    }));
    env.crypto->end_feeds();
    ASSERT_TRUE(waits_until(4));
    EXPECT_TRUE(eventually([&] { return env.monitor->status(scope) == "Market stream disconnected"; }));
    // A new revision cuts the wait: the run starts again at once, and the next wait doubles still.
    const auto subscribes = env.crypto->subscribe_count();
    ASSERT_TRUE(env.store->save_plan(plan({.id = "p1", .symbol = "CRYPTO:BINANCE:BTCUSDT", .entry = 102.0}),
                                     static_cast<std::uint64_t>(r1), false));
    ASSERT_TRUE(env.monitor->apply_reconcile_plans(env.stored()));
    ASSERT_TRUE(eventually([&] {
        drive();
        return env.crypto->subscribe_count() > subscribes && env.crypto->active_feeds() >= 1;
    }));
    env.crypto->end_feeds();
    ASSERT_TRUE(waits_until(5));
    EXPECT_EQ(backoffs(*env.clock), (std::vector<milliseconds>{1s, 2s, 4s, 8s, 16s}));
}

class CoveragePhase : public ::testing::Test {
protected:
    std::string phase(const PlanSpec& spec, const std::string& held, std::int64_t now,
                      std::shared_ptr<kx_datahub::FeedActivity> activity = nullptr) {
        FeedStatus status{held, std::move(activity)};
        return monitor->coverage_phase(plan(spec).scope, status, now);
    }
    void extended_bars(bool on) {
        auto traits = us->traits();
        traits.includes_extended_bars = on;
        us->set_traits(traits);
    }

    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kNow, false);
    std::shared_ptr<testkit::FakeAdapter> us = charttest::adapter("us-fake", kx_model::Market::Us);
    charttest::HubEnv env{us, clock};
    std::shared_ptr<PlanMonitor> monitor =
        PlanMonitor::create(env.store, env.hub, std::make_shared<StarSyncBus>(), {}, {});
};

// 2024-03-06, a Wednesday in New York (UTC-5): 08:00 pre-market, 10:00 regular; and a Saturday.
constexpr std::int64_t kPreMarket = 1'709'730'000'000;
constexpr std::int64_t kRegular = 1'709'737'200'000;
constexpr std::int64_t kSaturday = 1'709'996'400'000;

TEST_F(CoveragePhase, LiveBecomesClosedOutsideTheScopesSessionsAndStaleWhenTheFeedStalls) {
    auto quiet = std::make_shared<kx_datahub::FeedActivity>(clock);
    auto stalled = std::make_shared<kx_datahub::FeedActivity>(clock);
    clock->set_utc_ms(kPreMarket - 3'600'000);
    stalled->market_received(kPreMarket - 3'600'000);
    auto talking = std::make_shared<kx_datahub::FeedActivity>(clock);
    clock->set_utc_ms(kPreMarket - 30'000);
    talking->market_received(kPreMarket - 3'600'000);
    talking->transport_received();

    const PlanSpec daily{.timeframe = "1d"};
    const PlanSpec crypto{.symbol = "CRYPTO:BINANCE:BTCUSDT"};
    EXPECT_EQ(phase({}, "CONNECTING", kRegular), "CONNECTING");
    EXPECT_EQ(phase({}, "upstream parse error: x", kSaturday), "upstream parse error: x");
    EXPECT_EQ(phase(crypto, "LIVE", kSaturday), "LIVE");
    EXPECT_EQ(phase(crypto, "LIVE", kSaturday, stalled), "STALE");
    EXPECT_EQ(phase({}, "LIVE", kSaturday), "CLOSED");
    EXPECT_EQ(phase({}, "LIVE", kRegular, quiet), "LIVE");
    EXPECT_EQ(phase({}, "LIVE", kRegular, stalled), "STALE");
    EXPECT_EQ(phase(daily, "LIVE", kRegular), "LIVE");
    EXPECT_EQ(phase(daily, "LIVE", kPreMarket), "CLOSED");
    EXPECT_EQ(phase({.session = "PRE"}, "LIVE", kRegular), "CLOSED");

    extended_bars(false);
    EXPECT_EQ(phase({}, "LIVE", kPreMarket, talking), "CLOSED");
    EXPECT_EQ(phase({.session = "PRE"}, "LIVE", kPreMarket, talking), "LIVE");
    extended_bars(true);
    EXPECT_EQ(phase({}, "LIVE", kPreMarket, talking), "LIVE");  // transport within a minute
    EXPECT_EQ(phase({}, "LIVE", kPreMarket, stalled), "STALE"); // none, and the market stalled
    EXPECT_EQ(phase({}, "LIVE", kPreMarket, quiet), "LIVE");    // none, but no stall either
    EXPECT_EQ(phase(daily, "LIVE", kPreMarket, talking), "CLOSED");

    // The overnight session, as a source that delivers overnight bars names it in its calendar.
    constexpr std::int64_t kOvernight = kPreMarket - 6 * 3'600'000; // 02:00 in New York
    auto traits = us->traits();
    traits.includes_overnight_bars = true;
    us->set_traits(traits);
    us->set_sessions(kx_datahub::SessionCalendar{
        {kOvernight - 3'600'000, {kOvernight + 3'600'000, kx_model::SessionKind::Overnight}}});
    auto overnight_talk = std::make_shared<kx_datahub::FeedActivity>(clock);
    clock->set_utc_ms(kOvernight - 30'000);
    overnight_talk->market_received(kOvernight - 3'600'000);
    overnight_talk->transport_received();
    EXPECT_EQ(phase(daily, "LIVE", kOvernight, overnight_talk), "CLOSED");
    EXPECT_EQ(phase({}, "LIVE", kOvernight, overnight_talk), "LIVE");
    EXPECT_EQ(phase({.session = "OVERNIGHT"}, "LIVE", kOvernight, overnight_talk), "LIVE");
    EXPECT_EQ(phase({.session = "PRE"}, "LIVE", kOvernight, overnight_talk), "CLOSED");
    EXPECT_EQ(phase(crypto, "LIVE", kOvernight), "LIVE");
}

} // namespace
} // namespace nuvor_desktop
