#pragma once

// Records from member-descriptor tables, and codecs compiled once in their type's source file
// (see kx_model/json.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kx_model/json_codec.hpp"

namespace kx_model::json {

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

} // namespace kx_model::json
