#pragma once

#include <cstdint>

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

} // namespace kx_model
