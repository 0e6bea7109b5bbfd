#pragma once

// Timing of whole operations whose tail matters: each iteration is timed on its own and the
// 95th percentile is reported as the counter "p95_ms".

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

namespace nuvor_bench {

// The 95th percentile of the samples (0 for none).
inline double p95(std::vector<double> samples) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}

template <class F>
void timed_p95(benchmark::State& state, F f) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        samples.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["p95_ms"] = p95(std::move(samples));
}

} // namespace nuvor_bench
