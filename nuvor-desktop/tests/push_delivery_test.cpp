// Push delivery to loopback services that speak each kind's request and reply: the exact requests,
// the outcome of every reply, the faults found before any request, the transport failures, and the
// network proxy.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "push_test_support.hpp"
#include "testkit/connect_proxy.hpp"

namespace nuvor_desktop::push_channels {
namespace {

using namespace pushtest;
using namespace std::chrono_literals;
using testkit::HttpReply;

// Adds to the shared fixture a delivery aimed at its loopback server, so requests, replies and
// counts can be checked on one server per test.
class PushDeliveryTest : public PushTest {
protected:
    // The first argument is the base address for TELEGRAM, whose settings hold no URL that is
    // used; the other kinds take theirs from the configuration. The server comes from the base
    // class and is therefore constructed before this initializer reads it. The long time-out keeps
    // a slow machine from failing tests that are not about time.
    PushDelivery delivery{server.base_url(), 60s};

    // A full URL on the loopback server, for the kinds that read their address from the settings.
    std::string hook(std::string_view path_and_query) const {
        return server.base_url() + std::string(path_and_query);
    }
};

// One channel and the exact request it must cause. An authorization of nullopt means that the
// header must be absent, not empty.
struct RequestCase {
    const char* kind;
    std::string config;
    const char* target;
    std::string body;
    std::optional<std::string> authorization;
};

TEST_F(PushDeliveryTest, EachKindPostsItsJsonBodyToItsUrl) {
    const HistoryItem item = golden_item();
    // Bodies are compared as text, so the order of members counts as well. The token, chat id, URL
    // and secret are trimmed before use. Settings that a kind has no use for, such as the url of
    // TELEGRAM or the secret of FEISHU, must not change its request. A WEBHOOK secret of blanks
    // only counts as none, while "  s3cr3t  " gives "Bearer s3cr3t".
    const std::vector<RequestCase> cases = {
        {"TELEGRAM",
         R"({"botToken":" 123456:AbC-dEf ","chatId":" -100200300 ","url":"https://ignored.test"})",
         "/bot123456:AbC-dEf/sendMessage", R"({"chat_id":"-100200300","text":"[Nuvor] T\nB"})", std::nullopt},
        {"DINGTALK", url_config(" " + hook("/robot/send?access_token=Tok3n") + "\n"),
         "/robot/send?access_token=Tok3n", R"({"msgtype":"text","text":{"content":"[Nuvor] T\nB"}})",
         std::nullopt},
        {"WECOM", url_config(hook("/cgi-bin/webhook/send?key=K-1")), "/cgi-bin/webhook/send?key=K-1",
         R"({"msgtype":"text","text":{"content":"[Nuvor] T\nB"}})", std::nullopt},
        {"FEISHU",
         R"({"secret":"not-sent","url":)" + kx_model::json::to_text(hook("/open-apis/bot/v2/hook/h1")) + "}",
         "/open-apis/bot/v2/hook/h1", R"({"content":{"text":"[Nuvor] T\nB"},"msg_type":"text"})",
         std::nullopt},
        {"DISCORD", url_config(hook("/api/webhooks/1/x")), "/api/webhooks/1/x",
         R"({"content":"[Nuvor] T\nB"})", std::nullopt},
        {"BARK", R"({"botToken":"not-sent","url":)" + kx_model::json::to_text(hook("/DeviceKey")) + "}",
         "/DeviceKey", R"({"body":"B","group":"Nuvor","title":"T"})", std::nullopt},
        {"WEBHOOK", url_config(hook("/alerts")), "/alerts",
         R"({"body":"B","signal":null,"source":"Nuvor","title":"T"})", std::nullopt},
        {"WEBHOOK", R"({"secret":" \t ","url":)" + kx_model::json::to_text(hook("/alerts")) + "}", "/alerts",
         R"({"body":"B","signal":null,"source":"Nuvor","title":"T"})", std::nullopt},
        {"WEBHOOK", R"({"secret":"  s3cr3t  ","url":)" + kx_model::json::to_text(hook("/alerts?x=1")) + "}",
         "/alerts?x=1", R"({"body":"B","signal":null,"source":"Nuvor","title":"T"})", "Bearer s3cr3t"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // No reply is queued in this test, so the server's default answer has to count as a
        // success for every kind.
        EXPECT_EQ(outcome(deliver(delivery, channel_record("c", c.kind, c.config))), "sent")
            << c.kind << " " << i;
        // The count guards the next line: without a new request, back() would return the previous
        // case's request, or have nothing to return in the first.
        ASSERT_EQ(server.request_count(), i + 1) << c.kind << " " << i;
        const auto r = server.requests().back();
        EXPECT_EQ(r.method, "POST") << c.kind;
        EXPECT_EQ(r.target, c.target) << c.kind;
        EXPECT_EQ(r.body, c.body) << c.kind;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << c.kind;
        EXPECT_EQ(r.header("User-Agent"), "Nuvor-Alerts/0.1") << c.kind;
        EXPECT_EQ(r.header("Authorization"), c.authorization) << c.kind << " " << i;
    }

    // The stored signal goes whole into the WEBHOOK body, every object's members in byte order.
    ASSERT_EQ(outcome(deliver(delivery, channel_record("w", "WEBHOOK", url_config(hook("/alerts"))), &item,
                              "Breakout long: scale-in", "US:NASDAQ:AAPL 99.75")),
              "sent");
    EXPECT_EQ(server.requests().back().body, testdata_text("push/webhook_signal_body.json"));
}

TEST_F(PushDeliveryTest, LongBodiesGoOutWithoutWaitingForAContinue) {
    // An HTTP client may announce a large body with "Expect: 100-continue" and hold it back until
    // the server agrees. A service that ignores the header would delay every long message, so it
    // must not be sent.
    const std::string long_body(4000, 'x');
    ASSERT_EQ(outcome(deliver(delivery, channel_record("d", "DISCORD", url_config(hook("/api/webhooks/1/x"))),
                              nullptr, "T", long_body)),
              "sent");
    const auto r = server.requests().back();
    EXPECT_EQ(r.body, R"({"content":"[Nuvor] T\n)" + long_body + R"("})");
    EXPECT_EQ(r.header("Expect"), std::nullopt);
}

// A reply the service gives and the text the delivery must make of it, "sent" standing for
// success.
struct ReplyCase {
    const char* kind;
    HttpReply reply;
    std::string outcome;
};

// A reply with a bare status and body, for services that answer with plain text or nothing, where
// HttpReply::json would not fit.
HttpReply status(int code, std::string body = {}) {
    HttpReply r;
    r.status = code;
    r.body = std::move(body);
    return r;
}

TEST_F(PushDeliveryTest, RepliesGiveSuccessOrTheirExactError) {
    // The text is 23 characters, three of them control characters, followed by 250 letters: 273 in
    // all. Each control character becomes one space and the result is cut at 200, so 200 - 23 =
    // 177 letters remain. The "errcode -1: " in front is not counted in the 200.
    const std::string long_message = "first line\nsecond\tline\x7f" + std::string(250, 'm');
    const std::string cut_message = "first line second line " + std::string(200 - 23, 'm');
    // For the robot kinds a non-zero number in the kind's own member decides first, even under
    // HTTP 500. If that member is absent, is not a number or is zero, the status decides. So
    // "errcode":"0" as a string passes under 200, and a missing errmsg leaves the text after the
    // colon empty. The other kinds go by the status alone, which is why the "code":200 of BARK is
    // no error.
    const std::vector<ReplyCase> cases = {
        {"DINGTALK", HttpReply::json(R"({"errcode":0,"errmsg":"ok"})"), "sent"},
        {"DINGTALK", HttpReply::json(R"({"errcode":310000,"errmsg":"keywords not in content"})"),
         "errcode 310000: keywords not in content"},
        {"DINGTALK", HttpReply::json(R"({"errmsg":"token is not exist","errcode":300001})"),
         "errcode 300001: token is not exist"},
        {"DINGTALK",
         HttpReply::json(R"({"errcode":-1,"errmsg":)" + kx_model::json::to_text(long_message) + "}"),
         "errcode -1: " + cut_message},
        {"DINGTALK", HttpReply::json(R"({"errcode":40035})"), "errcode 40035: "},
        {"DINGTALK", HttpReply::json(R"({"errcode":"0"})"), "sent"},
        {"DINGTALK", HttpReply::json(R"({"errcode":40035,"errmsg":"x"})", 500), "errcode 40035: x"},
        {"DINGTALK", status(500, "internal error"), "HTTP 500"},
        {"DINGTALK", status(200, "ok"), "sent"},
        {"WECOM", HttpReply::json(R"({"errcode":0,"errmsg":"ok"})"), "sent"},
        {"WECOM",
         HttpReply::json(R"({"errcode":93000,"errmsg":"invalid webhook url, hint: [1700000000_7_ab]"})"),
         "errcode 93000: invalid webhook url, hint: [1700000000_7_ab]"},
        {"FEISHU", HttpReply::json(R"({"code":0,"msg":"success","data":{}})"), "sent"},
        {"FEISHU",
         HttpReply::json(R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour)"
                         R"( from current time","data":{}})"),
         "code 19021: sign match fail or timestamp is not within one hour from current time"},
        // The older reply form has no "code": the status decides.
        {"FEISHU", HttpReply::json(R"({"StatusCode":0,"StatusMessage":"success"})"), "sent"},
        // Only the kind's own member counts.
        {"FEISHU", HttpReply::json(R"({"errcode":5,"errmsg":"not feishu"})"), "sent"},
        {"DINGTALK", HttpReply::json(R"({"code":5,"msg":"not dingtalk"})"), "sent"},
        {"TELEGRAM", HttpReply::json(R"({"ok":true,"result":{"message_id":5}})"), "sent"},
        {"TELEGRAM", HttpReply::json(R"({"ok":false,"error_code":401,"description":"Unauthorized"})", 401),
         "HTTP 401"},
        {"DISCORD", status(204), "sent"},
        {"DISCORD", HttpReply::json(R"({"code":50006,"message":"Cannot send an empty message"})", 400),
         "HTTP 400"},
        {"BARK", HttpReply::json(R"({"code":200,"message":"success","timestamp":1700000000})"), "sent"},
        {"BARK", HttpReply::json(R"({"code":400,"message":"failed to get device token"})", 400), "HTTP 400"},
        {"WEBHOOK", status(200, "accepted"), "sent"},
        {"WEBHOOK", status(500, "boom"), "HTTP 500"},
    };
    for (const auto& c : cases) {
        server.push(c.reply);
        // TELEGRAM needs a token and a chat id where the others need a URL; without them the case
        // would fail before it reached its reply.
        const std::string config = std::string_view(c.kind) == "TELEGRAM"
                                       ? std::string(R"({"botToken":"1:a","chatId":"9"})")
                                       : url_config(hook("/hook?k=v"));
        EXPECT_EQ(outcome(deliver(delivery, channel_record("c", c.kind, config))), c.outcome)
            << c.kind << " " << c.reply.status << " " << c.reply.body;
    }
    // One request for each case: a failed delivery is not tried again.
    EXPECT_EQ(server.request_count(), cases.size());
}

TEST_F(PushDeliveryTest, ReplyBodiesAreReadUpTo64KiBForTheRobotKinds) {
    // Exactly 64 KiB of a JSON object is read; one byte more fails with the client's text.
    std::string fits = R"({"errcode":7,"errmsg":"over","pad":")";
    // The padding fills the body up to the limit. The 2 leaves room for the closing quote and
    // brace, so the text has exactly 65536 bytes and is still a complete object whose errcode can
    // be read.
    fits += std::string(65536 - fits.size() - 2, 'p') + "\"}";
    ASSERT_EQ(fits.size(), 65536u);
    server.push(HttpReply::json(fits));
    EXPECT_EQ(outcome(deliver(delivery, channel_record("d", "DINGTALK", url_config(hook("/r"))))),
              "errcode 7: over");
    // A trailing blank keeps the JSON valid, so at 65537 bytes the size is the only thing left to
    // fail on. The delivery then reports the size and does not fall back to the status 200.
    server.push(HttpReply::json(fits + " "));
    EXPECT_EQ(outcome(deliver(delivery, channel_record("d", "FEISHU", url_config(hook("/r"))))),
              "response body exceeds 65536 bytes");
    // The other kinds keep the status rule whatever the body holds.
    server.push(status(200, std::string(200000, 'z')));
    EXPECT_EQ(outcome(deliver(delivery, channel_record("d", "DISCORD", url_config(hook("/r"))))), "sent");
}

