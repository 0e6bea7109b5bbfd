// Feeds arbitrary bytes to the JSON text reader: as a generic value, as a record with nested
// members, as a tagged variant, and through the parsed value into the same record. Whatever the
// input, the reader must fail cleanly or produce values that write and read back unchanged.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_model/json_tagged.hpp"

namespace json = kx_model::json;

namespace {

enum class Mode : std::uint8_t { Alpha, Beta, Gamma };
inline constexpr std::pair<Mode, std::string_view> mode_names[] = {
    {Mode::Alpha, "ALPHA"}, {Mode::Beta, "BETA"}, {Mode::Gamma, "GAMMA"}};

struct Code {
    std::string text;
    friend bool operator==(const Code&, const Code&) = default;
    friend bool operator<(const Code& a, const Code& b) { return a.text < b.text; }
};
tl::expected<Code, std::string> parse_code(std::string_view s) {
    if (s.empty() || s.find(':') != std::string_view::npos)
        return tl::unexpected("invalid code '" + std::string(s) + "'");
    return Code{std::string(s)};
}
std::string format_code(const Code& c) {
    return c.text;
}

struct Leaf {
    std::int64_t t = 0;
    double v = 0;
    float w = 0;
    std::optional<std::uint32_t> n;
    friend bool operator==(const Leaf&, const Leaf&) = default;
};
inline constexpr json::Member<Leaf> leaf_members[] = {
    json::field<&Leaf::t>("t"),
    json::field<&Leaf::v>("v"),
    json::field<&Leaf::w>("w").optional(),
    json::field<&Leaf::n>("n").omit_if_absent().positional_default_ok(),
};
inline constexpr json::RecordDesc<Leaf> leaf_desc{"Leaf", leaf_members};

struct Tree {
    Code id;
    Mode mode = Mode::Alpha;
    std::vector<Leaf> leaves;
    std::optional<std::string> note;
    std::map<Code, std::vector<double>> series;
    bool flag = false;
    json::Value extra;
};
inline constexpr json::Member<Tree> tree_members[] = {
    json::field<&Tree::id>("id"),
    json::field<&Tree::mode>("mode"),
    json::field<&Tree::leaves>("leaves"),
    json::field<&Tree::note>("note").omit_if_absent(),
    json::field<&Tree::series>("series").optional(),
    json::field<&Tree::flag>("flag").optional().nullable(),
    json::field<&Tree::extra>("extra").optional(),
};
inline constexpr json::RecordDesc<Tree> tree_desc{"Tree", tree_members};

struct Empty {};
using Event = std::variant<Leaf, Tree, Empty>;
inline constexpr json::RecordDesc<Empty> empty_desc{"Empty", {}};
inline constexpr json::Alternative<Event> event_alternatives[] = {
    json::alternative<Event>("Leaf", leaf_desc),
    json::alternative<Event>("Tree", tree_desc),
    json::alternative<Event>("Empty", empty_desc),
};
inline constexpr json::TaggedDesc<Event> event_desc{"Event", "type", event_alternatives};

} // namespace

template <>
struct json::Codec<Mode> : json::EnumCodec<Mode, mode_names> {};
template <>
struct json::Codec<Code> : json::TextFormCodec<Code, parse_code, format_code> {};
template <>
struct json::Codec<Leaf> : json::RecordCodec<Leaf, leaf_desc> {};
template <>
struct json::Codec<Tree> : json::RecordCodec<Tree, tree_desc> {};
template <>
struct json::Codec<Event> : json::TaggedCodec<Event, event_desc> {};

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

void check_error(const json::Error& e, std::size_t size) {
    check(!e.message.empty());
    check(e.line <= size + 1 && e.column <= size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto value = json::parse(text);
    if (value) {
        // Writing and reading back gives the same value.
        auto again = json::parse(json::to_text(*value));
        check(again.has_value());
        check(json::to_text(*again) == json::to_text(*value));
        // The record from the parsed value: any outcome, but no crash.
        auto tree = json::from_value<Tree>(*value);
        if (!tree)
            check(!tree.error().has_position());
    } else {
        check_error(value.error(), size);
    }

    // A record read from text is stored as text that reads back to the same record.
    const auto round_trip = [&](const auto& read) {
        using T = std::remove_cvref_t<decltype(*read)>;
        if (!read) {
            check_error(read.error(), size);
            return;
        }
        const auto out = json::try_to_text(*read);
        check(out.has_value());
        auto back = json::from_text<T>(*out);
        check(back.has_value());
        check(json::to_text(*back) == *out);
    };
    round_trip(json::from_text<Tree>(text));
    round_trip(json::from_text<Event>(text));

    auto leaves = json::from_text<std::vector<Leaf>>(text);
    if (!leaves)
        check_error(leaves.error(), size);
    return 0;
}
