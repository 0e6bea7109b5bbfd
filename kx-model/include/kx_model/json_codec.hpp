#pragma once

// Codecs of the standard types, enumerations and types with a text form, and the helpers for
// hand-written codecs (see kx_model/json.hpp).

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kx_model/json_source.hpp"
#include "kx_model/json_value.hpp"

namespace kx_model::json {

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

} // namespace kx_model::json
