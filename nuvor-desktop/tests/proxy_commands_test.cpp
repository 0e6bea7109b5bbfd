// The network proxy commands through the dispatcher: a real database file, the process-wide
// proxy, the connection checks they restart and the event they announce. The proxy's password
// must appear in nothing the run lets out: replies, events and diagnostic lines.

#include <gtest/gtest.h>

#include "kx_adapters/proxy.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "nuvor_desktop/diagnostics.hpp"
#include "nuvor_desktop/permissions.hpp"
#include "nuvor_desktop/proxy_commands.hpp"
#include "settings_support.hpp"
#include "testkit/fake_adapter.hpp"

namespace nuvor_desktop {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace proxy = kx_adapters::proxy;
using settingstest::text_of;

constexpr std::string_view kSecret = "Secret";
constexpr const char* kProxyEvent = R"(market-provider-changed "network-proxy")";

// The connection probes of the provider below; each waits until the test lets it answer.
struct Probes {
    std::mutex mu;
    std::vector<std::shared_ptr<rt::Semaphore>> gates;

    void answer_all() {
        std::lock_guard lock(mu);
        for (const auto& g : gates)
            g->add_permits(1);
    }
};

// An enabled provider whose connection checks answer only when a test lets them, so that a
// restarted check is seen as "checking".
class ProbedAdapter : public testkit::FakeAdapter {
public:
    ProbedAdapter(std::shared_ptr<Probes> probes, std::shared_ptr<const dh::Clock> clock)
        : FakeAdapter("probed", std::move(clock)), probes_(std::move(probes)) {
        dh::ProviderCapabilities caps;
        caps.id = "probed";
        caps.display_name = "Probed";
        caps.markets = {kx_model::Market::Us};
        caps.enabled_by_default = true;
        set_capabilities(std::move(caps));
    }
    rt::Task<dh::HubResult<dh::Duration>> connection_latency() override {
        auto gate = std::make_shared<rt::Semaphore>(0);
        {
            std::lock_guard lock(probes_->mu);
            probes_->gates.push_back(gate);
        }
        auto permit = co_await gate->acquire();
        co_return dh::Duration(std::chrono::milliseconds(0));
    }

private:
    std::shared_ptr<Probes> probes_;
};

class ProxyCommands : public ::testing::Test {
protected:
    settingstest::SettingsHarness h;
    std::shared_ptr<Probes> probes = std::make_shared<Probes>();
    std::mutex lines_mu;
    std::vector<std::string> lines;

    void SetUp() override {
        ASSERT_TRUE(proxy::set_network_proxy(std::nullopt));
        set_diag_capture([this](std::string_view line) {
            std::lock_guard lock(lines_mu);
            lines.emplace_back(line);
        });
        testing::internal::CaptureStderr();
        // The probes' time limits never run out by themselves.
        h.clock->set_auto_advance(false);
        h.open([this](dh::AdapterRegistry& registry) {
            registry.register_adapter(std::make_shared<ProbedAdapter>(probes, h.clock),
                                      {{kx_model::Market::Us, "NASDAQ"}});
        });
    }
    void TearDown() override {
        probes->answer_all();
        const std::string err = testing::internal::GetCapturedStderr();
        set_diag_capture({});
        ASSERT_TRUE(proxy::set_network_proxy(std::nullopt));
        // Nothing the run let out carries the password.
        EXPECT_EQ(err.find(kSecret), std::string::npos) << err;
        for (const std::string& line : lines)
            EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
        for (const std::string& reply : h.replies())
            EXPECT_EQ(reply.find(kSecret), std::string::npos) << reply;
        for (const std::string& event : h.platform.events())
            EXPECT_EQ(event.find(kSecret), std::string::npos) << event;
    }

