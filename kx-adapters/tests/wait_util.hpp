#pragma once
// Waiting in real time, on state, for something a background task does.

#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "testkit/patience.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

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

// Whether the channel closes within `limit`, what comes before the close passed over.
template <class T>
bool closes(const kx_datahub::rt::Runtime& runtime, kx_datahub::rt::Receiver<T>& rx,
            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto watch = [](kx_datahub::rt::Receiver<T>& r,
                    std::chrono::milliseconds l) -> kx_datahub::rt::Task<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        for (;;) {
            auto race = r.recv() || kx_datahub::Clock::system()->sleep_for(l);
            auto got = co_await std::move(race);
            if (got.index() == 1)
                co_return false;
            if (!std::get<0>(got))
                co_return true;
        }
    };
    return kx_datahub::rt::block_on(runtime, watch(rx, limit));
}

} // namespace adapters_test
