// The provider settings commands through the dispatcher: a real database file, the hub over
// scripted adapters registered through the AppState hook, and the app-wide events they emit.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "golden_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "nuvor_desktop/permissions.hpp"
#include "nuvor_desktop/provider_config.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/patience.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::provider_config_commands_test {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;

// A count that a test can wait for.
class Count {
public:
    void bump() {
        std::lock_guard lock(mu_);
        ++n_;
        cv_.notify_all();
    }
    int get() const {
        std::lock_guard lock(mu_);
        return n_;
    }
    // The count once it reached `n` (or after 10 s, whatever it is).
    int wait_for(int n) const {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, testkit::kPatience, [&] { return n_ >= n; });
        return n_;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int n_ = 0;
};

// What one provider's adapters (the registered one and its configured copies) share: gated
// catalog downloads and connection probes, and an endpoint the adapter refuses.
struct Probe {
    Count catalogs;
    Count connections;
    std::shared_ptr<rt::Semaphore> catalog_gate = std::make_shared<rt::Semaphore>(0);
    std::shared_ptr<rt::Semaphore> connection_gate = std::make_shared<rt::Semaphore>(0);
};

inline constexpr std::string_view kRefusedEndpoint = "http://127.0.0.1:9/refused";
// An endpoint at which building the adapter throws: the blocking task fails.
inline constexpr std::string_view kThrowingEndpoint = "http://127.0.0.1:9/throws";

class SettingsAdapter : public testkit::FakeAdapter {
public:
    SettingsAdapter(std::string id, dh::ProviderCapabilities caps, std::shared_ptr<Probe> probe,
                    std::shared_ptr<const dh::Clock> clock)
        : FakeAdapter(std::move(id), std::move(clock)), caps_(caps), probe_(std::move(probe)),
          clock_(std::move(clock)) {
        set_capabilities(std::move(caps));
    }

    dh::CatalogMode catalog_mode() const override { return dh::CatalogMode::FullList; }
    bool accepts_empty_catalog() const override { return true; }
    rt::Task<dh::HubResult<std::vector<kx_model::SymbolInfo>>> fetch_catalog() override {
        auto p = probe_;
        p->catalogs.bump();
        auto permit = co_await p->catalog_gate->acquire();
        co_return std::vector<kx_model::SymbolInfo>{};
    }
    rt::Task<dh::HubResult<dh::Duration>> connection_latency() override {
        auto p = probe_;
        p->connections.bump();
        auto permit = co_await p->connection_gate->acquire();
        co_return dh::Duration(std::chrono::milliseconds(0));
    }
    dh::HubResult<std::shared_ptr<dh::ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const override {
        if (endpoint == kRefusedEndpoint)
            return tl::unexpected(dh::DataHubError::invalid_config("the address is not a market API"));
        if (endpoint == kThrowingEndpoint)
            throw std::runtime_error("adapter exploded");
        auto copy = std::make_shared<SettingsAdapter>(std::string(id()), caps_, probe_, clock_);
        copy->configured_api_key = std::move(api_key);
        copy->configured_endpoint = std::move(endpoint);
        return std::shared_ptr<dh::ProviderAdapter>(std::move(copy));
    }

private:
    dh::ProviderCapabilities caps_;
    std::shared_ptr<Probe> probe_;
    std::shared_ptr<const dh::Clock> clock_;
};

struct Captured {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<IpcReply> reply;
};

constexpr const char* kChanged = "market-provider-changed";

// Two US providers that share the route (US, NASDAQ): "alpha" needs an endpoint address and
// starts switched off, "beta" needs none and starts switched on.
class ProviderCommands : public ::testing::Test {
protected:
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    std::shared_ptr<testkit::FakeClock> clock =
        std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    std::shared_ptr<Probe> alpha = std::make_shared<Probe>();
    std::shared_ptr<Probe> beta = std::make_shared<Probe>();
    test_support::RecordingPlatform platform;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override {
        state = open_state();
        platform.states().manage(state);
        platform.states().manage(std::shared_ptr<Platform>(std::shared_ptr<void>(), &platform));
        dispatcher = std::make_unique<Dispatcher>(platform.view(), nullptr, runtime.executor());
        register_core_commands(*dispatcher);
    }
    void TearDown() override {
        for (const auto& p : {alpha, beta}) {
            p->catalog_gate->add_permits(1000);
            p->connection_gate->add_permits(1000);
        }
    }

