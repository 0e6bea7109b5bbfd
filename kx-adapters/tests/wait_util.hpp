#pragma once
// Waiting in real time, on state, for something a background task does.

#include "testkit/patience.hpp"
#include <chrono>
#include <functional>
#include <thread>

namespace adapters_test {

// Polls `done` until it holds (true) or `limit` has passed (false).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = testkit::kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace adapters_test
