#pragma once
// A program state for the chart benchmarks: the hub over a real database in a temporary folder,
// closed crypto minutes stored under a fake adapter's id, and the clock half a minute after the
// newest of them, so every chart load is served from the cache.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_bench {

// `count` one-minute bars from 2024-03-05 15:00 UTC on: a random walk of the close with opens,
// highs, lows and volumes around it, the same for the same seed.
inline std::vector<kx_model::Bar> random_walk_minutes(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<kx_model::Bar> out;
    out.reserve(count);
    double price = 100.0;
    std::int64_t t = 1709650800000;
    for (std::size_t i = 0; i < count; ++i) {
        price *= 1.0 + (u(rng) - 0.5) * 0.002;
        const double o = price * (1.0 + (u(rng) - 0.5) * 0.001);
        out.push_back({t, o, std::max(o, price) * 1.0005, std::min(o, price) * 0.9995, price,
                       std::floor(u(rng) * 1000.0)});
        t += 60000;
    }
    return out;
}

struct StoredMinuteChart {
    testkit::TempDir dir;
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 2}};
    std::shared_ptr<kx_storage::SqliteStore> store =
        *kx_storage::SqliteStore::open_file(dir / "bench.sqlite");
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000);
    std::shared_ptr<testkit::FakeAdapter> adapter = std::make_shared<testkit::FakeAdapter>("bench", clock);
    std::shared_ptr<nuvor_desktop::AppState> state;
    kx_model::SymbolId btc = *kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT");
    std::vector<kx_model::Bar> bars;

    explicit StoredMinuteChart(std::vector<kx_model::Bar> stored) : bars(std::move(stored)) {
        auto caps = adapter->capabilities();
        caps.markets = {kx_model::Market::Crypto};
        caps.enabled_by_default = true;
        caps.max_bars_per_request = 5000;
        adapter->set_capabilities(caps);
        (void)store->merge_history_page("bench", btc, kx_model::Timeframe::M1, bars, bars.back().time + 60000,
                                        {}, {}, 0);
        clock->set_utc_ms(bars.back().time + 30'000);
        nuvor_desktop::HubOptions options;
        options.clock = clock;
        options.register_adapters = [this](kx_datahub::AdapterRegistry& r) {
            r.register_adapter(adapter, {{kx_model::Market::Crypto, "BINANCE"}});
        };
        state = nuvor_desktop::AppState::with_sqlite(runtime.executor(), store, std::move(options));
    }
};

} // namespace nuvor_bench
