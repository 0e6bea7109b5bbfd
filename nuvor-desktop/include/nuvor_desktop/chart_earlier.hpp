#pragma once

// The commands that page a chart back through older history. fetch_earlier_chart_page fetches
// the page before the oldest bar of the named chart session, keeps the bars of the session's
// trading hours, merges them into the session with every indicator brought up to date and
// answers with one KXP1 page (new bars, indicator patch, fetch metadata); it can start a
// look-ahead prefetch that fills the cache for the next request. fetch_earlier_bars_binary is
// the older form: the same merge, answered with every bar of the session as one KXB1 block.
// A session that changed, is full or has nothing older is answered with an empty page and a
// reason code, not with an error.

#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/packets.hpp"
#include "kx_model/timeframe.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// A session holds at most this many bars; older pages stop there.
inline constexpr std::size_t kMaxSessionBars = 50000;
inline constexpr std::size_t kMaxEarlierPageBars = 5000;
// A chart that keeps only some trading hours walks back over fetched pages none of whose bars
// it keeps, but not further than this before its first bar.
inline constexpr std::int64_t kFilteredWalkLimitMs = 31LL * 86'400'000;

// The arguments of one older-page request, defaults applied.
struct EarlierRequest {
    std::string symbol; // "MARKET:EXCHANGE:CODE"
    kx_model::Timeframe timeframe;
    std::uint64_t limit = 0;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    std::string session_key = "main-pane";
    bool background = false;
    std::uint64_t lookahead = 0;
    bool accept_compression = false;
    // A KXP1 page (fetch_earlier_chart_page) rather than the session's whole KXB1 block.
    bool page_flag = true;
};

// The bars one page asks for: the limit within the room left below the session cap, at least
// one and at most 5000.
std::uint32_t earlier_page_size(std::uint64_t limit, std::size_t held) noexcept;

// The reply bytes, or an error text.
kx_datahub::rt::Task<tl::expected<kx_model::PacketBytes, std::string>>
earlier_bars(std::shared_ptr<AppState> state, EarlierRequest request);

// Registers fetch_earlier_chart_page and fetch_earlier_bars_binary.
void register_earlier_chart_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
