#pragma once

// The commands that open a chart and describe its load. fetch_bars_binary loads the newest
// bars of a series through the hub, walks back over pages without a bar of the wanted trading
// hours, installs the history into the named chart session and answers with one KXB1 packet
// of its bars; fetch_last_bar_meta answers with how that load obtained its bars.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/packets.hpp"
#include "kx_model/timeframe.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/chart/load_error.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// The arguments of one first-page load, defaults applied.
struct FirstPageRequest {
    std::string symbol; // "MARKET:EXCHANGE:CODE", parsed after the load has begun
    kx_model::Timeframe timeframe;
    std::uint32_t limit = 0;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    bool force_refresh = false;
    std::string session_key = "main-pane";
    bool progressive = false;
    std::optional<bool> regular_hours;
    bool background = false;
};

// One load of a chart session's first page: the reply bytes, or the failure the call is
// rejected with. The key's session is replaced by an empty one before anything else; a
// failed load leaves it empty.
kx_datahub::rt::Task<tl::expected<kx_model::PacketBytes, chart::ChartLoadError>>
load_first_chart_page(std::shared_ptr<AppState> state, FirstPageRequest request);

// The fetch metadata of the key's session when it shows this symbol and timeframe; none when
// the symbol text is not a symbol, the key has no session, or the session shows another
// series or has no completed load.
std::optional<chart::BarFetchMeta> last_bar_meta(const AppState& state, std::string_view key,
                                                 std::string_view symbol_text, kx_model::Timeframe tf);

// Registers fetch_bars_binary and fetch_last_bar_meta; its handler reads the registered AppState.
void register_chart_commands(Dispatcher& dispatcher);

// Registers fetch_plan_chart_bars (the warmed 5000-bar window of a trade plan's chart, kept to
// one trading-session kind when "filter" names one; failures reject with a ChartLoadError) and
// fetch_bars_adjusted_cached (the newest cached bars alone, without any network request;
// failures reject with their plain text).
void register_plan_chart_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
