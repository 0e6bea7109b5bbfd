// Crypto venue hot paths beside their baselines, in the same run:
// - an OKX ticker list of 700 rows, envelope and rows decoded and the two requested
//   instruments turned into snapshots, beside the bare JSON parse of the same body
//   (BM_VenueTickerList / BM_VenueTickerListParse);
// - a 10 MB Binance futures exchange information read into catalog entries, beside the bare
//   JSON parse of the same body (BM_VenueExchangeInfo / BM_VenueExchangeInfoParse); both report
//   their peak heap growth over the body size ("peak_x_body").

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"
#include "kx_model/json.hpp"

namespace venue_bench {

// Heap accounting, on only while a measured body runs.
std::atomic<bool> tracking{false};
// Bytes counted since the last reset. It is signed because freeing a block that was allocated
// while tracking was off subtracts a size that was never added, which can take it below zero.
std::atomic<std::int64_t> live{0};
// Highest value `live` has reached since the last reset; frees never lower it.
std::atomic<std::int64_t> peak{0};

// Adds the block's usable size, which can exceed the size asked for. note_free subtracts the same
// measure, so a block that is allocated and freed under tracking cancels out exactly.
void note_alloc(void* p) {
    if (!p || !tracking.load(std::memory_order_relaxed))
        return;
    // fetch_add returns the total before the addition, so the size is added again to get the new
    // one: with 100 bytes live, a 64-byte block gives 164.
    const auto now = live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto seen = peak.load();
    // A failed exchange reloads `seen`, so the loop ends either when this total is stored or when
    // another thread has already stored one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

void note_free(void* p) {
    if (p && tracking.load(std::memory_order_relaxed))
        live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

} // namespace venue_bench

// Replaces the global operator for the whole program, so allocations made inside the adapter and
// the JSON parser are counted too. Direct malloc calls and the over-aligned forms of new do not
// pass through here.
void* operator new(std::size_t n) {
    // malloc(0) may return null, which the check below would take for exhausted memory; asking for
    // one byte gives a zero-size request a real pointer.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p)
        throw std::bad_alloc();
    venue_bench::note_alloc(p);
    return p;
}
// The array form goes through the scalar one, so each block is counted once.
void* operator new[](std::size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    // Must come before the free, since the usable size can only be read while the block is still
    // allocated.
    venue_bench::note_free(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
// The size argument is ignored: the accounting reads the block's size from the allocator.
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

namespace er = kx_adapters::exchange_rest;
namespace bj = kx_model::json;

// Both adapters are built on the first call, whichever venue is asked for, and later calls share
// them. The benchmarks call this before their loops, so construction is not timed.
std::shared_ptr<er::ExchangeRest> venue(er::Venue v) {
    static auto okx = er::ExchangeRest::make(er::Venue::OkxSpot).value();
    static auto usdm = er::ExchangeRest::make(er::Venue::BinanceUsdm).value();
    return v == er::Venue::OkxSpot ? okx : usdm;
}

const std::string& ticker_body() {
    static const std::string body = [] {
        std::string rows;
        for (int i = 0; i < 700; ++i) {
            // Rows 123 and 456 carry the two requested instruments, so a lookup has to go well
            // past the start of the list; the other rows are named after their index.
            const std::string inst = i == 123   ? "BTC-USDT"
                                     : i == 456 ? "ETH-USDT"
                                                : fmt::format("C{}-USDT", i);
            const double p = 1.5 + i * 0.37;
            // The first placeholder is the comma before every row but the first. The index is
            // padded to three digits in `ts`, so row 7 ends in 007 and the stamp keeps 13 digits.
            // Row 100 has p = 38.5, from which its bid, ask and daily figures follow.
            rows += fmt::format(
                R"({}{{"instType":"SPOT","instId":"{}","last":"{}","lastSz":"0.0121","askPx":"{}","askSz":"1.5",)"
                R"("bidPx":"{}","bidSz":"2.25","open24h":"{}","high24h":"{}","low24h":"{}","volCcy24h":"{}",)"
                R"("vol24h":"{}","ts":"1700000000{:03}","sodUtc0":"{}","sodUtc8":"{}"}})",
                i ? "," : "", inst, p, p + 0.01, p - 0.01, p * 0.98, p * 1.05, p * 0.95, 1e6 + i, 12345.5 + i,
                i % 1000, p * 0.99, p * 0.97);
        }
        return R"({"code":"0","msg":"","data":[)" + rows + "]}";
    }();
    return body;
}

void BM_VenueTickerList(benchmark::State& state) {
    const auto a = venue(er::Venue::OkxSpot);
    const std::vector<kx_model::SymbolId> wanted = {
        kx_model::SymbolId::make(kx_model::Market::Crypto, "OKX", "BTC-USDT").value(),
        kx_model::SymbolId::make(kx_model::Market::Crypto, "OKX", "ETH-USDT").value()};
    std::size_t n = 0;
    for (auto _ : state) {
        auto rows = a->decode<std::vector<er::Ticker>>(ticker_body());
        n += er::list_snapshots(er::Venue::OkxSpot, *rows, wanted).size();
    }
    benchmark::DoNotOptimize(n);
    // Counts the same body per iteration as the bare parse does, so the two throughputs compare
    // directly.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ticker_body().size()));
}
BENCHMARK(BM_VenueTickerList)->Unit(benchmark::kMicrosecond);

void BM_VenueTickerListParse(benchmark::State& state) {
    std::size_t ok = 0;
    for (auto _ : state)
        ok += bj::parse(ticker_body()).has_value();
    benchmark::DoNotOptimize(ok);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ticker_body().size()));
}
BENCHMARK(BM_VenueTickerListParse)->Unit(benchmark::kMicrosecond);

// A contract row of the shape Binance futures send, about 1.2 kB.
std::string contract_row(int i) {
    // The one argument is used by index, so symbol, pair and base asset agree within a row: 7
    // gives C7USDT, C7USDT and C7. Doubled braces come out as single ones.
    return fmt::format(
        R"({{"symbol":"C{0}USDT","pair":"C{0}USDT","contractType":"PERPETUAL","deliveryDate":4133404800000,)"
        R"("onboardDate":1569398400000,"status":"TRADING","maintMarginPercent":"2.5000","requiredMarginPercent":"5.0000",)"
        R"("baseAsset":"C{0}","quoteAsset":"USDT","marginAsset":"USDT","pricePrecision":2,"quantityPrecision":3,)"
        R"("baseAssetPrecision":8,"quotePrecision":8,"underlyingType":"COIN","underlyingSubType":["PoW"],)"
        R"("triggerProtect":"0.0500","liquidationFee":"0.012500","marketTakeBound":"0.05","maxMoveOrderLimit":10000,)"
        R"("filters":[{{"filterType":"PRICE_FILTER","maxPrice":"4529764","minPrice":"556.80","tickSize":"0.10"}},)"
        R"({{"filterType":"LOT_SIZE","stepSize":"0.001","maxQty":"1000","minQty":"0.001"}},)"
        R"({{"filterType":"MARKET_LOT_SIZE","stepSize":"0.001","maxQty":"120","minQty":"0.001"}},)"
        R"({{"filterType":"MAX_NUM_ORDERS","limit":200}},{{"filterType":"MAX_NUM_ALGO_ORDERS","limit":10}},)"
        R"({{"filterType":"MIN_NOTIONAL","notional":"100"}},)"
        R"({{"filterType":"PERCENT_PRICE","multiplierUp":"1.0500","multiplierDown":"0.9500","multiplierDecimal":"4"}}],)"
        R"("orderTypes":["LIMIT","MARKET","STOP","STOP_MARKET","TAKE_PROFIT","TAKE_PROFIT_MARKET","TRAILING_STOP_MARKET"],)"
        R"("timeInForce":["GTC","IOC","FOK","GTX","GTD"],"permissionSet":["GRID","COPY"]}})",
        i);
}

const std::string& exchange_info() {
    static const std::string body = [] {
        std::string rows;
        // The size is tested before each append, so the rows end at or just past 10,000,000 bytes,
        // by less than one row and its comma.
        for (int i = 0; rows.size() < 10'000'000; ++i)
            rows += (i ? "," : "") + contract_row(i);
        return R"({"timezone":"UTC","serverTime":1700000000000,"rateLimits":[],"exchangeFilters":[],"assets":[],)"
               R"("symbols":[)" +
               rows + "]}";
    }();
    return body;
}

// Measures one iteration's heap growth. The counters are global, so two scopes must not overlap.
struct PeakScope {
    PeakScope() {
        venue_bench::live = 0;
        venue_bench::peak = 0;
        // Switched on last, so that counting starts from zeroed counters.
        venue_bench::tracking = true;
    }
    ~PeakScope() { venue_bench::tracking = false; }
    // Peak bytes over body bytes: 35 MB at the peak for a 10 MB body gives 3.5.
    double ratio(std::size_t body) const { return static_cast<double>(venue_bench::peak.load()) / body; }
};

void BM_VenueExchangeInfo(benchmark::State& state) {
    const auto a = venue(er::Venue::BinanceUsdm);
    // Fetched before the loop, so building the text falls under neither the timing nor the heap
    // count.
    const std::string& body = exchange_info();
    std::size_t n = 0;
    double peak = 0;
    for (auto _ : state) {
        // Declared before `info`, so it is destroyed after it and the frees of the decoded data
        // are still counted.
        PeakScope scope;
        auto info = a->decode<er::ExchangeInfo>(body);
        // The entries are built while `info` is still held, so the peak can include both at once.
        n += er::catalog_entries(er::Venue::BinanceUsdm, *info).size();
        // Keeps the worst iteration, as each new scope resets the counters.
        peak = std::max(peak, scope.ratio(body.size()));
    }
    benchmark::DoNotOptimize(n);
    state.counters["peak_x_body"] = peak;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_VenueExchangeInfo)->Unit(benchmark::kMillisecond);

void BM_VenueExchangeInfoParse(benchmark::State& state) {
    const std::string& body = exchange_info();
    std::size_t ok = 0;
    double peak = 0;
    for (auto _ : state) {
        PeakScope scope;
        // The parsed document is a temporary, gone by the end of this statement, but the recorded
        // peak outlasts it.
        ok += bj::parse(body).has_value();
        peak = std::max(peak, scope.ratio(body.size()));
    }
    benchmark::DoNotOptimize(ok);
    state.counters["peak_x_body"] = peak;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_VenueExchangeInfoParse)->Unit(benchmark::kMillisecond);

} // namespace
