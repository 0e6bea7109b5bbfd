// The update check against a loopback HTTPS release feed (the tests' CA): every kind of reply,
// the request it sends, failures without the URL, the head that arrived or not, and the network
// proxy; the version reply through the dispatcher as the golden file the interface reads.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dispatch_test_support.hpp"
#include "golden_support.hpp"
#include "kx_adapters/proxy.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/update_commands.hpp"
#include "nuvor_desktop/updater/app_version.hpp"
#include "recording_platform.hpp"
#include "testkit/certs.hpp"
#include "testkit/connect_proxy.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"

namespace nuvor_desktop::updater {
namespace {

namespace rt = kx_datahub::rt;
namespace proxy = kx_adapters::proxy;
using testkit::HttpReply;
using namespace std::chrono_literals;

// This is 2026-01-01T00:00:00 UTC in milliseconds plus 123. The odd 123 ms would show up as a
// wrong checkedAtMs if the check ever rounded its time to whole seconds.
constexpr std::int64_t kNow = 1767225600123;

// The reply wanted whenever the feed gives no usable release: a 404, a draft or a prerelease. The
// fields taken from a release are null or empty, and releaseUrl falls back to the general releases
// page, so the interface still has a link to open.
std::string expected_no_releases() {
    return R"({"status":"no_releases","currentVersion":"0.2.1","latestVersion":null,"releaseName":null,)"
           R"("releaseNotes":null,"publishedAt":null,"releaseUrl":"https://github.com/Ordwyn/Nuvor/releases",)"
           R"("recommendedAsset":null,"assets":[],"checkedAtMs":1767225600123,"os":"linux","arch":"x86_64"})";
}

// Runs the real check against a loopback TLS server. A test queues replies on feed, then calls
// check, which blocks until the outcome is a string. The clock is fixed at kNow, so whole replies
// can be compared as text, including checkedAtMs.
class UpdateCheck : public ::testing::Test {
protected:
    rt::Runtime runtime{{2, 1}};
    testkit::HttpServer feed{testkit::HttpServer::Tls::On};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kNow);

    // The network proxy is set through free functions and so outlives a fixture object. It is
    // cleared before each test and again in TearDown, or the tunnel or the refusal set by the
    // proxy test would carry over into whatever runs next in the same process.
    void SetUp() override { ASSERT_TRUE(proxy::set_network_proxy(std::nullopt)); }
    void TearDown() override { (void)proxy::set_network_proxy(std::nullopt); }

