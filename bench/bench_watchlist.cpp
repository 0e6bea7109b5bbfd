// Watchlist quotes beside their baseline, in the same run.
//
//   BM_TickerStreamQuotes: 40 visible symbols of one streaming provider, four watchers on the
//     quote bus, 4,000 pushed quotes (two seconds at 40 symbols x 50 pushes per second). Counter
//     p99_us is the delay from the adapter's push until the last watcher holds the quote (target:
//     at most 50 us per quote); lost counts the deliveries that never came.
//   BM_QuoteMapInsert: the baseline, the bare quote-map insert of the same quotes: the map's lock,
//     the precedence rule and the store, without the stream task, the checks and the bus.
//   BM_QuoteRelayFloor: the floor of the same path, the two hops without the hub: the pushing
//     thread hands each quote through a bounded channel to one task, which sends it on a broadcast
//     read by four watcher tasks, on the same runtime. Its p99_us is what waking two tasks in turn
//     costs on this machine.
//   BM_ThreadWakeFloor: the floor beneath that, the same two hops between plain threads over
//     mutex-and-condition-variable queues (one relay thread, four watcher threads).

#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/broadcast.hpp"
#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "testkit/eastmoney_fake.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;
using SteadyClock = std::chrono::steady_clock;

constexpr int symbols_shown = 40;
constexpr int watchers = 4;
constexpr int pushes = 4000;
constexpr auto spacing = std::chrono::microseconds(500); // 40 x 50 per second

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
        .count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::vector<SymbolId> shown_symbols() {
    std::vector<SymbolId> out;
    for (int i = 0; i < symbols_shown; ++i)
        out.push_back(*SymbolId::from_str("CRYPTO:BINANCE:C" + std::to_string(i) + "USDT"));
    return out;
}

// The n-th pushed quote: its number travels in `last`, so that a watcher can tell it apart.
QuoteSnapshot quote_number(const std::vector<SymbolId>& symbols, int n) {
    QuoteSnapshot q;
    q.symbol = symbols[static_cast<std::size_t>(n % symbols_shown)];
    q.last = 1.0 + n;
    q.ts = 1'700'000'000'000 + n;
    q.received_at = q.ts.value();
    return q;
}

// When each watcher got each quote.
struct Arrivals {
    std::vector<std::atomic<std::int64_t>> last_ns = std::vector<std::atomic<std::int64_t>>(pushes);
    std::atomic<int> deliveries{0};

    // A watcher holds quote number n now; the latest of the watchers' times is kept.
    void record(std::size_t n) {
        if (n < last_ns.size()) {
            std::int64_t seen = last_ns[n].load();
            const std::int64_t t = now_ns();
            while (t > seen && !last_ns[n].compare_exchange_weak(seen, t)) {
            }
        }
        ++deliveries;
    }
};

// Pushes the quotes at the benchmark's pace with `push(n)`, waits (at most 5 s) until every watcher
// holds every quote, and sets the counters: p50/p99 of the delay from a push until the last watcher
// holds the quote, and the deliveries lost.
template <class Push>
void paced_pushes(benchmark::State& state, Arrivals& arrivals, Push push) {
    std::vector<std::int64_t> pushed_ns(pushes);
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        for (int n = 0; n < pushes; ++n) {
            std::this_thread::sleep_until(start + n * spacing);
            pushed_ns[static_cast<std::size_t>(n)] = now_ns();
            push(n);
        }
        const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
        while (arrivals.deliveries.load() < pushes * watchers && SteadyClock::now() < deadline)
            std::this_thread::yield();
    }
    std::vector<double> delays_us;
    for (int n = 0; n < pushes; ++n) {
        const auto i = static_cast<std::size_t>(n);
        delays_us.push_back(static_cast<double>(arrivals.last_ns[i].load() - pushed_ns[i]) / 1000.0);
    }
    state.counters["lost"] = pushes * watchers - arrivals.deliveries.load();
    state.counters["p50_us"] = percentile(delays_us, 0.50);
    state.counters["p99_us"] = percentile(delays_us, 0.99);
}

rt::Task<void> watch(rt::BroadcastReceiver<QuoteSnapshot> rx, std::shared_ptr<Arrivals> arrivals) {
    for (;;) {
        auto next = rx.recv();
        auto got = co_await std::move(next);
        if (!got) {
            if (got.error().kind == rt::BroadcastError::Kind::Closed)
                co_return;
            continue;
        }
        arrivals->record(static_cast<std::size_t>(got->last - 1.0));
    }
}

