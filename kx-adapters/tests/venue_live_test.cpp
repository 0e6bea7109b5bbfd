// Live venue bars: the official adapter streams native candles from the exchange feed (a
// loopback OKX business stream); a custom endpoint, a key or an aggregated timeframe polls the
// venue's REST candles instead; an unsupported timeframe closes the channel. The Bitget
// futures stream comes from the loopback venue feed, which also refuses an instrument.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/fake_clock.hpp"
#include "testkit/venue_fake.hpp"
#include "testkit/venue_stream_fake.hpp"
#include "testkit/ws_server.hpp"

#include "wait_util.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace venue_live_test {
namespace {

namespace er = kx_adapters::exchange_rest;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using er::Venue;
using kx_model::InternalMarketEvent;
using kx_model::Timeframe;
using testkit::VenueFake;
using namespace std::chrono_literals;

constexpr std::int64_t kMinute = 60'000;
// Rounded down to a full minute and moved 30 s into it: 1,700,000,000,000 has a remainder of
// 20,000, so the minute opens at 1,699,999,980,000 and the clock stands at 1,700,000,010,000. The
// current one-minute bar is therefore half done.
constexpr std::int64_t kNow = 1'700'000'000'000 - 1'700'000'000'000 % kMinute + 30'000;

class VenueLive : public ::testing::Test {
protected:
    // The loopback addresses go in through the stream options rather than with_config, so the
    // adapter still counts as being on its official endpoint and may use the stream.
    std::shared_ptr<er::ExchangeRest> official() {
        er::VenueOptions o;
        o.streams.endpoints.okx_rest = fake.rest_url();
        o.streams.endpoints.okx_business_stream = stream.url("/ws/v5/business");
        o.streams.endpoints.okx_public_stream = stream.url("/ws/v5/public");
        o.streams.clock = clock;
        return er::ExchangeRest::make(Venue::OkxSpot, std::move(o)).value();
    }
    dh::HubResult<dh::SubHandle> subscribe(dh::ProviderAdapter& a, Timeframe tf, dh::EventSender tx) {
        return rt::block_on(runtime, a.subscribe(btc, tf, std::move(tx)));
    }

    // First member, so it is destroyed after the servers and the clock that its tasks may be
    // using.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    VenueFake fake{VenueFake::Dialect::Okx};
    testkit::WsServer stream;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kNow, false);
    kx_model::SymbolId btc = kx_model::SymbolId::make(kx_model::Market::Crypto, "OKX", "BTC-USDT").value();
};

TEST_F(VenueLive, TheOfficialEndpointStreamsNativeCandles) {
    auto a = official();
    auto [tx, rx] = rt::channel<InternalMarketEvent>(16);
    auto handle = subscribe(*a, Timeframe::M1, std::move(tx));
    ASSERT_TRUE(handle) << handle.error().message();
    // The subscription has to reach the server before anything is broadcast; a candle sent earlier
    // could find no subscriber.
    ASSERT_TRUE(stream.wait_for_messages(1));
    EXPECT_EQ(stream.received().front(),
              R"({"args":[{"channel":"candle1m","instId":"BTC-USDT"}],"op":"subscribe"})");
    // Start of the minute the clock is in, so the pushed candle is the current bar and has to
    // arrive as an update, not as a closed bar.
    const std::int64_t open = kNow - kNow % kMinute;
    stream.broadcast(fmt::format(R"({{"arg":{{"channel":"candle1m","instId":"BTC-USDT"}},)"
                                 R"("data":[["{}","1","2","0.5","1.5","3","0","0","0"]]}})",
                                 open));
    auto event = rt::block_on(runtime, rx.recv());
    ASSERT_TRUE(event);
    auto* updated = event->get_if<InternalMarketEvent::BarUpdated>();
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->bar.time, open);
    // The bar can only have come from the stream, because the REST fake saw no request at all.
    EXPECT_TRUE(fake.requests().empty()) << "nothing polled";
}

