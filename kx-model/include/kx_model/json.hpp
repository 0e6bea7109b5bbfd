#pragma once

// The strict JSON layer of the model.
//
// One reader with two sources and one writer:
//   - `TextReader` pulls values straight out of JSON text (no intermediate tree), tracks the
//     byte offset for line/column reporting, rejects duplicate record members, limits nesting
//     to 127 levels ("recursion limit exceeded" when a 128th is opened) and keeps the exact
//     integer/float distinction of the literal.
//   - `ValueReader` reads an already parsed `Value` (command arguments, generic texts). Its
//     errors carry no position.
//   - `Writer` produces compact text: members in declared order, integers as digits, floats in
//     the shortest text that reads back to the same value (".0" on integral values, exponent
//     form for magnitudes >= 1e16 or < 1e-5; for 32-bit floats >= 1e13 or < 1e-6), NaN and
//     infinities as null.
//
// How a type becomes readable and writable: specialise `kx_model::json::Codec<T>`. A codec has
//
//     template <class Src> static void read(Src& src, T& out);   // Src: TextReader or ValueReader
//     static void write(Writer& w, const T& value);
//
// `read` is written once, against the operations that both sources share (listed on
// `TextReader`); on failure the source throws an internal exception that the entry points
// (`from_text`, `from_value`, `parse`) turn into an `Error`, so codec code never checks
// results. Codecs exist for bool, every integer type, float (32-bit, narrowed), double,
// std::string, std::optional, std::vector, maps keyed by text or by a type with a text form,
// and `Value`. Three building blocks cover the model's own types:
//
//   Records, from a member-descriptor table:
//
//       struct Leg { std::int64_t id; std::optional<double> price; std::vector<float> w; };
//       inline constexpr json::Member<Leg> leg_members[] = {
//           json::field<&Leg::id>("id"),                         // required
//           json::field<&Leg::price>("price").omit_if_absent(),  // optional: missing or null
//           json::field<&Leg::w>("w").optional(),                // may be missing (keeps default)
//       };
//       inline constexpr json::RecordDesc<Leg> leg_desc{"Leg", leg_members};
//       template <> struct json::Codec<Leg> : json::RecordCodec<Leg, leg_desc> {};
//
//     The object form takes members in any order, skips unknown keys (whatever they hold,
//     without recursing), fails on a missing required member with "missing field `k`" (first
//     in table order) and, from text, on a repeated key with "duplicate field `k`". The
//     positional form (a JSON array of the members' values in table order) is accepted unless
//     the descriptor says `positional = false`; writers always produce the object.
//
//   Enumerations without data, from a name table (read from the name, or from an object
//   whose only member is the name with null as its value; written as the name):
//
//       inline constexpr std::pair<Side, std::string_view> side_names[] = {
//           {Side::Buy, "BUY"}, {Side::Sell, "SELL"}};
//       template <> struct json::Codec<Side> : json::EnumCodec<Side, side_names> {};
//
//   Types with a text form (read from a JSON string through their parser, whose error text
//   becomes the message; written as their text):
//
//       tl::expected<SymbolId, ModelError> parse_id(std::string_view s);   // or expected<T, std::string>
//       std::string format_id(const SymbolId& id);
//       template <> struct json::Codec<SymbolId> : json::TextFormCodec<SymbolId, parse_id, format_id> {};
//
//     Such a type may also key a map (`std::map<SymbolId, V>`), read and written as an object.
//
// Helpers for hand-written codecs: `for_each_element`, `for_each_member`, `read_tuple` (fixed-
// size arrays), `read_buffered` (look at a whole value first: values of several shapes);
// `RecordDesc::deny_unknown` makes unknown keys fail.
//
// The model's records declare their codec in the header (`DeclaredCodec`) and keep the member
// table in their source file (kx_model/json_record.hpp, kx_model/json_define.hpp). Variants
// whose object names the alternative in a tag member ("type", "kind") use one table-driven
// codec (kx_model/json_tagged.hpp).
//
// Entry points:
//
//       json::Result<Leg> r = json::from_text<Leg>(text);     // whole text: one value + blanks
//       json::Result<Leg> r = json::from_value<Leg>(value);   // already parsed value
//       std::string s = json::to_text(leg);                   // for display: bad UTF-8 as U+FFFD
//       json::Result<std::string> t = json::try_to_text(leg); // for storing: bad UTF-8 refused
//       json::Result<json::Value> v = json::parse(text);
//
// Messages follow one set of texts (see `Error`); from text they end with
// " at line L column C" where the column counts bytes and names the last byte consumed when
// the fault was found (line 1 column 0 for empty input).

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "kx_model/json_codec.hpp"
#include "kx_model/json_record.hpp"
#include "kx_model/json_source.hpp"
#include "kx_model/json_value.hpp"

namespace kx_model::json {

// ---------------------------------------------------------------------------------------------
// Entry points

namespace detail {
// Runs `body` on a text reader over `text`, requiring only blanks after the value.
template <class F>
Result<void> run_text(std::string_view text, F&& body) {
    TextReader r(text);
    try {
        body(r);
        r.finish();
    } catch (Failure& f) {
        // A fault found outside every array and object (a text-form value at the root, a
        // buffered value) has no place.
        return tl::unexpected(std::move(f.error));
    }
    return {};
}
template <class F>
Result<void> run_value(const Value& v, F&& body) {
    ValueReader r(v);
    try {
        body(r);
    } catch (Failure& f) {
        return tl::unexpected(std::move(f.error));
    }
    return {};
}
} // namespace detail

// Reads one T from JSON text: one value followed only by blanks.
template <class T>
Result<T> from_text(std::string_view text) {
    T out{};
    auto r = detail::run_text(text, [&](TextReader& s) { Codec<T>::read(s, out); });
    if (!r)
        return tl::unexpected(std::move(r.error()));
    return out;
}

// Reads one T from a parsed value.
template <class T>
Result<T> from_value(const Value& v) {
    T out{};
    auto r = detail::run_value(v, [&](ValueReader& s) { Codec<T>::read(s, out); });
    if (!r)
        return tl::unexpected(std::move(r.error()));
    return out;
}

// Writes one T as compact JSON text.
template <class T>
void write(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}
// The text of a value for display and messages: text that is not UTF-8 is shown as U+FFFD.
template <class T>
std::string to_text(const T& v) {
    std::string out;
    Writer w(out);
    Codec<T>::write(w, v);
    return out;
}
// The text of a value that must read back (what is stored): fails with the writer's fault
// instead of writing text that is not UTF-8.
template <class T>
Result<std::string> try_to_text(const T& v) {
    std::string out;
    Writer w(out);
    Codec<T>::write(w, v);
    if (w.error())
        return tl::unexpected(*w.error());
    return out;
}

// Parses any JSON text into a Value (same rules and messages as the record readers).
Result<Value> parse(std::string_view text);
// Compact text of a Value.
std::string to_text(const Value& v);
// A value written and parsed back: the parsed-value form of a record.
template <class T>
Value to_value(const T& v) {
    auto r = parse(to_text(v));
    return r ? std::move(*r) : Value{};
}

} // namespace kx_model::json
