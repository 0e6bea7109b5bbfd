// GCC 12 reports members of the tl::expected that a broadcast receiver's try_recv returns as
// maybe used uninitialised where they are not; the warning is a false positive here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The sync bus through the dispatcher: windows subscribe with their labels and receive, on
// their channels, the events of the other windows; the publish commands with their link-group
// and preview bookkeeping; a destroyed window hides its crosshairs and withdraws its previews.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "dispatch_test_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/startup.hpp"
#include "nuvor_desktop/sync_bus.hpp"
#include "nuvor_desktop/window_events.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/patience.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::sync_bus_test {
namespace {

namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_model::LinkGroup;
using kx_model::SyncBusEvent;

// Start of the fake clock. Expected `sentAtMs` values are this plus whatever a test advanced, for
// example 1700000000005 after 5 ms.
constexpr std::int64_t kNow = 1'700'000'000'000;

// A headless platform that records what each window's channels receive. A gate can hold the
// first message pushed to a window, as a window that falls behind would.
class ChannelPlatform : public test_support::RecordingPlatform {
public:
    // Runs on the forwarding tasks' threads. The order matters: the hook sees the message first,
    // then a failed channel refuses it, then a hold may block it, and last it is recorded. A
    // refused message therefore reaches on_push but not messages_.
    bool push_channel(const std::string& window, std::uint64_t, std::uint32_t channel,
                      std::string message) override {
        // Called before mu_ is taken, so the hook may use its own locks without nesting them
        // inside this one.
        if (on_push)
            on_push(window, message);
        std::unique_lock lock(mu_);
        // The key is the window and the channel together, so a window that subscribes again with a
        // new channel is served although its old channel still fails.
        if (failing_.contains({window, channel})) {
            ++refused_[window];
            return false;
        }
        // holding_ is not reset by release(), so one platform object holds a single push in its
        // lifetime. wait_held() would return at once after a second hold().
        if (held_window_ == window && !holding_) {
            holding_ = true;
            cv_.notify_all();
            // There is no timeout here: the pushing thread stays until release() clears
            // held_window_. The wait gives up mu_, so other windows' pushes and the test's own
            // calls go on meanwhile.
            cv_.wait(lock, [&] { return !held_window_; });
        }
        // The channel number goes in front, as in "#4 {...}", so a test can tell which
        // subscription delivered the message. A held message is recorded after its release and
        // still comes before the later ones of the same task.
        messages_[window].push_back(fmt::format("#{} {}", channel, message));
        cv_.notify_all();
        return true;
    }

    // From now on pushes to the window's channel fail, as once the window is gone.
    void fail(const std::string& window, std::uint32_t channel) {
        // Messages recorded before this call stay in messages_; later pushes to the pair are
        // refused and counted.
        std::lock_guard lock(mu_);
        failing_.insert({window, channel});
    }
    // How many pushes to the window's failed channels were refused.
    std::size_t refused(const std::string& window) {
        std::lock_guard lock(mu_);
        // Indexing creates a zero entry, so a window without a refusal yields 0.
        return refused_[window];
    }

    // The messages of `window` once `n` have arrived (or after 10 s, whatever came).
    std::vector<std::string> wait(const std::string& window, std::size_t n) {
        std::unique_lock lock(mu_);
        // `n` is a minimum counted since the last take(), not since the last wait(). A test that
        // waits for 1 and later for 2 is waiting for one more message.
        cv_.wait_for(lock, testkit::kPatience, [&] { return messages_[window].size() >= n; });
        // Returns a copy and leaves the messages in place. After a timeout it can be shorter than
        // `n`, which is why the tests assert the size before they index.
        return messages_[window];
    }
    // Doesn't wait: it hands over what has arrived and empties the list, so that the next wait()
    // counts from zero. Call wait() first when messages are still on their way.
    std::vector<std::string> take(const std::string& window) {
        std::lock_guard lock(mu_);
        return std::exchange(messages_[window], {});
    }

