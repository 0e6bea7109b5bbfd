// The feed status of a live chart stream on the injected clock: the status table over sessions,
// filters and the activity clock, and the status task's messages as the watches and the feed
// change.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chart_test_support.hpp"
#include "dispatch_test_support.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "live_support.hpp"
#include "nuvor_desktop/live/chart_status.hpp"
#include "testkit/fake_clock.hpp"

namespace nuvor_desktop::live {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using chart::SessionFilterMode;
using charttest::sym;
using dispatchtest::eventually;
using kx_model::Timeframe;

constexpr std::int64_t kMinuteMs = 60'000;
// 2024-03-05 New York (UTC-5), a Tuesday.
constexpr std::int64_t kRegular = 1709650800000; // 10:00
constexpr std::int64_t kPre = 1709643600000;     // 08:00

// One fake clock drives the hub, the feed activity and the status task, so moving it moves all
// three. The clock and adapter are declared before env because env's initializer reads them.
struct StatusEnv {
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kRegular, false);
    std::shared_ptr<testkit::FakeAdapter> adapter = charttest::adapter("alpha", kx_model::Market::Us);
    charttest::HubEnv env;

    StatusEnv() : env(prepared(adapter), clock) {}
    // Called from the initializer list so that the extended-hours trait is set before HubEnv
    // receives the adapter. It returns the same pointer, so the member and the hub share one
    // adapter.
    static std::shared_ptr<testkit::FakeAdapter> prepared(std::shared_ptr<testkit::FakeAdapter> a) {
        auto traits = a->traits();
        traits.includes_extended_bars = true;
        a->set_traits(traits);
        return a;
    }
    // Each call creates its own FeedActivity, so no case inherits the market or transport times of
    // the one before.
    ChartStatusInputs inputs(const char* symbol, Timeframe tf, SessionFilterMode filter) {
        return {env.hub, sym(symbol), tf, filter, std::make_shared<dh::FeedActivity>(clock), {}};
    }
};

