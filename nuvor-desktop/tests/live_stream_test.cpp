// The live commands through the dispatcher: chart sessions loaded by fetch_bars_binary on a real
// database file, the real hub over scripted adapters, and every channel message recorded; and
// the chart pump driven event by event.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "golden_support.hpp"
#include "kx_math/indicators/registry.hpp"
#include "live_stream_fixture.hpp"
#include "live_sub_support.hpp"
#include "nuvor_desktop/live/live_bars.hpp"

namespace nuvor_desktop::live_stream_test {
namespace {

// Three bars go in and three messages must come out, numbered by market revision 1, 2 and 3. The
// test then follows the stream to its end: the session's state, the status sequence and finally
// the whole transcript against a golden file.
TEST_F(LiveStream, SendsEachAppliedBarInMemberOrderAndEndsWithDisconnected) {
    const auto bars = minutes(5, kOpen);
    load("main:p1", bars);
    const std::uint64_t id = subscribe("main:p1", 1);
    // The helper `subscribe` gives 0 when the reply holds no readable id, so a positive id shows
    // that a real one came back.
    EXPECT_GT(id, 0u);
    ASSERT_TRUE(feed_open());

    // The last loaded bar is 14.0 / 15.0 / 13.0 / 14.5. A close of 15.25 lies above its high of
    // 15.0, so the high is raised to 15.5 as well.
    Bar forming = bars.back();
    forming.close = 15.25;
    forming.high = 15.5;
    alpha->push(updated(forming));
    const Bar next{bars.back().time + kMinuteMs, 15.0, 16.0, 14.5, 15.75, 42.0};
    // This closes the minute with the values it was loaded with, so the forming values above are
    // replaced before the 09:35 bar starts.
    alpha->push(closed(bars.back()));
    alpha->push(updated(next));
    // Delivery runs on the runtime's threads, so the test waits for the third message before it
    // looks at the messages or at the session.
    const auto events = channels->wait(1, 3);
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events)
        EXPECT_EQ(member_order(e), (std::vector<std::string>{"event", "indicatorPoints", "sessionKind",
                                                             "marketRevision", "requiresResync"}))
            << e;
    EXPECT_NE(events[0].find(R"("marketRevision":1,"requiresResync":false)"), std::string::npos) << events[0];
    EXPECT_NE(events[2].find(R"("sessionKind":"REGULAR","marketRevision":3)"), std::string::npos)
        << events[2];
    // The session counts what was sent: three applied events leave its revision at 3, equal to the
    // one in the last message, and its last bar is the newly started minute.
    EXPECT_EQ(with_session("main:p1", [](chart::ChartSession& s) { return s.market_revision; }), 3u);
    EXPECT_EQ(with_session("main:p1", [](chart::ChartSession& s) { return s.bars.back(); }), next);
    ASSERT_TRUE(channels->wait_last(2, "\"receiving\""));

    EXPECT_EQ(call("unsubscribe_live_bars", fmt::format(R"({{"subKey":"main:p1","subId":{}}})", id)),
              IpcReply::json("null"));
    ASSERT_TRUE(channels->wait_last(2, "\"disconnected\""));
    // The exact list also rules out repeats: three applied bars turn the status to "receiving"
    // once, not three times.
    EXPECT_EQ(channels->messages(2),
              (std::vector<std::string>{R"("waiting")", R"("receiving")", R"("disconnected")"}));
    // The table entry must be gone as soon as the unsubscribe call has returned, while the
    // adapter's feed may close a little later and is therefore polled.
    EXPECT_FALSE(active_id("main:p1"));
    EXPECT_TRUE(eventually([&] { return alpha->active_feeds() == 0; }));

