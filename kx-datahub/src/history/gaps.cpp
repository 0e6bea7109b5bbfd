/*
 * Decides whether the space between two neighbouring bars is lost data or a time when the market
 * was shut. history_suffix walks the pairs of a bar list and asks equity_gap for intraday equities
 * or verified_daily_link for daily bars, then keeps what follows the last gap. history_breaks runs
 * the same walk but turns a gap into an error. Observed sessions take precedence over fixed
 * trading hours, and daily bars serve as evidence that a weekday without data was not a trading
 * day. Bars have to arrive in ascending time order.
 */
#include "kx_datahub/history/gaps.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/daily_reference.hpp"
#include "market_days.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kx_datahub::history {
namespace {

using kx_model::Market;
using kx_model::SessionKind;
using kx_model::Timeframe;

enum class Span : std::uint8_t { Intraday, Daily, Long };

Span span_of(Timeframe tf) noexcept {
    if (tf == Timeframe::D1) {
        return Span::Daily;
    }
    return is_intraday(tf) ? Span::Intraday : Span::Long;
}

// A window of local wall-clock minutes.
struct Window {
    int start;
    int end;
};
// Minutes count from local midnight, so 570 is 9:30 and 960 is 16:00.
constexpr Window us_regular{570, 960};
constexpr Window us_extended{240, 1200};
// The Chinese day has two windows, 9:30 to 11:30 and 13:00 to 15:00, so that the lunch break never
// counts as missing.
constexpr Window cn_morning{570, 690};
constexpr Window cn_afternoon{780, 900};
constexpr int last_minute = 1439;

// Whether a window of the day lies in the gap between the earlier bar's close and the next
// open; none when the day cannot be placed.
std::optional<bool> missing(Market market, std::int64_t day, Window w, std::int64_t close,
                            std::int64_t next) {
    auto start = detail::local_minute(market, day, w.start);
    auto end = detail::local_minute(market, day, w.end);
    if (!start || !end) {
        return std::nullopt;
    }
    // Strict comparisons: a window that ends exactly at the close, or starts exactly at the next
    // open, has lost nothing.
    return *start<next&& * end> close;
}

// Depends on the enumerators of GapVerdict being declared in rising order of severity.
GapVerdict raise(GapVerdict v, GapVerdict to) noexcept {
    return std::max(v, to);
}

} // namespace

DataHubError missing_candles_after(std::int64_t time) {
    return DataHubError::incomplete_history(fmt::format("Missing regular-session candles after {}", time));
}

bool adjacent_weekdays(Market market, std::int64_t first, std::int64_t second) {
    auto day = detail::local_day(market, first);
    auto target = detail::local_day(market, second);
    if (!day || !target) {
        return false;
    }
    // Steps at least one day ahead before testing, so two times on the same day are not adjacent.
    // Friday passes over Saturday and Sunday and matches Monday. A single candidate is compared,
    // so a second time before the first gives false.
    do {
        day = detail::next_day(*day);
        if (!day) {
            return false;
        }
    } while (detail::is_weekend(*day));
    return *day == *target;
}

bool verified_daily_link(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol, std::int64_t first,
                         std::int64_t second, const DailyReference* held) {
    // The cheap weekday test and the adapter's own answer come first; the reference bars are
    // searched when both say no.
    if (adjacent_weekdays(symbol.market(), first, second) ||
        adapter.verified_daily_link(symbol, first, second)) {
        return true;
    }
    const auto own = adapter.daily_reference(symbol);
    // The adapter's reference wins over the one passed in. The local own must live as long as the
    // raw pointer taken from it.
    const DailyReference* reference = own ? own.get() : held;
    if (reference == nullptr) {
        return false;
    }
    const auto& bars = reference->bars();
    // The binary search needs reference bars sorted by time. Both times must match exactly and sit
    // side by side, which shows that no daily bar lies between them.
    auto it = std::partition_point(bars.begin(), bars.end(),
                                   [&](const kx_model::Bar& b) { return b.time < first; });
    return it != bars.end() && it->time == first && std::next(it) != bars.end() &&
           std::next(it)->time == second;
}

