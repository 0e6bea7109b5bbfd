#include <fmt/format.h>

#include "kx_model/json.hpp"

namespace kx_model::json {

std::string_view category_name(Category category) noexcept {
    switch (category) {
    case Category::Io:
        return "Io";
    case Category::Syntax:
        return "Syntax";
    case Category::Data:
        return "Data";
    case Category::Eof:
        return "Eof";
    }
    return "Data";
}

std::string Error::to_string() const {
    if (!has_position())
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string invalid_type_message(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value_message(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string unexpected_integer(std::int64_t v) {
    return fmt::format("integer `{}`", v);
}
std::string unexpected_unsigned(std::uint64_t v) {
    return fmt::format("integer `{}`", v);
}
std::string unexpected_float(double v) {
    return fmt::format("floating point `{}`", format_f64(v));
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length (1 for an invalid byte, cp = 0xFFFD).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        cp = 0xFFFD;
        return 1;
    }
    char32_t v = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) ||
        (n == 4 && (v < 0x10000 || v > 0x10FFFF))) {
        cp = 0xFFFD;
        return 1;
    }
    cp = v;
    return n;
}

bool shown_escaped(char32_t cp) {
    return (cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

} // namespace

std::string unexpected_string(std::string_view s) {
    std::string out = "string \"";
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = decode_utf8(s, i, cp);
        if (shown_escaped(cp))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else if (cp == 0xFFFD && n == 1)
            out += "\xEF\xBF\xBD";
        else
            out.append(s.substr(i, n));
        i += n;
    }
    out.push_back('"');
    return out;
}

std::string Value::unexpected() const {
    switch (type()) {
    case Type::Null:
        return "null";
    case Type::Bool:
        return as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Int:
        return unexpected_integer(as_int());
    case Type::UInt:
        return unexpected_unsigned(as_uint());
    case Type::Float:
        return unexpected_float(as_float());
    case Type::String:
        return unexpected_string(as_string());
    case Type::Array:
        return "sequence";
    case Type::Object:
        return "map";
    }
    return "null";
}

namespace detail {

void throw_data(std::string message) {
    throw Failure{Error{Category::Data, std::move(message), 0, 0}, false};
}

std::string struct_expect(std::string_view name) {
    return fmt::format("struct {}", name);
}

void throw_invalid_length(std::size_t n, std::string_view name, std::size_t k) {
    throw_data(fmt::format("invalid length {}, expected struct {} with {} element{}", n, name, k,
                           k == 1 ? "" : "s"));
}

void throw_missing(std::string_view key) {
    throw_data(fmt::format("missing field `{}`", key));
}

namespace {
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1)
        return fmt::format("`{}`", names[0]);
    if (names.size() == 2)
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
            out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}
} // namespace

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
    if (names.empty())
        return fmt::format("unknown variant `{}`, there are no variants", name);
    return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

void throw_unknown_field(std::string_view key, std::span<const std::string_view> keys) {
    if (keys.empty())
        throw_data(fmt::format("unknown field `{}`, there are no fields", key));
    throw_data(fmt::format("unknown field `{}`, expected {}", key, one_of(keys)));
}

void throw_duplicate(std::string_view key) {
    throw_data(fmt::format("duplicate field `{}`", key));
}

} // namespace detail

} // namespace kx_model::json