    // Events and statuses arrive on separate channels, so the golden text keeps them apart: first
    // the events in their order, then one object with all statuses. That closing object also
    // follows the last event's comma, which keeps the array valid JSON.
    std::string golden = "[";
    for (const auto& e : channels->messages(1))
        golden += e + ",";
    golden += fmt::format(R"({{"statuses":[{}]}}])", fmt::join(channels->messages(2), ","));
    goldentest::expect_golden("replies/live_chart_stream.json", golden + "\n");
}

// Holding the adapter's subscribes makes the race repeatable: both calls are under way before
// either can finish. The first uses channels 1 and 2, the second 3 and 4, so each message shows
// which stream sent it.
TEST_F(LiveStream, OfTwoQuickSubscribesOfOneKeyTheLaterStays) {
    load("main:p1", minutes(5, kOpen));
    alpha->hold_subscribes();
    auto first = start("subscribe_live_chart_stream", stream_args("main:p1", 1));
    // The second call starts only when the first has reached the adapter; without this wait the
    // two could be taken in either order and "the later" would be undefined.
    ASSERT_TRUE(eventually([&] { return alpha->waiting_subscribes() >= 1; }));
    auto second = start("subscribe_live_chart_stream", stream_args("main:p1", 3));
    // Both wait at the hub: the later one's table entry is there before either returns.
    ASSERT_TRUE(eventually([&] {
        // Worker threads change this table too, so its mutex is held for each look and released
        // between polls.
        std::lock_guard lock(state->live_subscriptions->mu);
        // The key is looked for before `at` reads it, since `at` throws on a missing key and
        // polling may begin before the entry exists.
        return state->live_subscriptions->in_flight.contains("main:p1") &&
               state->live_subscriptions->in_flight.at("main:p1") == 2;
    }));
    alpha->release_subscribes(2);
    const IpcReply a = first->wait();
    const IpcReply b = second->wait();
    ASSERT_TRUE(a.ok && b.ok) << a.body << b.body;
    const auto id_a = json::from_text<std::uint64_t>(a.body).value_or(0);
    const auto id_b = json::from_text<std::uint64_t>(b.body).value_or(0);
    // Ids grow in the order of the calls, so comparing them tells which subscribe is the newer
    // one.
    EXPECT_LT(id_a, id_b);
    EXPECT_EQ(active_id("main:p1"), id_b);
    // The stream that lost still gets a proper end: its own status channel closes with
    // "disconnected", although its call was answered as a success.
    ASSERT_TRUE(channels->wait_last(2, "\"disconnected\""));

    // A stale id changes nothing; the live stream still carries bars.
    EXPECT_TRUE(call("unsubscribe_live_bars", fmt::format(R"({{"subKey":"main:p1","subId":{}}})", id_a)).ok);
    EXPECT_EQ(active_id("main:p1"), id_b);
    // The sixth minute, 09:35, follows the five loaded ones, so the surviving stream has a new bar
    // to send.
    alpha->push(updated(minutes(6, kOpen).back()));
    EXPECT_FALSE(channels->wait(3, 1).empty());
    EXPECT_TRUE(channels->messages(1).empty());
    // Without an id whatever is there goes.
    EXPECT_TRUE(call("unsubscribe_live_bars", R"({"subKey":"main:p1"})").ok);
    // Without `subId` there is no comparison with the installed id, so the entry of the second
    // subscribe is removed.
    EXPECT_FALSE(active_id("main:p1"));
    EXPECT_TRUE(channels->wait_last(4, "\"disconnected\""));
}

// A chart's bars and its live events must come from one source. After the preference moves from
// alpha to beta, the next event ends the running stream, and a new subscribe is refused while the
// session is still the one loaded from alpha.
TEST_F(LiveStream, ASourceSwitchEndsTheStreamAndRefusesTheNextSubscribe) {
    load("main:p1", minutes(5, kOpen));
    subscribe("main:p1", 1);
    ASSERT_TRUE(feed_open());
    ASSERT_TRUE(state->hub->prefer_chart_source(kx_model::Market::Us, "beta"));
    // This bar still comes from the old source. It must end the stream without being forwarded,
    // hence the empty event channel below.
    alpha->push(updated(minutes(6, kOpen).back()));
    ASSERT_TRUE(channels->wait_last(2, "\"disconnected\""));
    EXPECT_TRUE(channels->messages(1).empty());
    EXPECT_TRUE(eventually([&] { return !active_id("main:p1"); }));

    // No chart was loaded in between, so the session still belongs to the old source. The
    // rejection carries a code in place of a stream id.
    const IpcReply again = call("subscribe_live_chart_stream", stream_args("main:p1", 5));
    EXPECT_EQ(again, IpcReply::reject("CHART_SOURCE_CHANGED"));
}

// Each refusal has its own reason, and after all of them the subscription table must be as empty
// as before the first call.
TEST_F(LiveStream, ACallThatDoesNotMatchItsSessionIsRefusedAndRegistersNothing) {
    load("main:p1", minutes(5, kOpen));
    struct Case {
        std::string window;
        std::string args;
        std::string reply;
    };
    // In order: a key with no session, a symbol other than the loaded one, a symbol that is not in
    // canonical form, and a window acting for another window's key. The expected replies are JSON
    // strings, so their quotes are part of the comparison.
    const Case cases[] = {
        {"main", stream_args("main:none", 1), R"("chart session closed")"},
        {"main", stream_args("main:p1", 1, "US:NASDAQ:MSFT"), R"("chart session changed")"},
        {"main", stream_args("main:p1", 1, "AAPL"),
         R"("invalid canonical SymbolId 'AAPL', expected MARKET:EXCHANGE:CODE")"},
        {"kx-win-2", stream_args("main:p1", 1),
         R"("window kx-win-2 may not act for main:p1 in command subscribe_live_chart_stream")"},
    };
    for (const Case& c : cases) {
        const IpcReply r = call("subscribe_live_chart_stream", c.args, c.window);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, c.reply) << c.args;
    }
    // A session not loaded yet shows no series either.
    state->chart_sessions.begin_load("main:p2", state->next_id);
    // `begin_load` has made the session for this key, but no load has finished, so the answer is
    // "changed" and not "closed" as for a missing key.
    EXPECT_EQ(call("subscribe_live_chart_stream", stream_args("main:p2", 1)).body,
              R"("chart session changed")");
    // A refused call must also give back its in-flight count; one left behind would make the key
    // look as if a subscribe were still pending.
    std::lock_guard lock(state->live_subscriptions->mu);
    EXPECT_TRUE(state->live_subscriptions->ids.empty());
    EXPECT_TRUE(state->live_subscriptions->in_flight.empty());
}

