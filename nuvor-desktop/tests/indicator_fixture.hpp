#pragma once

// A chart session of AAPL on a real AppState with a database and the dispatcher, its history
// installed directly and its market data served by one scripted fake adapter: the ground the
// indicator computation tests stand on.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "chart_test_support.hpp"
#include "dispatch_test_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/indicators/spec_request.hpp"
#include "nuvor_desktop/chart/sessions.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/temp_dir.hpp"

namespace indicatortest {

inline constexpr const char* kKey = "main:pane-1";

// The indicator requests of a JSON array.
inline std::vector<kx_math::IndicatorSpecRequest> requests(std::string_view text) {
    auto value = kx_model::json::parse(text);
    EXPECT_TRUE(value) << text;
    auto out = kx_model::json::from_value<std::vector<kx_math::IndicatorSpecRequest>>(*value);
    EXPECT_TRUE(out) << text;
    return out ? *out : std::vector<kx_math::IndicatorSpecRequest>{};
}

class DispatchedChart : public ::testing::Test {
public: // the cases' lambdas reach the fixture through a reference
    testkit::TempDir dir;
    kx_datahub::rt::Runtime runtime{{2, 4}};
    std::shared_ptr<testkit::FakeAdapter> alpha = std::make_shared<testkit::FakeAdapter>("alpha");
    nuvor_desktop::test_support::RecordingPlatform platform;
    std::shared_ptr<nuvor_desktop::AppState> state;
    std::unique_ptr<nuvor_desktop::Dispatcher> dispatcher;

    void SetUp() override {
        auto caps = alpha->capabilities();
        caps.markets = {kx_model::Market::Us};
        caps.enabled_by_default = true;
        caps.max_bars_per_request = 5000;
        alpha->set_capabilities(caps);
        alpha->set_cache_id("alpha@1");
        nuvor_desktop::HubOptions options;
        options.register_adapters = [this](kx_datahub::AdapterRegistry& registry) {
            registry.register_adapter(alpha, {{kx_model::Market::Us, "NASDAQ"}});
        };
        dispatchtest::open_dispatched_state(dir.path(), runtime, platform, std::move(options), state,
                                            dispatcher);
    }

    // A loaded chart of AAPL under `key`.
    void
    install(const std::vector<kx_model::Bar>& bars, std::string_view key = kKey,
            kx_model::Timeframe tf = kx_model::Timeframe::M1,
            nuvor_desktop::chart::SessionFilterMode filter = nuvor_desktop::chart::SessionFilterMode::all()) {
        const auto token = state->chart_sessions.begin_load(key, state->next_id);
        nuvor_desktop::chart::PreparedHistory h;
        h.symbol = charttest::sym("US:NASDAQ:AAPL");
        h.timeframe = tf;
        h.filter = filter;
        h.bars = bars;
        h.raw_bars = bars;
        h.meta.set_source("alpha@1");
        ASSERT_TRUE(state->chart_sessions.install_history(key, token, std::move(h)));
    }

    template <class F>
    auto with_session(F f, std::string_view key = kKey) {
        auto handle = *state->chart_sessions.pane_handle(key);
        std::lock_guard lock(handle->mu);
        return f(handle->session);
    }
};

} // namespace indicatortest
