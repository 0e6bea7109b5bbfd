#pragma once

// The JSON layer's errors, parsed values and writer (see kx_model/json.hpp).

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
// How the writer lays out 64-bit floats. Both write the shortest round-trip digits with ".0"
// on whole numbers and NaN and infinities as null.
enum class FloatForm : std::uint8_t {
    // Exponent form from 1e16 up and below 1e-5: "1e16", "1e-6".
    Standard,
    // Exponent form from 1e21 up and below 1e-6, a positive exponent signed: "1e+21", "1e-7"
    // (the form of the indicator metadata records).
    Wide,
};

class Writer {
public:
    Writer() = default;
    explicit Writer(std::string& out) : out_(&out) {}
    explicit Writer(FloatForm f64_form) : f64_form_(f64_form) {}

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
    FloatForm f64_form_ = FloatForm::Standard;
    std::optional<Error> error_;
};

// The float texts the writer uses, for messages and tests.
std::string format_f64(double v, FloatForm form = FloatForm::Standard); // "12.0", "1e16", "1e-7", "null"
std::string format_f32(float v);                                        // "1.2"

} // namespace kx_model::json
