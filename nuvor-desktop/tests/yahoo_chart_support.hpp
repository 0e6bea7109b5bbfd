#pragma once

// The core's commands over the Yahoo adapter and a loopback chart service that answers every
// request with five daily AAPL bars (3 to 7 June 2024): a real database file in a temporary
// folder, the provider switched on with its preset address, and a dispatcher of the core's
// commands.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../kx-adapters/tests/yahoo_test_util.hpp"
#include "dispatch_test_support.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"
#include "testkit/temp_dir.hpp"

namespace yahootest {

struct YahooDailyCharts {
    testkit::TempDir dir;
    kx_datahub::rt::Runtime runtime{{2, 1}};
    testkit::HttpServer server;
    std::shared_ptr<testkit::FakeClock> clock =
        std::make_shared<testkit::FakeClock>(yahoo_test::ny(2024, 6, 12, 12, 0));
    std::vector<yahoo_test::Row> rows;
    std::shared_ptr<nuvor_desktop::AppState> state;
    nuvor_desktop::test_support::RecordingPlatform platform;
    std::unique_ptr<nuvor_desktop::Dispatcher> dispatcher;

    YahooDailyCharts() {
        for (unsigned d : {3u, 4u, 5u, 6u, 7u})
            rows.push_back(yahoo_test::row(yahoo_test::ny(2024, 6, d, 9, 30), 100.0 + d, 101.0 + d, 99.0 + d,
                                           100.0 + d, 1000 * d));
        const std::string doc = yahoo_test::chart_doc("1d", rows);
        server.set_handler([doc](const testkit::RecordedRequest&) { return testkit::HttpReply::json(doc); });
        auto store = nuvor_desktop::open_startup_storage(dir.path());
        if (!store)
            throw std::runtime_error(store.error());
        nuvor_desktop::HubOptions options;
        options.clock = clock;
        options.register_adapters = [this](kx_datahub::AdapterRegistry& registry) {
            auto yahoo =
                kx_adapters::yahoo::YahooUsAdapter::create(
                    kx_adapters::yahoo::YahooEndpoints{server.base_url(), "ws://127.0.0.1:1/"}, clock)
                    .value();
            registry.register_adapter(yahoo, {{kx_model::Market::Us, "NASDAQ"}});
        };
        state =
            nuvor_desktop::AppState::with_sqlite(runtime.executor(), std::move(*store), std::move(options));
        // The provider starts switched off; the user switches it on with its preset address.
        if (!state->hub->update_provider_config(kx_datahub::ProviderConfigChange{
                std::string(kx_adapters::yahoo::kProviderId), true, std::nullopt, false, std::nullopt}))
            throw std::runtime_error("the Yahoo provider could not be switched on");
        platform.states().manage(state);
        dispatcher =
            std::make_unique<nuvor_desktop::Dispatcher>(platform.view(), nullptr, runtime.executor());
        nuvor_desktop::register_core_commands(*dispatcher);
    }

    nuvor_desktop::IpcReply call(const char* command, const char* args) {
        auto pending = std::make_shared<dispatchtest::Pending>();
        dispatcher->dispatch_or_reject(nuvor_desktop::CommandCall{
            command, *kx_model::json::parse(args), "main", dispatchtest::Pending::completion(pending)});
        return pending->wait();
    }
};

} // namespace yahootest