// Walks each local day from the close of the previous bar to the next one. Take a US bar closing
// Friday 16:00 and a next bar on Tuesday 9:30, with no observed sessions: Friday yields
// ExtendedOnly, the weekend is skipped, Monday turns the verdict to Unverified, and Tuesday has
// lost nothing before 9:30. The daily link from Friday to Tuesday then decides. Had the next bar
// come at Tuesday 10:00, the result would be RegularMissing.
GapVerdict equity_gap(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol, Timeframe tf,
                      std::int64_t previous, std::int64_t next, const SessionCalendar& calendar,
                      const DailyReference* held) {
    if (!is_intraday(tf)) {
        return GapVerdict::Unverified;
    }
    const Market market = symbol.market();
    std::int64_t close = 0;
    // The adapter's close time is preferred because a last bar of a session may end before its
    // nominal length.
    if (auto given = adapter.candle_close_time(symbol, tf, previous)) {
        close = *given;
    } else if (market == Market::Cn) {
        close = equity_close_time(previous, tf, market, std::nullopt);
    } else {
        close = next_bar_time(previous, tf);
    }
    if (close >= next) {
        return GapVerdict::Linked;
    }
    const auto first_day = detail::local_day(market, close);
    const auto last_day = detail::local_day(market, next);
    const auto previous_day = detail::local_day(market, previous);
    if (!first_day || !last_day || !previous_day) {
        return GapVerdict::Unverified;
    }
    // Also bounds the day walk below. This early return skips the daily link check at the end.
    if (*last_day - *first_day >= 32) {
        return GapVerdict::Unverified;
    }

    GapVerdict verdict = GapVerdict::Linked;
    // A missing regular window: a boundary day is a plain gap, any other day a whole missing day.
    auto regular_missing = [&](std::int64_t day) {
        if (day == *previous_day || day == *last_day) {
            return true;
        }
        verdict = GapVerdict::Unverified;
        return false;
    };
    for (std::int64_t day = *first_day;;) {
        auto midnight = detail::local_minute(market, day, 0);
        auto last = detail::local_minute(market, day, last_minute);
        if (!midnight || !last) {
            return GapVerdict::Unverified;
        }
        auto begin = calendar.lower_bound(*midnight);
        auto stop = calendar.upper_bound(*last);
        // One regular session seen on a day is enough to trust the calendar for that whole day;
        // extended sessions alone are not, and the fixed hours apply.
        const bool decided_by_calendar =
            std::any_of(begin, stop, [](const auto& s) { return s.second.second == SessionKind::Regular; });
        if (decided_by_calendar) {
            for (auto it = begin; it != stop; ++it) {
                const auto& [start, session] = *it;
                if (start < next && session.first > close) {
                    if (session.second == SessionKind::Regular) {
                        return GapVerdict::RegularMissing;
                    }
                    // Unverified has to survive, or a later extended session would hide a whole
                    // day that still needs proof.
                    if (verdict != GapVerdict::Unverified) {
                        verdict = raise(verdict, GapVerdict::ExtendedOnly);
                    }
                }
            }
        } else if (!detail::is_weekend(day)) {
            if (market != Market::Cn) {
                auto regular = missing(market, day, us_regular, close, next);
                if (!regular) {
                    return GapVerdict::Unverified;
                }
                if (*regular) {
                    if (regular_missing(day)) {
                        return GapVerdict::RegularMissing;
                    }
                } else if (market == Market::Us && verdict == GapVerdict::Linked) {
                    auto extended = missing(market, day, us_extended, close, next);
                    if (!extended) {
                        return GapVerdict::Unverified;
                    }
                    if (*extended) {
                        verdict = GapVerdict::ExtendedOnly;
                    }
                }
            } else {
                for (Window w : {cn_morning, cn_afternoon}) {
                    auto gone = missing(market, day, w, close, next);
                    if (!gone) {
                        return GapVerdict::Unverified;
                    }
                    if (*gone) {
                        if (regular_missing(day)) {
                            return GapVerdict::RegularMissing;
                        }
                        // One lost window settles the day, so the afternoon need not be tested
                        // after the morning.
                        break;
                    }
                }
            }
        }
        if (day == *last_day) {
            break;
        }
        auto following = detail::next_day(day);
        if (!following) {
            return GapVerdict::Unverified;
        }
        day = *following;
    }

    // A weekday without bars may be a holiday. If the two daily buckets are proven neighbours, the
    // days between them held no trading and the pair is linked.
    if (verdict == GapVerdict::Unverified &&
        verified_daily_link(adapter, symbol, equity_bucket(previous, Timeframe::D1, market),
                            equity_bucket(next, Timeframe::D1, market), held)) {
        return GapVerdict::Linked;
    }
    return verdict;
}

