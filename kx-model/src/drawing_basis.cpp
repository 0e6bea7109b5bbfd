#include "kx_model/drawing_basis.hpp"

#include "kx_model/json_define.hpp"

namespace kx_model {
namespace {

constexpr json::Member<LogicalAnchor> logical_anchor_members[] = {
    json::field<&LogicalAnchor::utc_ms>("utcMs"),
    json::field<&LogicalAnchor::price>("price"),
    json::field<&LogicalAnchor::hfq_price>("hfqPrice").omit_if_absent().positional_default_ok(),
};

constexpr json::Member<DrawingPriceBasis> drawing_price_basis_members[] = {
    json::field<&DrawingPriceBasis::scale>("scale"),
    json::field<&DrawingPriceBasis::offset>("offset"),
};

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

// `from` is a member of its own; "scale" and "offset" of the basis sit beside it in one flat object.
constexpr json::Member<DatedDrawingBasis> dated_drawing_basis_members[] = {
    json::field<&DatedDrawingBasis::from>("from"),
    basis_part<&DrawingPriceBasis::scale>("scale"),
    basis_part<&DrawingPriceBasis::offset>("offset"),
};

constexpr json::Member<DrawingBasisHistory> drawing_basis_history_members[] = {
    json::field<&DrawingBasisHistory::through>("through"),
    json::field<&DrawingBasisHistory::raw>("raw"),
    json::field<&DrawingBasisHistory::forward>("forward"),
    json::field<&DrawingBasisHistory::forward_quotes>("forwardQuotes"),
    json::field<&DrawingBasisHistory::precision>("precision"),
};

constexpr json::Member<VisibilityRange> visibility_range_members[] = {
    json::field<&VisibilityRange::unit>("unit"),
    json::field<&VisibilityRange::min>("min"),
    json::field<&VisibilityRange::max>("max"),
};

constexpr json::Member<StudyStyle> study_style_members[] = {
    json::field<&StudyStyle::upper>("upper"),
    json::field<&StudyStyle::lower>("lower"),
    json::field<&StudyStyle::flip>("flip"),
    json::field<&StudyStyle::mirror>("mirror"),
};

constexpr std::string_view kTuple2 = "a tuple of size 2";

struct ForwardQuotePairCodec {
    template <class Src>
    static void read(Src& s, ForwardQuotePair& out) {
        json::read_tuple(
            s, kTuple2, [&] { json::Codec<double>::read(s, out.forward); },
            [&] { json::Codec<double>::read(s, out.hfq); });
    }
    static void write(json::Writer& w, const ForwardQuotePair& v) {
        w.begin_array();
        w.f64(v.forward);
        w.f64(v.hfq);
        w.end_array();
    }
};

struct ForwardQuoteDayCodec {
    template <class Src>
    static void read(Src& s, ForwardQuoteDay& out) {
        json::read_tuple(
            s, kTuple2, [&] { json::Codec<std::int64_t>::read(s, out.day_start); },
            [&] { json::Codec<std::vector<ForwardQuotePair>>::read(s, out.pairs); });
    }
    static void write(json::Writer& w, const ForwardQuoteDay& v) {
        w.begin_array();
        w.integer(v.day_start);
        json::write(w, v.pairs);
        w.end_array();
    }
};

} // namespace

constexpr json::RecordDesc<LogicalAnchor> logical_anchor_desc{"LogicalAnchor", logical_anchor_members};
constexpr json::RecordDesc<DrawingPriceBasis> drawing_price_basis_desc{"DrawingPriceBasis",
                                                                       drawing_price_basis_members};
constexpr json::RecordDesc<DatedDrawingBasis> dated_drawing_basis_desc{
    "DatedDrawingBasis", dated_drawing_basis_members, /*positional=*/false};
constexpr json::RecordDesc<DrawingBasisHistory> drawing_basis_history_desc{"DrawingBasisHistory",
                                                                           drawing_basis_history_members};
constexpr json::RecordDesc<VisibilityRange> visibility_range_desc{"VisibilityRange",
                                                                  visibility_range_members};
constexpr json::RecordDesc<StudyStyle> study_style_desc{"StudyStyle", study_style_members};

template <>
struct json::Definition<LogicalAnchor> : json::RecordCodec<LogicalAnchor, logical_anchor_desc> {};
template <>
struct json::Definition<DrawingPriceBasis> : json::RecordCodec<DrawingPriceBasis, drawing_price_basis_desc> {
};
template <>
struct json::Definition<DatedDrawingBasis> : json::RecordCodec<DatedDrawingBasis, dated_drawing_basis_desc> {
};
template <>
struct json::Definition<ForwardQuotePair> : ForwardQuotePairCodec {};
template <>
struct json::Definition<ForwardQuoteDay> : ForwardQuoteDayCodec {};
template <>
struct json::Definition<DrawingBasisHistory>
    : json::RecordCodec<DrawingBasisHistory, drawing_basis_history_desc> {};
template <>
struct json::Definition<VisibilityRange> : json::RecordCodec<VisibilityRange, visibility_range_desc> {};
template <>
struct json::Definition<StudyStyle> : json::RecordCodec<StudyStyle, study_style_desc> {};

template struct json::DeclaredCodec<LogicalAnchor>;
template struct json::DeclaredCodec<DrawingPriceBasis>;
template struct json::DeclaredCodec<DatedDrawingBasis>;
template struct json::DeclaredCodec<ForwardQuotePair>;
template struct json::DeclaredCodec<ForwardQuoteDay>;
template struct json::DeclaredCodec<DrawingBasisHistory>;
template struct json::DeclaredCodec<VisibilityRange>;
template struct json::DeclaredCodec<StudyStyle>;

std::string DrawingBasisHistory::serialize() const {
    return json::to_text(*this);
}

json::Result<DrawingBasisHistory> DrawingBasisHistory::deserialize(std::string_view text) {
    return json::from_text<DrawingBasisHistory>(text);
}

} // namespace kx_model
