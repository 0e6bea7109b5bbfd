#pragma once

#include <cstdint>
#include <utility>

#include "kx_model/json.hpp"
#include "kx_model/symbol.hpp"

namespace kx_model {

// One open-high-low-close-volume bar. Constructing one checks nothing.
struct Bar {
    std::int64_t time = 0; // opening time, ms since the Unix epoch, UTC
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0; // fractional values allowed

    // The one sanity rule for bars: all five values finite, volume >= 0,
    // low <= min(open, close) and high >= max(open, close). `time` is not examined.
    bool valid_ohlcv() const noexcept;

    // Floats compare as floats: a NaN bar is not equal to itself, 0.0 equals -0.0.
    friend bool operator==(const Bar&, const Bar&) = default;
};

// One dividend or split of an instrument, dated by its ex-date.
struct CorporateAction {
    SymbolId symbol_id;
    std::int64_t ex_date_utc_ms = 0;
    double dividend_per_share = 0.0; // 0 or less: no dividend
    double split_numerator = 1.0;    // shares after the split ...
    double split_denominator = 1.0;  // ... for this many shares before it

    friend bool operator==(const CorporateAction&, const CorporateAction&) = default;
};

// A bar with a flag, as the trade-plan state keeps its checkpoint (the flag's meaning belongs
// to the plan rules).
using BarCheckpoint = std::pair<Bar, bool>;

// JSON of a Bar: {"time":..,"open":..,"high":..,"low":..,"close":..,"volume":..}, all six
// required; also read from the positional array of the six values. NaN and infinite floats are
// written as null, which does not read back.
template <>
struct json::Codec<Bar> : json::DeclaredCodec<Bar> {};
extern template struct json::DeclaredCodec<Bar>;

// JSON of a CorporateAction, read from the local bridge service: all five members required;
// also read from the positional array.
template <>
struct json::Codec<CorporateAction> : json::DeclaredCodec<CorporateAction> {};
extern template struct json::DeclaredCodec<CorporateAction>;

// A BarCheckpoint is the two-element array [bar, flag]; an absent one (std::optional) is null.
template <>
struct json::Codec<BarCheckpoint> : json::DeclaredCodec<BarCheckpoint> {};
extern template struct json::DeclaredCodec<BarCheckpoint>;

} // namespace kx_model
