#include "kx_adapters/polled_bars.hpp"
#include "kx_adapters/user_api.hpp"

#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "testkit/patience.hpp"
#include <deque>
#include <thread>

namespace polled_bars_test {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::Timeframe;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kStart = 1'700'000'040'000; // a whole minute
constexpr std::int64_t kMin = 60'000;

Bar bar(std::int64_t time, double close) {
    return Bar{time, close, close + 1, close - 1, close, 100};
}

// A provider whose polls answer from a script. With a market API set, each poll first
// asks the loopback server and fails with its error.
class PolledAdapter : public testkit::FakeAdapter {
public:
    using FakeAdapter::FakeAdapter;

    void script(dh::HubResult<dh::ObservedHistory> reply) {
        std::lock_guard lock(mu);
        replies.push_back(std::move(reply));
    }
    int polls() const { return polls_.load(); }
    std::vector<dh::BarRequest> requests() const {
        std::lock_guard lock(mu);
        return seen;
    }

    dh::rt::Task<dh::HubResult<dh::ObservedHistory>> history_observation(dh::BarRequest request) override {
        ++polls_;
        {
            std::lock_guard lock(mu);
            seen.push_back(request);
        }
        if (api) {
            auto req = api->get("/poll").value();
            auto body = co_await api->read_body(std::move(req));
            if (!body)
                co_return dh::hub_error(std::move(body.error()));
        }
        std::lock_guard lock(mu);
        if (replies.empty())
            co_return dh::hub_error(dh::DataHubError::network("nothing scripted"));
        auto r = std::move(replies.front());
        replies.pop_front();
        co_return r;
    }

    std::optional<std::int64_t> candle_close_time(const kx_model::SymbolId&, Timeframe,
                                                  std::int64_t open) const override {
        if (!close_after)
            return std::nullopt;
        return open + *close_after;
    }
    bool basis_current() const override { return basis.load(); }

    std::optional<kx_adapters::UserMarketApi> api;
    std::optional<std::int64_t> close_after;
    std::atomic<bool> basis{true};

private:
    mutable std::mutex mu;
    std::deque<dh::HubResult<dh::ObservedHistory>> replies;
    std::vector<dh::BarRequest> seen;
    std::atomic<int> polls_{0};
};

// Waits (in real time, bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + testkit::kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

std::string describe(const std::optional<InternalMarketEvent>& e) {
    if (!e)
        return "<closed>";
    if (e->is<InternalMarketEvent::StreamInterrupted>())
        return "interrupted";
    if (auto* u = std::get_if<InternalMarketEvent::BarUpdated>(&e->value))
        return fmt::format("updated {}m {}", (u->bar.time - kStart) / kMin, u->bar.close);
    if (auto* c = std::get_if<InternalMarketEvent::BarClosed>(&e->value))
        return fmt::format("closed {}m {}", (c->bar.time - kStart) / kMin, c->bar.close);
    return "other";
}

class PolledBars : public ::testing::Test {
protected:
    static constexpr auto kInterval = 2s;

    // The test's handles are gone by now: the task must end and let go of the adapter
    // before the runtime stops.
    void TearDown() override {
        EXPECT_TRUE(eventually([&] { return adapter.use_count() == 1; }));
    }

    // The handle of a started subscription (none when refused).
    std::optional<dh::SubHandle> start(Timeframe tf = Timeframe::M1) {
        auto r = subscribe(tf);
        if (!r)
            return std::nullopt;
        return std::move(*r);
    }

    dh::HubResult<dh::SubHandle> subscribe(Timeframe tf = Timeframe::M1) {
        auto [tx, rx] = rt::channel<InternalMarketEvent>(capacity);
        events = std::move(rx);
        return kx_adapters::subscribe_polled_bars(runtime.executor(), adapter,
                                                  {*kx_model::SymbolId::from_str("US:NASDAQ:AAPL"), tf},
                                                  std::move(tx), kInterval, clock);
    }

    // Lets one interval pass once the task sleeps.
    void tick() {
        ASSERT_TRUE(eventually([&] { return clock->sleeper_count() == 1; }));
        clock->advance(kInterval);
    }

    // The next event as text, "<closed>" once the queue is closed, "<none>" after the test patience.
    std::string next() {
        return rt::block_on(runtime,
                            [](const rt::Receiver<InternalMarketEvent>& rx) -> rt::Task<std::string> {
                                using namespace boost::asio::experimental::awaitable_operators;
                                rt::Executor ex = co_await boost::asio::this_coro::executor;
                                boost::asio::steady_timer limit(ex.inner(), testkit::kPatience);
                                auto r = co_await (rx.recv() || limit.async_wait(rt::use_task));
                                co_return r.index() == 0 ? describe(std::get<0>(r)) : "<none>";
                            }(events));
    }

