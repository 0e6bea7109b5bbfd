// Binance spot hot paths beside their baselines, in the same run:
// - kline pushes through the candle handler (parse, product test, event rule) beside the bare
//   JSON parse of the same frames (BM_BinanceCandleFrames / BM_BinanceKlineFrameParse);
// - parse_klines of a 10,000-row kline body, decoding included, beside the generic JSON parse
//   of the same text (BM_BinanceParseKlines / BM_BinanceKlinesGenericParse);
// - a pushed kline frame from the loopback server to a consumer waiting on the stream's queue,
//   beside an echo round trip on the same kind of server, awaited the same way
//   (BM_BinanceFrameToQueue / BM_BinanceEchoRoundTrip); both report p50 and p99 in microseconds.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx_adapters/crypto/binance_records.hpp"
#include "kx_adapters/crypto/exchange_ws/feed.hpp"
#include "kx_adapters/ws.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "testkit/binance_fake.hpp"

#include "bench_ws_round_trip.hpp"
#include "testkit/ws_server.hpp"

namespace {

namespace ex = kx_adapters::exchange_ws;
namespace bj = kx_model::json;
using kx_model::Bar;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kT0 = 1'700'000'040'000;

const kx_model::SymbolId& btc() {
    static const auto s = kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", "BTCUSDT").value();
    return s;
}

// 10,000 pushes: every minute updated nine times, then closed.
const std::vector<std::string>& frames() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 10000; ++i) {
            const std::int64_t t = kT0 + (i / 10) * 60'000;
            const double p = 37000.12 + (i % 97) * 0.37;
            out.push_back(testkit::BinanceFake::kline_frame(
                "BTCUSDT", "1m", Bar{t, p, p + 9.5, p - 8.25, p + 1.5, 12.5 + i % 10}, i % 10 == 9));
        }
        return out;
    }();
    return all;
}

void BM_BinanceCandleFrames(benchmark::State& state) {
    std::size_t events = 0;
    for (auto _ : state) {
        ex::CandleHandler handler(ex::Feed::binance_spot(), btc(), kx_model::Timeframe::M1, "kline_1m");
        const auto feed = ex::Feed::binance_spot();
        for (const auto& f : frames()) {
            auto message = bj::parse(f);
            if (!message || !feed.matches_product(*message))
                continue;
            events += handler(*message).size();
        }
    }
    benchmark::DoNotOptimize(events);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames().size()));
}
BENCHMARK(BM_BinanceCandleFrames)->Unit(benchmark::kMillisecond);

void BM_BinanceKlineFrameParse(benchmark::State& state) {
    std::size_t ok = 0;
    for (auto _ : state)
        for (const auto& f : frames())
            ok += bj::parse(f).has_value();
    benchmark::DoNotOptimize(ok);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames().size()));
}
BENCHMARK(BM_BinanceKlineFrameParse)->Unit(benchmark::kMillisecond);

const std::string& kline_body() {
    static const std::string body = [] {
        std::vector<Bar> bars;
        for (int i = 0; i < 10000; ++i) {
            const double p = 37000.12345678 + (i % 211) * 0.01;
            bars.push_back({kT0 + i * 60'000LL, p, p + 9.5, p - 8.25, p + 1.5, 12.34567891 + i % 10});
        }
        return testkit::BinanceFake::kline_rows(bars);
    }();
    return body;
}

void BM_BinanceParseKlines(benchmark::State& state) {
    for (auto _ : state) {
        auto rows = bj::from_text<std::vector<std::vector<bj::Value>>>(kline_body());
        auto bars = kx_adapters::binance::parse_klines(*rows);
        benchmark::DoNotOptimize(bars);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kline_body().size()));
}
BENCHMARK(BM_BinanceParseKlines)->Unit(benchmark::kMillisecond);

void BM_BinanceKlinesGenericParse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = bj::parse(kline_body());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kline_body().size()));
}
BENCHMARK(BM_BinanceKlinesGenericParse)->Unit(benchmark::kMillisecond);

void BM_BinanceFrameToQueue(benchmark::State& state) {
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{.workers = 2}};
    testkit::BinanceFake fake;
    ex::StreamEnv env;
    env.endpoints.binance_spot_stream = fake.stream_url();
    auto [tx, rx] = kx_datahub::rt::channel<kx_model::InternalMarketEvent>(256);
    auto handle = ex::Feed::binance_spot().candles(runtime.executor(), env, btc(), kx_model::Timeframe::M1,
                                                   std::move(tx));
    if (!fake.ws().wait_for_messages(1)) {
        state.SkipWithError("no subscription");
        return;
    }
    std::vector<double> us;
    std::int64_t t = kT0;
    for (auto _ : state) {
        t += 60'000;
        const auto frame =
            testkit::BinanceFake::kline_frame("BTCUSDT", "1m", Bar{t, 1, 2, 0.5, 1.5, 3}, false);
        const auto start = Clock::now();
        fake.ws().broadcast(frame);
        // Waited for as the hub's upstream task waits, parked on the queue. A loop polling the
        // queue would hold a processor the stream's own threads need: on two busy cores the
        // frame's reader then waits out the poller's whole time slice (about 3 ms) every few
        // dozen frames, which is what the p99 showed.
        auto received = kx_datahub::rt::block_on(runtime, rx.recv());
        benchmark::DoNotOptimize(received);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    nuvor_bench::report_latency(state, us);
}
BENCHMARK(BM_BinanceFrameToQueue)->Iterations(2000)->UseRealTime();

void BM_BinanceEchoRoundTrip(benchmark::State& state) {
    nuvor_bench::echo_round_trips(
        state, testkit::BinanceFake::kline_frame("BTCUSDT", "1m", Bar{kT0, 1, 2, 0.5, 1.5, 3}, false));
}
BENCHMARK(BM_BinanceEchoRoundTrip)->Iterations(2000)->UseRealTime();

} // namespace
