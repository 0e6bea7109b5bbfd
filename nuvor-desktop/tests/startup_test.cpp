// Start-up: the store in the application data folder, StartupStorage and its command, the
// shared state around the hub, the proxy setting, the catalog refresh task, and the generated
// context with its creation thread.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "../../kx-adapters/tests/yahoo_test_util.hpp"
#include "diag_lines.hpp"
#include "kx_adapters/default_adapters.hpp"
#include "kx_adapters/eastmoney/us_adapter.hpp"
#include "kx_adapters/proxy.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/context.hpp"
#include "nuvor_desktop/diagnostics.hpp"
#include "nuvor_desktop/saved_downloads.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/eastmoney_fake.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"
#include "testkit/patience.hpp"

namespace nuvor_desktop {
namespace {

namespace fs = std::filesystem;
namespace rt = kx_datahub::rt;

using HeadlessPlatform = test_support::RecordingPlatform;

fs::path scratch(const char* name) {
    fs::path p = fs::path(NUVOR_TEST_SCRATCH_DIR) / "startup" / name;
    fs::remove_all(p);
    return p;
}

class Startup : public ::testing::Test {
protected:
    rt::Runtime runtime{{2, 1}};
    CoreServices services{runtime.executor(), {}};

    // Runs a synchronous core command against the platform's registered values.
    IpcReply call(HeadlessPlatform& p, const char* command) {
        Dispatcher d(p.view(), nullptr, runtime.executor());
        register_core_commands(d);
        IpcReply out{false, false, "unset"};
        d.dispatch_or_reject(CommandCall{command, kx_model::json::Value(kx_model::json::Object{}), "main",
                                         [&](IpcReply r) { out = std::move(r); }});
        return out;
    }
};

TEST_F(Startup, HealthyStartOpensTheStorePrivately) {
    const fs::path dir = scratch("healthy") / "data" / "com.nuvor.desktop";
    HeadlessPlatform p(dir);
    ASSERT_TRUE(setup(p, services));
    EXPECT_EQ(call(p, "startup_storage_error"), IpcReply::json("null"));
    ASSERT_TRUE(fs::exists(dir / "nuvor.sqlite"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "nuvor.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto store = p.states().try_get<kx_storage::SqliteStore>();
    auto state = p.states().try_get<AppState>();
    ASSERT_TRUE(store);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->sqlite, store);
    EXPECT_EQ(state->bars.get(), static_cast<kx_storage::BarsStore*>(store.get()));
    // The hub caches its bars in the same store.
    ASSERT_TRUE(state->hub);
    EXPECT_EQ(state->hub->store().get(), static_cast<kx_storage::BarsStore*>(store.get()));
    EXPECT_TRUE(p.states().try_get<SavedDownloadsRegistry>());
    // The tray icon comes last.
    ASSERT_TRUE(p.tray);
    EXPECT_EQ(p.tray->id, "nuvor-tray");
}

TEST_F(Startup, UnopenableStoreLeavesOnlyItsText) {
    // The database's place is taken by a folder: no permission bits are involved, so this holds
    // for root as well.
    const fs::path base = scratch("blocked");
    fs::create_directories(base / "nuvor.sqlite" / "inside"); // the database path is a folder
    HeadlessPlatform p(base);
    ASSERT_TRUE(setup(p, services));
    const IpcReply r = call(p, "startup_storage_error");
    ASSERT_TRUE(r.ok);
    auto text = kx_model::json::from_text<std::string>(r.body);
    ASSERT_TRUE(text) << r.body;
    auto direct = kx_storage::SqliteStore::open_file(base / "nuvor.sqlite");
    ASSERT_FALSE(direct);
    EXPECT_EQ(*text, (base / "nuvor.sqlite").string() + " \u2014 " + direct.error().message());
    EXPECT_FALSE(p.states().try_get<AppState>());
    EXPECT_FALSE(p.states().try_get<kx_storage::SqliteStore>());
    // Downloads do not need the store; without the core there is no tray icon.
    EXPECT_TRUE(p.states().try_get<SavedDownloadsRegistry>());
    EXPECT_FALSE(p.tray);
}

TEST_F(Startup, UnresolvedDataFolderKeepsTheResolverText) {
    HeadlessPlatform p(tl::unexpected(std::string("no home folder")));
    ASSERT_TRUE(setup(p, services));
    EXPECT_EQ(call(p, "startup_storage_error"), IpcReply::json("\"no home folder\""));
    EXPECT_FALSE(p.states().try_get<AppState>());
    EXPECT_TRUE(p.states().try_get<SavedDownloadsRegistry>());
}

TEST_F(Startup, BeforeSetupTheStateIsNotManaged) {
    HeadlessPlatform p(fs::path("/nonexistent"));
    const IpcReply r = call(p, "startup_storage_error");
    EXPECT_EQ(r, IpcReply::reject(state_not_managed_message("startup_storage_error", "state")));
}

// A provider whose whole symbol list is downloaded; each download is counted and announced.
class CatalogAdapter : public testkit::FakeAdapter {
public:
    CatalogAdapter() : FakeAdapter("listed") {
        kx_datahub::ProviderCapabilities caps = capabilities();
        caps.markets = {kx_model::Market::Crypto};
        caps.enabled_by_default = true;
        set_capabilities(caps);
    }
    kx_datahub::CatalogMode catalog_mode() const override { return kx_datahub::CatalogMode::FullList; }
    rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>> fetch_catalog() override {
        kx_model::SymbolInfo info;
        info.id = *kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", "BTCUSDT");
        info.display_name = "BTCUSDT";
        info.meta.market = kx_model::Market::Crypto;
        info.meta.timezone = "UTC";
        {
            std::lock_guard lock(mu);
            ++downloads;
        }
        cv.notify_all();
        co_return std::vector<kx_model::SymbolInfo>{info};
    }
    bool wait_for(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, testkit::kPatience, [&] { return downloads >= n; });
    }
    int count() {
        std::lock_guard lock(mu);
        return downloads;
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    int downloads = 0;
};

TEST_F(Startup, CatalogsArePreparedAtOnceThenAfterEachPause) {
    constexpr std::int64_t kStart = 1'700'000'000'000;
    auto clock = std::make_shared<testkit::FakeClock>(kStart, false);
    auto adapter = std::make_shared<CatalogAdapter>();
    services.hub.clock = clock;
    services.hub.register_adapters = [&](kx_datahub::AdapterRegistry& r) {
        r.register_adapter(adapter, {{kx_model::Market::Crypto, "BINANCE"}});
    };
    HeadlessPlatform p(scratch("catalogs"));
    ASSERT_TRUE(setup(p, services));
    ASSERT_TRUE(adapter->wait_for(1));
    // The task now sleeps the refresh pause, measured from the end of the preparation.
    for (int i = 0; i < 5000 && clock->sleeper_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(clock->sleeper_count(), 1);
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(900)}));
    // A day later the list is stale; nothing runs before the pause has passed.
    clock->set_utc_ms(kStart + 86'400'000);
    clock->advance(std::chrono::seconds(899));
    EXPECT_EQ(adapter->count(), 1);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(adapter->wait_for(2));
    // The task never ends: stop the runtime, then wake the sleeper so that its frame waits in
    // the stopped runtime's queue and goes with it.
    for (int i = 0; i < 5000 && clock->sleeper_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runtime.shutdown();
    clock->advance(std::chrono::seconds(900));
}

// The proxy the user saved is in force once setup has run; with none saved, setup clears it.
TEST_F(Startup, SetupAppliesTheStoredProxy) {
    namespace proxy = kx_adapters::proxy;
    const fs::path dir = scratch("stored-proxy");
    {
        auto store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->set_app_setting(kProxySettingKey, std::string("http://127.0.0.1:3128")));
    }
    (void)proxy::set_network_proxy(std::nullopt);
    {
        HeadlessPlatform p(dir);
        ASSERT_TRUE(setup(p, services));
        EXPECT_EQ(proxy::get_network_proxy(), "http://127.0.0.1:3128");
    }
    HeadlessPlatform fresh(scratch("no-stored-proxy"));
    ASSERT_TRUE(setup(fresh, services));
    EXPECT_EQ(proxy::get_network_proxy(), std::nullopt);
}

// The Eastmoney US search token the user saved is read before the hub registers the adapters and
// reaches the suggest request; a changed one is used from the next start, and one that is not a
// token leaves the built-in one with a line that does not show it.
TEST_F(Startup, TheSavedSearchTokenReachesTheEastmoneyUsSearch) {
    namespace us = kx_adapters::eastmoney_us;
    const fs::path dir = scratch("search-token");
    testkit::EastmoneyFake fake;
    const auto token_sent = [&](const std::string& saved, const char* query) -> std::string {
        {
            auto store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
            EXPECT_TRUE(store && (*store)->set_app_setting(us::kSearchTokenSettingKey, saved));
        }
        auto records = std::make_shared<kx_adapters::DefaultAdapters>();
        records->eastmoney_us.hosts = {fake.base_url(), fake.base_url(), fake.base_url()};
        CoreServices s{runtime.executor(), {}};
        s.read_adapter_settings = adapter_settings_reader(records);
        // The US source alone: the other built-in adapters would reach for the real services.
        s.hub.register_adapters = [records](kx_datahub::AdapterRegistry& registry) {
            registry.register_adapter(us::EastMoneyUsAdapter::create(records->eastmoney_us).value(), {});
        };
        HeadlessPlatform p(dir);
        EXPECT_TRUE(setup(p, s));
        auto state = p.states().try_get<AppState>();
        EXPECT_TRUE(state);
        if (!state)
            return "";
        EXPECT_TRUE(state->hub->update_provider_config(kx_datahub::ProviderConfigChange{
            std::string(us::kProviderId), true, std::nullopt, false, std::nullopt}));
        auto found = rt::block_on(
            runtime, state->hub->search_provider_symbols(std::string(us::kProviderId), query, std::nullopt));
        EXPECT_TRUE(found) << found.error().message();
        const auto sent = fake.requests(testkit::EastmoneyFake::kSuggestPath);
        EXPECT_FALSE(sent.empty());
        return sent.empty() ? "" : testkit::EastmoneyFake::query_of(sent.back()).at("token");
    };
    EXPECT_EQ(token_sent("00112233445566778899AABBCCDDEEFF", "aa"), "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(token_sent("FFEEDDCCBBAA99887766554433221100", "bb"), "FFEEDDCCBBAA99887766554433221100");

    test_support::DiagLines diags;
    EXPECT_EQ(token_sent("ffeeddccbbaa99887766554433221100", "cc"), us::kDefaultSearchToken);
    const auto lines = diags.with_prefix("[Nuvor] ");
    const auto about_token = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("search token") != std::string::npos;
    });
    EXPECT_EQ(about_token, 1);
    for (const auto& line : lines)
        EXPECT_EQ(line.find("ffeeddcc"), std::string::npos) << line;
}

