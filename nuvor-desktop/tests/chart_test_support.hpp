#pragma once

// Bars, events and a real hub over a real database for the chart session tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/market_event.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/temp_dir.hpp"

namespace charttest {

using kx_model::Bar;

inline kx_model::SymbolId sym(const std::string& text) {
    return *kx_model::SymbolId::from_str(text);
}

// A bar whose four prices are all `close`.
inline Bar flat(std::int64_t time, double close, double volume = 100.0) {
    return Bar{time, close, close, close, close, volume};
}

inline kx_model::InternalMarketEvent updated(const Bar& bar, const std::string& symbol = "US:NASDAQ:AAPL") {
    return kx_model::InternalMarketEvent::BarUpdated{sym(symbol), kx_model::Timeframe::M1, bar};
}
inline kx_model::InternalMarketEvent closed(const Bar& bar, const std::string& symbol = "US:NASDAQ:AAPL") {
    return kx_model::InternalMarketEvent::BarClosed{sym(symbol), kx_model::Timeframe::M1, bar};
}
inline Bar bar_of(const kx_model::InternalMarketEvent& e) {
    if (const auto* u = e.get_if<kx_model::InternalMarketEvent::BarUpdated>())
        return u->bar;
    return e.get_if<kx_model::InternalMarketEvent::BarClosed>()->bar;
}

// A scripted adapter of one market, switched on.
inline std::shared_ptr<testkit::FakeAdapter> adapter(const std::string& id, kx_model::Market market) {
    auto a = std::make_shared<testkit::FakeAdapter>(id);
    auto caps = a->capabilities();
    caps.id = id;
    caps.display_name = id;
    caps.markets = {market};
    caps.enabled_by_default = true;
    a->set_capabilities(caps);
    return a;
}

// A hub whose one adapter, enabled, serves US:NASDAQ, over a database file in a temporary folder.
struct HubEnv {
    testkit::TempDir dir;
    std::shared_ptr<kx_storage::SqliteStore> store =
        *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 1}};
    std::shared_ptr<kx_datahub::UnifiedDataHub> hub;

    explicit HubEnv(std::shared_ptr<testkit::FakeAdapter> adapter,
                    std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system()) {
        auto caps = adapter->capabilities();
        caps.enabled_by_default = true;
        caps.markets = {kx_model::Market::Us};
        adapter->set_capabilities(caps);
        kx_datahub::AdapterRegistry registry;
        registry.register_adapter(std::move(adapter), {{kx_model::Market::Us, "NASDAQ"}});
        hub = kx_datahub::UnifiedDataHub::create(std::move(registry), store, runtime.executor(),
                                                 std::move(clock));
    }
};

} // namespace charttest
