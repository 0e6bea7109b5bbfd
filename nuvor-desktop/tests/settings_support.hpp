#pragma once

// The settings commands' tests: the program's state over a real database file in a temporary
// folder, the hub over the adapters a test registers, a dispatcher of the core commands, and a
// record of every reply, so that a test can look for a text in all of them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "dispatch_test_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop {
// Failures show the reply's text instead of its bytes.
inline void PrintTo(const IpcReply& reply, std::ostream* os) {
    *os << (reply.ok ? "ok " : "rejected ") << (reply.raw ? "raw " : "") << reply.body;
}
} // namespace nuvor_desktop

namespace settingstest {

class SettingsHarness {
public:
    testkit::TempDir dir;
    kx_datahub::rt::Runtime runtime{{2, 1}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(1'709'650'800'000);
    nuvor_desktop::test_support::RecordingPlatform platform;
    std::shared_ptr<nuvor_desktop::AppState> state;
    std::unique_ptr<nuvor_desktop::Dispatcher> dispatcher;

    // Builds the state with the adapters `register_adapters` adds and registers, besides it,
    // the store and the application handle, as start-up does.
    void open(std::function<void(kx_datahub::AdapterRegistry&)> register_adapters) {
        nuvor_desktop::HubOptions options;
        options.clock = clock;
        options.register_adapters = std::move(register_adapters);
        dispatchtest::open_dispatched_state(dir.path(), runtime, platform, std::move(options), state,
                                            dispatcher);
        ASSERT_TRUE(state);
        platform.states().manage(state->sqlite);
        platform.states().manage(
            std::shared_ptr<nuvor_desktop::Platform>(std::shared_ptr<void>(), &platform));
    }

    // Dispatches a call from `window` and leaves its reply to come.
    std::shared_ptr<dispatchtest::Pending> start(std::string_view command, std::string_view args,
                                                 std::string window = "main") {
        auto pending = std::make_shared<dispatchtest::Pending>();
        auto parsed = kx_model::json::parse(args);
        EXPECT_TRUE(parsed) << args;
        dispatcher->dispatch_or_reject(
            nuvor_desktop::CommandCall{std::string(command), std::move(*parsed), std::move(window),
                                       dispatchtest::Pending::completion(pending)});
        return pending;
    }
    // Dispatches a call and waits for its reply, which joins the record.
    nuvor_desktop::IpcReply call(std::string_view command, std::string_view args) {
        return finish(start(command, args));
    }
    nuvor_desktop::IpcReply finish(const std::shared_ptr<dispatchtest::Pending>& pending) {
        nuvor_desktop::IpcReply reply = pending->wait();
        std::lock_guard lock(mu_);
        replies_.push_back(reply.body);
        return reply;
    }
    std::vector<std::string> replies() const {
        std::lock_guard lock(mu_);
        return replies_;
    }

    // Runs SQL on a second connection to the database file.
    void run_sql(const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / nuvor_desktop::kDatabaseFileName).c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> replies_;
};

// The wall-clock time in ms since the Unix epoch, as the store stamps a user record it is given
// without a time.
inline std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The text of a rejection or of a JSON string reply.
inline std::string text_of(const nuvor_desktop::IpcReply& reply) {
    auto parsed = kx_model::json::parse(reply.body);
    if (!parsed || !parsed->is_string())
        return "<not a JSON string: " + reply.body + ">";
    return parsed->as_string();
}

} // namespace settingstest