// Lifts whatever proxy or refusal a test left, so that later tests connect as usual.
struct ProxyReset {
    ~ProxyReset() { (void)kx_adapters::proxy::set_network_proxy(std::nullopt); }
};

// The stored proxy setting goes through the process-wide setter: a value sets it, an absent
// key clears it. A rejected value and a failed read put no proxy in force and refuse the
// network instead, until a proxy is set again.
TEST(ProxySetting, AppliedFromTheStoredValue) {
    namespace proxy = kx_adapters::proxy;
    ProxyReset reset;
    const auto generation = proxy::PROXY_GENERATION.load();
    apply_proxy_setting(std::optional<std::string>("http://127.0.0.1:7890/"));
    EXPECT_EQ(proxy::get_network_proxy(), "http://127.0.0.1:7890");
    EXPECT_EQ(proxy::network_refusal(), std::nullopt);
    EXPECT_EQ(proxy::PROXY_GENERATION.load(), generation + 1);

    apply_proxy_setting(std::optional<std::string>());
    EXPECT_EQ(proxy::get_network_proxy(), std::nullopt);
    EXPECT_EQ(proxy::network_refusal(), std::nullopt);
    EXPECT_EQ(proxy::PROXY_GENERATION.load(), generation + 2);

    const struct {
        kx_storage::StorageResult<std::optional<std::string>> stored;
        const char* reason;
    } refused[] = {
        {std::optional<std::string>("http://127.0.0.1:7890/?x=1"),
         "The saved network proxy cannot be used (Proxy URL must include a host without query or fragment "
         "(e.g. http://127.0.0.1:7890).); nothing is sent until the proxy setting is fixed."},
        {std::optional<std::string>("socks5://127.0.0.1:1080"),
         "The saved network proxy cannot be used (Use an http:// or https:// proxy URL (e.g. "
         "http://127.0.0.1:7890, the HTTP port of common local proxy tools).); nothing is sent until the "
         "proxy setting is fixed."},
        {tl::unexpected(kx_storage::StorageError::sqlite("database is locked")),
         "The saved network proxy could not be read (sqlite error: database is locked); nothing is sent "
         "until "
         "the proxy setting is saved again."},
    };
    for (const auto& c : refused) {
        apply_proxy_setting(std::optional<std::string>("http://127.0.0.1:7890"));
        const auto before = proxy::PROXY_GENERATION.load();
        apply_proxy_setting(c.stored);
        EXPECT_EQ(proxy::get_network_proxy(), std::nullopt) << c.reason;
        EXPECT_EQ(proxy::network_refusal(), c.reason);
        // Clients built under the old proxy are stale now.
        EXPECT_EQ(proxy::PROXY_GENERATION.load(), before + 1);
    }
    // Setting a proxy, or none, is the user's fix.
    apply_proxy_setting(std::optional<std::string>());
    EXPECT_EQ(proxy::network_refusal(), std::nullopt);
}

