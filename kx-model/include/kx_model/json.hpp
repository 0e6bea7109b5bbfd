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
// size arrays), `read_buffered` (look at a whole value first: variants named by a "type"
// member, values of several shapes); `RecordDesc::deny_unknown` makes unknown keys fail.
//
// Entry points:
//
//       json::Result<Leg> r = json::from_text<Leg>(text);     // whole text: one value + blanks
//       json::Result<Leg> r = json::from_value<Leg>(value);   // already parsed value
//       std::string s = json::to_text(leg);
//       json::Result<json::Value> v = json::parse(text);
//
// Messages follow one set of texts (see `Error`); from text they end with
// " at line L column C" where the column counts bytes and names the last byte consumed when
// the fault was found (line 1 column 0 for empty input).

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace kx_model::json {

// ---------------------------------------------------------------------------------------------
// Errors

// Io does not arise for text held in memory; it exists for callers that report reader
// categories by name.
enum class Category : std::uint8_t { Io, Syntax, Data, Eof };

// "Io", "Syntax", "Data" or "Eof".
std::string_view category_name(Category category) noexcept;

struct Error {
    Category category = Category::Data;
    // The bare message, e.g. "missing field `open`" or "trailing characters".
    std::string message;
    // 1-based line and byte column of the fault in the text; both 0 for errors of a parsed
    // value (and for the rare text error that has no place).
    std::size_t line = 0;
    std::size_t column = 0;

    bool has_position() const noexcept { return line != 0; }
    // The display text: the message, then " at line L column C" when it has a place.
    std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;

// Message builders for codecs that check values themselves.
// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type_message(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value_message(std::string_view unexpected, std::string_view expected);
// The "unexpected" forms: "integer `5`", "floating point `1.5`", "string \"abc\"".
std::string unexpected_integer(std::int64_t v);
std::string unexpected_unsigned(std::uint64_t v);
std::string unexpected_float(double v);
std::string unexpected_string(std::string_view s);

namespace detail {
// Thrown by the sources and caught by the entry points. `positioned` is false for faults of
// shape found by record and codec code (missing field, custom parser failure, ...): the
// enclosing array or object gives those their place once it has read up to its end.
struct Failure {
    Error error;
    bool positioned = false;
};
[[noreturn]] void throw_data(std::string message);
} // namespace detail

// ---------------------------------------------------------------------------------------------
// Parsed values

class Value;

// The members of an object in the order they were read. A parsed text keeps only the last
// value of a repeated key (at the place of its first occurrence).
using Array = std::vector<Value>;
using ObjectMember = std::pair<std::string, Value>;
using Object = std::vector<ObjectMember>;

class Value {
public:
    enum class Type : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    // Non-negative integers are held as unsigned, negative ones as signed.
    Value(std::int64_t i) {
        if (i < 0) {
            v_ = i;
        } else {
            v_ = static_cast<std::uint64_t>(i);
        }
    }
    Value(int i) : Value(static_cast<std::int64_t>(i)) {}
    Value(std::uint64_t u) : v_(u) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(json::Array a) : v_(std::move(a)) {}
    Value(json::Object o) : v_(std::move(o)) {}

    Type type() const noexcept { return static_cast<Type>(v_.index()); }
    bool is_null() const noexcept { return type() == Type::Null; }
    bool is_bool() const noexcept { return type() == Type::Bool; }
    bool is_number() const noexcept {
        return type() == Type::Int || type() == Type::UInt || type() == Type::Float;
    }
    // An integer literal (signed or unsigned), as opposed to one with a fraction or exponent.
    bool is_integer() const noexcept { return type() == Type::Int || type() == Type::UInt; }
    bool is_string() const noexcept { return type() == Type::String; }
    bool is_array() const noexcept { return type() == Type::Array; }
    bool is_object() const noexcept { return type() == Type::Object; }

    // Unchecked accessors: call only after testing the type.
    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
    double as_float() const { return std::get<double>(v_); }
    // Any number as a double.
    double as_number() const;
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const json::Array& as_array() const { return std::get<json::Array>(v_); }
    json::Array& as_array() { return std::get<json::Array>(v_); }
    const json::Object& as_object() const { return std::get<json::Object>(v_); }
    json::Object& as_object() { return std::get<json::Object>(v_); }

    // The value of the last member named `key` of an object; null when this is no object or
    // has no such member.
    const Value* find(std::string_view key) const noexcept;
    // Sets (replacing) or appends member `key` of an object. The value must be an object.
    Value& set(std::string_view key, Value v);

    // The "unexpected" form used in messages: "null", "boolean `true`", "integer `5`",
    // "floating point `1.5`", "string \"abc\"", "sequence" or "map".
    std::string unexpected() const;

    // Structural equality; numbers compare by kind and value (1 and 1.0 differ).
    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, json::Array,
                 json::Object>
        v_;
};

// ---------------------------------------------------------------------------------------------
// Writer

// Appends compact JSON text to a string. Commas between members and elements are placed
// automatically.
//
// A string or key that is not well-formed UTF-8 could never be read back: each offending byte
// is written as U+FFFD so that the text stays JSON, and the writer keeps the fault ("invalid
// unicode code point") in `error()`. Whatever is stored must check it (`try_to_text`).
class Writer {
public:
    Writer() = default;
    explicit Writer(std::string& out) : out_(&out) {}

    void null();
    void boolean(bool b);
    void integer(std::int64_t v);
    void uinteger(std::uint64_t v);
    // Shortest round-trip text; NaN and infinities as null.
    void f64(double v);
    void f32(float v);
    void string(std::string_view s);
    void value(const Value& v);
    // Inserts already-formed JSON text as the next value (it is not checked).
    void raw(std::string_view json_text);

    void begin_array();
    void end_array();
    void begin_object();
    void key(std::string_view k);
    void end_object();

    const std::string& text() const noexcept { return *out_; }
    std::string take() { return std::move(*out_); }
    // The first fault met while writing, if any.
    const std::optional<Error>& error() const noexcept { return error_; }

private:
    void quoted(std::string_view s);
    void sep() {
        if (need_comma_)
            out_->push_back(',');
        need_comma_ = true;
    }
    std::string own_;
    std::string* out_ = &own_;
    bool need_comma_ = false;
    std::optional<Error> error_;
};

// The float texts the writer uses, for messages and tests.
std::string format_f64(double v); // "12.0", "1e16", "1e-7", "null" for non-finite
std::string format_f32(float v);  // "1.2"

// ---------------------------------------------------------------------------------------------
// Sources

// What the next value is, without consuming it.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
// How a record arrived.
enum class Shape : std::uint8_t { Object, Array };

// Pull reader over JSON text. The operations below are shared with `ValueReader`; each one
// reads the next value (skipping blanks) and throws on a fault. `expect` names what the
// caller wanted, for "invalid type: X, expected {expect}" ("i64", "a string", "struct Bar").
class TextReader {
public:
    explicit TextReader(std::string_view text) noexcept
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    static constexpr bool is_text = true;

    // Type of the next value; fails on end of input or a byte that starts no value.
    Kind peek_kind();
    // Consumes a null and returns true when the next value is null; otherwise consumes nothing.
    bool try_null();

    bool read_bool();
    // An integer literal within [lo, hi]. A fraction fails with invalid type, a value out of
    // range with invalid value, both against `expect`.
    std::int64_t read_i64(std::int64_t lo, std::int64_t hi, std::string_view expect);
    std::uint64_t read_u64(std::uint64_t hi, std::string_view expect);
    // Any number. A literal beyond the range of a double fails with "number out of range".
    double read_f64(std::string_view expect);
    void read_string(std::string& out, std::string_view expect = "a string");
    // The string's text, valid until the next operation on this reader.
    std::string_view read_str(std::string_view expect = "a string");
    // A unit enumeration: the index of the matching name.
    std::size_t read_variant(std::span<const std::string_view> names);
    // Any value as a `Value`. With keep_duplicates, repeated object keys are all kept (so that
    // a record read from the result still reports "duplicate field").
    Value read_value(bool keep_duplicates = false);
    // Skips the next value whatever it holds, without recursing; nesting counts towards the
    // limit as for a value read.
    void skip_value();

    // Arrays: begin (fails with invalid type against `expect` unless the next value is an
    // array), then next_element() before each element until it returns false, then
    // end_array().
    void begin_array(std::string_view expect = "a sequence");
    bool next_element();
    void end_array();
    // Objects: begin, then next_key() (the key's text, valid until the next operation; the
    // ':' is consumed) before each member's value until it returns false, then end_object().
    void begin_object(std::string_view expect = "a map");
    bool next_key(std::string_view& key);
    void end_object();
    // A record: an object, or an array when `positional` is true.
    Shape begin_record(std::string_view expect, bool positional);
    // next_key without consuming the ':' that follows; call colon() before the value.
    bool next_key_raw(std::string_view& key);
    void colon();
    // Whether the next value is an object whose first key is `key` written without escapes;
    // consumes nothing.
    bool object_starts_with_key(std::string_view key);

    // Fails with a fault of shape (category Data) that the enclosing array or object places.
    [[noreturn]] void fail(std::string message) { detail::throw_data(std::move(message)); }
    // Fails with a fault of data placed right after the value just read.
    [[noreturn]] void fail_here(std::string message);

    // After the root value only blanks may follow: else "trailing characters".
    void finish();

    // Places an unplaced failure the way the enclosing container does once the container's
    // reading stopped: blanks are skipped and the closing bracket (`close`) consumed when it
    // is next (for arrays a ',' after the last read element is consumed too).
    void settle(detail::Failure& f, char close);
    // Places a failure at the current offset.
    void place(detail::Failure& f);
    std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

private:
    friend struct TextReaderAccess;
    const char* begin_;
    const char* p_;
    const char* end_;
    int remaining_depth_ = 128;
    bool first_ = false;
    std::string scratch_;
};

// Reader over a parsed `Value`, with the operations of `TextReader`. Errors have no position.
class ValueReader {
public:
    explicit ValueReader(const Value& root) noexcept : cur_(&root) {}

    ValueReader(const ValueReader&) = delete;
    ValueReader& operator=(const ValueReader&) = delete;

    static constexpr bool is_text = false;

    // The value the next operation reads.
    const Value& current() const noexcept { return *cur_; }

    Kind peek_kind();
    bool try_null();
    bool read_bool();
    std::int64_t read_i64(std::int64_t lo, std::int64_t hi, std::string_view expect);
    std::uint64_t read_u64(std::uint64_t hi, std::string_view expect);
    double read_f64(std::string_view expect);
    void read_string(std::string& out, std::string_view expect = "a string");
    std::string_view read_str(std::string_view expect = "a string");
    std::size_t read_variant(std::span<const std::string_view> names);
    Value read_value(bool keep_duplicates = false);
    void skip_value();

    void begin_array(std::string_view expect = "a sequence");
    bool next_element();
    // Fails with "invalid length N, expected fewer elements in array" when elements are left.
    void end_array();
    void begin_object(std::string_view expect = "a map");
    bool next_key(std::string_view& key);
    void end_object();
    Shape begin_record(std::string_view expect, bool positional);
    bool next_key_raw(std::string_view& key) { return next_key(key); }
    void colon() {}

    [[noreturn]] void fail(std::string message) { detail::throw_data(std::move(message)); }
    [[noreturn]] void fail_here(std::string message) { detail::throw_data(std::move(message)); }
    void finish() {}
    // A parsed value has no places; a text source that holds it places the fault.
    void settle(detail::Failure&, char) {}
    void place(detail::Failure&) {}

private:
    struct Frame {
        const Value* container;
        std::size_t next;
    };
    const Value& take(); // the current value; moves the cursor past it
    const Value* cur_;   // the value the next operation reads
    std::vector<Frame> frames_;
};

// ---------------------------------------------------------------------------------------------
// Codecs

template <class T, class Enable = void>
struct Codec; // specialise for each readable/writable type

template <class T>
concept Readable = requires(TextReader& t, ValueReader& v, T& x) {
    Codec<T>::read(t, x);
    Codec<T>::read(v, x);
};

template <>
struct Codec<bool> {
    template <class Src>
    static void read(Src& s, bool& out) {
        out = s.read_bool();
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    else if constexpr (std::is_signed_v<I>)
        return "i64";
    else if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    else
        return "u64";
}
} // namespace detail

// Integers: "i64", "u32", ... as expectation.
template <class I>
struct Codec<
    I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
    template <class Src>
    static void read(Src& s, I& out) {
        if constexpr (std::is_signed_v<I>) {
            out = static_cast<I>(s.read_i64(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                            detail::int_name<I>()));
        } else {
            out = static_cast<I>(s.read_u64(std::numeric_limits<I>::max(), detail::int_name<I>()));
        }
    }
    static void write(Writer& w, I v) {
        if constexpr (std::is_signed_v<I>)
            w.integer(v);
        else
            w.uinteger(v);
    }
};

template <>
struct Codec<double> {
    template <class Src>
    static void read(Src& s, double& out) {
        out = s.read_f64("f64");
    }
    static void write(Writer& w, double v) { w.f64(v); }
};

// 32-bit floats narrow to the nearest float and write in the shortest float text. A number
// beyond the 32-bit range fails with "invalid value: floating point `…`, expected f32" (it
// would narrow to an infinity, which is written as null and could not be read back).
template <>
struct Codec<float> {
    template <class Src>
    static void read(Src& s, float& out) {
        const double v = s.read_f64("f32");
        const auto f = static_cast<float>(v);
        if (std::isinf(f))
            s.fail_here(invalid_value_message(unexpected_float(v), "f32"));
        out = f;
    }
    static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<std::string> {
    template <class Src>
    static void read(Src& s, std::string& out) {
        s.read_string(out, "a string");
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
    template <class Src>
    static void read(Src& s, Value& out) {
        out = s.read_value();
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
};

// Missing or null: absent. Written as null when absent (members can choose to be left out).
template <class T>
struct Codec<std::optional<T>> {
    template <class Src>
    static void read(Src& s, std::optional<T>& out) {
        if (s.try_null()) {
            out.reset();
            return;
        }
        T v{};
        Codec<T>::read(s, v);
        out = std::move(v);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
};

// Reads every element of an array, giving an unplaced failure inside it the array's place.
template <class Src, class F>
void for_each_element(Src& s, std::string_view expect, F&& fn) {
    s.begin_array(expect);
    try {
        while (s.next_element())
            fn();
    } catch (detail::Failure& f) {
        if (!f.positioned)
            s.settle(f, ']');
        throw;
    }
    s.end_array();
}

// Reads every member of an object: fn(std::string_view key) must read (or skip) the value.
template <class Src, class F>
void for_each_member(Src& s, std::string_view expect, F&& fn) {
    s.begin_object(expect);
    try {
        std::string_view key;
        while (s.next_key(key))
            fn(key);
    } catch (detail::Failure& f) {
        if (!f.positioned)
            s.settle(f, '}');
        throw;
    }
    s.end_object();
}

// Reads a fixed-size array, one function per element in order, e.g. a pair of floats with
// expect = "a tuple of size 2". An array that stops early fails with "invalid length N,
// expected {expect}"; a longer one, from text with "trailing characters", from a parsed value
// with "invalid length N, expected fewer elements in array".
template <class Src, class... F>
void read_tuple(Src& s, std::string_view expect, F&&... fns) {
    s.begin_array(expect);
    try {
        std::size_t i = 0;
        const auto one = [&](auto& fn) {
            if (!s.next_element())
                s.fail(fmt::format("invalid length {}, expected {}", i, expect));
            fn();
            ++i;
        };
        (one(fns), ...);
    } catch (detail::Failure& f) {
        if (!f.positioned)
            s.settle(f, ']');
        throw;
    }
    s.end_array();
}

// Reads the next value through a `ValueReader`: from text the value is first parsed whole
// (repeated keys kept, so records read from it still report them); from a parsed value the
// source itself is used. For codecs that must look at a value before choosing how to read it,
// such as a record whose "type" member names its variant:
//
//     read_buffered(src, [&](ValueReader& r) {
//         const Value* tag = r.current().find("type");
//         ...
//         Codec<Variant>::read(r, out);
//     });
//
// Faults inside are placed by the array or object that holds the value (from text at the root
// they have no place). A value that may take one of several shapes is tried with
// `from_value<Alternative>(r.current())` for each, then consumed with `r.skip_value()`, or
// failed with `r.fail("data did not match any variant of untagged enum X")`.
template <class Src, class F>
void read_buffered(Src& s, F&& fn) {
    if constexpr (Src::is_text) {
        const Value v = s.read_value(true);
        ValueReader r(v);
        fn(r);
    } else {
        fn(s);
    }
}

template <class T, class A>
struct Codec<std::vector<T, A>> {
    template <class Src>
    static void read(Src& s, std::vector<T, A>& out) {
        out.clear();
        for_each_element(s, "a sequence", [&] {
            out.emplace_back();
            Codec<T>::read(s, out.back());
        });
    }
    static void write(Writer& w, const std::vector<T, A>& v) {
        w.begin_array();
        for (const auto& e : v)
            Codec<T>::write(w, e);
        w.end_array();
    }
};

// How a map key is read from and written as the member's key text.
template <class K, class Enable = void>
struct KeyCodec;
template <>
struct KeyCodec<std::string> {
    template <class Src>
    static std::string read(Src&, std::string_view text) {
        return std::string(text);
    }
    static std::string write(const std::string& k) { return k; }
};
// Keys of a type with a text form use Codec<K>::parse_key / format_key (see TextFormCodec).
template <class K>
struct KeyCodec<K, std::void_t<decltype(Codec<K>::format_key(std::declval<const K&>()))>> {
    template <class Src>
    static K read(Src& s, std::string_view text) {
        return Codec<K>::parse_key(s, text);
    }
    static std::string write(const K& k) { return Codec<K>::format_key(k); }
};

namespace detail {
template <class M>
struct MapCodec {
    using K = typename M::key_type;
    using V = typename M::mapped_type;
    template <class Src>
    static void read(Src& s, M& out) {
        out.clear();
        for_each_member(s, "a map", [&](std::string_view key) {
            K k = KeyCodec<K>::read(s, key);
            V v{};
            Codec<V>::read(s, v);
            out.insert_or_assign(std::move(k), std::move(v)); // a repeated key keeps its last value
        });
    }
    static void write(Writer& w, const M& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(KeyCodec<K>::write(k));
            Codec<V>::write(w, v);
        }
        w.end_object();
    }
};
} // namespace detail

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> : detail::MapCodec<std::map<K, V, C, A>> {};
template <class K, class V, class H, class E, class A>
struct Codec<std::unordered_map<K, V, H, E, A>> : detail::MapCodec<std::unordered_map<K, V, H, E, A>> {};

// ---------------------------------------------------------------------------------------------
// Enumerations without data

template <class E, const auto& Names>
struct EnumCodec {
    static constexpr std::size_t count = std::size(Names);
    static constexpr std::array<std::string_view, count> names = [] {
        std::array<std::string_view, count> a{};
        for (std::size_t i = 0; i < count; ++i)
            a[i] = Names[i].second;
        return a;
    }();

    template <class Src>
    static void read(Src& s, E& out) {
        out = Names[s.read_variant(names)].first;
    }
    static std::string_view name_of(E v) {
        for (const auto& [e, n] : Names)
            if (e == v)
                return n;
        return {};
    }
    static void write(Writer& w, E v) { w.string(name_of(v)); }
};

// ---------------------------------------------------------------------------------------------
// Types with a text form

namespace detail {
template <class E>
std::string error_text(const E& e) {
    if constexpr (std::is_convertible_v<const E&, std::string_view>)
        return std::string(std::string_view(e));
    else if constexpr (requires { e.message(); })
        return std::string(e.message());
    else
        return fmt::format("{}", e);
}
} // namespace detail

// Parse: (std::string_view) -> tl::expected<T, E>, E a string, a type with message() or a
// type fmt can print. Format: (const T&) -> std::string.
template <class T, auto Parse, auto Format>
struct TextFormCodec {
    template <class Src>
    static void read(Src& s, T& out) {
        auto r = Parse(s.read_str("a string"));
        if (!r)
            s.fail(detail::error_text(r.error()));
        out = std::move(*r);
    }
    static void write(Writer& w, const T& v) { w.string(Format(v)); }

    template <class Src>
    static T parse_key(Src& s, std::string_view text) {
        auto r = Parse(text);
        if (!r)
            s.fail(detail::error_text(r.error()));
        return std::move(*r);
    }
    static std::string format_key(const T& v) { return std::string(Format(v)); }
};

// ---------------------------------------------------------------------------------------------
// Records

// One member of a record's descriptor table. Build it with `field<&T::m>("key")` (or
// `field_as<&T::m, SomeCodec>("key")` to read/write the member through another codec) and
// the modifiers below.
template <class T>
struct Member {
    std::string_view key;
    // Missing from the object form fails with "missing field `key`".
    bool required = true;
    // A JSON null leaves the member at its default (std::optional members are always so).
    bool null_is_default = false;
    // The positional form may end before this member (which keeps its default).
    bool positional_default = false;
    // The writer leaves the member out when it is absent: an empty std::optional, or an
    // empty string or container.
    bool omit_absent = false;

    void (*read_text)(TextReader&, T&) = nullptr;
    void (*read_value)(ValueReader&, T&) = nullptr;
    void (*write)(Writer&, const T&) = nullptr;
    bool (*absent)(const T&) = nullptr;

    // May be missing (keeps the default) and may be left off at the end of the positional form.
    constexpr Member optional() const {
        Member m = *this;
        m.required = false;
        m.positional_default = true;
        return m;
    }
    // JSON null reads as the default value.
    constexpr Member nullable() const {
        Member m = *this;
        m.null_is_default = true;
        return m;
    }
    constexpr Member positional_default_ok(bool ok = true) const {
        Member m = *this;
        m.positional_default = ok;
        return m;
    }
    constexpr Member omit_if_absent() const {
        Member m = *this;
        m.omit_absent = true;
        return m;
    }
};

namespace detail {
template <class>
struct member_traits;
template <class C, class M>
struct member_traits<M C::*> {
    using record = C;
    using type = M;
};
template <class>
inline constexpr bool is_optional_v = false;
template <class U>
inline constexpr bool is_optional_v<std::optional<U>> = true;

template <auto Ptr, class Cd, class Src>
void read_member(Src& s, typename member_traits<decltype(Ptr)>::record& obj) {
    Cd::read(s, obj.*Ptr);
}
template <auto Ptr, class Cd>
void write_member(Writer& w, const typename member_traits<decltype(Ptr)>::record& obj) {
    Cd::write(w, obj.*Ptr);
}
template <auto Ptr>
bool member_absent(const typename member_traits<decltype(Ptr)>::record& obj) {
    const auto& m = obj.*Ptr;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (is_optional_v<M>)
        return !m.has_value();
    else if constexpr (requires { m.empty(); })
        return m.empty();
    else
        return false;
}
} // namespace detail

// A data member read and written through `Cd` (default: Codec of its type). std::optional
// members are optional in the object form (missing or null = absent) but, like every member,
// required in the positional form unless `positional_default_ok()` says otherwise.
template <auto Ptr, class Cd = Codec<typename detail::member_traits<decltype(Ptr)>::type>>
constexpr Member<typename detail::member_traits<decltype(Ptr)>::record> field(std::string_view key) {
    using T = typename detail::member_traits<decltype(Ptr)>::record;
    using M = typename detail::member_traits<decltype(Ptr)>::type;
    Member<T> m;
    m.key = key;
    m.required = !detail::is_optional_v<M>;
    m.read_text = &detail::read_member<Ptr, Cd, TextReader>;
    m.read_value = &detail::read_member<Ptr, Cd, ValueReader>;
    m.write = &detail::write_member<Ptr, Cd>;
    m.absent = &detail::member_absent<Ptr>;
    return m;
}
template <auto Ptr, class Cd>
constexpr auto field_as(std::string_view key) {
    return field<Ptr, Cd>(key);
}

template <class T>
struct RecordDesc {
    // The record's name in messages: "struct {name}".
    std::string_view name;
    std::span<const Member<T>> members;
    // Whether the positional form is accepted.
    bool positional = true;
    // Whether a key outside the table fails ("unknown field `k`, expected one of `a`, `b`")
    // instead of being skipped.
    bool deny_unknown = false;
};

namespace detail {
// "struct Bar"
std::string struct_expect(std::string_view name);
// "invalid length N, expected struct Bar with K elements"
[[noreturn]] void throw_invalid_length(std::size_t n, std::string_view name, std::size_t k);
[[noreturn]] void throw_missing(std::string_view key);
[[noreturn]] void throw_duplicate(std::string_view key);
// "unknown variant `x`, expected `A`" / "`A` or `B`" / "one of `A`, `B`, `C`"
[[noreturn]] void throw_unknown_field(std::string_view key, std::span<const std::string_view> keys);
template <class T>
[[noreturn]] void throw_unknown_field(std::string_view key, const RecordDesc<T>& d) {
    std::vector<std::string_view> keys;
    for (const auto& m : d.members)
        keys.push_back(m.key);
    throw_unknown_field(key, keys);
}
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);

// Reads the value of member `m` (null leaves it at its default when the member says so).
template <class T, class Src>
void read_member_value(Src& s, const Member<T>& m, T& obj) {
    if (m.null_is_default && s.try_null())
        return;
    if constexpr (Src::is_text)
        m.read_text(s, obj);
    else
        m.read_value(s, obj);
}

// Reads the members of an object whose '{' is consumed, up to (not including) its '}'. A key
// equal to `tag_key` (non-empty for the alternatives of a tagged variant) is no member: its
// first occurrence is skipped unless `tag_seen`, a second one fails as a duplicate.
template <class T, class Src>
void read_members(Src& s, const RecordDesc<T>& d, T& obj, std::string_view tag_key = {},
                  bool tag_seen = false) {
    const auto& ms = d.members;
    const std::size_t n = ms.size();
    // Members usually come in table order: look from the one after the last match.
    std::array<std::uint64_t, 4> seen_small{};
    std::vector<std::uint64_t> seen_big;
    std::uint64_t* seen = seen_small.data();
    if (n > 256) {
        seen_big.assign((n + 63) / 64, 0);
        seen = seen_big.data();
    }
    std::size_t hint = 0;
    std::string_view key;
    while (s.next_key_raw(key)) {
        std::size_t idx = n;
        for (std::size_t j = 0; j < n; ++j) {
            std::size_t k = hint + j;
            if (k >= n)
                k -= n;
            if (ms[k].key == key) {
                idx = k;
                break;
            }
        }
        if (idx == n) {
            if (!tag_key.empty() && key == tag_key) {
                if (tag_seen)
                    throw_duplicate(tag_key);
                tag_seen = true;
            } else if (d.deny_unknown) {
                throw_unknown_field(key, d);
            }
            s.colon();
            s.skip_value();
            continue;
        }
        std::uint64_t bit = std::uint64_t{1} << (idx % 64);
        if (seen[idx / 64] & bit)
            throw_duplicate(ms[idx].key);
        seen[idx / 64] |= bit;
        hint = idx + 1 == n ? 0 : idx + 1;
        s.colon();
        read_member_value(s, ms[idx], obj);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (ms[i].required && !(seen[i / 64] & (std::uint64_t{1} << (i % 64)))) {
            throw_missing(ms[i].key);
        }
    }
}

template <class T, class Src>
void read_record(Src& s, const RecordDesc<T>& d, T& obj, std::string_view expect) {
    const auto& ms = d.members;
    const std::size_t n = ms.size();
    const Shape shape = s.begin_record(expect, d.positional);
    const char close = shape == Shape::Array ? ']' : '}';
    try {
        if (shape == Shape::Array) {
            for (std::size_t i = 0; i < n; ++i) {
                const Member<T>& m = ms[i];
                if (!s.next_element()) {
                    if (m.positional_default)
                        continue;
                    throw_invalid_length(i, d.name, n);
                }
                read_member_value(s, m, obj);
            }
        } else {
            read_members(s, d, obj);
        }
    } catch (Failure& f) {
        if (!f.positioned)
            s.settle(f, close);
        throw;
    }
    if (shape == Shape::Array)
        s.end_array();
    else
        s.end_object();
}

// Writes the members of a record into an object that is open.
template <class T>
void write_members(Writer& w, const RecordDesc<T>& d, const T& obj) {
    for (const Member<T>& m : d.members) {
        if (m.omit_absent && m.absent(obj))
            continue;
        w.key(m.key);
        m.write(w, obj);
    }
}

template <class T>
void write_record(Writer& w, const RecordDesc<T>& d, const T& obj) {
    w.begin_object();
    write_members(w, d, obj);
    w.end_object();
}
} // namespace detail

template <class T, const RecordDesc<T>& Desc>
struct RecordCodec {
    static constexpr const RecordDesc<T>& desc = Desc;
    template <class Src>
    static void read(Src& s, T& out) {
        static const std::string expect = detail::struct_expect(Desc.name);
        detail::read_record(s, Desc, out, expect);
    }
    static void write(Writer& w, const T& v) { detail::write_record(w, Desc, v); }
};

// ---------------------------------------------------------------------------------------------
// Codecs compiled once

// The codec of a type whose reading and writing are compiled in one source file, so that the
// units including its header do not instantiate its member table. The header says
//
//     template <> struct json::Codec<Leg> : json::DeclaredCodec<Leg> {};
//     extern template struct json::DeclaredCodec<Leg>;
//
// and the type's source file, after including "kx_model/json_define.hpp", gives the definition
// and instantiates it:
//
//     constexpr json::Member<Leg> leg_members[] = {...};
//     constexpr json::RecordDesc<Leg> leg_desc{"Leg", leg_members};
//     template <> struct json::Definition<Leg> : json::RecordCodec<Leg, leg_desc> {};
//     template struct json::DeclaredCodec<Leg>;
template <class T>
struct DeclaredCodec {
    static void read(TextReader& s, T& out);
    static void read(ValueReader& s, T& out);
    static void write(Writer& w, const T& value);
};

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
