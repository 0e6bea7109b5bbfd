// get_adjustment_scale through the dispatcher: a real database file, the real hub over scripted
// adapters (one US, one crypto, two A-share: one whose price source keeps a native drawing basis
// history and one that does not).

#include <cmath>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chart_test_support.hpp"
#include "dispatch_test_support.hpp"
#include "golden_support.hpp"
#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/adjustment.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop {
namespace {

namespace dh = kx_datahub;
namespace json = kx_model::json;
using charttest::adapter;
using charttest::sym;
using kx_model::Bar;
using kx_model::CorporateAction;
using kx_model::DrawingBasisHistory;
using kx_model::Market;

constexpr std::int64_t kDayMs = 86'400'000;
// 2024-03-05 00:00 in Shanghai.
constexpr std::int64_t kMar5Cn = 1709568000000;

DrawingBasisHistory history_through(std::int64_t through) {
    DrawingBasisHistory h;
    h.through = through;
    h.raw = {{0, {1.0, 0.0}}, {kMar5Cn - 30 * kDayMs, {0.5, 0.25}}};
    h.forward = {0.8, 0.1};
    h.forward_quotes = {{kMar5Cn - kDayMs, {{10.5, 21.0}, {10.51, 21.02}}}};
    h.precision = 2;
    return h;
}

class AdjustmentScaleCommand : public ::testing::Test {
protected:
    testkit::TempDir dir;
    dh::rt::Runtime runtime{{2, 1}};
    std::shared_ptr<testkit::FakeAdapter> us = adapter("alpha", Market::Us);
    std::shared_ptr<testkit::FakeAdapter> crypto = adapter("gamma", Market::Crypto);
    std::shared_ptr<testkit::FakeAdapter> cn = adapter("ashare", Market::Cn);
    std::shared_ptr<testkit::FakeAdapter> native = adapter("ashare-native", Market::Cn);
    std::shared_ptr<testkit::FakeAdapter> cn_plain = adapter("szplain", Market::Cn);
    test_support::RecordingPlatform platform;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override {
        cn->set_price_basis(native);
        HubOptions options;
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            registry.register_adapter(us, {{Market::Us, "NASDAQ"}});
            registry.register_adapter(crypto, {{Market::Crypto, "BINANCE"}});
            registry.register_adapter(cn, {{Market::Cn, "SSE"}});
            registry.register_adapter(cn_plain, {{Market::Cn, "SZSE"}});
        };
        dispatchtest::open_dispatched_state(dir.path(), runtime, platform, std::move(options), state,
                                            dispatcher);
    }

    IpcReply scale(const std::string& symbol, const char* adjustment, const std::string& extra = "") {
        auto pending = std::make_shared<dispatchtest::Pending>();
        const std::string args = fmt::format(R"({{"symbolId":"{}","timeframe":"1d","adjustment":"{}"{}}})",
                                             symbol, adjustment, extra);
        dispatcher->dispatch_or_reject(CommandCall{"get_adjustment_scale", *json::parse(args), "main",
                                                   dispatchtest::Pending::completion(pending)});
        return pending->wait();
    }
    std::string ok(const std::string& symbol, const char* adjustment, const std::string& extra = "") {
        const IpcReply r = scale(symbol, adjustment, extra);
        EXPECT_TRUE(r.ok) << r.body;
        return r.body;
    }
    std::string failure(const std::string& symbol, const char* adjustment, const std::string& extra = "") {
        const IpcReply r = scale(symbol, adjustment, extra);
        EXPECT_FALSE(r.ok) << r.body;
        auto text = json::parse(r.body);
        return text && text->is_string() ? text->as_string() : r.body;
    }
    // Daily bars and one 2-for-1 split in the middle of them, stored for `provider`.
    std::vector<Bar> store_split_history(const char* provider, const kx_model::SymbolId& symbol,
                                         double numerator = 2.0) {
        std::vector<Bar> daily;
        for (int d = 0; d < 6; ++d)
            daily.push_back(Bar{kMar5Cn + d * kDayMs, 20.0, 20.0, 20.0, 20.0, 100.0});
        EXPECT_TRUE(state->sqlite->upsert_bars(provider, symbol, kx_model::Timeframe::D1, daily));
        EXPECT_TRUE(state->sqlite->replace_actions(
            provider, symbol, {CorporateAction{symbol, kMar5Cn + 3 * kDayMs, 0.0, numerator, 1.0}}, kMar5Cn));
        return daily;
    }
};