    // A state over the database file in `dir`, with the two providers registered.
    std::shared_ptr<AppState> open_state() {
        auto store = open_startup_storage(dir.path());
        EXPECT_TRUE(store) << (store ? "" : store.error());
        HubOptions options;
        options.clock = clock;
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            dh::ProviderCapabilities a;
            a.id = "alpha";
            a.display_name = "Alpha";
            a.markets = {kx_model::Market::Us};
            a.supports_endpoint_config = true;
            dh::ProviderCapabilities b;
            b.id = "beta";
            b.display_name = "Beta";
            b.markets = {kx_model::Market::Us};
            b.enabled_by_default = true;
            registry.register_adapter(std::make_shared<SettingsAdapter>("alpha", a, alpha, clock),
                                      {{kx_model::Market::Us, "NASDAQ"}});
            registry.register_adapter(std::make_shared<SettingsAdapter>("beta", b, beta, clock), {});
            registry.add_alternative(kx_model::Market::Us, {"NASDAQ"}, "beta");
        };
        return AppState::with_sqlite(runtime.executor(), std::move(*store), std::move(options));
    }

    IpcReply call(const char* command, const char* args) {
        auto cap = std::make_shared<Captured>();
        dispatcher->dispatch_or_reject(CommandCall{command, *json::parse(args), "main", [cap](IpcReply r) {
                                                       std::lock_guard lock(cap->mu);
                                                       cap->reply = std::move(r);
                                                       cap->cv.notify_all();
                                                   }});
        std::unique_lock lock(cap->mu);
        cap->cv.wait_for(lock, testkit::kPatience, [&] { return cap->reply.has_value(); });
        return cap->reply.value_or(IpcReply{false, false, "no reply"});
    }

    // The provider's status as the hub lists it now.
    json::Value status(std::string_view id) {
        for (const auto& s : state->hub->list_provider_statuses()) {
            if (s.id == id)
                return *json::parse(json::to_text(s));
        }
        ADD_FAILURE() << "no status for " << id;
        return {};
    }
    static std::string member(const json::Value& v, std::string_view key) {
        const json::Value* m = v.find(key);
        return m ? json::to_text(*m) : "<missing>";
    }

    // Switches alpha on at `endpoint` with the key "k1".
    void enable_alpha(const char* endpoint = "http://127.0.0.1:9/one") {
        const std::string args = fmt::format(
            R"({{"providerId":"alpha","enabled":true,"apiKey":"k1","endpointUrl":"{}"}})", endpoint);
        ASSERT_TRUE(call("update_provider_config", args.c_str()).ok);
    }

    // Runs SQL on a second connection to the same file.
    void run_sql(const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / kDatabaseFileName).c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
};

