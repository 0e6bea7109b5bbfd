// GCC 12 takes the coroutine frames of the blocking-pool wait below for a mismatched
// allocation (boost.asio allocates them with its own operator new and frees them with the
// matching delete); the warning is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "nuvor_desktop/chart_indicator_commands.hpp"

#include <utility>

namespace nuvor_desktop {

namespace rt = kx_datahub::rt;
using ColumnsResult = tl::expected<std::vector<std::uint8_t>, std::string>;

rt::Task<ColumnsResult> compute_chart_indicators(std::shared_ptr<AppState> state, std::string session_key,
                                                 std::vector<kx_math::IndicatorSpecRequest> requests,
                                                 chart::IndicatorComputeHooks hooks) {
    auto specs = chart::read_indicator_specs(requests, state->sqlite != nullptr);
    if (!specs)
        co_return tl::unexpected(std::move(specs.error()));
    auto snapshot = chart::take_indicator_snapshot(state->chart_sessions, session_key);
    if (!snapshot)
        co_return tl::unexpected(std::move(snapshot.error()));
    // VWAP starts its first day without a seed: the sums of the day before the first bar are
    // not read from the history yet.
    auto compute = [state, key = std::move(session_key), specs = std::move(*specs),
                    snapshot = std::move(*snapshot), hooks = std::move(hooks)]() mutable {
        return chart::compute_indicator_columns(state->chart_sessions, key, specs, std::move(snapshot),
                                                std::nullopt, hooks);
    };
    auto blocking = rt::spawn_blocking(std::move(compute));
    auto finished = co_await std::move(blocking);
    if (!finished)
        co_return tl::unexpected(std::move(finished.error()));
    co_return std::move(*finished);
}

void register_chart_indicator_commands(Dispatcher& dispatcher) {
    dispatcher.add_async(
        "compute_chart_indicators", [](std::shared_ptr<Invocation> inv) -> rt::Task<Outcome<IpcReply>> {
            auto state = inv->state<AppState>("state");
            if (!state)
                co_return tl::unexpected(std::move(state.error()));
            auto session_key = inv->arg<std::string>("sessionKey");
            if (!session_key)
                co_return tl::unexpected(std::move(session_key.error()));
            auto specs = inv->arg<std::vector<kx_math::IndicatorSpecRequest>>("specs");
            if (!specs)
                co_return tl::unexpected(std::move(specs.error()));
            auto computing =
                compute_chart_indicators(std::move(*state), std::move(*session_key), std::move(*specs));
            auto computed = co_await std::move(computing);
            if (!computed)
                co_return rejection(computed.error());
            co_return IpcReply::bytes(std::string(computed->begin(), computed->end()));
        });
}

} // namespace nuvor_desktop
