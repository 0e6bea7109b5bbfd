#pragma once

// Detached chart windows: the page, title and size of a new one, the list of open windows,
// and the commands that open, list, focus, close and retitle windows. The shell's list of
// windows is the only record of which windows exist.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_model/adjustment.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/sync_bus_event.hpp"
#include "kx_model/timeframe.hpp"
#include "kx_model/workspace.hpp"
#include "nuvor_desktop/platform.hpp"

namespace nuvor_desktop {

class Dispatcher;

// The label of detached window number n: "kx-win-{n}".
std::string detached_window_label(std::uint64_t number);

// Escapes one query value: every byte of its UTF-8 text outside A–Z, a–z, 0–9 and "-._~"
// becomes "%" and the byte in two upper-case hex digits (a space is "%20", never "+").
std::string encode_query_component(std::string_view text);

// The magnet mode a detached window starts with: the text trimmed and in upper case if that is
// "STRONG" or "OFF", else (absent or empty included) "WEAK".
std::string_view detached_magnet_mode(const std::optional<std::string>& mode);

// What a detached window shows.
struct DetachedChart {
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    kx_model::LinkGroup link_group = kx_model::LinkGroup::None;
    std::optional<kx_model::AdjustmentMode> adjustment; // none: QFQ
    std::optional<kx_model::PriceScaleMode> scale;      // none: LINEAR
    bool regular_hours = false;
    std::optional<std::string> magnet;
};

// The window of detached number `number` showing `chart`: its label, its page with the chart in
// the query, the title "Nuvor — {code} ({timeframe})", 1160 × 760 (at least 520 × 360) and the
// dark background.
WindowSpec detached_window_spec(std::uint64_t number, const DetachedChart& chart);

// The open windows: "main" first, then by label byte by byte ("kx-win-10" before "kx-win-2");
// a window whose title cannot be read shows its label. On the event-loop thread.
std::vector<kx_model::WindowSummary> open_window_summaries(Platform& platform);

// Registers open_detached_window, list_open_windows, focus_window, close_detached_window and
// set_window_title. The last three take any window's label, the caller's own or another's.
void register_window_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
