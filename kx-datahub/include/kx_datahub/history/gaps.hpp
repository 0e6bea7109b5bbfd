#pragma once

// Whether a run of bars is continuous: no trading time that should have produced a bar lies
// between two neighbours. Pure functions over the symbol's adapter (close times, observed
// sessions, verified daily links, daily reference) and the fixed session hours.

#include "kx_datahub/error.hpp"
#include "kx_datahub/provider.hpp"

#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kx_datahub::history {

// (open time of a bar, open time of the bar after it) for neighbours that are not one bar
// step apart but are known to be continuous. The store records the later time as the earlier
// bar's next open time.
using Links = std::vector<std::pair<std::int64_t, std::int64_t>>;

// How one pair of equity intraday bars is judged. Ordered: the verdict of a walk only rises.
enum class GapVerdict : std::uint8_t {
    Linked = 0,         // nothing is missing, or the missing days are verified
    ExtendedOnly = 1,   // only pre-market, post-market or other non-regular time is missing
    RegularMissing = 2, // regular-session time is missing
    Unverified = 3,     // a whole weekday is missing and unverified, or the pair cannot be judged
};

struct Suffix {
    // First bar of the gap-free tail: 0 when there is no gap, the bar count when the gap lies
    // between the last bar and the following time.
    std::size_t start = 0;
    // Links inside the tail, in bar order.
    Links links;
};

// What the hub holds of a symbol beyond the adapter's memory, which starts empty with every
// program start: the daily reference and the trading sessions read back from the store.
struct HeldHistory {
    const DailyReference* reference = nullptr;
    // The session calendar over [from, to], asked in place of the adapter's observed sessions.
    std::function<std::optional<SessionCalendar>(std::int64_t from, std::int64_t to)> sessions;
};

// The longest gap-free tail of ascending bars and its links. `following` is the open time of
// the bar after the slice when the caller knows it; only pairs whose earlier bar opens before
// `cutoff` become links.
Suffix history_suffix(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                      kx_model::Timeframe tf, std::span<const kx_model::Bar> bars,
                      std::optional<std::int64_t> following, std::int64_t cutoff,
                      const HeldHistory& held = {});

// The links of bars without a gap, else IncompleteHistory naming the bar before the gap.
HubResult<Links> history_breaks(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                                kx_model::Timeframe tf, std::span<const kx_model::Bar> bars,
                                std::optional<std::int64_t> following, std::int64_t cutoff,
                                const HeldHistory& held = {});

// The text of the error for a gap after the bar that opens at `time`.
DataHubError missing_candles_after(std::int64_t time);

// One pair of equity intraday bars opening at `previous` and `next`, against `calendar`.
GapVerdict equity_gap(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                      kx_model::Timeframe tf, std::int64_t previous, std::int64_t next,
                      const SessionCalendar& calendar, const DailyReference* held = nullptr);

// Whether daily bars opening at `first` and `second` may follow each other: adjacent weekdays,
// or verified by the adapter, or consecutive bars of the adapter's daily reference. An adapter
// that holds no reference yet (before its first request after a start) leaves the last test
// to `held`, the hub's copy of the same daily history read back from the store.
bool verified_daily_link(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol, std::int64_t first,
                         std::int64_t second, const DailyReference* held = nullptr);

// Whether the market-local date of `second` is the first weekday after that of `first`.
bool adjacent_weekdays(kx_model::Market market, std::int64_t first, std::int64_t second);

} // namespace kx_datahub::history
