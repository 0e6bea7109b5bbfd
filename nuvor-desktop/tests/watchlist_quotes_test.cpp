// The watchlist quote commands through the dispatcher, on a real database file and the real hub
// over a scripted provider: viewports and their answers, the quotes each watcher's channel gets,
// the unsubscribe rules, a quote round and the quote issues.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "dispatch_test_support.hpp"
#include "golden_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/quote.hpp"
#include "live_support.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::watchlist_quotes_test {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using dispatchtest::eventually;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;

// 2024-03-06 12:00 New York.
constexpr std::int64_t kNow = 1709744400000;

// The text must parse: the result is dereferenced without looking at the error, so tests that want
// a malformed symbol pass plain text to a command instead.
SymbolId sym(const std::string& text) {
    return *SymbolId::from_str(text);
}

// Numbered symbols on the exchange the fake adapter is registered for, so code(5) is
// "US:NASDAQ:S5".
std::string code(int i) {
    return "US:NASDAQ:S" + std::to_string(i);
}

// The default quote was struck one minute (60'000 ms) before the test's clock and received exactly
// at it. Callers that compare whole messages build the expected quote with the same arguments.
QuoteSnapshot quote_of(const std::string& symbol, double last, std::int64_t ts = kNow - 60'000) {
    QuoteSnapshot q;
    q.symbol = sym(symbol);
    q.last = last;
    q.ts = ts;
    q.received_at = kNow;
    q.source = kx_model::QuoteSource::Ticker;
    return q;
}

// The symbols of a reply's quotes, in order, with their last prices.
std::vector<std::pair<std::string, double>> quoted(const IpcReply& reply) {
    std::vector<std::pair<std::string, double>> out;
    auto value = json::parse(reply.body);
    // A refusal or a body that is no array gives the same empty list as "[]", so tests check
    // reply.ok first where the difference matters.
    if (!value || !value->is_array())
        return out;
    for (const json::Value& q : value->as_array())
        out.emplace_back(q.find("symbol")->as_string(), q.find("last")->as_number());
    return out;
}

// Keeps the runtime's one blocking thread busy from its construction until release() (or the
// end of the scope).
class BusyBlockingPool {
public:
    // Returns only after the closure is running on the blocking thread. Blocking work queued from
    // then on has to wait behind it until the gate opens.
    explicit BusyBlockingPool(const rt::Runtime& runtime) {
        std::promise<void> running;
        std::future<void> started = running.get_future();
        // The gate and the promise are passed as parameters, not captured: a coroutine keeps its
        // parameters in its own frame, while captures live in the lambda object, a temporary that
        // is gone when this statement ends.
        done_ = rt::spawn(
            runtime, [](std::shared_future<void> gate, std::promise<void> running) -> rt::Task<void> {
                // The closure is mutable because set_value changes the promise it owns; a promise
                // can only be moved, so it is moved in while the shared future is copied.
                auto blocked = rt::spawn_blocking([gate, running = std::move(running)]() mutable {
                    running.set_value();
                    gate.wait();
                });
                (void)co_await std::move(blocked);
            }(go_.get_future().share(), std::move(running)));
        started.wait();
    }
    ~BusyBlockingPool() { release(); }
    void release() {
        // A second set_value on the same promise would throw, and the destructor calls release()
        // again after a test already has, so the flag makes the later call do nothing.
        if (!released_)
            go_.set_value();
        released_ = true;
    }

private:
    std::promise<void> go_;
    bool released_ = false;
    std::optional<rt::JoinHandle<void>> done_;
};

