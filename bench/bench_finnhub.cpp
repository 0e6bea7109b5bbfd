// Finnhub trade stream hot paths beside their baselines, in the same run:
// - one trade message of 500 trades over 10 tickers parsed, folded per ticker and turned into
//   ticks (session included) beside the bare JSON parse of the same message
//   (BM_FinnhubTradesToTicks / BM_FinnhubTradesParseOnly);
// - a pushed trade frame from the loopback server to the stream's tick channel, beside an echo
//   round trip on the same kind of server, awaited the same way (BM_FinnhubFrameToTick /
//   BM_FinnhubEchoRoundTrip); both report p50 and p99 in microseconds.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kx_adapters/finnhub/adapter.hpp"
#include "kx_adapters/ws.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/session.hpp"
#include "kx_model/json.hpp"
#include "testkit/finnhub_fake.hpp"
#include "testkit/ws_server.hpp"

#include "bench_ws_round_trip.hpp"

namespace {

namespace fh = kx_adapters::finnhub;
namespace rt = kx_datahub::rt;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kT0 = 1'718'204'400'000; // 11:00 New York, a Wednesday

const std::string& message() {
    static const std::string text = [] {
        std::vector<testkit::FinnhubFake::Trade> trades;
        for (int i = 0; i < 500; ++i)
            trades.push_back(
                {fmt::format("T{:02}", i % 10), 100.0 + (i % 37) * 0.01, kT0 + i * 7, 1.0 + i % 5});
        return testkit::FinnhubFake::trades(trades);
    }();
    return text;
}

void BM_FinnhubTradesToTicks(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = kx_model::json::parse(message());
        std::vector<kx_adapters::yahoo::LivePriceTick> ticks;
        for (const auto& t : fh::parse_finnhub_trades(*doc)) {
            auto session = kx_math::classify_session(kx_model::Market::Us, t.time);
            if (session == kx_model::SessionKind::LunchBreak)
                session = kx_model::SessionKind::Overnight;
            ticks.push_back({t.price, t.time, t.volume, session});
        }
        benchmark::DoNotOptimize(ticks);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message().size()));
}
BENCHMARK(BM_FinnhubTradesToTicks);

void BM_FinnhubTradesParseOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = kx_model::json::parse(message());
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message().size()));
}
BENCHMARK(BM_FinnhubTradesParseOnly);

void BM_FinnhubFrameToTick(benchmark::State& state) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::WsServer server;
    auto [tx, rx] = rt::channel<kx_adapters::yahoo::LivePriceTick>(kx_adapters::yahoo::kTickCapacity);
    fh::TradeStreamTarget target;
    target.url = server.url("/?token=bench");
    target.timings = fh::default_timings();
    const auto aapl = kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "AAPL").value();
    auto handle = fh::spawn_ws_trades(runtime.executor(), target, {aapl}, kx_adapters::UsPriceMaps{},
                                      std::nullopt, std::move(tx));
    if (!server.wait_for_messages(1)) {
        state.SkipWithError("no subscription");
        return;
    }
    std::vector<double> us;
    std::int64_t t = kT0;
    for (auto _ : state) {
        const auto frame = testkit::FinnhubFake::trades({{"AAPL", 190.25, ++t, 10}});
        const auto start = Clock::now();
        server.broadcast(frame);
        // Parked on the channel as the hybrid engine waits for ticks.
        auto received = rt::block_on(runtime, rx.recv());
        benchmark::DoNotOptimize(received);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    nuvor_bench::report_latency(state, us);
}
BENCHMARK(BM_FinnhubFrameToTick)->Iterations(2000)->UseRealTime();

void BM_FinnhubEchoRoundTrip(benchmark::State& state) {
    nuvor_bench::echo_round_trips(state, testkit::FinnhubFake::trades({{"AAPL", 190.25, kT0, 10}}));
}
BENCHMARK(BM_FinnhubEchoRoundTrip)->Iterations(2000)->UseRealTime();

} // namespace
