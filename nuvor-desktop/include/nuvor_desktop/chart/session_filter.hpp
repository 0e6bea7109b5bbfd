#pragma once

// Which trading sessions a chart keeps, the rules that choose it for a first chart page, and
// the walk back over pages that hold no bar of the wanted sessions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kx_datahub/history/vwap_seed.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

namespace kx_datahub {
class UnifiedDataHub;
}

namespace nuvor_desktop::chart {

struct SessionFilterMode {
    enum class Kind : std::uint8_t {
        All,           // every bar
        Session,       // bars of `session` only
        RegularHours,  // REGULAR bars
        ExtendedHours, // PRE, REGULAR and POST, and OVERNIGHT where the source has such bars
    };
    Kind kind = Kind::All;
    kx_model::SessionKind session = kx_model::SessionKind::Regular; // read by Kind::Session only

    static SessionFilterMode all() { return {}; }
    static SessionFilterMode only(kx_model::SessionKind k) { return {Kind::Session, k}; }
    static SessionFilterMode regular_hours() { return {Kind::RegularHours, kx_model::SessionKind::Regular}; }
    static SessionFilterMode extended_hours() {
        return {Kind::ExtendedHours, kx_model::SessionKind::Regular};
    }
    bool keeps_all() const noexcept { return kind == Kind::All; }

    friend bool operator==(const SessionFilterMode&, const SessionFilterMode&) = default;
};

// A fixed timeframe below one day, or a custom one whose length (overflow counting as not)
// is below 86,400,000 ms.
bool is_intraday(kx_model::Timeframe tf) noexcept;

// Whether a first page offers the extended-hours choice: a US symbol whose source has equity
// sessions, an intraday timeframe, and an OVERNIGHT, PRE or POST band in the page's bands or,
// when none is there, in the plan sessions (asked only then).
bool extended_hours_support(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                            bool source_has_equity_sessions, std::span<const kx_model::SessionBand> bands,
                            const std::function<std::vector<kx_model::SessionKind>()>& plan_sessions);
// The same, asking the hub.
bool extended_hours_support(const kx_datahub::UnifiedDataHub& hub, const kx_model::SymbolId& symbol,
                            kx_model::Timeframe tf, std::span<const kx_model::SessionBand> bands);

// Regular or extended hours when the chart offers the choice and the interface made it;
// every bar otherwise.
SessionFilterMode first_page_filter(bool supports_extended_hours, std::optional<bool> regular_hours) noexcept;

// The predicate of one mode over one series. Instants that a calendar entry covers are decided
// by the entry's kind; others by the hub.
class ChartSessionFilter {
public:
    // The calendar spans the first to the last raw bar and is built only for intraday series
    // that hold bars; the overnight flag is asked only in extended-hours mode.
    static ChartSessionFilter build(const kx_datahub::UnifiedDataHub& hub, const kx_model::SymbolId& symbol,
                                    kx_model::Timeframe tf, SessionFilterMode mode,
                                    std::span<const kx_model::Bar> raw_bars);

    bool keep(std::int64_t time) const;
    // Removes the bars whose times fail the predicate, keeping order.
    void filter(std::vector<kx_model::Bar>& bars) const;
    // Whether any bar passes.
    bool keeps_any(std::span<const kx_model::Bar> bars) const;

    const std::optional<kx_datahub::SessionCalendar>& calendar() const noexcept { return calendar_; }
    bool include_overnight() const noexcept { return include_overnight_; }

private:
    ChartSessionFilter(const kx_datahub::UnifiedDataHub& hub, kx_model::SymbolId symbol,
                       kx_model::Timeframe tf, SessionFilterMode mode)
        : hub_(&hub), symbol_(std::move(symbol)), tf_(tf), mode_(mode) {}

    bool keep_kind(kx_model::SessionKind kind) const noexcept;

    const kx_datahub::UnifiedDataHub* hub_;
    kx_model::SymbolId symbol_;
    kx_model::Timeframe tf_;
    SessionFilterMode mode_;
    std::optional<kx_datahub::SessionCalendar> calendar_;
    bool include_overnight_ = false;
};

// The walk back of a filtered first page. It goes on while the page holds raw bars of which
// none is kept; each step asks for the page before the first raw bar and takes it only when
// it holds bars older than that instant.
struct WalkBack {
    // The `before` instant of the next page to fetch, or none when the walk is over.
    static std::optional<std::int64_t> next_before(std::span<const kx_model::Bar> raw,
                                                   const std::function<bool(std::int64_t)>& keep);
    // Whether a fetched page replaces the bars held so far.
    static bool takes_page(std::int64_t before, std::span<const kx_model::Bar> page) noexcept;
};

// The session filter as the VWAP day seed applies it to each page of older bars: nothing for a
// chart that keeps every bar, else the mode's predicate built over that page.
kx_datahub::history::SeedBarFilter seed_bar_filter(std::shared_ptr<kx_datahub::UnifiedDataHub> hub,
                                                   kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                                   SessionFilterMode mode);

} // namespace nuvor_desktop::chart
