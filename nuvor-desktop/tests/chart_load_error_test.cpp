/*
 * Checks the two values a chart load leaves behind: ChartLoadError when it fails, and BarFetchMeta
 * when it succeeds. Errors are built from a hub error and an explicit back-off, or through a hub
 * whose adapter holds a token bucket limiter; a shared fake clock makes the remaining delay exact.
 * JSON is compared as whole strings, so key order and the spelling of null belong to the contract.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "chart_test_support.hpp"
#include "nuvor_desktop/chart/load_error.hpp"
#include "testkit/fake_clock.hpp"

namespace {

using namespace std::chrono_literals;
using kx_datahub::DataHubError;
using nuvor_desktop::chart::BarFetchMeta;
using nuvor_desktop::chart::ChartLoadError;

TEST(ChartLoadError, HubErrorsMapToCodesAndDelays) {
    struct Case {
        DataHubError error;
        // Matters for rate limiting alone: 5s on a network error still gives 30000, and 1s on a
        // disabled provider gives no delay.
        std::optional<kx_datahub::Duration> backoff;
        const char* code;
        // nullopt expects no delay at all, which the JSON writes as null; it is not the same as a
        // delay of 0.
        std::optional<std::uint64_t> retry;
    };
    // Rate-limited delays round down to whole milliseconds but not below 1: 2999999us gives 2999,
    // while 400us and 0ns both give 1. Without a known back-off the delay falls back to 2000.
    const Case cases[] = {
        {DataHubError::request_timed_out(), std::nullopt, "NETWORK", 30000},
        {DataHubError::network("reset"), 5s, "NETWORK", 30000},
        {DataHubError::rate_limited("yahoo"), 1500ms, "RATE_LIMITED", 1500},
        {DataHubError::rate_limited("yahoo"), 250ms, "RATE_LIMITED", 250},
        {DataHubError::rate_limited("yahoo"), 400us, "RATE_LIMITED", 1},
        {DataHubError::rate_limited("yahoo"), 0ns, "RATE_LIMITED", 1},
        {DataHubError::rate_limited("yahoo"), 2999999us, "RATE_LIMITED", 2999},
        {DataHubError::rate_limited("yahoo"), std::nullopt, "RATE_LIMITED", 2000},
        {DataHubError::provider_disabled("yahoo"), 1s, "SOURCE_DISABLED", std::nullopt},
        {DataHubError::unsupported_timeframe("yahoo", kx_model::Timeframe::S1), std::nullopt, "MARKET_DATA",
         std::nullopt},
        {DataHubError::adapter_not_found("x"), std::nullopt, "MARKET_DATA", std::nullopt},
        {DataHubError::incomplete_history("gap"), std::nullopt, "MARKET_DATA", std::nullopt},
        {DataHubError::storage("disk"), 1s, "MARKET_DATA", std::nullopt},
        {DataHubError::market_unsupported(kx_model::Market::Cn), std::nullopt, "MARKET_DATA", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto e = ChartLoadError::from_hub(c.error, c.backoff);
        EXPECT_EQ(e.code, c.code) << c.error.debug();
        EXPECT_EQ(e.retry_after_ms, c.retry) << c.error.debug();
        // The hub's own text passes through unchanged, whichever code was chosen.
        EXPECT_EQ(e.message, c.error.message());
    }
}

TEST(ChartLoadError, JsonHasCodeMessageAndRetryInOrder) {
    EXPECT_EQ(ChartLoadError::from_hub(DataHubError::request_timed_out(), std::nullopt).to_json(),
              R"({"code":"NETWORK","message":"upstream request timed out","retryAfterMs":30000})");
    EXPECT_EQ(
        ChartLoadError::from_hub(DataHubError::provider_disabled("polygon"), std::nullopt).to_json(),
        R"({"code":"SOURCE_DISABLED","message":"provider 'polygon' is disabled in settings","retryAfterMs":null})");
    EXPECT_EQ(ChartLoadError::load("chart load superseded").to_json(),
              R"({"code":"LOAD","message":"chart load superseded","retryAfterMs":null})");
    // The expected text is a raw string, so its backslashes are real characters: the quote and the
    // newline must leave to_json escaped.
    EXPECT_EQ(ChartLoadError::load("bad \"quote\"\n").to_json(),
              R"({"code":"LOAD","message":"bad \"quote\"\n","retryAfterMs":null})");
}

// The delay of a rate-limited load is the remaining back-off of the provider that serves the
// symbol, as the hub reports it.
TEST(ChartLoadError, RateLimitedAsksTheHubForTheProvidersBackoff) {
    auto clock = std::make_shared<testkit::FakeClock>();
    // Adapter, limiter and hub share one clock, so advancing it shortens the back-off without any
    // waiting.
    auto adapter = std::make_shared<testkit::FakeAdapter>("fake", clock);
    auto limiter = std::make_shared<kx_datahub::TokenBucketLimiter>(10, 5, clock);
    adapter->set_rate_limiter(limiter);
    charttest::HubEnv env(adapter, clock);
    const auto aapl = charttest::sym("US:NASDAQ:AAPL");
    const auto limited = DataHubError::rate_limited("fake");

    // This 2000 is the fallback and happens to equal the two-second block below; the 1500 after
    // the first advance shows that the limiter is really asked.
    EXPECT_EQ(ChartLoadError::market(*env.hub, aapl, limited).retry_after_ms, 2000u); // no back-off running

    limiter->rate_limited(std::nullopt); // blocks for two seconds
    clock->advance(500ms);
    EXPECT_EQ(ChartLoadError::market(*env.hub, aapl, limited).retry_after_ms, 1500u);
    // 500 ms plus 1499.6 ms leaves 0.4 ms of the two seconds, which is raised to 1 so that the
    // retry is not immediate.
    clock->advance(1499600us);
    EXPECT_EQ(ChartLoadError::market(*env.hub, aapl, limited).retry_after_ms, 1u);

    // Other errors never ask.
    EXPECT_EQ(ChartLoadError::market(*env.hub, aapl, DataHubError::parse("x")).retry_after_ms, std::nullopt);
}

TEST(BarFetchMeta, JsonOfACachedCryptoChart) {
    BarFetchMeta meta;
    meta.from_cache = true;
    meta.supports_websocket = true;
    meta.set_source("binance");
    // set_source fills both provider_id and source_key, but the JSON carries the provider id
    // alone.
    EXPECT_EQ(meta.to_json(),
              R"({"extendedVolumeIncomplete":false,"reportedVolumes":[],"sessionBands":[],)"
              R"("supportsExtendedHours":false,"fromCache":true,"deltaPending":false,"cacheNotice":null,)"
              R"("providerId":"binance","supportsWebsocket":true})");
    EXPECT_EQ(meta.source_key, "binance");
}

TEST(BarFetchMeta, ProviderIdStopsAtTheFirstAtSignAndTheRestStaysInTheSourceKey) {
    BarFetchMeta meta;
    meta.set_source("bridge@127.0.0.1@8080");
    EXPECT_EQ(meta.provider_id, "bridge");
    EXPECT_EQ(meta.source_key, "bridge@127.0.0.1@8080");
    // An at sign in first position leaves nothing before it, so the provider id is empty rather
    // than the whole text.
    meta.set_source("@leading");
    EXPECT_EQ(meta.provider_id, "");

    meta.set_source("yahoo");
    meta.extended_volume_incomplete = true;
    meta.delta_pending = true;
    meta.supports_extended_hours = true;
    meta.cache_notice = "cache:12";
    // JSON has no NaN, so the second volume has to come out as null, while 1500.0 keeps its
    // decimal part.
    meta.reported_volumes = {{60000, 1500.0}, {120000, std::numeric_limits<double>::quiet_NaN()}};
    meta.session_bands = {{0, 3, kx_model::SessionKind::Pre}};
    // from_cache and supports_websocket were not set on this object, so they show their default of
    // false.
    EXPECT_EQ(meta.to_json(),
              R"({"extendedVolumeIncomplete":true,"reportedVolumes":[[60000,1500.0],[120000,null]],)"
              R"("sessionBands":[{"startIndex":0,"endIndex":3,"kind":"PRE"}],"supportsExtendedHours":true,)"
              R"("fromCache":false,"deltaPending":true,"cacheNotice":"cache:12","providerId":"yahoo",)"
              R"("supportsWebsocket":false})");
}

} // namespace
