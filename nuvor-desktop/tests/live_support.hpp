#pragma once

// The live stream tests' platform: a headless platform whose channel sink records every message
// of every channel, and waits on what arrived. A channel can be made to fail, as one whose
// window is gone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recording_platform.hpp"
#include "testkit/patience.hpp"

namespace livetest_support {

class ChannelRecorder : public nuvor_desktop::ChannelSink {
public:
    bool push_channel(const std::string& window, std::uint64_t, std::uint32_t channel,
                      std::string message) override {
        std::lock_guard lock(mu_);
        if (failing_.contains({window, channel})) {
            ++refused_[{window, channel}];
            cv_.notify_all();
            return false;
        }
        messages_[{window, channel}].push_back(std::move(message));
        cv_.notify_all();
        return true;
    }
    void end_channel(const std::string&, std::uint64_t, std::uint32_t) override {}

    // From now on every push to the channel fails, as it does once its window is gone.
    void fail(std::uint32_t channel, const std::string& window = "main") {
        std::lock_guard lock(mu_);
        failing_.insert({window, channel});
    }
    // How many pushes the failed channel refused.
    std::size_t refused(std::uint32_t channel, const std::string& window = "main") {
        std::lock_guard lock(mu_);
        return refused_[{window, channel}];
    }
    // Waits until the failed channel has refused a push; false after the test patience.
    bool wait_refused(std::uint32_t channel, const std::string& window = "main") {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, testkit::kPatience, [&] { return refused_[{window, channel}] > 0; });
    }

    // The channel's messages once `n` have arrived (or after the test patience, whatever came).
    std::vector<std::string> wait(std::uint32_t channel, std::size_t n, const std::string& window = "main") {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, testkit::kPatience, [&] { return messages_[{window, channel}].size() >= n; });
        return messages_[{window, channel}];
    }
    // Waits until the channel's last message is `last`; false after the test patience.
    bool wait_last(std::uint32_t channel, const std::string& last, const std::string& window = "main") {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, testkit::kPatience, [&] {
            const auto& m = messages_[{window, channel}];
            return !m.empty() && m.back() == last;
        });
    }
    std::vector<std::string> messages(std::uint32_t channel, const std::string& window = "main") {
        std::lock_guard lock(mu_);
        return messages_[{window, channel}];
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::pair<std::string, std::uint32_t>, std::vector<std::string>> messages_;
    std::set<std::pair<std::string, std::uint32_t>> failing_;
    std::map<std::pair<std::string, std::uint32_t>, std::size_t> refused_;
};

} // namespace livetest_support
