#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace kx_storage {
namespace {

using kx_model::Bar;
using kx_model::Timeframe;
using testing::StoreTest;

using ConcurrencyTest = StoreTest;

// Writers and readers on several threads share the one connection; every page lands whole.
TEST_F(ConcurrencyTest, ThreadsShareTheStoreSafely) {
    const auto s = sym("CRYPTO:BINANCE:BTCUSDT");
    constexpr int kThreads = 4;
    constexpr int kPages = 20;
    constexpr int kBarsPerPage = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string provider = "p" + std::to_string(t);
            for (int page = 0; page < kPages; ++page) {
                std::vector<Bar> bars;
                for (int i = 0; i < kBarsPerPage; ++i) {
                    const std::int64_t time = (page * kBarsPerPage + i) * 60'000LL;
                    bars.push_back(Bar{time, 1, 2, 0.5, 1.5, 10});
                }
                if (!store().merge_history_page(provider, s, Timeframe::M1, bars, INT64_MAX, {}, {}, page)) {
                    ++failures;
                }
                auto loaded = store().load_bars(provider, s, Timeframe::M1, 1'000'000);
                // A reader sees whole pages only.
                if (!loaded || loaded->size() % kBarsPerPage != 0) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(raw().one("SELECT count(*) FROM raw_provider_bars"),
              std::to_string(kThreads * kPages * kBarsPerPage));
}

} // namespace
} // namespace kx_storage
