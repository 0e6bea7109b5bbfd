// The push channels' key: a key file with strict rules, or the desktop's Secret Service (a real
// gnome-keyring on a private session bus), chosen once and recorded, and the channels sealed under
// it readable after a restart.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diag_lines.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/push_channels/channel_keys.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::push_channels {
namespace {

namespace fs = std::filesystem;
using kx_storage::NotificationChannelRecord;
using kx_storage::SqliteStore;
using nuvor_desktop::test_support::DiagLines;

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that cannot be
// read gives 0, which matches none of the modes expected below, so a missing file fails the
// comparison.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Every call opens the same database path under the given folder, so a second call after the first
// store is dropped plays the part of a restart.
std::shared_ptr<SqliteStore> open_store(const testkit::TempDir& dir) {
    return SqliteStore::open_file(dir / "data" / "nuvor.sqlite").value();
}

std::string place_of(SqliteStore& store) {
    return store.get_app_setting(kKeyStoreSetting).value().value_or("<none>");
}

const NotificationChannelRecord kChannel{"c1", "telegram", "Desk", true, R"({"botToken":"1:T","chatId":"9"})",
                                         0};

TEST(ChannelKeyFile, IsMadeOnceWithOwnerOnlyRightsAndNeverReplaced) {
    testkit::TempDir dir;
    const fs::path file = dir / "config" / "nuvor" / "push-channels.key";
    // A missing file is a successful read without a key, unlike an unacceptable file, which is an
    // error.
    EXPECT_EQ(read_key_file(file).value(), std::nullopt);
    const auto made = create_key_file(file);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(fs::file_size(file), 32u);
    EXPECT_EQ(read_key_file(file).value(), *made);

    // A second create must fail and leave the bytes alone: with a new key in the file, channels
    // sealed under the old one could no longer be opened.
    const auto again = create_key_file(file);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("File exists"), std::string::npos) << again.error();
    EXPECT_EQ(read_key_file(file).value(), *made);
}

// Each case breaks one rule and expects the exact reason. The link points to an acceptable key, so
// its refusal shows that the path itself is examined and not what it leads to.
TEST(ChannelKeyFile, IsUsedOnlyWhenItIsAPrivateRegularFileOf32Bytes) {
    testkit::TempDir dir;
    const fs::path good = dir / "good.key";
    ASSERT_TRUE(create_key_file(good));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* why;
    } cases[] = {
        {"open to the group",
         [&](const fs::path& p) {
             // The copy holds a valid key, which leaves mode 0640 as the only ground for refusal.
             fs::copy_file(good, p);
             fs::permissions(p, fs::perms(0640));
         },
         "other users may read or change it"},
        {"short",
         [&](const fs::path& p) {
             // The temporary stream closes at the end of the statement, so the five bytes are on
             // disk before the read. Mode 0600 then leaves the length as the only thing wrong.
             std::ofstream(p) << "short";
             fs::permissions(p, fs::perms(0600));
         },
         "it is not 32 bytes long"},
        {"a link to a good file", [&](const fs::path& p) { fs::create_symlink(good, p); },
         "it is not a regular file"},
        {"a folder", [&](const fs::path& p) { fs::create_directory(p); }, "it is not a regular file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own path, case0.key to case3.key, because a link or folder cannot be
        // made over an existing file.
        const fs::path file = dir / fmt::format("case{}.key", n++);
        c.make(file);
        const auto read = read_key_file(file);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), fmt::format("key file {} is not used: {}", file.string(), c.why)) << c.name;
    }
}

TEST(ChannelKeyStore, WithoutASecretServiceTheKeyFileIsMadeRecordedAndFoundAfterARestart) {
    testkit::TempDir dir;
    const fs::path folder = dir / "config" / "nuvor";
    // Declared outside the block so that the first run's key can be compared with the one found
    // after the restart.
    ChannelKey first{};
    {
        auto store = open_store(dir);
        store->set_channel_key_source(std::make_shared<ChannelKeyStore>(store, folder, nullptr));
        DiagLines diag;
        // Saving a channel is what asks for a key, so the choice of place, the warning, the record
        // and the key file all result from this call.
        ASSERT_TRUE(store->save_notification_channel(kChannel));
        EXPECT_EQ(diag.lines,
                  std::vector<std::string>{fmt::format(
                      "[Nuvor] WARN: no Secret Service answered; the push channel key is kept in {}",
                      (folder / "push-channels.key").string())});
        EXPECT_EQ(place_of(*store), "key-file");
        first = read_key_file(folder / "push-channels.key").value().value();
    }
    auto store = open_store(dir);
    // A new key store has seen no key yet, so it has to follow the recorded place to the file.
    // Since the choice was already made, no second warning is expected.
    auto keys = std::make_shared<ChannelKeyStore>(store, folder, nullptr);
    store->set_channel_key_source(keys);
    DiagLines diag;
    const auto listed = store->list_notification_channels();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->front().config_json, kChannel.config_json);
    EXPECT_FALSE(listed->front().unsealable);
    EXPECT_EQ(keys->channel_key().value(), first);
    EXPECT_TRUE(diag.lines.empty());
}

