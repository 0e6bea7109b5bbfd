// Crypto venue charts through the dispatcher: the real hub over the OKX and Binance USDⓈ-M
// venue adapters and their loopback fakes on a real database file, loaded with
// fetch_bars_binary and paged back with fetch_earlier_chart_page; and the hub's treatment of
// the venues' empty catalogs.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dispatch_test_support.hpp"
#include "kx_adapters/crypto/exchange_rest/adapter.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/packets.hpp"
#include "nuvor_desktop/chart_commands.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/venue_fake.hpp"

namespace nuvor_desktop {
namespace {

namespace dh = kx_datahub;
namespace er = kx_adapters::exchange_rest;
namespace rt = kx_datahub::rt;
namespace vjson = kx_model::json;
using dispatchtest::Pending;
using kx_model::Bar;
using testkit::VenueFake;

// Times here are in milliseconds. kVenueOpen is found by cutting 1,700,000,000,000 down to a whole
// hour: the remainder is 800,000, which leaves 1,699,999,200,000, or 22:00 UTC.
constexpr std::int64_t kVenueHour = 3'600'000;
constexpr std::int64_t kVenueDay = 24 * kVenueHour;
// 2023-11-14 22:00 UTC and 30 s: the 22:00 hour is forming.
constexpr std::int64_t kVenueOpen = 1'700'000'000'000 - 1'700'000'000'000 % kVenueHour;

// Makes count bars in ascending time, the last one opening exactly at last. With count 3 and an
// hourly step the times are last - 2 h, last - 1 h and last. The price cycles through 37 values
// from 30000 to 30036, so neighbouring bars differ. The subtraction on the unsigned count cannot
// wrap, because i stays below it.
std::vector<Bar> venue_bars(std::int64_t last, std::int64_t step, std::size_t count) {
    std::vector<Bar> out;
    for (std::size_t i = 0; i < count; ++i) {
        const double p = 30000 + static_cast<double>(i % 37);
        out.push_back({last - static_cast<std::int64_t>(count - 1 - i) * step, p, p + 5, p - 5, p + 1, 3});
    }
    return out;
}

// Sets up a full application state whose venue adapters talk to loopback fakes. SetUp fills the
// fakes first, then opens the state, then changes the provider settings through the hub, which
// exists only once the state is open.
class VenueChartCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Both histories are longer than the 300 bars loaded plus the 200 paged back, 2000 hours
        // and 900 days, so older bars remain to be asked for.
        okx.set_candles("BTC-USDT", "1H", venue_bars(kVenueOpen, kVenueHour, 2000), kVenueOpen);
        // kVenueOpen is 22:00, so taking off the remainder of the day moves it back 22 hours to
        // midnight, where a daily bar opens.
        usdm.set_candles("BTCUSDT", "1d", venue_bars(kVenueOpen - kVenueOpen % kVenueDay, kVenueDay, 900));
        // Both Bitget catalogs are empty lists, spot and futures alike. The last test depends on
        // this to show that the hub treats them differently.
        bitget.set_payload("/api/v2/spot/public/symbols", "[]");
        bitget.set_payload("/api/v2/mix/market/contracts", "[]");
        HubOptions options;
        options.clock = clock;
        // The callback captures the fixture and reads the fakes' addresses when it is called, so
        // the fakes must already be constructed. The streams get the same fake clock as the hub.
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            er::VenueOptions o;
            o.streams.endpoints.okx_rest = okx.rest_url();
            o.streams.endpoints.binance_usdm_rest = usdm.rest_url();
            o.streams.endpoints.bitget_rest = bitget.rest_url();
            o.streams.clock = clock;
            for (const er::Venue v : {er::Venue::BinanceUsdm, er::Venue::OkxSpot, er::Venue::BitgetSpot,
                                      er::Venue::BitgetUsdtFutures})
                registry.register_adapter(er::ExchangeRest::make(v, o).value(),
                                          {{kx_model::Market::Crypto, std::string(er::spec(v).exchange)}});
        };
        dispatchtest::open_dispatched_state(dir.path(), runtime, platform, std::move(options), state,
                                            dispatcher);
        for (const char* id : {"okx", "binance-usdm", "bitget", "bitget-usdt"})
            ASSERT_TRUE(state->hub->update_provider_config(
                dh::ProviderConfigChange{id, true, std::nullopt, false, std::nullopt}));
    }
    // Sends a command and blocks until its completion arrives. The parsed arguments are used
    // without a check, so args must be valid JSON.
    IpcReply call(const char* command, const std::string& args) {
        auto pending = std::make_shared<Pending>();
        dispatcher->dispatch_or_reject(
            CommandCall{command, *vjson::parse(args), "main", Pending::completion(pending)});
        return pending->wait();
    }

    // Members are destroyed in reverse order: the dispatcher and the state go first, while the
    // fakes, the runtime and the database directory they use still exist. Keep new members in line
    // with that.
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    VenueFake okx{VenueFake::Dialect::Okx};
    VenueFake usdm{VenueFake::Dialect::BinanceUsdm};
    VenueFake bitget{VenueFake::Dialect::Bitget};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kVenueOpen + 30'000);
    test_support::RecordingPlatform platform;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
};

