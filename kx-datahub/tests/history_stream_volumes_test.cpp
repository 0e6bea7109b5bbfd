/*
 * Drives StreamVolumes::send with market events and checks what reaches a subscriber's queue when
 * a stored minute contradicts its stored five-minute parent. The fixture stores a parent of 100
 * and minutes 10, 20, 500, 30, 40, so the suspect 500 is repaired to 100 - (10 + 20 + 30 + 40) =
 * 0. A test sets the clock, sends events, then drains the queue into a short text or a list of
 * Seen. The StreamVolumes object remembers corrections between calls, so the order of sends within
 * a test matters. The last two tests cover event scaling and the subscriber's non-waiting send
 * without the fixture.
 */
#include <gtest/gtest.h>

#include "history_test_support.hpp"
#include "kx_datahub/history/stream_volumes.hpp"
#include "kx_datahub/hub/subscriber.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace history_stream_volumes_test {

namespace {

using namespace histtest;
using kx_datahub::PlanMarketEvent;
using kx_datahub::StreamVolumes;
using kx_datahub::Subscriber;
using kx_model::InternalMarketEvent;
namespace rt = kx_datahub::rt;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const double kNaN = std::nan("");

// What a receiving queue got, in a form that compares: "closed 10:02 v0 catch-up".
struct Seen {
    bool closed = false;
    std::int64_t time = 0;
    double volume = 0;
    double close = 0;
    bool catch_up = false;
};

// Times print as whole minutes after base and volumes lose their fraction, so 20.5 would show as
// v20; a test that needs exact volumes or prices must compare the Seen values. NaN is spelled out
// because converting it to an integer is undefined.
std::string show(std::int64_t base, const std::vector<Seen>& seen) {
    std::string out;
    for (const Seen& s : seen) {
        out +=
            (s.closed ? "closed +" : "updated +") + std::to_string((s.time - base) / kMin) + "m v" +
            (std::isnan(s.volume) ? std::string("NaN") : std::to_string(static_cast<long long>(s.volume))) +
            (s.catch_up ? " catch-up" : "") + "; ";
    }
    return out;
}

// Takes bar events only: what is not an update is read as a close, and the pointer is not checked.
// The StreamInterrupted test therefore takes its message straight from the queue.
Seen seen_of(const InternalMarketEvent& e, bool catch_up) {
    if (const auto* u = e.get_if<InternalMarketEvent::BarUpdated>())
        return Seen{false, u->bar.time, u->bar.volume, u->bar.close, catch_up};
    const auto* c = e.get_if<InternalMarketEvent::BarClosed>();
    return Seen{true, c->bar.time, c->bar.volume, c->bar.close, catch_up};
}

struct StreamVolumesTest : ::testing::Test {
    // Wednesday 2024-03-06; the bucket 10:00 New York has a stored parent of 100 and stored
    // minutes 10, 20, 500 (suspect), 30, 40.
    HistoryEnv h{ny(2024, 3, 6, 10, 4)};
    // Start of the five-minute bucket under test. Expected texts count minutes from here, so +2m
    // is the suspect 10:02 bar.
    const std::int64_t ten = ny(2024, 3, 6, 10, 0);
    std::pair<rt::Sender<PlanMarketEvent>, rt::Receiver<PlanMarketEvent>> plan =
        rt::channel<PlanMarketEvent>(Subscriber::plan_capacity);
    // State carried from one send to the next. Assigning a fresh object makes the next send behave
    // as the first one for a new subscription.
    StreamVolumes volumes;

    void SetUp() override {
        // Without this flag events pass unrepaired, as OtherEventsAndSeriesPassUnrepaired shows.
        // The flag belongs to the adapter, so a test can switch it between two sends.
        h.us->set_verifies_minute_volume(true);
        h.us->set_rate_limiter(std::make_shared<kx_datahub::TokenBucketLimiter>(1000, 1000, h.clock));
        // The cache id used for the stored bars must equal the one HistoryEnv gives the adapter,
        // "us-fake" plus "@cache"; under another id the repair would find neither parent nor
        // minutes.
        set_parent(100);
        ASSERT_TRUE(h.env.store->merge_history_page(
            "us-fake@cache", h.aapl, Timeframe::M1,
            {with_volume(ten, 10), with_volume(ten + kMin, 20), with_volume(ten + 2 * kMin, 500),
             with_volume(ten + 3 * kMin, 30), with_volume(ten + 4 * kMin, 40)},
            kMax, {}, {}, 0));
    }
    // Merges a parent for the same bucket again, which replaces its volume; tests use this to turn
    // a repair into an unknown or to undo it. A failed ASSERT here leaves only this helper, not
    // the calling test.
    void set_parent(double v) {
        ASSERT_TRUE(h.env.store->merge_history_page("us-fake@cache", h.aapl, Timeframe::M5,
                                                    {with_volume(ten, v)}, kMax, {}, {}, 0));
    }
    // Moves the clock that decides whether a bucket has ended. It has to be set before the send
    // that depends on it.
    void at(std::int64_t t) { h.clock->set_utc_ms(t); }