    // Builds the settings for one check. The CA file is what lets the client accept the loopback
    // server's certificate. The 12 s default leaves room for a slow machine, and only the time-out
    // test passes a shorter one.
    UpdateFeed feed_at(std::string base, std::chrono::milliseconds timeout = 12s) {
        UpdateFeed f;
        f.api_base = std::move(base);
        f.ca_file = testkit::test_ca_file();
        f.timing.timeout = timeout;
        f.clock = clock;
        return f;
    }
    // The reply's JSON text, or "error: " and the text.
    std::string check(UpdateFeed f) {
        // Success and failure are folded into one string, so a table row needs a single expected
        // text for either. The "error: " prefix keeps a failure from being mistaken for a reply.
        auto r = rt::block_on(runtime, check_for_updates(std::move(f)));
        return r ? kx_model::json::to_text(*r) : "error: " + r.error();
    }
    std::string check() { return check(feed_at(feed.base_url())); }
};

// Each row queues one reply, runs one check and compares the complete text. The requests are
// examined together after the loop, since they must be the same whatever was answered.
TEST_F(UpdateCheck, AnswersEveryKindOfReply) {
    // The tag is " v0.3.0" with a leading space, while the first row wants latestVersion "0.3.0":
    // both the space and the "v" have to be dropped before versions are compared. The asset named
    // amd64 has to be matched to the arch reported as x86_64 to become the recommended one.
    const std::string full = R"({"tag_name":" v0.3.0","name":"Nuvor 0.3.0","body":"Notes","draft":false,
        "html_url":"https://github.com/Ordwyn/Nuvor/releases/tag/v0.3.0","published_at":"2026-01-01T00:00:00Z",
        "assets":[{"name":"Nuvor_0.3.0_amd64.AppImage","size":42,
                   "browser_download_url":"https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/Nuvor_0.3.0_amd64.AppImage"}]})";
    struct Row {
        HttpReply reply;
        std::string want;
    };
    // The draft and the prerelease carry v9.0.0, far above the current 0.2.1, so only their flags
    // can explain "no_releases". The 301 row must report the status itself and not a connection
    // failure from the Location it names. In the last row the text {"name":"v1"} is 13 characters
    // long, which is where column 13 in the missing-field error comes from.
    const Row rows[] = {
        {HttpReply::json(full),
         R"({"status":"update_available","currentVersion":"0.2.1","latestVersion":"0.3.0","releaseName":"Nuvor 0.3.0",)"
         R"("releaseNotes":"Notes","publishedAt":"2026-01-01T00:00:00Z","releaseUrl":"https://github.com/Ordwyn/Nuvor/releases/tag/v0.3.0",)"
         R"("recommendedAsset":{"name":"Nuvor_0.3.0_amd64.AppImage","downloadUrl":"https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/Nuvor_0.3.0_amd64.AppImage","size":42},)"
         R"("assets":[{"name":"Nuvor_0.3.0_amd64.AppImage","downloadUrl":"https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/Nuvor_0.3.0_amd64.AppImage","size":42}],)"
         R"("checkedAtMs":1767225600123,"os":"linux","arch":"x86_64"})"},
        {HttpReply::json(R"({"tag_name":"v0.2.1"})"),
         R"({"status":"up_to_date","currentVersion":"0.2.1","latestVersion":"0.2.1","releaseName":null,)"
         R"("releaseNotes":null,"publishedAt":null,"releaseUrl":"https://github.com/Ordwyn/Nuvor/releases",)"
         R"("recommendedAsset":null,"assets":[],"checkedAtMs":1767225600123,"os":"linux","arch":"x86_64"})"},
        {HttpReply::json(R"({"tag_name":"v9.0.0","draft":true})"), expected_no_releases()},
        {HttpReply::json(R"({"tag_name":"v9.0.0","prerelease":true})"), expected_no_releases()},
        {HttpReply::json(R"({"message":"Not Found"})", 404), expected_no_releases()},
        {HttpReply::json(R"({"message":"API rate limit exceeded"})", 403),
         "error: GitHub API rate limit reached. Please retry later or open Releases directly."},
        {HttpReply::json("{}", 429),
         "error: GitHub API rate limit reached. Please retry later or open Releases directly."},
        {HttpReply{301, {{"Location", "https://127.0.0.1:1/elsewhere"}}, ""},
         "error: GitHub Releases returned HTTP 301"},
        {HttpReply::json("{}", 500), "error: GitHub Releases returned HTTP 500"},
        {HttpReply{200, {}, ""},
         "error: Failed to parse release metadata: EOF while parsing a value at line 1 column 0"},
        {HttpReply{200, {}, "<html>rate limited</html>"},
         "error: Failed to parse release metadata: expected value at line 1 column 1"},
        {HttpReply::json(R"({"name":"v1"})"),
         "error: Failed to parse release metadata: missing field `tag_name` at line 1 column 13"},
    };
    // A reply is queued just before the check that uses it, which keeps row and answer paired. On
    // a mismatch the status and body are printed to tell which row failed.
    for (const auto& row : rows) {
        feed.push(row.reply);
        EXPECT_EQ(check(), row.want) << row.reply.status << " " << row.reply.body;
    }
    // Twelve rows must have made exactly twelve requests, so an error status such as 403, 429 or
    // 500 is not retried.
    ASSERT_EQ(feed.request_count(), std::size(rows));
    // One GET each, no body, no credentials, the redirect not followed.
    for (const auto& seen : feed.requests()) {
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, "/repos/Ordwyn/Nuvor/releases/latest");
        EXPECT_EQ(seen.header("Accept"), "application/vnd.github+json");
        EXPECT_EQ(seen.header("X-GitHub-Api-Version"), "2022-11-28");
        EXPECT_EQ(seen.header("User-Agent"), "Nuvor/0.2.1");
        EXPECT_FALSE(seen.header("Authorization"));
        EXPECT_TRUE(seen.body.empty());
    }
}

