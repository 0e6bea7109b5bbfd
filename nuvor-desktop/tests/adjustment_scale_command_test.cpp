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

// One member of a reply object, as JSON text; empty when the reply is no object or lacks it.
std::string member(const std::string& reply, std::string_view key) {
    auto value = json::parse(reply);
    if (!value || !value->is_object())
        return {};
    for (const auto& [k, v] : value->as_object())
        if (k == key)
            return json::to_text(v);
    return {};
}

std::string basis_json(double scale) {
    return json::to_text(json::to_value(kx_model::DrawingPriceBasis{scale, 0.0}));
}

TEST_F(AdjustmentScaleCommand, NoScaleForCrypto) {
    for (const char* mode : {"NONE", "QFQ", "HFQ"})
        EXPECT_EQ(ok("CRYPTO:BINANCE:BTCUSDT", mode), "null") << mode;
}

TEST_F(AdjustmentScaleCommand, WithoutStoredActionsEveryBasisIsTheIdentity) {
    struct Case {
        const char* mode;
        const char* extra;
        std::string basis;
    };
    const Case cases[] = {{"NONE", "", "null"},
                          {"NONE", R"(,"sessionKey":"main-pane","asOfUtcMs":1)", "null"},
                          {"QFQ", "", basis_json(1.0)},
                          {"HFQ", "", basis_json(1.0)}};
    for (const auto& c : cases) {
        const std::string reply = ok("US:NASDAQ:AAPL", c.mode, c.extra);
        EXPECT_EQ(member(reply, "basis"), c.basis) << c.mode;
        EXPECT_EQ(member(reply, "forward"), basis_json(1.0)) << c.mode;
        EXPECT_EQ(member(reply, "raw"), R"([{"from":0,"scale":1.0,"offset":0.0}])") << c.mode;
        EXPECT_EQ(member(reply, "forwardQuotes"), "[]") << c.mode;
    }
    EXPECT_EQ(us->fetch_count(), 0);
}

TEST_F(AdjustmentScaleCommand, DatedBasesFromStoredActionsAndDailyBars) {
    const auto symbol = sym("US:NASDAQ:MSFT");
    const auto daily = store_split_history("alpha", symbol);
    const auto actions = *state->sqlite->load_corporate_actions("alpha", symbol);
    const double total = kx_math::compute_total_symbol_qfq_factor(daily, actions);
    const double hfq = total / kx_math::compute_window_qfq_factor(daily, actions);
    ASSERT_NE(total, 1.0);
    // The raw bases: one from the first stored bar and one from the split's bar, whose
    // unadjusted prices are the stable (back-adjusted) ones times the QFQ factor.
    const std::string raw =
        fmt::format(R"([{{"from":{},"scale":{},"offset":0.0}},{{"from":{},"scale":{},"offset":0.0}}])",
                    daily.front().time, json::to_text(json::Value(hfq)), daily[3].time,
                    json::to_text(json::Value(total)));
    struct Case {
        const char* mode;
        std::string basis;
    };
    // The forward basis carries the QFQ factor and the HFQ basis the HFQ factor.
    const Case cases[] = {{"NONE", "null"}, {"QFQ", basis_json(total)}, {"HFQ", basis_json(hfq)}};
    for (const auto& c : cases) {
        const std::string reply = ok("US:NASDAQ:MSFT", c.mode);
        EXPECT_EQ(member(reply, "basis"), c.basis) << c.mode;
        EXPECT_EQ(member(reply, "forward"), basis_json(total)) << c.mode;
        EXPECT_EQ(member(reply, "raw"), raw) << c.mode;
        EXPECT_EQ(member(reply, "through"), std::to_string(daily.back().time)) << c.mode;
        EXPECT_EQ(member(reply, "precision"), "4") << c.mode;
        if (std::string_view(c.mode) == "QFQ")
            goldentest::expect_golden("replies/adjustment_scale_actions.json", reply);
    }
    // The daily bars were stored, so nothing was fetched.
    EXPECT_EQ(us->fetch_count(), 0);
}

