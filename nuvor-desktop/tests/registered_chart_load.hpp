#pragma once

// Charts through the dispatcher over the default registration built from test records: a real
// database, a clock the test sets, and the platform the source choice announces itself through.
// The shape of the tests in which the user switches one provider on and prefers it for a market.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_test_support.hpp"
#include "kx_adapters/default_adapters.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "kx_model/packets.hpp"
#include "nuvor_desktop/chart_commands.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace chart_load_support {

// The open times of a KXB1 block's bars (the header, then the time column first).
inline std::vector<std::int64_t> bar_times(std::string_view block) {
    std::uint32_t n = 0;
    std::memcpy(&n, block.data() + 8, 4); // the test host is little-endian
    std::vector<std::int64_t> out(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        double t = 0;
        std::memcpy(&t, block.data() + kx_model::kColumnarHeaderBytes + i * 8, 8);
        out[i] = static_cast<std::int64_t>(t);
    }
    return out;
}

class RegisteredChartLoad : public ::testing::Test {
protected:
    // The hub over the default registration of `records`, its clock at `now`.
    void start(kx_adapters::DefaultAdapters records, std::int64_t now) {
        clock = std::make_shared<testkit::FakeClock>(now);
        auto store = nuvor_desktop::open_startup_storage(dir.path());
        ASSERT_TRUE(store) << store.error();
        nuvor_desktop::HubOptions options;
        options.clock = clock;
        options.register_adapters = [records](kx_datahub::AdapterRegistry& registry) {
            kx_adapters::register_default_adapters(registry, records);
        };
        state =
            nuvor_desktop::AppState::with_sqlite(runtime.executor(), std::move(*store), std::move(options));
        platform.states().manage(state);
        platform.states().manage(
            std::shared_ptr<nuvor_desktop::Platform>(std::shared_ptr<void>(), &platform));
        dispatcher =
            std::make_unique<nuvor_desktop::Dispatcher>(platform.view(), nullptr, runtime.executor());
        nuvor_desktop::register_core_commands(*dispatcher);
    }
    nuvor_desktop::IpcReply call(const char* command, const std::string& args) {
        auto pending = std::make_shared<dispatchtest::Pending>();
        dispatcher->dispatch_or_reject(nuvor_desktop::CommandCall{
            command, *kx_model::json::parse(args), "main", dispatchtest::Pending::completion(pending)});
        return pending->wait();
    }

    // The user switches a US provider on (with its key) and prefers it for US charts, which is
    // refused while the provider is still off.
    void choose_us_source(const std::string& provider_id, std::optional<std::string> key) {
        const std::string choice = R"({"market":"US","providerId":")" + provider_id + R"("})";
        EXPECT_FALSE(call("prefer_chart_source", choice).ok) << "preferred while switched off";
        ASSERT_TRUE(state->hub->update_provider_config(
            kx_datahub::ProviderConfigChange{provider_id, true, std::move(key), false, std::nullopt}));
        const nuvor_desktop::IpcReply chosen = call("prefer_chart_source", choice);
        ASSERT_TRUE(chosen.ok) << chosen.body;
    }

    // The open times of the 30-bar US:NASDAQ:AAPL chart of `timeframe` that fetch_bars_binary
    // sends as a KXB1 block; empty (and a failure) when it sends anything else.
    std::vector<std::int64_t> aapl_bar_times(const std::string& timeframe) {
        const nuvor_desktop::IpcReply reply =
            call("fetch_bars_binary", R"({"symbolId":"US:NASDAQ:AAPL","timeframe":")" + timeframe +
                                          R"(","limit":30,"sessionKey":")" + timeframe + R"("})");
        EXPECT_TRUE(reply.ok) << reply.body;
        EXPECT_TRUE(reply.raw) << reply.body;
        if (!reply.ok || !reply.raw || reply.body.substr(0, 4) != "KXB1") {
            ADD_FAILURE() << "no KXB1 block for " << timeframe;
            return {};
        }
        return bar_times(reply.body);
    }

    testkit::TempDir dir;
    kx_datahub::rt::Runtime runtime{{2, 1}};
    std::shared_ptr<testkit::FakeClock> clock;
    nuvor_desktop::test_support::RecordingPlatform platform;
    std::shared_ptr<nuvor_desktop::AppState> state;
    std::unique_ptr<nuvor_desktop::Dispatcher> dispatcher;
};

} // namespace chart_load_support
