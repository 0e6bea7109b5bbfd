// Yahoo live paths beside their baselines, in the same run.
//
// BM_YahooFrameToSnapshot: a streamer text frame (Base64 of one pricing message) to a quote
// snapshot (bytes, protobuf fields, ticker lookup, session and bases), beside
// BM_YahooFrameBase64Only, the Base64 decoding of the same frames alone. Items are frames.
//
// BM_YahooSparkSnapshots: the snapshots of a 20-ticker public spark body (one-minute points
// over a day with extended hours), read and converted, beside BM_YahooSparkReadOnly, reading
// the same body into the records alone.

#include "kx_adapters/yahoo/pricing.hpp"
#include "kx_adapters/yahoo/quotes.hpp"
#include "kx_adapters/yahoo/records.hpp"
#include "kx_model/base64.hpp"

#include "testkit/yahoo_streamer.hpp"

#include <date/tz.h>

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

namespace y = kx_adapters::yahoo;

// Both the 256 frames and the spark series draw on these 20 tickers. The frames cycle through
// them, so T000 to T015 appear 13 times and T016 to T019 12 times.
constexpr int kTickers = 20;

// Turns New York wall time into UTC epoch milliseconds. 2025-03-04 10:00 falls in standard time
// (UTC-5), so it becomes 15:00 UTC, 1741100400000. choose::earliest settles an hour that occurs
// twice in autumn, where to_sys without it would throw.
std::int64_t ny_ms(int y, unsigned m, unsigned d, int h, int mi) {
    using namespace std::chrono;
    const auto local = date::local_days{date::year{y} / m / d} + hours{h} + minutes{mi};
    const auto utc = date::locate_zone("America/New_York")->to_sys(local, date::choose::earliest);
    return duration_cast<milliseconds>(utc.time_since_epoch()).count();
}

// Zero-padded to three digits, so 7 becomes T007. Messages, spark series and lookup maps all take
// their ticker text from here and must agree on it.
std::string ticker(int i) {
    return fmt::format("T{:03}", i);
}

kx_model::SymbolId symbol(int i) {
    return kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", ticker(i)).value();
}

// Built once and kept, and both frame benchmarks fetch it before their loops, so encoding isn't
// timed and both work on the same frames.
const std::vector<std::string>& frames() {
    static const std::vector<std::string> out = [] {
        std::vector<std::string> v;
        const std::int64_t t0 = ny_ms(2025, 3, 4, 10, 0);
        for (int i = 0; i < 256; ++i) {
            testkit::PricingMessage m;
            m.id = ticker(i % kTickers);
            // Rises by a cent per frame, from 100.00 to 102.55, so successive messages differ in
            // price.
            m.price = 100.0f + static_cast<float>(i) * 0.01f;
            // Four frames a second: the last, i = 255, lies 63.75 seconds after 10:00, well before
            // the 10:05 that the snapshot benchmark uses as now.
            m.time = t0 + i * 250;
            // Cycles through 0, 1 and 2, so the decoder doesn't see a single session value
            // throughout.
            m.market_hours = static_cast<std::uint32_t>(i % 3);
            m.change_percent = 1.25f;
            m.day_volume = 1'000'000 + i;
            m.change = 1.23f;
            v.push_back(m.frame());
        }
        return v;
    }();
    return out;
}

void BM_YahooFrameToSnapshot(benchmark::State& state) {
    // Built outside the timed loop; only the lookup by the decoded id counts towards a frame's
    // cost.
    std::unordered_map<std::string, kx_model::SymbolId> tickers;
    for (int i = 0; i < kTickers; ++i)
        tickers.emplace(ticker(i), symbol(i));
    const auto& fs = frames();
    const std::int64_t now = ny_ms(2025, 3, 4, 10, 5);
    for (auto _ : state) {
        for (const auto& f : fs) {
            auto bytes = y::yahoo_frame_bytes(f);
            auto tick = y::decode_yahoo_pricing_bytes(*bytes, now);
            auto sym = tickers.find(tick->id);
            auto q = tick->to_quote_snapshot(sym->second, now);
            benchmark::DoNotOptimize(q);
        }
    }
    // An iteration handles all 256 frames, so the rate is per frame while the reported time is per
    // pass over the whole set.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fs.size()));
}
BENCHMARK(BM_YahooFrameToSnapshot);

