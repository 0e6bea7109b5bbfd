// fetch_plan_chart_bars and fetch_bars_adjusted_cached through the dispatcher: a real database
// file (reopened between steps where the cache must outlive the state), the real hub over
// scripted adapters, and the chart session each load installs.

#include <gtest/gtest.h>

#include <cstring>

#include "chart_test_support.hpp"
#include "dispatch_test_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/packets.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/counting_store.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"
#include "yahoo_chart_support.hpp"

namespace nuvor_desktop::plan_chart_commands_test {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using dispatchtest::Pending;
using kx_model::Bar;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
// 2024-03-01 00:00 UTC.
constexpr std::int64_t kMarch = 1'709'251'200'000;

std::vector<Bar> run_of(std::int64_t start, int n, std::int64_t step, double close = 100.0) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i)
        out.push_back(charttest::flat(start + i * step, close + 0.01 * i));
    return out;
}

std::vector<std::int64_t> times_of(const std::vector<Bar>& bars) {
    std::vector<std::int64_t> out;
    for (const Bar& b : bars)
        out.push_back(b.time);
    return out;
}

// The bar count a KXB1 packet declares.
std::uint32_t count_of(const std::string& packet) {
    std::uint32_t n = 0;
    std::memcpy(&n, packet.data() + 8, 4); // the test host is little-endian
    return n;
}

// A crypto and a US provider, each switched on, over a database that outlives the state: the
// store goes through a counting wrapper so a test can make its reads fail.
class PlanChartCommands : public ::testing::Test {
protected:
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kMarch);
    std::shared_ptr<testkit::FakeAdapter> coins = charttest::adapter("coins", kx_model::Market::Crypto);
    std::shared_ptr<testkit::FakeAdapter> stocks = charttest::adapter("stocks", kx_model::Market::Us);
    std::shared_ptr<testkit::CountingStore> counted;
    std::unique_ptr<test_support::RecordingPlatform> platform;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override { open(); }
    void TearDown() override {
        coins->open_gate(1000);
        stocks->open_gate(1000);
    }

    // Opens the database file anew with a fresh state and dispatcher.
    void open() {
        dispatcher.reset();
        state.reset();
        counted.reset();
        platform = std::make_unique<test_support::RecordingPlatform>();
        auto store = open_startup_storage(dir.path());
        ASSERT_TRUE(store) << store.error();
        counted = std::make_shared<testkit::CountingStore>(std::move(*store));
        HubOptions options;
        options.clock = clock;
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            registry.register_adapter(coins, {{kx_model::Market::Crypto, "BINANCE"}});
            registry.register_adapter(stocks, {{kx_model::Market::Us, "NASDAQ"}});
        };
        state = AppState::with_stores(runtime.executor(), counted, std::move(options));
        platform->states().manage(state);
        dispatcher = std::make_unique<Dispatcher>(platform->view(), nullptr, runtime.executor());
        register_core_commands(*dispatcher);
    }

    IpcReply call(const char* command, const std::string& args) {
        auto pending = std::make_shared<Pending>();
        dispatcher->dispatch_or_reject(
            CommandCall{command, *json::parse(args), "main", Pending::completion(pending)});
        return pending->wait();
    }

    void seed(const std::string& provider, const std::string& symbol, kx_model::Timeframe tf,
              const std::vector<Bar>& bars) {
        ASSERT_TRUE(
            counted->merge_history_page(provider, charttest::sym(symbol), tf, bars, kNoLimit, {}, {}, 0));
    }

    // Every request the adapters saw: bar fetches, older pages and corporate actions.
    int requests() const {
        return coins->fetch_count() + coins->history_count() + coins->action_fetch_count() +
               stocks->fetch_count() + stocks->history_count() + stocks->action_fetch_count();
    }

    std::optional<std::vector<Bar>> session_raw(std::string_view key) {
        auto handle = state->chart_sessions.pane_handle(key);
        if (!handle)
            return std::nullopt;
        std::lock_guard lock((*handle)->mu);
        return (*handle)->session.raw_bars;
    }
    std::optional<chart::BarFetchMeta> session_meta(std::string_view key) {
        auto handle = state->chart_sessions.pane_handle(key);
        if (!handle)
            return std::nullopt;
        std::lock_guard lock((*handle)->mu);
        return (*handle)->session.fetch_meta;
    }
};

