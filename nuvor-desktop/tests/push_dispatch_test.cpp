// The push task of one stored signal: the channels it reads, the order it sends in, the one line a
// failed channel leaves, and the credentials that never leave the run.

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_storage/sqlite_store.hpp"
#include "push_test_support.hpp"
#include "testkit/connect_proxy.hpp"
#include "testkit/patience.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::push_channels {
namespace {

using namespace pushtest;
using namespace std::chrono_literals;
using kx_storage::ChannelStore;
using kx_storage::StorageError;
using kx_storage::StorageResult;
using testkit::HttpReply;

// The channel listing as the store gives it: the records in its order, or its error. The
// listing runs on the blocking pool; the thread it ran on is kept.
class ListedChannels final : public ChannelStore {
public:
    // The parameter takes a record vector or a `tl::unexpected` error, so one fake serves both the
    // runs that have a listing and the run whose listing fails.
    explicit ListedChannels(StorageResult<std::vector<NotificationChannelRecord>> listing)
        : listing_(std::move(listing)) {}

    // Returns a copy of the same listing on each call and counts it. The lock is needed because
    // the count is read from the test thread while the listing runs on a pool thread.
    StorageResult<std::vector<NotificationChannelRecord>> list_notification_channels() override {
        std::lock_guard lock(mu_);
        ++calls_;
        return listing_;
    }
    int calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // A dispatch only lists.
    StorageResult<NotificationChannelRecord>
    save_notification_channel(const NotificationChannelRecord&) override {
        // An error rather than an empty success: a dispatch that tried to save would get a failed
        // result, not a made-up record.
        return tl::unexpected(StorageError::invalid_input("a dispatch does not save"));
    }
    StorageResult<void> delete_notification_channel(std::string_view) override {
        return tl::unexpected(StorageError::invalid_input("a dispatch does not delete"));
    }

private:
    // Mutable so that the const `calls()` can take the lock.
    mutable std::mutex mu_;
    StorageResult<std::vector<NotificationChannelRecord>> listing_;
    int calls_ = 0;
};

class PushDispatchTest : public PushTest {
protected:
    // The base class is built first, so `server` already has its address here. Telegram configs
    // hold no URL, only a token, and their requests still reach this server because of the first
    // argument.
    PushDelivery delivery{server.base_url(), 60s};

    std::string hook(std::string_view path) const {
        return url_config(server.base_url() + std::string(path));
    }

    // Runs one dispatch to its end on the test thread, so `targets()` and `lines()` are complete
    // when it returns. The listing must be read exactly once, even when it is empty.
    void dispatch(std::vector<NotificationChannelRecord> channels, const HistoryItem& item = HistoryItem{}) {
        auto store = std::make_shared<ListedChannels>(std::move(channels));
        rt::block_on(runtime, delivery.dispatch(store, "T", "B", item));
        EXPECT_EQ(store->calls(), 1);
    }

    // The request targets in the order the server recorded them, query included.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            out.push_back(r.target);
        }
        return out;
    }
};

TEST_F(PushDispatchTest, AFailedChannelLeavesOneLineAndTheRestAreSentInListOrder) {
    // One reply is queued and A is the first channel sent, so A gets the errcode. B and C get the
    // server's default reply, which counts as delivered.
    server.push(HttpReply::json(R"({"errcode":310000,"errmsg":"keywords not in content"})"));
    dispatch({
        channel_record("A", "DINGTALK", hook("/a")),
        channel_record("off", "WEBHOOK", hook("/off"), false),
        channel_record("B", "WEBHOOK", hook("/b")),
        channel_record("C", "BARK", hook("/c")),
    });
    // The exact list checks three things at once: the order, that A's failure does not stop B and
    // C, and that the disabled channel sends no request to /off.
    EXPECT_EQ(targets(), (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "[Nuvor] push channel A (DINGTALK) failed: errcode 310000: keywords not in content"}));
}

