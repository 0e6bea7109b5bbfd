#include <gtest/gtest.h>

#include "hub_test_support.hpp"
#include "testkit/fake_clock.hpp"

namespace {

using namespace hubtest;
using kx_datahub::AdapterRegistry;
using kx_datahub::ConnectionStatus;
using kx_datahub::UnifiedDataHub;
using kx_model::Market;

struct Checks : ::testing::Test {
    Env env;
    std::shared_ptr<testkit::FakeClock> clock =
        std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    std::vector<std::shared_ptr<Script>> scripts;
    std::shared_ptr<UnifiedDataHub> hub;

    std::shared_ptr<Script> add(const std::string& id, const std::string& group) {
        auto s = script(id);
        s->group = group;
        scripts.push_back(s);
        return s;
    }
    void build() {
        AdapterRegistry r;
        for (auto& s : scripts)
            r.register_adapter(std::make_shared<ScriptedAdapter>(s), {{Market::Us, s->caps.id}});
        hub = UnifiedDataHub::create(std::move(r), env.store, env.runtime.executor(), clock);
        for (auto& s : scripts)
            ASSERT_TRUE(hub->apply_config({s->caps.id, true, std::nullopt, false, std::nullopt}));
    }
    std::optional<ConnectionStatus> connection(const std::string& id) {
        for (const auto& s : hub->list_provider_statuses())
            if (s.id == id)
                return s.connection;
        return std::nullopt;
    }
    bool shows(const std::string& id, const ConnectionStatus& want) {
        return eventually([&] { return connection(id) == want; });
    }
    // How often a sleep of `d` was asked of the clock.
    int asked(Duration d) {
        int n = 0;
        for (auto s : clock->sleeps())
            n += s == d ? 1 : 0;
        return n;
    }
    // Waits until some sleeper sits on the fake clock, then moves it on.
    void advance_when_waiting(Duration d) {
        ASSERT_TRUE(eventually([&] { return clock->sleeper_count() > 0; }));
        clock->advance(d);
    }
};

TEST_F(Checks, SharedGroupsAreProbedOnceAndDisabledProvidersShowNothing) {
    auto a = add("a", "shared");
    auto b = add("b", "shared");
    auto c = add("c", "own");
    a->rest = {ProbeAnswer::ok(5ms)};
    build();
    ASSERT_TRUE(hub->apply_config({"c", false, std::nullopt, false, std::nullopt}));
    hub->refresh_connection_checks();
    ASSERT_TRUE(shows("a", ConnectionStatus::healthy(5)));
    EXPECT_EQ(connection("b"), ConnectionStatus::healthy(5));
    EXPECT_EQ(connection("c"), std::nullopt);
    EXPECT_EQ(a->rest_probes + b->rest_probes, 1);
    EXPECT_EQ(c->rest_probes, 0);
    EXPECT_EQ(kx_model::json::to_text(*connection("b")), R"({"state":"healthy","latencyMs":5})");
    EXPECT_EQ(a->stream_probes, 0); // no stream support: never checkingStream
}

TEST_F(Checks, RefreshRulesByAgeOfTheLastResult) {
    auto a = add("a", "a");
    a->rest = {ProbeAnswer::ok(5ms), ProbeAnswer::hang()};
    build();
    hub->refresh_connection_checks();
    ASSERT_TRUE(shows("a", ConnectionStatus::healthy(5)));
    // A refresh starts its checks, or none, before it returns.
    clock->advance(10s);
    hub->refresh_connection_checks();
    EXPECT_EQ(hub->connection_checks_started(), 1u); // 10 s after the result: kept as it is
    clock->advance(25s); // 35 s after the result: a new check behind the old result
    hub->refresh_connection_checks();
    EXPECT_EQ(hub->connection_checks_started(), 2u);
    ASSERT_TRUE(eventually([&] { return a->rest_probes == 2; }));
    EXPECT_EQ(connection("a"), ConnectionStatus::healthy(5));
    hub->refresh_connection_checks(); // still running: not restarted
    EXPECT_EQ(hub->connection_checks_started(), 2u);
    // The time limit of the hanging probe runs out: the clock moves on once both checks' probes
    // have asked for theirs (the first check's may still be asleep, so a sleeper is no sign).
    ASSERT_TRUE(eventually([&] { return asked(12s) == 2; }));
    clock->advance(12s);
    ASSERT_TRUE(shows("a", ConnectionStatus::retrying()));
    EXPECT_EQ(a->rest_probes, 2);

    // Reset drops the running check; the next one starts from "checking".
    hub->reset_connection_checks();
    ASSERT_TRUE(shows("a", ConnectionStatus::checking()));
}

TEST_F(Checks, FiftySecondsAfterTheResultTheGroupShowsChecking) {
    auto a = add("a", "a");
    a->rest = {ProbeAnswer::ok(5ms), ProbeAnswer::hang()};
    build();
    hub->refresh_connection_checks();
    ASSERT_TRUE(shows("a", ConnectionStatus::healthy(5)));
    clock->advance(50s);
    hub->refresh_connection_checks();
    ASSERT_TRUE(shows("a", ConnectionStatus::checking()));
}

TEST_F(Checks, HangingRestProbeRetriesThenTimesOutOrDisconnects) {
    auto a = add("a", "a");
    auto b = add("b", "b");
    a->rest = {ProbeAnswer::hang()};
    b->rest = {ProbeAnswer::hang(),
               ProbeAnswer::fail(DataHubError::network("GET https://x.test/v1/q?token=SECRET failed"))};
    build();
    hub->refresh_connection_checks();
    EXPECT_EQ(connection("a"), ConnectionStatus::checking());
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() >= 2; }));
    clock->advance(12s);
    ASSERT_TRUE(shows("a", ConnectionStatus::retrying()));
    ASSERT_TRUE(shows("b", ConnectionStatus::retrying()));
    // both retry pauses must be waiting, or the advance would pass one of them by
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() >= 2; }));
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return a->rest_probes == 2 && clock->sleeper_count() > 0; }));
    const auto b_status = [&] { return connection("b"); };
    ASSERT_TRUE(
        eventually([&] { return b_status() && b_status()->state == ConnectionStatus::State::Disconnected; }));
    EXPECT_EQ(b_status()->error, "upstream network error: GET https://x.test/v1/q failed");
    clock->advance(12s);
    ASSERT_TRUE(shows("a", ConnectionStatus::timed_out()));
}

