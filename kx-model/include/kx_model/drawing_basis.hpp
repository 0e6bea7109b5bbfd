#pragma once

// The small value records drawings are built from: anchor points, linear price bases (with their
// dated history per provider and symbol), visibility ranges and study options, with their JSON
// forms.
//
// All bases share one base price, the back-adjusted (HFQ) price h: a basis {scale, offset} shows
// h as scale * h + offset, and a price p given in that basis stands for (p - offset) / scale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_model/json.hpp"

namespace kx_model {

// One anchor point of a drawing. {"utcMs":…,"price":…} plus "hfqPrice" only when known; also read
// from [utcMs, price] and [utcMs, price, hfqPrice].
struct LogicalAnchor {
    std::int64_t utc_ms = 0;
    double price = 0.0; // in the drawing's price basis
    std::optional<double> hfq_price;

    friend bool operator==(const LogicalAnchor&, const LogicalAnchor&) = default;
};

// A linear price basis: {"scale":…,"offset":…}, also read from [scale, offset].
struct DrawingPriceBasis {
    double scale = 1.0;
    double offset = 0.0;

    friend bool operator==(const DrawingPriceBasis&, const DrawingPriceBasis&) = default;
};

// A basis in force from `from` until the next entry's `from`. One flat object
// {"from":…,"scale":…,"offset":…}; no positional form.
struct DatedDrawingBasis {
    std::int64_t from = 0;
    DrawingPriceBasis basis;

    friend bool operator==(const DatedDrawingBasis&, const DatedDrawingBasis&) = default;
};

// One price pair quoted on a day: [price in the forward basis, the same price as HFQ price].
struct ForwardQuotePair {
    double forward = 0.0;
    double hfq = 0.0;

    friend bool operator==(const ForwardQuotePair&, const ForwardQuotePair&) = default;
};

// The pairs quoted on one day: [day start, [[forward, hfq], …]]. The pairs apply to instants from
// the day's start up to 86,399,999 ms after it.
struct ForwardQuoteDay {
    std::int64_t day_start = 0;
    std::vector<ForwardQuotePair> pairs;

    friend bool operator==(const ForwardQuoteDay&, const ForwardQuoteDay&) = default;
};

// A provider's history of price bases for one symbol.
struct DrawingBasisHistory {
    std::int64_t through = 0;           // built up to this instant; a saved history moves only forward
    std::vector<DatedDrawingBasis> raw; // ascending by `from`
    DrawingPriceBasis forward;          // the current forward basis
    std::vector<ForwardQuoteDay> forward_quotes; // ascending by day start
    std::uint32_t precision = 0;                 // decimal places of the price grid

    // {"through":…,"raw":[…],"forward":{…},"forwardQuotes":[…],"precision":…}, all five always.
    std::string serialize() const;
    // Reads the stored text: all five members required; also [through, raw, forward,
    // forwardQuotes, precision].
    static json::Result<DrawingBasisHistory> deserialize(std::string_view text);

    friend bool operator==(const DrawingBasisHistory&, const DrawingBasisHistory&) = default;
};

// Timeframes of one unit letter ("s", "m", "h", "d", "w", "M") whose count lies in [min, max].
// {"unit":…,"min":…,"max":…}, also [unit, min, max]. A unit that is no timeframe letter matches
// nothing.
struct VisibilityRange {
    std::string unit;
    std::uint32_t min = 0;
    std::uint32_t max = 0;

    friend bool operator==(const VisibilityRange&, const VisibilityRange&) = default;
};

// Study options of a drawing's style. All four members are always written, null when absent; the
// positional form has exactly four elements.
struct StudyStyle {
    std::optional<double> upper; // Regression: standard deviations of the upper line
    std::optional<double> lower; // Regression: the same for the lower line
    std::optional<bool> flip;    // BarsPattern: reverse the time order
    std::optional<bool> mirror;  // BarsPattern: mirror the prices vertically

    friend bool operator==(const StudyStyle&, const StudyStyle&) = default;
};

// --- JSON codecs ------------------------------------------------------------------------------

template <>
struct json::Codec<LogicalAnchor> : json::DeclaredCodec<LogicalAnchor> {};
extern template struct json::DeclaredCodec<LogicalAnchor>;
template <>
struct json::Codec<DrawingPriceBasis> : json::DeclaredCodec<DrawingPriceBasis> {};
extern template struct json::DeclaredCodec<DrawingPriceBasis>;
template <>
struct json::Codec<DatedDrawingBasis> : json::DeclaredCodec<DatedDrawingBasis> {};
extern template struct json::DeclaredCodec<DatedDrawingBasis>;
template <>
struct json::Codec<ForwardQuotePair> : json::DeclaredCodec<ForwardQuotePair> {};
extern template struct json::DeclaredCodec<ForwardQuotePair>;
template <>
struct json::Codec<ForwardQuoteDay> : json::DeclaredCodec<ForwardQuoteDay> {};
extern template struct json::DeclaredCodec<ForwardQuoteDay>;
template <>
struct json::Codec<DrawingBasisHistory> : json::DeclaredCodec<DrawingBasisHistory> {};
extern template struct json::DeclaredCodec<DrawingBasisHistory>;
template <>
struct json::Codec<VisibilityRange> : json::DeclaredCodec<VisibilityRange> {};
extern template struct json::DeclaredCodec<VisibilityRange>;
template <>
struct json::Codec<StudyStyle> : json::DeclaredCodec<StudyStyle> {};
extern template struct json::DeclaredCodec<StudyStyle>;

} // namespace kx_model
