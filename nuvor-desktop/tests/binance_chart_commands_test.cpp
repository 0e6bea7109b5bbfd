// Binance charts through the dispatcher: the real hub over the Binance adapter and the
// loopback Binance fake on a real database file, loaded with fetch_bars_binary, paged back
// with fetch_earlier_chart_page and its prefetch, with indicators from
// compute_chart_indicators, and the chart error of a rate limit.

#include <gtest/gtest.h>

#include <cstring>

#include "dispatch_test_support.hpp"
#include "kx_adapters/crypto/binance_adapter.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/packets.hpp"
#include "nuvor_desktop/chart_commands.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/binance_fake.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace bjson = kx_model::json;
using dispatchtest::Pending;
using kx_model::Bar;
using testkit::BinanceFake;

// Sends JSON commands to a dispatcher and checks both the replies and the requests that reach a
// local fake exchange. The fixture shares one fake clock between hub and adapter and points the
// adapter's REST address at the fake. A test first calls switch_on to enable the provider, then
// uses call, which blocks until the reply arrives. Commands of one chart share a session key,
// which is how the indicator command, sent without a symbol, finds the bars loaded before it.
constexpr std::int64_t kBinMinute = 60'000;
// 2023-11-14 22:00 UTC and 30 s: the 22:00 minute is forming.
constexpr std::int64_t kBinOpen = 1'700'000'000'000 - 1'700'000'000'000 % 3'600'000;
constexpr char kBinSecret[] = "sk-binance-test-secret";

// Bars come out oldest first and the last one opens at kBinOpen, so with a count of 5000 the first
// opens 4,999 minutes earlier. The index stays below count, which keeps the unsigned count - 1 - i
// from wrapping; a count of zero gives an empty list.
std::vector<Bar> binance_minutes(std::size_t count) {
    std::vector<Bar> out;
    for (std::size_t i = 0; i < count; ++i) {
        const double p = 30000 + static_cast<double>(i % 37);
        out.push_back(
            {kBinOpen - static_cast<std::int64_t>(count - 1 - i) * kBinMinute, p, p + 5, p - 5, p + 1, 3});
    }
    return out;
}

class BinanceChartCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fake.set_klines("BTCUSDT", "1m", binance_minutes(5000));
        HubOptions options;
        options.clock = clock;
        // The callback captures the fixture and reads fake and clock through it, so the fixture
        // must be alive when the adapters are registered.
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            kx_adapters::binance::BinanceOptions o;
            o.streams.endpoints.binance_spot_rest = fake.rest_url();
            o.streams.endpoints.binance_spot_stream = "ws://127.0.0.1:1/ws";
            o.streams.clock = clock;
            registry.register_adapter(kx_adapters::binance::BinanceAdapter::make(std::move(o)),
                                      {{kx_model::Market::Crypto, "BINANCE"}});
        };
        // Comes last because it takes the finished options by move. It fills state and dispatcher,
        // which the helpers below dereference without a check.
        dispatchtest::open_dispatched_state(dir.path(), runtime, platform, std::move(options), state,
                                            dispatcher);
    }
    // A failed ASSERT leaves this helper but not the calling test, which then goes on with the
    // provider not switched on.
    void switch_on(std::optional<std::string> key = std::nullopt) {
        ASSERT_TRUE(state->hub->update_provider_config(
            dh::ProviderConfigChange{"binance", true, key, false, std::nullopt}));
    }
    // The parse result is dereferenced unchecked, so args must be valid JSON.
    IpcReply call(const char* command, const std::string& args) {
        auto pending = std::make_shared<Pending>();
        dispatcher->dispatch_or_reject(
            CommandCall{command, *bjson::parse(args), "main", Pending::completion(pending)});
        return pending->wait();
    }

    // Members are destroyed from the bottom up, so dispatcher and state go before the runtime, the
    // fake and the directory that holds the database.
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    BinanceFake fake;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kBinOpen + 30'000);
    test_support::RecordingPlatform platform;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(BinanceChartCommands, LoadPageBackAndComputeIndicators) {
    switch_on();
    const IpcReply loaded =
        call("fetch_bars_binary", R"({"symbolId":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1m",)"
                                  R"("limit":500,"sessionKey":"main:p"})");
    ASSERT_TRUE(loaded.ok) << loaded.body;
    ASSERT_TRUE(loaded.raw);
    EXPECT_EQ(loaded.body.substr(0, 4), "KXB1");
    // 48 bytes for each of the 500 bars, 24,000 in total, follow the header.
    ASSERT_EQ(loaded.body.size(), kx_model::kColumnarHeaderBytes + 48 * 500u);
    // Taken as a baseline, so that the checks below look at paging requests and not at those of
    // the first load.
    const std::size_t after_load = fake.requests().size();
    EXPECT_GE(after_load, 1u);

    // An earlier page, with two pages fetched ahead into the cache.
    const IpcReply page = call("fetch_earlier_chart_page",
                               R"({"symbolId":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1m","limit":500,)"
                               R"("sessionKey":"main:p","lookahead":2})");
    ASSERT_TRUE(page.ok) << page.body;
    ASSERT_TRUE(page.raw);
    EXPECT_EQ(page.body.substr(0, 4), "KXP1");
    // Three more requests are the page itself and the two ahead of it. The prefetch may still be
    // running when the reply is back, hence the polling.
    ASSERT_TRUE(dispatchtest::eventually([&] { return fake.requests().size() >= after_load + 3; }));
    // Every older request ends before the bars the chart holds.
    const std::int64_t oldest_loaded = kBinOpen - 499 * kBinMinute;
    // 500 bars ending at kBinOpen start 499 minutes before it. An endTime equal to that start
    // would fetch a held bar again, so the comparison is strict.
    for (std::size_t i = after_load; i < fake.requests().size(); ++i) {
        const auto end = BinanceFake::query(fake.requests()[i].target, "endTime");
        ASSERT_TRUE(end);
        EXPECT_LT(std::stoll(*end), oldest_loaded);
    }

    const IpcReply indicators =
        call("compute_chart_indicators",
             R"({"sessionKey":"main:p","specs":[{"kind":"EMA","params":{"period":5,"source":"close"}}]})");
    ASSERT_TRUE(indicators.ok) << indicators.body;
    EXPECT_TRUE(indicators.raw);
    EXPECT_EQ(indicators.body.substr(0, 4), "KXI1");
}

TEST_F(BinanceChartCommands, ATeapotWithRetryAfterIsARateLimitedChartError) {
    fake.set_override([](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
        auto reply = testkit::HttpReply::json(R"({"code":-1003})", 418);
        reply.headers.emplace_back("Retry-After", "120");
        return reply;
    });
    switch_on(kBinSecret);
    const IpcReply failed =
        call("fetch_bars_binary", R"({"symbolId":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1m",)"
                                  R"("limit":100,"sessionKey":"main:p"})");
    ASSERT_FALSE(failed.ok);
    auto body = bjson::parse(failed.body);
    ASSERT_TRUE(body) << failed.body;
    EXPECT_EQ(body->find("code")->as_string(), "RATE_LIMITED");
    const auto* retry = body->find("retryAfterMs");
    ASSERT_TRUE(retry && retry->is_number()) << failed.body;
    // Retry-After counts seconds, so 120 becomes at most 120,000 ms; the lower bound leaves room
    // for a wait that has already partly run down.
    EXPECT_GT(retry->as_number(), 110000);
    EXPECT_LE(retry->as_number(), 120000);
    EXPECT_EQ(failed.body.find(kBinSecret), std::string::npos);
    // A single request shows that the refusal was not retried.
    EXPECT_EQ(fake.requests().size(), 1u);
    // The provider's bucket now holds every request until the time asked for.
    const auto held = state->hub->retry_after(kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT").value());
    ASSERT_TRUE(held);
    EXPECT_GT(*held, std::chrono::seconds(110));
    for (const auto& r : fake.requests())
        EXPECT_EQ(r.target.find(kBinSecret), std::string::npos);
}

} // namespace
} // namespace nuvor_desktop
