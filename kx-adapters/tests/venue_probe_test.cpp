// The venue adapter's connection probes against loopback services: the server-time request of
// each family on the official endpoint and its failures, the catalog download it times
// elsewhere, and the stream probe (both OKX endpoints, the first failure counts).

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/fake_clock.hpp"
#include "testkit/venue_fake.hpp"
#include "testkit/ws_server.hpp"

#include "venue_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace venue_probe_test {
namespace {

namespace er = kx_adapters::exchange_rest;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using er::Venue;
using testkit::VenueFake;
using Kind = dh::DataHubError::Kind;
using namespace std::chrono_literals;

class VenueProbe : public ::testing::Test {
protected:
    // Every family is pointed at the same server, so the request target is what tells the venues
    // apart.
    std::shared_ptr<er::ExchangeRest> official(Venue v) {
        return er::ExchangeRest::make(v, venue_test::options_at(server.base_url(), clock)).value();
    }
    dh::HubResult<dh::Duration> probe(dh::ProviderAdapter& a) {
        return rt::block_on(runtime, a.connection_latency());
    }
    // Replaces the handler and gives the same reply on every path. Body and status are captured by
    // value because the handler is used long after this call has returned.
    void answer(std::string body, int status = 200) {
        server.set_handler([body, status](const testkit::RecordedRequest&) {
            return testkit::HttpReply::json(body, status);
        });
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer server;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>();
};

TEST_F(VenueProbe, EachFamilyTimesItsServerTimeRequestAndChecksTheValue) {
    // The value may be a string or an integer depending on the family, and a leading plus sign is
    // accepted. Trailing letters, zero, a negative number, a number in exponent form and a missing
    // member are all rejected. For example, 1.7e12 fails although it equals the valid
    // 1700000000000.
    const struct {
        Venue venue;
        std::string body;
        const char* target;
        bool valid;
    } cases[] = {
        {Venue::OkxSwap, R"({"code":"0","msg":"","data":[{"ts":"1700000000000"}]})", "/api/v5/public/time",
         true},
        {Venue::OkxSpot, R"({"code":"0","msg":"","data":[{"ts":"+1700000000000"}]})", "/api/v5/public/time",
         true},
        {Venue::OkxSpot, R"({"code":"0","msg":"","data":[{"ts":"17000x"}]})", "/api/v5/public/time", false},
        {Venue::BitgetUsdcFutures,
         R"({"code":"00000","msg":"success","data":{"serverTime":"1700000000000"}})", "/api/v2/public/time",
         true},
        {Venue::BitgetSpot, R"({"code":"00000","msg":"success","data":{"serverTime":0}})",
         "/api/v2/public/time", false},
        {Venue::BinanceUsdm, R"({"serverTime":1700000000000})", "/fapi/v1/time", true},
        {Venue::BinanceCoinm, R"({"serverTime":-5})", "/dapi/v1/time", false},
        {Venue::BinanceCoinm, R"({"serverTime":1.7e12})", "/dapi/v1/time", false},
        {Venue::BinanceUsdm, R"({})", "/fapi/v1/time", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer(c.body);
        auto a = official(c.venue);
        const auto got = probe(*a);
        // Checked for the rejected bodies too: it shows that the right request went out and that
        // the failure comes from the value in the answer.
        EXPECT_EQ(server.requests().back().target, c.target);
        if (c.valid) {
            EXPECT_TRUE(got) << got.error().message();
        } else {
            ASSERT_FALSE(got);
            // All five rejected bodies give this one error, whether the value is missing,
            // malformed or out of range.
            EXPECT_EQ(got.error(), dh::DataHubError::parse("Invalid market API time response"));
        }
    }
}

TEST_F(VenueProbe, OnTheTimeRequestA418IsAnHttpFailureAndA429ARateLimit) {
    auto a = official(Venue::OkxSpot);
    // A 418 stays an ordinary HTTP failure with the status and its reason in the message; only the
    // 429 below becomes a rate limit. Both bodies are empty, so the status alone decides.
    answer("", 418);
    auto got = probe(*a);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "upstream network error: Market API returned HTTP 418 I'm a teapot");
    answer("", 429);
    got = probe(*a);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), dh::DataHubError::rate_limited("okx"));
}

