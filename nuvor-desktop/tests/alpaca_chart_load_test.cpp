// A US chart over the Alpaca source through the dispatcher, a loopback Alpaca service and a real
// database: the default registration with Alpaca at the loopback service, switched on with a key
// pair and preferred for US charts, opens daily and five-minute charts with fetch_bars_binary.

#include <gtest/gtest.h>

#include <cstring>

#include "../../kx-adapters/tests/yahoo_test_util.hpp"
#include "dispatch_test_support.hpp"
#include "kx_adapters/default_adapters.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/packets.hpp"
#include "nuvor_desktop/chart_commands.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/alpaca_fake.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop {
namespace alpaca_chart_load {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using dispatchtest::Pending;
using kx_model::Bar;
using testkit::AlpacaFake;
using yahoo_test::ny;

std::string rfc3339(std::int64_t ms) {
    return kx_adapters::alpaca_us::format_rfc3339_seconds(ms).value();
}

// The times of the bars of a KXB1 block (header, then the time column first).
std::vector<std::int64_t> times_of(std::string_view block) {
    std::uint32_t n = 0;
    std::memcpy(&n, block.data() + 8, 4); // the test host is little-endian
    std::vector<std::int64_t> out(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        double t = 0;
        std::memcpy(&t, block.data() + kx_model::kColumnarHeaderBytes + i * 8, 8);
        out[i] = static_cast<std::int64_t>(t);
    }
    return out;
}

class AlpacaChartLoad : public ::testing::Test {
protected:
    void SetUp() override {
        // Weekday daily bars up to 2024-06-12 and five-minute bars of its first hour, newest first.
        std::vector<std::string> days;
        for (date::sys_days day = date::year{2024} / 6 / 12; days.size() < 120; day -= date::days{1}) {
            const date::weekday wd{day};
            const date::year_month_day ymd{day};
            if (wd != date::Saturday && wd != date::Sunday)
                days.push_back(AlpacaFake::bar(
                    rfc3339(ny(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), 0, 0)), 190, 192,
                    189, 191, 5e6));
        }
        fake.set_bars("AAPL", days, "1Day");
        std::vector<std::string> fives;
        for (int m = 55; m >= 0; m -= 5)
            fives.push_back(AlpacaFake::bar(rfc3339(ny(2024, 6, 12, 9, 30) + m * 60'000LL), 190, 190.2, 189.9,
                                            190.1, 100));
        fake.set_bars("AAPL", fives, "5Min");

        auto store = open_startup_storage(dir.path());
        ASSERT_TRUE(store) << store.error();
        kx_adapters::DefaultAdapters records;
        records.alpaca.rest_base = fake.base_url();
        records.alpaca.stream = fake.stream_url();
        HubOptions options;
        options.clock = clock;
        options.register_adapters = [records](dh::AdapterRegistry& registry) {
            kx_adapters::register_default_adapters(registry, records);
        };
        state = AppState::with_sqlite(runtime.executor(), std::move(*store), std::move(options));
        platform.states().manage(state);
        platform.states().manage(std::shared_ptr<Platform>(std::shared_ptr<void>(), &platform));
        dispatcher = std::make_unique<Dispatcher>(platform.view(), nullptr, runtime.executor());
        register_core_commands(*dispatcher);
    }
    IpcReply call(const char* command, const std::string& args) {
        auto pending = std::make_shared<Pending>();
        dispatcher->dispatch_or_reject(
            CommandCall{command, *json::parse(args), "main", Pending::completion(pending)});
        return pending->wait();
    }

    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    AlpacaFake fake;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(ny(2024, 6, 12, 10, 31));
    test_support::RecordingPlatform platform;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(AlpacaChartLoad, ChosenForUsChartsItOpensDailyAndFiveMinuteCharts) {
    EXPECT_FALSE(call("prefer_chart_source", R"({"market":"US","providerId":"us-alpaca"})").ok);
    ASSERT_TRUE(state->hub->update_provider_config(
        dh::ProviderConfigChange{"us-alpaca", true, fake.key_text(), false, std::nullopt}));
    const IpcReply chosen = call("prefer_chart_source", R"({"market":"US","providerId":"us-alpaca"})");
    ASSERT_TRUE(chosen.ok) << chosen.body;

    const IpcReply daily = call(
        "fetch_bars_binary", R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":30,"sessionKey":"d"})");
    ASSERT_TRUE(daily.ok) << daily.body;
    ASSERT_TRUE(daily.raw);
    EXPECT_EQ(daily.body.substr(0, 4), "KXB1");
    const auto days = times_of(daily.body);
    ASSERT_EQ(days.size(), 30u);
    EXPECT_EQ(days.back(), ny(2024, 6, 12, 0, 0));
    EXPECT_TRUE(std::is_sorted(days.begin(), days.end()));

    const IpcReply minutes = call(
        "fetch_bars_binary", R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"5m","limit":30,"sessionKey":"m"})");
    ASSERT_TRUE(minutes.ok) << minutes.body;
    const auto fives = times_of(minutes.body);
    ASSERT_FALSE(fives.empty());
    EXPECT_EQ(fives.front(), ny(2024, 6, 12, 9, 30));
    EXPECT_EQ(fives.back(), ny(2024, 6, 12, 10, 25));

    // Every request carried the pair in its headers and went to Alpaca's bars path.
    const auto sent = fake.requests("/v2/stocks/AAPL/bars");
    ASSERT_FALSE(sent.empty());
    for (const auto& r : sent)
        EXPECT_EQ(r.header("APCA-API-KEY-ID"), fake.key_id());
    EXPECT_EQ(sent.size(), fake.rest().request_count());
}

} // namespace
} // namespace alpaca_chart_load
} // namespace nuvor_desktop
