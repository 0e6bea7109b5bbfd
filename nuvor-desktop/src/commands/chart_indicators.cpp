#include "nuvor_desktop/chart_indicator_commands.hpp"

#include <algorithm>
#include <utility>

#include "kx_datahub/rt/co_try.hpp"

namespace nuvor_desktop {

namespace rt = kx_datahub::rt;
using ColumnsResult = tl::expected<std::vector<std::uint8_t>, std::string>;

namespace {

// Loads or refreshes the benchmark entry of every relative-strength spec into the snapshot's
// copy of the map, each benchmark once; a benchmark that is the chart symbol needs none. A
// failed load keeps what the map held.
rt::Task<void> load_benchmarks(std::shared_ptr<kx_datahub::UnifiedDataHub> hub,
                               std::span<const kx_math::IndicatorSpec> specs,
                               chart::IndicatorSnapshot& snapshot) {
    if (!snapshot.timeframe || snapshot.bars.empty())
        co_return;
    std::vector<kx_model::SymbolId> handled;
    for (const auto& spec : specs) {
        const auto* rs = std::get_if<kx_math::spec::Rs>(&spec.variant());
        if (!rs || rs->benchmark == snapshot.symbol ||
            std::find(handled.begin(), handled.end(), rs->benchmark) != handled.end())
            continue;
        handled.push_back(rs->benchmark);
        const auto adjustment =
            chart::benchmark_adjustment(rs->benchmark, snapshot.market(), snapshot.adjustment);
        std::optional<chart::BenchmarkCacheEntry> cached;
        if (const auto it = snapshot.benchmarks.find(rs->benchmark); it != snapshot.benchmarks.end())
            cached = it->second;
        auto loading = chart::load_benchmark_entry(hub, rs->benchmark, *snapshot.timeframe, adjustment,
                                                   std::move(cached), snapshot.bars.front().time,
                                                   snapshot.bars.back().time, snapshot.bars.size());
        if (auto entry = co_await std::move(loading))
            snapshot.benchmarks.insert_or_assign(rs->benchmark, std::move(*entry));
    }
}

// The VWAP sums of the chart's first day before its first bar, from the session's first bars
// read under its lock; none when the session lacks them.
rt::Task<std::optional<kx_math::VwapSeed>> day_seed(std::shared_ptr<AppState> state, std::string_view key) {
    std::optional<kx_model::SymbolId> symbol;
    std::optional<kx_model::Timeframe> timeframe;
    std::optional<kx_model::Bar> first;
    std::optional<kx_model::Bar> first_raw;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    chart::SessionFilterMode filter;
    {
        auto handle = state->chart_sessions.pane_handle(key);
        if (!handle)
            co_return std::nullopt;
        std::lock_guard lock((*handle)->mu);
        const chart::ChartSession& session = (*handle)->session;
        symbol = session.symbol;
        timeframe = session.timeframe;
        if (!session.bars.empty())
            first = session.bars.front();
        if (!session.raw_bars.empty())
            first_raw = session.raw_bars.front();
        adjustment = session.adjustment;
        filter = session.session_filter;
    }
    if (!symbol || !timeframe || !first || !first_raw)
        co_return std::nullopt;
    co_return co_await kx_datahub::history::vwap_seed(
        state->hub->history_service(), *symbol, *timeframe, *first, *first_raw, adjustment,
        chart::seed_bar_filter(state->hub, *symbol, *timeframe, filter));
}

} // namespace

rt::Task<ColumnsResult> compute_chart_indicators(std::shared_ptr<AppState> state, std::string session_key,
                                                 std::vector<kx_math::IndicatorSpecRequest> requests,
                                                 chart::IndicatorComputeHooks hooks) {
    KX_CO_TRY_ASSIGN(requested, chart::read_indicator_specs(requests, state->sqlite.get()));
    const auto& specs = requested.specs;
    KX_CO_TRY_ASSIGN(snapshot, chart::take_indicator_snapshot(state->chart_sessions, session_key));
    std::optional<kx_math::VwapSeed> seed;
    if (std::any_of(specs.begin(), specs.end(),
                    [](const auto& s) { return s.kind().tag == kx_math::IndicatorKindTag::Vwap; })) {
        auto seeding = day_seed(state, session_key);
        seed = co_await std::move(seeding);
    }
    auto loading = load_benchmarks(state->hub, specs, snapshot);
    co_await std::move(loading);
    auto compute = [state, key = std::move(session_key), requested = std::move(requested),
                    snapshot = std::move(snapshot), seed, hooks = std::move(hooks)]() mutable {
        return chart::compute_indicator_columns(state->chart_sessions, key, requested, std::move(snapshot),
                                                seed, hooks);
    };
    auto blocking = rt::spawn_blocking(std::move(compute));
    KX_CO_TRY_ASSIGN(finished, co_await std::move(blocking));
    co_return std::move(finished);
}

std::optional<std::string> indicator_refusal_json(std::span<const kx_math::IndicatorSpecRequest> requests,
                                                  std::string_view error) {
    const auto refused = chart::refused_indicator_kinds(requests);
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
            auto computing = compute_chart_indicators(args.state, std::move(args.session_key), args.specs);
            auto computed = co_await std::move(computing);
            if (computed)
                co_return IpcReply::bytes(std::string(computed->begin(), computed->end()));
            if (auto refusal = indicator_refusal_json(args.specs, computed.error()))
                co_return tl::unexpected(IpcReply::reject_json(std::move(*refusal)));
            co_return rejection(computed.error());
        });
}

} // namespace nuvor_desktop