TEST_F(Checks, StreamProbeHangingTwiceLeavesTheStreamUnavailable) {
    auto a = add("a", "a");
    a->caps.supports_websocket = true;
    a->rest = {ProbeAnswer::ok(7ms)};
    a->stream = {ProbeAnswer::hang()};
    auto b = add("b", "b");
    b->caps.supports_websocket = true;
    b->rest = {ProbeAnswer::ok(3ms)};
    b->stream = {ProbeAnswer::ok(9ms)};
    build();
    hub->refresh_connection_checks();
    ASSERT_TRUE(shows("b", ConnectionStatus::healthy(9)));
    ASSERT_TRUE(shows("a", ConnectionStatus::checking_stream(7)));
    ASSERT_TRUE(eventually([&] { return asked(10s) == 2; })); // b's finished phase and a's running one
    clock->advance(10s);
    ASSERT_TRUE(eventually([&] { return asked(1s) == 1; }));
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return a->stream_probes == 2 && asked(10s) == 3; }));
    clock->advance(10s);
    ASSERT_TRUE(shows("a", ConnectionStatus::stream_unavailable(7, std::nullopt)));
    EXPECT_EQ(kx_model::json::to_text(*connection("a")),
              R"({"state":"streamUnavailable","latencyMs":7,"error":null})");
}

TEST_F(Checks, AtMostThreeProbesAtOnce) {
    for (const char* id : {"a", "b", "c", "d"})
        add(id, id)->rest = {ProbeAnswer::hang()};
    build();
    hub->refresh_connection_checks();
    // Three probes hang while the fourth check waits for a permit.
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        for (auto& s : scripts)
            n += s->rest_probes;
        return n == 3 && hub->connection_probes_waiting() == 1;
    }));
    std::shared_ptr<Script> waiting;
    for (auto& s : scripts)
        if (s->rest_probes == 0)
            waiting = s;
    ASSERT_TRUE(waiting);
    EXPECT_EQ(connection(waiting->caps.id), ConnectionStatus::checking());
    // A probe phase that ends hands its permit on.
    clock->advance(12s);
    ASSERT_TRUE(eventually([&] { return waiting->rest_probes == 1; }));
}

TEST(HubTelemetry, ErrorTextsLoseUrlQueriesAndUserInfo) {
    Env env;
    AdapterRegistry r;
    r.register_adapter(std::make_shared<ScriptedAdapter>(script("a")), {});
    auto hub = UnifiedDataHub::create(std::move(r), env.store, env.runtime.executor());
    hub->record_sync_err("a-cache",
                         "upstream network error: https://user:pw@h.test/p?apikey=K#frag (status 401)");
    EXPECT_EQ(hub->list_provider_statuses().at(0).last_error,
              "upstream network error: https://h.test/p (status 401)");
}

} // namespace
