// A restart served from the cache, at every hour of a week: the daily AAPL chart is loaded once
// from a loopback Yahoo chart service on a fresh data folder (the end-to-end walk's first run),
// the state is dropped, and a new state on the same folder loads the chart again ten minutes
// later on the test clock. The week holds a daylight-saving change.
//
// The reload is served from the cache without asking the service. A background sync follows it
// only when the newest cached day is more than a day old, which with this fixture (a bar for the
// last day whose 09:30 has passed, weekends included) happens only when an opening passed between
// the two loads; that sync asks for the five-day chart and nothing else.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/startup.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::restart_cache_test {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using kx_model::AdjustmentMode;
using kx_model::Timeframe;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kDayMs = 86'400'000;
// 2024-03-06 00:00 New York (EST, UTC-5), a Wednesday; the clocks go forward on Sunday the 10th.
constexpr std::int64_t kWeekStart = 1709701200000;
const std::string kFiveDay = "/v8/finance/chart/AAPL?interval=1d&range=5d&events=div%2Csplits";

// A state over the data folder `dir` at `clock`, its Yahoo source switched on and pointed at
// `base_url`, as the program's start-up and the source settings make it.
std::shared_ptr<AppState> start_state(const rt::Runtime& runtime, const std::filesystem::path& dir,
                                      const std::shared_ptr<testkit::FakeClock>& clock,
                                      const std::string& base_url) {
    auto store = open_startup_storage(dir);
    EXPECT_TRUE(store) << store.error();
    if (!store)
        return nullptr;
    HubOptions options;
    options.clock = clock;
    options.register_adapters = [&](dh::AdapterRegistry& registry) {
        auto yahoo = kx_adapters::yahoo::YahooUsAdapter::create(
                         kx_adapters::yahoo::YahooEndpoints{base_url, "ws://127.0.0.1:1/"}, clock)
                         .value();
        registry.register_adapter(yahoo, {{kx_model::Market::Us, "NASDAQ"}});
    };
    auto state = AppState::with_sqlite(runtime.executor(), std::move(*store), std::move(options));
    EXPECT_TRUE(state->hub->update_provider_config(dh::ProviderConfigChange{
        std::string(kx_adapters::yahoo::kProviderId), true, std::nullopt, false, std::nullopt}));
    return state;
}

dh::HubResult<dh::history::FetchBarsOutcome> load_daily(const rt::Runtime& runtime, AppState& state) {
    return rt::block_on(runtime,
                        state.hub->fetch_initial_bars(*kx_model::SymbolId::from_str("US:NASDAQ:AAPL"),
                                                      Timeframe::D1, 600, AdjustmentMode::None, false));
}

TEST(RestartFromCache, EveryHalfHourOfAWeekTheReloadAsksNothingAndSyncsOnlyANewDay) {
    int syncs = 0;
    for (std::int64_t step = 0; step < 7 * 48; ++step) {
        const std::int64_t restart_at = kWeekStart + step * 30 * kMinuteMs;
        const std::int64_t first_at = restart_at - 10 * kMinuteMs;
        SCOPED_TRACE(fmt::format("restart at {} (UTC ms), step {}", restart_at, step));
        testkit::TempDir dir;
        e2e::YahooService service(first_at);
        auto clock = std::make_shared<testkit::FakeClock>(first_at);
        {
            // A run of the program: its own runtime, whose end reclaims every task it still had.
            rt::Runtime runtime{{2, 1}};
            auto first = start_state(runtime, dir.path(), clock, service.base_url());
            ASSERT_TRUE(first);
            auto loaded = load_daily(runtime, *first);
            ASSERT_TRUE(loaded) << loaded.error().message();
            ASSERT_EQ(loaded->bars.size(), service.daily().size());
        }
        const std::size_t before = service.chart_requests();
        clock->set_utc_ms(restart_at);
        rt::Runtime runtime{{2, 1}};
        auto second = start_state(runtime, dir.path(), clock, service.base_url());
        ASSERT_TRUE(second);
        auto reloaded = load_daily(runtime, *second);
        ASSERT_TRUE(reloaded) << reloaded.error().message();
        EXPECT_TRUE(reloaded->from_cache);
        EXPECT_EQ(reloaded->bars.size(), service.daily().size());
        const std::vector<std::string> asked = service.chart_targets();
        // The reload itself asked nothing: a sync runs in the background, after the reply.
        const bool stale = restart_at - service.daily().back().time > kDayMs - 1;
        EXPECT_EQ(reloaded->delta_pending, stale);
        if (!stale) {
            EXPECT_EQ(asked.size(), before) << "asked " << asked.back();
            continue;
        }
        ++syncs;
        // The sync asks for the newest days and nothing else.
        for (int i = 0; i < 20000 && service.chart_requests() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::vector<std::string> synced = service.chart_targets();
        ASSERT_GT(synced.size(), before) << "no sync";
        for (std::size_t i = before; i < synced.size(); ++i)
            EXPECT_EQ(synced[i], kFiveDay);
    }
    // An opening falls between the two loads once a day, except on the Sunday the clocks go
    // forward (23 hours after Saturday's).
    EXPECT_EQ(syncs, 6);
}

} // namespace
} // namespace nuvor_desktop::restart_cache_test