TEST_F(VenueProbe, AKeyedOrOtherEndpointTimesTheCatalogDownload) {
    auto a = official(Venue::BitgetUsdtFutures);
    // An empty contract list is enough, since the probe only needs the download to succeed and
    // does not ask for any rows.
    answer(VenueFake::envelope("00000", "success", "[]"));
    // Either change alone, a key on the usual endpoint or another endpoint without a key, switches
    // the probe from the time request to the catalog.
    for (const auto& configured : {a->with_config("key", std::nullopt).value(),
                                   a->with_config(std::nullopt, server.base_url() + "/mirror").value()}) {
        const auto got = probe(*configured);
        ASSERT_TRUE(got) << got.error().message();
        const auto target = server.requests().back().target;
        // Searched for rather than compared whole, because the second adapter's base address puts
        // "/mirror" in front of the path.
        EXPECT_NE(target.find("/api/v2/mix/market/contracts?productType=USDT-FUTURES"), std::string::npos)
            << target;
    }
    // A refusal inside the envelope fails the probe as well, and its message carries the venue's
    // name, code and text.
    answer(VenueFake::envelope("40001", "denied", "null"));
    const auto failed = probe(*a->with_config("key", std::nullopt).value());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "upstream network error: BITGET-USDT-FUTURES 40001: denied");
}

TEST_F(VenueProbe, TheOkxStreamProbeNeedsBothEndpoints) {
    // Answers only the exact text "ping" and stays silent on everything else, so a probe that sent
    // another message would get no pong.
    const auto pong = [] {
        testkit::WsScript s;
        s.reply = [](const std::string& m) {
            return m == "ping" ? std::vector<testkit::WsPush>{testkit::WsPush::text("pong")}
                               : std::vector<testkit::WsPush>{};
        };
        return s;
    };
    testkit::WsServer business;
    testkit::WsServer public_stream;
    business.set_script(pong());
    public_stream.set_script(pong());
    er::VenueOptions o;
    o.streams.endpoints.okx_business_stream = business.url("/ws/v5/business");
    o.streams.endpoints.okx_public_stream = public_stream.url("/ws/v5/public");
    // The probe ignores the REST endpoint and key.
    auto a =
        er::ExchangeRest::make(Venue::OkxSwap, o).value()->with_config("key", "http://127.0.0.1:9").value();
    const auto both = rt::block_on(runtime, a->websocket_latency());
    ASSERT_TRUE(both) << both.error().message();
    // One connection to each endpoint: a success that had tried only one of them would be caught
    // here.
    EXPECT_EQ(business.handshakes().size(), 1u);
    EXPECT_EQ(public_stream.handshakes().size(), 1u);

    // The public endpoint now declines the handshake with a 403 while the business one still
    // answers, and that single failure is enough to fail the probe.
    public_stream.set_script({.decline_status = 403});
    const auto one_refused = rt::block_on(runtime, a->websocket_latency());
    ASSERT_FALSE(one_refused);
    EXPECT_EQ(one_refused.error().kind(), Kind::Network);
}

// Each OKX endpoint answers its ping once the test clock has moved on by its own delay: the probe
// reports the slower endpoint's time, whichever answers first.
TEST_F(VenueProbe, TheOkxStreamProbeReportsTheSlowerEndpoint) {
    // The clock is moved inside the reply, before the pong is sent, so the delay lies between ping
    // and pong as the probe measures it and no real time is spent waiting.
    const auto pong_after = [this](std::chrono::milliseconds delay) {
        testkit::WsScript s;
        s.reply = [this, delay](const std::string& m) {
            if (m != "ping")
                return std::vector<testkit::WsPush>{};
            clock->advance(delay);
            return std::vector<testkit::WsPush>{testkit::WsPush::text("pong")};
        };
        return s;
    };
    // The delays are swapped between the rounds, so a probe that always reported the same endpoint
    // would fall below 300 ms in one of them.
    for (const bool business_slower : {true, false}) {
        SCOPED_TRACE(business_slower ? "business slower" : "public slower");
        testkit::WsServer business;
        testkit::WsServer public_stream;
        business.set_script(pong_after(business_slower ? 300ms : 100ms));
        public_stream.set_script(pong_after(business_slower ? 100ms : 300ms));
        // The adapter must share the clock that the replies advance, otherwise it would not see
        // the delays. The REST address only fills the option; this probe does not use it.
        er::VenueOptions o = venue_test::options_at("http://127.0.0.1:9", clock);
        o.streams.endpoints.okx_business_stream = business.url("/ws/v5/business");
        o.streams.endpoints.okx_public_stream = public_stream.url("/ws/v5/public");
        const auto a = er::ExchangeRest::make(Venue::OkxSpot, o).value();
        const auto latency = rt::block_on(runtime, a->websocket_latency());
        ASSERT_TRUE(latency) << latency.error().message();
        // The slower one took its 300 ms, plus the faster one's 100 ms when that fell inside it.
        EXPECT_GE(*latency, 300ms);
        // Both endpoints move the same clock. If the faster pong falls inside the slower
        // measurement, that one reads 300 + 100 = 400 ms, which is the upper bound.
        EXPECT_LE(*latency, 400ms);
    }
}

} // namespace
} // namespace venue_probe_test