// Calls the plain decoder on the frame text. The gap to BM_YahooFrameToSnapshot is the cost of
// field decoding, lookup and conversion.
void BM_YahooFrameBase64Only(benchmark::State& state) {
    const auto& fs = frames();
    for (auto _ : state) {
        for (const auto& f : fs) {
            auto bytes = kx_model::base64_decode(f);
            benchmark::DoNotOptimize(bytes);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fs.size()));
}
BENCHMARK(BM_YahooFrameBase64Only);

// 20 series of one-minute points from 04:00 to 20:00 New York with the day's periods.
const std::string& spark_body() {
    static const std::string body = [] {
        const auto secs = [](std::int64_t ms) { return ms / 1000; };
        // These four instants bound the day's sessions, and each period ends where the next
        // begins: pre-market at 09:30, regular at 16:00.
        const std::int64_t pre = ny_ms(2025, 3, 4, 4, 0), open = ny_ms(2025, 3, 4, 9, 30);
        const std::int64_t close = ny_ms(2025, 3, 4, 16, 0), post = ny_ms(2025, 3, 4, 20, 0);
        std::vector<std::string> series;
        for (int i = 0; i < kTickers; ++i) {
            std::string ts, cs;
            double price = 100.0 + i;
            // The end is exclusive: 04:00 to 19:59 gives 960 points a series, 19,200 in the body.
            for (std::int64_t t = pre; t < post; t += 60'000) {
                const char* sep = ts.empty() ? "" : ",";
                // The factor runs from -3 to 3 and sums to zero over seven minutes, so the price
                // wobbles by a few cents around 100 + i and doesn't drift.
                price += ((t / 60'000) % 7 - 3) * 0.0123;
                ts += fmt::format("{}{}", sep, secs(t));
                cs += fmt::format("{}{:.6f}", sep, price);
            }
            // price now holds the 19:59 value, so regularMarketPrice is the last extended-hours
            // point although regularMarketTime is the 16:00 close.
            series.push_back(fmt::format(
                R"({{"symbol":"{}","response":[{{"meta":{{"currency":"USD","symbol":"{}","exchangeName":"NMS",)"
                R"("regularMarketPrice":{:.4f},"regularMarketTime":{},"chartPreviousClose":{:.2f},)"
                R"("dataGranularity":"1m","range":"1d","currentTradingPeriod":{{"pre":{{"start":{},"end":{}}},)"
                R"("regular":{{"start":{},"end":{}}},"post":{{"start":{},"end":{}}}}}}},"timestamp":[{}],)"
                R"("indicators":{{"quote":[{{"close":[{}]}}]}}}}]}})",
                ticker(i), ticker(i), price, secs(close), 99.0 + i, secs(pre), secs(open), secs(open),
                secs(close), secs(close), secs(post), ts, cs));
        }
        return fmt::format(R"({{"spark":{{"result":[{}],"error":null}}}})", fmt::join(series, ","));
    }();
    return body;
}

void BM_YahooSparkSnapshots(benchmark::State& state) {
    std::map<std::string, kx_model::SymbolId> tickers;
    for (int i = 0; i < kTickers; ++i)
        tickers.emplace(ticker(i), symbol(i));
    const auto& body = spark_body();
    // Half an hour after the post-market period ends, so every point in the body lies in the past.
    const std::int64_t wall = ny_ms(2025, 3, 4, 20, 30);
    for (auto _ : state) {
        // Reading stays inside the loop on purpose: subtracting BM_YahooSparkReadOnly, which does
        // only this step, leaves the cost of the conversion.
        auto doc = y::read_spark(body);
        auto snaps = y::spark_series_snapshots(*doc, tickers, wall, wall);
        benchmark::DoNotOptimize(snaps);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_YahooSparkSnapshots);

void BM_YahooSparkReadOnly(benchmark::State& state) {
    const auto& body = spark_body();
    for (auto _ : state) {
        auto doc = y::read_spark(body);
        benchmark::DoNotOptimize(doc);
    }
    // Counts the same body size as the snapshot benchmark, so the two byte rates compare directly.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_YahooSparkReadOnly);

} // namespace
