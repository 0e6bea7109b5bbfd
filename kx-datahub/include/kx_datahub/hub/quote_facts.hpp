#pragma once

// The rules that complete a quote's facts from another quote of the same symbol, recompute its
// day change from its bases, and decide whether a fresh regular-session quote is older news than
// a cached extended-session one. Pure operations on quotes and instants: callers hold the quote
// map's lock when one of the quotes is the cached entry.

#include <cstdint>
#include <optional>

#include "kx_model/quote.hpp"
#include "kx_model/session.hpp"

namespace kx_datahub::quote_facts {

// OVERNIGHT, PRE or POST.
bool extended_session(std::optional<kx_model::SessionKind> session) noexcept;
// |a - b| / max(|a|, |b|, 1e-9) < 1e-4; a NaN never agrees.
bool prices_agree(double a, double b) noexcept;
// The instant floored to a multiple of a UTC day, towards minus infinity.
std::int64_t utc_day_start(std::int64_t t_ms) noexcept;

// Whether an incoming quote's values can be kept: a finite `last` above 0, and a `changePct`
// and `volume` that are finite when present, the volume not negative. A quote that fails is
// dropped and the cached one stays.
bool has_sound_values(const kx_model::QuoteSnapshot& quote) noexcept;

// `changePct` from `dayBase`: of `last`, or in an extended session of the `regular` price.
// Without a positive day base, or in an extended session without `regular`, it stays.
void recompute_equity_change_pct(kx_model::QuoteSnapshot& quote);

// Completes a kept US quote from another quote of the same symbol; whether it changed. A
// change recomputes the day change and moves `receivedAt` on by at least 1 ms.
bool backfill_equity_facts(kx_model::QuoteSnapshot& target, const kx_model::QuoteSnapshot& source);

// Completes a fresh quote from the cached one it is about to replace, with the facts that
// still belong to the fresh quote's trading day (US) or UTC day (other markets).
void inherit_cached_quote_facts(kx_model::QuoteSnapshot& fresh, const kx_model::QuoteSnapshot& cached);

// Whether a fresh US REGULAR quote must not replace a cached extended-session quote.
bool is_stale_regular_over_extended(const kx_model::QuoteSnapshot& fresh,
                                    const kx_model::QuoteSnapshot& cached);

// True when no US regular open (09:30 New York, Monday to Friday, holidays not considered)
// lies in (a, b]; also when b <= a. False for spans over 7 days or instants without a date.
bool no_us_regular_open_between(std::int64_t a_ms, std::int64_t b_ms);

} // namespace kx_datahub::quote_facts
