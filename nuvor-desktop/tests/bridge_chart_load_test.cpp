// The US local bridge in the default registration: the user enables it at the loopback bridge's
// address with a token and prefers it for US charts; a BRIDGE symbol, and a NASDAQ one through
// the bridge as the chosen US source, open through fetch_bars_binary from the bridge, and
// bridge_listing answers with the bridge's own entry. A real database sits between.

#include "registered_chart_load.hpp"
#include "testkit/bridge_fake.hpp"

#include "kx_model/json_value.hpp"

namespace nuvor_desktop::bridge_chart_load {
namespace {

using chart_load_support::bar_times;
using testkit::BridgeFake;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kFirstDay = 1'717'000'000'000 / kDay * kDay; // a UTC midnight in May 2024

class BridgeChartLoad : public chart_load_support::RegisteredChartLoad {
protected:
    void SetUp() override {
        for (std::int64_t i = 0; i < 30; ++i)
            days.push_back(kFirstDay + i * kDay);
        std::vector<kx_model::Bar> bars;
        // Newest first, and the last day twice: the adapter orders them and drops the copy.
        for (auto it = days.rbegin(); it != days.rend(); ++it)
            bars.push_back({*it, 100, 102, 99, 101, 5000});
        bars.push_back(bars.front());
        fake.set(BridgeFake::kBarsPath, BridgeFake::bars_json(bars, BridgeFake::BarForm::Arrays));
        fake.set(BridgeFake::kActionsPath, "[]");
        fake.set(BridgeFake::kSymbolsPath,
                 BridgeFake::symbols_json({BridgeFake::entry("US:BRIDGE:SPXW", "S&P 500 weeklies"),
                                           BridgeFake::entry("US:NASDAQ:SPX", "Not the bridge's"),
                                           BridgeFake::entry("US:BRIDGE:SPX", "S&P 500 on the bridge")}));
        start(kx_adapters::DefaultAdapters{}, days.back() + 2 * kDay);
    }

    std::vector<std::int64_t> days;
    BridgeFake fake;
};

TEST_F(BridgeChartLoad, ChosenForUsChartsTheBridgeServesBarsAndItsListing) {
    // Registered but not yet enabled: it can neither be preferred nor asked for a listing.
    EXPECT_FALSE(call("prefer_chart_source", R"({"market":"US","providerId":"bridge-us"})").ok);
    EXPECT_EQ(call("bridge_listing", R"({"symbol":"US:NASDAQ:SPX"})"),
              IpcReply::reject("provider 'bridge-us' is disabled in settings"));
    EXPECT_TRUE(fake.server().requests().empty());
    const IpcReply enabled =
        call("update_provider_config", R"({"providerId":"bridge-us","enabled":true,"apiKey":"bridge-token",)"
                                       R"("endpointUrl":")" +
                                           fake.base_url() + R"(/"})");
    ASSERT_TRUE(enabled.ok) << enabled.body;
    const IpcReply chosen = call("prefer_chart_source", R"({"market":"US","providerId":"bridge-us"})");
    ASSERT_TRUE(chosen.ok) << chosen.body;

    const IpcReply chart =
        call("fetch_bars_binary",
             R"({"symbolId":"US:BRIDGE:SPX","timeframe":"1d","limit":30,"sessionKey":"bridge"})");
    ASSERT_TRUE(chart.ok) << chart.body;
    ASSERT_TRUE(chart.raw);
    ASSERT_EQ(chart.body.substr(0, 4), "KXB1");
    EXPECT_EQ(bar_times(chart.body), days);

    // The chosen US source also serves the US exchanges.
    const IpcReply nasdaq =
        call("fetch_bars_binary",
             R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":30,"sessionKey":"nasdaq"})");
    ASSERT_TRUE(nasdaq.ok) << nasdaq.body;
    EXPECT_EQ(bar_times(nasdaq.body), days);

    const auto asked = fake.requests(BridgeFake::kBarsPath);
    ASSERT_GE(asked.size(), 2u);
    bool bridge_symbol = false;
    bool nasdaq_symbol = false;
    for (const auto& r : asked) {
        const std::string query = BridgeFake::query_of(r);
        bridge_symbol = bridge_symbol || query.starts_with("symbol=US%3ABRIDGE%3ASPX&timeframe=1d&");
        nasdaq_symbol = nasdaq_symbol || query.starts_with("symbol=US%3ANASDAQ%3AAAPL&timeframe=1d&");
        EXPECT_EQ(r.header("Authorization"), "Bearer bridge-token");
    }
    EXPECT_TRUE(bridge_symbol);
    EXPECT_TRUE(nasdaq_symbol);

    // The listing of a symbol is the bridge's BRIDGE entry of its code.
    const IpcReply listing = call("bridge_listing", R"({"symbol":"US:NASDAQ:SPX"})");
    ASSERT_TRUE(listing.ok) << listing.body;
    const auto entry = kx_model::json::from_text<kx_model::SymbolInfo>(listing.body);
    ASSERT_TRUE(entry) << listing.body;
    EXPECT_EQ(entry->id.canonical(), "US:BRIDGE:SPX");
    EXPECT_EQ(entry->display_name, "S&P 500 on the bridge");
    const auto searched = fake.requests(BridgeFake::kSymbolsPath);
    ASSERT_EQ(searched.size(), 1u);
    EXPECT_EQ(BridgeFake::query_of(searched.front()), "q=SPX&market=US");

    // A code the bridge does not list.
    const IpcReply unknown = call("bridge_listing", R"({"symbol":"US:NASDAQ:QQQ"})");
    EXPECT_EQ(unknown, IpcReply::reject("invalid provider configuration: Unsupported symbol: QQQ"));
}

} // namespace
} // namespace nuvor_desktop::bridge_chart_load
