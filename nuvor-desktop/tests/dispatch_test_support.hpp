#pragma once

// Waiting for a dispatched command's reply, and for a condition, in the command tests.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/ipc.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/patience.hpp"

namespace dispatchtest {

// The reply of one dispatched call, filled in by its completion.
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<nuvor_desktop::IpcReply> reply;

    // The reply, or a failed one reading "no reply" after the test patience.
    nuvor_desktop::IpcReply wait() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, testkit::kPatience, [&] { return reply.has_value(); });
        return reply.value_or(nuvor_desktop::IpcReply{false, false, "no reply"});
    }
    // The completion a CommandCall takes.
    static auto completion(const std::shared_ptr<Pending>& pending) {
        return [pending](nuvor_desktop::IpcReply r) {
            std::lock_guard lock(pending->mu);
            pending->reply = std::move(r);
            pending->cv.notify_all();
        };
    }
};

// Dispatches the command with its JSON arguments from `window`; its reply comes later.
inline std::shared_ptr<Pending> start(nuvor_desktop::Dispatcher& dispatcher, const char* command,
                                      const std::string& args, const std::string& window = "main") {
    auto pending = std::make_shared<Pending>();
    dispatcher.dispatch_or_reject(nuvor_desktop::CommandCall{command, *kx_model::json::parse(args), window,
                                                             Pending::completion(pending)});
    return pending;
}

// Waits (for the test patience at most) until `done` holds.
template <class F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + testkit::kPatience;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// The program's state over the database in `folder`, with the adapters `options` registers,
// handed to `platform`, and a dispatcher of the core commands over it, as the program builds
// them at start-up. Fails the test when the store does not open.
inline void open_dispatched_state(const std::filesystem::path& folder, kx_datahub::rt::Runtime& runtime,
                                  nuvor_desktop::test_support::RecordingPlatform& platform,
                                  nuvor_desktop::HubOptions options,
                                  std::shared_ptr<nuvor_desktop::AppState>& state,
                                  std::unique_ptr<nuvor_desktop::Dispatcher>& dispatcher) {
    auto store = nuvor_desktop::open_startup_storage(folder);
    ASSERT_TRUE(store) << store.error();
    state = nuvor_desktop::AppState::with_sqlite(runtime.executor(), std::move(*store), std::move(options));
    platform.states().manage(state);
    dispatcher = std::make_unique<nuvor_desktop::Dispatcher>(platform.view(), nullptr, runtime.executor());
    nuvor_desktop::register_core_commands(*dispatcher);
}

} // namespace dispatchtest