// Fixture that joins a real AppState and dispatcher to a fake US adapter, a manual clock and a
// channel recorder. Tests feed quotes in by three ways: hold() fills the hub's table, publish()
// sends on the bus, and the adapter's quote book answers polls. They read results from command
// replies or from the recorded channels.
class WatchlistQuotes : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the directory goes last, after the state whose
    // database lies in it.
    testkit::TempDir dir;
    // BusyBlockingPool depends on this runtime having a single blocking thread; with another one
    // free, a viewport's answer could be read while the gate is still shut.
    rt::Runtime runtime{{2, 1}};
    // Manual: the watchlist poller waits until the test moves the clock.
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kNow, false);
    // Shares the clock, so it must stay declared after it.
    std::shared_ptr<testkit::FakeAdapter> us = std::make_shared<testkit::FakeAdapter>("us-fake", clock);
    test_support::RecordingPlatform platform;
    std::shared_ptr<livetest_support::ChannelRecorder> channels =
        std::make_shared<livetest_support::ChannelRecorder>();
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override {
        auto caps = us->capabilities();
        caps.markets = {kx_model::Market::Us};
        caps.enabled_by_default = true;
        // A wide limit keeps the rate limiter from holding back the few polls a test makes.
        caps.rate_limit_capacity = 1000;
        caps.rate_limit_refill_per_sec = 1000;
        us->set_capabilities(caps);
        us->set_cache_id("us-fake@cache");
        auto store = open_startup_storage(dir.path());
        // A fatal failure here makes gtest skip the test body, so tests may use state and
        // dispatcher without checking them.
        ASSERT_TRUE(store) << store.error();
        HubOptions options;
        options.clock = clock;
        // The adapter is registered for NASDAQ alone; the quote issues test uses US:NYSE:IBM as
        // the symbol whose exchange has no registration.
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            registry.register_adapter(us, {{kx_model::Market::Us, "NASDAQ"}});
        };
        state = AppState::with_sqlite(runtime.executor(), std::move(*store), std::move(options));
        platform.states().manage(state);
        dispatcher = std::make_unique<Dispatcher>(platform.view(), channels, runtime.executor());
        register_core_commands(*dispatcher);
    }
    // Stops the runtime while the state, channels and dispatcher its tasks use still exist, before
    // any member is destroyed.
    void TearDown() override { runtime.shutdown(); }

    // Does not wait for the reply, so a test can have several commands under way at once; call()
    // is the same followed by the wait.
    std::shared_ptr<dispatchtest::Pending> start(const char* command, const std::string& args,
                                                 const std::string& window = "main") {
        return dispatchtest::start(*dispatcher, command, args, window);
    }
    IpcReply call(const char* command, const std::string& args, const std::string& window = "main") {
        return start(command, args, window)->wait();
    }
    // Puts the quote in the hub's quote table, as an earlier poll or push would have.
    void hold(QuoteSnapshot q) {
        // The table is written directly under its mutex and nothing is sent on the bus, so a held
        // quote shows up in replies but is not pushed to a channel from here.
        std::lock_guard lock(state->hub->quotes()->mu);
        state->hub->quotes()->quotes.insert_or_assign(q.symbol, std::move(q));
    }
    // The symbol texts are encoded as JSON but the watcher id is pasted in as it stands, so it
    // must hold nothing that needs escaping.
    static std::string viewport_args(const std::string& watcher, const std::vector<std::string>& texts) {
        return fmt::format(R"({{"watcherId":"{}","symbolIds":{}}})", watcher, json::to_text(texts));
    }
    // The channel number is the one received() and channels->messages() read later. Returns the
    // subscription id, or 0 if the reply is no number.
    std::uint64_t subscribe(const std::string& watcher, int channel) {
        const IpcReply r =
            call("subscribe_watchlist_quotes",
                 fmt::format(R"({{"watcherId":"{}","onQuote":"__CHANNEL__:{}"}})", watcher, channel));
        // EXPECT rather than ASSERT, because gtest's fatal checks work only in functions that
        // return void.
        EXPECT_TRUE(r.ok) << r.body;
        return json::from_text<std::uint64_t>(r.body).value_or(0);
    }
    bool shown(const std::string& watcher, const std::string& symbol) {
        return state->hub->is_symbol_in_watcher_viewport(watcher, sym(symbol));
    }
    // Takes the registry's mutex because a forwarder removes its own entry from a runtime thread.
    bool subscribed(const std::string& watcher) {
        std::lock_guard lock(state->watchlist_subs_mu);
        return state->watchlist_subs.contains(watcher);
    }
    void publish(const QuoteSnapshot& q) { state->hub->quote_bus().send(q); }
    // Shortens a pushed message to symbol and price, for example "US:NASDAQ:AAPL 180"; a whole
    // price prints without a decimal point.
    static std::string last_of(const std::string& message) {
        auto value = json::parse(message);
        return fmt::format("{} {}", value->find("symbol")->as_string(), value->find("last")->as_number());
    }
    // The count includes messages from earlier calls: received(1, 2) after received(1, 1) returns
    // the first message again, followed by the second.
    std::vector<std::string> received(std::uint32_t channel, std::size_t n) {
        std::vector<std::string> out;
        for (const std::string& m : channels->wait(channel, n))
            out.push_back(last_of(m));
        return out;
    }
};

