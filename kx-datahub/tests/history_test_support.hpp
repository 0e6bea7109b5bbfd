/*
 * Builds deterministic bars, instants and quotes, and wires a hub to fake adapters, a fake clock
 * and a call-counting store. HistoryEnv is the centre: its constructor creates the clock first,
 * then the adapters that use it, then the hub over all of them. Tests write bars through env.store
 * or script an adapter, move the clock, and run hub tasks through run(). The bar helpers derive
 * prices from time order or a fixed base, so expected values can be worked out by hand.
 */
#pragma once

// Market-local instants, bar runs and a hub over a real database file with scripted fake
// adapters for the history tests.

#include "hub_test_support.hpp"
#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/hub.hpp"
#include "testkit/counting_store.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace histtest {

using testkit::CountingStore;

using kx_model::Bar;
using kx_model::Market;
using kx_model::Timeframe;

constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kDay = 86'400'000;

// Converts a wall-clock time in the zone to UTC milliseconds, so daylight saving is respected:
// 10:00 in New York on 2024-03-06 is 15:00 UTC. When clocks go back and a time occurs twice, the
// earlier instant is taken; without that choice the conversion would throw.
inline std::int64_t local(const char* zone, int y, unsigned mo, unsigned d, int h, int mi) {
    using namespace date;
    auto lt = local_days(year(y) / month(mo) / day(d)) + std::chrono::hours(h) + std::chrono::minutes(mi);
    auto st = locate_zone(zone)->to_sys(lt, choose::earliest);
    return std::chrono::duration_cast<std::chrono::milliseconds>(st.time_since_epoch()).count();
}
// New York and Shanghai wall-clock times.
inline std::int64_t ny(int y, unsigned mo, unsigned d, int h, int mi) {
    return local("America/New_York", y, mo, d, h, mi);
}
inline std::int64_t sh(int y, unsigned mo, unsigned d, int h, int mi) {
    return local("Asia/Shanghai", y, mo, d, h, mi);
}

// Derives the whole bar from one price: 100 gives open 100, high 101, low 99, close 100.5, with a
// volume of 10. Tests rely on these numbers.
inline Bar bar_at(std::int64_t t, double price = 100.0) {
    return Bar{t, price, price + 1, price - 1, price + 0.5, 10.0};
}
// The price base is 100 for any time, so two bars with the same time and volume are equal in full.
inline Bar with_volume(std::int64_t t, double v) {
    Bar b = bar_at(t);
    b.volume = v;
    return b;
}
// The price rises by 1 per bar, which lets a test tell bars apart by price as well as time. The
// times are taken as given, neither sorted nor checked for duplicates.
inline std::vector<Bar> bars_at(const std::vector<std::int64_t>& times) {
    std::vector<Bar> out;
    for (std::size_t i = 0; i < times.size(); ++i)
        out.push_back(bar_at(times[i], 100.0 + static_cast<double>(i)));
    return out;
}
// `n` bars `step` apart from `first`.
inline std::vector<Bar> run_of(std::int64_t first, std::size_t n, std::int64_t step = kMin,
                               double price = 100.0) {
    // The last bar starts at first + (n - 1) * step: 30 one-minute bars from 10:00 end with the
    // one at 10:29. With n = 0 the result is empty.
    std::vector<Bar> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(bar_at(first + static_cast<std::int64_t>(i) * step, price + static_cast<double>(i)));
    return out;
}
inline std::vector<std::int64_t> times_of(const std::vector<Bar>& bars) {
    std::vector<std::int64_t> out;
    for (const Bar& b : bars)
        out.push_back(b.time);
    return out;
}

inline kx_model::CorporateAction action_of(const kx_model::SymbolId& s, std::int64_t ex, double dividend,
                                           double split = 1.0) {
    kx_model::CorporateAction a;
    a.symbol_id = s;
    a.ex_date_utc_ms = ex;
    a.dividend_per_share = dividend;
    // Only the numerator is set, so the default of 1.0 stands for no split; the remaining fields
    // keep their own defaults.
    a.split_numerator = split;
    return a;
}

