// The two other commands that open a chart session. fetch_plan_chart_bars serves the charts of
// trade plans: the same warmed window of 5000 bars the plan monitor reads, optionally kept to
// one trading-session kind. fetch_bars_adjusted_cached rebuilds a chart from the bar cache
// alone, without any network request.

#include "nuvor_desktop/chart_commands.hpp"

#include <utility>

#include "chart_install.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"

namespace nuvor_desktop {

namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using chart::ChartLoadError;

struct PlanChartBarsArgs {
    std::shared_ptr<AppState> state;
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    std::string session_key;
    std::optional<kx_model::SessionKind> filter;
};

struct CachedBarsArgs {
    std::shared_ptr<AppState> state;
    std::string symbol;
    kx_model::Timeframe timeframe;
    std::uint64_t limit = 0;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    std::optional<std::string> session_key;
};

IpcReply packet_reply(const kx_model::PacketBytes& bytes) {
    return IpcReply::bytes(std::string(bytes.begin(), bytes.end()));
}

rt::Task<Outcome<IpcReply>> plan_chart_bars(PlanChartBarsArgs args) {
    const auto state = std::move(args.state);
    const std::uint64_t token = state->chart_sessions.begin_load(args.session_key, state->next_id);
    const auto hub = state->hub;
    const auto fail = [](const ChartLoadError& error) {
        return tl::unexpected(IpcReply::reject_json(error.to_json()));
    };

    // The warm-up tops a short cached window up with older pages; the plan monitor runs the same.
    auto warming = hub->warm_headless_history(args.symbol, args.timeframe, args.adjustment, true);
    auto warmed = co_await std::move(warming);
    if (!warmed)
        co_return fail(ChartLoadError::market(*hub, args.symbol, warmed.error()));

    const chart::SessionFilterMode mode =
        args.filter ? chart::SessionFilterMode::only(*args.filter) : chart::SessionFilterMode::all();
    auto install = commands::install_fetched(
        state, std::move(args.session_key), token,
        chart::HistoryRequest{args.symbol, args.timeframe, args.adjustment, mode, false}, std::move(*warmed));
    auto installed = co_await std::move(install);
    if (!installed)
        co_return fail(ChartLoadError::load(std::move(installed.error())));
    co_return packet_reply(*installed);
}

rt::Task<Outcome<IpcReply>> cached_chart_bars(CachedBarsArgs args) {
    const auto state = std::move(args.state);
    const std::string key = args.session_key.value_or(std::string(chart::kDefaultSessionKey));
    const std::uint64_t token = state->chart_sessions.begin_load(key, state->next_id);
    auto parsed = kx_model::SymbolId::from_str(args.symbol);
    if (!parsed)
        co_return rejection(parsed.error().message());
    const kx_model::SymbolId symbol = std::move(*parsed);

    // The hub takes 0 as 1 and caps the count at 50,000 itself; larger counts ask for that many.
    const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(args.limit, 50'000));
    auto read = [hub = state->hub, symbol, tf = args.timeframe, limit, adjustment = args.adjustment] {
        return hub->load_adjusted_from_cache(symbol, tf, limit, adjustment);
    };
    auto reading = rt::spawn_blocking(std::move(read));
    auto loaded = co_await std::move(reading);
    if (!loaded)
        co_return rejection(loaded.error());
    if (!*loaded)
        co_return rejection(loaded->error().message());

    auto install = commands::install_fetched(state, key, token,
                                             chart::HistoryRequest{symbol, args.timeframe, args.adjustment,
                                                                   chart::SessionFilterMode::all(), false},
                                             std::move(**loaded));
    auto installed = co_await std::move(install);
    if (!installed)
        co_return rejection(installed.error());
    co_return packet_reply(*installed);
}

} // namespace

template <>
inline constexpr auto args_table<PlanChartBarsArgs> =
    std::tuple{needs("state", &PlanChartBarsArgs::state),
               arg("symbolId", &PlanChartBarsArgs::symbol),
               arg("timeframe", &PlanChartBarsArgs::timeframe),
               arg("adjustment", &PlanChartBarsArgs::adjustment),
               session_key("sessionKey", &PlanChartBarsArgs::session_key),
               opt("filter", &PlanChartBarsArgs::filter)};

template <>
inline constexpr auto args_table<CachedBarsArgs> = std::tuple{
    needs("state", &CachedBarsArgs::state),         arg("symbolId", &CachedBarsArgs::symbol),
    arg("timeframe", &CachedBarsArgs::timeframe),   arg("limit", &CachedBarsArgs::limit),
    arg("adjustment", &CachedBarsArgs::adjustment), session_key("sessionKey", &CachedBarsArgs::session_key)};

void register_plan_chart_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<PlanChartBarsArgs>(
        "fetch_plan_chart_bars",
        [](std::shared_ptr<Invocation>, PlanChartBarsArgs args) { return plan_chart_bars(std::move(args)); });
    dispatcher.add_async<CachedBarsArgs>(
        "fetch_bars_adjusted_cached",
        [](std::shared_ptr<Invocation>, CachedBarsArgs args) { return cached_chart_bars(std::move(args)); });
}

} // namespace nuvor_desktop
