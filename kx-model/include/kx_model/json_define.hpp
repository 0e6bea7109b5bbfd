#pragma once

// For the source file that compiles a `DeclaredCodec` (see kx_model/json.hpp): the definition
// the declared codec forwards to.

#include "kx_model/json.hpp"

namespace kx_model::json {

// Specialised in the type's source file: a codec (RecordCodec, TaggedCodec or a hand-written
// one) that the declared codec forwards to.
template <class T>
struct Definition;

template <class T>
void DeclaredCodec<T>::read(TextReader& s, T& out) {
    Definition<T>::read(s, out);
}
template <class T>
void DeclaredCodec<T>::read(ValueReader& s, T& out) {
    Definition<T>::read(s, out);
}
template <class T>
void DeclaredCodec<T>::write(Writer& w, const T& value) {
    Definition<T>::write(w, value);
}

} // namespace kx_model::json
