#pragma once

// Waiting for a dispatched command's reply, and for a condition, in the command tests.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "nuvor_desktop/ipc.hpp"

namespace dispatchtest {

// The reply of one dispatched call, filled in by its completion.
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<nuvor_desktop::IpcReply> reply;

    // The reply, or a failed one reading "no reply" after 20 s.
    nuvor_desktop::IpcReply wait() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return reply.has_value(); });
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

// Waits (up to 10 s) until `done` holds.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 2000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

} // namespace dispatchtest