inline std::shared_ptr<const kx_datahub::DailyReference>
reference_of(std::vector<Bar> days, std::vector<kx_model::CorporateAction> actions = {}) {
    return std::make_shared<const kx_datahub::DailyReference>(
        kx_datahub::DailyReference::make(std::move(days), std::move(actions)));
}

// A ticker quote of the symbol with a market time and a time of receipt.
inline kx_model::QuoteSnapshot quote_at(const kx_model::SymbolId& s, double last, std::int64_t ts,
                                        std::int64_t received) {
    kx_model::QuoteSnapshot q;
    q.symbol = s;
    q.last = last;
    q.ts = ts;
    q.received_at = received;
    q.source = kx_model::QuoteSource::Ticker;
    return q;
}

// The hub as the history tests hold it; handed to a helper that takes the hub's history
// service, it is that service.
struct HubHandle : std::shared_ptr<kx_datahub::UnifiedDataHub> {
    HubHandle() = default;
    HubHandle(std::shared_ptr<kx_datahub::UnifiedDataHub> hub)
        : std::shared_ptr<kx_datahub::UnifiedDataHub>(std::move(hub)) {}
    // Dereferences the held hub, so it must not be used on an empty handle. HistoryEnv fills its
    // handle at the end of its constructor.
    operator std::shared_ptr<kx_datahub::HistoryService>() const { return (*this)->history_service(); }
};

// One fake adapter per market, enabled, on a hub over a database file, with a clock the test drives.
struct HistoryEnv {
    hubtest::Env env;
    std::shared_ptr<testkit::FakeClock> clock;
    std::shared_ptr<testkit::FakeAdapter> us;
    std::shared_ptr<testkit::FakeAdapter> cn;
    std::shared_ptr<testkit::FakeAdapter> crypto;
    // Wraps env.store, so env has to stay declared before it: members are initialised in
    // declaration order. Calls made on env.store directly are not counted, only those made through
    // this wrapper.
    std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>(env.store);
    kx_datahub::HubTiming timing;
    HubHandle hub;
    kx_model::SymbolId aapl = hubtest::sym("US:NASDAQ:AAPL");
    kx_model::SymbolId moutai = hubtest::sym("CN:SSE:600519");
    kx_model::SymbolId btc = hubtest::sym("CRYPTO:BINANCE:BTCUSDT");

    explicit HistoryEnv(std::int64_t now = ny(2024, 3, 6, 12, 0), bool auto_advance = true) {
        // Comes before make(), which hands this clock to the adapters; all of them and the hub
        // then see the same time.
        clock = std::make_shared<testkit::FakeClock>(now, auto_advance);
        us = make("us-fake", Market::Us);
        cn = make("cn-fake", Market::Cn);
        crypto = make("crypto-fake", Market::Crypto);
        rebuild();
    }

    std::shared_ptr<testkit::FakeAdapter> make(const std::string& id, Market market) {
        auto a = std::make_shared<testkit::FakeAdapter>(id, clock);
        auto caps = a->capabilities();
        caps.markets = {market};
        caps.enabled_by_default = true;
        caps.max_bars_per_request = 5000;
        caps.rate_limit_capacity = 1000;
        caps.rate_limit_refill_per_sec = 1000;
        a->set_capabilities(caps);
        // Bars are stored under this id and not under the adapter's own, so a test that fills the
        // store for "us-fake" has to write to "us-fake@cache".
        a->set_cache_id(id + "@cache");
        return a;
    }

    // A new hub over the same database file, as after a restart.
    void rebuild() {
        kx_datahub::AdapterRegistry r;
        r.register_adapter(us, {{Market::Us, "NASDAQ"}});
        r.register_adapter(cn, {{Market::Cn, "SSE"}});
        r.register_adapter(crypto, {{Market::Crypto, "BINANCE"}});
        hub = kx_datahub::UnifiedDataHub::create(std::move(r), store, env.runtime.executor(), clock, timing);
    }

    template <class T>
    T run(kx_datahub::rt::Task<T> task) {
        return env.run(std::move(task));
    }
};

} // namespace histtest