// The same time-out is reported in two ways, depending on whether the response head had arrived.
// The second half covers failures to connect at all. None of these messages may reveal the
// requested path.
TEST_F(UpdateCheck, ATimeOutIsANetworkErrorBeforeTheHeadAndAParseErrorAfterIt) {
    // This reply hangs with no bytes set, so the client times out while still waiting for a head.
    HttpReply silent;
    silent.hang = true;
    HttpReply stalled;
    // Here a complete head goes out first, promising 100 body bytes, and only the 12 bytes of
    // {"tag_name": follow. The head counts as received, and the time-out strikes while the body is
    // being read.
    stalled.hang = true;
    stalled.raw =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"tag_name\":";
    feed.push(silent);
    feed.push(stalled);
    // The shorter limit keeps the two hanging checks quick. The replies are used in the order they
    // were pushed, so the first check must meet the silent one and the second the stalled one.
    const auto quick = feed_at(feed.base_url() + "", 1500ms);
    const std::string before = check(quick);
    // rfind with position 0 matches only at the start, which makes it a prefix test. The rest of
    // the message is library text and is not pinned.
    EXPECT_EQ(before.rfind("error: Network error while checking updates: ", 0), 0u) << before;
    const std::string after = check(quick);
    EXPECT_EQ(after.rfind("error: Failed to parse release metadata: ", 0), 0u) << after;
    // Both messages must still name the cause, "timed out", while leaving out the path and the
    // host, which an HTTP client's error text often includes.
    for (const auto& text : {before, after}) {
        EXPECT_NE(text.find("timed out"), std::string::npos) << text;
        EXPECT_EQ(text.find("/repos"), std::string::npos) << text;
        EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
    }

    // Nobody listening, and a certificate the client does not trust: network errors without the URL.
    std::string closed;
    {
        // The server lives only long enough to give a port that was free a moment ago. The address
        // is copied out before the scope ends and the server is destroyed, leaving nothing to
        // answer there.
        testkit::HttpServer gone(testkit::HttpServer::Tls::On);
        closed = gone.base_url();
    }
    const std::string refused = check(feed_at(closed));
    EXPECT_EQ(refused.rfind("error: Network error while checking updates: ", 0), 0u) << refused;
    EXPECT_EQ(refused.find("/repos"), std::string::npos) << refused;
    auto untrusted = feed_at(feed.base_url());
    // Without the tests' CA the client has no reason to accept the feed's certificate, so the TLS
    // handshake fails although the server is up.
    untrusted.ca_file.reset();
    const std::string tls = check(untrusted);
    EXPECT_EQ(tls.rfind("error: Network error while checking updates: ", 0), 0u) << tls;
    EXPECT_EQ(tls.find("/repos"), std::string::npos) << tls;
}

// The body is valid JSON with a newer version, so only its size can make it fail. The notes alone
// fill kMaxReleaseBody, and the text around them pushes the total past the cap. The failure
// message is cut to 200 characters to keep the output readable.
TEST_F(UpdateCheck, AReplyOverTheBodyCapIsAParseError) {
    feed.push(
        HttpReply::json(R"({"tag_name":"v1.0.0","body":")" + std::string(kMaxReleaseBody, 'x') + "\"}"));
    const std::string text = check();
    EXPECT_EQ(text.rfind("error: Failed to parse release metadata: ", 0), 0u) << text.substr(0, 200);
}