TEST_F(PushDispatchTest, EveryFailureIsItsOwnLineAndNothingIsRetried) {
    // Queued replies are used up by requests, not by channels. "Desk bot" fails on its missing
    // chatId before anything is sent, so the 500 goes to "Hook" and the 302 to "Team".
    server.push(testkit::HttpReply{.status = 500});
    HttpReply moved;
    moved.status = 302;
    // The redirect points back at this server, so following it would show up as a "/next" target.
    moved.headers.emplace_back("Location", server.base_url() + "/next");
    server.push(moved);
    dispatch({
        channel_record("Desk bot", "TELEGRAM", R"({"botToken":"1:a"})"),
        channel_record("Hook", "WEBHOOK", hook("/h")),
        channel_record("Lower", "telegram", R"({"botToken":"1:a","chatId":"2"})"),
        channel_record("Broken", "FEISHU", "{"),
        channel_record("Team", "DISCORD", hook("/d")),
        channel_record("Line\nbreak", "BARK", R"({"url":"ws://x.test"})"),
    });
    // A retry of the 500 would add a second "/h" here.
    EXPECT_EQ(targets(), (std::vector<std::string>{"/h", "/d"}));
    // Lines follow the list order, whether a channel failed before or after sending. The kind is
    // matched with its case, so "telegram" is unsupported, and the newline in "Line\nbreak"
    // becomes a space, which keeps each failure on one line.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "[Nuvor] push channel Desk bot (TELEGRAM) failed: Telegram chatId is required",
                  "[Nuvor] push channel Hook (WEBHOOK) failed: HTTP 500",
                  "[Nuvor] push channel Lower (telegram) failed: Unsupported notification channel kind: "
                  "telegram",
                  "[Nuvor] push channel Broken (FEISHU) failed: Invalid channel config: EOF while parsing an "
                  "object at line 1 column 1",
                  "[Nuvor] push channel Team (DISCORD) failed: HTTP 302",
                  "[Nuvor] push channel Line break (BARK) failed: Push URL must use https:// or http://",
              }));
}

TEST_F(PushDispatchTest, NoEnabledChannelOrNoListingSendsAndWritesNothing) {
    dispatch({});
    // The "{}" config would fail for want of a token if it were read; being disabled, the channel
    // must not leave even that line.
    dispatch({channel_record("off1", "WEBHOOK", hook("/1"), false),
              channel_record("off2", "TELEGRAM", "{}", false)});
    // Here the listing itself fails. It is still asked for once, and the run ends without a
    // request or a line.
    auto failing = std::make_shared<ListedChannels>(tl::unexpected(StorageError::lock_poisoned()));
    rt::block_on(runtime, delivery.dispatch(failing, "T", "B", HistoryItem{}));
    EXPECT_EQ(failing->calls(), 1);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(PushDispatchTest, TheDetachedTaskOwnsItsInputsAndSendsTheSignal) {
    // The same signal that the golden webhook body was written from, so the body can be compared
    // as a whole.
    const HistoryItem item = golden_item();
    {
        // The block ends the test's own hold on the store and the two strings before the requests
        // are awaited, so the task has to keep what it needs.
        auto store = std::make_shared<ListedChannels>(std::vector<NotificationChannelRecord>{
            channel_record("W", "WEBHOOK", hook("/w")), channel_record("X", "WECOM", hook("/x"))});
        server.push(HttpReply::json(R"({"errcode":0,"errmsg":"ok"})"));
        std::string title = "Breakout long: scale-in";
        std::string body = "US:NASDAQ:AAPL 99.75";
        delivery.dispatch_all_enabled(runtime.executor(), store, std::move(title), std::move(body), item);
    }
    // The call above does not wait for the sends, so the test does. It is an ASSERT because the
    // checks below index the first two requests.
    ASSERT_TRUE(server.wait_for_requests(2, testkit::kPatience));
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].body, testdata_text("push/webhook_signal_body.json"));
    EXPECT_EQ(requests[1].target, "/x");
    // In the raw string `\n` is two characters, the JSON escape between title and body, not a line
    // break.
    EXPECT_EQ(requests[1].body, R"({"msgtype":"text","text":{"content":"[Nuvor] Breakout long: scale-in\n)"
                                R"(US:NASDAQ:AAPL 99.75"}})");
}