TEST_F(PlanChartCommands, ACachedWindowIsToppedUpWithOlderPagesUntilTheWindowIsFullOrAPageIsEmpty) {
    struct Case {
        const char* name;
        const char* code;
        int older; // minutes the provider holds before the cached ones
        std::size_t expected;
    };
    const Case cases[] = {
        {"enough older history: 3800 more arrive", "BTCUSDT", 6000, 5000},
        {"the provider runs out: an empty page ends the top-up", "ETHUSDT", 1000, 2200},
    };
    for (const auto& c : cases) {
        const std::int64_t first_cached = kMarch + c.older * kMinuteMs;
        const auto cached = run_of(first_cached, 1200, kMinuteMs, 200);
        const auto older = run_of(kMarch, c.older, kMinuteMs);
        seed("coins", std::string("CRYPTO:BINANCE:") + c.code, kx_model::Timeframe::M1, cached);
        coins->set_bars(older);
        // Half a minute into the newest cached minute: the tail is current, no delta sync.
        clock->set_utc_ms(cached.back().time + 30'000);

        const IpcReply reply =
            call("fetch_plan_chart_bars", fmt::format(R"({{"symbolId":"CRYPTO:BINANCE:{}","timeframe":"1m",
                                                     "adjustment":"NONE","sessionKey":"main:plan-{}"}})",
                                                      c.code, c.code));
        ASSERT_TRUE(reply.ok) << c.name << ": " << reply.body;
        ASSERT_TRUE(reply.raw) << c.name;
        EXPECT_EQ(count_of(reply.body), c.expected) << c.name;

        // The older pages went out at foreground priority.
        EXPECT_GT(coins->fetch_count() + coins->history_count(), 0) << c.name;
        EXPECT_EQ(coins->last_priority(), dh::RequestPriority::Foreground) << c.name;

        // The session holds the window reread from the cache: the newest minutes, gap-free.
        std::vector<Bar> all = older;
        all.insert(all.end(), cached.begin(), cached.end());
        const std::vector<Bar> expected(all.end() - static_cast<std::ptrdiff_t>(c.expected), all.end());
        const auto raw = session_raw(fmt::format("main:plan-{}", c.code));
        ASSERT_TRUE(raw) << c.name;
        EXPECT_EQ(times_of(*raw), times_of(expected)) << c.name;
    }
}

TEST_F(PlanChartCommands, AWindowTheProviderServedIsNotToppedUp) {
    coins->set_bars(run_of(kMarch, 300, kMinuteMs));
    clock->set_utc_ms(kMarch + 300 * kMinuteMs);
    const IpcReply reply =
        call("fetch_plan_chart_bars", R"({"symbolId":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1m",
                                    "adjustment":"NONE","sessionKey":"plan"})");
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(count_of(reply.body), 300u);
    EXPECT_GE(coins->fetch_count() + coins->history_count(), 1);
    // However few bars arrived, no older page was asked after the provider's answer.
    for (const auto& [request, priority] : coins->history_requests())
        EXPECT_NE(request.limit, 4700u);
}

