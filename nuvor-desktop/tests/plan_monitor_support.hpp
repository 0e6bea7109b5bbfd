#pragma once

// The plan monitor over a real hub with a scripted adapter and a real database file: plans to
// store, a peer that looks into the worker registry, and waits on state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../testing/plan_crash_feed.hpp"
#include "chart_test_support.hpp"
#include "kx_model/json.hpp"
#include "kx_rules/trade_plan.hpp"
#include "nuvor_desktop/plan_monitor/monitor.hpp"
#include "nuvor_desktop/sync_bus.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/patience.hpp"

namespace nuvor_desktop {

// Looks into the registry of a monitor.
struct PlanMonitorPeer {
    static std::vector<std::string> keys(const PlanMonitor& m) {
        std::lock_guard lock(m.workers_mu_);
        std::vector<std::string> out;
        for (const auto& [k, w] : m.workers_)
            out.push_back(k);
        std::sort(out.begin(), out.end());
        return out;
    }
    // A receiver of the worker's plan list, to see whether a reconciliation woke it.
    static std::optional<kx_datahub::rt::WatchReceiver<PlanList>> probe(const PlanMonitor& m,
                                                                        const std::string& key) {
        std::lock_guard lock(m.workers_mu_);
        const auto it = m.workers_.find(key);
        if (it == m.workers_.end())
            return std::nullopt;
        return it->second.plans.subscribe();
    }
    static std::size_t receivers(const PlanMonitor& m, const std::string& key) {
        std::lock_guard lock(m.workers_mu_);
        const auto it = m.workers_.find(key);
        return it == m.workers_.end() ? 0 : it->second.plans.receiver_count();
    }
};

} // namespace nuvor_desktop

namespace plantest {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& f) {
    const auto until = std::chrono::steady_clock::now() + testkit::kPatience;
    while (!f()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct PlanSpec {
    std::string id = "p1";
    std::string symbol = "US:NASDAQ:AAPL";
    std::string timeframe = "1m";
    std::string adjustment = "NONE";
    std::optional<std::string> session;
    std::string mode = "ON_BAR_CLOSE";
    double entry = 100.0;
    bool enabled = true;
    // none: the plan completes at its entry
    std::optional<double> stop_loss = 90.0;
    // The entry compares the last price with this value instead of `entry`.
    std::optional<std::string> entry_ref;
};

// A long plan that enters when the last price is above `entry`, with a stop-loss and no other exit.
inline kx_rules::TradePlan plan(const PlanSpec& s) {
    const std::string session = s.session ? fmt::format(",\"session\":\"{}\"", *s.session) : "";
    const std::string text = fmt::format(
        R"({{"id":"{}","name":"Plan {}","enabled":{},"scope":{{"symbol":"{}","timeframe":"{}","adjustment":"{}"{}}},)"
        R"("side":"LONG","evaluationMode":"{}","exitMode":"SAMPLED_PRICE","triggerPolicy":{{"repeat":"ONCE"}},)"
        R"("logic":{{"type":"GT","left":{{"ref":"price:last"}},"right":{},"toleranceAbs":0.0,)"
        R"("tolerancePct":0.0}},"initialQty":1.0,"scaleIns":[],"stopLoss":{},"takeProfits":[],"sound":"default"}})",
        s.id, s.id, s.enabled, s.symbol, s.timeframe, s.adjustment, session, s.mode,
        s.entry_ref ? fmt::format(R"({{"ref":"{}"}})", *s.entry_ref)
                    : fmt::format(R"({{"value":{}}})", s.entry),
        s.stop_loss ? fmt::format(R"({{"value":{}}})", *s.stop_loss) : std::string("null"));
    auto p = kx_model::json::from_text<kx_rules::TradePlan>(text);
    EXPECT_TRUE(p) << text;
    return *p;
}

} // namespace plantest

namespace plantest {

// 2023-11-14 22:13:50 UTC, and the start of its minute: the bar that is forming "now".
inline constexpr std::int64_t kNow = 1'700'000'030'000;
inline constexpr std::int64_t kMinute = 60'000;
inline constexpr std::int64_t kCurrentBar = 1'699'999'980'000;

inline kx_model::Bar bar(std::int64_t time, double open, double close, double volume = 10.0) {
    return kx_model::Bar{time, open, std::max(open, close), std::min(open, close), close, volume};
}

// A monitor over a hub whose scripted crypto adapter serves BINANCE, on a database file, with a
// clock the test moves by hand; the announced signals are recorded.
struct MonitorEnv {
    testkit::TempDir dir;
    std::shared_ptr<kx_storage::SqliteStore> store =
        *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 2}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kNow, false);
    std::shared_ptr<testkit::FakeAdapter> crypto =
        std::make_shared<testkit::FakeAdapter>("crypto-fake", clock);
    std::shared_ptr<kx_datahub::UnifiedDataHub> hub;
    std::shared_ptr<nuvor_desktop::StarSyncBus> bus = std::make_shared<nuvor_desktop::StarSyncBus>();
    kx_model::SymbolId btc = *kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT");