    // The events of the next poll: one interval, then everything sent before the task
    // sleeps again.
    std::vector<std::string> poll() {
        const int before = adapter->polls();
        tick();
        EXPECT_TRUE(eventually([&] { return adapter->polls() > before && clock->sleeper_count() == 1; }));
        std::vector<std::string> out;
        while (auto e = events.try_recv())
            out.push_back(describe(e));
        return out;
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kStart, false);
    std::shared_ptr<PolledAdapter> adapter = std::make_shared<PolledAdapter>("poll", clock);
    std::size_t capacity = 16;
    rt::Receiver<InternalMarketEvent> events;
};

dh::ObservedHistory reply(std::vector<Bar> bars, std::map<std::int64_t, bool> flags = {},
                          std::optional<std::int64_t> latest = std::nullopt) {
    return dh::ObservedHistory{latest, std::move(bars), std::move(flags)};
}

} // namespace

TEST_F(PolledBars, NothingBeforeTheFirstIntervalThenOnePollPerInterval) {
    adapter->script(reply({bar(kStart, 10)}));
    auto handle = start();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() == 1; }));
    clock->advance(kInterval - 1ms);
    EXPECT_EQ(adapter->polls(), 0);
    EXPECT_FALSE(events.try_recv());

    clock->advance(1ms);
    EXPECT_EQ(next(), "updated 0m 10");
    auto requests = adapter->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].limit, 3u);
    EXPECT_EQ(requests[0].from_ms, std::nullopt);
    EXPECT_EQ(requests[0].to_ms, kStart + 2000);
    EXPECT_EQ(requests[0].timeframe, Timeframe::M1);
    EXPECT_NE(handle->activity()->times().first, std::nullopt);
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() == 1; }));
    // Every sleep is one interval long, started after the poll.
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{kInterval, kInterval}));
}

TEST_F(PolledBars, EveryFailedPollSendsOneInterruptionAndKeepsTheTail) {
    testkit::HttpServer server;
    adapter->api = kx_adapters::UserMarketApi::empty("poll", 100, 100)
                       .configured(std::nullopt, server.base_url())
                       .value();
    server.push(testkit::HttpReply{.status = 503});
    server.push(testkit::HttpReply{.status = 404});
    adapter->script(reply({bar(kStart, 10)}));
    adapter->script(dh::hub_error(dh::DataHubError::request_timed_out()));
    adapter->script(reply({}));
    adapter->script(reply({bar(kStart, 10)}));
    auto handle = start();
    ASSERT_TRUE(handle);
    EXPECT_EQ(poll(), std::vector<std::string>{"interrupted"}); // HTTP 503
    EXPECT_EQ(poll(), std::vector<std::string>{"interrupted"}); // HTTP 404
    EXPECT_EQ(poll(), std::vector<std::string>{"updated 0m 10"});
    EXPECT_EQ(poll(), std::vector<std::string>{"interrupted"}); // time-out
    EXPECT_EQ(poll(), std::vector<std::string>{"interrupted"}); // no bars
    // The tail survived the failures: the same bar is not new, so it goes out alone.
    EXPECT_EQ(poll(), std::vector<std::string>{"updated 0m 10"});
    EXPECT_EQ(poll(), std::vector<std::string>{"interrupted"}); // nothing scripted
    EXPECT_EQ(adapter->polls(), 7);
}