// ---- set_watchlist_viewport

TEST_F(WatchlistQuotes, AViewportOfSixtyOneSymbolsAnswersTheFirstSixtyHeldQuotes) {
    std::vector<std::string> texts;
    for (int i = 0; i < 61; ++i) {
        // The price tells the symbols apart: S0 holds 10, S59 holds 69 and S60, the one past the
        // limit, holds 70.
        hold(quote_of(code(i), 10 + i));
        texts.push_back(code(i));
        // The bad text stands well inside the first sixty. If it took up a place, S59 would fall
        // out of the viewport and the checks below would fail.
        if (i == 5)
            texts.push_back("not a symbol"); // dropped without a word
    }
    const IpcReply r = call("set_watchlist_viewport", viewport_args("main:list", texts));
    ASSERT_TRUE(r.ok) << r.body;
    const auto got = quoted(r);
    ASSERT_EQ(got.size(), 60u);
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(got[i], std::make_pair(code(i), 10.0 + i));
    EXPECT_TRUE(shown("main:list", code(59)));
    EXPECT_FALSE(shown("main:list", code(60)));
    EXPECT_EQ(state->hub->active_watchlist_symbol_count(), 60u);

    // A, B, A: the viewport A, B.
    const IpcReply again =
        call("set_watchlist_viewport", viewport_args("main:list", {code(1), code(2), code(1)}));
    EXPECT_EQ(quoted(again), (std::vector<std::pair<std::string, double>>{{code(1), 11.0}, {code(2), 12.0}}));
    // The sixty symbols of the first call are gone, so a new viewport replaces the watcher's old
    // one and does not add to it.
    EXPECT_EQ(state->hub->collect_visible_watchlist_symbols(),
              (std::vector<SymbolId>{sym(code(1)), sym(code(2))}));
}

TEST_F(WatchlistQuotes, AnEmptyOrMalformedViewportRemovesTheWatchersViewport) {
    // In the second list both texts are malformed, so nothing is left once they are dropped and it
    // must act like the empty list.
    for (const std::vector<std::string>& texts :
         {std::vector<std::string>{}, std::vector<std::string>{"x", ":"}}) {
        ASSERT_TRUE(call("set_watchlist_viewport", viewport_args("main:list", {code(1)})).ok);
        ASSERT_TRUE(shown("main:list", code(1)));
        const IpcReply r = call("set_watchlist_viewport", viewport_args("main:list", texts));
        EXPECT_EQ(r, IpcReply::json("[]"));
        // This is the check that counts: no quote is held in this test, so the reply would be "[]"
        // even if the viewport had stayed.
        EXPECT_FALSE(shown("main:list", code(1)));
    }
}