TEST_F(PushDispatchTest, AChannelTheStoreCannotUnsealFailsWhileTheOthersAreSent) {
    testkit::TempDir dir;
    auto store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite").value();
    // Each save seals with the key source set at that moment. A and C are saved under the 0x11 key
    // and B under the 0x22 key; the run then reads with 0x11, so only B cannot be opened.
    const auto key = std::make_shared<FixedKey>(0x11);
    store->set_channel_key_source(key);
    ASSERT_TRUE(store->save_notification_channel(channel_record("A", "WEBHOOK", hook("/a"))));
    // Sealed under a key this run does not have.
    store->set_channel_key_source(std::make_shared<FixedKey>(0x22));
    ASSERT_TRUE(store->save_notification_channel(channel_record("B", "WEBHOOK", hook("/b"))));
    store->set_channel_key_source(key);
    // A lower-case kind handed over directly is refused as unsupported (see "Lower" above); after
    // passing through the store it is expected to be delivered.
    ASSERT_TRUE(store->save_notification_channel(channel_record("C", "webhook", hook("/c"))));

    rt::block_on(runtime, delivery.dispatch(store, "T", "B", HistoryItem{}));
    auto sent = targets();
    // Sorted so that the check does not depend on the order in which the store lists its records.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"/a", "/c"}));
    // B leaves two lines: a warning that names it by id, "id-B" as `channel_record` builds it, and
    // the usual failure line with its name and kind.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "[Nuvor] WARN: push channel id-B cannot be unsealed",
                  "[Nuvor] push channel B (WEBHOOK) failed: channel configuration cannot be unsealed",
              }));
}

