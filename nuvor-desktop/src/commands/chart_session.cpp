#include "nuvor_desktop/chart_session_commands.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "kx_datahub/hub.hpp"
#include "nuvor_desktop/chart/sessions.hpp"

namespace nuvor_desktop {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// What a snapshot copies under the session lock.
struct Shown {
    std::vector<kx_model::Bar> bars;
    std::uint32_t market_revision = 0;
    std::uint64_t load_id = 0;
    std::optional<kx_model::SymbolId> symbol;
    std::optional<kx_model::Timeframe> timeframe;
};

} // namespace

bool refresh_session_bands(const chart::ChartSessions& sessions, std::string_view key, std::uint64_t load_id,
                           std::uint32_t market_revision, std::vector<kx_model::SessionBand> bands) {
    const auto handle = sessions.pane_handle(key);
    if (!handle)
        return false;
    std::lock_guard lock((*handle)->mu);
    chart::ChartSession& s = (*handle)->session;
    if (s.load_id != load_id || s.market_revision != market_revision || !s.fetch_meta)
        return false;
    s.fetch_meta->session_bands = std::move(bands);
    return true;
}

bool session_bands_follow_bars(const kx_model::SymbolId& symbol, kx_model::Timeframe tf) noexcept {
    // duration_ms saturates, so a custom length that overflows counts as a day or more.
    return symbol.market() != kx_model::Market::Crypto && tf.duration_ms() < kDayMs;
}

tl::expected<kx_model::PacketBytes, std::string> snapshot_session_bars(const AppState& state,
                                                                       std::string_view key) {
    Shown shown;
    if (const auto handle = state.chart_sessions.pane_handle(key)) {
        std::lock_guard lock((*handle)->mu);
        const chart::ChartSession& s = (*handle)->session;
        shown = Shown{s.bars, s.market_revision, s.load_id, s.symbol, s.timeframe};
    }
    if (shown.symbol && shown.timeframe && session_bands_follow_bars(*shown.symbol, *shown.timeframe))
        refresh_session_bands(state.chart_sessions, key, shown.load_id, shown.market_revision,
                              state.hub->session_bands(*shown.symbol, *shown.timeframe, shown.bars));
    auto bytes = kx_model::encode_bar_snapshot(shown.bars, shown.market_revision);
    if (!bytes)
        return tl::make_unexpected(bytes.error().message());
    return std::move(*bytes);
}

namespace {

struct SnapshotArgs {
    std::shared_ptr<AppState> state;
    std::optional<std::string> session_key;
};

struct CloseSessionArgs {
    std::shared_ptr<AppState> state;
    std::string session_key;
};

} // namespace

template <>
inline constexpr auto args_table<SnapshotArgs> =
    std::tuple{needs("state", &SnapshotArgs::state), session_key("sessionKey", &SnapshotArgs::session_key)};

template <>
inline constexpr auto args_table<CloseSessionArgs> = std::tuple{
    needs("state", &CloseSessionArgs::state), session_key("sessionKey", &CloseSessionArgs::session_key)};

void register_chart_session_commands(Dispatcher& dispatcher) {
    dispatcher.add_sync<SnapshotArgs>(
        "snapshot_session_bars", [](Invocation&, SnapshotArgs args) -> Outcome<IpcReply> {
            auto bytes = snapshot_session_bars(
                *args.state, args.session_key.value_or(std::string(chart::kDefaultSessionKey)));
            if (!bytes)
                return rejection(bytes.error());
            return IpcReply::bytes(std::string(bytes->begin(), bytes->end()));
        });

    dispatcher.add_sync<CloseSessionArgs>("close_chart_session",
                                          [](Invocation&, CloseSessionArgs args) -> Outcome<IpcReply> {
                                              args.state->release_pane(args.session_key);
                                              return IpcReply::json("null");
                                          });
}

} // namespace nuvor_desktop