TEST(ChartStatus, TheWordFollowsTheLiveSessionAndTheActivityClock) {
    StatusEnv e;
    const auto ext = SessionFilterMode::extended_hours();
    const auto regular = SessionFilterMode::regular_hours();
    struct Case {
        const char* name;
        const char* symbol;
        Timeframe tf;
        SessionFilterMode filter;
        std::int64_t now;
        std::int64_t silent_ms;    // since the last market event; 0: none yet
        std::int64_t transport_ms; // since the last frame
        const char* word;
    };
    // The rows sit on both sides of the limits. One-minute crypto is still receiving at 89'999 ms
    // of market silence and stale at 90'000. In pre-market the transport decides what a stall is
    // called: a last frame 59'999 ms old gives quiet, 60'000 gives stale. The night row lies eight
    // hours before 10:00, at 02:00, where even 600'000 ms of silence does not count as a stall.
    const Case cases[] = {
        {"crypto stalls", "CRYPTO:BINANCE:BTCUSDT", Timeframe::M1, ext, kPre, 90'000, 1'000, "stale"},
        {"crypto below the stall", "CRYPTO:BINANCE:BTCUSDT", Timeframe::M1, ext, kPre, 89'999, 1'000,
         "receiving"},
        {"daily crypto stalls", "CRYPTO:BINANCE:BTCUSDT", Timeframe::D1, ext, kPre, 600'000, 1'000, "stale"},
        {"no market event yet", "CRYPTO:BINANCE:BTCUSDT", Timeframe::M1, ext, kPre, 0, 1'000, "receiving"},
        {"pre with live transport", "US:NASDAQ:AAPL", Timeframe::M1, ext, kPre, 200'000, 59'999, "quiet"},
        {"pre with silent transport", "US:NASDAQ:AAPL", Timeframe::M1, ext, kPre, 200'000, 60'000, "stale"},
        {"pre on a regular-hours chart", "US:NASDAQ:AAPL", Timeframe::M1, regular, kPre, 200'000, 1'000,
         "receiving"},
        {"regular never quiet", "US:NASDAQ:AAPL", Timeframe::M1, regular, kRegular, 200'000, 1'000, "stale"},
        {"daily outside regular hours", "US:NASDAQ:AAPL", Timeframe::D1, ext, kPre, 600'000, 600'000,
         "receiving"},
        {"daily in regular hours", "US:NASDAQ:AAPL", Timeframe::D1, ext, kRegular, 600'000, 1'000, "stale"},
        {"night without overnight bars", "US:NASDAQ:AAPL", Timeframe::M1, ext, kRegular - 28'800'000, 600'000,
         600'000, "receiving"},
        {"one kind not live", "US:NASDAQ:AAPL", Timeframe::M1,
         SessionFilterMode::only(kx_model::SessionKind::Post), kRegular, 600'000, 600'000, "receiving"},
    };
    for (const Case& c : cases) {
        // transport_received() takes no time and stamps the clock's current one, so the clock is
        // first set back by transport_ms and moved to now only after both stamps are in place.
        e.clock->set_utc_ms(c.now - c.transport_ms);
        auto in = e.inputs(c.symbol, c.tf, c.filter);
        in.activity->transport_received();
        // Zero has to skip the call: passing it on would record an event at now instead of leaving
        // the activity without one.
        if (c.silent_ms > 0)
            in.activity->market_received(c.now - c.silent_ms);
        e.clock->set_utc_ms(c.now);
        EXPECT_EQ(evaluate_chart_status(in, true, std::nullopt).text, c.word) << c.name;
        // Until the stream has received something the text is "waiting", even for the rows whose
        // silence would otherwise make them stale or quiet.
        EXPECT_EQ(evaluate_chart_status(in, false, std::nullopt).text, "waiting") << c.name;
        // A known gap replaces the text; the word stays.
        const auto gapped = evaluate_chart_status(in, true, std::pair<std::int64_t, std::int64_t>{17, 1800});
        EXPECT_EQ(gapped.text, "gap:17:1800") << c.name;
        EXPECT_EQ(gapped.word, c.word) << c.name;
    }
}

// The status task of one stream over watches the test drives.
struct StatusTask {
    StatusEnv e;
    std::shared_ptr<livetest_support::ChannelRecorder> channels =
        std::make_shared<livetest_support::ChannelRecorder>();
    // Optionals, so that a test can destroy the senders with reset() and thereby close the watches
    // the task listens to.
    std::optional<rt::WatchSender<bool>> received;
    std::optional<rt::WatchSender<dh::HubSubscription::Gap>> gap;
    ChartStatusInputs in;

    StatusTask(const char* symbol, std::int64_t now)
        : in(e.inputs(symbol, Timeframe::M1, SessionFilterMode::extended_hours())) {
        // Set before the task is spawned, so that its first evaluation already sees the test's
        // time.
        e.clock->set_utc_ms(now);
        auto [received_tx, received_rx] = rt::watch(false);
        auto [gap_tx, gap_rx] = rt::watch(dh::HubSubscription::Gap{});
        received.emplace(std::move(received_tx));
        gap.emplace(std::move(gap_tx));
        // The receivers go to the task while the senders stay here. The final 2 is the channel id
        // that last_is() and messages(2) read. The task's inputs and the member share one activity
        // object, so what a test records there reaches the task.
        rt::spawn_detached(e.env.runtime, chart_status_task(in, std::move(received_rx), std::move(gap_rx),
                                                            Channel(channels, "main", 0, 2)));
    }
    // Messages are JSON strings, so the expected word is wrapped in quotes before the comparison.
    bool last_is(const char* text) { return channels->wait_last(2, fmt::format("\"{}\"", text)); }
    // Waits until the task sleeps on the clock, and listens for activity when asked to.
    bool settled(std::size_t listeners = 0) {
        // Call this before advancing the clock, so that a sleeper exists for the advance to wake.
        // Pass 1 when the test next relies on a market event waking the task.
        return eventually(
            [&] { return e.clock->sleeper_count() >= 1 && in.activity->waiter_count() >= listeners; });
    }
};

// Each word is awaited before the next change is sent. A watch keeps just its latest value, so two
// quick sends could merge into one and the exact message list at the end would miss an entry. The
// clock stands still throughout, so the changes come from the watches alone.
TEST(ChartStatus, TheTaskReportsWatchChangesAtOnceAndEndsWithDisconnected) {
    StatusTask t("US:NASDAQ:AAPL", kRegular);
    ASSERT_TRUE(t.last_is("waiting"));
    t.received->send(true);
    ASSERT_TRUE(t.last_is("receiving"));
    t.gap->send(std::pair<std::int64_t, std::int64_t>{1000, 5000});
    ASSERT_TRUE(t.last_is("gap:1000:5000"));
    t.gap->send(std::nullopt);
    ASSERT_TRUE(t.last_is("receiving"));
    t.received->send(false);
    ASSERT_TRUE(t.last_is("waiting"));
    // Dropping both senders, not sending a value, is what ends the task with its last message.
    t.received.reset();
    t.gap.reset();
    ASSERT_TRUE(t.last_is("disconnected"));
    EXPECT_EQ(t.channels->messages(2),
              (std::vector<std::string>{R"("waiting")", R"("receiving")", R"("gap:1000:5000")",
                                        R"("receiving")", R"("waiting")", R"("disconnected")"}));
}

TEST(ChartStatus, APreMarketStallIsQuietThenStaleAndTheNextBarReceivesWithoutATick) {
    StatusTask t("US:NASDAQ:AAPL", kPre);
    ASSERT_TRUE(t.last_is("waiting"));
    // 200'000 ms of market silence is past the 90'000 limit, while the transport is stamped at the
    // current time, hence quiet. Both are recorded before received turns true; otherwise
    // "receiving" could be reported first and break the list below.
    t.in.activity->market_received(kPre - 200'000);
    t.in.activity->transport_received();
    t.received->send(true);
    ASSERT_TRUE(t.last_is("quiet"));
    ASSERT_TRUE(t.settled(1));
    // The transport falls silent: the next tick finds the feed stale.
    t.e.clock->advance(std::chrono::seconds(61));
    // The last frame is now 61'000 ms old, past the 60'000 at which a pre-market stall turns from
    // quiet to stale.
    ASSERT_TRUE(t.last_is("stale"));
    // The task must be listening again before the bar arrives, since no tick will come to its aid.
    ASSERT_TRUE(t.settled(1));
    const std::size_t sleeps = t.e.clock->sleeps().size();
    // The first bar wakes the task; the clock does not move.
    t.in.activity->market_received(t.e.clock->now_utc_ms());
    ASSERT_TRUE(t.last_is("receiving"));
    EXPECT_EQ(t.channels->messages(2),
              (std::vector<std::string>{R"("waiting")", R"("quiet")", R"("stale")", R"("receiving")"}));
    EXPECT_GE(t.e.clock->sleeps().size(), sleeps);
}

TEST(ChartStatus, TheIntervalSkipsMissedTicks) {
    StatusTask t("CRYPTO:BINANCE:BTCUSDT", kRegular);
    t.received->send(true);
    ASSERT_TRUE(t.last_is("receiving"));
    ASSERT_TRUE(t.settled());
    // Forgets the sleep begun before the jump, so that front() below is the first one started
    // after it.
    t.e.clock->clear_sleeps();
    // Five periods pass at once: one evaluation, and the next sleep runs to the next due tick.
    t.e.clock->advance(std::chrono::milliseconds(75'000 + 4'000));
    ASSERT_TRUE(eventually([&] { return !t.e.clock->sleeps().empty(); }));
    // The period is 15'000 ms. After 79'000 ms the ticks up to 75'000 have passed and the next is
    // due at 90'000, which leaves 11'000. A sleep of a full period would drift off this grid.
    EXPECT_EQ(t.e.clock->sleeps().front(), std::chrono::milliseconds(11'000));
}

} // namespace
} // namespace nuvor_desktop::live