// Runs the same load and page back for two venues that page differently: OKX takes an "after"
// cursor, Binance futures an "endTime".
TEST_F(VenueChartCommands, OkxAndBinanceFuturesChartsLoadAndPageBack) {
    const struct {
        const char* symbol;
        const char* timeframe;
        VenueFake* fake;
        const char* cursor_key;
    } charts[] = {{"CRYPTO:OKX:BTC-USDT", "1h", &okx, "after"},
                  {"CRYPTO:BINANCE-USDM:BTCUSDT", "1d", &usdm, "endTime"}};
    for (const auto& c : charts) {
        SCOPED_TRACE(c.symbol);
        const std::string args =
            fmt::format(R"({{"symbolId":"{}","timeframe":"{}","limit":300,"sessionKey":"main:{}"}})",
                        c.symbol, c.timeframe, c.symbol);
        const IpcReply loaded = call("fetch_bars_binary", args);
        ASSERT_TRUE(loaded.ok) << loaded.body;
        ASSERT_TRUE(loaded.raw);
        EXPECT_EQ(loaded.body.substr(0, 4), "KXB1");
        // Each bar takes 48 bytes after the header, so 300 bars make 14,400. An exact size shows
        // that the full limit was served.
        ASSERT_EQ(loaded.body.size(), kx_model::kColumnarHeaderBytes + 48 * 300u);
        // The count so far doubles as the index of the first request made after the load, which is
        // how the paging request is picked out below.
        const std::size_t after_load = c.fake->requests().size();
        ASSERT_GE(after_load, 1u);

        // The symbol, timeframe and session key repeat those of the load, so the page continues
        // that chart.
        const IpcReply page =
            call("fetch_earlier_chart_page", fmt::format(R"({{"symbolId":"{}","timeframe":"{}","limit":200,)"
                                                         R"("sessionKey":"main:{}","lookahead":0}})",
                                                         c.symbol, c.timeframe, c.symbol));
        ASSERT_TRUE(page.ok) << page.body;
        ASSERT_TRUE(page.raw);
        EXPECT_EQ(page.body.substr(0, 4), "KXP1");
        // This has to be an ASSERT: it shows that the page went to the venue, and it guards the
        // indexing below.
        ASSERT_GT(c.fake->requests().size(), after_load);
        // The older page was asked with a cursor.
        bool cursor = false;
        for (const auto& [k, v] : VenueFake::query_pairs(c.fake->requests()[after_load].target))
            cursor = cursor || k == c.cursor_key;
        EXPECT_TRUE(cursor) << c.fake->requests()[after_load].target;
    }
}

// Two providers return the same empty list, but only the spot one is an error. An empty futures
// catalog is a valid answer with no symbols.
TEST_F(VenueChartCommands, TheHubRefusesAnEmptySpotCatalogAndTakesAnEmptyFuturesOne) {
    // The search's time limit waits on the clock: it must not pass by itself here.
    clock->set_auto_advance(false);
    // Calls the hub directly, not through the dispatcher, so the hub's own error message can be
    // compared.
    const auto search = [&](const char* id) {
        return rt::block_on(runtime, state->hub->search_provider_symbols(id, "", kx_model::Market::Crypto));
    };
    const auto spot = search("bitget");
    ASSERT_FALSE(spot) << "an empty spot catalog is no catalog";
    EXPECT_EQ(spot.error().message(), "upstream parse error: Instrument directory is empty");
    const auto futures = search("bitget-usdt");
    ASSERT_TRUE(futures) << futures.error().message();
    EXPECT_TRUE(futures->empty());
}

} // namespace
} // namespace nuvor_desktop
