// The quote-fact rules: which bases a quote may take over from another quote of its symbol, its
// day change, and the test for a regular-session quote that is older news than an extended one.

#include "kx_datahub/hub/quote_facts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <date/date.h>
#include <date/tz.h>

#include "kx_math/session.hpp"

namespace kx_datahub::quote_facts {
namespace {

using kx_model::QuoteBasis;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;

constexpr std::int64_t day_ms = 86'400'000;
// Longer spans are answered without a calendar walk, which keeps the loop over days short.
constexpr std::int64_t longest_span_ms = 7 * day_ms;

// `basis` when it has no time, `timed` has one and the prices agree: `timed`'s time and price.
bool take_timed(std::optional<QuoteBasis>& basis, const std::optional<QuoteBasis>& timed) {
    // `basis` must hold a value, as it is dereferenced unchecked; both callers test that first.
    // The agreement test keeps the time of one price from being attached to a different one.
    if (!basis->time && timed && timed->time && prices_agree(basis->price, timed->price)) {
        basis = timed;
        return true;
    }
    return false;
}

// The regular price and the extended session's base of a quote in an extended session, taken
// from `other` where the quote has none or only an untimed one; whether anything changed.
bool complete_extended(kx_model::QuoteFacts& facts, const kx_model::QuoteFacts& other) {
    bool changed = false;
    // The regular price is settled first because the extended base is derived from it. A quote
    // with neither, given another quote's regular price of 100, ends with 100 for both.
    if (!facts.regular && other.regular) {
        facts.regular = other.regular;
        changed = true;
    } else if (facts.regular) {
        changed |= take_timed(facts.regular, other.regular);
    }
    if (!facts.extended_base) {
        facts.extended_base = facts.regular ? facts.regular : other.extended_base;
        changed |= facts.extended_base.has_value();
    } else {
        changed |= take_timed(facts.extended_base, facts.regular);
    }
    return changed;
}

} // namespace

bool extended_session(std::optional<SessionKind> session) noexcept {
    // An empty optional equals none of the three, so an unknown session is not extended.
    return session == SessionKind::Overnight || session == SessionKind::Pre || session == SessionKind::Post;
}

bool prices_agree(double a, double b) noexcept {
    // The tolerance is relative, one part in ten thousand: 100 and 100.005 agree, 100 and 100.02
    // do not. The floor of 1e-9 avoids dividing zero by zero.
    const double scale = std::max({std::abs(a), std::abs(b), 1e-9});
    return std::abs(a - b) / scale < 1e-4;
}

std::int64_t utc_day_start(std::int64_t t_ms) noexcept {
    // Division truncates towards zero, so times before 1970 need a step down: -1 ms gives day 0
    // with remainder -1, corrected to day -1, which starts at -86,400,000.
    std::int64_t days = t_ms / day_ms;
    if (t_ms % day_ms < 0)
        --days;
    return days * day_ms;
}

bool has_sound_values(const QuoteSnapshot& quote) noexcept {
    if (!std::isfinite(quote.last) || !(quote.last > 0.0))
        return false;
    if (quote.change_pct && !std::isfinite(*quote.change_pct))
        return false;
    return !quote.volume || (std::isfinite(*quote.volume) && *quote.volume >= 0.0);
}

// In an extended session the day change is that of the regular price, not of `last`: a regular
// price of 102 over a day base of 100 gives 2 percent wherever the extended price stands. Without
// the needed prices the old value stays.
void recompute_equity_change_pct(QuoteSnapshot& quote) {
    double price = quote.last;
    if (extended_session(quote.facts.session)) {
        if (!quote.facts.regular)
            return;
        price = quote.facts.regular->price;
    }
    if (!quote.facts.day_base || !(quote.facts.day_base->price > 0.0))
        return;
    quote.change_pct = (price / quote.facts.day_base->price - 1.0) * 100.0;
}

// Fills gaps in `target` and replaces a price already there only by an agreeing one that has a
// time. True means that the quote changed and should be published.
bool backfill_equity_facts(QuoteSnapshot& target, const QuoteSnapshot& source) {
    if (target.symbol.market() != kx_model::Market::Us)
        return false;
    kx_model::QuoteFacts& facts = target.facts;
    bool changed = false;
    if (!facts.day_base && source.facts.day_base) {
        facts.day_base = source.facts.day_base;
        changed = true;
    }
    if (extended_session(facts.session))
        changed |= complete_extended(facts, source.facts);
    // Copied without counting as a change, so a new request time alone causes no publication.
    if (!facts.request_ms && source.facts.request_ms)
        facts.request_ms = source.facts.request_ms;
    if (!changed)
        return false;
    recompute_equity_change_pct(target);
    const std::int64_t old = target.received_at;
    // The receipt time moves forward by at least one, even if the clock stands behind it, so the
    // completed quote outranks its former self when market times are equal. The maximum stays put
    // instead of overflowing.
    const std::int64_t next = old == std::numeric_limits<std::int64_t>::max() ? old : old + 1;
    target.received_at = std::max(QuoteSnapshot::received_now(), next);
    return true;
}

// Passes the cached quote's bases to the one about to replace it, filling what the new quote
// lacks.
void inherit_cached_quote_facts(QuoteSnapshot& fresh, const QuoteSnapshot& cached) {
    kx_model::QuoteFacts& facts = fresh.facts;
    if (fresh.symbol.market() != kx_model::Market::Us) {
        if (!facts.day_base && fresh.ts && cached.facts.day_base &&
            cached.facts.day_base->time == utc_day_start(*fresh.ts))
            facts.day_base = cached.facts.day_base;
        return;
    }
    // Bases held for an extended session are not carried into a regular one.
    if (extended_session(cached.facts.session) && facts.session == SessionKind::Regular)
        return;
    // A regular open between the two quotes starts a new trading day, for which the old day base
    // is wrong. If either time is missing this test is skipped.
    if (fresh.ts && cached.ts && !no_us_regular_open_between(*cached.ts, *fresh.ts))
        return;
    if (!facts.day_base)
        facts.day_base = cached.facts.day_base;
    if (extended_session(facts.session))
        complete_extended(facts, cached.facts);
    // request_ms is not inherited on the step from regular to extended, so from_table can still
    // ask for a poll if the new session's bases are missing.
    const bool regular_to_extended =
        cached.facts.session == SessionKind::Regular && extended_session(facts.session);
    if (!regular_to_extended && !facts.request_ms)
        facts.request_ms = cached.facts.request_ms;
    if (!fresh.change_pct)
        recompute_equity_change_pct(fresh);
}

bool is_stale_regular_over_extended(const QuoteSnapshot& fresh, const QuoteSnapshot& cached) {
    if (fresh.symbol.market() != kx_model::Market::Us || fresh.facts.session != SessionKind::Regular ||
        !extended_session(cached.facts.session))
        return false;
    // A quote labelled regular whose own time is missing or falls outside regular hours cannot
    // prove that it is newer.
    if (!fresh.ts || kx_math::classify_session(kx_model::Market::Us, *fresh.ts) != SessionKind::Regular)
        return true;
    if (cached.facts.session == SessionKind::Pre || !cached.ts)
        return false;
    // Against a cached quote from 17:00, a regular one from 15:59 that day is stale, while one
    // from 09:31 on the next weekday has an open in between and is not.
    return no_us_regular_open_between(*cached.ts, *fresh.ts);
}

// Tells whether no weekday 09:30 in New York lies after `a_ms` and up to `b_ms`. Where it cannot
// tell, it returns false, as if there were an open.
bool no_us_regular_open_between(std::int64_t a_ms, std::int64_t b_ms) {
    if (b_ms <= a_ms)
        return true;
    // Written so that the difference cannot overflow: b > a here.
    if (a_ms < 0 && b_ms > std::numeric_limits<std::int64_t>::max() + a_ms)
        return false;
    if (b_ms - a_ms > longest_span_ms)
        return false;
    using namespace std::chrono;
    try {
        // Looked up on the first call that gets here. If the lookup throws, the catch below
        // answers false and a later call tries again.
        static const date::time_zone* const new_york = date::locate_zone("America/New_York");
        const auto local_day = [&](std::int64_t t) {
            const sys_time<milliseconds> at{milliseconds{t}};
            return date::floor<date::days>(new_york->to_local(at));
        };
        // The calendar's first and last days, as UTC ms, a day inside so that the New York
        // date of an instant between them is a date too.
        static const std::int64_t earliest =
            duration_cast<milliseconds>(
                (date::sys_days{date::year::min() / date::January / 2}).time_since_epoch())
                .count();
        static const std::int64_t latest =
            duration_cast<milliseconds>(
                (date::sys_days{date::year::max() / date::December / 30}).time_since_epoch())
                .count();
        if (a_ms < earliest || b_ms > latest)
            return false;
        // The days are New York dates: 02:00 UTC on a Tuesday is still Monday there.
        const date::local_days first = local_day(a_ms);
        const date::local_days last = local_day(b_ms);
        for (date::local_days d = first; d <= last; d += date::days{1}) {
            const date::weekday wd{d};
            if (wd == date::Saturday || wd == date::Sunday)
                continue;
            const date::local_time<minutes> open = d + hours{9} + minutes{30};
            // The offset is looked up for each date, as 09:30 is 13:30 UTC in summer and 14:30 in
            // winter.
            const date::local_info info = new_york->get_info(open);
            if (info.result == date::local_info::nonexistent)
                continue;
            const std::int64_t t =
                duration_cast<milliseconds>((open - info.first.offset).time_since_epoch()).count();
            // An open exactly at `b_ms` counts and one exactly at `a_ms` does not, so a quote
            // stamped 09:30:00 already belongs to the new day.
            if (a_ms < t && t <= b_ms)
                return false;
        }
    } catch (const std::exception&) {
        return false; // an instant outside the calendar
    }
    return true;
}

} // namespace kx_datahub::quote_facts