TEST_F(AdjustmentScaleCommand, TheChartSessionIsTheWindowOfTheRawBases) {
    // A daily chart on the main pane whose bars straddle a 2:1 split: its QFQ bars halve before
    // the split, and the raw basis changes at the split's bar.
    const auto symbol = sym("US:NASDAQ:AAPL");
    std::vector<Bar> daily;
    for (int d = 0; d < 6; ++d) {
        const double c = d < 3 ? 200.0 : 100.0;
        daily.push_back(Bar{kMar5Cn + d * kDayMs, c, c, c, c, 100.0});
    }
    us->set_bars(daily);
    us->set_actions({CorporateAction{symbol, kMar5Cn + 3 * kDayMs, 0.0, 2.0, 1.0}});
    auto pending = std::make_shared<dispatchtest::Pending>();
    dispatcher->dispatch_or_reject(CommandCall{
        "fetch_bars_binary", *json::parse(R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":6})"),
        "main", dispatchtest::Pending::completion(pending)});
    ASSERT_TRUE(pending->wait().ok);
    ASSERT_TRUE(state->sqlite->replace_actions(
        "alpha", symbol, {CorporateAction{symbol, kMar5Cn + 3 * kDayMs, 0.0, 2.0, 1.0}}, kMar5Cn));

    const std::string none = ok("US:NASDAQ:AAPL", "NONE");
    EXPECT_EQ(
        member(none, "raw"),
        fmt::format(R"([{{"from":{},"scale":1.0,"offset":0.0}},{{"from":{},"scale":0.5,"offset":0.0}}])",
                    daily.front().time, daily[3].time));
    EXPECT_EQ(member(none, "forward"), basis_json(0.5));
    // Another pane has no session: the stored daily bars are the window, with the same split.
    EXPECT_EQ(member(ok("US:NASDAQ:AAPL", "QFQ", R"(,"sessionKey":"main:p2")"), "basis"), basis_json(0.5));
}

TEST_F(AdjustmentScaleCommand, AnUnusableFactorCountsAsOne) {
    // A split so large that the factor underflows the floor of 1e-12 (a NaN one cannot be
    // stored): the scale is one, not a vanishing factor.
    const auto symbol = sym("US:NASDAQ:NVDA");
    store_split_history("alpha", symbol, 1e300);
    EXPECT_EQ(member(ok("US:NASDAQ:NVDA", "QFQ"), "basis"), basis_json(1.0));
    EXPECT_EQ(member(ok("US:NASDAQ:NVDA", "HFQ"), "basis"), basis_json(1.0));
}

TEST_F(AdjustmentScaleCommand, HfqOverADailyReferenceIsTheIdentity) {
    const auto symbol = sym("US:NASDAQ:AMZN");
    us->set_uses_daily_reference(true);
    us->set_daily_reference(std::make_shared<const dh::DailyReference>(
        dh::DailyReference::make({Bar{kMar5Cn, 10, 10, 10, 10, 1}, Bar{kMar5Cn + kDayMs, 10, 10, 10, 10, 1}},
                                 {CorporateAction{symbol, kMar5Cn + kDayMs, 0.0, 2.0, 1.0}})));
    EXPECT_EQ(member(ok("US:NASDAQ:AMZN", "HFQ"), "basis"), basis_json(1.0));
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

TEST_F(AdjustmentScaleCommand, AnAShareWithoutNativeHistoryTakesTheActionPath) {
    // The provider has a native source, but it answers that it keeps no history.
    EXPECT_EQ(member(ok("CN:SSE:600519", "NONE"), "basis"), "null");
    EXPECT_EQ(member(ok("CN:SSE:600519", "QFQ"), "basis"), basis_json(1.0));
    EXPECT_EQ(native->drawing_basis_history_count(), 2);

    // No native source at all.
    const auto symbol = sym("CN:SZSE:000001");
    const auto daily = store_split_history("szplain", symbol);
    const double total = kx_math::compute_total_symbol_qfq_factor(
        daily, *state->sqlite->load_corporate_actions("szplain", symbol));
    EXPECT_EQ(member(ok("CN:SZSE:000001", "QFQ"), "basis"), basis_json(total));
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