TEST_F(WatchlistQuotes, AViewportReplacedBeforeItsAnswerIsReadAnswersNothing) {
    hold(quote_of(code(1), 11));
    hold(quote_of(code(2), 12));
    {
        // The one blocking thread is busy: both answers wait to be read.
        BusyBlockingPool busy(runtime);
        auto first = start("set_watchlist_viewport", viewport_args("main:list", {code(1)}));
        // The viewport becomes visible while the blocking thread is still held, so it is set
        // before the answer is read. Waiting for it here also fixes the order: the second command
        // surely replaces the first.
        ASSERT_TRUE(eventually([&] { return shown("main:list", code(1)); }));
        auto second = start("set_watchlist_viewport", viewport_args("main:list", {code(2)}));
        ASSERT_TRUE(eventually([&] { return shown("main:list", code(2)); }));
        busy.release();
        // S1 has a held quote at 11, so the empty answer comes from the replaced viewport and not
        // from a missing price.
        EXPECT_EQ(first->wait(), IpcReply::json("[]"));
        EXPECT_EQ(quoted(second->wait()), (std::vector<std::pair<std::string, double>>{{code(2), 12.0}}));
    }
    // A watcher released meanwhile gets nothing either.
    BusyBlockingPool busy(runtime);
    auto third = start("set_watchlist_viewport", viewport_args("main:list", {code(1)}));
    ASSERT_TRUE(eventually([&] { return shown("main:list", code(1)); }));
    // No subscription was ever made, yet this removes the viewport. The call waits for its reply
    // while the blocking thread is held, so the command must not need that thread or the test
    // would hang here.
    EXPECT_EQ(call("unsubscribe_watchlist_quotes", R"({"watcherId":"main:list"})"), IpcReply::json("null"));
    busy.release();
    EXPECT_EQ(third->wait(), IpcReply::json("[]"));
}

// ---- subscriptions

TEST_F(WatchlistQuotes, EachWatcherGetsOnlyTheQuotesItsViewportHoldsAtDelivery) {
    ASSERT_TRUE(call("set_watchlist_viewport", viewport_args("main:a", {"US:NASDAQ:AAPL"})).ok);
    ASSERT_TRUE(call("set_watchlist_viewport", viewport_args("main:b", {"US:NASDAQ:MSFT"})).ok);
    subscribe("main:a", 1);
    subscribe("main:b", 2);
    // MSFT goes out before AAPL, so if channel 1 were wrongly given it, it would be the first
    // message there and not AAPL 180.
    publish(quote_of("US:NASDAQ:MSFT", 400));
    publish(quote_of("US:NASDAQ:NVDA", 900)); // nobody shows it
    publish(quote_of("US:NASDAQ:AAPL", 180));
    EXPECT_EQ(received(1, 1), (std::vector<std::string>{"US:NASDAQ:AAPL 180"}));
    EXPECT_EQ(received(2, 1), (std::vector<std::string>{"US:NASDAQ:MSFT 400"}));

    // Membership is tested when a quote is delivered, not when it was fetched.
    ASSERT_TRUE(call("set_watchlist_viewport", viewport_args("main:a", {"US:NASDAQ:MSFT"})).ok);
    publish(quote_of("US:NASDAQ:AAPL", 181));
    publish(quote_of("US:NASDAQ:MSFT", 401));
    EXPECT_EQ(received(1, 2), (std::vector<std::string>{"US:NASDAQ:AAPL 180", "US:NASDAQ:MSFT 401"}));
    // Two MSFT prices side by side also show that NVDA 900, AAPL 180 and AAPL 181, all sent
    // between them, were not delivered to this watcher.
    EXPECT_EQ(received(2, 2), (std::vector<std::string>{"US:NASDAQ:MSFT 400", "US:NASDAQ:MSFT 401"}));
    // Quotes go out as QuoteSnapshot JSON.
    EXPECT_EQ(channels->messages(2)[1], json::to_text(quote_of("US:NASDAQ:MSFT", 401)));
}