TEST_F(PushDeliveryTest, RedirectsAreFailuresAndNotFollowed) {
    HttpReply moved = status(302);
    // The target lies on the same server, so a followed redirect would show up as a second request
    // in the count below.
    moved.headers.emplace_back("Location", hook("/elsewhere"));
    server.push(moved);
    EXPECT_EQ(outcome(deliver(delivery, channel_record("b", "BARK", url_config(hook("/old"))))), "HTTP 302");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(PushDeliveryTest, SettingsFaultsFailBeforeAnyRequest) {
    struct Case {
        const char* kind;
        const char* config;
        const char* outcome;
    };
    // The cases fix the order of the checks. The document is read first, so SLACK with an empty
    // configuration reports the configuration and not the kind. The kind must match exactly, in
    // case and blanks. For TELEGRAM the token is checked before the chat id. A url that is
    // missing, null or empty is treated as an empty text and gets the URL rule's own message.
    const Case cases[] = {
        {"TELEGRAM", "{}", "Telegram botToken is required"},
        {"TELEGRAM", R"({"botToken":" \n ","chatId":"1"})", "Telegram botToken is required"},
        {"TELEGRAM", R"({"botToken":null,"chatId":null})", "Telegram botToken is required"},
        {"TELEGRAM", R"({"botToken":"1:a"})", "Telegram chatId is required"},
        {"TELEGRAM", R"({"botToken":"1:a","chatId":"   "})", "Telegram chatId is required"},
        {"TELEGRAM", R"({"botToken":"1:a","chatId":7})",
         "Invalid channel config: invalid type: integer `7`, expected a string at line 1 column 28"},
        {"telegram", R"({"botToken":"1:a","chatId":"7"})", "Unsupported notification channel kind: telegram"},
        {"SLACK", R"({"url":"https://hooks.slack.test/x"})", "Unsupported notification channel kind: SLACK"},
        {" BARK", R"({"url":"https://api.day.test/k"})", "Unsupported notification channel kind:  BARK"},
        {"SLACK", "", "Invalid channel config: EOF while parsing a value at line 1 column 0"},
        {"DINGTALK", "{}", "Invalid push URL: relative URL without a base"},
        {"WECOM", R"({"url":null})", "Invalid push URL: relative URL without a base"},
        {"FEISHU", R"({"url":""})", "Invalid push URL: relative URL without a base"},
        {"DISCORD", R"({"url":"http://"})", "Invalid push URL: empty host"},
        {"BARK", R"({"url":"ftp://files.test/k"})", "Push URL must use https:// or http://"},
        {"WEBHOOK", R"({"url":"file:///tmp/hook"})", "Push URL must use https:// or http://"},
        {"WEBHOOK", R"({"url":"https://a.test","url":"https://b.test"})",
         "Invalid channel config: duplicate field `url` at line 1 column 29"},
        {"WEBHOOK", R"({"url":"https://a.test"} trailing)",
         "Invalid channel config: trailing characters at line 1 column 26"},
        {"WEBHOOK", R"(["https://a.test"])",
         "Invalid channel config: invalid length 1, expected struct ChannelConfig with 4 elements at line 1 "
         "column 18"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(deliver(delivery, channel_record("c", c.kind, c.config))), c.outcome)
            << c.kind << " " << c.config;
    }
    // The server is up and would have counted a request, so zero shows that every fault was found
    // before sending.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PushDeliveryTest, TransportFailuresComeBackWithoutTheUrl) {
    // A service that takes the request and never answers: the delivery's time-out ends it.
    PushDelivery quick{server.base_url(), 300ms};
    HttpReply hang;
    hang.hang = true;
    server.push(hang);
    const auto timed_out =
        deliver(quick, channel_record("h", "WEBHOOK", url_config(hook("/slow?key=Hidden1"))));
    ASSERT_FALSE(timed_out);
    // The wording around "timed out" is left open. What matters is that the reason can be
    // recognised and that neither the path nor the key in the query appears, since for these
    // services the URL itself is the credential.
    EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
    EXPECT_EQ(timed_out.error().find("Hidden1"), std::string::npos) << timed_out.error();
    EXPECT_EQ(timed_out.error().find("/slow"), std::string::npos) << timed_out.error();

    // Nobody listening.
    std::string closed_base;
    {
        // The inner block starts a server only to learn a port, then destroys it. The address
        // stays well formed but nobody listens there, so the connection is refused.
        testkit::HttpServer gone;
        closed_base = gone.base_url();
    }
    const auto refused =
        deliver(delivery, channel_record("r", "DINGTALK",
                                         url_config(closed_base + "/robot/send?access_token=Hidden2")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().find("Hidden2"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("/robot"), std::string::npos) << refused.error();

    // A token that cannot stand in a URL path.
    PushDelivery unreachable_telegram{closed_base, 60s};
    const auto malformed =
        deliver(unreachable_telegram,
                channel_record("t", "TELEGRAM", R"({"botToken":"12:Hid den3\u0000x","chatId":"5"})"));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().find("Hid"), std::string::npos) << malformed.error();
}

TEST_F(PushDeliveryTest, RequestsGoThroughTheNetworkProxyInForceWhenTheyAreBuilt) {
    testkit::ConnectProxy proxy;
    proxy.relay_plain_http(true);
    // The fixture built its delivery before this call, and the requests below still use the proxy.
    // The setting is therefore read for each request and not kept from construction.
    ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(proxy.url()));

    // https: the proxy is asked for a tunnel to the service's host; the test proxy's tunnel leads
    // nowhere, so the delivery fails, with neither the path nor the query in its text.
    const auto tunnelled =
        deliver(delivery, channel_record("p", "DINGTALK",
                                         url_config("https://push.invalid/robot/send?access_token=Tunnel9")));
    ASSERT_FALSE(tunnelled);
    EXPECT_EQ(tunnelled.error().find("Tunnel9"), std::string::npos) << tunnelled.error();
    // The delivery can return before the proxy has recorded the request head, so the test waits
    // for it instead of reading at once.
    ASSERT_TRUE(proxy.wait_for_heads(1));
    // rfind with start position 0 can match only at the beginning, so this checks a prefix. The
    // tunnel request names host and port only; the path and its token are not shown to the proxy.
    EXPECT_EQ(proxy.heads().front().rfind("CONNECT push.invalid:443 HTTP/1.1\r\n", 0), 0u)
        << proxy.heads().front();

    // Plain http is relayed by the proxy to the loopback service.
    const std::string relayed_url =
        "http://push.invalid:" + std::to_string(server.port()) + "/hook?key=Relay8";
    EXPECT_EQ(outcome(deliver(delivery, channel_record("p", "WEBHOOK", url_config(relayed_url)))), "sent");
    ASSERT_EQ(proxy.heads().size(), 2u);
    // For plain http the proxy gets the full URL in the request line, whereas the service behind
    // it sees only the path and query.
    EXPECT_EQ(proxy.heads()[1].rfind("POST " + relayed_url + " HTTP/1.1\r\n", 0), 0u) << proxy.heads()[1];
    // Exactly one request: the https delivery before it never reached this server.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests().back().target, "/hook?key=Relay8");

    // Loopback services never go through the proxy; once cleared, the proxy is out of the next delivery,
    // which cannot find the name by itself.
    EXPECT_EQ(outcome(deliver(delivery, channel_record("l", "DISCORD", url_config(hook("/direct"))))),
              "sent");
    ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(std::nullopt));
    // The same URL that worked through the proxy now fails, which shows that the cleared setting
    // applies to the existing delivery at once. The error still must not hold the query.
    const auto direct = deliver(delivery, channel_record("p", "WEBHOOK", url_config(relayed_url)));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().find("Relay8"), std::string::npos) << direct.error();
    // The proxy saw only the tunnel and the relayed request, so the loopback delivery went past
    // it. The server's two requests are the relayed one and the direct one.
    EXPECT_EQ(proxy.heads().size(), 2u);
    EXPECT_EQ(server.request_count(), 2u);
}

} // namespace
} // namespace nuvor_desktop::push_channels