void BM_TickerStreamQuotes(benchmark::State& state) {
    rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
    testkit::TempDir dir;
    auto adapter = std::make_shared<testkit::FakeAdapter>("crypto-fake");
    auto caps = adapter->capabilities();
    caps.markets = {kx_model::Market::Crypto};
    caps.supports_websocket = true;
    caps.enabled_by_default = true;
    adapter->set_capabilities(caps);
    dh::AdapterRegistry registry;
    registry.register_adapter(adapter, {{kx_model::Market::Crypto, "BINANCE"}});
    auto store = *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    auto hub = dh::UnifiedDataHub::create(std::move(registry), store, runtime.executor());
    const std::vector<SymbolId> symbols = shown_symbols();
    for (int w = 0; w < watchers; ++w)
        hub->update_watchlist_viewport_only("w" + std::to_string(w), symbols);

    auto arrivals = std::make_shared<Arrivals>();
    for (int w = 0; w < watchers; ++w)
        rt::spawn_detached(runtime, watch(hub->subscribe_watchlist_quotes(), arrivals));
    hub->reconcile_quote_streams();

    paced_pushes(state, *arrivals, [&](int n) { adapter->push_quote(quote_number(symbols, n)); });
    hub.reset();
    runtime.shutdown();
}
BENCHMARK(BM_TickerStreamQuotes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_QuoteMapInsert(benchmark::State& state) {
    const std::vector<SymbolId> symbols = shown_symbols();
    dh::QuoteMap map;
    std::vector<double> insert_us;
    for (auto _ : state) {
        for (int n = 0; n < pushes; ++n) {
            const QuoteSnapshot q = quote_number(symbols, n);
            const std::int64_t t0 = now_ns();
            {
                std::lock_guard lock(map.mu);
                const auto held = map.quotes.find(q.symbol);
                if (held == map.quotes.end())
                    map.quotes.emplace(q.symbol, q);
                else if (dh::hub::quote_may_replace(held->second, q))
                    held->second = q;
            }
            insert_us.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
        }
    }
    state.counters["p50_us"] = percentile(insert_us, 0.50);
    state.counters["p99_us"] = percentile(insert_us, 0.99);
}
BENCHMARK(BM_QuoteMapInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

// The relay task of the floor: each quote from the channel goes out on the broadcast.
rt::Task<void> relay(rt::Receiver<QuoteSnapshot> rx, rt::BroadcastSender<QuoteSnapshot> bus) {
    for (;;) {
        auto next = rx.recv();
        auto got = co_await std::move(next);
        if (!got)
            co_return;
        bus.send(std::move(*got));
    }
}

void BM_QuoteRelayFloor(benchmark::State& state) {
    rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
    const std::vector<SymbolId> symbols = shown_symbols();
    auto arrivals = std::make_shared<Arrivals>();
    auto bus = rt::broadcast<QuoteSnapshot>(1024);
    std::vector<rt::BroadcastReceiver<QuoteSnapshot>> receivers;
    receivers.push_back(std::move(bus.second));
    for (int w = 1; w < watchers; ++w)
        receivers.push_back(bus.first.subscribe());
    for (auto& rx : receivers)
        rt::spawn_detached(runtime, watch(std::move(rx), arrivals));
    {
        auto inbox = rt::channel<QuoteSnapshot>(1024);
        rt::spawn_detached(runtime, relay(std::move(inbox.second), std::move(bus.first)));
        const rt::Sender<QuoteSnapshot> tx = std::move(inbox.first);
        paced_pushes(state, *arrivals, [&](int n) { (void)tx.try_send(quote_number(symbols, n)); });
    }
    runtime.shutdown();
}
BENCHMARK(BM_QuoteRelayFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A queue between plain threads: a mutex, a condition variable and a deque.
class WakeQueue {
public:
    void push(int n) {
        {
            std::lock_guard lock(mu_);
            items_.push_back(n);
        }
        cv_.notify_one();
    }
    // The next item; -1 once closed and drained.
    int pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty())
            return -1;
        const int n = items_.front();
        items_.pop_front();
        return n;
    }
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<int> items_;
    bool closed_ = false;
};

void BM_ThreadWakeFloor(benchmark::State& state) {
    Arrivals arrivals;
    WakeQueue inbox;
    std::vector<std::unique_ptr<WakeQueue>> outboxes;
    std::vector<std::thread> threads;
    for (int w = 0; w < watchers; ++w) {
        outboxes.push_back(std::make_unique<WakeQueue>());
        threads.emplace_back([&arrivals, q = outboxes.back().get()] {
            for (int n = q->pop(); n >= 0; n = q->pop())
                arrivals.record(static_cast<std::size_t>(n));
        });
    }
    threads.emplace_back([&] {
        for (int n = inbox.pop(); n >= 0; n = inbox.pop())
            for (auto& q : outboxes)
                q->push(n);
        for (auto& q : outboxes)
            q->close();
    });
    paced_pushes(state, arrivals, [&](int n) { inbox.push(n); });
    inbox.close();
    for (auto& t : threads)
        t.join();
}
BENCHMARK(BM_ThreadWakeFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

// ---- a poll pass over loopback HTTP
//
//   BM_PollPass: one pass of poll_quotes over 60 visible China symbols served by the Eastmoney
//     adapter from a loopback quote service: three batch requests of 20, the merge into the quote
//     table and the bus. BM_PollBatchesAlone: the baseline, the same three batch requests made by
//     the adapter directly (target: the pass at most 1.2 times the baseline). Both stay within the
//     adapter's request bucket, so neither waits for a token. BM_PollPassPaired: the two taken in
//     turn within each round, so that a busy machine's swings fall on both alike; its `ratio` is the
//     median of the rounds' ratios (run it with repetitions: each repetition has a fresh bucket).

namespace {

constexpr int polled = 60;

// The adapter on the loopback service, configured as the hub configures it.
dh::AdapterPtr configured_adapter(testkit::EastmoneyFake& service) {
    const auto base = kx_adapters::eastmoney_cn::EastMoneyCnAdapter::create(
                          {service.base_url(), service.base_url(), service.base_url()})
                          .value();
    return base->with_config(std::nullopt, std::nullopt).value();
}

std::vector<SymbolId> polled_symbols(testkit::EastmoneyFake& service) {
    std::vector<SymbolId> out;
    for (int i = 0; i < polled; ++i) {
        const std::string code = fmt::format("6000{:02}", i);
        service.set_quote("1." + code,
                          fmt::format(R"({{"f12":"{}","f13":1,"f2":{}.5,"f124":1700000000}})", code, 10 + i));
        out.push_back(*SymbolId::from_str("CN:SSE:" + code));
    }
    return out;
}

// The hub polling the loopback service, its provider switched on as the user does (it is off by
// default), and a second adapter on the same service for the batches alone.
struct PolledHub {
    testkit::EastmoneyFake service;
    rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
    testkit::TempDir dir;
    std::shared_ptr<dh::UnifiedDataHub> hub;
    dh::AdapterPtr alone = configured_adapter(service);
    std::vector<SymbolId> symbols = polled_symbols(service);

    PolledHub() {
        const dh::AdapterPtr adapter = configured_adapter(service);
        dh::AdapterRegistry registry;
        registry.register_adapter(adapter, {{kx_model::Market::Cn, "SSE"}});
        hub = dh::UnifiedDataHub::create(std::move(registry),
                                         *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite"),
                                         runtime.executor());
        (void)hub->apply_config({std::string(adapter->id()), true, std::nullopt, false, std::nullopt});
    }
    ~PolledHub() {
        hub.reset();
        runtime.shutdown();
    }

    // One pass over an empty quote table; the quotes it answered.
    std::size_t pass() {
        {
            std::lock_guard lock(hub->quotes()->mu);
            hub->quotes()->quotes.clear();
        }
        return rt::block_on(runtime, hub->poll_quotes(symbols)).size();
    }
    // The same three batch requests made by the adapter directly; the quotes they answered.
    std::size_t batches_alone() {
        std::size_t got = 0;
        for (int first = 0; first < polled; first += 20) {
            std::vector<SymbolId> batch(symbols.begin() + first, symbols.begin() + first + 20);
            auto task = [](dh::AdapterPtr a, std::vector<SymbolId> b) -> rt::Task<std::size_t> {
                auto fetch = a->fetch_quote_snapshots(std::move(b));
                auto r = co_await rt::with_priority(dh::RequestPriority::Background, std::move(fetch));
                co_return r ? r->size() : 0;
            }(alone, std::move(batch));
            got += rt::block_on(runtime, std::move(task));
        }
        return got;
    }
};

void BM_PollPass(benchmark::State& state) {
    PolledHub polling;
    std::size_t got = 0;
    for (auto _ : state)
        got = polling.pass();
    state.counters["quotes"] = static_cast<double>(got);
}
BENCHMARK(BM_PollPass)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

void BM_PollBatchesAlone(benchmark::State& state) {
    PolledHub polling;
    std::size_t got = 0;
    for (auto _ : state)
        got = polling.batches_alone();
    state.counters["quotes"] = static_cast<double>(got);
}
BENCHMARK(BM_PollBatchesAlone)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// Counters: the medians of the pass and of the batches alone (ms) and of the rounds' ratios.
void BM_PollPassPaired(benchmark::State& state) {
    PolledHub polling;
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::vector<double> passes;
    std::vector<double> batches;
    std::vector<double> ratios;
    std::size_t got = 0;
    for (auto _ : state) {
        // The two take turns going first, so that neither always meets the other's leftovers.
        const bool pass_first = passes.size() % 2 == 0;
        const auto t0 = Clock::now();
        got = pass_first ? polling.pass() : polling.batches_alone();
        const auto t1 = Clock::now();
        got += pass_first ? polling.batches_alone() : polling.pass();
        const auto t2 = Clock::now();
        passes.push_back(ms(pass_first ? t1 - t0 : t2 - t1));
        batches.push_back(ms(pass_first ? t2 - t1 : t1 - t0));
        ratios.push_back(passes.back() / batches.back());
    }
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    state.counters["pass_ms"] = median(passes);
    state.counters["batches_ms"] = median(batches);
    state.counters["ratio"] = median(ratios);
    state.counters["quotes"] = static_cast<double>(got);
}
BENCHMARK(BM_PollPassPaired)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

} // namespace
