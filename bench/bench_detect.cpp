// Endpoint detection beside its own unit, in the same run: a full US detection round against the
// loopback service that answers every probe (the Yahoo chart and search, the Eastmoney kline and
// a local bridge's symbol list, all at once) (BM_DetectUsRound), beside one probe request through
// a detection handle built the same way (BM_DetectOneProbe). Each iteration builds its own
// handle, as every detection does, so the 4-per-second bucket never holds a request back.

#include <string>

#include <benchmark/benchmark.h>

#include "kx_adapters/detect/detect.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "testkit/detect_fake.hpp"

namespace {

namespace detect = kx_adapters::detect;
namespace rt = kx_datahub::rt;
using Api = testkit::DetectFake::Api;

void serve_us(testkit::DetectFake& fake) {
    fake.serve(Api::Yahoo);
    fake.serve(Api::Eastmoney);
    fake.serve(Api::Bridge);
}

void BM_DetectUsRound(benchmark::State& state) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::DetectFake fake;
    serve_us(fake);
    for (auto _ : state) {
        auto found =
            rt::block_on(runtime, detect::detect_market_api_for(kx_model::Market::Us, fake.base_url(),
                                                                std::nullopt, std::nullopt));
        if (!found || found->provider_id != "us-equities")
            state.SkipWithError("the round did not recognise the Yahoo probes");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_DetectUsRound)->Unit(benchmark::kMicrosecond)->UseRealTime();

rt::Task<bool> one_probe(std::string base) {
    auto handle = kx_adapters::UserMarketApi::empty(detect::kBucketId, detect::kBucketCapacity,
                                                    detect::kBucketRefillPerSec)
                      .configured(std::nullopt, base);
    if (!handle)
        co_return false;
    auto sampling = detect::sample(*handle, "/v8/finance/chart/AAPL?interval=1d&range=5d");
    const auto answer = co_await std::move(sampling);
    co_return answer&& detect::chart_answer(*answer);
}

void BM_DetectOneProbe(benchmark::State& state) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::DetectFake fake;
    serve_us(fake);
    for (auto _ : state) {
        if (!rt::block_on(runtime, one_probe(fake.base_url())))
            state.SkipWithError("the chart probe failed");
    }
}
BENCHMARK(BM_DetectOneProbe)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
