// The Alpaca trade stream beside its baseline, in the same run: a pushed trade frame from the
// loopback IEX stream to the tick channel the hybrid bars read, beside an echo round trip of the
// same frame on the same kind of server, awaited the same way (BM_AlpacaTradeFrameToTick /
// BM_AlpacaEchoRoundTrip); both report p50 and p99 in microseconds.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ws_round_trip.hpp"
#include "kx_adapters/alpaca/stream.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "testkit/alpaca_fake.hpp"

namespace {

namespace al = kx_adapters::alpaca_us;
namespace rt = kx_datahub::rt;
using Clock = std::chrono::steady_clock;

std::string trade_frame(int i) {
    // A regular-session trade: a Tuesday at 11:00 New York, its price moving with i.
    const std::int64_t ms = 1'717'513'200'000;
    return testkit::AlpacaFake::trades(
        {{"AAPL", 190.0 + (i % 50) * 0.01, 100, al::format_rfc3339_seconds(ms).value()}});
}

void BM_AlpacaTradeFrameToTick(benchmark::State& state) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::AlpacaFake fake;
    auto [tx, rx] = rt::channel<kx_adapters::yahoo::LivePriceTick>(kx_adapters::yahoo::kTickCapacity);
    const auto aapl = kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "AAPL").value();
    auto handle = al::spawn_ws_trades(runtime.executor(),
                                      {fake.stream_url(), {fake.key_id(), fake.secret()}, std::nullopt, {}},
                                      {aapl}, {}, std::nullopt, std::move(tx));
    if (!fake.stream().wait_for_messages(2)) {
        state.SkipWithError("no subscription");
        return;
    }
    std::vector<double> us;
    int i = 0;
    for (auto _ : state) {
        const std::string frame = trade_frame(++i);
        const auto start = Clock::now();
        fake.stream().broadcast(frame);
        // Parked on the channel as the hybrid bars' task waits for ticks.
        auto tick = rt::block_on(runtime, rx.recv());
        benchmark::DoNotOptimize(tick);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    nuvor_bench::report_latency(state, us);
}
BENCHMARK(BM_AlpacaTradeFrameToTick)->Iterations(2000)->UseRealTime();

void BM_AlpacaEchoRoundTrip(benchmark::State& state) {
    nuvor_bench::echo_round_trips(state, trade_frame(1));
}
BENCHMARK(BM_AlpacaEchoRoundTrip)->Iterations(2000)->UseRealTime();

} // namespace