TEST_F(WatchlistQuotes, AStaleSubIdChangesNothingAndTheCurrentOneEndsTheSubscription) {
    ASSERT_TRUE(call("set_watchlist_viewport", viewport_args("main:list", {"US:NASDAQ:AAPL"})).ok);
    const std::uint64_t old_id = subscribe("main:list", 1);
    // A second subscription for the same watcher takes the place of the first and gets a higher
    // id, which is how a late unsubscribe from the old one can be told apart.
    const std::uint64_t id = subscribe("main:list", 2);
    EXPECT_GT(id, old_id);
    // The stale id is answered with null like a good one, so the caller cannot see from the reply
    // that nothing was ended.
    EXPECT_EQ(call("unsubscribe_watchlist_quotes",
                   fmt::format(R"({{"watcherId":"main:list","subId":{}}})", old_id)),
              IpcReply::json("null"));
    EXPECT_TRUE(shown("main:list", "US:NASDAQ:AAPL"));
    publish(quote_of("US:NASDAQ:AAPL", 180));
    EXPECT_EQ(received(2, 1), (std::vector<std::string>{"US:NASDAQ:AAPL 180"}));
    // The replaced subscription's channel got nothing.
    EXPECT_TRUE(channels->messages(1).empty());

    EXPECT_EQ(
        call("unsubscribe_watchlist_quotes", fmt::format(R"({{"watcherId":"main:list","subId":{}}})", id)),
        IpcReply::json("null"));
    EXPECT_FALSE(subscribed("main:list"));
    EXPECT_FALSE(shown("main:list", "US:NASDAQ:AAPL"));
    publish(quote_of("US:NASDAQ:AAPL", 181));
    // A watcher that is still subscribed sees the next quote; the ended one never does.
    ASSERT_TRUE(call("set_watchlist_viewport", viewport_args("main:other", {"US:NASDAQ:AAPL"})).ok);
    // This watcher joins after 181 was sent, so its channel begins with 182. Waiting for that
    // message gives both quotes time to go round before channel 2 is checked for still holding
    // just 180.
    subscribe("main:other", 3);
    publish(quote_of("US:NASDAQ:AAPL", 182));
    EXPECT_EQ(received(3, 1), (std::vector<std::string>{"US:NASDAQ:AAPL 182"}));
    EXPECT_EQ(channels->messages(2).size(), 1u);
}

TEST_F(WatchlistQuotes, ARefusedPushEndsTheForwarderButTheViewportStays) {
    ASSERT_TRUE(call("set_watchlist_viewport", viewport_args("main:list", {"US:NASDAQ:AAPL"})).ok);
    subscribe("main:list", 1);
    // Must come before the publish, so that the very first push is refused.
    channels->fail(1);
    publish(quote_of("US:NASDAQ:AAPL", 180));
    ASSERT_TRUE(channels->wait_refused(1));
    // The forwarder is gone (its receiver with it) and took its registry entry along.
    EXPECT_TRUE(eventually([&] { return state->hub->quote_bus().receiver_count() == 0; }));
    // Checked at once and without eventually(), so the forwarder has to remove its registry entry
    // no later than it lets go of its receiver; the other order would make this fail now and then.
    EXPECT_FALSE(subscribed("main:list"));
    EXPECT_TRUE(shown("main:list", "US:NASDAQ:AAPL"));
    publish(quote_of("US:NASDAQ:AAPL", 181));
    // The count stays at one because the second quote finds no forwarder left to try the channel.
    EXPECT_EQ(channels->refused(1), 1u);
}

TEST_F(WatchlistQuotes, TheWatchlistPollerFeedsASubscribedViewport) {
    us->set_quote_book({quote_of("US:NASDAQ:AAPL", 180)});
    ASSERT_TRUE(call("set_watchlist_viewport", viewport_args("main:list", {"US:NASDAQ:AAPL"})).ok);
    subscribe("main:list", 1);
    // The poller settles on the test's clock, then polls.
    ASSERT_TRUE(eventually([&] {
        // Nothing else moves the manual clock, so each check pushes it on by 200 ms until a
        // message arrives. The test thus does not depend on the poller's exact period.
        clock->advance(std::chrono::milliseconds(200));
        return !channels->messages(1).empty();
    }));
    EXPECT_EQ(last_of(channels->messages(1).front()), "US:NASDAQ:AAPL 180");
    // The test neither held nor published a quote, and the recorded request confirms that the
    // adapter was asked for it.
    EXPECT_FALSE(us->quote_requests().empty());
}

// ---- fetch_quote_round and quote_issues