    std::optional<std::string> stored() {
        auto value = h.state->sqlite->get_app_setting(kProxySettingKey);
        EXPECT_TRUE(value) << value.error().message();
        return value ? *value : std::nullopt;
    }
    // The probed provider's connection check as the hub lists it now.
    std::string connection() {
        for (const auto& s : h.state->hub->list_provider_statuses())
            if (s.id == "probed")
                return s.connection ? kx_model::json::to_text(*s.connection) : "null";
        return "<missing>";
    }
    // Runs the check in progress (or a first one) to its end. Probes of dropped checks may
    // still start late; letting them answer changes nothing.
    void settle_checks() {
        h.state->hub->refresh_connection_checks();
        ASSERT_TRUE(dispatchtest::eventually([&] {
            probes->answer_all();
            return connection() == R"({"state":"healthy","latencyMs":0})";
        })) << connection();
    }
    IpcReply set(std::string_view args) { return h.call("set_network_proxy", args); }
};

TEST_F(ProxyCommands, ACredentialedUrlIsStoredWholeAndShownMasked) {
    settle_checks();
    const IpcReply reply = set(R"({"proxyUrl":" HTTP://user:Secret@Proxy.Local:8080// "})");
    EXPECT_EQ(reply, IpcReply::json(R"("http://user:***@proxy.local:8080")"));
    EXPECT_EQ(proxy::get_network_proxy(), "http://user:Secret@proxy.local:8080");
    EXPECT_EQ(stored(), "http://user:Secret@proxy.local:8080");
    EXPECT_EQ(h.platform.events(), std::vector<std::string>{kProxyEvent});
    // The checks start over through the new route.
    EXPECT_EQ(connection(), R"({"state":"checking"})");
    // Reading it back gives exactly the reply.
    EXPECT_EQ(h.call("get_network_proxy", "{}"), reply);

    // A URL without a password is shown as it is in force.
    EXPECT_EQ(set(R"({"proxyUrl":"https://user@proxy.local:8443/"})"),
              IpcReply::json(R"("https://user@proxy.local:8443")"));
    EXPECT_EQ(stored(), "https://user@proxy.local:8443");
}

TEST_F(ProxyCommands, SavingTheMaskedFormKeepsThePasswordInForce) {
    ASSERT_TRUE(set(R"({"proxyUrl":"http://user:Secret@proxy.local:8080"})").ok);
    h.platform.clear_events();
    // The settings form sends back what it was shown, written any way that normalises alike.
    for (const char* shown : {R"({"proxyUrl":"http://user:***@proxy.local:8080"})",
                              R"({"proxyUrl":"  HTTP://user:***@PROXY.local:8080/ "})"}) {
        EXPECT_EQ(set(shown), IpcReply::json(R"("http://user:***@proxy.local:8080")")) << shown;
        EXPECT_EQ(proxy::get_network_proxy(), "http://user:Secret@proxy.local:8080") << shown;
        EXPECT_EQ(stored(), "http://user:Secret@proxy.local:8080") << shown;
    }
    // Saving is still a change: announced every time.
    EXPECT_EQ(h.platform.events(), (std::vector<std::string>{kProxyEvent, kProxyEvent}));

    // The mask stands for the password only with every other part unchanged; otherwise "***"
    // is the password given.
    struct Case {
        const char* args;
        const char* in_force;
    };
    const Case cases[] = {
        {R"({"proxyUrl":"http://user:***@other.local:8080"})", "http://user:***@other.local:8080"},
        {R"({"proxyUrl":"http://other:***@other.local:8080"})", "http://other:***@other.local:8080"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(set(c.args).ok) << c.args;
        EXPECT_EQ(proxy::get_network_proxy(), c.in_force) << c.args;
        EXPECT_EQ(stored(), c.in_force) << c.args;
    }
    // Nor does it stand for anything once the proxy in force has no password.
    ASSERT_TRUE(set(R"({"proxyUrl":"http://user@proxy.local:8080"})").ok);
    ASSERT_TRUE(set(R"({"proxyUrl":"http://user:***@proxy.local:8080"})").ok);
    EXPECT_EQ(proxy::get_network_proxy(), "http://user:***@proxy.local:8080");
}

TEST_F(ProxyCommands, MissingNullEmptyAndBlankClearTheProxy) {
    settle_checks();
    for (const char* args : {"{}", R"({"proxyUrl":null})", R"({"proxyUrl":""})", R"({"proxyUrl":" \t "})"}) {
        ASSERT_TRUE(set(R"({"proxyUrl":"http://user:Secret@proxy.local:8080"})").ok);
        settle_checks();
        h.platform.clear_events();

        EXPECT_EQ(set(args), IpcReply::json("null")) << args;
        EXPECT_EQ(proxy::get_network_proxy(), std::nullopt) << args;
        EXPECT_EQ(stored(), std::nullopt) << args;
        EXPECT_EQ(h.platform.events(), std::vector<std::string>{kProxyEvent}) << args;
        EXPECT_EQ(connection(), R"({"state":"checking"})") << args;
        EXPECT_EQ(h.call("get_network_proxy", "{}"), IpcReply::json("null")) << args;
    }
}

TEST_F(ProxyCommands, RefusedUrlsChangeNothing) {
    ASSERT_TRUE(set(R"({"proxyUrl":"http://user:Secret@proxy.local:8080"})").ok);
    settle_checks();
    h.platform.clear_events();
    const std::string parse =
        "invalid provider configuration: Enter a valid HTTP proxy URL such as http://127.0.0.1:7890";
    const std::string scheme = "invalid provider configuration: Use an http:// or https:// proxy URL (e.g. "
                               "http://127.0.0.1:7890, the HTTP port of common local proxy tools).";
    const std::string shape = "invalid provider configuration: Proxy URL must include a host without query "
                              "or fragment (e.g. http://127.0.0.1:7890).";
    struct Case {
        const char* args;
        std::string text;
    };
    const Case cases[] = {
        {R"({"proxyUrl":"socks5://user:Secret@127.0.0.1:1080"})", scheme},
        {R"({"proxyUrl":"http://user:Secret@"})", parse},
        {R"({"proxyUrl":"user:Secret@proxy.local:8080"})", scheme},
        {R"({"proxyUrl":"http://user:Secret@proxy.local:8080/?token=Secret"})", shape},
        {R"({"proxyUrl":"http://proxy.local:8080#Secret"})", shape},
        {R"({"proxyUrl":"http://[Secret"})", parse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(set(c.args), IpcReply::reject(c.text)) << c.args;
    EXPECT_EQ(
        set(R"({"proxyUrl":8080})").body.find("invalid args `proxyUrl` for command `set_network_proxy`: "),
        1u);

    EXPECT_EQ(proxy::get_network_proxy(), "http://user:Secret@proxy.local:8080");
    EXPECT_EQ(stored(), "http://user:Secret@proxy.local:8080");
    EXPECT_TRUE(h.platform.events().empty());
    EXPECT_EQ(connection(), R"({"state":"healthy","latencyMs":0})");
}

TEST_F(ProxyCommands, AStoreFailureLeavesTheNewProxyInForceAndTheOldOneStored) {
    ASSERT_TRUE(set(R"({"proxyUrl":"http://old.local:3128"})").ok);
    settle_checks();
    h.platform.clear_events();
    h.run_sql("CREATE TRIGGER keep_insert BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'read-only "
              "settings'); END; CREATE TRIGGER keep_update BEFORE UPDATE ON app_settings BEGIN SELECT "
              "RAISE(ABORT, 'read-only settings'); END; CREATE TRIGGER keep_delete BEFORE DELETE ON "
              "app_settings BEGIN SELECT RAISE(ABORT, 'read-only settings'); END;");

    for (const char* args : {R"({"proxyUrl":"http://user:Secret@new.local:8080"})", R"({"proxyUrl":null})"}) {
        const IpcReply reply = set(args);
        EXPECT_FALSE(reply.ok) << args;
        EXPECT_NE(text_of(reply).find("read-only settings"), std::string::npos) << reply.body;
        EXPECT_EQ(stored(), "http://old.local:3128") << args;
        // No restart of the checks, no event.
        EXPECT_EQ(connection(), R"({"state":"healthy","latencyMs":0})") << args;
        EXPECT_TRUE(h.platform.events().empty()) << args;
    }
    // The last refused write is in force in this process all the same.
    EXPECT_EQ(proxy::get_network_proxy(), std::nullopt);
    ASSERT_FALSE(set(R"({"proxyUrl":"http://user:Secret@new.local:8080"})").ok);
    EXPECT_EQ(proxy::get_network_proxy(), "http://user:Secret@new.local:8080");
    EXPECT_EQ(h.call("get_network_proxy", "{}"), IpcReply::json(R"("http://user:***@new.local:8080")"));
}

TEST_F(ProxyCommands, WithoutAProxyInForceTheStoredTextIsShownMasked) {
    struct Case {
        const char* stored;
        const char* shown;
    };
    // What a start-up could not use stays stored; it is shown, password masked, not checked.
    const Case cases[] = {
        {"http://u:Secret@stored.local:3128", R"("http://u:***@stored.local:3128")"},
        {"socks5://127.0.0.1:1080", R"("socks5://127.0.0.1:1080")"},
        {"socks5://u:Secret@127.0.0.1:1080", R"("socks5://u:***@127.0.0.1:1080")"},
        {"http://u:Secret@", R"("http://u:***@")"},
        {"http://u:Sec:ret@[bad/path", R"("http://u:***@[bad/path")"},
        {"no proxy here", R"("no proxy here")"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(h.state->sqlite->set_app_setting(kProxySettingKey, std::string(c.stored)));
        EXPECT_EQ(h.call("get_network_proxy", "{}"), IpcReply::json(c.shown)) << c.stored;
    }
    ASSERT_TRUE(h.state->sqlite->set_app_setting(kProxySettingKey, std::nullopt));
    EXPECT_EQ(h.call("get_network_proxy", "{}"), IpcReply::json("null"));

    // A proxy in force wins over the stored text, which is then not read at all.
    h.run_sql("DROP TABLE app_settings;");
    const IpcReply failed = h.call("get_network_proxy", "{}");
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(text_of(failed).find("no such table: app_settings"), std::string::npos) << failed.body;
    ASSERT_TRUE(proxy::set_network_proxy(std::string("http://u:Secret@live.local:1")));
    EXPECT_EQ(h.call("get_network_proxy", "{}"), IpcReply::json(R"("http://u:***@live.local:1")"));
}

TEST(ProxyCommandsWithoutStore, BothRejectBeforeTheirBody) {
    rt::Runtime runtime{{2, 1}};
    test_support::RecordingPlatform platform;
    Dispatcher d(platform.view(), nullptr, runtime.executor());
    register_core_commands(d);
    for (const char* command : {"get_network_proxy", "set_network_proxy"}) {
        IpcReply got{false, false, "no reply"};
        d.dispatch_or_reject(CommandCall{command,
                                         *kx_model::json::parse(R"({"proxyUrl":"http://a.local:1"})"), "main",
                                         [&](IpcReply r) { got = std::move(r); }});
        EXPECT_EQ(got, IpcReply::reject(state_not_managed_message(command, "store"))) << command;
    }
    EXPECT_EQ(proxy::get_network_proxy(), std::nullopt);
    EXPECT_TRUE(platform.events().empty());
}

TEST(SettingsCommandsWiring, EveryCommandIsServedAndEveryPageMayCallIt) {
    rt::Runtime runtime{{2, 1}};
    test_support::RecordingPlatform platform;
    Dispatcher d(platform.view(), nullptr, runtime.executor());
    register_core_commands(d);
    const PermissionList list = default_permission_list();
    for (const char* command :
         {"get_network_proxy", "set_network_proxy", "list_symbols", "search_local_symbols", "bridge_listing",
          "verify_symbol_source", "list_indicator_templates", "save_indicator_template",
          "delete_indicator_template"}) {
        EXPECT_TRUE(d.has_handler(command)) << command;
        EXPECT_TRUE(check_command(list, command, "main", true).allowed) << command;
        EXPECT_TRUE(check_command(list, command, "kx-win-4", true).allowed) << command;
    }
}

} // namespace
} // namespace nuvor_desktop