    std::mutex mu;
    std::vector<kx_storage::HistoryItem> announced;
    std::vector<std::vector<kx_storage::HistoryItem>> recovered;
    // Called after each recording, when set before start().
    std::function<void(const kx_storage::HistoryItem&)> also_signal;
    std::function<void(const std::vector<kx_storage::HistoryItem>&)> also_recovered;
    std::shared_ptr<nuvor_desktop::PlanMonitor> monitor;

    explicit MonitorEnv(nuvor_desktop::PlanMonitorTiming timing = {}) {
        nuvor_desktop::plan_crash::serve_crypto(*crypto);
        kx_datahub::AdapterRegistry registry;
        registry.register_adapter(crypto, {{kx_model::Market::Crypto, "BINANCE"}});
        hub = kx_datahub::UnifiedDataHub::create(std::move(registry), store, runtime.executor(), clock);
        monitor = nuvor_desktop::PlanMonitor::create(
            store, hub, bus,
            [this](const kx_storage::HistoryItem& item) {
                {
                    std::lock_guard lock(mu);
                    announced.push_back(item);
                }
                if (also_signal)
                    also_signal(item);
            },
            [this](const std::vector<kx_storage::HistoryItem>& items) {
                {
                    std::lock_guard lock(mu);
                    recovered.push_back(items);
                }
                if (also_recovered)
                    also_recovered(items);
            },
            timing);
    }
    // The monitor's workers record into this environment's members, which go before the runtime
    // does: its threads are stopped first, so that no evaluation still under way records into a
    // freed list.
    ~MonitorEnv() {
        (void)monitor->apply_reconcile_plans({});
        runtime.shutdown();
    }

    // One-minute bars closing at 99 up to the bar before the current one.
    void script_history(int count = 100) {
        std::vector<kx_model::Bar> bars;
        for (int i = count; i >= 1; --i)
            bars.push_back(bar(kCurrentBar - i * kMinute, 99.0, 99.0));
        crypto->set_bars(std::move(bars));
    }

    std::int64_t save(PlanSpec spec) {
        spec.symbol = "CRYPTO:BINANCE:BTCUSDT";
        auto saved = store->save_plan(plan(spec), std::nullopt, false);
        EXPECT_TRUE(saved) << saved.error().message();
        return saved.value_or(-1);
    }
    std::vector<kx_storage::PlanRecord> stored() {
        auto all = store->plans();
        EXPECT_TRUE(all) << all.error().message();
        return all.value_or(std::vector<kx_storage::PlanRecord>{});
    }
    kx_storage::PlanRecord record(const std::string& id) {
        for (auto& r : stored())
            if (r.plan.id == id)
                return r;
        ADD_FAILURE() << "no plan " << id;
        return {};
    }
    std::vector<kx_storage::HistoryItem> history() {
        auto items = store->signal_history(std::nullopt, 200);
        EXPECT_TRUE(items) << items.error().message();
        return items.value_or(std::vector<kx_storage::HistoryItem>{});
    }
    // Starts the workers of the stored plans and waits until the live feed is open.
    void start() {
        ASSERT_TRUE(monitor->apply_reconcile_plans(stored()));
        // The history fetch gathers its flight for a moment of the clock first.
        ASSERT_TRUE(eventually([&] {
            if (crypto->fetch_count() == 0)
                clock->advance(20ms);
            return crypto->active_feeds() >= 1;
        }));
        // The run has loaded its plans once it shows the feed's phase.
        const auto scope = plan({.symbol = "CRYPTO:BINANCE:BTCUSDT"}).scope;
        ASSERT_TRUE(eventually([&] {
            const auto phase = monitor->status(scope);
            return phase == "WAITING" || phase == "LIVE";
        }));
    }
    void push_closed(const kx_model::Bar& b) {
        ASSERT_EQ(crypto->push(kx_model::InternalMarketEvent::BarClosed{btc, kx_model::Timeframe::M1, b}), 1);
    }
    void push_updated(const kx_model::Bar& b) {
        ASSERT_EQ(crypto->push(kx_model::InternalMarketEvent::BarUpdated{btc, kx_model::Timeframe::M1, b}),
                  1);
    }
    std::size_t announced_count() {
        std::lock_guard lock(mu);
        return announced.size();
    }
};

} // namespace plantest