// The 09:29 bar is outside regular hours and the 09:30 bar is inside, so only the second may
// produce a message.
TEST_F(LiveStream, APreMarketBarOnARegularHoursChartSendsNothingAndRaisesNoRevision) {
    load("main:p1", minutes(3, kOpen - 4 * kMinuteMs)); // 09:26 to 09:28, pre-market
    // The filter is set on the loaded session, under its lock, before the stream starts, so the
    // first live bar already meets it.
    with_session("main:p1", [](chart::ChartSession& s) {
        s.session_filter = chart::SessionFilterMode::regular_hours();
    });
    subscribe("main:p1", 1);
    ASSERT_TRUE(feed_open());
    alpha->push(closed(minutes(4, kOpen - 4 * kMinuteMs).back())); // 09:29
    alpha->push(updated(minutes(1, kOpen).back()));                // 09:30
    // Bars are handled in the order they are pushed, so a message for 09:29 would be the first one
    // here. Finding 09:30 with revision 1 shows that the skipped bar neither sent anything nor
    // used up a revision.
    const auto events = channels->wait(1, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(fmt::format(R"("time":{})", kOpen)), std::string::npos) << events[0];
    EXPECT_NE(events[0].find(R"("marketRevision":1,)"), std::string::npos) << events[0];
}

