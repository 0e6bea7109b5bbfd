#pragma once

// The live stream tests' ground: chart sessions loaded by fetch_bars_binary on a real database
// file, the real hub over scripted adapters on a test clock, the dispatcher, and every channel
// message recorded; and one pump over a loaded session, driven event by event.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chart_test_support.hpp"
#include "dispatch_test_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "live_support.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/live/chart_pump.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/counting_store.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::live_stream_test {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using charttest::closed;
using charttest::sym;
using charttest::updated;
using dispatchtest::eventually;
using kx_model::Bar;

constexpr std::int64_t kMinuteMs = 60'000;
// 2024-03-05 09:30 New York (UTC-5), a Tuesday: the regular session opens.
constexpr std::int64_t kOpen = 1709649000000;

inline std::vector<Bar> minutes(int n, std::int64_t from) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Bar{from + i * kMinuteMs, 10.0 + i, 11.0 + i, 9.0 + i, 10.5 + i, 100.0 + i});
    return out;
}

inline std::shared_ptr<testkit::FakeAdapter> us_adapter(const std::string& id) {
    auto a = charttest::adapter(id, kx_model::Market::Us);
    a->set_subscription_base([](kx_model::Timeframe requested, kx_model::Timeframe) { return requested; });
    return a;
}

// The members of a JSON object text, in the order they are written.
inline std::vector<std::string> member_order(const std::string& text) {
    std::vector<std::string> keys;
    auto value = json::parse(text);
    for (const auto& [key, member] : value->as_object())
        keys.push_back(key);
    return keys;
}

class LiveStream : public ::testing::Test {
protected:
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kOpen + 10 * kMinuteMs);
    std::shared_ptr<testkit::FakeAdapter> alpha = us_adapter("alpha");
    std::shared_ptr<testkit::FakeAdapter> beta = us_adapter("beta");
    test_support::RecordingPlatform platform;
    std::shared_ptr<livetest_support::ChannelRecorder> channels =
        std::make_shared<livetest_support::ChannelRecorder>();
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    // Set by a fixture that counts the store's calls: the hub and the bars go through it.
    std::shared_ptr<testkit::CountingStore> counted;
    bool count_store_calls = false;

    void SetUp() override {
        auto store = open_startup_storage(dir.path());
        ASSERT_TRUE(store) << store.error();
        HubOptions options;
        options.clock = clock;
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            registry.register_adapter(alpha, {{kx_model::Market::Us, "NASDAQ"}});
            registry.register_adapter(beta, {});
            registry.add_alternative(kx_model::Market::Us, {"NASDAQ"}, "beta");
        };
        if (count_store_calls) {
            counted = std::make_shared<testkit::CountingStore>(std::move(*store));
            state = AppState::with_stores(runtime.executor(), counted, std::move(options));
        } else {
            state = AppState::with_sqlite(runtime.executor(), std::move(*store), std::move(options));
        }
        platform.states().manage(state);
        dispatcher = std::make_unique<Dispatcher>(platform.view(), channels, runtime.executor());
        register_core_commands(*dispatcher);
    }
    void TearDown() override {
        alpha->release_subscribes(100);
        runtime.shutdown();
    }

    std::shared_ptr<dispatchtest::Pending> start(const char* command, const std::string& args,
                                                 const std::string& window = "main") {
        auto pending = std::make_shared<dispatchtest::Pending>();
        dispatcher->dispatch_or_reject(
            CommandCall{command, *json::parse(args), window, dispatchtest::Pending::completion(pending)});
        return pending;
    }
    IpcReply call(const char* command, const std::string& args, const std::string& window = "main") {
        return start(command, args, window)->wait();
    }
    // Loads the key's chart; the clock then stands still, so the status interval never ticks.
    void load(const std::string& key, std::vector<Bar> bars) {
        alpha->set_bars(std::move(bars));
        clock->set_auto_advance(true);
        const IpcReply r =
            call("fetch_bars_binary", fmt::format(R"({{"symbolId":"US:NASDAQ:AAPL","timeframe":)"
                                                  R"("1m","limit":50,"sessionKey":"{}"}})",
                                                  key));
        clock->set_auto_advance(false);
        ASSERT_TRUE(r.ok) << r.body;
    }
    static std::string stream_args(const std::string& key, int channel,
                                   const char* symbol = "US:NASDAQ:AAPL") {
        return fmt::format(R"({{"subKey":"{}","symbolId":"{}","timeframe":"1m","onEvent":"__CHANNEL__:{}",)"
                           R"("onStatus":"__CHANNEL__:{}"}})",
                           key, symbol, channel, channel + 1);
    }
    // Subscribes the chart stream (events on `channel`, statuses on `channel` + 1); the id.
    std::uint64_t subscribe(const std::string& key, int channel) {
        const IpcReply r = call("subscribe_live_chart_stream", stream_args(key, channel));
        EXPECT_TRUE(r.ok) << r.body;
        return json::from_text<std::uint64_t>(r.body).value_or(0);
    }
    std::optional<std::uint64_t> active_id(const std::string& key) {
        std::lock_guard lock(state->live_subscriptions->mu);
        const auto it = state->live_subscriptions->active.find(key);
        if (it == state->live_subscriptions->active.end())
            return std::nullopt;
        return it->second.id;
    }
    bool feed_open() {
        return eventually([&] { return alpha->active_feeds() >= 1; });
    }
    template <class F>
    auto with_session(const std::string& key, F f) {
        auto handle = *state->chart_sessions.pane_handle(key);
        std::lock_guard lock(handle->mu);
        return f(handle->session);
    }
};

// One pump over a loaded session, driven event by event.
class ChartPumpSteps : public LiveStream {
protected:
    live::ChartPump pump(const std::string& key) {
        live::ChartPump p;
        p.hub = state->hub;
        p.sessions = std::shared_ptr<const chart::ChartSessions>(state, &state->chart_sessions);
        p.symbol = sym("US:NASDAQ:AAPL");
        p.timeframe = kx_model::Timeframe::M1;
        p.sub_key = key;
        p.provider = *state->hub->provider_for(p.symbol);
        p.load_id = with_session(key, [](chart::ChartSession& s) { return s.load_id; });
        p.source_key = with_session(key, [](chart::ChartSession& s) { return s.fetch_meta->source_key; });
        p.closed_minutes = [this](std::string_view, const kx_model::SymbolId&, std::int64_t lo,
                                  std::int64_t) {
            return std::vector<Bar>{Bar{lo, 1, 1, 1, 1, reported_volume}};
        };
        return p;
    }
    double reported_volume = 7777.0;

    // One event as the running pump takes it: a closed bar with its stored minute read first,
    // and the cached quotes of the benchmarks the chart follows.
    static live::PumpStep pumped(const live::ChartPump& p, const kx_model::InternalMarketEvent& event) {
        live::StoredMinutes stored;
        if (const auto* c = event.get_if<kx_model::InternalMarketEvent::BarClosed>())
            stored = live::read_stored_minutes(p, c->bar.time);
        const auto quotes = live::read_benchmark_quotes(*p.hub, live::followed_benchmarks(p));
        return live::pump_event(p, event, stored, quotes);
    }
};

} // namespace nuvor_desktop::live_stream_test
