// GCC 12 takes the coroutine frames of the blocking-pool wait below for a mismatched
// allocation (boost.asio allocates them with its own operator new and frees them with the
// matching delete); the warning is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "nuvor_desktop/chart_indicator_commands.hpp"

#include <algorithm>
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

std::optional<std::string> indicator_refusal_json(std::span<const kx_math::IndicatorSpecRequest> requests,
                                                  bool custom_store, std::string_view error) {
    const auto refused = chart::refused_indicator_kinds(requests, custom_store);
    if (std::none_of(refused.begin(), refused.end(), [&](const auto& r) { return r.message == error; }))
        return std::nullopt;
    kx_model::json::Array kinds;
    for (const auto& r : refused)
        kinds.emplace_back(r.kind);
    return kx_model::json::to_text(kx_model::json::Value(
        kx_model::json::Object{{"message", kx_model::json::Value(std::string(error))},
                               {"refusedKinds", kx_model::json::Value(std::move(kinds))}}));
}

namespace {

struct ComputeIndicatorsArgs {
    std::shared_ptr<AppState> state;
    std::string session_key;
    std::vector<kx_math::IndicatorSpecRequest> specs;
};

} // namespace

template <>
inline constexpr auto args_table<ComputeIndicatorsArgs> =
    std::tuple{needs("state", &ComputeIndicatorsArgs::state),
               session_key("sessionKey", &ComputeIndicatorsArgs::session_key),
               arg("specs", &ComputeIndicatorsArgs::specs)};

void register_chart_indicator_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<ComputeIndicatorsArgs>(
        "compute_chart_indicators",
        [](std::shared_ptr<Invocation>, ComputeIndicatorsArgs args) -> rt::Task<Outcome<IpcReply>> {
            const bool custom_store = args.state->sqlite != nullptr;
            auto computing = compute_chart_indicators(args.state, std::move(args.session_key), args.specs);
            auto computed = co_await std::move(computing);
            if (computed)
                co_return IpcReply::bytes(std::string(computed->begin(), computed->end()));
            if (auto refusal = indicator_refusal_json(args.specs, custom_store, computed.error()))
                co_return tl::unexpected(IpcReply::reject_json(std::move(*refusal)));
            co_return rejection(computed.error());
        });
}

} // namespace nuvor_desktop
