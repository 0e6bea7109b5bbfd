#pragma once

// What a stream's frame-to-consumer latency is measured beside: the p50 and p99 of per-frame
// timings in microseconds, and an echo round trip of a frame on a loopback WebSocket server,
// awaited as a stream's consumer waits.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx_adapters/ws.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "testkit/ws_server.hpp"

namespace nuvor_bench {

// Sorts the samples and reports "p50_us" and "p99_us".
inline void report_latency(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us.empty() ? 0 : us[us.size() / 2];
    state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
}

// Each iteration writes `frame` to an echoing loopback server and reads it back.
inline void echo_round_trips(benchmark::State& state, const std::string& frame) {
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{.workers = 2}};
    testkit::WsServer server;
    server.set_script({.echo = true});
    auto connected = kx_datahub::rt::block_on(runtime, kx_adapters::proxy::connect_ws(server.url("/ws")));
    if (!connected) {
        state.SkipWithError("no connection");
        return;
    }
    auto stream = std::move(connected->stream);
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto echoed = kx_datahub::rt::block_on(
            runtime, [](kx_adapters::proxy::WsStream& s, std::string text) -> kx_datahub::rt::Task<bool> {
                auto write = s.write_text(std::move(text));
                if (!co_await std::move(write))
                    co_return false;
                auto read = s.read();
                co_return (co_await std::move(read)).has_value();
            }(*stream, frame));
        benchmark::DoNotOptimize(echoed);
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report_latency(state, us);
}

} // namespace nuvor_bench