TEST(ChannelKeyStore, ARecordedSecretServiceIsTheOnlyPlaceLookedAt) {
    testkit::TempDir dir;
    const fs::path folder = dir / "config" / "nuvor";
    auto store = open_store(dir);
    // The place is recorded before any key store exists, as if an earlier run had chosen the
    // service.
    ASSERT_TRUE(store->set_app_setting(kKeyStoreSetting, std::string(kSecretServicePlace)));
    ChannelKeyStore keys(store, folder, nullptr);
    const auto key = keys.channel_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "the Secret Service is not available");
    // Falling back to a file here would create a second key that cannot open what was sealed under
    // the service's key.
    EXPECT_FALSE(fs::exists(folder / "push-channels.key"));
    // The same refusal seen through the store: the save fails, and its message carries the key
    // store's reason.
    store->set_channel_key_source(std::make_shared<ChannelKeyStore>(store, folder, nullptr));
    const auto saved = store->save_notification_channel(kChannel);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(),
              "invalid storage input: push channel key unavailable: the Secret Service is not available");
}

// A private session bus with gnome-keyring's Secret Service on it, unlocked, in a scratch home.
// The process's session bus address points at it while the object lives.
class PrivateKeyring {
public:
    // The order matters: the folders and bus configuration must exist before the daemons start,
    // and the address is exported to this process last, so clients made afterwards reach the
    // private bus.
    PrivateKeyring() {
        const fs::path home = dir_ / "home";
        const fs::path run = dir_ / "run";
        fs::create_directories(home);
        fs::create_directories(run);
        fs::permissions(run, fs::perms(0700));
        const fs::path conf = dir_ / "bus.conf";
        address_ = "unix:path=" + (run / "bus").string();
        std::ofstream(conf)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << address_
            << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        // env -i drops the inherited environment, so the daemons see only the scratch home and
        // private bus, not the desktop session of whoever runs the tests.
        const std::string env =
            fmt::format("env -i PATH=/usr/bin:/bin HOME={0} XDG_RUNTIME_DIR={1} XDG_DATA_HOME={0}/data "
                        "XDG_CONFIG_HOME={0}/config DBUS_SESSION_BUS_ADDRESS={2}",
                        home.string(), run.string(), address_);
        // The bus writes its process id to descriptor 3, kept apart from the discarded standard
        // output. The keyring daemon reads the password from standard input to unlock the login
        // keyring, and the last command brings up its secrets component. The && chain makes any
        // failing step fail the whole script.
        const std::string script =
            fmt::format("{0} dbus-daemon --config-file={1} --fork --print-pid=3 3>{2} >/dev/null && "
                        "printf secret | {0} gnome-keyring-daemon --login --daemonize >/dev/null && "
                        "{0} gnome-keyring-daemon --start --components=secrets >/dev/null",
                        env, conf.string(), (dir_ / "bus.pid").string());
        started_ = std::system(script.c_str()) == 0;
        // Read even when the script failed, so a bus that did start is still stopped. With no
        // readable id the value stays 0.
        std::ifstream(dir_ / "bus.pid") >> bus_pid_;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    // The body runs before the members are destroyed, so the bus is signalled before its folder
    // goes. The check on the id matters because kill with 0 would signal the test's own process
    // group.
    ~PrivateKeyring() {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The keyring daemon leaves with its bus.
        if (bus_pid_ > 0)
            ::kill(bus_pid_, SIGTERM);
    }
    bool started() const { return started_; }

private:
    testkit::TempDir dir_;
    std::string address_;
    bool started_ = false;
    pid_t bus_pid_ = 0;
};

TEST(SecretServiceKey, TheFirstKeyIsMadeInTheServiceRecordedAndFoundByTheNextRun) {
    // Must come before any libsecret_keys() call, since it sets the bus address for the process.
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.started());
    testkit::TempDir dir;
    const fs::path folder = dir / "config" / "nuvor";
    const auto service = libsecret_keys(std::chrono::seconds(10));
    ASSERT_TRUE(service->reachable());
    // The service answers but holds no key yet, which is a success with an empty value.
    EXPECT_EQ(service->lookup().value(), std::nullopt);
    {
        auto store = open_store(dir);
        store->set_channel_key_source(std::make_shared<ChannelKeyStore>(store, folder, libsecret_keys()));
        DiagLines diag;
        ASSERT_TRUE(store->save_notification_channel(kChannel));
        EXPECT_TRUE(diag.lines.empty());
        EXPECT_EQ(place_of(*store), "secret-service");
        // Even the folder must be absent, which shows that the file path was never tried.
        EXPECT_FALSE(fs::exists(folder)); // no key file beside it
    }
    const auto held = service->lookup();
    // Two layers are checked: that the lookup succeeded, and that it found a key. The double
    // dereference below relies on both.
    ASSERT_TRUE(held && *held);
    auto store = open_store(dir);
    auto keys = std::make_shared<ChannelKeyStore>(store, folder, libsecret_keys());
    store->set_channel_key_source(keys);
    // The next run's key is compared with the one read directly from the service, so a newly made
    // key would fail here.
    EXPECT_EQ(keys->channel_key().value(), **held);
    const auto listed = store->list_notification_channels();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->front().config_json, kChannel.config_json);
}

} // namespace
} // namespace nuvor_desktop::push_channels