// A proxy the user saved that cannot be used is never connected around: the setting stays as
// stored, every request fails with the reason (which the provider's connection status shows),
// and once the user sets the proxy again requests go out.
TEST_F(Startup, AnUnusableStoredProxyRefusesTheNetworkUntilTheUserFixesIt) {
    namespace proxy = kx_adapters::proxy;
    namespace dh = kx_datahub;
    ProxyReset reset;
    const std::string corrupt = "http://user:secret@10.0.0.1:3128/?route=1";
    const fs::path dir = scratch("unusable-proxy");
    {
        auto store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->set_app_setting(kProxySettingKey, corrupt));
    }
    testkit::HttpServer server;
    server.set_handler([](const testkit::RecordedRequest&) {
        return testkit::HttpReply::json(yahoo_test::chart_doc(
            "1d", {yahoo_test::row(yahoo_test::ny(2024, 6, 7, 9, 30), 100, 101, 99, 100, 1000)}));
    });
    services.hub.register_adapters = [&](dh::AdapterRegistry& registry) {
        auto yahoo = kx_adapters::yahoo::YahooUsAdapter::create(
                         kx_adapters::yahoo::YahooEndpoints{server.base_url(), "ws://127.0.0.1:1/"},
                         dh::Clock::system())
                         .value();
        registry.register_adapter(yahoo, {{kx_model::Market::Us, "NASDAQ"}});
    };
    HeadlessPlatform p(dir);
    ASSERT_TRUE(setup(p, services));
    auto state = p.states().try_get<AppState>();
    ASSERT_TRUE(state);
    auto store = p.states().try_get<kx_storage::SqliteStore>();
    ASSERT_TRUE(store);

    const auto reason = proxy::network_refusal();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->find("secret"), std::string::npos);
    EXPECT_EQ(proxy::get_network_proxy(), std::nullopt);
    EXPECT_EQ((*store->get_app_setting(kProxySettingKey)), std::optional<std::string>(corrupt));

    const std::string yahoo_id(kx_adapters::yahoo::kProviderId);
    ASSERT_TRUE(state->hub->update_provider_config(
        dh::ProviderConfigChange{yahoo_id, true, std::nullopt, false, std::nullopt}));
    const auto aapl = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    auto fetch = [&] {
        return rt::block_on(runtime, state->hub->fetch_bars(aapl, kx_model::Timeframe::D1, 10,
                                                            kx_model::AdjustmentMode::None, true));
    };
    const auto refused = fetch();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(*reason), std::string::npos) << refused.error().message();

    // The data-source status gives the reason.
    std::optional<dh::ConnectionStatus> shown;
    const auto settled = [&] {
        state->hub->refresh_connection_checks();
        for (const auto& s : state->hub->list_provider_statuses()) {
            if (s.id == yahoo_id && s.connection &&
                s.connection->state == dh::ConnectionStatus::State::Disconnected)
                shown = s.connection;
        }
        return shown.has_value();
    };
    for (int i = 0; i < 5000 && !settled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(shown);
    ASSERT_TRUE(shown->error);
    EXPECT_NE(shown->error->find(*reason), std::string::npos) << *shown->error;
    EXPECT_EQ(server.request_count(), 0u);

    // The user clears the proxy in the settings: requests go out again.
    ASSERT_TRUE(proxy::set_network_proxy(std::nullopt));
    EXPECT_EQ(proxy::network_refusal(), std::nullopt);
    const auto fetched = fetch();
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_GT(server.request_count(), 0u);
}