TEST_F(AdjustmentScaleCommand, NoScaleForCryptoOrAnUnadjustedChart) {
    for (const char* mode : {"NONE", "QFQ", "HFQ"})
        EXPECT_EQ(ok("CRYPTO:BINANCE:BTCUSDT", mode), "null") << mode;
    EXPECT_EQ(ok("US:NASDAQ:AAPL", "NONE"), "null");
    EXPECT_EQ(ok("US:NASDAQ:AAPL", "NONE", R"(,"sessionKey":"main-pane","asOfUtcMs":1)"), "null");
}

TEST_F(AdjustmentScaleCommand, FactorFromStoredActionsAndDailyBars) {
    // Without stored actions the factor is one.
    EXPECT_EQ(ok("US:NASDAQ:AAPL", "QFQ"), "1.0");
    EXPECT_EQ(ok("US:NASDAQ:AAPL", "HFQ"), "1.0");

    const auto symbol = sym("US:NASDAQ:MSFT");
    const auto daily = store_split_history("alpha", symbol);
    const auto actions = *state->sqlite->load_corporate_actions("alpha", symbol);
    const double total = kx_math::compute_total_symbol_qfq_factor(daily, actions);
    ASSERT_NE(total, 1.0);
    EXPECT_EQ(ok("US:NASDAQ:MSFT", "QFQ"), json::to_text(json::Value(total)));
    // HFQ divides by the factor of the window, here the stored daily bars themselves.
    EXPECT_EQ(ok("US:NASDAQ:MSFT", "HFQ"),
              json::to_text(json::Value(total / kx_math::compute_window_qfq_factor(daily, actions))));
    // The daily bars were stored, so nothing was fetched.
    EXPECT_EQ(us->fetch_count(), 0);
}

TEST_F(AdjustmentScaleCommand, AnUnusableFactorCountsAsOne) {
    // A split so large that the factor underflows the floor of 1e-12 (a NaN one cannot be
    // stored): the scale is one, not a vanishing factor.
    const auto symbol = sym("US:NASDAQ:NVDA");
    store_split_history("alpha", symbol, 1e300);
    EXPECT_EQ(ok("US:NASDAQ:NVDA", "QFQ"), "1.0");
    EXPECT_EQ(ok("US:NASDAQ:NVDA", "HFQ"), "1.0");
}

TEST_F(AdjustmentScaleCommand, HfqOverADailyReferenceIsOne) {
    const auto symbol = sym("US:NASDAQ:AMZN");
    us->set_uses_daily_reference(true);
    us->set_daily_reference(std::make_shared<const dh::DailyReference>(
        dh::DailyReference::make({Bar{kMar5Cn, 10, 10, 10, 10, 1}, Bar{kMar5Cn + kDayMs, 10, 10, 10, 10, 1}},
                                 {CorporateAction{symbol, kMar5Cn + kDayMs, 0.0, 2.0, 1.0}})));
    EXPECT_EQ(ok("US:NASDAQ:AMZN", "HFQ"), "1.0");
}

TEST_F(AdjustmentScaleCommand, NativeScaleIsFetchedOnceThenServedFromTheStore) {
    native->set_drawing_basis_history(std::optional(history_through(kMar5Cn + 2 * kDayMs)));
    const std::string qfq = ok("CN:SSE:600000", "QFQ");
    goldentest::expect_golden("replies/adjustment_scale_native.json", qfq);
    auto reply = json::parse(qfq);
    ASSERT_TRUE(reply && reply->is_object());
    const auto& members = reply->as_object();
    ASSERT_EQ(members.size(), 6u);
    EXPECT_EQ(members[1].first, "basis");
    EXPECT_EQ(json::to_text(members[1].second), json::to_text(members[2].second)); // the forward basis
    EXPECT_EQ(native->drawing_basis_history_count(), 1);

    const auto stored = state->sqlite->load_drawing_basis_history("ashare-native", sym("CN:SSE:600000"));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, history_through(kMar5Cn + 2 * kDayMs));

    // HFQ, NONE and an as-of time on a covered day come from the store.
    EXPECT_NE(ok("CN:SSE:600000", "HFQ").find(R"("basis":{"scale":1.0,"offset":0.0})"), std::string::npos);
    EXPECT_NE(ok("CN:SSE:600000", "NONE").find(R"("basis":null)"), std::string::npos);
    EXPECT_EQ(ok("CN:SSE:600000", "NONE", fmt::format(R"(,"asOfUtcMs":{})", kMar5Cn + 3600000)).substr(0, 10),
              R"({"through")");
    EXPECT_EQ(native->drawing_basis_history_count(), 1);
}

