#pragma once

// The connection state of one connection group as the provider settings show it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kx_model/json.hpp"

namespace kx_datahub {

struct ConnectionStatus {
    enum class State : std::uint8_t {
        Checking,          // probe running, no earlier result shown
        Retrying,          // the REST probe timed out once; a second attempt follows
        CheckingStream,    // REST passed (latency_ms); stream probe running
        StreamUnavailable, // REST passed (latency_ms); stream failed (error) or timed out twice (no error)
        Healthy,           // every probe passed (latency_ms)
        Disconnected,      // the REST probe failed with an error other than a time-out (error)
        TimedOut,          // the REST probe timed out twice
    };

    State state = State::Checking;
    std::uint64_t latency_ms = 0;
    std::optional<std::string> error;

    static ConnectionStatus checking() { return {State::Checking, 0, {}}; }
    static ConnectionStatus retrying() { return {State::Retrying, 0, {}}; }
    static ConnectionStatus checking_stream(std::uint64_t latency) {
        return {State::CheckingStream, latency, {}};
    }
    static ConnectionStatus stream_unavailable(std::uint64_t latency, std::optional<std::string> error) {
        return {State::StreamUnavailable, latency, std::move(error)};
    }
    static ConnectionStatus healthy(std::uint64_t latency) { return {State::Healthy, latency, {}}; }
    static ConnectionStatus disconnected(std::string error) {
        return {State::Disconnected, 0, std::move(error)};
    }
    static ConnectionStatus timed_out() { return {State::TimedOut, 0, {}}; }

    friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// Whole milliseconds of a measured duration, truncated; negative durations count as 0.
std::uint64_t whole_millis(std::chrono::nanoseconds d) noexcept;

// "checking", "retrying", "checkingStream", "streamUnavailable", "healthy", "disconnected", "timedOut".
std::string_view state_name(ConnectionStatus::State state) noexcept;

} // namespace kx_datahub

// JSON: {"state": name} followed by the members of that state: "latencyMs" for checkingStream
// and healthy, "latencyMs" and "error" (text or null) for streamUnavailable, "error" for
// disconnected. Written only.
template <>
struct kx_model::json::Codec<kx_datahub::ConnectionStatus> {
    static void write(Writer& w, const kx_datahub::ConnectionStatus& s);
};
