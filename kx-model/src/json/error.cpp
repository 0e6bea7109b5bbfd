#include <fmt/format.h>

#include "kx_model/escape.hpp"
#include "kx_model/json.hpp"
#include "kx_model/json_tagged.hpp"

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

std::string unexpected_string(std::string_view s) {
    std::string out = "string ";
    append_quoted(out, s, QuoteStyle::Debug);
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

std::string tagged_expect(std::string_view name) {
    return fmt::format("internally tagged enum {}", name);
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