TEST_F(AdjustmentScaleCommand, NativeHistoryFailures) {
    // A history that ends before the as-of day is refused and not stored.
    native->set_drawing_basis_history(std::optional(history_through(kMar5Cn)));
    const std::string later = fmt::format(R"(,"asOfUtcMs":{})", kMar5Cn + 2 * kDayMs + 3600000);
    EXPECT_EQ(failure("CN:SSE:600000", "QFQ", later),
              "upstream parse error: Waiting for the current A-share drawing price history");
    EXPECT_EQ(*state->sqlite->load_drawing_basis_history("ashare-native", sym("CN:SSE:600000")),
              std::nullopt);

    auto no_raw = history_through(kMar5Cn + 5 * kDayMs);
    no_raw.raw.clear();
    native->set_drawing_basis_history(std::optional(no_raw));
    EXPECT_EQ(failure("CN:SSE:600000", "QFQ", later),
              "upstream parse error: Missing native drawing price history");

    native->set_drawing_basis_history(dh::hub_error(dh::DataHubError::network("connection reset")));
    EXPECT_EQ(failure("CN:SSE:600001", "HFQ"), dh::DataHubError::network("connection reset").message());

    EXPECT_EQ(failure("CN:SSE", "QFQ"), kx_model::SymbolId::from_str("CN:SSE").error().message());
}

TEST_F(AdjustmentScaleCommand, AnAShareWithoutNativeHistoryTakesTheFactorPath) {
    // The provider has a native source, but it answers that it keeps no history.
    EXPECT_EQ(ok("CN:SSE:600519", "NONE"), "null");
    EXPECT_EQ(ok("CN:SSE:600519", "QFQ"), "1.0");
    EXPECT_EQ(native->drawing_basis_history_count(), 2);

    // No native source at all.
    const auto symbol = sym("CN:SZSE:000001");
    const auto daily = store_split_history("szplain", symbol);
    const double total = kx_math::compute_total_symbol_qfq_factor(
        daily, *state->sqlite->load_corporate_actions("szplain", symbol));
    EXPECT_EQ(ok("CN:SZSE:000001", "QFQ"), json::to_text(json::Value(total)));
}

TEST_F(AdjustmentScaleCommand, TheMainPaneSessionGivesTheAsOfTime) {
    // A daily chart of the A-share on the main pane whose last bar is after the stored history.
    std::vector<Bar> daily;
    for (int d = 0; d < 5; ++d)
        daily.push_back(Bar{kMar5Cn + 9 * 3600000 + d * kDayMs, 10, 10, 10, 10, 100});
    cn->set_bars(daily);
    native->set_drawing_basis_history(std::optional(history_through(kMar5Cn + kDayMs)));
    auto pending = std::make_shared<dispatchtest::Pending>();
    dispatcher->dispatch_or_reject(CommandCall{
        "fetch_bars_binary", *json::parse(R"({"symbolId":"CN:SSE:600000","timeframe":"1d","limit":5})"),
        "main", dispatchtest::Pending::completion(pending)});
    const IpcReply loaded = pending->wait();
    ASSERT_TRUE(loaded.ok) << loaded.body;

    // Another pane has no session: no as-of time, so the history is taken as it is.
    EXPECT_EQ(ok("CN:SSE:600000", "QFQ", R"(,"sessionKey":"main:p2")").substr(0, 10), R"({"through")");
    // The main pane's last raw bar lies on a later day than the history covers.
    EXPECT_EQ(failure("CN:SSE:600000", "QFQ"),
              "upstream parse error: Waiting for the current A-share drawing price history");
    EXPECT_EQ(native->drawing_basis_history_count(), 2);
}

TEST_F(AdjustmentScaleCommand, ConcurrentAsksFetchTheNativeHistoryOnce) {
    native->set_drawing_basis_history(std::optional(history_through(kMar5Cn + 2 * kDayMs)));
    native->close_gate();
    std::vector<std::shared_ptr<dispatchtest::Pending>> pending;
    for (const char* mode : {"QFQ", "HFQ", "NONE"}) {
        pending.push_back(std::make_shared<dispatchtest::Pending>());
        const std::string args =
            fmt::format(R"({{"symbolId":"CN:SSE:600000","timeframe":"1d","adjustment":"{}"}})", mode);
        dispatcher->dispatch_or_reject(CommandCall{"get_adjustment_scale", *json::parse(args), "main",
                                                   dispatchtest::Pending::completion(pending.back())});
    }
    // One ask fetches while the others wait for the symbol's lock, then read what it stored.
    ASSERT_TRUE(dispatchtest::eventually([&] { return native->drawing_basis_history_count() >= 1; }));
    native->open_gate(3);
    for (const auto& p : pending) {
        const IpcReply r = p->wait();
        EXPECT_TRUE(r.ok) << r.body;
    }
    EXPECT_EQ(native->drawing_basis_history_count(), 1);
}

} // namespace
} // namespace nuvor_desktop
