// Model hot paths beside their baselines: the columnar bar encoder against memcpy of the same
// bytes, and the timeframe and symbol text parsers.
#include <cstring>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx_model/packets.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

namespace {

// Bar encoding and text parsing are timed here. One shared array of a million bars feeds the
// encoder and the plain copies, and all of them report bytes per second so their throughput can be
// compared directly. The copies separate the cost of moving bytes from the cost of obtaining a new
// buffer. The parser benchmarks cycle through small tables of texts, or repeat a single one, and
// report texts per second.
constexpr std::size_t kBarCount = 1'000'000;

const std::vector<kx_model::Bar>& million_bars() {
    static const std::vector<kx_model::Bar> bars = [] {
        std::vector<kx_model::Bar> out(kBarCount);
        for (std::size_t i = 0; i < kBarCount; ++i) {
            const double p = 100.0 + static_cast<double>(i % 1000) * 0.01;
            // The index is widened before multiplying because the largest offset, 59,999,940,000
            // ms, does not fit in 32 bits.
            out[i] = {1'700'000'000'000 + static_cast<std::int64_t>(i) * 60'000,
                      p,
                      p + 0.5,
                      p - 0.5,
                      p + 0.25,
                      1000.0 + static_cast<double>(i % 97)};
        }
        return out;
    }();
    return bars;
}

void BM_EncodeColumnarBars(benchmark::State& state) {
    const auto& bars = million_bars();
    for (auto _ : state) {
        auto block = kx_model::encode_columnar_bars(bars);
        benchmark::DoNotOptimize(block->data());
        // Makes the compiler treat the written bytes as observed, so the stores cannot be removed
        // as dead.
        benchmark::ClobberMemory();
    }
    // 48 bytes is one bar: an eight-byte time and five doubles.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bars.size() * 48));
}
BENCHMARK(BM_EncodeColumnarBars)->Unit(benchmark::kMillisecond);

// Baseline: memcpy of the same 48 MB into a buffer that already exists.
void BM_MemcpyBars(benchmark::State& state) {
    const auto& bars = million_bars();
    const std::size_t bytes = bars.size() * sizeof(kx_model::Bar);
    // Construction zero-fills the buffer, so its pages are already touched before timing starts.
    // The extra 16 bytes leave room for the copy to begin at offset 16 and are not counted in the
    // reported bytes.
    std::vector<std::uint8_t> dst(bytes + 16);
    for (auto _ : state) {
        std::memcpy(dst.data() + 16, bars.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyBars)->Unit(benchmark::kMillisecond);

// Baselines with a fresh destination each time: the encoder's own buffer type (2 MiB aligned,
// huge pages where offered), and a plain zeroed std::vector (4 KiB page faults).
template <typename Buffer>
void BM_MemcpyBarsFresh(benchmark::State& state) {
    const auto& bars = million_bars();
    const std::size_t bytes = bars.size() * sizeof(kx_model::Bar);
    for (auto _ : state) {
        // Built and destroyed in every iteration, so allocation, first-touch page faults and
        // release are all timed. With std::vector each byte is also written twice, first as zero
        // and then by the copy.
        Buffer dst(bytes + 16);
        std::memcpy(dst.data() + 16, bars.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyBarsFresh<kx_model::PacketBytes>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyBarsFresh<std::vector<std::uint8_t>>)->Unit(benchmark::kMillisecond);

constexpr std::string_view kTimeframeTexts[] = {"1m",   "5m",  "15m",  "1h",  "4h",  "1d",  "1w", "1M",
                                                "180m", "48h", " 5m ", "60s", "1mo", "30d", "7m", "2h"};

void BM_TimeframeFromStr(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask replaces a modulo and works because the table has exactly 16 entries; a change
        // in its length must change the mask too. The result is not checked, so a text the parser
        // refuses would be timed like the others.
        auto tf = kx_model::Timeframe::from_str(kTimeframeTexts[i++ & 15]);
        benchmark::DoNotOptimize(tf);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TimeframeFromStr);

constexpr std::string_view kSymbolTexts[] = {"US:NASDAQ:AAPL", "CN:SSE:600519", "CRYPTO:binance:btcusdt",
                                             "US: nyse : brk.b "};

void BM_SymbolIdFromStrAscii(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask 3 matches the four entries of the table, in the same way.
        auto id = kx_model::SymbolId::from_str(kSymbolTexts[i++ & 3]);
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SymbolIdFromStrAscii);

void BM_SymbolIdFromStrUnicode(benchmark::State& state) {
    for (auto _ : state) {
        // The text holds two accented or special letters and ends in an ideographic space, so
        // handling that covers only ASCII is not enough for it.
        auto id = kx_model::SymbolId::from_str("CN:stra\u00dfe:\u00e9cole\u3000");
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SymbolIdFromStrUnicode);

} // namespace