TEST(AppStateIds, CountersStartAtOneAndAreIndependent) {
    rt::Runtime runtime{{2, 1}};
    auto store = kx_storage::SqliteStore::open_file(scratch("ids") / "nuvor.sqlite");
    ASSERT_TRUE(store);
    auto state = AppState::with_sqlite(runtime.executor(), *store);
    EXPECT_EQ(state->take_id(), 1u);
    EXPECT_EQ(state->take_id(), 2u);
    EXPECT_EQ(state->take_window_number(), 1u);
    EXPECT_EQ(state->take_id(), 3u);
    auto bare = AppState::with_stores(runtime.executor(), *store);
    EXPECT_FALSE(bare->sqlite);
    EXPECT_EQ(bare->take_id(), 1u);
}

TEST(Context, ConfigurationValues) {
    const GeneratedContext ctx = generate_context(EmbeddedAssets());
    EXPECT_EQ(ctx.config.product_name, "Nuvor");
    EXPECT_EQ(ctx.config.version, "0.2.1");
    EXPECT_EQ(ctx.package.version, (SemVer{0, 2, 1}));
    EXPECT_EQ(ctx.package.crate_name, "nuvor-desktop");
    EXPECT_EQ(ctx.package.authors, "");
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const WindowConfig& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Nuvor");
    EXPECT_EQ(w.width, 1440);
    EXPECT_EQ(w.height, 900);
    EXPECT_EQ(w.min_width, 960);
    EXPECT_EQ(w.min_height, 600);
    EXPECT_EQ(w.background, (Rgba{11, 14, 20, 255}));
    EXPECT_EQ(ctx.config.icons.size(), 6u);
}

TEST(Context, SemVerParsing) {
    EXPECT_EQ(parse_semver("10.20.30"), (SemVer{10, 20, 30}));
    for (const char* bad : {"", "0.2", "0.2.1.4", "01.2.3", "a.b.c", "0.2.x", "0..1", "-1.2.3"}) {
        EXPECT_THROW(parse_semver(bad), std::invalid_argument) << bad;
    }
}

TEST(Context, CreatedOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    pthread_t caller = pthread_self();
    bool other_thread = false;
    GeneratedContext ctx = create_context_on_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(caller, pthread_self());
        return generate_context(EmbeddedAssets());
    });
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_EQ(ctx.config.identifier, "com.nuvor.desktop");
}

TEST(ContextDeathTest, AFailureWhileCreatingExitsWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        create_context_on_thread([]() -> GeneratedContext { throw std::invalid_argument("bad version"); }),
        ::testing::ExitedWithCode(101), "creating the generated context failed: bad version");
}

} // namespace
} // namespace nuvor_desktop