TEST_F(PlanChartCommands, TheSessionFilterKeepsOneKindAndExtendedHoursAreNeverOffered) {
    const auto days = run_of(kMarch - 10 * kDayMs + 14 * 3'600'000 + 30 * kMinuteMs, 8, kDayMs);
    stocks->set_bars(days);
    clock->set_utc_ms(kMarch + 3 * kDayMs);
    struct Case {
        const char* filter;
        std::uint32_t bars;
    };
    // A day is a regular session: only REGULAR (or no filter) keeps the daily bars.
    const Case cases[] = {{"null", 8}, {R"("REGULAR")", 8}, {R"("PRE")", 0}, {R"("POST")", 0}};
    for (const auto& c : cases) {
        const IpcReply reply =
            call("fetch_plan_chart_bars", fmt::format(R"({{"symbolId":"US:NASDAQ:AAPL","timeframe":"1d",
                                                         "adjustment":"QFQ","sessionKey":"p","filter":{}}})",
                                                      c.filter));
        ASSERT_TRUE(reply.ok) << c.filter << ": " << reply.body;
        EXPECT_EQ(count_of(reply.body), c.bars) << c.filter;
        EXPECT_EQ(reply.body.size(), kx_model::kColumnarHeaderBytes + 48 * c.bars) << c.filter;
        const auto raw = session_raw("p");
        ASSERT_TRUE(raw) << c.filter;
        EXPECT_EQ(raw->size(), c.bars) << c.filter;
        const auto meta = session_meta("p");
        ASSERT_TRUE(meta) << c.filter;
        EXPECT_FALSE(meta->supports_extended_hours) << c.filter;
    }
}

TEST_F(PlanChartCommands, UnreadableArgumentsRejectBeforeAnyLoadBegins) {
    stocks->set_bars(run_of(kMarch - 5 * kDayMs, 3, kDayMs));
    for (const char* args : {
             // sessionKey has no default here
             R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","adjustment":"NONE"})",
             // a symbol of two parts is decoded with the arguments
             R"({"symbolId":"US:NASDAQ","timeframe":"1d","adjustment":"NONE","sessionKey":"p"})",
             R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","sessionKey":"p"})",
             R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","adjustment":"NONE","sessionKey":"p",
                 "filter":"LUNCH"})",
         }) {
        const IpcReply reply = call("fetch_plan_chart_bars", args);
        EXPECT_FALSE(reply.ok) << args;
        // The dispatcher's own rejection is a JSON string, not a ChartLoadError object.
        ASSERT_FALSE(reply.body.empty()) << args;
        EXPECT_EQ(reply.body.front(), '"') << args << " " << reply.body;
    }
    EXPECT_EQ(state->chart_sessions.size(), 0u);
    EXPECT_EQ(requests(), 0);
}

TEST_F(PlanChartCommands, AFailedWarmUpRejectsWithTheChartLoadErrorAndLeavesAnEmptySession) {
    stocks->fail_fetches({dh::DataHubError::network("connection reset")});
    const IpcReply reply = call("fetch_plan_chart_bars", R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d",
                                    "adjustment":"NONE","sessionKey":"p"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, R"({"code":"NETWORK","message":")" +
                              dh::DataHubError::network("connection reset").message() +
                              R"(","retryAfterMs":30000})");
    const auto raw = session_raw("p");
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->empty());
    EXPECT_FALSE(session_meta("p"));
}

