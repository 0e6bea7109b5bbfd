// The reveal over D-Bus: a fake org.freedesktop.FileManager1 on a private session bus records
// the ShowItems calls it gets (or refuses them), and the reveal of a saved file reaches it.

#include <gio/gio.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_bus_service.hpp"
#include "nuvor_desktop/downloads/file_manager.hpp"
#include "nuvor_desktop/downloads/saved_files.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/patience.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::downloads {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  </interface>
</node>)";

// The file manager: owns the name on the bus at `address` on a thread of its own.
class FakeFileManager {
public:
    explicit FakeFileManager(std::string address)
        : service_(std::move(address), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                   kIntrospection,
                   [this](const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
                       on_call(method, params, invocation);
                   }) {}
    bool ready() { return service_.owned(); }
    // Each call's URIs and start-up id, "|"-joined.
    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    void refuse(bool on) {
        std::lock_guard lock(mu_);
        refuse_ = on;
    }

private:
    void on_call(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
        std::string call = method;
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(params, "(as&s)", &uris, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_loop(uris, "&s", &uri))
            call += std::string("|") + uri;
        g_variant_iter_free(uris);
        call += std::string("|") + startup;
        bool refuse = false;
        {
            std::lock_guard lock(mu_);
            calls_.push_back(call);
            refuse = refuse_;
        }
        if (refuse)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "no window to show the folder in");
        else
            g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    std::mutex mu_;
    bool refuse_ = false;
    std::vector<std::string> calls_;
    test_support::FakeBusService service_; // last: it calls into the members above
};

// A platform whose reveal asks the file manager on the private bus, as the desktop's does on the
// session bus.
class BusPlatform : public test_support::RecordingPlatform {
public:
    using RecordingPlatform::RecordingPlatform;
    std::string address;
    tl::expected<void, std::string> reveal_file(const fs::path& file) override {
        return show_in_file_manager(file, address);
    }
};

class FileManagerReveal : public ::testing::Test {
protected:
    GTestDBus* bus = nullptr;
    std::string address;

    void SetUp() override {
        bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
        address = g_test_dbus_get_bus_address(bus);
        // The reveal names its bus; nothing else in the process is sent to this one.
        g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        g_test_dbus_down(bus);
        g_object_unref(bus);
    }
};

TEST_F(FileManagerReveal, ASavedFileReachesShowItemsWithItsUri) {
    FakeFileManager manager(address);
    ASSERT_TRUE(manager.ready());
    testkit::TempDir dir;
    BusPlatform platform(dir.path());
    platform.address = address;
    platform.folders[UserFolder::Downloads] = dir.path() / "Down loads";
    testkit::FakeClock clock;
    SavedDownloadsRegistry registry;
    const auto saved = write_bytes_to_downloads(platform, registry, "Report #1.json", "{}", clock);
    ASSERT_TRUE(saved) << saved.error();

    ASSERT_TRUE(reveal_saved_file(platform, registry, "  " + saved->path + "\n"));
    const std::string uri = "file://" + fs::canonical(saved->path).string();
    ASSERT_EQ(manager.calls().size(), 1u);
    // The URI escapes the blank of the folder's name.
    EXPECT_EQ(manager.calls()[0],
              "ShowItems|" + uri.substr(0, uri.find("Down loads")) + "Down%20loads/Report__1.json|");

    manager.refuse(true);
    const auto refused = reveal_saved_file(platform, registry, saved->path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no window to show the folder in");
}

TEST_F(FileManagerReveal, NoFileManagerOnTheBusIsTheBusError) {
    testkit::TempDir dir;
    std::ofstream(dir.path() / "f.json") << "{}";
    const auto r = show_in_file_manager(dir.path() / "f.json", address);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("org.freedesktop.FileManager1"), std::string::npos) << r.error();
    const auto unreachable =
        show_in_file_manager(dir.path() / "f.json", "unix:path=" + (dir.path() / "no-bus").string());
    ASSERT_FALSE(unreachable);
    EXPECT_FALSE(unreachable.error().empty());
}

} // namespace
} // namespace nuvor_desktop::downloads
