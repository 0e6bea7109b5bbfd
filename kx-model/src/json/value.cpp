#include <fmt/format.h>

#include "kx_model/json.hpp"

namespace kx_model::json {

double Value::as_number() const {
    switch (type()) {
    case Type::Int:
        return static_cast<double>(as_int());
    case Type::UInt:
        return static_cast<double>(as_uint());
    case Type::Float:
        return as_float();
    default:
        return 0.0;
    }
}

const Value* Value::find(std::string_view key) const noexcept {
    if (!is_object())
        return nullptr;
    const auto& o = as_object();
    for (auto it = o.rbegin(); it != o.rend(); ++it)
        if (it->first == key)
            return &it->second;
    return nullptr;
}

Value& Value::set(std::string_view key, Value v) {
    auto& o = as_object();
    for (auto& m : o) {
        if (m.first == key) {
            m.second = std::move(v);
            return m.second;
        }
    }
    o.emplace_back(std::string(key), std::move(v));
    return o.back().second;
}

Result<Value> parse(std::string_view text) {
    Value out;
    auto r = detail::run_text(text, [&](TextReader& s) { out = s.read_value(); });
    if (!r)
        return tl::unexpected(std::move(r.error()));
    return out;
}

// ---------------------------------------------------------------------------------------------

namespace {
[[noreturn]] void invalid_type(const Value& v, std::string_view expect) {
    detail::throw_data(invalid_type_message(v.unexpected(), expect));
}
} // namespace

const Value& ValueReader::take() {
    const Value* v = cur_;
    cur_ = nullptr;
    return *v;
}

Kind ValueReader::peek_kind() {
    switch (cur_->type()) {
    case Value::Type::Null:
        return Kind::Null;
    case Value::Type::Bool:
        return Kind::Bool;
    case Value::Type::Int:
    case Value::Type::UInt:
    case Value::Type::Float:
        return Kind::Number;
    case Value::Type::String:
        return Kind::String;
    case Value::Type::Array:
        return Kind::Array;
    case Value::Type::Object:
        return Kind::Object;
    }
    return Kind::Null;
}

bool ValueReader::try_null() {
    if (!cur_->is_null())
        return false;
    take();
    return true;
}

bool ValueReader::read_bool() {
    const Value& v = take();
    if (!v.is_bool())
        invalid_type(v, "a boolean");
    return v.as_bool();
}

std::int64_t ValueReader::read_i64(std::int64_t lo, std::int64_t hi, std::string_view expect) {
    const Value& v = take();
    switch (v.type()) {
    case Value::Type::UInt:
        if (v.as_uint() > static_cast<std::uint64_t>(hi))
            detail::throw_data(invalid_value_message(unexpected_unsigned(v.as_uint()), expect));
        return static_cast<std::int64_t>(v.as_uint());
    case Value::Type::Int:
        if (v.as_int() < lo)
            detail::throw_data(invalid_value_message(unexpected_integer(v.as_int()), expect));
        return v.as_int();
    default:
        invalid_type(v, expect);
    }
}

std::uint64_t ValueReader::read_u64(std::uint64_t hi, std::string_view expect) {
    const Value& v = take();
    switch (v.type()) {
    case Value::Type::UInt:
        if (v.as_uint() > hi)
            detail::throw_data(invalid_value_message(unexpected_unsigned(v.as_uint()), expect));
        return v.as_uint();
    case Value::Type::Int:
        detail::throw_data(invalid_value_message(unexpected_integer(v.as_int()), expect));
    default:
        invalid_type(v, expect);
    }
}

double ValueReader::read_f64(std::string_view expect) {
    const Value& v = take();
    if (!v.is_number())
        invalid_type(v, expect);
    return v.as_number();
}

void ValueReader::read_string(std::string& out, std::string_view expect) {
    out.assign(read_str(expect));
}

std::string_view ValueReader::read_str(std::string_view expect) {
    const Value& v = take();
    if (!v.is_string())
        invalid_type(v, expect);
    return v.as_string();
}

std::size_t ValueReader::read_variant(std::span<const std::string_view> names) {
    const Value& v = take();
    std::string_view name;
    if (v.is_string()) {
        name = v.as_string();
    } else if (v.is_object()) {
        const auto& o = v.as_object();
        if (o.size() != 1)
            detail::throw_data(invalid_value_message("map", "map with a single key"));
        name = o.front().first;
    } else {
        invalid_type(v, "string or map");
    }
    std::size_t idx = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            idx = i;
            break;
        }
    }
    if (idx == names.size()) {
        detail::throw_data(detail::unknown_variant_message(name, names));
    }
    if (v.is_object() && !v.as_object().front().second.is_null()) {
        invalid_type(v.as_object().front().second, "unit");
    }
    return idx;
}

Value ValueReader::read_value(bool) {
    return take();
}

void ValueReader::skip_value() {
    take();
}

void ValueReader::begin_array(std::string_view expect) {
    const Value& v = take();
    if (!v.is_array())
        invalid_type(v, expect);
    frames_.push_back({&v, 0});
}

bool ValueReader::next_element() {
    Frame& f = frames_.back();
    const auto& a = f.container->as_array();
    if (f.next >= a.size())
        return false;
    cur_ = &a[f.next++];
    return true;
}

void ValueReader::end_array() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const std::size_t len = f.container->as_array().size();
    if (f.next < len)
        detail::throw_data(fmt::format("invalid length {}, expected fewer elements in array", len));
}

void ValueReader::begin_object(std::string_view expect) {
    const Value& v = take();
    if (!v.is_object())
        invalid_type(v, expect);
    frames_.push_back({&v, 0});
}

bool ValueReader::next_key(std::string_view& key) {
    Frame& f = frames_.back();
    const auto& o = f.container->as_object();
    if (f.next >= o.size())
        return false;
    const auto& m = o[f.next++];
    key = m.first;
    cur_ = &m.second;
    return true;
}

void ValueReader::end_object() {
    frames_.pop_back();
}

Shape ValueReader::begin_record(std::string_view expect, bool positional) {
    const Value& v = take();
    if (v.is_object()) {
        frames_.push_back({&v, 0});
        return Shape::Object;
    }
    if (v.is_array() && positional) {
        frames_.push_back({&v, 0});
        return Shape::Array;
    }
    invalid_type(v, expect);
}

} // namespace kx_model::json
