#include "chart_install.hpp"

#include <utility>

#include "kx_datahub/hub.hpp"

namespace nuvor_desktop::commands {

namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;

// The hub services an install reads: stored corporate actions and closed minutes.
chart::HistoryServices history_services(const std::shared_ptr<dh::UnifiedDataHub>& hub,
                                        const kx_model::SymbolId& symbol, kx_model::Timeframe tf) {
    chart::HistoryServices services;
    services.corporate_actions = [hub](const kx_model::SymbolId& s) {
        return hub->load_corporate_actions(s);
    };
    services.minute_volume_verified = hub->verifies_minute_volume(symbol, tf);
    services.closed_minutes = [hub](std::string_view key, const kx_model::SymbolId& s, std::int64_t lo,
                                    std::int64_t end) {
        return hub->reported_closed_minutes(key, s, lo, end);
    };
    return services;
}

chart::FetchedHistory fetched_history(dh::history::FetchBarsOutcome outcome) {
    chart::FetchedHistory fetched;
    fetched.price_source_id = std::move(outcome.cache_id);
    fetched.bars = std::move(outcome.bars);
    fetched.raw_bars = std::move(outcome.raw_bars);
    fetched.session_bands = std::move(outcome.session_bands);
    fetched.provider_id = std::move(outcome.served_cache_id);
    fetched.notice = std::move(outcome.cache_notice);
    fetched.daily_reference = std::move(outcome.reference);
    fetched.from_cache = outcome.from_cache;
    fetched.delta_pending = outcome.delta_pending;
    fetched.supports_websocket = outcome.supports_websocket;
    fetched.extended_volume_incomplete = outcome.extended_volume_incomplete;
    return fetched;
}

} // namespace

rt::Task<tl::expected<kx_model::PacketBytes, std::string>>
install_fetched(std::shared_ptr<AppState> state, std::string key, std::uint64_t token,
                chart::HistoryRequest history, dh::history::FetchBarsOutcome outcome) {
    // The install reads the store: one task on the blocking pool.
    auto install = [state, key = std::move(key), token, history = std::move(history),
                    fetched = fetched_history(
                        std::move(outcome))]() mutable -> tl::expected<kx_model::PacketBytes, std::string> {
        const auto hub = state->hub;
        const auto services = history_services(hub, history.symbol, history.timeframe);
        auto prepared =
            chart::prepare_history(*hub, *state->bars, std::move(history), std::move(fetched), services);
        if (!prepared)
            return tl::make_unexpected(std::move(prepared.error()));
        return state->chart_sessions.install_history(key, token, std::move(*prepared));
    };
    auto blocking = rt::spawn_blocking(std::move(install));
    auto finished = co_await std::move(blocking);
    if (!finished)
        co_return tl::make_unexpected(std::move(finished.error()));
    co_return std::move(*finished);
}

} // namespace nuvor_desktop::commands
