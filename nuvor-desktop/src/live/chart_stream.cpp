/*
 * Starts the live stream of one chart pane. It checks that the pane still shows the requested
 * series, subscribes to the hub from that series' last raw bar, then starts detached tasks: one
 * for status messages, if the subscription has a live value, and one that pumps events to the
 * interface. The caller gets the subscription id, or an error text if a step fails.
 */
#include "nuvor_desktop/live/chart_stream.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/live/chart_pump.hpp"
#include "nuvor_desktop/live/chart_status.hpp"

namespace nuvor_desktop::live {

namespace rt = kx_datahub::rt;
using Result = tl::expected<std::uint64_t, std::string>;

namespace {

// What the subscribe reads of the chart session, under its lock.
struct ShownSeries {
    std::optional<kx_model::Bar> last_raw;
    std::uint64_t load_id = 0;
    // The store's key of the loaded series; empty without fetch metadata.
    std::string source_key;
    chart::SessionFilterMode filter;
};

// Being a plain function, it releases the session lock on return, before the coroutine below first
// suspends.
tl::expected<ShownSeries, std::string> read_session(const AppState& state, const ChartStreamRequest& r,
                                                    const std::string& price_source) {
    const auto handle = state.chart_sessions.pane_handle(r.sub_key);
    if (!handle)
        return tl::unexpected(handle.error());
    std::lock_guard lock((*handle)->mu);
    const chart::ChartSession& s = (*handle)->session;
    // The pane may have loaded another symbol or timeframe since the request was made; its last
    // bar would then belong to the wrong series.
    if (!s.symbol || *s.symbol != r.symbol || !s.timeframe || *s.timeframe != r.timeframe)
        return tl::unexpected(std::string(kSessionChanged));
    // Without fetch metadata there is no source to compare, so the check is skipped.
    if (s.fetch_meta && s.fetch_meta->price_source_id != price_source)
        return tl::unexpected(std::string(chart::kSourceChanged));
    ShownSeries shown;
    if (!s.raw_bars.empty())
        shown.last_raw = s.raw_bars.back();
    shown.load_id = s.load_id;
    if (s.fetch_meta)
        shown.source_key = s.fetch_meta->source_key;
    shown.filter = s.session_filter;
    return shown;
}

} // namespace

rt::Task<Result> subscribe_live_chart_stream(std::shared_ptr<AppState> state, ChartStreamRequest request) {
    const auto hub = state->hub;
    auto price_source = hub->price_source_id(request.symbol, request.adjustment);
    if (!price_source)
        co_return tl::unexpected(price_source.error().message());
    auto provider = hub->provider_for(request.symbol);
    if (!provider)
        co_return tl::unexpected(provider.error().message());
    KX_CO_TRY_ASSIGN(shown, read_session(*state, request, *price_source));

    const std::uint64_t id = state->take_id();
    // Begun before the await below, with the same id that the pump and the caller get.
    auto guard = InFlightSubGuard::begin(state->live_subscriptions, request.sub_key, id);
    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(kLiveQueueCapacity);
    // With a daily reference the session adjusts the raw live bars itself.
    const bool has_reference = hub->current_reference(request.symbol) != nullptr;
    // The hub must then send unadjusted bars, or they would be adjusted twice; the pump still gets
    // the requested adjustment.
    const auto hub_adjustment = has_reference ? kx_model::AdjustmentMode::None : request.adjustment;
    auto subscribing = hub->subscribe_after_snapshot(request.symbol, request.timeframe, hub_adjustment,
                                                     std::move(tx), shown.last_raw);
    auto subscribed = co_await std::move(subscribing);
    if (!subscribed)
        co_return tl::unexpected(subscribed.error().message());

    // The status task takes its parts of the subscription here, before establish moves it away.
    if (subscribed->live) {
        ChartStatusInputs inputs{hub,          request.symbol,       request.timeframe,
                                 shown.filter, subscribed->activity, {}};
        rt::spawn_detached(hub->executor(), chart_status_task(std::move(inputs), *subscribed->live,
                                                              subscribed->gap, std::move(request.on_status)));
    }
    // On a false answer no pump is started, though the caller still gets the id.
    if (!guard.establish(std::move(*subscribed)))
        co_return id;

    ChartPump pump;
    pump.hub = hub;
    // This pointer shares ownership of the whole state, so the sessions live at least as long as
    // the pump.
    pump.sessions = std::shared_ptr<const chart::ChartSessions>(state, &state->chart_sessions);
    pump.symbol = request.symbol;
    pump.timeframe = request.timeframe;
    pump.sub_key = request.sub_key;
    pump.provider = std::move(*provider);
    // Load id and source key come from the read before the await, so they name the load the
    // subscription was made for, even if the pane has loaded again since.
    pump.load_id = shown.load_id;
    pump.source_key = std::move(shown.source_key);
    pump.sub_id = id;
    pump.daily_reference = has_reference;
    pump.adjustment = request.adjustment;
    pump.filter = shown.filter;
    pump.closed_minutes = [hub](std::string_view key, const kx_model::SymbolId& s, std::int64_t lo,
                                std::int64_t end) { return hub->reported_closed_minutes(key, s, lo, end); };
    rt::spawn_detached(hub->executor(),
                       chart_event_pump(std::move(pump), std::move(rx), std::move(request.on_event),
                                        state->live_subscriptions));
    co_return id;
}

} // namespace nuvor_desktop::live