TEST_F(VenueLive, BitgetFuturesStreamFromTheirFeedAndARefusedInstrumentEndsTheStream) {
    testkit::VenueStreamFake feed;
    const std::int64_t open = kNow - kNow % kMinute;
    // Set before subscribing, since the feed sends it in answer to the subscription. The bar is
    // the previous minute's, with a close of 1.5.
    feed.set_after_subscribe({testkit::WsPush::text(testkit::VenueStreamFake::bitget_candle(
        "USDT-FUTURES", "candle1m", "BTCUSDT", {open - kMinute, 1, 2, 0.5, 1.5, 3}, true))});
    er::VenueOptions o;
    o.streams.endpoints.bitget_rest = fake.rest_url();
    o.streams.endpoints.bitget_stream = feed.url("/v2/ws/public");
    o.streams.clock = clock;
    auto a = er::ExchangeRest::make(Venue::BitgetUsdtFutures, std::move(o)).value();
    const auto usdt =
        kx_model::SymbolId::make(kx_model::Market::Crypto, "BITGET-USDT-FUTURES", "BTCUSDT").value();
    auto [tx, rx] = rt::channel<InternalMarketEvent>(16);
    auto handle = rt::block_on(runtime, a->subscribe(usdt, Timeframe::M1, std::move(tx)));
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(feed.ws().wait_for_messages(1));
    EXPECT_EQ(
        feed.ws().received().front(),
        R"({"args":[{"channel":"candle1m","instId":"BTCUSDT","instType":"USDT-FUTURES"}],"op":"subscribe"})");
    auto first = rt::block_on(runtime, rx.recv());
    ASSERT_TRUE(first);
    // That bar's minute ended 30 s before the clock's time, so it may be reported as an update or
    // as already closed; the test accepts either.
    ASSERT_TRUE(first->get_if<InternalMarketEvent::BarUpdated>() ||
                first->get_if<InternalMarketEvent::BarClosed>());
    feed.ws().broadcast(testkit::VenueStreamFake::bitget_candle("USDT-FUTURES", "candle1m", "BTCUSDT",
                                                                {open, 1, 2, 0.5, 1.7, 3}, false));
    // Events for the older bar may still be queued, so the loop skips everything until an update
    // for the current minute appears. Its close of 1.7 differs from the first bar's 1.5, which
    // shows that the broadcast was read. If the channel closes first, the assertion ends the loop.
    for (;;) {
        auto next = rt::block_on(runtime, rx.recv());
        ASSERT_TRUE(next);
        if (auto* u = next->get_if<InternalMarketEvent::BarUpdated>(); u && u->bar.time == open) {
            EXPECT_EQ(u->bar.close, 1.7);
            break;
        }
    }

    feed.refuse("ETHUSDT");
    const auto eth =
        kx_model::SymbolId::make(kx_model::Market::Crypto, "BITGET-USDT-FUTURES", "ETHUSDT").value();
    auto [tx2, rx2] = rt::channel<InternalMarketEvent>(16);
    auto refused = rt::block_on(runtime, a->subscribe(eth, Timeframe::M1, std::move(tx2)));
    // Subscribing succeeds even for a refused instrument: the refusal arrives later, over the
    // stream, and shows only as the channel closing.
    ASSERT_TRUE(refused) << refused.error().message();
    // The venue's error event ends the stream: no bar comes, the channel closes.
    for (;;) {
        auto next = rt::block_on(runtime, rx2.recv());
        if (!next)
            break;
        EXPECT_FALSE(next->get_if<InternalMarketEvent::BarUpdated>());
    }
}

TEST_F(VenueLive, ACustomEndpointAKeyOrAnAggregatedTimeframePolls) {
    // Nothing in this test moves the clock by hand, so it advances by itself while the adapters
    // poll.
    clock->set_auto_advance(true);
    const std::int64_t open = kNow - kNow % kMinute;
    fake.set_candles("BTC-USDT", "1m", {{open - kMinute, 1, 2, 0.5, 1.5, 3}, {open, 1, 2, 0.5, 1.6, 3}},
                     open);
    // Five-minute candles for the ten-minute case, which is put together from a smaller native
    // timeframe. The open time is rounded down to five minutes: 1,699,999,980,000 becomes
    // 1,699,999,800,000.
    fake.set_candles("BTC-USDT", "5m", {{open - open % (5 * kMinute), 1, 2, 0.5, 1.5, 3}}, open);
    auto a = official();
    // Each case has one reason to poll. The first two change the adapter's configuration and keep
    // a native timeframe; the third keeps the official adapter and changes only the timeframe.
    const struct {
        const char* what;
        dh::AdapterPtr adapter;
        Timeframe tf;
    } cases[] = {
        {"custom endpoint", a->with_config(std::nullopt, fake.rest_url() + "/v5").value(), Timeframe::M1},
        {"key", a->with_config("key", std::nullopt).value(), Timeframe::M1},
        {"aggregated", a, Timeframe::custom(10, kx_model::CustomTimeframeUnit::Minute)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The capability describes the adapter, not the subscription: the official adapter still
        // reports stream support in the aggregated case, although that subscription polls.
        EXPECT_EQ(c.adapter->capabilities().supports_websocket, std::string_view(c.what) == "aggregated");
        // The fake is shared by all cases and keeps its requests, so each case looks for growth
        // over its own starting count.
        const auto before = fake.requests().size();
        auto [tx, rx] = rt::channel<InternalMarketEvent>(16);
        auto handle = subscribe(*c.adapter, c.tf, std::move(tx));
        ASSERT_TRUE(handle) << handle.error().message();
        // Polling runs in the background after subscribe returns, so the request is waited for
        // rather than checked at once.
        EXPECT_TRUE(adapters_test::eventually([&] { return fake.requests().size() > before; }));
    }
    // Checked after the loop, so it covers all three cases: not even the official adapter opened a
    // stream.
    EXPECT_EQ(stream.handshakes().size(), 0u);
}

TEST_F(VenueLive, AnUnsupportedTimeframeClosesTheChannel) {
    er::VenueOptions o;
    o.streams.endpoints.bitget_rest = fake.rest_url();
    auto a = er::ExchangeRest::make(Venue::BitgetSpot, std::move(o)).value();
    auto [tx, rx] = rt::channel<InternalMarketEvent>(4);
    // One-second bars are refused by the call itself, unlike a refused instrument, where the call
    // succeeds and the stream ends later.
    const auto got = rt::block_on(runtime, a->subscribe(btc, Timeframe::S1, std::move(tx)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), dh::DataHubError::unsupported_timeframe("bitget", Timeframe::S1));
    // An empty result means the sender was dropped along with the failed call. Were it still held
    // somewhere, this receive would keep waiting.
    EXPECT_FALSE(rt::block_on(runtime, rx.recv()));
}

} // namespace
} // namespace venue_live_test
