#pragma once

// The two sources of the JSON reader: JSON text and a parsed value (see kx_model/json.hpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx_model/json_value.hpp"

namespace kx_model::json {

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

} // namespace kx_model::json