// Returns the index of the first bar after the last gap, with the links found from there on. For
// five bars with a gap between the second and third, start is 2. A gap between the last bar and
// following gives start equal to the bar count, so no bar remains.
Suffix history_suffix(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol, Timeframe tf,
                      std::span<const kx_model::Bar> bars, std::optional<std::int64_t> following,
                      std::int64_t cutoff, const HeldHistory& held) {
    Suffix out;
    if (bars.empty()) {
        return out;
    }
    const Span span = span_of(tf);
    const bool crypto = symbol.market() == Market::Crypto;
    std::optional<SessionCalendar> calendar;
    const std::size_t n = bars.size();
    // With following set there is one more pair, made of the last bar and that time; without it, n
    // bars have n - 1 pairs.
    const std::size_t pairs = following ? n : n - 1;
    for (std::size_t i = 1; i <= pairs; ++i) {
        const std::int64_t earlier = bars[i - 1].time;
        const std::int64_t later = i < n ? bars[i].time : *following;
        // Pairs that touch, or that do not move forward in time, need no proof.
        if (later <= earlier || next_bar_time(earlier, tf) == later) {
            continue;
        }
        bool gap = false;
        bool link = false;
        // Crypto trades without a break, so a hole in it has no innocent reason.
        if (crypto) {
            gap = true;
        } else if (span == Span::Long) {
            // Longer bars are neither reported as gaps nor linked.
            continue;
        } else if (span == Span::Daily) {
            link = verified_daily_link(adapter, symbol, earlier, later, held.reference);
            gap = !link;
        } else {
            // Loaded once, at the first pair that needs it, for the full range of the list. If no
            // sessions are to be had, an empty calendar leaves the fixed hours to decide.
            if (!calendar) {
                const std::int64_t to = following ? *following : bars.back().time;
                calendar = (held.sessions ? held.sessions(bars.front().time, to)
                                          : adapter.observed_sessions(symbol, bars.front().time, to))
                               .value_or(SessionCalendar{});
            }
            const GapVerdict v = equity_gap(adapter, symbol, tf, earlier, later, *calendar, held.reference);
            // ExtendedOnly falls between the two: the bars are kept, but no link is recorded for
            // them.
            gap = v == GapVerdict::RegularMissing || v == GapVerdict::Unverified;
            link = v == GapVerdict::Linked;
        }
        if (gap) {
            out.start = i;
            // Links found so far belong to bars before the gap, which the suffix leaves out.
            out.links.clear();
        } else if (link && earlier < cutoff) {
            out.links.emplace_back(earlier, later);
        }
    }
    return out;
}

HubResult<Links> history_breaks(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                                Timeframe tf, std::span<const kx_model::Bar> bars,
                                std::optional<std::int64_t> following, std::int64_t cutoff,
                                const HeldHistory& held) {
    Suffix s = history_suffix(adapter, symbol, tf, bars, following, cutoff, held);
    // The pair loop starts at 1, so 0 can only mean that no gap was found. The error names the bar
    // before the last gap, not the first.
    if (s.start != 0) {
        return hub_error(missing_candles_after(bars[s.start - 1].time));
    }
    return std::move(s.links);
}

} // namespace kx_datahub::history
