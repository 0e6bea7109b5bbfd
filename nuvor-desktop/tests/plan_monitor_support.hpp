#pragma once

// The plan monitor over a real hub with a scripted adapter and a real database file: plans to
// store, a peer that looks into the worker registry, and waits on state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chart_test_support.hpp"
#include "kx_model/json.hpp"
#include "kx_rules/trade_plan.hpp"
#include "nuvor_desktop/plan_monitor/monitor.hpp"
#include "nuvor_desktop/sync_bus.hpp"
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
};

// A long plan that enters when the last price is above `entry`, with no exits.
inline kx_rules::TradePlan plan(const PlanSpec& s) {
    const std::string session = s.session ? fmt::format(",\"session\":\"{}\"", *s.session) : "";
    const std::string text = fmt::format(
        R"({{"id":"{}","name":"Plan {}","enabled":{},"scope":{{"symbol":"{}","timeframe":"{}","adjustment":"{}"{}}},)"
        R"("side":"LONG","evaluationMode":"{}","exitMode":"SAMPLED_PRICE","triggerPolicy":{{"repeat":"ONCE"}},)"
        R"("logic":{{"type":"GT","left":{{"ref":"price:last"}},"right":{{"value":{}}},"toleranceAbs":0.0,)"
        R"("tolerancePct":0.0}},"initialQty":1.0,"scaleIns":[],"stopLoss":null,"takeProfits":[],"sound":"default"}})",
        s.id, s.id, s.enabled, s.symbol, s.timeframe, s.adjustment, session, s.mode, s.entry);
    auto p = kx_model::json::from_text<kx_rules::TradePlan>(text);
    EXPECT_TRUE(p) << text;
    return *p;
}

} // namespace plantest
