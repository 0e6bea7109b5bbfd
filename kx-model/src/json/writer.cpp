#include <charconv>
#include <cmath>
#include <cstring>

#include "kx_model/escape.hpp"
#include "kx_model/json.hpp"
#include "json/messages.hpp"

namespace kx_model::json {

namespace {

// Lays out the shortest round-trip digits of `v`: plain decimal while the decimal exponent
// stays within (min_kk, max_kk], exponent form ("1e16", "1.5e-7") outside; with `plus`, a
// positive exponent carries its sign ("1e+21").
template <class F>
void append_float(std::string& out, F v, int max_kk, int min_kk, bool plus = false) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[32];
    int length = 0;
    while (p < r.ptr && *p != 'e') {
        if (*p != '.')
            digits[length++] = *p;
        ++p;
    }
    int e10 = 0;
    std::from_chars(p[1] == '+' ? p + 2 : p + 1, r.ptr, e10);
    const int kk = e10 + 1; // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - length;
    if (k >= 0 && kk <= max_kk) {
        out.append(digits, static_cast<std::size_t>(length));
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_kk) {
        out.append(digits, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits + kk, static_cast<std::size_t>(length - kk));
    } else if (kk > min_kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(length));
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(length - 1));
        }
        out.push_back('e');
        if (plus && kk - 1 > 0)
            out.push_back('+');
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, er.ptr);
    }
}

void append_f64(std::string& out, double v, FloatForm form) {
    if (form == FloatForm::Wide)
        append_float(out, v, 21, -6, true);
    else
        append_float(out, v, 16, -5);
}

} // namespace

std::string format_f64(double v, FloatForm form) {
    std::string s;
    append_f64(s, v, form);
    return s;
}

std::string format_f32(float v) {
    std::string s;
    append_float(s, v, 13, -6);
    return s;
}

void Writer::null() {
    sep();
    *out_ += "null";
}

void Writer::boolean(bool b) {
    sep();
    *out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, r.ptr);
}

void Writer::uinteger(std::uint64_t v) {
    sep();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, r.ptr);
}

void Writer::f64(double v) {
    sep();
    append_f64(*out_, v, f64_form_);
}

void Writer::f32(float v) {
    sep();
    append_float(*out_, v, 13, -6);
}

void Writer::string(std::string_view s) {
    sep();
    quoted(s);
}

void Writer::quoted(std::string_view s) {
    if (!append_quoted(*out_, s, QuoteStyle::Json) && !error_) {
        error_ = Error{Category::Data, std::string(msg::invalid_code_point), 0, 0};
    }
}

void Writer::raw(std::string_view json_text) {
    sep();
    *out_ += json_text;
}

void Writer::begin_array() {
    sep();
    out_->push_back('[');
    need_comma_ = false;
}

void Writer::end_array() {
    out_->push_back(']');
    need_comma_ = true;
}

void Writer::begin_object() {
    sep();
    out_->push_back('{');
    need_comma_ = false;
}

void Writer::key(std::string_view k) {
    sep();
    quoted(k);
    out_->push_back(':');
    need_comma_ = false;
}

void Writer::end_object() {
    out_->push_back('}');
    need_comma_ = true;
}

void Writer::value(const Value& v) {
    switch (v.type()) {
    case Value::Type::Null:
        null();
        break;
    case Value::Type::Bool:
        boolean(v.as_bool());
        break;
    case Value::Type::Int:
        integer(v.as_int());
        break;
    case Value::Type::UInt:
        uinteger(v.as_uint());
        break;
    case Value::Type::Float:
        f64(v.as_float());
        break;
    case Value::Type::String:
        string(v.as_string());
        break;
    case Value::Type::Array:
        begin_array();
        for (const Value& e : v.as_array())
            value(e);
        end_array();
        break;
    case Value::Type::Object:
        begin_object();
        for (const auto& [k, e] : v.as_object()) {
            key(k);
            value(e);
        }
        end_object();
        break;
    }
}

std::string to_text(const Value& v) {
    std::string out;
    Writer w(out);
    w.value(v);
    return out;
}

} // namespace kx_model::json
