// Eastmoney charts through the dispatcher, a loopback Eastmoney service and a real database:
// fetch_bars_binary and fetch_earlier_chart_page for SSE:600519 over the China adapter, and a US
// chart over the Eastmoney US source chosen in place of Yahoo in the default registration.

#include <gtest/gtest.h>

#include <cstring>

#include "../../kx-adapters/tests/eastmoney_test_util.hpp"
#include "chart_page_support.hpp"
#include "dispatch_test_support.hpp"
#include "kx_adapters/default_adapters.hpp"
#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/packets.hpp"
#include "nuvor_desktop/chart_commands.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "registered_chart_load.hpp"
#include "testkit/eastmoney_fake.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop {
namespace {

namespace cn = kx_adapters::eastmoney_cn;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using dispatchtest::Pending;
using em_test::sh;
using kx_model::Bar;
using namespace date::literals;

// The bars of a KXB1 block (header, then the time, open, high, low, close and volume columns).
std::vector<Bar> bars_of(std::string_view block) {
    std::uint32_t n = 0;
    std::memcpy(&n, block.data() + 8, 4); // the test host is little-endian
    std::vector<Bar> out(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        double v[6];
        for (int k = 0; k < 6; ++k)
            std::memcpy(&v[k], block.data() + kx_model::kColumnarHeaderBytes + (k * n + i) * 8, 8);
        out[i] = Bar{static_cast<std::int64_t>(v[0]), v[1], v[2], v[3], v[4], v[5]};
    }
    return out;
}

class EastmoneyChartLoad : public ::testing::Test {
protected:
    void SetUp() override {
        fake.set_klines("1.600519", 101, 0, em_test::weekday_rows(2023_y / 6 / 1, 2024_y / 6 / 12));
        auto store = open_startup_storage(dir.path());
        ASSERT_TRUE(store) << store.error();
        HubOptions options;
        options.clock = clock;
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            registry.register_adapter(
                cn::EastMoneyCnAdapter::create({fake.base_url(), fake.base_url(), fake.base_url()}, clock)
                    .value(),
                {{kx_model::Market::Cn, "SSE"}});
        };
        state = AppState::with_sqlite(runtime.executor(), std::move(*store), std::move(options));
        // The provider starts switched off; the user switches it on with its preset address.
        ASSERT_TRUE(state->hub->update_provider_config(
            dh::ProviderConfigChange{std::string(cn::kProviderId), true, std::nullopt, false, std::nullopt}));
        platform.states().manage(state);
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
    testkit::EastmoneyFake fake;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(sh(2024, 6, 12, 10, 2));
    test_support::RecordingPlatform platform;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(EastmoneyChartLoad, ADailyChartAndItsEarlierPageOpenThroughTheDispatcher) {
    const IpcReply first = call(
        "fetch_bars_binary", R"({"symbolId":"CN:SSE:600519","timeframe":"1d","limit":30,"sessionKey":"p"})");
    ASSERT_TRUE(first.ok) << first.body;
    ASSERT_TRUE(first.raw);
    EXPECT_EQ(first.body.substr(0, 4), "KXB1");
    const auto shown = bars_of(first.body);
    ASSERT_EQ(shown.size(), 30u);
    EXPECT_EQ(shown.back().time, sh(2024, 6, 12, 9, 30));
    EXPECT_FALSE(fake.requests(testkit::EastmoneyFake::kKlinePath).empty());

    const IpcReply page =
        call("fetch_earlier_chart_page",
             R"({"symbolId":"CN:SSE:600519","timeframe":"1d","limit":10,"sessionKey":"p"})");
    ASSERT_TRUE(page.ok) << page.body;
    ASSERT_EQ(page.body.substr(0, 4), "KXP1");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(page.body.data()),
                                              page.body.size());
    const auto h = pagetest::header(bytes);
    const auto older = bars_of(page.body.substr(32, h.bars_length));
    ASSERT_EQ(older.size(), 10u);
    EXPECT_LT(older.back().time, shown.front().time);
    // Consecutive weekdays: the page ends on the trading day before the chart's first one.
    EXPECT_LE(shown.front().time - older.back().time, 3 * 86'400'000);

    const IpcReply seconds = call(
        "fetch_bars_binary", R"({"symbolId":"CN:SSE:600519","timeframe":"1s","limit":30,"sessionKey":"q"})");
    EXPECT_FALSE(seconds.ok);
    EXPECT_NE(seconds.body.find("does not support timeframe 1s"), std::string::npos) << seconds.body;
}

// The default registration with the Eastmoney US source at the loopback service; the user
// switches it on and prefers it for US charts.
class EastmoneyUsChartLoad : public chart_load_support::RegisteredChartLoad {
protected:
    void SetUp() override {
        const auto last = date::sys_days(2024_y / 6 / 12);
        fake.set_klines("105.AAPL", 101, 0, em_test::weekday_rows(last - date::days{200}, last));
        // 5-minute rows of 2024-06-12 from 09:35 to 10:30 New York, stamped in Shanghai time.
        std::vector<std::string> fives;
        for (int m = 5; m <= 60; m += 5)
            fives.push_back(
                em_test::row(fmt::format("2024-06-12 {:02}:{:02}", 21 + (30 + m) / 60, (30 + m) % 60),
                             {19000, 19010, 19020, 18990}, 100));
        fake.set_klines("105.AAPL", 5, 0, fives);
        kx_adapters::DefaultAdapters records;
        records.eastmoney_us.hosts = {fake.base_url(), fake.base_url(), fake.base_url()};
        start(std::move(records), em_test::ny(2024, 6, 12, 10, 31));
    }

    testkit::EastmoneyFake fake;
};

TEST_F(EastmoneyUsChartLoad, ChosenForUsChartsItOpensDailyAndFiveMinuteCharts) {
    // Disabled until switched on; then the user prefers it to Yahoo.
    choose_us_source("us-eastmoney", std::nullopt);

    const auto days = aapl_bar_times("1d");
    ASSERT_EQ(days.size(), 30u);
    EXPECT_EQ(days.back(), em_test::ny(2024, 6, 12, 9, 30));

    const auto fives = aapl_bar_times("5m");
    ASSERT_FALSE(fives.empty());
    EXPECT_EQ(fives.front(), em_test::ny(2024, 6, 12, 9, 30));
    for (const auto& r : fake.requests(testkit::EastmoneyFake::kKlinePath))
        EXPECT_EQ(testkit::EastmoneyFake::query_of(r).at("secid"), "105.AAPL");
}

} // namespace
} // namespace nuvor_desktop
