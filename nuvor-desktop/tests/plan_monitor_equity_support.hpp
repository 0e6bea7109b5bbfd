#pragma once

// The plan monitor over a real hub whose scripted equity adapter serves one exchange (an A-share
// one on SSE, or NASDAQ), on a database file, with a clock the test moves by hand. The A-share
// adapter may name a second scripted adapter as its native price source, which answers the
// drawing price history.

#include <memory>
#include <string>
#include <vector>

#include "kx_datahub/daily_reference.hpp"
#include "kx_model/drawing_object.hpp"
#include "plan_monitor_support.hpp"

namespace plantest {

inline constexpr std::int64_t kDay = 86'400'000;
// 2024-03-05 00:00 in Shanghai (a Tuesday), and the same day's 13:00 there.
inline constexpr std::int64_t kMar5Cn = 1'709'568'000'000;
inline constexpr std::int64_t kMar5Afternoon = kMar5Cn + 13 * 3'600'000;
// The next trading day's opening minute, 09:30 in Shanghai.
inline constexpr std::int64_t kMar6Open = kMar5Cn + kDay + 9 * 3'600'000 + 30 * kMinute;

struct EquityMonitorEnv {
    testkit::TempDir dir;
    std::shared_ptr<kx_storage::SqliteStore> store =
        *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 2}};
    std::shared_ptr<testkit::FakeClock> clock;
    std::shared_ptr<testkit::FakeAdapter> source;
    // The A-share adapter's native price source; its cache id keys the drawing price history.
    std::shared_ptr<testkit::FakeAdapter> native;
    std::shared_ptr<kx_datahub::UnifiedDataHub> hub;
    std::shared_ptr<nuvor_desktop::StarSyncBus> bus = std::make_shared<nuvor_desktop::StarSyncBus>();
    kx_model::SymbolId symbol;

    // The stored signals are what the tests read; the announcements go nowhere.
    std::shared_ptr<nuvor_desktop::PlanMonitor> monitor;

    // `with_native`: the adapter delegates its adjusted prices to a native source (A-shares only).
    EquityMonitorEnv(const std::string& symbol_text, std::int64_t now, bool with_native = false)
        : clock(std::make_shared<testkit::FakeClock>(now, false)),
          source(std::make_shared<testkit::FakeAdapter>("equity-fake", clock)),
          symbol(*kx_model::SymbolId::from_str(symbol_text)) {
        auto caps = source->capabilities();
        caps.markets = {symbol.market()};
        caps.enabled_by_default = true;
        caps.max_bars_per_request = 5000;
        caps.rate_limit_capacity = 1000;
        caps.rate_limit_refill_per_sec = 1000;
        source->set_capabilities(caps);
        source->set_cache_id("equity-fake@cache");
        source->set_subscription_base(
            [](kx_model::Timeframe, kx_model::Timeframe fallback) { return fallback; });
        if (with_native) {
            native = std::make_shared<testkit::FakeAdapter>("equity-native", clock);
            native->set_cache_id("equity-native@cache");
            source->set_price_basis(native);
        }
        kx_datahub::AdapterRegistry registry;
        registry.register_adapter(source, {{symbol.market(), std::string(symbol.exchange())}});
        hub = kx_datahub::UnifiedDataHub::create(std::move(registry), store, runtime.executor(), clock);
        monitor = nuvor_desktop::PlanMonitor::create(
            store, hub, bus, [](const kx_storage::HistoryItem&) {},
            [](const std::vector<kx_storage::HistoryItem>&) {}, nuvor_desktop::PlanMonitorTiming{});
    }
    ~EquityMonitorEnv() { (void)monitor->apply_reconcile_plans({}); }

    kx_model::CorporateAction split(std::int64_t ex_date, double numerator) const {
        return kx_model::CorporateAction{symbol, ex_date, 0.0, numerator, 1.0};
    }
    // A daily reference over the bars and actions that the adapter hands out with its history.
    void serve_reference(std::vector<kx_model::Bar> daily, std::vector<kx_model::CorporateAction> actions) {
        source->set_uses_daily_reference(true);
        source->set_daily_reference(std::make_shared<const kx_datahub::DailyReference>(
            kx_datahub::DailyReference::make(std::move(daily), std::move(actions))));
    }

    PlanSpec spec(PlanSpec s) const {
        s.symbol = symbol.canonical();
        return s;
    }
    void save(PlanSpec s) {
        auto saved = store->save_plan(plan(spec(std::move(s))), std::nullopt, false);
        ASSERT_TRUE(saved) << saved.error().message();
    }
    std::vector<kx_storage::PlanRecord> stored() {
        auto all = store->plans();
        EXPECT_TRUE(all) << all.error().message();
        return all.value_or(std::vector<kx_storage::PlanRecord>{});
    }
    kx_rules::Scope scope() { return stored().at(0).plan.scope; }
    std::optional<std::string> status() { return monitor->status(scope()); }

    // Starts the workers of the stored plans and waits until every run shows its feed's phase.
    void start() {
        ASSERT_TRUE(monitor->apply_reconcile_plans(stored()));
        ASSERT_TRUE(eventually([&] {
            if (source->fetch_count() == 0)
                clock->advance(20ms);
            return source->active_feeds() >= 1;
        }));
        for (const auto& r : stored())
            ASSERT_TRUE(eventually([&] {
                const auto phase = monitor->status(r.plan.scope);
                return phase == "WAITING" || phase == "LIVE";
            })) << r.plan.id;
    }
    // The clock at 09:31:30 in Shanghai on 6 March, when its first two minutes have closed.
    void next_morning() {
        clock->advance(std::chrono::milliseconds(kMar6Open + 90'000 - clock->now_utc_ms()));
    }
    void push_closed(const kx_model::Bar& b) {
        ASSERT_GE(source->push(kx_model::InternalMarketEvent::BarClosed{symbol, scope().timeframe, b}), 1);
    }
    std::vector<kx_storage::HistoryItem> history() {
        auto items = store->signal_history(std::nullopt, 200);
        EXPECT_TRUE(items) << items.error().message();
        return items.value_or(std::vector<kx_storage::HistoryItem>{});
    }
    // The bar of the plan's first stored signal, once there is one.
    std::optional<std::int64_t> signal_bar(const std::string& id) {
        std::optional<std::int64_t> first;
        for (const auto& item : history())
            if (item.signal.plan_id == id && (!first || item.signal.bar_time < *first))
                first = item.signal.bar_time;
        return first;
    }
    std::optional<std::int64_t> evaluated_bar(const std::string& id) {
        for (const auto& r : stored())
            if (r.plan.id == id)
                return r.evaluated_bar;
        return std::nullopt;
    }
};

// A drawing of the symbol from its JSON text members after "symbolId".
inline kx_model::DrawingObject drawing(const std::string& id, const kx_model::SymbolId& symbol,
                                       const std::string& kind, const std::string& anchors,
                                       const std::string& basis = "") {
    const std::string text =
        fmt::format(R"({{"id":"{}","symbolId":"{}","kind":"{}","anchors":{},"scaleMode":"LINEAR",{})"
                    R"("visibleTimeframes":[],"style":{{"color":"#000000","lineWidth":1.0}},"locked":false,)"
                    R"("hidden":false,"revision":0}})",
                    id, symbol.canonical(), kind, anchors, basis.empty() ? "" : basis + ",");
    auto d = kx_model::json::from_text<kx_model::DrawingObject>(text);
    EXPECT_TRUE(d) << text;
    return d.value_or(kx_model::DrawingObject{});
}

} // namespace plantest