TEST_F(WatchlistQuotes, AQuoteRoundFillsWhatThePollMissedFromTheTableInRequestOrder) {
    us->set_quote_book({quote_of(code(1), 1), quote_of(code(3), 3)});
    // The prices show where a quote came from: 1 and 3 are the adapter's, 22 and 44 the table's.
    hold(quote_of(code(2), 22));
    hold(quote_of(code(4), 44));
    // The request is S4, S1, S2, S4, S1, S3, S5. Without the polled S1 and S3 it leaves S4, S2,
    // S4, S5, and the table answers the first three of these.
    const IpcReply r =
        call("fetch_quote_round",
             json::to_text(json::Value(json::Object{
                 {"symbols", *json::parse(json::to_text(std::vector<std::string>{
                                 code(4), code(1), code(2), code(4), code(1), code(3), code(5)}))}})));
    ASSERT_TRUE(r.ok) << r.body;
    // Polled first (each once), then the missing ones from the table, a repeated one twice; S5
    // has neither.
    EXPECT_EQ(quoted(r),
              (std::vector<std::pair<std::string, double>>{
                  {code(1), 1.0}, {code(3), 3.0}, {code(4), 44.0}, {code(2), 22.0}, {code(4), 44.0}}));
}

TEST_F(WatchlistQuotes, AMalformedSymbolRefusesARoundAndTheIssuesButNotAViewport) {
    // "US:NASDAQ" lacks its code part. The reason is taken from the parser itself, so a change of
    // its wording does not break this test.
    const std::string why = SymbolId::from_str("US:NASDAQ").error().message();
    for (const char* command : {"fetch_quote_round", "quote_issues"}) {
        const IpcReply r = call(command, R"({"symbols":["US:NASDAQ:AAPL","US:NASDAQ"]})");
        EXPECT_EQ(r, IpcReply::reject(invalid_args_message(command, "symbols", why))) << command;
    }
    // The round was refused before any poll: even the well-formed AAPL beside the bad text was not
    // asked for.
    EXPECT_TRUE(us->quote_requests().empty());
    // The reply is empty because no quote is held for AAPL, not because the list was refused; the
    // next check shows that AAPL entered the viewport.
    EXPECT_EQ(call("set_watchlist_viewport", viewport_args("main:list", {"US:NASDAQ", "US:NASDAQ:AAPL"})),
              IpcReply::json("[]"));
    EXPECT_TRUE(shown("main:list", "US:NASDAQ:AAPL"));
}

TEST_F(WatchlistQuotes, QuoteIssuesNameOnlyTheSymbolsThatHaveOne) {
    EXPECT_EQ(call("quote_issues", R"({"symbols":["US:NASDAQ:AAPL","US:NASDAQ:MSFT"]})"),
              IpcReply::json("{}"));
    const IpcReply r = call("quote_issues", R"({"symbols":["US:NASDAQ:AAPL","US:NYSE:IBM"]})");
    ASSERT_TRUE(r.ok) << r.body;
    // The expected text comes from the hub, so the test fixes which symbols are named and not how
    // the issue is worded.
    const auto issues = state->hub->quote_issues({sym("US:NYSE:IBM")});
    ASSERT_EQ(issues.size(), 1u);
    // Comparing the whole body also proves that AAPL, which has no issue, gets no key at all.
    EXPECT_EQ(r.body,
              json::to_text(std::map<std::string, std::string>{{"US:NYSE:IBM", issues.begin()->second}}));
}

TEST_F(WatchlistQuotes, GoldenQuoteRound) {
    // The prices and the change have exact binary values (180.25, 410.5, 1.5), so no rounding
    // digits can get into the stored reply.
    QuoteSnapshot polled = quote_of("US:NASDAQ:AAPL", 180.25);
    polled.change_pct = 1.5;
    polled.volume = 1200000;
    us->set_quote_book({polled});
    // One quote is polled and the other held, so the stored reply covers both origins. The polled
    // AAPL comes first although MSFT is asked for first.
    QuoteSnapshot held = quote_of("US:NASDAQ:MSFT", 410.5);
    held.source = kx_model::QuoteSource::Cache;
    held.facts.provider = "us-fake";
    hold(held);
    const IpcReply r = call("fetch_quote_round", R"({"symbols":["US:NASDAQ:MSFT","US:NASDAQ:AAPL"]})");
    ASSERT_TRUE(r.ok) << r.body;
    ASSERT_EQ(quoted(r).size(), 2u);
    goldentest::expect_golden("replies/quote_round.json", r.body);
}

} // namespace
} // namespace nuvor_desktop::watchlist_quotes_test