// One run where every channel fails in its own way, each holding the same marker in its token,
// secret, chat id or URL query: the marker is in no error text and no diagnostic line.
TEST_F(PushDispatchTest, CredentialsAppearInNoErrorTextOrLine) {
    constexpr std::string_view kMarker = "Mk7Secret";
    const std::string m(kMarker);
    std::string closed_base;
    {
        // Started only to obtain an address; once the block closes the server, nothing listens
        // there and the "refused" channel cannot connect.
        testkit::HttpServer gone;
        closed_base = gone.base_url();
    }
    testkit::HttpServer hanging;
    HttpReply hang;
    // This server never answers, so only the delivery's time limit ends the "slow" channel.
    hang.hang = true;
    hanging.set_default(hang);

    server.set_handler([&](const testkit::RecordedRequest& r) {
        if (r.target.rfind("/bot", 0) == 0) {
            return HttpReply::json(R"({"ok":false,"error_code":401,"description":"Unauthorized"})", 401);
        }
        // The match is anchored at position 0, so "/robot" does not fall into the "/bot" branch.
        // The reply holds the marker twice, in the full URL and in the bare query such as
        // "access_token=Mk7Secret", so removing only the full URL would not be enough.
        if (r.target.rfind("/robot", 0) == 0) {
            // A service that quotes the whole request URL back in its message.
            return HttpReply::json(R"({"errcode":300001,"errmsg":"token is not exist: )" + server.base_url() +
                                   r.target + " (query " + r.target.substr(r.target.find('?') + 1) + ")\"}");
        }
        return HttpReply::json("{}", 403);
    });
    // A fragment with a leading comma and no closing brace; the callers place it after the token
    // and add the "}".
    const std::string chat = R"(,"chatId":")" + m + R"(")";
    const std::vector<NotificationChannelRecord> channels = {
        channel_record("tg401", "TELEGRAM", R"({"botToken":"42:)" + m + R"(")" + chat + "}"),
        channel_record("tgBlankChat", "TELEGRAM", R"({"botToken":"42:)" + m + R"(","chatId":" "})"),
        channel_record("robot", "DINGTALK", hook("/robot/send?access_token=" + m)),
        channel_record("wecom", "WECOM", hook("/robot/cgi?key=" + m + "&debug=1")),
        channel_record("secret", "WEBHOOK",
                       R"({"secret":")" + m + R"(","url":)" +
                           kx_model::json::to_text(server.base_url() + "/w?sig=" + m) + "}"),
        channel_record("refused", "FEISHU",
                       url_config(closed_base + "/open-apis/bot/v2/hook/" + m + "?x=" + m)),
        channel_record("slow", "BARK", url_config(hanging.base_url() + "/" + m + "/?t=" + m)),
        channel_record("badurl", "DISCORD", url_config("http://exa mple.test/" + m + "?t=" + m)),
        channel_record("badjson", "WEBHOOK", R"({"url":"https://x.test/?t=)" + m + R"(","secret":)"),
    };
    // A short limit, since "slow" has to run into it twice: once delivered alone and once in the
    // dispatch.
    PushDelivery quick{server.base_url(), 500ms};
    std::vector<std::string> errors;
    for (const auto& ch : channels) {
        // Delivered one by one first, because a dispatch gives no error text back, only lines.
        const auto r = rt::block_on(runtime, quick.deliver_channel(ch, "T", "B", nullptr));
        ASSERT_FALSE(r) << ch.name;
        errors.push_back(r.error());
    }
    // The same channels through a dispatch run, and once more through a proxy.
    auto store = std::make_shared<ListedChannels>(channels);
    rt::block_on(runtime, quick.dispatch(store, "T", "B", HistoryItem{}));
    testkit::ConnectProxy proxy;
    // The proxy setting outlives this call; `TearDown` clears it again, also when an assertion
    // ends the test early.
    ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(proxy.url()));
    rt::block_on(
        runtime,
        quick.dispatch(
            std::make_shared<ListedChannels>(std::vector<NotificationChannelRecord>{
                channel_record("proxied", "WEBHOOK",
                               R"({"secret":")" + m + R"(","url":"https://push.invalid/)" + m + "?q=" + m +
                                   R"("})"),
                channel_record("proxiedTg", "TELEGRAM", R"({"botToken":")" + m + R"(")" + chat + "}"),
            }),
            "T", "B", HistoryItem{}));

    const auto all_lines = lines();
    // Nine channels in the first run and two through the proxy make 11 lines. The direct
    // deliveries above add none. The ASSERT also covers the index used next.
    ASSERT_EQ(all_lines.size(), channels.size() + 2);
    // "robot" is third in the list, so its line is at index 2. Checking the start shows that the
    // service's message is kept and not dropped whole to hide the marker.
    EXPECT_EQ(all_lines[2].rfind(
                  "[Nuvor] push channel robot (DINGTALK) failed: errcode 300001: token is not exist: ", 0),
              0u)
        << all_lines[2];
    for (const auto& text : errors) {
        EXPECT_EQ(text.find(kMarker), std::string::npos) << text;
    }
    for (const auto& line : all_lines) {
        EXPECT_EQ(line.find(kMarker), std::string::npos) << line;
    }
    // The marker did go out where the services need it.
    bool token_in_path = false;
    for (const auto& r : server.requests()) {
        // Without this the test would also pass if the token were never sent. The proxied token
        // has no "42:" part, so only a direct send can match "/bot42:Mk7Secret/sendMessage".
        token_in_path = token_in_path || r.target == "/bot42:" + m + "/sendMessage";
    }
    EXPECT_TRUE(token_in_path);
}

} // namespace
} // namespace nuvor_desktop::push_channels