    // Prices come from with_volume and are the same for any time, so an event built here equals a
    // delivered one exactly when symbol, time and volume agree.
    static InternalMarketEvent closed(std::int64_t t, double v, const kx_model::SymbolId& s) {
        return InternalMarketEvent::BarClosed{s, Timeframe::M1, with_volume(t, v)};
    }
    static InternalMarketEvent updated(std::int64_t t, double v, const kx_model::SymbolId& s) {
        return InternalMarketEvent::BarUpdated{s, Timeframe::M1, with_volume(t, v)};
    }
    InternalMarketEvent closed(std::int64_t t, double v) const { return closed(t, v, h.aapl); }
    InternalMarketEvent updated(std::int64_t t, double v) const { return updated(t, v, h.aapl); }

    // Runs one send to its end and returns its result: true means the subscriber is gone. A new
    // Subscriber is built around the same plan queue for each call, so what is remembered between
    // calls lives in `volumes` and not in the subscriber.
    bool send(InternalMarketEvent e, double price = 1.0, double vol = 1.0, bool catch_up = false) {
        return h.run(volumes.send(h.hub, h.us, Subscriber(plan.first), std::move(e), price, vol, catch_up));
    }
    // Empties the queue without waiting, so a second call shows only what arrived since the first.
    // A message that is not an event fails the test but does not stop the draining.
    std::vector<Seen> received() {
        std::vector<Seen> out;
        while (auto m = plan.second.try_recv()) {
            const auto* e = std::get_if<PlanMarketEvent::Event>(&m->value);
            EXPECT_NE(e, nullptr);
            if (e)
                out.push_back(seen_of(e->event, e->catch_up));
        }
        return out;
    }
    std::string sent() { return show(ten, received()); }
};

TEST_F(StreamVolumesTest, ABucketIsReconciledWhenABarClosesOrLeavesIt) {
    struct Case {
        const char* name;
        // Puts a bar in front of the tested event so that StreamVolumes has a bucket to leave.
        // Without one, an update at +5m has nothing to reconcile and costs no read.
        std::optional<InternalMarketEvent> earlier; // an event seen before, at the same clock
        InternalMarketEvent event;
        // The parent counts from ten + 5 minutes on. At that very instant the 10:02 close is
        // repaired, while 500 ms earlier the 10:04 close brings no correction even though both
        // reads are made.
        std::int64_t now;
        std::string want;
        // Zero marks the cases that must not touch the store: a minute closing before its bucket
        // has ended, and updates that do not leave a bucket.
        int reads = 2; // stored minutes of the bucket, then its parent
    };
    const std::vector<Case> cases = {
        {"the bucket's last minute closes",
         {},
         closed(ten + 4 * kMin, 40),
         ten + 5 * kMin + 200,
         "closed +2m v0 catch-up; closed +4m v40; "},
        // Reconciled, but a parent whose five minutes the clock has not passed is never used.
        {"the bucket's last minute closes a moment early",
         {},
         closed(ten + 4 * kMin, 40),
         ten + 5 * kMin - 500,
         "closed +4m v40; "},
        {"an earlier minute closes while the bucket still forms",
         {},
         closed(ten + 2 * kMin, 500),
         ten + 4 * kMin + 59'999,
         "closed +2m v500; ",
         0},
        {"an earlier minute closes after the bucket ended: its own repaired bar, no correction",
         {},
         closed(ten + 2 * kMin, 500),
         ten + 5 * kMin,
         "closed +2m v0; "},
        {"an update opens the next bucket", updated(ten + 4 * kMin, 40), updated(ten + 5 * kMin, 7),
         ten + 5 * kMin + 10'000, "updated +4m v40; closed +2m v0 catch-up; updated +5m v7; "},
        {"an update in the same bucket", updated(ten + kMin, 20), updated(ten + 3 * kMin, 30),
         ten + 3 * kMin + 10'000, "updated +1m v20; updated +3m v30; ", 0},
        {"a first update of a bucket with nothing before it",
         {},
         updated(ten + 5 * kMin, 7),
         ten + 5 * kMin + 10'000,
         "updated +5m v7; ",
         0},
        {"a close inside the next bucket reconciles the one left", updated(ten + 3 * kMin, 30),
         closed(ten + 7 * kMin, 9), ten + 7 * kMin + 30'000,
         "updated +3m v30; closed +2m v0 catch-up; closed +7m v9; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A correction remembered from the case before would keep the same one from being sent
        // again, and the expected text would lose its first part.
        volumes = StreamVolumes{};
        at(c.now);
        // The counter runs on through all cases, so only the difference is compared. The reads go
        // through the counting wrapper h.store; the fixture's writes go to h.env.store directly.
        const int reads_before = h.store->calls("load_closed_bars");
        if (c.earlier) {
            EXPECT_FALSE(send(*c.earlier));
        }
        EXPECT_FALSE(send(c.event));
        EXPECT_EQ(sent(), c.want);
        EXPECT_EQ(h.store->calls("load_closed_bars") - reads_before, c.reads);
    }
}

TEST_F(StreamVolumesTest, ACorrectionIsSentOnceAndUndoneWhenTheStoredVolumeAgreesAgain) {
    at(ten + 5 * kMin + 200);
    EXPECT_FALSE(send(closed(ten + 4 * kMin, 40)));
    EXPECT_EQ(sent(), "closed +2m v0 catch-up; closed +4m v40; ");
    // Keyed by the minute's time and holding the repaired volume. This entry is what makes the
    // next identical send stay silent about 10:02.
    EXPECT_EQ(volumes.corrections(), (std::map<std::int64_t, double>{{ten + 2 * kMin, 0.0}}));

    // The same repair again: the subscriber already holds it.
    EXPECT_FALSE(send(closed(ten + 4 * kMin, 40)));
    EXPECT_EQ(sent(), "closed +4m v40; ");

    // The parent shrinks below the other four minutes: the minute becomes unknown, once.
    set_parent(90);
    EXPECT_FALSE(send(closed(ten + 4 * kMin, 40)));
    EXPECT_EQ(sent(), "closed +2m vNaN catch-up; closed +4m v40; ");
    EXPECT_FALSE(send(closed(ten + 4 * kMin, 40)));
    EXPECT_EQ(sent(), "closed +4m v40; ");
    ASSERT_EQ(volumes.corrections().size(), 1u);
    // Looked up with isnan because NaN does not equal itself, so comparing the whole map would
    // fail. The send just before shows that a remembered NaN still counts as the same correction.
    EXPECT_TRUE(std::isnan(volumes.corrections().at(ten + 2 * kMin)));

    // The provider's parent now covers the stored minute: the stored volume is sent back.
    set_parent(600);
    EXPECT_FALSE(send(closed(ten + 4 * kMin, 40), 1.0, 1.0, /*catch_up=*/true));
    EXPECT_EQ(sent(), "closed +2m v500 catch-up; closed +4m v40 catch-up; ");
    EXPECT_TRUE(volumes.corrections().empty());
    EXPECT_FALSE(send(closed(ten + 4 * kMin, 40)));
    EXPECT_EQ(sent(), "closed +4m v40; ");
}

TEST_F(StreamVolumesTest, TheEventBarsOwnMinuteTravelsInTheEventOnly) {
    // The event carries the suspect minute itself: it is repaired in place and remembered, but no
    // separate correction goes out for it, neither when it changes nor when it is undone.
    at(ten + 5 * kMin);
    EXPECT_FALSE(send(closed(ten + 2 * kMin, 500)));
    EXPECT_EQ(sent(), "closed +2m v0; ");
    EXPECT_EQ(volumes.corrections(), (std::map<std::int64_t, double>{{ten + 2 * kMin, 0.0}}));
    // With a limit of 1200 the event's 500 stands again. The memory is cleared without a catch-up
    // bar, since the event itself delivers the minute.
    set_parent(600);
    EXPECT_FALSE(send(closed(ten + 2 * kMin, 500)));
    EXPECT_EQ(sent(), "closed +2m v500; ");
    EXPECT_TRUE(volumes.corrections().empty());
}

TEST_F(StreamVolumesTest, CorrectionsAndTheEventAreScaledByTheSubscriptionsFactors) {
    at(ten + 5 * kMin + 200);
    EXPECT_FALSE(send(closed(ten + 4 * kMin, 40), /*price=*/2.0, /*vol=*/0.5));
    const auto got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].time, ten + 2 * kMin);
    EXPECT_EQ(got[0].volume, 0.0);
    // with_volume bars close at 100.5, so a price factor of 2 gives 201. The volume factor turns
    // the event's 40 into 20, while the repaired 0 stays 0.
    EXPECT_EQ(got[0].close, 2 * 100.5);
    EXPECT_EQ(got[1].volume, 20.0);
    EXPECT_EQ(got[1].close, 2 * 100.5);
    // What is remembered is the unscaled repaired volume.
    EXPECT_EQ(volumes.corrections().at(ten + 2 * kMin), 0.0);
}

TEST_F(StreamVolumesTest, OtherEventsAndSeriesPassUnrepaired) {
    at(ten + 5 * kMin + 200);
    h.us->set_verifies_minute_volume(false);
    EXPECT_FALSE(send(closed(ten + 4 * kMin, 40)));
    EXPECT_EQ(sent(), "closed +4m v40; ");
    h.us->set_verifies_minute_volume(true);
    // A five-minute bar is still scaled but not reconciled. Here only the price factor differs
    // from 1, so the volume stays 700.
    EXPECT_FALSE(send(InternalMarketEvent::BarClosed{h.aapl, Timeframe::M5, with_volume(ten, 700)}, 2.0));
    EXPECT_EQ(sent(), "closed +0m v700; ");
    EXPECT_FALSE(send(InternalMarketEvent::StreamInterrupted{}, 2.0, 2.0, true));
    auto m = plan.second.try_recv();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (PlanMarketEvent{PlanMarketEvent::Event{InternalMarketEvent::StreamInterrupted{}, true}}));
    // None of the three sends may leave a trace: a remembered bucket would make a later minute
    // event reconcile it.
    EXPECT_FALSE(volumes.latest_bucket().has_value());
    EXPECT_TRUE(volumes.corrections().empty());
}

TEST_F(StreamVolumesTest, AGoneSubscriberEndsTheCallWithTrue) {
    at(ten + 5 * kMin + 200);
    auto [tx, rx] = rt::channel<InternalMarketEvent>(Subscriber::chart_capacity);
    // A chart queue takes the events alone; the catch-up flag does not travel.
    EXPECT_FALSE(h.run(volumes.send(h.hub, h.us, Subscriber(tx), closed(ten + 4 * kMin, 40), 1, 1, false)));
    EXPECT_EQ(rx.try_recv(), std::optional<InternalMarketEvent>(closed(ten + 2 * kMin, 0)));
    EXPECT_EQ(rx.try_recv(), std::optional<InternalMarketEvent>(closed(ten + 4 * kMin, 40)));

    // Gone while a correction is due: the call ends at the correction.
    volumes = StreamVolumes{};
    { auto gone = std::move(rx); }
    EXPECT_TRUE(h.run(volumes.send(h.hub, h.us, Subscriber(tx), closed(ten + 4 * kMin, 40), 1, 1, false)));
    // Gone with nothing to correct.
    EXPECT_TRUE(h.run(volumes.send(h.hub, h.us, Subscriber(tx), closed(ten + 2 * kMin, 500), 1, 1, false)));
}

TEST_F(StreamVolumesTest, CorrectionsOlderThan32DaysBeforeTheReconciledBucketAreForgotten) {
    at(ten + 5 * kMin + 200);
    EXPECT_FALSE(send(closed(ten + 4 * kMin, 40)));
    ASSERT_EQ(volumes.corrections().size(), 1u);
    (void)received();

    // A Sunday 32 days on: no session, nothing stored. The bucket exactly 32 days after the
    // correction's bucket keeps it; the next one drops it.
    const std::int64_t later = ten + StreamVolumes::correction_memory_ms;
    ASSERT_EQ(later - ten, 32 * kDay);
    at(later + 5 * kMin + 200);
    EXPECT_FALSE(send(closed(later + 4 * kMin, 1)));
    EXPECT_EQ(volumes.corrections().size(), 1u);
    at(later + 10 * kMin + 200);
    EXPECT_FALSE(send(closed(later + 9 * kMin, 1)));
    EXPECT_TRUE(volumes.corrections().empty());
    // The bucket start is recorded even though nothing is stored for it.
    EXPECT_EQ(volumes.latest_bucket(), later + 5 * kMin);
}

TEST(ScaleEventIfNeeded, ScalesBarEventsUnlessBothFactorsAreOne) {
    const auto s = hubtest::sym("US:NASDAQ:AAPL");
    const Bar b{1000, 10, 12, 9, 11, 100};
    const InternalMarketEvent up = InternalMarketEvent::BarUpdated{s, Timeframe::M1, b};
    const InternalMarketEvent cl = InternalMarketEvent::BarClosed{s, Timeframe::M1, b};
    const InternalMarketEvent quote = InternalMarketEvent::QuoteSnap{s, 11, 1, 5, 1000};
    struct Case {
        double price, vol;
        Bar want;
    };
    // Factors within 1e-13 of 1 count as 1 and must leave the bar bit for bit equal. Price scales
    // open, high, low and close; the second factor scales volume alone, 100 * 0.5 = 50.
    const Case cases[] = {
        {1.0, 1.0, b},
        {1.0 + 1e-13, 1.0 - 1e-13, b},
        {2.0, 1.0, Bar{1000, 20, 24, 18, 22, 100}},
        {1.0, 0.5, Bar{1000, 10, 12, 9, 11, 50}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kx_datahub::hub::scale_event_if_needed(up, c.price, c.vol),
                  (InternalMarketEvent::BarUpdated{s, Timeframe::M1, c.want}));
        EXPECT_EQ(kx_datahub::hub::scale_event_if_needed(cl, c.price, c.vol),
                  (InternalMarketEvent::BarClosed{s, Timeframe::M1, c.want}));
        // A quote passes unchanged whatever the factors are; only bar events are scaled.
        EXPECT_EQ(kx_datahub::hub::scale_event_if_needed(quote, c.price, c.vol), quote);
        EXPECT_EQ(kx_datahub::hub::scales(c.price, c.vol), !(c.want == b)) << c.price << " " << c.vol;
    }
    // A NaN factor is not close to 1, so it scales.
    EXPECT_TRUE(kx_datahub::hub::scales(kNaN, 1.0));
    EXPECT_TRUE(kx_datahub::hub::scales(1.0, kNaN));
    const auto scaled = kx_datahub::hub::scale_event_if_needed(cl, kNaN, 1.0);
    EXPECT_TRUE(std::isnan(scaled.get_if<InternalMarketEvent::BarClosed>()->bar.close));
    EXPECT_EQ(scaled.get_if<InternalMarketEvent::BarClosed>()->bar.volume, 100.0);
}

// A queue that cannot take the event leaves it with the sender, whole, for the waiting send;
// one that takes it holds it as it was, with the plan queue's catch-up flag.
TEST(SubscriberTrySendFrom, KeepsTheEventUnlessItIsQueued) {
    // A symbol too long to sit inside its string, so that a copy and a move differ.
    const auto s = hubtest::sym("CRYPTO:BINANCE:BTCUSDT");
    const InternalMarketEvent original =
        InternalMarketEvent::BarUpdated{s, Timeframe::M1, Bar{1000, 1, 2, 0.5, 1.5, 9}};

    // Capacity 1 makes the second send hit a full queue without any waiting.
    auto chart = rt::channel<InternalMarketEvent>(1);
    auto plan = rt::channel<PlanMarketEvent>(1);
    for (bool is_plan : {false, true}) {
        SCOPED_TRACE(is_plan ? "plan queue" : "chart queue");
        const Subscriber sub = is_plan ? Subscriber(plan.first) : Subscriber(chart.first);
        InternalMarketEvent e = original;
        ASSERT_EQ(sub.try_send_from(e, true), rt::TrySend::Sent);
        // A successful send may have moved the event's contents away, so it is filled again before
        // the next attempt.
        e = original;
        EXPECT_EQ(sub.try_send_from(e, true), rt::TrySend::Full);
        EXPECT_EQ(e, original);
        if (is_plan) {
            // Taking the message out before dropping the receiver leaves the queue empty, so the
            // next result can only be due to the closed receiver. It also shows that the rejected
            // second event was not queued in its place.
            EXPECT_EQ(plan.second.try_recv(), (PlanMarketEvent{PlanMarketEvent::Event{original, true}}));
            { auto gone = std::move(plan.second); }
        } else {
            EXPECT_EQ(chart.second.try_recv(), original);
            { auto gone = std::move(chart.second); }
        }
        EXPECT_EQ(sub.try_send_from(e, false), rt::TrySend::Closed);
        EXPECT_EQ(e, original);
    }
}

} // namespace

} // namespace history_stream_volumes_test
