// Start-up: the store in the application data folder, StartupStorage and its command, the
// shared state, and the generated context with its creation thread.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/context.hpp"
#include "nuvor_desktop/diagnostics.hpp"
#include "nuvor_desktop/startup.hpp"

namespace nuvor_desktop {
namespace {

namespace fs = std::filesystem;

// A platform without windows: the data folder is given, deliveries are recorded.
class HeadlessPlatform : public Platform {
public:
    explicit HeadlessPlatform(tl::expected<fs::path, std::string> dir) : dir_(std::move(dir)) {}
    StateRegistry& states() override { return states_; }
    tl::expected<fs::path, std::string> app_data_dir() override { return dir_; }
    void emit(std::string_view, std::string) override {}
    void post_to_main(std::function<void()> fn) override { fn(); }
    void push_channel(const std::string&, std::uint32_t, std::string) override {}
    void end_channel(const std::string&, std::uint32_t) override {}

    std::shared_ptr<const StateRegistry> view() {
        return std::shared_ptr<const StateRegistry>(std::shared_ptr<void>(), &states_);
    }

private:
    tl::expected<fs::path, std::string> dir_;
    StateRegistry states_;
};

fs::path scratch(const char* name) {
    fs::path p = fs::path(NUVOR_TEST_SCRATCH_DIR) / "startup" / name;
    fs::remove_all(p);
    return p;
}

IpcReply call(Platform& platform, std::shared_ptr<const StateRegistry> states, const char* command) {
    Dispatcher d(std::move(states), nullptr);
    register_core_commands(d);
    IpcReply out{false, false, "unset"};
    d.dispatch_or_reject(CommandCall{command, kx_model::json::Value(kx_model::json::Object{}), "main",
                                     [&](IpcReply r) { out = std::move(r); }});
    (void)platform;
    return out;
}

TEST(Startup, HealthyStartOpensTheStorePrivately) {
    const fs::path dir = scratch("healthy") / "data" / "com.nuvor.desktop";
    HeadlessPlatform p(dir);
    ASSERT_TRUE(setup(p));
    EXPECT_EQ(call(p, p.view(), "startup_storage_error"), IpcReply::json("null"));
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
}

TEST(Startup, UnopenableStoreLeavesOnlyItsText) {
    // The database's place is taken by a folder: no permission bits are involved, so this holds
    // for root as well.
    const fs::path base = scratch("blocked");
    fs::create_directories(base / "nuvor.sqlite" / "inside"); // the database path is a folder
    HeadlessPlatform p(base);
    ASSERT_TRUE(setup(p));
    const IpcReply r = call(p, p.view(), "startup_storage_error");
    ASSERT_TRUE(r.ok);
    auto text = kx_model::json::from_text<std::string>(r.body);
    ASSERT_TRUE(text) << r.body;
    auto direct = kx_storage::SqliteStore::open_file(base / "nuvor.sqlite");
    ASSERT_FALSE(direct);
    EXPECT_EQ(*text, (base / "nuvor.sqlite").string() + " \u2014 " + direct.error().message());
    EXPECT_FALSE(p.states().try_get<AppState>());
    EXPECT_FALSE(p.states().try_get<kx_storage::SqliteStore>());
}

TEST(Startup, UnresolvedDataFolderKeepsTheResolverText) {
    HeadlessPlatform p(tl::unexpected(std::string("no home folder")));
    ASSERT_TRUE(setup(p));
    EXPECT_EQ(call(p, p.view(), "startup_storage_error"), IpcReply::json("\"no home folder\""));
    EXPECT_FALSE(p.states().try_get<AppState>());
}

TEST(Startup, BeforeSetupTheStateIsNotManaged) {
    HeadlessPlatform p(fs::path("/nonexistent"));
    const IpcReply r = call(p, p.view(), "startup_storage_error");
    EXPECT_EQ(r, IpcReply::reject(state_not_managed_message("startup_storage_error", "state")));
}

TEST(AppStateIds, CountersStartAtOneAndAreIndependent) {
    auto store = kx_storage::SqliteStore::open_file(scratch("ids") / "nuvor.sqlite");
    ASSERT_TRUE(store);
    auto state = AppState::with_sqlite(*store);
    EXPECT_EQ(state->take_id(), 1u);
    EXPECT_EQ(state->take_id(), 2u);
    EXPECT_EQ(state->take_window_number(), 1u);
    EXPECT_EQ(state->take_id(), 3u);
    auto bare = AppState::with_stores(*store);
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