TEST_F(PolledBars, EventsOfEachReply) {
    const std::int64_t t1 = kStart, t2 = kStart + kMin, t3 = kStart + 2 * kMin;
    struct Case {
        const char* name;
        std::optional<std::int64_t> close_after; // the adapter's close time: open + this
        std::vector<dh::ObservedHistory> replies;
        std::vector<std::vector<std::string>> polls;
    } cases[] = {
        {"first reply sends only the newest bar",
         std::nullopt,
         {reply({bar(t1, 1), bar(t2, 2), bar(t3, 3)})},
         {{"updated 2m 3"}}},
        {"an unchanged newest bar goes out again",
         std::nullopt,
         {reply({bar(t1, 1), bar(t2, 2)}), reply({bar(t1, 1), bar(t2, 2)})},
         {{"updated 1m 2"}, {"updated 1m 2"}}},
        {"a new bar closes the forming one with its final values",
         std::nullopt,
         {reply({bar(t1, 1), bar(t2, 2)}), reply({bar(t2, 2.5), bar(t3, 3)})},
         {{"updated 1m 2"}, {"closed 1m 2.5", "updated 2m 3"}}},
        {"an older forming bar of the reply is dropped",
         std::nullopt,
         {reply({bar(t1, 1), bar(t2, 2)}, {{t1, false}, {t2, false}})},
         {{"updated 1m 2"}}},
        {"the newest bar's flag decides",
         kMin,
         {reply({bar(t2, 2)}, {{t2, true}}), reply({bar(t2, 2)}, {{t2, false}}, t3 + kMin)},
         {{"closed 1m 2"}, {"updated 1m 2"}}},
        {"without a flag the close time and the latest time decide",
         kMin,
         {reply({bar(t2, 2)}, {}, t3 - 1), reply({bar(t2, 2)}, {}, t3), reply({bar(t2, 2)}, {}, t3)},
         {{"updated 1m 2"}, {"closed 1m 2"}, {"closed 1m 2"}}},
        {"without a latest time the newest bar stays open", kMin, {reply({bar(t2, 2)})}, {{"updated 1m 2"}}},
        {"without a close time or flags the newest bar never closes",
         std::nullopt,
         {reply({bar(t2, 2)}, {}, t3 + 10 * kMin)},
         {{"updated 1m 2"}}},
        {"an older newest bar goes out as received; the tail keeps the newer one",
         std::nullopt,
         {reply({bar(t3, 3)}), reply({bar(t2, 2)}), reply({bar(t3, 3)})},
         {{"updated 2m 3"}, {"updated 1m 2"}, {"updated 2m 3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock = std::make_shared<testkit::FakeClock>(kStart, false);
        adapter = std::make_shared<PolledAdapter>("poll", clock);
        adapter->close_after = c.close_after;
        for (const auto& r : c.replies)
            adapter->script(r);
        auto handle = start();
        ASSERT_TRUE(handle);
        for (const auto& expected : c.polls)
            EXPECT_EQ(poll(), expected);
        handle.reset();
        EXPECT_TRUE(eventually([&] { return adapter.use_count() == 1; }));
    }
}

TEST_F(PolledBars, StopDuringASlowRequestSendsNothing) {
    testkit::HttpServer server;
    server.push(testkit::HttpReply{.hang = true});
    adapter->api = kx_adapters::UserMarketApi::empty("poll", 100, 100)
                       .configured(std::nullopt, server.base_url())
                       .value();
    adapter->script(reply({bar(kStart, 10)}));
    auto handle = start();
    ASSERT_TRUE(handle);
    tick();
    ASSERT_TRUE(server.wait_for_requests(1));
    handle.reset(); // the stop signal
    // The task ends without a word: the queue closes with nothing in it, well before the
    // request's own 12 s time-out.
    EXPECT_EQ(next(), "<closed>");
    EXPECT_TRUE(eventually([&] { return adapter.use_count() == 1; }));
}

TEST_F(PolledBars, StopWhileSleeping) {
    auto handle = start();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() == 1; }));
    handle.reset();
    EXPECT_EQ(next(), "<closed>");
    EXPECT_TRUE(eventually([&] { return adapter.use_count() == 1 && clock->sleeper_count() == 0; }));
    EXPECT_EQ(adapter->polls(), 0);
}

TEST_F(PolledBars, StopWhileWaitingOnAFullQueue) {
    capacity = 1;
    const std::int64_t t1 = kStart, t2 = kStart + kMin;
    adapter->script(reply({bar(t1, 1), bar(t2, 2)}));
    adapter->script(reply({bar(t2, 2.5), bar(t2 + kMin, 3)}));
    auto handle = start();
    ASSERT_TRUE(handle);
    tick();
    // The first poll's event fills the queue.
    ASSERT_TRUE(eventually([&] { return adapter->polls() == 1 && clock->sleeper_count() == 1; }));
    // The second poll's first event waits for room that never comes.
    tick();
    ASSERT_TRUE(eventually([&] { return adapter->polls() == 2; }));
    handle.reset();
    // Once the task is gone, the queue holds the first poll's event only.
    ASSERT_TRUE(eventually([&] { return adapter.use_count() == 1; }));
    EXPECT_EQ(next(), "updated 1m 2");
    EXPECT_EQ(next(), "<closed>");
}

TEST_F(PolledBars, EndsQuietly) {
    // A stale price basis ends the task at its next poll without asking the provider.
    adapter->basis = false;
    auto stale = start();
    ASSERT_TRUE(stale);
    tick();
    EXPECT_EQ(next(), "<closed>");
    EXPECT_EQ(adapter->polls(), 0);

    // A closed queue ends it at the first send.
    adapter->basis = true;
    adapter->script(reply({bar(kStart, 1)}));
    auto closed = start();
    ASSERT_TRUE(closed);
    events = rt::Receiver<InternalMarketEvent>();
    tick();
    EXPECT_TRUE(eventually([&] { return adapter.use_count() == 1; }));
    EXPECT_EQ(adapter->polls(), 1);
}

TEST_F(PolledBars, RejectedTimeframeStartsNothing) {
    adapter->set_timeframe_check([](Timeframe tf) -> dh::HubResult<void> {
        if (tf == Timeframe::S1)
            return dh::hub_error(dh::DataHubError::unsupported_timeframe("us-equities", tf));
        return {};
    });
    auto r = subscribe(Timeframe::S1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "provider 'us-equities' does not support timeframe 1s");
    EXPECT_EQ(next(), "<closed>"); // the sender went with the refusal
    EXPECT_EQ(clock->sleeper_count(), 0);
    EXPECT_EQ(adapter.use_count(), 1);
}

} // namespace polled_bars_test
