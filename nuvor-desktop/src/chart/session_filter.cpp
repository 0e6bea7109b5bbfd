#include "nuvor_desktop/chart/session_filter.hpp"

#include <algorithm>
#include <iterator>

#include "kx_datahub/hub.hpp"

namespace nuvor_desktop::chart {

using kx_model::SessionKind;

namespace {
constexpr std::int64_t kDayMs = 86'400'000;

bool is_extended_kind(SessionKind k) noexcept {
    return kx_model::is_extended_hours(k);
}
} // namespace

bool is_intraday(kx_model::Timeframe tf) noexcept {
    // duration_ms saturates at the largest value, so an overflowing custom length is not intraday.
    return tf.duration_ms() < kDayMs;
}

bool extended_hours_support(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                            bool source_has_equity_sessions, std::span<const kx_model::SessionBand> bands,
                            const std::function<std::vector<SessionKind>()>& plan_sessions) {
    if (symbol.market() != kx_model::Market::Us || !source_has_equity_sessions || !is_intraday(tf))
        return false;
    if (std::any_of(bands.begin(), bands.end(), [](const auto& b) { return is_extended_kind(b.kind); }))
        return true;
    const auto kinds = plan_sessions();
    return std::any_of(kinds.begin(), kinds.end(), is_extended_kind);
}

bool extended_hours_support(const kx_datahub::UnifiedDataHub& hub, const kx_model::SymbolId& symbol,
                            kx_model::Timeframe tf, std::span<const kx_model::SessionBand> bands) {
    if (symbol.market() != kx_model::Market::Us)
        return false;
    return extended_hours_support(symbol, tf, hub.supports_equity_sessions(symbol), bands,
                                  [&] { return hub.plan_sessions(symbol, tf); });
}

SessionFilterMode first_page_filter(bool supports_extended_hours,
                                    std::optional<bool> regular_hours) noexcept {
    if (!supports_extended_hours || !regular_hours)
        return SessionFilterMode::all();
    return *regular_hours ? SessionFilterMode::regular_hours() : SessionFilterMode::extended_hours();
}

ChartSessionFilter ChartSessionFilter::build(const kx_datahub::UnifiedDataHub& hub,
                                             const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                             SessionFilterMode mode,
                                             std::span<const kx_model::Bar> raw_bars) {
    ChartSessionFilter f(hub, symbol, tf, mode);
    if (mode.kind == SessionFilterMode::Kind::ExtendedHours)
        f.include_overnight_ = hub.includes_overnight_bars(symbol);
    if (!raw_bars.empty() && is_intraday(tf))
        f.calendar_ = hub.session_calendar(symbol, raw_bars.front().time, raw_bars.back().time);
    return f;
}

bool ChartSessionFilter::keep_kind(SessionKind kind) const noexcept {
    switch (mode_.kind) {
    case SessionFilterMode::Kind::All:
        return true;
    case SessionFilterMode::Kind::Session:
        return kind == mode_.session;
    case SessionFilterMode::Kind::RegularHours:
        return kind == SessionKind::Regular;
    case SessionFilterMode::Kind::ExtendedHours:
        return kind == SessionKind::Pre || kind == SessionKind::Regular || kind == SessionKind::Post ||
               (kind == SessionKind::Overnight && include_overnight_);
    }
    return true;
}

bool ChartSessionFilter::keep(std::int64_t time) const {
    if (mode_.keeps_all())
        return true;
    if (calendar_) {
        auto it = calendar_->upper_bound(time);
        if (it != calendar_->begin()) {
            --it;
            if (time < it->second.first)
                return keep_kind(it->second.second);
        }
    }
    switch (mode_.kind) {
    case SessionFilterMode::Kind::Session:
        return hub_->includes_session(symbol_, tf_, time, mode_.session);
    case SessionFilterMode::Kind::RegularHours:
        return hub_->session_kind(symbol_, tf_, time) == SessionKind::Regular;
    case SessionFilterMode::Kind::ExtendedHours: {
        // Overnight bars count only where a calendar entry places them.
        const auto kind = hub_->session_kind(symbol_, tf_, time);
        return kind == SessionKind::Pre || kind == SessionKind::Regular || kind == SessionKind::Post;
    }
    case SessionFilterMode::Kind::All:
        break;
    }
    return true;
}

void ChartSessionFilter::filter(std::vector<kx_model::Bar>& bars) const {
    if (mode_.keeps_all())
        return;
    std::erase_if(bars, [this](const kx_model::Bar& b) { return !keep(b.time); });
}

bool ChartSessionFilter::keeps_any(std::span<const kx_model::Bar> bars) const {
    return std::any_of(bars.begin(), bars.end(), [this](const kx_model::Bar& b) { return keep(b.time); });
}

std::optional<std::int64_t> WalkBack::next_before(std::span<const kx_model::Bar> raw,
                                                  const std::function<bool(std::int64_t)>& keep) {
    if (raw.empty())
        return std::nullopt;
    if (std::any_of(raw.begin(), raw.end(), [&](const kx_model::Bar& b) { return keep(b.time); }))
        return std::nullopt;
    return raw.front().time;
}

bool WalkBack::takes_page(std::int64_t before, std::span<const kx_model::Bar> page) noexcept {
    return !page.empty() && page.front().time < before;
}

kx_datahub::history::SeedBarFilter seed_bar_filter(std::shared_ptr<kx_datahub::UnifiedDataHub> hub,
                                                   kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                                   SessionFilterMode mode) {
    if (mode.keeps_all())
        return {};
    return [hub = std::move(hub), symbol = std::move(symbol), tf, mode](std::vector<kx_model::Bar>& bars) {
        ChartSessionFilter::build(*hub, symbol, tf, mode, bars).filter(bars);
    };
}

} // namespace nuvor_desktop::chart
