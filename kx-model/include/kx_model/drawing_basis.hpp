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

inline constexpr json::Member<LogicalAnchor> logical_anchor_members[] = {
    json::field<&LogicalAnchor::utc_ms>("utcMs"),
    json::field<&LogicalAnchor::price>("price"),
    json::field<&LogicalAnchor::hfq_price>("hfqPrice").omit_if_absent().positional_default_ok(),
};
inline constexpr json::RecordDesc<LogicalAnchor> logical_anchor_desc{"LogicalAnchor", logical_anchor_members};
template <>
struct json::Codec<LogicalAnchor> : json::RecordCodec<LogicalAnchor, logical_anchor_desc> {};

inline constexpr json::Member<DrawingPriceBasis> drawing_price_basis_members[] = {
    json::field<&DrawingPriceBasis::scale>("scale"),
    json::field<&DrawingPriceBasis::offset>("offset"),
};
inline constexpr json::RecordDesc<DrawingPriceBasis> drawing_price_basis_desc{"DrawingPriceBasis",
                                                                              drawing_price_basis_members};
template <>
struct json::Codec<DrawingPriceBasis> : json::RecordCodec<DrawingPriceBasis, drawing_price_basis_desc> {};

namespace detail {
template <auto Part, class Src>
void read_basis_part(Src& s, DatedDrawingBasis& d) {
    json::Codec<double>::read(s, d.basis.*Part);
}
template <auto Part>
void write_basis_part(json::Writer& w, const DatedDrawingBasis& d) {
    w.f64(d.basis.*Part);
}
template <auto Part>
constexpr json::Member<DatedDrawingBasis> basis_part(std::string_view key) {
    json::Member<DatedDrawingBasis> m;
    m.key = key;
    m.read_text = &read_basis_part<Part, json::TextReader>;
    m.read_value = &read_basis_part<Part, json::ValueReader>;
    m.write = &write_basis_part<Part>;
    m.absent = [](const DatedDrawingBasis&) { return false; };
    return m;
}
} // namespace detail

// `from` is a member of its own; "scale" and "offset" of the basis sit beside it in one flat object.
inline constexpr json::Member<DatedDrawingBasis> dated_drawing_basis_members[] = {
    json::field<&DatedDrawingBasis::from>("from"),
    detail::basis_part<&DrawingPriceBasis::scale>("scale"),
    detail::basis_part<&DrawingPriceBasis::offset>("offset"),
};
inline constexpr json::RecordDesc<DatedDrawingBasis> dated_drawing_basis_desc{
    "DatedDrawingBasis", dated_drawing_basis_members, /*positional=*/false};
template <>
struct json::Codec<DatedDrawingBasis> : json::RecordCodec<DatedDrawingBasis, dated_drawing_basis_desc> {};

template <>
struct json::Codec<ForwardQuotePair> {
    template <class Src>
    static void read(Src& s, ForwardQuotePair& out);
    static void write(json::Writer& w, const ForwardQuotePair& v);
};

template <>
struct json::Codec<ForwardQuoteDay> {
    template <class Src>
    static void read(Src& s, ForwardQuoteDay& out);
    static void write(json::Writer& w, const ForwardQuoteDay& v);
};

inline constexpr json::Member<DrawingBasisHistory> drawing_basis_history_members[] = {
    json::field<&DrawingBasisHistory::through>("through"),
    json::field<&DrawingBasisHistory::raw>("raw"),
    json::field<&DrawingBasisHistory::forward>("forward"),
    json::field<&DrawingBasisHistory::forward_quotes>("forwardQuotes"),
    json::field<&DrawingBasisHistory::precision>("precision"),
};
inline constexpr json::RecordDesc<DrawingBasisHistory> drawing_basis_history_desc{
    "DrawingBasisHistory", drawing_basis_history_members};
template <>
struct json::Codec<DrawingBasisHistory> : json::RecordCodec<DrawingBasisHistory, drawing_basis_history_desc> {
};

inline constexpr json::Member<VisibilityRange> visibility_range_members[] = {
    json::field<&VisibilityRange::unit>("unit"),
    json::field<&VisibilityRange::min>("min"),
    json::field<&VisibilityRange::max>("max"),
};
inline constexpr json::RecordDesc<VisibilityRange> visibility_range_desc{"VisibilityRange",
                                                                         visibility_range_members};
template <>
struct json::Codec<VisibilityRange> : json::RecordCodec<VisibilityRange, visibility_range_desc> {};

inline constexpr json::Member<StudyStyle> study_style_members[] = {
    json::field<&StudyStyle::upper>("upper"),
    json::field<&StudyStyle::lower>("lower"),
    json::field<&StudyStyle::flip>("flip"),
    json::field<&StudyStyle::mirror>("mirror"),
};
inline constexpr json::RecordDesc<StudyStyle> study_style_desc{"StudyStyle", study_style_members};
template <>
struct json::Codec<StudyStyle> : json::RecordCodec<StudyStyle, study_style_desc> {};

} // namespace kx_model