TEST_F(PlanChartCommands, TheCachedChartIsBuiltFromTheStoreAloneWithoutARequest) {
    const auto cached = run_of(kMarch, 50, kMinuteMs, 300);
    seed("coins", "CRYPTO:BINANCE:BTCUSDT", kx_model::Timeframe::M1, cached);
    // Long after the newest cached minute: a chart load would sync, this one must not.
    clock->set_utc_ms(kMarch + 30 * kDayMs);
    open();

    struct Case {
        const char* args;
        const char* key;
        std::vector<Bar> expected;
    };
    const Case cases[] = {
        {R"({"symbolId":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1m","limit":3,"adjustment":"NONE"})",
         "main-pane", std::vector<Bar>(cached.end() - 3, cached.end())},
        {R"({"symbolId":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1m","limit":0,"adjustment":"QFQ","sessionKey":"main:p"})",
         "main:p", std::vector<Bar>(cached.end() - 1, cached.end())},
        // Nothing cached: the empty packet, still without a request.
        {R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":100,"adjustment":"QFQ","sessionKey":"e"})",
         "e",
         {}},
    };
    for (const auto& c : cases) {
        const IpcReply reply = call("fetch_bars_adjusted_cached", c.args);
        ASSERT_TRUE(reply.ok) << c.args << ": " << reply.body;
        ASSERT_TRUE(reply.raw) << c.args;
        const auto packet = kx_model::encode_columnar_bars(c.expected);
        EXPECT_EQ(reply.body, std::string(packet->begin(), packet->end())) << c.args;
        const auto raw = session_raw(c.key);
        ASSERT_TRUE(raw) << c.args;
        EXPECT_EQ(times_of(*raw), times_of(c.expected)) << c.args;
        const auto meta = session_meta(c.key);
        ASSERT_TRUE(meta) << c.args;
        EXPECT_FALSE(meta->supports_extended_hours) << c.args;
    }
    EXPECT_EQ(call("fetch_bars_adjusted_cached",
                   R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":1,"adjustment":"NONE"})")
                  .body.size(),
              kx_model::kColumnarHeaderBytes);
    EXPECT_EQ(requests(), 0);
}

TEST_F(PlanChartCommands, CachedChartFailuresRejectWithTheirPlainText) {
    const auto model_error = kx_model::SymbolId::from_str("US:NASDAQ");
    ASSERT_FALSE(model_error);
    const IpcReply bad_symbol =
        call("fetch_bars_adjusted_cached",
             R"({"symbolId":"US:NASDAQ","timeframe":"1d","limit":5,"adjustment":"NONE"})");
    EXPECT_FALSE(bad_symbol.ok);
    EXPECT_EQ(bad_symbol.body, json::to_text(std::string(model_error.error().message())));
    // The load had begun: the key's session was replaced by an empty one.
    EXPECT_TRUE(session_raw("main-pane"));

    counted->fail("load_bars");
    const IpcReply unreadable =
        call("fetch_bars_adjusted_cached",
             R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":5,"adjustment":"NONE"})");
    EXPECT_FALSE(unreadable.ok);
    ASSERT_FALSE(unreadable.body.empty());
    EXPECT_EQ(unreadable.body.rfind(R"("local storage error: )", 0), 0u) << unreadable.body;

    // Arguments the dispatcher cannot read are its own rejection, before any load.
    const std::size_t sessions = state->chart_sessions.size();
    const IpcReply no_limit = call("fetch_bars_adjusted_cached",
                                   R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","adjustment":"NONE"})");
    EXPECT_FALSE(no_limit.ok);
    EXPECT_EQ(no_limit.body.front(), '"');
    EXPECT_EQ(state->chart_sessions.size(), sessions);
    EXPECT_EQ(requests(), 0);
}

// Both commands over the Yahoo adapter and its loopback service: the plan chart loads the daily
// history through the service, and the cached chart then answers the same bars from the store
// without asking the service again.
TEST(PlanChartCommandsYahoo, APlanChartLoadsThroughTheServiceAndTheCachedChartWithoutIt) {
    yahootest::YahooDailyCharts yahoo;
    const auto& rows = yahoo.rows;
    auto& server = yahoo.server;
    const auto call = [&](const char* command, const char* args) { return yahoo.call(command, args); };

    const IpcReply plan = call("fetch_plan_chart_bars", R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d",
                                   "adjustment":"NONE","sessionKey":"main:plan","filter":null})");
    ASSERT_TRUE(plan.ok) << plan.body;
    EXPECT_EQ(count_of(plan.body), rows.size());
    const std::size_t asked = server.requests().size();
    EXPECT_GT(asked, 0u);

    const IpcReply cached =
        call("fetch_bars_adjusted_cached",
             R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":100,"adjustment":"NONE"})");
    ASSERT_TRUE(cached.ok) << cached.body;
    EXPECT_EQ(cached.body, plan.body);
    EXPECT_EQ(server.requests().size(), asked);
}

} // namespace
} // namespace nuvor_desktop::plan_chart_commands_test
