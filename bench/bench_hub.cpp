// The hub's hot paths beside their baselines, in the same run.
//
//   BM_ResolveEnabledAdapter / BM_RegistryResolveOnly: the hub's routing of a symbol (resolution
//     and the enabled check on the thread's routing snapshot, handing out a thread-own handle)
//     against a bare registry resolution, which copies the one shared adapter handle (target: at
//     least 2 million calls per second per thread).
//   BM_RankCatalog / BM_ScanCatalogCodes: ranking a 5,000-entry catalog for one query against a
//     bare substring scan of the same codes (target: at most 1 ms per query).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "kx_datahub/catalog.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"

namespace {

using kx_model::Market;

class BenchAdapter : public kx_datahub::ProviderAdapter {
public:
    explicit BenchAdapter(std::string id) : id_(std::move(id)), cache_(id_ + "-cache") {}
    // The view points into id_, so it is valid only while this adapter lives; the same goes for
    // cache_id() and cache_.
    std::string_view id() const override { return id_; }
    kx_datahub::ProviderCapabilities capabilities() const override {
        kx_datahub::ProviderCapabilities c;
        c.id = id_;
        c.markets = {Market::Us};
        c.preset_endpoint = "https://bench.test";
        c.rate_limit_capacity = 10;
        c.rate_limit_refill_per_sec = 1;
        return c;
    }
    std::string_view cache_id() const override { return cache_; }
    std::shared_ptr<kx_datahub::TokenBucketLimiter> rate_limiter() const override { return nullptr; }
    // Both settings are ignored: the result is a fresh adapter with the same id, and this one
    // stays as it was.
    kx_datahub::HubResult<kx_datahub::AdapterPtr> with_config(std::optional<std::string>,
                                                              std::optional<std::string>) const override {
        return std::make_shared<BenchAdapter>(id_);
    }
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string, std::optional<Market>) override {
        co_return std::vector<kx_model::SymbolInfo>{};
    }
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_bars(kx_datahub::BarRequest) override {
        co_return std::vector<kx_model::Bar>{};
    }
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::SubHandle>>
    subscribe(kx_model::SymbolId, kx_model::Timeframe, kx_datahub::EventSender) override {
        co_return kx_datahub::hub_error(kx_datahub::DataHubError::network("none"));
    }

private:
    // Must stay declared before cache_. Members are initialized in declaration order, and the
    // constructor builds cache_ from this member after the parameter has been moved from; "us-alt"
    // gives "us-alt-cache".
    std::string id_;
    std::string cache_;
};

// Registers three adapters under the same two exchanges, so a US symbol on NASDAQ or NYSE has
// three candidates and resolving it involves a choice. Both routing benchmarks start from this
// registry.
kx_datahub::AdapterRegistry bench_registry() {
    kx_datahub::AdapterRegistry r;
    const char* ids[] = {"us-equities", "us-alt", "us-third"};
    for (const char* id : ids)
        r.register_adapter(std::make_shared<BenchAdapter>(id),
                           {{Market::Us, "NASDAQ"}, {Market::Us, "NYSE"}});
    return r;
}

// A hub over a real database file in a directory of its own. The process id in the directory name
// keeps two benchmark processes running at once from sharing a database.
struct HubSetup {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("nuvor_bench_hub_" + std::to_string(::getpid()));
    // Declared before hub because the constructor body passes its executor to the hub; being a
    // member, it is destroyed only after the destructor body has released the hub.
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 1}};
    std::shared_ptr<kx_datahub::UnifiedDataHub> hub;
    HubSetup() {
        std::filesystem::create_directories(dir);
        auto store = *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
        hub = kx_datahub::UnifiedDataHub::create(bench_registry(), store, runtime.executor());
        (void)hub->apply_config({"us-alt", true, std::nullopt, false, std::nullopt});
    }
    ~HubSetup() {
        // The hub's handle goes first, so that the database is let go before its directory is
        // deleted. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        hub.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Built on the first call and kept until the program exits. When four benchmark threads arrive
// together, the language lets one of them build it while the others wait, and then they all route
// through the same hub.
HubSetup& setup() {
    static HubSetup s;
    return s;
}

void BM_ResolveEnabledAdapter(benchmark::State& state) {
    auto& hub = *setup().hub;
    // Parsed once ahead of the loop, so the cost of reading the text form stays out of the
    // measured calls.
    const auto symbol = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    for (auto _ : state)
        benchmark::DoNotOptimize(hub.resolve_enabled_adapter(symbol));
    // Each thread reports its own iterations and the library adds them up, which turns the result
    // into calls per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveEnabledAdapter)->Threads(1)->Threads(4);

void BM_RegistryResolveOnly(benchmark::State& state) {
    // One registry for all threads, built once and const afterwards, so the threads contend on
    // nothing but what a lookup itself touches. Switching off the first adapter registered makes
    // the lookup deal with a disabled candidate.
    static const kx_datahub::AdapterRegistry registry = [] {
        auto r = bench_registry();
        r.set_enabled("us-equities", false);
        return r;
    }();
    const auto symbol = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    for (auto _ : state)
        benchmark::DoNotOptimize(registry.resolve_for_symbol(symbol));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryResolveOnly)->Threads(1)->Threads(4);

// Builds n distinct Binance pairs. The first eight entries are the plain bases against USDT; later
// ones carry their index in the base so that no code repeats. Entry 0 is BTCUSDT, entry 8 is
// BTC8USDC and entry 32 is BTC32USDT.
std::vector<kx_model::SymbolInfo> catalog_of(std::size_t n) {
    static const char* bases[] = {"BTC", "ETH", "SOL", "DOGE", "ADA", "XRP", "LINK", "AVAX"};
    static const char* quotes[] = {"USDT", "USDC", "BTC", "EUR"};
    std::vector<kx_model::SymbolInfo> out;
    for (std::size_t i = 0; i < n; ++i) {
        kx_model::SymbolInfo info;
        const std::string base = std::string(bases[i % 8]) + (i < 8 ? "" : std::to_string(i));
        const std::string quote = quotes[(i / 8) % 4];
        info.id = *kx_model::SymbolId::make(Market::Crypto, "BINANCE", base + quote);
        info.display_name = base + " / " + quote;
        info.base_asset = base;
        info.quote_asset = quote;
        info.meta.market = Market::Crypto;
        info.meta.timezone = "UTC";
        out.push_back(std::move(info));
    }
    return out;
}

// The query differs from the stored code BTCUSDT in case, separator and outer spaces, so a plain
// substring search for it would match no entry.
void BM_RankCatalog(benchmark::State& state) {
    const auto catalog = catalog_of(5000);
    for (auto _ : state)
        benchmark::DoNotOptimize(kx_datahub::catalog::filter_spot_catalog(catalog, " btc-usdt "));
}
BENCHMARK(BM_RankCatalog)->Unit(benchmark::kMicrosecond);

void BM_ScanCatalogCodes(benchmark::State& state) {
    const auto catalog = catalog_of(5000);
    for (auto _ : state) {
        // Of the 5,000 codes just entry 0 contains BTCUSDT, since later BTC bases have digits
        // before the quote; the count ends at 1. Handing it to DoNotOptimize keeps the compiler
        // from dropping the scan.
        std::size_t hits = 0;
        for (const auto& e : catalog)
            hits += e.id.code().find("BTCUSDT") != std::string::npos ? 1 : 0;
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_ScanCatalogCodes)->Unit(benchmark::kMicrosecond);

} // namespace
