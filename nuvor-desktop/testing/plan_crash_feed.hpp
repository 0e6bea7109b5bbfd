#pragma once

// The scripted feed of the plan monitor's crash test, shared by the test and the program it
// kills: one-minute BTCUSDT bars, and the plans whose entries they cross. Feed bars 0 and 1
// cross nothing (every plan is evaluated once before any signal); from bar 2 on, bar 2 + i closes
// above the entry of plan i and of no later plan; the last three bars cross nothing new.

#include <cstdint>
#include <string>
#include <vector>

#include "kx_model/bar.hpp"
#include "kx_rules/trade_plan.hpp"
#include "testkit/fake_adapter.hpp"

namespace nuvor_desktop::plan_crash {

inline constexpr std::int64_t kMinute = 60'000;
// 2023-11-14 22:13:00 UTC: the opening of feed bar 0.
inline constexpr std::int64_t kFirstBar = 1'699'999'980'000;
inline constexpr int kPlans = 5;
inline constexpr int kQuietBefore = 2;
inline constexpr int kQuietAfter = 3;
inline constexpr int kBars = kQuietBefore + kPlans + kQuietAfter;

inline std::int64_t bar_time(int i) {
    return kFirstBar + i * kMinute;
}
// The clock when feed bar i has just opened, and when it closes.
inline std::int64_t opened_at(int i) {
    return bar_time(i) + 1'000;
}
inline std::int64_t closing_at(int i) {
    return bar_time(i) + kMinute - 1'000;
}

inline std::string plan_id(int i) {
    return "p" + std::to_string(i);
}
inline double entry_of(int plan) {
    return 100.0 + plan;
}

inline kx_model::Bar make_bar(std::int64_t time, double close) {
    return kx_model::Bar{time, 99.0, std::max(99.0, close), std::min(99.0, close), close, 10.0};
}

inline std::vector<kx_model::Bar> feed() {
    std::vector<kx_model::Bar> bars;
    for (int i = 0; i < kBars; ++i) {
        const int crossed = std::min(i - kQuietBefore, kPlans - 1);
        bars.push_back(make_bar(bar_time(i), crossed < 0 ? 99.0 : entry_of(crossed) + 0.5));
    }
    return bars;
}

// The bars closed before feed bar `at` opened: a hundred quiet ones, then the feed's first.
inline std::vector<kx_model::Bar> history(int at) {
    std::vector<kx_model::Bar> bars;
    for (int i = 100; i >= 1; --i)
        bars.push_back(make_bar(kFirstBar - i * kMinute, 99.0));
    const auto played = feed();
    bars.insert(bars.end(), played.begin(), played.begin() + at);
    return bars;
}

// Makes the scripted adapter a crypto source that serves its bars at once and streams the
// requested timeframe itself, as the monitor's tests want it.
inline void serve_crypto(testkit::FakeAdapter& source) {
    auto caps = source.capabilities();
    caps.markets = {kx_model::Market::Crypto};
    caps.enabled_by_default = true;
    caps.max_bars_per_request = 5000;
    caps.rate_limit_capacity = 1000;
    caps.rate_limit_refill_per_sec = 1000;
    source.set_capabilities(caps);
    source.set_cache_id("crypto-fake@cache");
    source.set_subscription_base([](kx_model::Timeframe, kx_model::Timeframe fallback) { return fallback; });
}

inline kx_rules::Scope scope() {
    return kx_rules::Scope{*kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT"), kx_model::Timeframe::M1,
                           kx_model::AdjustmentMode::None, std::nullopt};
}

} // namespace nuvor_desktop::plan_crash
