#include "kx_model/drawing_basis.hpp"

namespace kx_model {
namespace {

constexpr std::string_view kTuple2 = "a tuple of size 2";

// Reads a two-element array: `first` and `second` each read one element. A shorter array fails
// with "invalid length"; a longer one as any array with elements left over.
template <class Src, class First, class Second>
void read_pair(Src& s, First&& first, Second&& second) {
    s.begin_array(kTuple2);
    try {
        if (!s.next_element()) {
            s.fail("invalid length 0, expected " + std::string(kTuple2));
        }
        first();
        if (!s.next_element()) {
            s.fail("invalid length 1, expected " + std::string(kTuple2));
        }
        second();
    } catch (json::detail::Failure& f) {
        if (!f.positioned) {
            s.settle(f, ']');
        }
        throw;
    }
    s.end_array();
}

} // namespace

template <class Src>
void json::Codec<ForwardQuotePair>::read(Src& s, ForwardQuotePair& out) {
    read_pair(
        s, [&] { json::Codec<double>::read(s, out.forward); },
        [&] { json::Codec<double>::read(s, out.hfq); });
}

void json::Codec<ForwardQuotePair>::write(json::Writer& w, const ForwardQuotePair& v) {
    w.begin_array();
    w.f64(v.forward);
    w.f64(v.hfq);
    w.end_array();
}

template <class Src>
void json::Codec<ForwardQuoteDay>::read(Src& s, ForwardQuoteDay& out) {
    read_pair(
        s, [&] { json::Codec<std::int64_t>::read(s, out.day_start); },
        [&] { json::Codec<std::vector<ForwardQuotePair>>::read(s, out.pairs); });
}

void json::Codec<ForwardQuoteDay>::write(json::Writer& w, const ForwardQuoteDay& v) {
    w.begin_array();
    w.integer(v.day_start);
    json::write(w, v.pairs);
    w.end_array();
}

template void json::Codec<ForwardQuotePair>::read(json::TextReader&, ForwardQuotePair&);
template void json::Codec<ForwardQuotePair>::read(json::ValueReader&, ForwardQuotePair&);
template void json::Codec<ForwardQuoteDay>::read(json::TextReader&, ForwardQuoteDay&);
template void json::Codec<ForwardQuoteDay>::read(json::ValueReader&, ForwardQuoteDay&);

std::string DrawingBasisHistory::serialize() const {
    return json::to_text(*this);
}

json::Result<DrawingBasisHistory> DrawingBasisHistory::deserialize(std::string_view text) {
    return json::from_text<DrawingBasisHistory>(text);
}

} // namespace kx_model