// Plain live bars need no loaded chart: the events go out as the bare JSON of the market event,
// without a revision or indicator points around it.
TEST_F(LiveStream, LiveBarsAreForwardedUnchangedWithoutASession) {
    // There is no `load` in this test to stop the clock, so it is stopped here.
    clock->set_auto_advance(false);
    const IpcReply r = call("subscribe_live_bars", R"({"subKey":"main:bars","symbolId":"US:NASDAQ:AAPL",)"
                                                   R"("timeframe":"1m","onEvent":"__CHANNEL__:7"})");
    // Unlike the chart stream, this command answers null and not an id.
    EXPECT_EQ(r, IpcReply::json("null"));
    ASSERT_TRUE(feed_open());
    const auto bar = minutes(1, kOpen).back();
    alpha->push(updated(bar));
    alpha->push(closed(bar));
    const auto got = channels->wait(7, 2);
    EXPECT_EQ(got, (std::vector<std::string>{json::to_text(updated(bar)), json::to_text(closed(bar))}));
    // Closing the window ends the stream.
    state->cleanup_window("main");
    // The entry must be gone when `cleanup_window` returns; only the closing of the feed is waited
    // for.
    EXPECT_FALSE(active_id("main:bars"));
    EXPECT_TRUE(eventually([&] { return alpha->active_feeds() == 0; }));
}

// The release comes while the adapter still holds the subscribe, when there is no active entry to
// remove. The pending call must notice it on waking and install nothing, or a closed pane would
// keep a feed open.
TEST_F(LiveStream, ReleasingAKeyWhileItsSubscribeWaitsCancelsTheSubscribe) {
    load("main:p1", minutes(5, kOpen));
    alpha->hold_subscribes();
    for (const char* command : {"subscribe_live_bars", "subscribe_live_chart_stream"}) {
        auto pending = start(command, stream_args("main:p1", 1));
        ASSERT_TRUE(eventually([&] { return alpha->waiting_subscribes() >= 1; }));
        state->release_pane("main:p1");
        // Only one waiting subscribe is let through, which leaves the adapter holding the one of
        // the next round.
        alpha->release_subscribes(1);
        // A cancelled subscribe still answers successfully, so the missing table entry and the
        // closed feed are what show the cancellation.
        EXPECT_TRUE(pending->wait().ok) << command;
        EXPECT_FALSE(active_id("main:p1"));
        EXPECT_TRUE(eventually([&] { return alpha->active_feeds() == 0; }));
        // Releasing the pane also closed its chart session, so the key is loaded again before the
        // next command is tried.
        load("main:p1", minutes(5, kOpen));
    }
    std::lock_guard lock(state->live_subscriptions->mu);
    EXPECT_TRUE(state->live_subscriptions->in_flight.empty());
}

// The two daily bars are the same in each reference, so references differ only by their actions.
// Each call makes a new object, which lets a test tell equal content from the same pointer.
std::shared_ptr<const dh::DailyReference> reference(std::vector<kx_model::CorporateAction> actions) {
    const std::int64_t day = kOpen - 14'400'000 - 86'400'000; // the day before, 00:00 UTC-5
    return std::make_shared<const dh::DailyReference>(dh::DailyReference::make(
        {Bar{day - 86'400'000, 10, 10, 10, 10, 1}, Bar{day, 10, 10, 10, 10, 1}}, std::move(actions)));
}