    // The next push to `window` waits until release(); wait_held() returns once it does.
    void hold(std::string window) {
        std::lock_guard lock(mu_);
        held_window_ = std::move(window);
    }
    bool wait_held() {
        std::unique_lock lock(mu_);
        // False means that no push to the held window came in time.
        return cv_.wait_for(lock, testkit::kPatience, [&] { return holding_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        held_window_.reset();
        // The same condition variable also serves wait() and wait_held(), so notifying a single
        // thread could wake the wrong one and leave the held push asleep.
        cv_.notify_all();
    }

    // Called with every message as it is pushed, on the forwarding task's thread; set before
    // anything is published.
    std::function<void(const std::string& window, const std::string& message)> on_push;

private:
    // Guards all the fields below. on_push is outside it, hence the rule that it is set before the
    // first publish.
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::vector<std::string>> messages_;
    // Set from hold() to release(); being empty is the condition that lets a blocked push
    // continue.
    std::optional<std::string> held_window_;
    bool holding_ = false;
    std::set<std::pair<std::string, std::uint32_t>> failing_;
    std::map<std::string, std::size_t> refused_;
};

// Runs the real commands without windows: call() sends a command through the dispatcher, the
// command publishes on the state's bus, and each subscribed window's forwarding task pushes what
// it receives into ChannelPlatform, where the test reads it.
class SyncBus : public ::testing::Test {
protected:
    SyncBus() {
        auto store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
        EXPECT_TRUE(store);
        HubOptions options;
        options.clock = clock;
        state = AppState::with_sqlite(runtime.executor(), *store, options);
        // The test keeps its own pointer to the state it registers with the platform, so it can
        // inspect the same registries that the commands change.
        p.states().manage(state);
        register_core_commands(d);
    }
    // Forwarding tasks use p and the state from worker threads. Both are declared after the
    // runtime and so are destroyed before it; shutting down in the destructor's body comes ahead
    // of all member destruction.
    ~SyncBus() override { runtime.shutdown(); }

    // Calls `command` from `window` and returns its reply.
    IpcReply call(const std::string& window, std::string command, std::string_view args) {
        // These locals turn the asynchronous reply into a blocking call. The callback refers to
        // them, so this frame has to stay alive while the reply is pending.
        std::mutex mu;
        std::condition_variable cv;
        std::optional<IpcReply> reply;
        // The parse result is dereferenced unchecked, so `args` must be valid JSON. Arguments that
        // a command should refuse still have to be well formed.
        d.dispatch_or_reject(CommandCall{std::move(command), *json::parse(args), window, [&](IpcReply r) {
                                             std::lock_guard lock(mu);
                                             reply = std::move(r);
                                             // Notified while mu is held, so the waiting thread
                                             // can't return and destroy the condition variable
                                             // before the notification is done.
                                             cv.notify_all();
                                         }});
        std::unique_lock lock(mu);
        cv.wait_for(lock, testkit::kPatience, [&] { return reply.has_value(); });
        // A command that doesn't answer in time becomes a rejection, so the caller's comparison
        // fails instead of the test hanging.
        return reply.value_or(IpcReply::reject("no reply"));
    }
    // Subscribes `window` with channel `channel`; returns the subscription id.
    std::uint64_t subscribe(const std::string& window, int channel) {
        // The label is used both as the caller and as windowId, because the command refuses a
        // window that names another one. For "main" and 1 the text becomes
        // {"windowId":"main","onEvent":"__CHANNEL__:1"}.
        const IpcReply r =
            call(window, "subscribe_sync_bus",
                 fmt::format(R"({{"windowId":"{}","onEvent":"__CHANNEL__:{}"}})", window, channel));
        EXPECT_TRUE(r.ok) << r.body;
        // A body that isn't an unsigned integer gives 0.
        return json::from_text<std::uint64_t>(r.body).value_or(0);
    }
    // Waits until the bus has `n` receivers (forwarding tasks end on their own workers).
    bool receivers_become(std::size_t n) {
        // Tests call this before they publish, since an event sent before a receiver exists isn't
        // delivered to it. Receivers of committed symbols are not part of the count.
        return dispatchtest::eventually([&] { return state->sync_bus->receiver_count() == n; });
    }
    // `utc` is text pasted into the JSON as it stands, so a caller can pass a number or "null".
    // The window is both caller and source, which the command requires.
    void crosshair(const std::string& window, std::string_view pane, std::string_view group,
                   std::string_view utc, bool visible) {
        const IpcReply r = call(window, "publish_crosshair_sync",
                                fmt::format(R"({{"sourceWindowId":"{}","sourcePaneId":"{}","linkGroup":"{}",)"
                                            R"("utcMs":{},"visible":{}}})",
                                            window, pane, group, utc, visible));
        EXPECT_EQ(r, IpcReply::json("null"));
    }

    // Members are built from top to bottom and destroyed in reverse. The directory comes first so
    // that it outlives the state whose database file lies in it.
    testkit::TempDir dir;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kNow, false);
    rt::Runtime runtime{{2, 1}};
    ChannelPlatform p;
    std::shared_ptr<AppState> state;
    // The sink pointer shares ownership of nothing and merely points at p, so dropping it doesn't
    // delete the member. p is declared earlier and outlives the dispatcher.
    Dispatcher d{p.view(), std::shared_ptr<ChannelSink>(std::shared_ptr<void>(), &p), runtime.executor()};
};

// The reply of a command that succeeds without a result.
const IpcReply kNull = IpcReply::json("null");

TEST(StarSyncBus, PublishCountsTheReceivers) {
    StarSyncBus bus;
    EXPECT_EQ(bus.receiver_count(), 0u);
    // With no receiver the event is gone: neither `a` nor `b`, subscribed afterwards, gets to see
    // it.
    EXPECT_EQ(bus.publish(SyncBusEvent::WatchlistUpdated{"main"}), 0u);
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    EXPECT_EQ(bus.publish(SyncBusEvent::WatchlistUpdated{"main"}), 2u);
    // try_recv has two layers: an empty optional means nothing is waiting, and the expected inside
    // holds either an event or a broadcast error.
    EXPECT_EQ(a.try_recv(), std::optional(tl::expected<SyncBusEvent, rt::BroadcastError>(
                                SyncBusEvent::WatchlistUpdated{"main"})));
    // Each receiver has its own position in the stream, so reading from `a` took nothing away from
    // `b`.
    EXPECT_TRUE(b.try_recv().has_value());
    EXPECT_FALSE(a.try_recv().has_value()); // nothing before the subscription, nothing twice
}

// Three windows with three different channels publish five events. The channel prefix shows that
// each message went to its receiver's own channel.
TEST_F(SyncBus, EveryOtherWindowReceivesTheEventsAsJson) {
    const std::uint64_t main_id = subscribe("main", 1);
    const std::uint64_t two_id = subscribe("kx-win-2", 4);
    const std::uint64_t twenty_id = subscribe("kx-win-20", 9);
    // Ids come from one counter for all windows, not from one per window.
    EXPECT_EQ(two_id, main_id + 1);
    EXPECT_EQ(twenty_id, two_id + 1);
    ASSERT_TRUE(receivers_become(3));

    crosshair("kx-win-2", "p1", "RED", "1699999999000", true);
    // The crosshair call has already returned, so its event keeps the time ...000 and the next one
    // gets ...005. This shows that the time is stamped at publishing and not at forwarding.
    clock->advance(std::chrono::milliseconds(5));
    EXPECT_EQ(
        call(
            "main", "publish_viewport_sync",
            R"({"sourceWindowId":"main","sourcePaneId":"p2","linkGroup":"BLUE","centerUtcMs":1600000000000})"),
        kNull);
    EXPECT_EQ(call("kx-win-20", "publish_link_group_sync",
                   R"({"sourceWindowId":"kx-win-20","sourcePaneId":"p","linkGroup":"GREEN",)"
                   R"("symbolId":"US:NASDAQ:AAPL","timeframe":"5m"})"),
              kNull);
    // Missing and null optional arguments are absent: neither member is written.
    EXPECT_EQ(call("main", "publish_link_group_sync",
                   R"({"sourceWindowId":"main","sourcePaneId":"p","linkGroup":"PURPLE","symbolId":null})"),
              kNull);
    EXPECT_EQ(call("kx-win-2", "publish_drawing_preview_cleared",
                   R"({"sourceWindowId":"kx-win-2","sourcePaneId":"p1","symbolId":"CRYPTO:BINANCE:BTCUSDT",)"
                   R"("drawingId":"d7"})"),
              kNull);

    const std::string cross =
        R"({"type":"CrosshairMoved","sourceWindowId":"kx-win-2","sourcePaneId":"p1","linkGroup":"RED",)"
        R"("utcMs":1699999999000,"visible":true,"sentAtMs":1700000000000})";
    const std::string viewport =
        R"({"type":"ViewportCenterMoved","sourceWindowId":"main","sourcePaneId":"p2","linkGroup":"BLUE",)"
        R"("centerUtcMs":1600000000000,"sentAtMs":1700000000005})";
    // This event and the cleared preview carry no send time, so the advanced clock leaves no trace
    // in them.
    const std::string linked =
        R"({"type":"LinkGroupChanged","sourceWindowId":"kx-win-20","sourcePaneId":"p","linkGroup":"GREEN",)"
        R"("symbolId":"US:NASDAQ:AAPL","timeframe":"5m"})";
    const std::string bare =
        R"({"type":"LinkGroupChanged","sourceWindowId":"main","sourcePaneId":"p","linkGroup":"PURPLE"})";
    const std::string cleared =
        R"({"type":"DrawingPreviewCleared","sourceWindowId":"kx-win-2","sourcePaneId":"p1",)"
        R"("symbolId":"CRYPTO:BINANCE:BTCUSDT","drawingId":"d7"})";
    // Each window gets the others' events in publish order, whatever their link group, and never
    // its own; "kx-win-2" and "kx-win-20" are different windows.
    EXPECT_EQ(p.wait("main", 3), (std::vector<std::string>{"#1 " + cross, "#1 " + linked, "#1 " + cleared}));
    // Five events less the window's own: main and "kx-win-2" published two each and receive three,
    // while "kx-win-20" published one and receives four.
    EXPECT_EQ(p.wait("kx-win-2", 3),
              (std::vector<std::string>{"#4 " + viewport, "#4 " + linked, "#4 " + bare}));
    EXPECT_EQ(p.wait("kx-win-20", 4),
              (std::vector<std::string>{"#9 " + cross, "#9 " + viewport, "#9 " + bare, "#9 " + cleared}));
}

TEST_F(SyncBus, TheGroupNoneNeitherPublishesNorRecords) {
    subscribe("kx-win-2", 1);
    ASSERT_TRUE(receivers_become(1));
    crosshair("main", "p1", "NONE", "5", true);
    EXPECT_EQ(call("main", "publish_viewport_sync",
                   R"({"sourceWindowId":"main","sourcePaneId":"p1","linkGroup":"NONE","centerUtcMs":5})"),
              kNull);
    // The group is checked before the symbol.
    EXPECT_EQ(call("main", "publish_link_group_sync",
                   R"({"sourceWindowId":"main","sourcePaneId":"p1","linkGroup":"NONE","symbolId":"AAPL"})"),
              kNull);
    // The crosshair above was visible and would have recorded its pane under any other group.
    EXPECT_TRUE(state->pane_link_groups.empty());
    // Anything published after them is the first thing the window sees.
    EXPECT_EQ(call("main", "publish_viewport_sync",
                   R"({"sourceWindowId":"main","sourcePaneId":"p1","linkGroup":"RED","centerUtcMs":6})"),
              kNull);
    const auto got = p.wait("kx-win-2", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("centerUtcMs":6)"), std::string::npos) << got[0];
}

// Each refused call must leave the registries, the subscriptions and the bus as they were. The
// single subscription made first serves both as the witness and as the entry that a wrongly
// accepted unsubscribe would remove.
TEST_F(SyncBus, RejectionsPublishNothing) {
    subscribe("kx-win-2", 1);
    ASSERT_TRUE(receivers_become(1));
    struct Case {
        // The label of the calling window, which may differ from the window named in the
        // arguments.
        const char* window;
        const char* command;
        const char* args;
        const char* error;
    };
    // Some rows are wrong in two ways and so fix the order of the checks. The drawing {"id":"d"}
    // lacks its symbol, yet "kx-win-2" acting for main is refused for the window; main acting for
    // itself gets as far as the missing field.
    const Case cases[] = {
        {"main", "publish_link_group_sync",
         R"({"sourceWindowId":"main","sourcePaneId":"p","linkGroup":"RED","symbolId":"AAPL"})",
         "invalid canonical SymbolId 'AAPL', expected MARKET:EXCHANGE:CODE"},
        {"main", "publish_drawing_preview_cleared",
         R"({"sourceWindowId":"main","sourcePaneId":"p","symbolId":"XX:NASDAQ:AAPL","drawingId":"d"})",
         "unsupported market 'XX'"},
        {"main", "publish_crosshair_sync",
         R"({"sourceWindowId":"main","sourcePaneId":"p","linkGroup":"red","visible":true})",
         "invalid args `linkGroup` for command `publish_crosshair_sync`: unknown variant `red`, expected one "
         "of "
         "`NONE`, `RED`, `BLUE`, `GREEN`, `YELLOW`, `PURPLE`"},
        {"main", "publish_crosshair_sync",
         R"({"sourceWindowId":"main","sourcePaneId":"p","linkGroup":"RED"})",
         "command publish_crosshair_sync missing required key visible"},
        {"main", "publish_viewport_sync",
         R"({"sourceWindowId":"main","sourcePaneId":"p","linkGroup":"RED","centerUtcMs":1.5})",
         "invalid args `centerUtcMs` for command `publish_viewport_sync`: invalid type: floating point "
         "`1.5`, "
         "expected i64"},
        {"main", "unsubscribe_sync_bus", R"({"windowId":"main","subId":-1})",
         "invalid args `subId` for command `unsubscribe_sync_bus`: invalid value: integer `-1`, expected "
         "u64"},
        // A window acts only for itself: "kx-win-2" is not "kx-win-20".
        {"kx-win-2", "publish_crosshair_sync",
         R"({"sourceWindowId":"kx-win-20","sourcePaneId":"p","linkGroup":"RED","visible":false})",
         "window kx-win-2 may not act for kx-win-20 in command publish_crosshair_sync"},
        {"kx-win-20", "publish_drawing_preview_cleared",
         R"({"sourceWindowId":"kx-win-2","sourcePaneId":"p","symbolId":"US:NASDAQ:AAPL","drawingId":"d"})",
         "window kx-win-20 may not act for kx-win-2 in command publish_drawing_preview_cleared"},
        {"kx-win-20", "subscribe_sync_bus", R"({"windowId":"kx-win-2","onEvent":"__CHANNEL__:3"})",
         "window kx-win-20 may not act for kx-win-2 in command subscribe_sync_bus"},
        {"main", "unsubscribe_sync_bus", R"({"windowId":"kx-win-2"})",
         "window main may not act for kx-win-2 in command unsubscribe_sync_bus"},
        {"kx-win-2", "publish_drawing_preview",
         R"({"sourceWindowId":"main","sourcePaneId":"p","drawing":{"id":"d"}})",
         "window kx-win-2 may not act for main in command publish_drawing_preview"},
        {"main", "publish_drawing_preview",
         R"({"sourceWindowId":"main","sourcePaneId":"p","drawing":{"id":"d"}})",
         "invalid args `drawing` for command `publish_drawing_preview`: missing field `symbolId`"},
        {"kx-win-2", "upsert_drawing", R"({"drawing":{"id":"d"},"sourceWindowId":"main"})",
         "window kx-win-2 may not act for main in command upsert_drawing"},
        {"main", "delete_drawing", R"({"drawingId":"d","sourceWindowId":"kx-win-2"})",
         "window main may not act for kx-win-2 in command delete_drawing"},
        {"main", "subscribe_sync_bus", R"({"windowId":"main","onEvent":"channel"})",
         "invalid args `onEvent` for command `subscribe_sync_bus`: invalid channel value `channel`, expected "
         "a "
         "string in the form `__CHANNEL__:id`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(c.window, c.command, c.args), IpcReply::reject(c.error)) << c.command;
    EXPECT_TRUE(state->pane_link_groups.empty());
    EXPECT_TRUE(state->drawing_previews.empty());
    // Still the entry of "kx-win-2": the refused subscriptions added none and the refused
    // unsubscribes removed none.
    EXPECT_EQ(state->sync_bus_subs.size(), 1u);
    EXPECT_EQ(state->sync_bus->receiver_count(), 1u);
    // No case above publishes with YELLOW, so finding it in the first message shows that nothing
    // was sent before. A hidden crosshair with a null time is still an event.
    crosshair("main", "p", "YELLOW", "null", false);
    const auto got = p.wait("kx-win-2", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("linkGroup":"YELLOW")"), std::string::npos) << got[0];
}

TEST_F(SyncBus, DrawingPreviewsAndCommitsReachTheOtherWindows) {
    // The plan monitor's side: the committed symbols. Each window's push checks that the symbol
    // of a commit was sent before the commit reached any window.
    auto symbols = state->sync_bus->subscribe_committed_symbols();
    std::mutex seen_mu;
    std::vector<std::string> seen;
    // Set before the first subscription, so no forwarding task can be running while the function
    // is assigned.
    p.on_push = [&](const std::string& window, const std::string& message) {
        if (message.find("DrawingCommitted") == std::string::npos)
            return;
        // Two windows' tasks may get here on different threads; the lock covers the shared symbol
        // receiver as well as the list.
        std::lock_guard lock(seen_mu);
        // Reading takes the symbol out. If the commit were pushed to a second window, that push
        // would find nothing and add "no symbol yet", which the final comparison would catch.
        auto got = symbols.try_recv();
        seen.push_back(window + " " + (got && *got ? (*got)->canonical() : "no symbol yet"));
    };
    subscribe("main", 1);
    subscribe("kx-win-2", 2);
    ASSERT_TRUE(receivers_become(2));
    const std::string drawing =
        R"({"id":"d1","symbolId":"US:NASDAQ:AAPL","kind":"HLine","anchors":[{"utcMs":1,"price":2.5}],)"
        R"("scaleMode":"LINEAR","visibleTimeframes":[],"style":{"color":"#38bdf8","lineWidth":1.0},)"
        R"("locked":false,"hidden":false,"revision":3})";
    EXPECT_EQ(call("kx-win-2", "publish_drawing_preview",
                   R"({"sourceWindowId":"kx-win-2","sourcePaneId":"p1","drawing":)" + drawing + "}"),
              kNull);
    // The drawing is parsed and written again to build the expected text, because the program's
    // writer decides member order and number format, not the literal above.
    const std::string preview =
        R"(#1 {"type":"DrawingPreview","sourceWindowId":"kx-win-2","sourcePaneId":"p1",)"
        R"("symbolId":"US:NASDAQ:AAPL","drawing":)" +
        json::to_text(json::from_text<kx_model::DrawingObject>(drawing).value()) +
        R"(,"sentAtMs":1700000000000})";
    EXPECT_EQ(p.wait("main", 1), std::vector<std::string>{preview});
    EXPECT_EQ(state->drawing_previews.at("kx-win-2").size(), 1u);

    // The stored drawing drops the preview; the commit reaches main, and the symbol came first.
    ASSERT_TRUE(
        call("kx-win-2", "upsert_drawing", R"({"sourceWindowId":"kx-win-2","drawing":)" + drawing + "}").ok);
    // Two in total: the preview is still in the list, since wait() doesn't remove it.
    ASSERT_EQ(p.wait("main", 2).size(), 2u);
    EXPECT_TRUE(state->drawing_previews.at("kx-win-2").empty());
    // A window never receives its own events: a marker from main, published after them, is the
    // first thing "kx-win-2" gets, and its forwarding task sends in publish order.
    crosshair("main", "p", "RED", "1", true);
    const auto own = p.wait("kx-win-2", 1);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_NE(own[0].find(R"("sourceWindowId":"main")"), std::string::npos) << own[0];
    std::lock_guard lock(seen_mu);
    // One entry shows both things at once: the symbol was there when the commit was pushed, and
    // "kx-win-2", which made the commit, was not sent it.
    EXPECT_EQ(seen, std::vector<std::string>{"main US:NASDAQ:AAPL"});
}

// Committed symbols travel on a channel of their own. Both publishes return 0 because that count
// covers event receivers and not symbol receivers.
TEST(StarSyncBus, ACommitSendsItsSymbolEvenWithoutWindows) {
    StarSyncBus bus;
    auto symbols = bus.subscribe_committed_symbols();
    const auto aapl = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    EXPECT_EQ(bus.publish(SyncBusEvent::DrawingCommitted{"main", aapl, {}, 1}), 0u);
    EXPECT_EQ(bus.publish(SyncBusEvent::DrawingPreviewCleared{"main", "p", aapl, "d"}), 0u);
    auto got = symbols.try_recv();
    // Has to stop the test on failure, as the next line dereferences both layers.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, aapl);
    // The cleared preview names the same symbol, so a second value here would mean that other
    // events feed this channel too.
    EXPECT_FALSE(symbols.try_recv().has_value()) << "only commits carry a symbol";
}

TEST_F(SyncBus, ASecondSubscriptionReplacesTheFirst) {
    const std::uint64_t first = subscribe("kx-win-2", 1);
    const std::uint64_t second = subscribe("kx-win-2", 2);
    EXPECT_GT(second, first);
    // The first forwarding task ends and leaves the second entry alone.
    ASSERT_TRUE(receivers_become(1));
    // The ending task may clean up after the new entry is in place, so it has to go by
    // subscription id. Removal by window label alone would delete the live subscription.
    EXPECT_EQ(state->sync_bus_subs.at("kx-win-2").id, second);
    // A stale id, and a window without a subscription, change nothing.
    EXPECT_EQ(call("kx-win-2", "unsubscribe_sync_bus",
                   fmt::format(R"({{"windowId":"kx-win-2","subId":{}}})", first)),
              kNull);
    EXPECT_EQ(call("kx-win-20", "unsubscribe_sync_bus", R"({"windowId":"kx-win-20"})"), kNull);
    EXPECT_EQ(state->sync_bus_subs.at("kx-win-2").id, second);
    crosshair("main", "p", "RED", "1", true);
    // Three characters are enough to tell the channel, as the test's channel numbers have one
    // digit.
    EXPECT_EQ(p.wait("kx-win-2", 1).at(0).substr(0, 3), "#2 ");

    // The current id ends it; so does an unsubscribe without an id.
    EXPECT_EQ(call("kx-win-2", "unsubscribe_sync_bus",
                   fmt::format(R"({{"windowId":"kx-win-2","subId":{}}})", second)),
              kNull);
    // Checked at once, unlike the receiver count below: the entry is gone by the time the command
    // replies, while the forwarding task ends later on its own thread.
    EXPECT_TRUE(state->sync_bus_subs.empty());
    EXPECT_TRUE(receivers_become(0));
    const std::uint64_t third = subscribe("kx-win-2", 3);
    // Ending a subscription doesn't free its id for reuse, so a late unsubscribe with an old id
    // can't hit a newer subscription.
    EXPECT_GT(third, second);
    // A null id counts as no id and ends whatever subscription the window has.
    EXPECT_EQ(call("kx-win-2", "unsubscribe_sync_bus", R"({"windowId":"kx-win-2","subId":null})"), kNull);
    EXPECT_TRUE(state->sync_bus_subs.empty());
    EXPECT_TRUE(receivers_become(0));
    crosshair("main", "p", "RED", "2", true);
    // take() needs no wait here: the bus had no receivers left when the last crosshair was
    // published, so no push can be pending.
    EXPECT_EQ(p.take("kx-win-2").size(), 1u); // only the event from before
}

TEST_F(SyncBus, AWindowWhoseChannelFailsIsDroppedQuietly) {
    subscribe("main", 1);
    const std::uint64_t first = subscribe("kx-win-2", 2);
    ASSERT_TRUE(receivers_become(2));
    p.fail("kx-win-2", 2);
    crosshair("main", "p", "RED", "1", true);
    // The forwarding task ends at its first failed send: its entry and its receiver go.
    ASSERT_TRUE(receivers_become(1));
    {
        // The entry was removed by the forwarding task on its own thread, so the map is read under
        // its mutex.
        std::lock_guard lock(state->sync_bus_subs_mu);
        EXPECT_FALSE(state->sync_bus_subs.contains("kx-win-2"));
    }
    crosshair("main", "p", "RED", "2", true);
    crosshair("kx-win-2", "p", "RED", "3", true); // the other windows still hear this one
    // Main gets the event with time 3 and nothing else, because the other two are its own.
    EXPECT_EQ(p.wait("main", 1).size(), 1u);
    // The event with time 1 was refused. The one with time 2 found no receiver for this window, so
    // it wasn't even tried.
    EXPECT_EQ(p.refused("kx-win-2"), 1u) << "nothing is sent after the failed send";

    // The window's new channel subscribes afresh and is served.
    const std::uint64_t again = subscribe("kx-win-2", 5);
    EXPECT_GT(again, first);
    ASSERT_TRUE(receivers_become(2));
    crosshair("main", "p", "RED", "4", true);
    const auto got = p.wait("kx-win-2", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 3), "#5 ");
    // The first message is event 4: event 2, published between the two subscriptions, is not made
    // up for. The comma keeps the search from matching a longer number.
    EXPECT_NE(got[0].find(R"("utcMs":4,)"), std::string::npos) << got[0];
}

// No window is subscribed here: panes are recorded by the publish command itself, whether or not
// anyone receives the event.
TEST_F(SyncBus, CrosshairsRecordTheLinkedPanes) {
    crosshair("kx-win-2", "p1", "RED", "1", true);
    crosshair("kx-win-2", "p1", "BLUE", "2", true); // the newer group replaces the older
    crosshair("kx-win-2", "p2", "GREEN", "3", true);
    crosshair("kx-win-2", "p9", "GREEN", "null", false); // never recorded: nothing changes
    using Panes = std::map<std::string, LinkGroup>;
    // p1 went from RED to BLUE and keeps the last one, p2 has GREEN, and p9 is absent because it
    // was only ever hidden.
    EXPECT_EQ(state->pane_link_groups.at("kx-win-2"),
              (Panes{{"p1", LinkGroup::Blue}, {"p2", LinkGroup::Green}}));
    crosshair("kx-win-2", "p2", "GREEN", "null", false);
    EXPECT_EQ(state->pane_link_groups.at("kx-win-2"), (Panes{{"p1", LinkGroup::Blue}}));
    crosshair("kx-win-2", "p1", "RED", "null", false); // a hidden crosshair drops the pane whatever its group
    // With its last pane gone the window's own entry goes too, so no empty map stays behind.
    EXPECT_FALSE(state->pane_link_groups.contains("kx-win-2"));
}

// "kx-win-20" takes part because its label starts with "kx-win-2". A cleanup that compared label
// prefixes would strip the wrong window.
TEST_F(SyncBus, ADestroyedWindowHidesItsCrosshairsAndWithdrawsItsPreviews) {
    subscribe("main", 1);
    subscribe("kx-win-2", 2);
    subscribe("kx-win-20", 3);
    ASSERT_TRUE(receivers_become(3));
    crosshair("kx-win-2", "p1", "RED", "10", true);
    crosshair("kx-win-2", "p2", "BLUE", "11", true);
    crosshair("kx-win-20", "p1", "RED", "12", true);
    const auto aapl = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    const auto btc = *kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT");
    // Previews are recorded by publish_drawing_preview once drawings exist; set them directly.
    state->drawing_previews.show("kx-win-2", "p1", "d1", aapl);
    state->drawing_previews.show("kx-win-2", "p1", "d2", aapl);
    state->drawing_previews.show("kx-win-2", "p2", "d3", btc);
    state->drawing_previews.show("kx-win-20", "p1", "d4", btc);
    // Clearing one preview of a pane leaves the other.
    EXPECT_EQ(
        call(
            "kx-win-2", "publish_drawing_preview_cleared",
            R"({"sourceWindowId":"kx-win-2","sourcePaneId":"p1","symbolId":"US:NASDAQ:AAPL","drawingId":"d1"})"),
        kNull);
    // Three previews were shown for this window and d1 was withdrawn, which leaves d2 and d3.
    EXPECT_EQ(state->drawing_previews.at("kx-win-2").size(), 2u);
    // Session keys are the window label, a colon and the pane, so both windows can have a pane p1.
    state->chart_sessions.begin_load("kx-win-2:p1", state->next_id);
    state->chart_sessions.begin_load("kx-win-20:p1", state->next_id);
    // Main has three crosshairs and one cleared preview to receive; "kx-win-20" has one less
    // because one crosshair is its own. Both lists are emptied so that the checks below see what
    // the destruction published and nothing older.
    p.wait("main", 4);
    p.take("main");
    p.wait("kx-win-20", 3);
    p.take("kx-win-20");

    // Separates the times: the hiding crosshairs must carry ...250, the time of the destruction,
    // and not that of the crosshairs they hide.
    clock->advance(std::chrono::milliseconds(250));
    WindowEvents events{runtime.executor()};
    events.destroyed(p, "kx-win-2");

    const std::string hidden = R"({"type":"CrosshairMoved","sourceWindowId":"kx-win-2","sourcePaneId":"{}",)"
                               R"("linkGroup":"{}","utcMs":null,"visible":false,"sentAtMs":1700000000250})";
    // Replaces the first "{}" and then the next one. With a format string every brace of the JSON
    // would have to be doubled.
    const auto fill = [](std::string text, std::string_view a, std::string_view b) {
        text.replace(text.find("{}"), 2, a);
        text.replace(text.find("{}"), 2, b);
        return text;
    };
    // Crosshairs come first, each with its pane's recorded group, then the previews in pane order.
    // d1 is missing because it had already been cleared.
    const std::vector<std::string> expected{
        fill(hidden, "p1", "RED"),
        fill(hidden, "p2", "BLUE"),
        R"({"type":"DrawingPreviewCleared","sourceWindowId":"kx-win-2","sourcePaneId":"p1",)"
        R"("symbolId":"US:NASDAQ:AAPL","drawingId":"d2"})",
        R"({"type":"DrawingPreviewCleared","sourceWindowId":"kx-win-2","sourcePaneId":"p2",)"
        R"("symbolId":"CRYPTO:BINANCE:BTCUSDT","drawingId":"d3"})",
    };
    // Both remaining windows must get the same events in the same order; the texts differ in the
    // channel number alone.
    const auto prefixed = [&](std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& e : expected)
            out.push_back(std::string(prefix) + e);
        return out;
    };
    EXPECT_EQ(p.wait("main", 4), prefixed("#1 "));
    EXPECT_EQ(p.wait("kx-win-20", 4), prefixed("#3 "));
    // The window's own subscription, registries and sessions went; "kx-win-20" keeps its own.
    EXPECT_TRUE(receivers_become(2));
    EXPECT_FALSE(state->sync_bus_subs.contains("kx-win-2"));
    EXPECT_FALSE(state->pane_link_groups.contains("kx-win-2"));
    EXPECT_FALSE(state->drawing_previews.contains("kx-win-2"));
    EXPECT_EQ(state->pane_link_groups.at("kx-win-20").size(), 1u);
    EXPECT_EQ(state->drawing_previews.at("kx-win-20").size(), 1u);
    EXPECT_FALSE(state->chart_sessions.pane_handle("kx-win-2:p1"));
    EXPECT_TRUE(state->chart_sessions.pane_handle("kx-win-20:p1"));
    // A window that registered nothing publishes nothing.
    events.destroyed(p, "kx-win-7");
    crosshair("kx-win-20", "p1", "RED", "13", true);
    // Four events from the destruction and the marker with time 13. Had "kx-win-7" published
    // something, the fifth message would not be the marker.
    EXPECT_EQ(p.wait("main", 5).size(), 5u);
    EXPECT_NE(p.take("main").back().find(R"("utcMs":13)"), std::string::npos);
}

// The panes p, p1 and p10 are prefixes of one another, so releasing p1 shows that pane names are
// compared whole.
TEST_F(SyncBus, AClosedChartSessionReleasesItsPaneOnly) {
    subscribe("main", 1);
    ASSERT_TRUE(receivers_become(1));
    crosshair("kx-win-2", "p1", "RED", "1", true);
    crosshair("kx-win-2", "p1", "BLUE", "2", true);
    crosshair("kx-win-2", "p10", "GREEN", "3", true);
    const auto aapl = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    // Written straight into the registry, which publishes nothing: main has just the three
    // crosshairs to wait for.
    for (const auto& [pane, drawing] : {std::pair{"p", "d0"}, {"p1", "d1"}, {"p1", "d2"}, {"p10", "d3"}})
        state->drawing_previews.show("kx-win-2", pane, drawing, aapl);
    p.wait("main", 3);
    p.take("main");

    // The argument is a chart session's key, split here into the window "kx-win-2" and the pane
    // "p1".
    state->release_pane_sync("kx-win-2:p1");
    // One hidden crosshair in the pane's latest group, and every preview of that pane.
    EXPECT_EQ(
        p.wait("main", 3),
        (std::vector<std::string>{
            R"(#1 {"type":"CrosshairMoved","sourceWindowId":"kx-win-2","sourcePaneId":"p1","linkGroup":"BLUE",)"
            R"("utcMs":null,"visible":false,"sentAtMs":1700000000000})",
            R"(#1 {"type":"DrawingPreviewCleared","sourceWindowId":"kx-win-2","sourcePaneId":"p1",)"
            R"("symbolId":"US:NASDAQ:AAPL","drawingId":"d1"})",
            R"(#1 {"type":"DrawingPreviewCleared","sourceWindowId":"kx-win-2","sourcePaneId":"p1",)"
            R"("symbolId":"US:NASDAQ:AAPL","drawingId":"d2"})"}));
    EXPECT_EQ(state->pane_link_groups.at("kx-win-2"), (AppState::PaneLinkGroups{{"p10", LinkGroup::Green}}));
    // Previews are keyed by pane and drawing, with the symbol as the value. Pane p keeps d0
    // although it had no crosshair: the two registries are independent.
    EXPECT_EQ(state->drawing_previews.at("kx-win-2"),
              (AppState::PanePreviews{{{"p", "d0"}, aapl}, {{"p10", "d3"}, aapl}}));
    // Nothing left of the pane, and keys that name no window's pane: nothing more is published.
    state->release_pane_sync("kx-win-2:p1");
    // No colon, so no window and pane can be read from it. The next key is well formed but names a
    // window that has nothing recorded.
    state->release_pane_sync("main-pane");
    state->release_pane_sync("kx-win-7:p1");
    // The one call of the four that publishes: a hidden crosshair for GREEN and the withdrawal of
    // d3, which makes five messages since the last take().
    state->release_pane_sync("kx-win-2:p10");
    EXPECT_FALSE(state->pane_link_groups.contains("kx-win-2"));
    EXPECT_EQ(state->drawing_previews.at("kx-win-2").size(), 1u);
    const auto rest = p.wait("main", 5);
    ASSERT_EQ(rest.size(), 5u);
    // Indexes 0 to 2 are still the messages of the first release, since wait() leaves them in the
    // list.
    EXPECT_NE(rest[3].find(R"("sourcePaneId":"p10","linkGroup":"GREEN")"), std::string::npos) << rest[3];
    EXPECT_NE(rest[4].find(R"("drawingId":"d3")"), std::string::npos) << rest[4];
}

TEST_F(SyncBus, AWindowFarBehindResumesWithTheOldestEventKept) {
    subscribe("kx-win-2", 1);
    ASSERT_TRUE(receivers_become(1));
    p.hold("kx-win-2");
    crosshair("main", "p", "RED", "0", true);
    ASSERT_TRUE(p.wait_held()); // the forwarding task took event 0 and waits in its send
    const int lost = 10;
    // With a capacity of C the loop publishes events 1 to C + 10 behind the held event 0. The bus
    // keeps the last C of them, 11 to C + 10, so the window ends up with C + 1 messages.
    const int total = static_cast<int>(StarSyncBus::kEventCapacity) + lost + 1;
    for (int i = 1; i < total; ++i) {
        // Published on the bus directly to get at the returned count: a receiver that has fallen
        // behind still counts as one.
        EXPECT_EQ(
            state->sync_bus->publish(SyncBusEvent::CrosshairMoved{"main", "p", LinkGroup::Red, i, true, 0}),
            1u);
    }
    p.release();
    const auto got = p.wait("kx-win-2", StarSyncBus::kEventCapacity + 1);
    ASSERT_EQ(got.size(), StarSyncBus::kEventCapacity + 1);
    const auto utc_of = [](const std::string& m) {
        // The 8 skips the search text itself, quotes and colon included, so `at` is the first
        // digit; the number runs to the next comma.
        const auto at = m.find("\"utcMs\":") + 8;
        return std::stoll(m.substr(at, m.find(',', at) - at));
    };
    EXPECT_EQ(utc_of(got[0]), 0);
    // The message after event 0 is event 11: the receiver goes on from the oldest event still
    // kept, without an error message in between and without ending the subscription.
    EXPECT_EQ(utc_of(got[1]), lost + 1); // events 1..10 were lost without notice
    EXPECT_EQ(utc_of(got.back()), total - 1);
}

} // namespace
} // namespace nuvor_desktop::sync_bus_test