// Three stages share one feed, and its request count tells them apart: 0 after the failed
// handshake, 1 after the tunnelled check, and still 1 after the refusal.
TEST_F(UpdateCheck, GoesThroughTheNetworkProxyAndNeverAroundAnUnusableOne) {
    testkit::ConnectProxy tunnel;
    ASSERT_TRUE(proxy::set_network_proxy(tunnel.url()));
    // Both host names below use the feed's own port, since the tunnel keeps the port and leads to
    // the loopback server.
    const std::string port = std::to_string(feed.port());

    // A host only the proxy can reach: the tunnel leads to the loopback feed, whose certificate
    // does not name api.invalid, so the request fails at the handshake, after the CONNECT.
    const std::string invalid = check(feed_at("https://api.invalid:" + port));
    EXPECT_EQ(invalid.rfind("error: Network error while checking updates: ", 0), 0u) << invalid;
    EXPECT_EQ(invalid.find("/repos"), std::string::npos) << invalid;
    // Waits until the tunnel has recorded a CONNECT before heads()[0] is read; indexing an empty
    // list would be undefined.
    ASSERT_TRUE(tunnel.wait_for_heads(1));
    EXPECT_EQ(tunnel.heads()[0].rfind("CONNECT api.invalid:" + port + " HTTP/1.1\r\n", 0), 0u)
        << tunnel.heads()[0];
    EXPECT_EQ(feed.request_count(), 0u);

    // A name the certificate covers: the whole check runs through the tunnel.
    feed.push(HttpReply::json(R"({"tag_name":"v0.2.1"})"));
    const std::string through = check(feed_at("https://api.nuvor.test:" + port));
    EXPECT_NE(through.find(R"("status":"up_to_date")"), std::string::npos) << through;
    // Two heads after two checks: the second check opened a tunnel of its own.
    ASSERT_EQ(tunnel.heads().size(), 2u);
    EXPECT_EQ(tunnel.heads()[1].rfind("CONNECT api.nuvor.test:" + port + " HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(feed.request_count(), 1u);

    // A stored proxy that cannot be used refuses the request instead of going out directly.
    proxy::refuse_network("The saved network proxy cannot be used");
    // A good reply is queued and the feed can be reached directly, so a check that went around the
    // proxy would succeed here and raise the count to 2.
    feed.push(HttpReply::json(R"({"tag_name":"v0.2.1"})"));
    EXPECT_EQ(check(), "error: Network error while checking updates: The saved network proxy cannot be used");
    EXPECT_EQ(feed.request_count(), 1u);
}

// Pins the version reply in two ways: as literal text, and against the golden file. The dispatcher
// is given a null state, so the command has to answer without one.
TEST(AppVersion, GoldenReplyThroughTheDispatcher) {
    rt::Runtime runtime{{2, 1}};
    test_support::RecordingPlatform platform;
    Dispatcher dispatcher(platform.view(), nullptr, runtime.executor());
    register_update_commands(dispatcher);
    const IpcReply first = dispatchtest::start(dispatcher, "get_app_version", "{}")->wait();
    ASSERT_TRUE(first.ok) << first.body;
    EXPECT_EQ(first.body, R"({"version":"0.2.1","os":"linux","arch":"x86_64",)"
                          R"("repositoryUrl":"https://github.com/Ordwyn/Nuvor",)"
                          R"("releasesUrl":"https://github.com/Ordwyn/Nuvor/releases"})");
    // Asking again must give an identical reply, as nothing in it may depend on the call.
    EXPECT_EQ(dispatchtest::start(dispatcher, "get_app_version", "{}")->wait(), first);
    // Both links pass the trusted-link test, and the version is the update check's.
    EXPECT_TRUE(is_trusted_nuvor_url(app_version_info().repository_url));
    EXPECT_TRUE(is_trusted_nuvor_url(app_version_info().releases_url));
    EXPECT_EQ(app_version_info().version, current_version_text());
    goldentest::expect_golden("replies/app_version.json", first.body);
}

// The whole path from command to feed runs with a null state. This test is outside the fixture, so
// it sets no proxy and counts on none being left behind.
TEST(AppVersion, TheCheckNeedsNoStore) {
    rt::Runtime runtime{{2, 1}};
    testkit::HttpServer feed(testkit::HttpServer::Tls::On);
    feed.push(HttpReply::json("{}", 404));
    test_support::RecordingPlatform platform;
    Dispatcher dispatcher(platform.view(), nullptr, runtime.executor());
    UpdateFeed f;
    f.api_base = feed.base_url();
    f.ca_file = testkit::test_ca_file();
    // Passing the feed here makes the registered command ask the loopback server instead of the
    // public one.
    register_update_commands(dispatcher, f);
    const IpcReply reply = dispatchtest::start(dispatcher, "check_for_updates", "{}")->wait();
    ASSERT_TRUE(reply.ok) << reply.body;
    // Only the start is compared: no fake clock is set on this feed, so checkedAtMs is not a fixed
    // value. The 404 must come back as an ok reply, not as an error.
    EXPECT_EQ(reply.body.rfind(R"({"status":"no_releases","currentVersion":"0.2.1")", 0), 0u) << reply.body;
}

} // namespace
} // namespace nuvor_desktop::updater
