#pragma once

// Plans and stored signals for the journal's tests: a LONG plan with an account, a fixed stop,
// two fixed targets, a thesis and tags, and signals of it built member by member.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kx_model/json.hpp"
#include "kx_rules/signal.hpp"
#include "kx_rules/trade_plan.hpp"
#include "kx_storage/plan_store.hpp"

namespace journaltest {

// Entry above 100 with 10 shares, stop 95, targets 110 and 120, an account of 10000 USD.
inline kx_rules::TradePlan long_plan(const std::string& id = "p1") {
    auto plan = kx_model::json::from_text<kx_rules::TradePlan>(
        R"({"id":"p1","name":"Breakout","enabled":true,)"
        R"("scope":{"symbol":"US:NASDAQ:AAPL","timeframe":"1h","adjustment":"NONE"},"side":"LONG",)"
        R"("evaluationMode":"ON_TICK","triggerPolicy":{"repeat":"ONCE"},)"
        R"("logic":{"type":"GT","left":{"ref":"price:last"},"right":{"value":100.0}},"initialQty":10.0,)"
        R"("account":{"equity":10000.0,"currency":"USD","maxRiskPct":2.0},"stopLoss":{"value":95.0},)"
        R"("takeProfits":[{"id":"tp-1","level":{"value":110.0},"sizeMode":"PERCENT","sizeValue":50.0},)"
        R"({"id":"tp-2","level":{"value":120.0},"sizeMode":"REMAINING","sizeValue":0.0}],)"
        R"("thesis":"Range breakout","tags":["breakout","swing"]})");
    EXPECT_TRUE(plan) << plan.error().to_string();
    auto out = plan.value_or(kx_rules::TradePlan{});
    out.id = id;
    return out;
}

// A stored signal of plan `plan_id` (LONG, US:NASDAQ:AAPL 1h) with history id `id`.
inline kx_storage::HistoryItem signal(std::int64_t id, kx_rules::SignalKind kind, double price,
                                      std::optional<double> qty = std::nullopt,
                                      const std::string& plan_id = "p1") {
    kx_storage::HistoryItem item;
    item.id = id;
    kx_rules::Signal& s = item.signal;
    s.plan_id = plan_id;
    s.name = "Breakout";
    s.scope = long_plan().scope;
    s.side = kx_rules::Side::Long;
    s.kind = kind;
    s.price = price;
    s.qty = qty;
    s.bar_time = 1'700'000'000'000 + id * 3'600'000;
    s.at_ms = s.bar_time + 500;
    return item;
}

} // namespace journaltest
