#include <span>

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/hub/history_service.hpp"
#include "kx_math/session.hpp"

namespace kx_datahub {
namespace {

bool below_one_day(kx_model::Timeframe tf) noexcept {
    return tf.duration_ms() < day_ms;
}

// The entry of the calendar that holds t.
const std::pair<std::int64_t, kx_model::SessionKind>* entry_holding(const SessionCalendar& calendar,
                                                                    std::int64_t t) {
    auto it = calendar.upper_bound(t);
    if (it == calendar.begin())
        return nullptr;
    --it;
    return t < it->second.first ? &it->second : nullptr;
}

} // namespace

bool HistoryService::supports_equity_sessions(const kx_model::SymbolId& symbol) const {
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    return adapter && (*adapter)->traits().supports_equity_sessions;
}

bool HistoryService::includes_extended_bars(const kx_model::SymbolId& symbol) const {
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    return adapter && (*adapter)->traits().includes_extended_bars;
}

bool HistoryService::includes_overnight_bars(const kx_model::SymbolId& symbol) const {
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    return adapter && (*adapter)->traits().includes_overnight_bars;
}

std::optional<SessionCalendar> HistoryService::session_calendar_for(const ProviderAdapter& adapter,
                                                                    const kx_model::SymbolId& symbol,
                                                                    std::int64_t from,
                                                                    std::int64_t to) const {
    std::optional<SessionCalendar> observed = adapter.observed_sessions(symbol, from, to);
    if (!observed)
        return std::nullopt;
    auto stored = store_->trading_sessions(adapter.cache_id(), symbol, from, to, *observed);
    if (!stored)
        return observed;
    return std::move(*stored);
}

std::optional<SessionCalendar> HistoryService::session_calendar(const kx_model::SymbolId& symbol,
                                                                std::int64_t from, std::int64_t to) const {
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    if (!adapter)
        return std::nullopt;
    if (from == to) {
        auto observed = (*adapter)->observed_sessions(symbol, from, from);
        if (observed && entry_holding(*observed, from))
            return observed;
    }
    return session_calendar_for(**adapter, symbol, from, to);
}

std::optional<kx_model::SessionKind> HistoryService::session_kind(const kx_model::SymbolId& symbol,
                                                                  kx_model::Timeframe tf,
                                                                  std::int64_t time) const {
    if (symbol.market() == kx_model::Market::Crypto || !below_one_day(tf))
        return std::nullopt;
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    if (!adapter)
        return std::nullopt;
    if ((*adapter)->traits().includes_overnight_bars) {
        if (auto calendar = session_calendar_for(**adapter, symbol, time, time)) {
            if (const auto* entry = entry_holding(*calendar, time))
                return entry->second;
        }
    }
    return (*adapter)->session_kind(symbol, time);
}

bool HistoryService::includes_session(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                      std::int64_t time, std::optional<kx_model::SessionKind> wanted) const {
    if (!wanted)
        return true;
    if (below_one_day(tf))
        return session_kind(symbol, tf, time) == wanted;
    return *wanted == kx_model::SessionKind::Regular;
}

std::int64_t HistoryService::candle_close_time(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                               std::int64_t open_time) const {
    if (auto adapter = ctx_.resolve_enabled_adapter(symbol)) {
        if (auto close = (*adapter)->candle_close_time(symbol, tf, open_time))
            return *close;
    }
    return next_bar_time(open_time, tf);
}

std::vector<kx_model::SessionKind> HistoryService::plan_sessions(const kx_model::SymbolId& symbol,
                                                                 kx_model::Timeframe tf) const {
    using kx_model::SessionKind;
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    if (!adapter || symbol.market() == kx_model::Market::Crypto ||
        !(*adapter)->traits().supports_equity_sessions)
        return {};
    std::vector<SessionKind> out{SessionKind::Regular};
    if (!below_one_day(tf) || symbol.market() != kx_model::Market::Us)
        return out;
    const std::int64_t now = clock_->now_utc_ms();
    auto calendar = session_calendar_for(**adapter, symbol, now - 2'592'000'000, now + day_ms);
    if (!calendar)
        return out;
    const auto has = [&](SessionKind kind) {
        for (const auto& [start, entry] : *calendar) {
            if (entry.second == kind)
                return true;
        }
        return false;
    };
    if (has(SessionKind::Pre))
        out.push_back(SessionKind::Pre);
    if (has(SessionKind::Post))
        out.push_back(SessionKind::Post);
    if ((*adapter)->traits().includes_overnight_bars && has(SessionKind::Overnight))
        out.push_back(SessionKind::Overnight);
    return out;
}

std::vector<kx_model::SessionBand>
HistoryService::session_bands(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                              const std::vector<kx_model::Bar>& bars) const {
    auto adapter = ctx_.resolve_enabled_adapter(symbol);
    if (!adapter)
        return {};
    return bands_for(**adapter, symbol, tf, bars);
}

bool HistoryService::has_session_bands(const kx_model::SymbolId& symbol, kx_model::Timeframe tf) noexcept {
    return symbol.market() != kx_model::Market::Crypto && below_one_day(tf);
}

std::vector<kx_model::SessionBand> HistoryService::bands_for(const ProviderAdapter& adapter,
                                                             const kx_model::SymbolId& symbol,
                                                             kx_model::Timeframe tf,
                                                             const std::vector<kx_model::Bar>& bars) const {
    if (bars.empty() || !has_session_bands(symbol, tf))
        return {};
    const auto calendar = session_calendar_for(adapter, symbol, bars.front().time, bars.back().time);
    const std::int64_t length = tf.duration_ms();
    const kx_model::Market market = symbol.market();
    const std::span<const kx_model::Bar> span(bars);
    if (calendar) {
        return kx_math::session_bands_by(market, span, length, [&](std::int64_t t) {
            if (const auto* entry = entry_holding(*calendar, t))
                return entry->second;
            return kx_math::classify_session(market, t);
        });
    }
    return kx_math::compute_extended_session_bands(market, span, length);
}

} // namespace kx_datahub