// The three pushes meet, in turn, the starting reference, an equal one in a new object, and one
// with an action. Only the last may ask for a resync and raise the history revision.
TEST_F(LiveStream, ChangedActionsInTheDailyReferenceRebuildTheSessionAndAskForAResync) {
    alpha->set_uses_daily_reference(true);
    alpha->set_daily_reference(reference({}));
    load("main:p1", minutes(5, kOpen));
    const auto revision = with_session("main:p1", [](chart::ChartSession& s) { return s.history_revision; });
    subscribe("main:p1", 1);
    ASSERT_TRUE(feed_open());
    // Each push moves the forming bar, so the hub passes every one on.
    Bar forming = minutes(5, kOpen).back();
    // `forming` is captured by reference, so the changes add up: closes of 14.75, 15.0 and 15.25.
    // The high stays at 15.0 until the third push lifts it to 15.25.
    const auto push_next = [&] {
        forming.close += 0.25;
        forming.high = std::max(forming.high, forming.close);
        alpha->push(updated(forming));
    };
    push_next();
    // Each message is awaited before the reference is replaced; otherwise a bar still in the queue
    // could be handled with the next reference.
    ASSERT_EQ(channels->wait(1, 1).size(), 1u);
    EXPECT_NE(channels->messages(1)[0].find(R"("requiresResync":false)"), std::string::npos);

    // The same actions in a new object change nothing; other actions rebuild.
    alpha->set_daily_reference(reference({}));
    push_next();
    ASSERT_EQ(channels->wait(1, 2).size(), 2u);
    EXPECT_NE(channels->messages(1)[1].find(R"("requiresResync":false)"), std::string::npos);
    alpha->set_daily_reference(
        reference({kx_model::CorporateAction{sym("US:NASDAQ:AAPL"), kOpen, 0.5, 1, 1}}));
    push_next();
    const auto events = channels->wait(1, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(events[2].find(R"("requiresResync":true)"), std::string::npos) << events[2];
    EXPECT_GT(with_session("main:p1", [](chart::ChartSession& s) { return s.history_revision; }), revision);
}

// The first event is delivered and the second is refused. The refusal must undo the whole stream,
// table entry, feed and status task, without any unsubscribe call.
TEST_F(LiveStream, AFailedEventSendEndsTheChartStreamQuietly) {
    const auto bars = minutes(5, kOpen);
    load("main:p1", bars);
    const std::uint64_t id = subscribe("main:p1", 1);
    ASSERT_TRUE(feed_open());
    Bar forming = bars.back();
    forming.close = 15.25;
    alpha->push(updated(forming));
    ASSERT_EQ(channels->wait(1, 1).size(), 1u);

    channels->fail(1);
    forming.close = 15.5;
    alpha->push(updated(forming));
    ASSERT_TRUE(channels->wait_refused(1));
    // The pump ended at that send: its entry went as a release's would, the hub dropped the
    // subscriber and the status task closed with "disconnected".
    EXPECT_TRUE(eventually([&] { return !active_id("main:p1"); }));
    EXPECT_TRUE(eventually([&] { return alpha->active_feeds() == 0; }));
    ASSERT_TRUE(channels->wait_last(2, "\"disconnected\""));
    // One refusal and one delivered message mean that the failed event was not tried again.
    EXPECT_EQ(channels->refused(1), 1u);
    EXPECT_EQ(channels->messages(1).size(), 1u);

    // The key is free: a new subscribe of it is installed and served.
    const std::uint64_t again = subscribe("main:p1", 5);
    // A higher id shows that a new subscription was made and the old one was not handed out again.
    EXPECT_GT(again, id);
    EXPECT_EQ(active_id("main:p1"), again);
    ASSERT_TRUE(feed_open());
    forming.close = 15.75;
    alpha->push(updated(forming));
    EXPECT_FALSE(channels->wait(5, 1).empty());
    EXPECT_EQ(channels->refused(1), 1u);
}

// Events and statuses are sent by separate tasks, so losing the status channel must not cost the
// chart its bars.
TEST_F(LiveStream, AFailedStatusSendEndsOnlyTheStatusTask) {
    const auto bars = minutes(5, kOpen);
    load("main:p1", bars);
    // The channel is made to fail before the subscribe, because the first status goes out as soon
    // as the stream starts.
    channels->fail(2);
    const std::uint64_t id = subscribe("main:p1", 1);
    ASSERT_TRUE(channels->wait_refused(2)); // the first status, "waiting"
    ASSERT_TRUE(feed_open());
    // The pump goes on without it; the bar that would turn the status to "receiving" sends none.
    alpha->push(updated(bars.back()));
    ASSERT_EQ(channels->wait(1, 1).size(), 1u);
    EXPECT_EQ(active_id("main:p1"), id);

    // Released, the stream sends no "disconnected" either: the status task is gone.
    EXPECT_TRUE(call("unsubscribe_live_bars", R"({"subKey":"main:p1"})").ok);
    EXPECT_TRUE(eventually([&] { return alpha->active_feeds() == 0; }));
    // "waiting" was the single attempt: a later try with "receiving" or "disconnected" would have
    // raised this count.
    EXPECT_EQ(channels->refused(2), 1u);
    EXPECT_TRUE(channels->messages(2).empty());
}

// The same rule for the plain bar stream, which is given no status channel: a refused send removes
// the entry and closes the feed, after which the key can be subscribed again on another channel.
TEST_F(LiveStream, AFailedSendEndsTheLiveBarStreamAndFreesItsKey) {
    const auto args = [](int channel) {
        return fmt::format(R"({{"subKey":"main:bars","symbolId":"US:NASDAQ:AAPL","timeframe":"1m",)"
                           R"("onEvent":"__CHANNEL__:{}"}})",
                           channel);
    };
    clock->set_auto_advance(false);
    ASSERT_EQ(call("subscribe_live_bars", args(7)), IpcReply::json("null"));
    ASSERT_TRUE(feed_open());
    channels->fail(7);
    const auto bar = minutes(1, kOpen).back();
    alpha->push(updated(bar));
    ASSERT_TRUE(channels->wait_refused(7));
    EXPECT_TRUE(eventually([&] { return !active_id("main:bars"); }));
    EXPECT_TRUE(eventually([&] { return alpha->active_feeds() == 0; }));
    EXPECT_EQ(channels->refused(7), 1u);

    ASSERT_EQ(call("subscribe_live_bars", args(8)), IpcReply::json("null"));
    // This command returns no id, so the table is what shows that the second subscribe was
    // installed.
    EXPECT_TRUE(active_id("main:bars"));
    ASSERT_TRUE(feed_open());
    alpha->push(closed(bar));
    EXPECT_EQ(channels->wait(8, 1), std::vector<std::string>{json::to_text(closed(bar))});
    EXPECT_EQ(channels->refused(7), 1u);
}

// The pump is called directly, without a subscription. Events without a bar are wrapped as they
// are: their message has no `sessionKind` member and an empty list of points.
TEST_F(ChartPumpSteps, EventsWithoutABarPassUnchangedAndRaiseTheRevision) {
    load("main:p1", minutes(5, kOpen));
    const auto p = pump("main:p1");
    const kx_model::InternalMarketEvent others[] = {
        kx_model::InternalMarketEvent::StreamInterrupted{},
        kx_model::InternalMarketEvent::QuoteSnap{sym("US:NASDAQ:AAPL"), 10.5, 1.25, 900.0, kOpen},
    };
    // A freshly loaded session stands at revision 0, so the two events are expected to carry 1 and
    // 2.
    std::uint32_t revision = 0;
    for (const auto& event : others) {
        const auto step = live::pump_event(p, event);
        ASSERT_FALSE(step.end);
        ASSERT_TRUE(step.message);
        EXPECT_EQ(step.message->to_json(),
                  fmt::format(R"({{"event":{},"indicatorPoints":[],"marketRevision":{},)"
                              R"("requiresResync":false}})",
                              json::to_text(event), ++revision));
    }
}

// The indicator must be recalculated with the live bar in place of the stored one, and its new
// point must travel in the same message as that bar.
TEST_F(ChartPumpSteps, ABarEventCarriesTheIndicatorPointsItProduced) {
    load("main:p1", minutes(5, kOpen));
    with_session("main:p1", [](chart::ChartSession& s) {
        auto sma = kx_math::IndicatorRegistry::with_context(
            kx_math::spec::Sma{3, kx_math::PriceSource::Close}, kx_model::Market::Us, std::nullopt);
        // The indicator is added straight to the session and then fed the loaded bars, so its
        // window of three is filled before the live bar arrives.
        s.indicators.emplace_back(std::move(*sma));
        (void)s.indicators.back().session().init_from_bars(s.bars, false);
    });
    Bar forming = minutes(5, kOpen).back();
    forming.close = forming.high = 20.0;
    const auto step = live::pump_event(pump("main:p1"), updated(forming));
    ASSERT_TRUE(step.message);
    ASSERT_EQ(step.message->indicator_points.size(), 1u);
    const auto& point = step.message->indicator_points[0];
    EXPECT_EQ(point.value_ref(), fmt::format("indicator:{}:{}", point.spec_hash(), point.output_key()));
    // The loaded closes are 10.5 to 14.5 in steps of 1. The forming bar replaces the last, 14.5,
    // by 20.0, so the average covers 12.5, 13.5 and 20.0: 46 / 3, about 15.33.
    EXPECT_DOUBLE_EQ(point.value, (12.5 + 13.5 + 20.0) / 3);
    EXPECT_NE(step.message->to_json().find(fmt::format(R"("indicatorPoints":[{}],)", point.to_json())),
              std::string::npos)
        << step.message->to_json();
}

TEST_F(ChartPumpSteps, AClosedBarCarriesItsReportedVolumeOnlyWhenMinutesAreVerified) {
    // `traits` is a copy, so the changed flag takes effect only once it is handed back to the
    // adapter.
    auto traits = alpha->traits();
    traits.verifies_minute_volume = true;
    alpha->set_traits(traits);
    load("main:p1", minutes(5, kOpen));
    const auto p = pump("main:p1");
    const Bar last = minutes(5, kOpen).back();
    // The bar's own volume is 104, while the fixture's stored minute reports 7777. They differ, so
    // the message carries the stored figure.
    const auto first = pumped(p, closed(last));
    ASSERT_TRUE(first.message);
    EXPECT_EQ(first.message->reported_volume, 7777.0);
    EXPECT_NE(first.message->to_json().find(R"(,"reportedVolume":7777.0,"indicatorPoints")"),
              std::string::npos);
    // The volumes are copied out under the session lock at each call, so every check sees the
    // state after the latest step.
    const auto volumes = [&] {
        return with_session("main:p1", [](chart::ChartSession& s) { return s.fetch_meta->reported_volumes; });
    };
    EXPECT_EQ(volumes(), (std::vector<std::pair<std::int64_t, double>>{{last.time, 7777.0}}));
    // An update never carries one; a closed bar whose minute agrees takes its entry away.
    EXPECT_FALSE(pumped(p, updated(last)).message->reported_volume);
    // The pump's `closed_minutes` callback reads this member of the fixture when it is called, so
    // the existing pump sees 104 from here on. That equals the bar's volume, so there is nothing
    // to report.
    reported_volume = last.volume;
    EXPECT_FALSE(pumped(p, closed(last)).message->reported_volume);
    EXPECT_TRUE(volumes().empty());
}

// A pump remembers the load id of the session it was made for. A reload under the same key gives
// the session another id, so the old pump must stop before it mixes its events into the new bars.
TEST_F(ChartPumpSteps, AReloadedOrClosedSessionEndsThePump) {
    load("main:p1", minutes(5, kOpen));
    const auto p = pump("main:p1");
    const auto bar = minutes(5, kOpen).back();
    load("main:p1", minutes(5, kOpen));
    EXPECT_TRUE(live::pump_event(p, updated(bar)).end);
    // A pump made after the reload holds the current id and goes on, which shows that the reload
    // and not the bar ended the first one.
    EXPECT_FALSE(live::pump_event(pump("main:p1"), updated(bar)).end);
    // The fixture's `pump` reads the session to build one, so none can be made after the release.
    // The earlier pump is used to check that a missing session also gives an orderly end.
    state->release_pane("main:p1");
    EXPECT_TRUE(live::pump_event(p, updated(bar)).end);
}

// The live chart stream over a store that counts its calls.
class LiveStreamStoreCalls : public LiveStream {
protected:
    // The constructor runs before `SetUp`, which reads this flag to choose the store; setting it
    // any later would leave `counted` null.
    LiveStreamStoreCalls() { count_store_calls = true; }
};

// With verified minute volumes, each closed minute has its stored minute read for its reported
// volume. That store read runs on the blocking pool before the pump takes the session lock:
// no store read of the live stream runs on a worker of the runtime. The minutes lie in the
// clock's own five-minute bucket, so the hub's volume check of a bucket asks the provider for
// nothing (with the clock standing still, such a request would wait at the rate limit).
TEST_F(LiveStreamStoreCalls, AClosedMinutesStoredMinuteIsReadOffTheWorkers) {
    auto traits = alpha->traits();
    traits.verifies_minute_volume = true;
    alpha->set_traits(traits);
    const auto bars = minutes(7, kOpen);
    // The last loaded minute is 09:36, so the clock is put at 09:36:30, inside it.
    const std::int64_t now = bars.back().time + 30'000;
    clock->set_utc_ms(now);
    load("main:p1", bars);
    // `load` lets the clock advance by itself while it runs, so the time is set back before the
    // stream starts.
    clock->set_utc_ms(now);
    // The runtime's io_context can tell whether the calling thread is one of its workers. The
    // counting store asks it at each call from here on, after the chart load, so only the stream's
    // calls are judged.
    auto& io = static_cast<boost::asio::io_context&>(
        boost::asio::query(runtime.executor().inner(), boost::asio::execution::context));
    counted->count_worker_calls([&io] { return io.get_executor().running_in_this_thread(); });
    subscribe("main:p1", 1);
    ASSERT_TRUE(feed_open());
    // The count is taken before any bar is pushed, so reads made by loading and subscribing are
    // not mistaken for the closed minute's read.
    const int before = counted->calls("load_closed_bars");

    Bar forming = bars.back();
    forming.close = forming.high = 17.25;
    alpha->push(updated(forming));
    alpha->push(closed(forming));
    alpha->push(updated(Bar{forming.time + kMinuteMs, 17.0, 17.5, 16.75, 17.25, 12.0}));
    const auto events = channels->wait(1, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(events[1].find(R"("type":"BarClosed")"), std::string::npos) << events[1];
    // Without this check the zero below would also hold if no read had taken place at all.
    EXPECT_GT(counted->calls("load_closed_bars"), before);
    EXPECT_EQ(counted->worker_calls("load_closed_bars"), 0);
}

// The forwarder runs here without hub or dispatcher: the test fills its queue and prepares the
// table by hand.
TEST_F(LiveStream, TheBarForwarderSendsEveryVariantUnchangedAndRemovesOnlyItsOwnEntry) {
    const auto aapl = sym("US:NASDAQ:AAPL");
    const auto bar = minutes(1, kOpen).back();
    // The last event equals the first, so a forwarder that dropped repeats would come up one
    // message short.
    const std::vector<kx_model::InternalMarketEvent> events = {
        updated(bar), closed(bar), kx_model::InternalMarketEvent::QuoteSnap{aapl, 10.5, -0.5, 12.0, kOpen},
        kx_model::InternalMarketEvent::StreamInterrupted{}, updated(bar)};
    auto table = state->live_subscriptions;
    // Nothing reads the queue until the forwarder starts, so all five events must fit into its
    // capacity; each send is checked for that.
    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(live::kLiveQueueCapacity);
    for (const auto& e : events)
        ASSERT_EQ(tx.try_send(e), rt::TrySend::Sent);
    {
        auto guard = InFlightSubGuard::begin(table, "main:bars", 9);
        ASSERT_TRUE(guard.establish(test_support::live_sub().sub));
    }
    {
        // A newer subscribe owns the key when this stream ends.
        auto guard = InFlightSubGuard::begin(table, "main:bars", 10);
        ASSERT_TRUE(guard.establish(test_support::live_sub().sub));
    }
    // The forwarder is started for id 9 while the table already holds id 10. Destroying the sender
    // right afterwards closes the queue, so the forwarder sends what is queued and then ends by
    // itself.
    rt::spawn_detached(runtime, live::live_bar_forwarder(table, "main:bars", std::move(rx),
                                                         Channel(channels, "main", 0, 9), 9));
    { auto closing = std::move(tx); }
    const auto got = channels->wait(9, events.size());
    ASSERT_EQ(got.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(got[i], json::to_text(events[i]));
    EXPECT_TRUE(eventually([&] { return active_id("main:bars") == std::optional<std::uint64_t>(10); }));
}

} // namespace
} // namespace nuvor_desktop::live_stream_test
