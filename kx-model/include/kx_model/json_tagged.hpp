#pragma once

// Tagged variants: a std::variant of records written as one JSON object whose first member, the
// tag, names the alternative and whose other members are the alternative's own.
//
//     struct Moved { std::string source; std::int64_t at = 0; };
//     struct Cleared { std::string source; };
//     using Event = std::variant<Moved, Cleared>;
//
//     constexpr json::RecordDesc<Moved> moved_desc{"Moved", moved_members};
//     constexpr json::RecordDesc<Cleared> cleared_desc{"Cleared", cleared_members};
//     constexpr json::Alternative<Event> event_alternatives[] = {
//         json::alternative<Event>("Moved", moved_desc), json::alternative<Event>("Cleared", cleared_desc)};
//     constexpr json::TaggedDesc<Event> event_desc{"Event", "type", event_alternatives};
//     template <> struct json::Codec<Event> : json::TaggedCodec<Event, event_desc> {};
//
// gives {"type":"Moved","source":"a","at":5}. The table lists every alternative once, in the
// variant's order (checked when the codec is compiled). The codec also serves a record that
// holds the variant in its member `value` (the model's event records, kx_model/variant_record.hpp).
//
// Reading takes the tag anywhere in the object; from text the usual first place is read in one
// pass, any other through a parsed copy of the object. A missing tag fails with "missing field
// `type`", a tag of no alternative with "unknown variant `X`, expected one of `A`, `B`", a
// repeated tag with "duplicate field `type`"; the alternative's members are read by the rules of
// records (object form only).

#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kx_model/json.hpp"

namespace kx_model::json {

template <class V>
struct Alternative {
    using Variant = V;
    std::string_view tag;
    std::size_t index = 0; // of the alternative in V
    const void* desc = nullptr;
    void (*read_text)(TextReader&, const void* desc, V& out, std::string_view tag_key) = nullptr;
    void (*read_value)(ValueReader&, const void* desc, V& out, std::string_view tag_key) = nullptr;
    void (*write)(Writer&, const void* desc, const V& value) = nullptr;
};

template <class V>
struct TaggedDesc {
    using Variant = V;
    // The variant's name in messages: "internally tagged enum {name}".
    std::string_view name;
    // The key of the tag member: "type", "kind".
    std::string_view tag_key;
    std::span<const Alternative<V>> alternatives;
};

namespace detail {
template <class T, class V>
struct variant_index;
template <class T, class... Ts>
struct variant_index<T, std::variant<Ts...>> {
    static constexpr std::size_t value = [] {
        constexpr bool match[] = {std::is_same_v<T, Ts>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i)
            if (match[i])
                return i;
        return sizeof...(Ts);
    }();
};

// The members of alternative T of an object whose '{' is consumed. From text the tag has been
// read already; from a parsed value it is met among the members.
template <class V, class T, class Src>
void read_alternative(Src& s, const void* desc, V& out, std::string_view tag_key) {
    T obj{};
    read_members(s, *static_cast<const RecordDesc<T>*>(desc), obj, tag_key, Src::is_text);
    out = std::move(obj);
}
template <class V, class T>
void write_alternative(Writer& w, const void* desc, const V& value) {
    write_members(w, *static_cast<const RecordDesc<T>*>(desc), std::get<T>(value));
}

std::string tagged_expect(std::string_view name);
} // namespace detail

template <class V, class T>
constexpr Alternative<V> alternative(std::string_view tag, const RecordDesc<T>& desc) {
    static_assert(detail::variant_index<T, V>::value < std::variant_size_v<V>,
                  "not an alternative of the variant");
    return {tag,
            detail::variant_index<T, V>::value,
            &desc,
            &detail::read_alternative<V, T, TextReader>,
            &detail::read_alternative<V, T, ValueReader>,
            &detail::write_alternative<V, T>};
}

// Every alternative of V once, in V's order.
template <class V>
constexpr bool covers_variant(const TaggedDesc<V>& desc) {
    if (desc.alternatives.size() != std::variant_size_v<V>)
        return false;
    for (std::size_t i = 0; i < desc.alternatives.size(); ++i)
        if (desc.alternatives[i].index != i)
            return false;
    return true;
}

// T: the variant itself, or a record that holds it in its member `value`.
template <class T, const auto& Desc>
struct TaggedCodec {
    using Variant = typename std::remove_cvref_t<decltype(Desc)>::Variant;
    static_assert(covers_variant(Desc), "the table must list every alternative once, in the variant's order");

    static Variant& variant(T& t) {
        if constexpr (std::is_same_v<T, Variant>)
            return t;
        else
            return t.value;
    }
    static const Variant& variant(const T& t) {
        if constexpr (std::is_same_v<T, Variant>)
            return t;
        else
            return t.value;
    }
    // The tag naming the alternative a value holds.
    static std::string_view tag_of(const T& t) { return Desc.alternatives[variant(t).index()].tag; }

    template <class Src>
    static void read(Src& s, T& out) {
        static const std::string expect = detail::tagged_expect(Desc.name);
        if constexpr (Src::is_text) {
            if (!s.object_starts_with_key(Desc.tag_key)) {
                read_buffered(s, [&](ValueReader& r) { read(r, out); });
                return;
            }
            s.begin_object(expect);
            try {
                std::string_view key;
                s.next_key(key);
                const Alternative<Variant>& alt = find(s, s.read_str("variant identifier"));
                alt.read_text(s, alt.desc, variant(out), Desc.tag_key);
            } catch (detail::Failure& f) {
                if (!f.positioned)
                    s.settle(f, '}');
                throw;
            }
            s.end_object();
        } else {
            const Value& v = s.current();
            if (v.is_object()) {
                const Value* tag = v.find(Desc.tag_key);
                if (tag == nullptr)
                    s.fail(fmt::format("missing field `{}`", Desc.tag_key));
                if (!tag->is_string())
                    s.fail(invalid_type_message(tag->unexpected(), "variant identifier"));
                const Alternative<Variant>& alt = find(s, tag->as_string());
                s.begin_object(expect);
                alt.read_value(s, alt.desc, variant(out), Desc.tag_key);
                s.end_object();
            } else {
                s.begin_object(expect); // fails with the type found
            }
        }
    }

    static void write(Writer& w, const T& value) {
        const Alternative<Variant>& alt = Desc.alternatives[variant(value).index()];
        w.begin_object();
        w.key(Desc.tag_key);
        w.string(alt.tag);
        alt.write(w, alt.desc, variant(value));
        w.end_object();
    }

private:
    template <class Src>
    static const Alternative<Variant>& find(Src& s, std::string_view tag) {
        for (const Alternative<Variant>& alt : Desc.alternatives)
            if (alt.tag == tag)
                return alt;
        std::vector<std::string_view> tags;
        for (const Alternative<Variant>& alt : Desc.alternatives)
            tags.push_back(alt.tag);
        s.fail_here(detail::unknown_variant_message(tag, tags));
    }
};

} // namespace kx_model::json
