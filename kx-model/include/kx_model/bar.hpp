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
inline constexpr json::Member<Bar> bar_json_members[] = {
    json::field<&Bar::time>("time"), json::field<&Bar::open>("open"),   json::field<&Bar::high>("high"),
    json::field<&Bar::low>("low"),   json::field<&Bar::close>("close"), json::field<&Bar::volume>("volume"),
};
inline constexpr json::RecordDesc<Bar> bar_json_desc{"Bar", bar_json_members};

template <>
struct json::Codec<Bar> : json::RecordCodec<Bar, bar_json_desc> {};

// JSON of a CorporateAction, read from the local bridge service: all five members required;
// also read from the positional array.
inline constexpr json::Member<CorporateAction> corporate_action_json_members[] = {
    json::field<&CorporateAction::symbol_id>("symbolId"),
    json::field<&CorporateAction::ex_date_utc_ms>("exDateUtcMs"),
    json::field<&CorporateAction::dividend_per_share>("dividendPerShare"),
    json::field<&CorporateAction::split_numerator>("splitNumerator"),
    json::field<&CorporateAction::split_denominator>("splitDenominator"),
};
inline constexpr json::RecordDesc<CorporateAction> corporate_action_json_desc{"CorporateAction",
                                                                              corporate_action_json_members};

template <>
struct json::Codec<CorporateAction> : json::RecordCodec<CorporateAction, corporate_action_json_desc> {};

// A BarCheckpoint is the two-element array [bar, flag]; an absent one (std::optional) is null.
template <>
struct json::Codec<BarCheckpoint> {
    static constexpr std::string_view expect = "a tuple of size 2";

    template <class Src>
    static void read(Src& s, BarCheckpoint& out) {
        s.begin_array(expect);
        try {
            if (!s.next_element()) {
                s.fail(fmt::format("invalid length 0, expected {}", expect));
            }
            json::Codec<Bar>::read(s, out.first);
            if (!s.next_element()) {
                s.fail(fmt::format("invalid length 1, expected {}", expect));
            }
            out.second = s.read_bool();
        } catch (json::detail::Failure& f) {
            if (!f.positioned) {
                s.settle(f, ']');
            }
            throw;
        }
        s.end_array();
    }
    static void write(json::Writer& w, const BarCheckpoint& v) {
        w.begin_array();
        json::Codec<Bar>::write(w, v.first);
        w.boolean(v.second);
        w.end_array();
    }
};

} // namespace kx_model
