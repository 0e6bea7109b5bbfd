/*
 * Gives connection states their names and writes a ConnectionStatus as a JSON object whose fields
 * depend on the state.
 */
#include "kx_datahub/hub/connection_status.hpp"

namespace kx_datahub {

std::uint64_t whole_millis(std::chrono::nanoseconds d) noexcept {
    const auto ns = d.count();
    // Rounds down, so 1,999,999 ns is 1 ms. Negative durations become 0 before the cast, which
    // would turn them into huge values.
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000u;
}

std::string_view state_name(ConnectionStatus::State state) noexcept {
    switch (state) {
    case ConnectionStatus::State::Checking:
        return "checking";
    case ConnectionStatus::State::Retrying:
        return "retrying";
    case ConnectionStatus::State::CheckingStream:
        return "checkingStream";
    case ConnectionStatus::State::StreamUnavailable:
        return "streamUnavailable";
    case ConnectionStatus::State::Healthy:
        return "healthy";
    case ConnectionStatus::State::Disconnected:
        return "disconnected";
    case ConnectionStatus::State::TimedOut:
        return "timedOut";
    }
    // Reached only by a value outside the enumerators.
    return "checking";
}

} // namespace kx_datahub

void kx_model::json::Codec<kx_datahub::ConnectionStatus>::write(Writer& w,
                                                                const kx_datahub::ConnectionStatus& s) {
    using State = kx_datahub::ConnectionStatus::State;
    w.begin_object();
    w.key("state");
    w.string(kx_datahub::state_name(s.state));
    switch (s.state) {
    case State::CheckingStream:
    case State::Healthy:
        w.key("latencyMs");
        w.uinteger(s.latency_ms);
        break;
    case State::StreamUnavailable:
        w.key("latencyMs");
        w.uinteger(s.latency_ms);
        w.key("error");
        // The error key is present even without a message, then as null; Disconnected writes a
        // blank string instead.
        if (s.error)
            w.string(*s.error);
        else
            w.null();
        break;
    case State::Disconnected:
        w.key("error");
        w.string(s.error.value_or(std::string{}));
        break;
    // The remaining states carry nothing but their name.
    default:
        break;
    }
    w.end_object();
}