TEST_F(ProviderCommands, SwitchingOnRepliesWithTheNewStatusAnnouncesItAndPreparesOnlyThatCatalog) {
    const IpcReply reply = call(
        "update_provider_config",
        R"({"providerId":"alpha","enabled":true,"apiKey":" k1 ","endpointUrl":" http://127.0.0.1:9/api// "})");
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_FALSE(reply.raw);
    // The reply came while the catalog download is held at its gate: nobody waited for it.
    EXPECT_EQ(alpha->catalogs.wait_for(1), 1);
    // The reply is the status exactly as the hub lists it.
    EXPECT_EQ(reply.body, json::to_text(status("alpha")));
    const json::Value got = *json::parse(reply.body);
    EXPECT_EQ(member(got, "id"), R"("alpha")");
    EXPECT_EQ(member(got, "enabled"), "true");
    EXPECT_EQ(member(got, "endpointUrl"), R"("http://127.0.0.1:9/api")");
    EXPECT_EQ(member(got, "hasApiKey"), "true");
    EXPECT_EQ(platform.events(), std::vector<std::string>{R"(market-provider-changed "alpha")"});
    // Only the changed provider's catalog is prepared.
    EXPECT_EQ(beta->catalogs.get(), 0);

    // The configuration is stored: a new hub over the same file starts with it.
    alpha->catalog_gate->add_permits(1000);
    const auto reopened = open_state();
    for (const auto& s : reopened->hub->list_provider_statuses()) {
        if (s.id == "alpha") {
            EXPECT_TRUE(s.enabled);
            EXPECT_EQ(s.endpoint_url, "http://127.0.0.1:9/api");
            EXPECT_TRUE(s.has_api_key);
        }
    }
}

TEST_F(ProviderCommands, SwitchingOffRepliesDisabledAndStillAnnounces) {
    const IpcReply reply = call("update_provider_config", R"({"providerId":"beta","enabled":false})");
    ASSERT_TRUE(reply.ok) << reply.body;
    const json::Value got = *json::parse(reply.body);
    EXPECT_EQ(member(got, "id"), R"("beta")");
    EXPECT_EQ(member(got, "enabled"), "false");
    EXPECT_EQ(member(status("beta"), "enabled"), "false");
    EXPECT_EQ(platform.events(), std::vector<std::string>{R"(market-provider-changed "beta")"});
}

TEST_F(ProviderCommands, ClearApiKeyAbsentOrNullReadsAsFalse) {
    struct Case {
        const char* clear;
        const char* has_key_after;
    };
    const Case cases[] = {
        {"", "true"},
        {R"(,"clearApiKey":null)", "true"},
        {R"(,"clearApiKey":false)", "true"},
        {R"(,"clearApiKey":true)", "false"},
    };
    for (const auto& c : cases) {
        enable_alpha();
        ASSERT_EQ(member(status("alpha"), "hasApiKey"), "true");
        const std::string args = fmt::format(R"({{"providerId":"alpha","enabled":true{}}})", c.clear);
        const IpcReply reply = call("update_provider_config", args.c_str());
        ASSERT_TRUE(reply.ok) << args << " -> " << reply.body;
        EXPECT_EQ(member(*json::parse(reply.body), "hasApiKey"), c.has_key_after) << args;
        // The endpoint was not given: the stored one stays.
        EXPECT_EQ(member(*json::parse(reply.body), "endpointUrl"), R"("http://127.0.0.1:9/one")") << args;
    }
}

TEST_F(ProviderCommands, UpdateFailuresRejectWithTheirTextAndAnnounceNothing) {
    struct Case {
        const char* args;
        std::string text;
    };
    const Case cases[] = {
        {R"({"providerId":"nope","enabled":true})", "adapter not found for id 'nope'"},
        {R"({"providerId":"alpha","enabled":true})",
         "invalid provider configuration: Enter the market API address before enabling this source."},
        {R"({"providerId":"alpha","enabled":true,"endpointUrl":"  ///"})",
         "invalid provider configuration: Enter the market API address before enabling this source."},
        {R"({"providerId":"alpha","enabled":true,"endpointUrl":"http://127.0.0.1:9/refused"})",
         "invalid provider configuration: the address is not a market API"},
        {R"({"providerId":"alpha","enabled":true,"endpointUrl":"http://127.0.0.1:9/throws"})",
         "the configuration task failed: adapter exploded"},
        {R"({"providerId":"alpha"})", "command update_provider_config missing required key enabled"},
        {R"({"enabled":true})", "command update_provider_config missing required key providerId"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("update_provider_config", c.args), IpcReply::reject(c.text)) << c.args;
    }
    EXPECT_TRUE(platform.events().empty());
    EXPECT_EQ(member(status("alpha"), "enabled"), "false");
    EXPECT_EQ(alpha->catalogs.get(), 0);
}

TEST_F(ProviderCommands, StoreFailuresRejectWithTheLocalStorageText) {
    enable_alpha();
    platform.clear_events();
    run_sql("DROP TABLE provider_configs; DROP TABLE saved_market_endpoints; DROP TABLE "
            "chart_source_preferences;");
    struct Case {
        const char* command;
        const char* args;
    };
    const Case cases[] = {
        {"update_provider_config", R"({"providerId":"alpha","enabled":false})"},
        {"forget_saved_endpoint", R"({"providerId":"alpha","endpointUrl":"http://127.0.0.1:9/other"})"},
        {"prefer_chart_source", R"({"market":"US","providerId":"beta"})"},
    };
    for (const auto& c : cases) {
        const IpcReply reply = call(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.command;
        const std::string text = json::parse(reply.body)->as_string();
        EXPECT_TRUE(text.starts_with("local storage error: sqlite error: ")) << c.command << ": " << text;
        EXPECT_NE(text.find("no such table: "), std::string::npos) << c.command << ": " << text;
    }
    EXPECT_TRUE(platform.events().empty());
    // Nothing changed in the hub either.
    EXPECT_EQ(member(status("alpha"), "enabled"), "true");
}

TEST_F(ProviderCommands, PreferChartSourceStoresTheChoiceAndAnnouncesIt) {
    enable_alpha();
    platform.clear_events();
    const auto selected = [&](std::string_view id) {
        const json::Value s = status(id);
        return member(s.find("chartRoutes")->as_array().at(0), "selected");
    };
    // The first enabled candidate serves the route until the user chooses.
    ASSERT_EQ(selected("alpha"), "true");
    ASSERT_EQ(selected("beta"), "false");

    EXPECT_EQ(call("prefer_chart_source", R"({"market":"US","providerId":"beta"})"), IpcReply::json("null"));
    EXPECT_EQ(platform.events(), std::vector<std::string>{R"(market-provider-changed "beta")"});
    EXPECT_EQ(selected("alpha"), "false");
    EXPECT_EQ(selected("beta"), "true");
    // Stored: a new hub over the same file keeps the choice.
    for (const auto& s : open_state()->hub->list_provider_statuses()) {
        ASSERT_EQ(s.chart_routes.size(), 1u);
        EXPECT_EQ(s.chart_routes[0].selected, s.id == "beta") << s.id;
    }
}

TEST_F(ProviderCommands, PreferChartSourceFailures) {
    struct Case {
        const char* args;
        std::string text;
    };
    const Case cases[] = {
        {R"({"market":"US","providerId":"nope"})", "adapter not found for id 'nope'"},
        {R"({"market":"US","providerId":"alpha"})", "provider 'alpha' is disabled in settings"},
        {R"({"market":"CN","providerId":"beta"})", "no adapter registered for market CN"},
        {R"({"providerId":"beta"})", "command prefer_chart_source missing required key market"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("prefer_chart_source", c.args), IpcReply::reject(c.text)) << c.args;
    }
    const IpcReply unknown = call("prefer_chart_source", R"({"market":"EU","providerId":"beta"})");
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(
        json::parse(unknown.body)
            ->as_string()
            .starts_with("invalid args `market` for command `prefer_chart_source`: unknown variant `EU`"))
        << unknown.body;
    EXPECT_TRUE(platform.events().empty());
}

TEST_F(ProviderCommands, ForgetTheCurrentEndpointOnlyOnceTheProviderIsOff) {
    enable_alpha();
    platform.clear_events();
    const std::string endpoint_args = R"({"providerId":"alpha","endpointUrl":"http://127.0.0.1:9/one"})";
    const json::Value before = status("alpha");

    EXPECT_EQ(call("forget_saved_endpoint", endpoint_args.c_str()),
              IpcReply::reject("invalid provider configuration: Disable the source before removing it."));
    EXPECT_EQ(json::to_text(status("alpha")), json::to_text(before));

    ASSERT_TRUE(call("update_provider_config", R"({"providerId":"alpha","enabled":false})").ok);
    platform.clear_events();
    EXPECT_EQ(call("forget_saved_endpoint", endpoint_args.c_str()), IpcReply::json("null"));
    const json::Value after = status("alpha");
    EXPECT_EQ(member(after, "enabled"), "false");
    EXPECT_EQ(member(after, "endpointUrl"), "null");
    EXPECT_EQ(member(after, "hasApiKey"), "false");
    // Forgetting announces nothing.
    EXPECT_TRUE(platform.events().empty());
}

TEST_F(ProviderCommands, ForgetASavedEndpointOrOneNeverSaved) {
    enable_alpha("http://127.0.0.1:9/one");
    enable_alpha("http://127.0.0.1:9/two");
    // The endpoint left behind is remembered with its key.
    EXPECT_EQ(member(status("alpha"), "savedEndpoints"),
              R"([{"endpointUrl":"http://127.0.0.1:9/one","hasApiKey":true}])");
    platform.clear_events();

    for (const char* args : {R"({"providerId":"alpha","endpointUrl":"http://127.0.0.1:9/never"})",
                             R"({"providerId":"nope","endpointUrl":"http://127.0.0.1:9/one"})",
                             R"({"providerId":"alpha","endpointUrl":"http://127.0.0.1:9/one/"})"}) {
        EXPECT_EQ(call("forget_saved_endpoint", args), IpcReply::json("null")) << args;
        EXPECT_EQ(member(status("alpha"), "savedEndpoints"),
                  R"([{"endpointUrl":"http://127.0.0.1:9/one","hasApiKey":true}])")
            << args;
    }
    EXPECT_EQ(
        call("forget_saved_endpoint", R"({"providerId":"alpha","endpointUrl":"http://127.0.0.1:9/one"})"),
        IpcReply::json("null"));
    EXPECT_EQ(member(status("alpha"), "savedEndpoints"), "[]");
    // The current endpoint stays in force.
    EXPECT_EQ(member(status("alpha"), "endpointUrl"), R"("http://127.0.0.1:9/two")");
    EXPECT_EQ(member(status("alpha"), "enabled"), "true");
    EXPECT_EQ(call("forget_saved_endpoint", R"({"providerId":"alpha"})"),
              IpcReply::reject("command forget_saved_endpoint missing required key endpointUrl"));
    EXPECT_TRUE(platform.events().empty());
}

TEST_F(ProviderCommands, ListRepliesWhileTheChecksRunAndALaterCallShowsTheirResults) {
    const IpcReply first = call("list_provider_statuses", "{}");
    ASSERT_TRUE(first.ok) << first.body;
    const json::Value listed = *json::parse(first.body);
    ASSERT_EQ(listed.as_array().size(), 2u);
    EXPECT_EQ(member(listed.as_array()[0], "id"), R"("alpha")");
    EXPECT_EQ(member(listed.as_array()[1], "id"), R"("beta")");
    // Only the enabled provider is checked, and its probe is held at the gate.
    EXPECT_EQ(beta->connections.wait_for(1), 1);
    EXPECT_EQ(member(listed.as_array()[0], "connection"), "null");
    EXPECT_EQ(member(listed.as_array()[1], "connection"), R"({"state":"checking"})");
    EXPECT_EQ(alpha->connections.get(), 0);

    beta->connection_gate->add_permits(1);
    std::string connection;
    for (int i = 0; i < 1000 && connection != R"({"state":"healthy","latencyMs":0})"; ++i) {
        const IpcReply later = call("list_provider_statuses", "{}");
        ASSERT_TRUE(later.ok);
        connection = member(json::parse(later.body)->as_array()[1], "connection");
        if (connection == R"({"state":"checking"})")
            std::this_thread::yield();
    }
    EXPECT_EQ(connection, R"({"state":"healthy","latencyMs":0})");
    // The finished check is recent: later calls start no new probe.
    EXPECT_EQ(beta->connections.get(), 1);
}

// The reply the data sources manager reads (testdata/replies/README.md): alpha switched on at
// a second address with a key, its first address remembered with its key, its check passed
// and its catalog prepared; beta preferred for the shared route, its check still running.
TEST_F(ProviderCommands, GoldenStatusList) {
    enable_alpha("http://127.0.0.1:9/one");
    enable_alpha("http://127.0.0.1:9/two");
    ASSERT_EQ(call("prefer_chart_source", R"({"market":"US","providerId":"beta"})"), IpcReply::json("null"));
    alpha->catalog_gate->add_permits(1000);
    alpha->connection_gate->add_permits(1000);
    // The checks and the catalog run on the runtime: asked again until alpha's have finished.
    IpcReply listed;
    for (int i = 0; i < 2000; ++i) {
        listed = call("list_provider_statuses", "{}");
        ASSERT_TRUE(listed.ok) << listed.body;
        const json::Value a = json::parse(listed.body)->as_array().at(0);
        if (member(a, "connection") == R"({"state":"healthy","latencyMs":0})" &&
            member(a, "catalogSize") != "null")
            break;
        std::this_thread::yield();
    }
    const json::Value got = *json::parse(listed.body);
    const json::Value& a = got.as_array().at(0);
    const json::Value& b = got.as_array().at(1);
    EXPECT_EQ(member(a, "connection"), R"({"state":"healthy","latencyMs":0})");
    EXPECT_EQ(member(a, "catalogSize"), "0");
    EXPECT_EQ(member(a, "savedEndpoints"), R"([{"endpointUrl":"http://127.0.0.1:9/one","hasApiKey":true}])");
    EXPECT_EQ(member(b, "connection"), R"({"state":"checking"})");
    EXPECT_EQ(member(b, "chartRoutes"),
              R"([{"market":"US","exchange":"NASDAQ","selected":true,"selectable":true}])");
    // The key itself is never part of a status.
    EXPECT_EQ(listed.body.find("k1"), std::string::npos);
    goldentest::expect_golden("replies/provider_statuses.json", listed.body);
}

TEST(ProviderCommandsWithoutState, EveryCommandRejectsBeforeItsBody) {
    rt::Runtime runtime{{2, 1}};
    test_support::RecordingPlatform platform;
    platform.states().manage(std::shared_ptr<Platform>(std::shared_ptr<void>(), &platform));
    Dispatcher d(platform.view(), nullptr, runtime.executor());
    register_core_commands(d);
    struct Case {
        const char* command;
        const char* args;
    };
    const Case cases[] = {
        {"list_provider_statuses", "{}"},
        {"update_provider_config", R"({"providerId":"beta","enabled":false})"},
        {"prefer_chart_source", R"({"market":"US","providerId":"beta"})"},
        {"forget_saved_endpoint", R"({"providerId":"beta","endpointUrl":"x"})"},
    };
    for (const auto& c : cases) {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<IpcReply> got;
        d.dispatch_or_reject(CommandCall{c.command, *json::parse(c.args), "main", [&](IpcReply r) {
                                             std::lock_guard lock(mu);
                                             got = std::move(r);
                                             cv.notify_all();
                                         }});
        std::unique_lock lock(mu);
        cv.wait_for(lock, testkit::kPatience, [&] { return got.has_value(); });
        ASSERT_TRUE(got) << c.command;
        EXPECT_EQ(*got, IpcReply::reject(state_not_managed_message(c.command, "state"))) << c.command;
    }
    EXPECT_TRUE(platform.events().empty());
}

TEST(ProviderCommandsWiring, SetupRegistersTheApplicationHandleAndEveryPageMayCall) {
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    test_support::RecordingPlatform platform(dir.path());
    ASSERT_TRUE(setup(platform, CoreServices{runtime.executor(), {}}));
    EXPECT_EQ(platform.states().try_get<Platform>().get(), &platform);

    Dispatcher d(platform.view(), nullptr, runtime.executor());
    register_core_commands(d);
    const PermissionList list = default_permission_list();
    for (const char* command : {"list_provider_statuses", "update_provider_config", "prefer_chart_source",
                                "forget_saved_endpoint"}) {
        EXPECT_TRUE(d.has_handler(command)) << command;
        EXPECT_TRUE(check_command(list, command, "main", true).allowed) << command;
        EXPECT_TRUE(check_command(list, command, "kx-win-4", true).allowed) << command;
        EXPECT_FALSE(check_command(list, command, "main", false).allowed) << command;
    }
}

} // namespace
} // namespace nuvor_desktop::provider_config_commands_test
