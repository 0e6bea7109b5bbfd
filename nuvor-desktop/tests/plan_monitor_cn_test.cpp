// A-share workers: the first bar of a new trading day reloads the drawings before it is
// evaluated, a forward-adjustment anchor that moves with the new day rebuilds the series instead
// of evaluating, and drawings referred to by a plan are re-based to the provider's native price
// basis, waiting (and retrying) while the provider's history has not reached the bar's day.

#include "kx_datahub/rt/runtime.hpp"
#include "plan_monitor/worker.hpp"
#include "plan_monitor_equity_support.hpp"

namespace nuvor_desktop {
namespace {

using namespace plantest;
namespace rt = kx_datahub::rt;
using kx_model::Bar;
using std::chrono::milliseconds;

constexpr const char* kMoutai = "CN:SSE:600519";
// The day's last minute, 14:59 in Shanghai, half a minute after it opened, and the day's
// opening as a trading day.
constexpr std::int64_t kLastMar5 = kMar5Afternoon + 119 * kMinute;
constexpr std::int64_t kCnNow = kLastMar5 + 30'000;
constexpr std::int64_t kMar5Open = kMar6Open - kDay;

// One hundred one-minute bars closing at 99 up to 14:58 in Shanghai on 5 March.
std::vector<Bar> afternoon() {
    std::vector<Bar> bars;
    for (std::int64_t t = kLastMar5 - 100 * kMinute; t < kLastMar5; t += kMinute)
        bars.push_back(bar(t, 99.0, 99.0));
    return bars;
}

// A horizontal line at `price`, anchored on a history bar; `basis` adds members such as
// "nativeBasis".
kx_model::DrawingObject line(const std::string& id, double price, const std::string& basis = "") {
    return drawing(id, *kx_model::SymbolId::from_str(kMoutai), "HLine",
                   fmt::format(R"([{{"utcMs":{},"price":{}}}])", kLastMar5 - 50 * kMinute, price), basis);
}

kx_model::DrawingBasisHistory native_history(std::int64_t through) {
    kx_model::DrawingBasisHistory h;
    h.through = through;
    h.raw = {{0, {0.5, 0.0}}};
    h.forward = {0.8, 0.1};
    h.precision = 2;
    return h;
}

// Moves the stored drawing to another price without telling any window.
void move_silently(EquityMonitorEnv& env, kx_model::DrawingObject d) {
    const std::uint64_t revision = env.store->load_drawings(env.symbol)->at(0).revision;
    d.revision = revision + 1;
    ASSERT_TRUE(env.store->save_drawing(d, revision, false));
}

// The bar of the first stored signal.
std::int64_t first_signal_bar(EquityMonitorEnv& env) {
    EXPECT_TRUE(eventually([&] { return !env.history().empty(); }))
        << env.status().value_or("-") << " evaluated " << env.evaluated_bar("p1").value_or(-1);
    const auto items = env.history();
    return items.empty() ? -1 : items.back().signal.bar_time;
}

TEST(CnPlanWindow, AForwardAnchorThatMovesWithTheNewDayRebuildsTheSeriesWithoutEvaluatingTheBar) {
    struct Case {
        const char* what;
        bool split_on_mar6;
        std::int64_t first_signal;
    };
    const Case cases[] = {
        {"a split takes effect on 6 March: the day's first bar only rebuilds", true, kMar6Open + kMinute},
        {"no action: the day's first bar is evaluated", false, kMar6Open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EquityMonitorEnv env(kMoutai, kCnNow);
        env.source->set_bars(afternoon());
        std::vector<Bar> daily;
        for (int d = 6; d >= 0; --d)
            daily.push_back(Bar{kMar5Open - d * kDay, 198.0, 198.0, 198.0, 198.0, 1000.0});
        std::vector<kx_model::CorporateAction> actions;
        if (c.split_on_mar6)
            actions.push_back(env.split(kMar6Open, 2.0));
        env.source->set_actions(actions);
        env.serve_reference(daily, actions);
        env.save({.id = "p1", .adjustment = "QFQ"});
        env.start();
        env.push_closed(bar(kLastMar5, 99.0, 99.0));
        ASSERT_TRUE(eventually([&] { return env.evaluated_bar("p1") == kLastMar5; }));
        env.next_morning();
        env.push_closed(bar(kMar6Open, 150.0, 150.0));
        env.push_closed(bar(kMar6Open + kMinute, 150.0, 150.0));
        EXPECT_EQ(first_signal_bar(env), c.first_signal);
    }
}

TEST(CnPlanWindow, TheFirstBarOfANewTradingDayReloadsTheDrawingsBeforeItIsEvaluated) {
    EquityMonitorEnv env(kMoutai, kCnNow);
    env.source->set_bars(afternoon());
    ASSERT_TRUE(env.store->upsert_drawing(line("h1", 200.0)));
    env.save({.id = "p1", .entry_ref = "drawing:h1:main"});
    env.start();
    move_silently(env, line("h1", 100.0));
    // The same day: the run still holds the line at 200.
    env.push_closed(bar(kLastMar5, 99.0, 150.0));
    ASSERT_TRUE(eventually([&] { return env.evaluated_bar("p1") == kLastMar5; }));
    EXPECT_TRUE(env.history().empty());
    // The next day's first bar is measured against the line reloaded at 100.
    env.next_morning();
    env.push_closed(bar(kMar6Open, 150.0, 150.0));
    EXPECT_EQ(first_signal_bar(env), kMar6Open);
}

class CnPlanDrawings : public ::testing::Test {
protected:
    EquityMonitorEnv env{kMoutai, kCnNow, true};

    plan_monitor::DrawingsResult drawings_for_plan(const std::string& entry_ref) {
        const std::string id = "p" + std::to_string(env.stored().size());
        env.save({.id = id, .adjustment = "QFQ", .entry_ref = entry_ref});
        auto plans = env.stored();
        std::erase_if(plans, [&](const kx_storage::PlanRecord& r) { return r.plan.id != id; });
        return rt::block_on(env.runtime, plan_monitor::drawings_for(kLastMar5 - kMinute, env.monitor,
                                                                    plans.at(0).plan.scope, plans));
    }
};

TEST_F(CnPlanDrawings, APlanReferringToAStoredDrawingRebasesEveryDrawingOfTheSymbol) {
    env.native->set_drawing_basis_history(std::optional{native_history(kMar5Open)});
    ASSERT_TRUE(env.store->upsert_drawing(line("h1", 10.0)));
    ASSERT_TRUE(env.store->upsert_drawing(line("h2", 20.0)));
    const auto got = drawings_for_plan("drawing:h1:main");
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    // Raw 10 and 20 stand for back-adjusted 20 and 40; the forward basis shows them as
    // 0.8 * h + 0.1. The unreferenced h2 moves as well.
    const double shown[] = {16.1, 32.1};
    const double stable[] = {20.0, 40.0};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& d = (*got)[i];
        EXPECT_EQ(d.native_basis, (kx_model::DrawingPriceBasis{0.8, 0.1})) << d.id;
        EXPECT_NEAR(d.anchors.at(0).price, shown[i], 1e-9) << d.id;
        EXPECT_NEAR(d.anchors.at(0).hfq_price.value_or(0.0), stable[i], 1e-9) << d.id;
    }
    // The stored drawings are not written.
    EXPECT_EQ(env.store->load_drawings(env.symbol)->at(0).anchors.at(0).price, 10.0);
}

TEST_F(CnPlanDrawings, NoReferenceToAStoredDrawingLeavesThemUnchangedWithoutAskingTheProvider) {
    env.native->set_drawing_basis_history(std::optional{native_history(kMar5Open)});
    ASSERT_TRUE(env.store->upsert_drawing(line("h1", 10.0)));
    for (const char* ref : {"drawing:gone:main", "price:last"}) {
        const auto got = drawings_for_plan(ref);
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->size(), 1u) << ref;
        EXPECT_EQ(got->at(0), env.store->load_drawings(env.symbol)->at(0)) << ref;
    }
    EXPECT_EQ(env.native->drawing_basis_history_count(), 0);
}

TEST_F(CnPlanDrawings, AHistoryNotYetAtTheNewDayEndsTheRunWhichIsRetriedUntilItArrives) {
    env.source->set_bars(afternoon());
    env.native->set_drawing_basis_history(std::optional{native_history(kMar5Open)});
    // Unadjusted, the line keeps its raw price of 12.
    ASSERT_TRUE(env.store->upsert_drawing(line("h1", 12.0)));
    env.save({.id = "p1", .entry_ref = "drawing:h1:main"});
    env.start();
    EXPECT_EQ(env.native->drawing_basis_history_count(), 1);
    env.push_closed(bar(kLastMar5, 12.0, 12.0));
    ASSERT_TRUE(eventually([&] { return env.evaluated_bar("p1") == kLastMar5; }));

    // The new day's first bar asks for a history through 6 March; the provider's still ends on
    // the 5th.
    env.next_morning();
    env.push_closed(bar(kMar6Open, 12.0, 13.0));
    const std::string waiting = "upstream parse error: Waiting for the current A-share drawing price history";
    ASSERT_TRUE(eventually([&] { return env.status() == waiting; }));
    EXPECT_TRUE(env.history().empty());
    EXPECT_EQ(env.native->drawing_basis_history_count(), 2);

    // Once the provider has the day, the run started after the back-off takes the bar again
    // (the provider's bars now hold the 5th's last minute, which the restarted stream checks).
    env.native->set_drawing_basis_history(std::optional{native_history(kMar6Open)});
    auto bars = afternoon();
    bars.push_back(bar(kLastMar5, 12.0, 12.0));
    env.source->set_bars(bars);
    const int subscribes = env.source->subscribe_count();
    ASSERT_TRUE(eventually([&] {
        env.clock->advance(milliseconds(10));
        return env.source->subscribe_count() > subscribes && env.source->active_feeds() >= 1;
    }));
    ASSERT_TRUE(eventually([&] { return env.status() == "WAITING" || env.status() == "LIVE"; }));
    env.push_closed(bar(kMar6Open, 12.0, 13.0));
    EXPECT_EQ(first_signal_bar(env), kMar6Open);
    EXPECT_EQ(env.native->drawing_basis_history_count(), 3);
}

} // namespace
} // namespace nuvor_desktop
