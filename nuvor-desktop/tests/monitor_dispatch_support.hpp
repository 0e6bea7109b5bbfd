#pragma once

// The commands' tests over the plan monitor: the monitor on its own database file, and the core
// commands on a dispatcher that sees the monitor, the store and the application handle.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "dispatch_test_support.hpp"
#include "nuvor_desktop/startup.hpp"
#include "plan_monitor_support.hpp"
#include "recording_platform.hpp"

namespace plantest {

struct DispatchedMonitor {
    MonitorEnv env;
    nuvor_desktop::test_support::RecordingPlatform platform;
    std::unique_ptr<nuvor_desktop::Dispatcher> dispatcher;

    DispatchedMonitor() {
        platform.states().manage(env.monitor);
        platform.states().manage(env.store);
        platform.states().manage(
            std::shared_ptr<nuvor_desktop::Platform>(std::shared_ptr<void>(), &platform));
        dispatcher =
            std::make_unique<nuvor_desktop::Dispatcher>(platform.view(), nullptr, env.runtime.executor());
        nuvor_desktop::register_core_commands(*dispatcher);
    }

    kx_storage::SqliteStore& store() { return *env.store; }
    nuvor_desktop::IpcReply call(const char* command, const std::string& args) {
        return dispatchtest::start(*dispatcher, command, args)->wait();
    }
    // The events sent since the last look.
    std::vector<std::string> events() {
        auto out = platform.events();
        platform.clear_events();
        return out;
    }
    // Runs SQL on a second connection to the database file.
    void run_sql(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((env.dir / "nuvor.sqlite").c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
};

} // namespace plantest
