#pragma once

// The small commands on a pane's chart session. snapshot_session_bars answers with the bars the
// session shows as one KXB1 snapshot (tagged with its market revision) and brings the session
// bands of its last fetch metadata in step with them; close_chart_session releases everything
// the program holds for the pane (see AppState::release_pane). fetch_last_bar_meta lives with
// the loading commands (chart_commands.hpp).
//
// A pane's session key is its window's label, ":" and the pane id the pane publishes on the
// sync bus ("kx-win-2:pane-1"); the key "main-pane" is the main window's default pane. The
// dispatcher refuses a key that belongs to another window than the caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "kx_model/packets.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// Whether the session bands of a chart of this symbol and timeframe follow its bars: an
// exchange market (not CRYPTO) and bars shorter than a day.
bool session_bands_follow_bars(const kx_model::SymbolId& symbol, kx_model::Timeframe tf) noexcept;

// Replaces the session bands of the key's fetch metadata with `bands`, only while the session
// still holds load `load_id` at market revision `market_revision` (no reload and no live event
// since the bands were computed) and has metadata. Whether it replaced them.
bool refresh_session_bands(const chart::ChartSessions& sessions, std::string_view key, std::uint64_t load_id,
                           std::uint32_t market_revision, std::vector<kx_model::SessionBand> bands);

// The KXB1 snapshot of the key's bars and market revision; an empty snapshot of revision 0
// when the key has no session. Refreshes the bands as described above, unless a reload or a
// live update reached the session meanwhile. Fails only when the bars cannot be encoded.
tl::expected<kx_model::PacketBytes, std::string> snapshot_session_bars(const AppState& state,
                                                                       std::string_view key);

// Registers snapshot_session_bars and close_chart_session; their handlers read the registered
// AppState.
void register_chart_session_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
