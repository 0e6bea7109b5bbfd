#include <charconv>
#include <cstring>
#include <unordered_map>

#include "kx_model/json.hpp"
#include "kx_model/text.hpp"
#include "utf8_seq.hpp"
#include "json/messages.hpp"

namespace kx_model::json {

namespace {

bool is_digit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}
bool is_blank(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

Category category_of(std::string_view message) {
    if (message == msg::eof_value || message == msg::eof_list || message == msg::eof_object ||
        message == msg::eof_string) {
        return Category::Eof;
    }
    return Category::Syntax;
}

void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A number as the literal gave it.
struct Number {
    enum Kind : std::uint8_t { U, I, F } kind = U;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

} // namespace

// The reader's internals, kept out of the public header.
struct TextReaderAccess {
    TextReader& r;

    [[noreturn]] void fail_at(const char* at, std::string_view message) const {
        Error e;
        e.category = category_of(message);
        e.message = std::string(message);
        place_at(e, at);
        throw detail::Failure{std::move(e), true};
    }
    void place_at(Error& e, const char* at) const {
        std::size_t line = 1, col = 0;
        for (const char* q = r.begin_; q < at; ++q) {
            if (*q == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        e.line = line;
        e.column = col;
    }
    // The fault at the last byte consumed.
    [[noreturn]] void fail(std::string_view message) const { fail_at(r.p_, message); }
    // The fault at the byte looked at but not consumed.
    [[noreturn]] void fail_peek(std::string_view message) const {
        fail_at(r.p_ < r.end_ ? r.p_ + 1 : r.end_, message);
    }
    [[noreturn]] void fail_data_here(std::string message) const {
        Error e{Category::Data, std::move(message), 0, 0};
        place_at(e, r.p_);
        throw detail::Failure{std::move(e), true};
    }

    // Skips blanks; true when a byte follows.
    bool ws() const {
        while (r.p_ < r.end_ && is_blank(*r.p_))
            ++r.p_;
        return r.p_ < r.end_;
    }
    // Skips blanks and requires a value to start.
    char peek_value() const {
        if (!ws())
            fail_peek(msg::eof_value);
        return *r.p_;
    }

    void enter() const {
        if (--r.remaining_depth_ == 0)
            fail_peek(msg::recursion_limit);
    }
    void leave() const { ++r.remaining_depth_; }

    void ident(const char* rest) const {
        for (; *rest; ++rest) {
            if (r.p_ == r.end_)
                fail(msg::eof_value);
            if (*r.p_++ != *rest)
                fail(msg::expected_ident);
        }
    }

    Number number() const {
        Number n;
        const char* start = r.p_;
        const bool neg = *r.p_ == '-';
        if (neg)
            ++r.p_;
        if (r.p_ == r.end_)
            fail(msg::eof_value);
        const char c = *r.p_++;
        std::uint64_t sig = 0;
        bool overflow = false;
        bool nonzero = false;
        if (c == '0') {
            if (r.p_ < r.end_ && is_digit(*r.p_))
                fail_peek(msg::invalid_number);
        } else if (c >= '1' && c <= '9') {
            nonzero = true;
            sig = static_cast<std::uint64_t>(c - '0');
            while (r.p_ < r.end_ && is_digit(*r.p_)) {
                const auto d = static_cast<std::uint64_t>(*r.p_ - '0');
                if (!overflow) {
                    if (sig > (UINT64_MAX - d) / 10)
                        overflow = true;
                    else
                        sig = sig * 10 + d;
                }
                ++r.p_;
            }
        } else {
            fail(msg::invalid_number);
        }
        bool is_float = overflow;
        // Digits of integer and fraction as one integer while it stays exact (for the fast
        // conversion below), and the count of fraction digits in it.
        std::uint64_t mant = sig;
        bool mant_exact = !overflow;
        int frac_digits = 0;
        if (r.p_ < r.end_ && *r.p_ == '.') {
            ++r.p_;
            if (r.p_ == r.end_)
                fail_peek(msg::eof_value);
            if (!is_digit(*r.p_))
                fail_peek(msg::invalid_number);
            while (r.p_ < r.end_ && is_digit(*r.p_)) {
                const auto d = static_cast<std::uint64_t>(*r.p_ - '0');
                if (d != 0)
                    nonzero = true;
                if (mant_exact) {
                    if (mant > (UINT64_MAX - d) / 10) {
                        mant_exact = false;
                    } else {
                        mant = mant * 10 + d;
                        ++frac_digits;
                    }
                }
                ++r.p_;
            }
            is_float = true;
        }
        std::int32_t exp10 = 0;
        if (r.p_ < r.end_ && (*r.p_ == 'e' || *r.p_ == 'E')) {
            ++r.p_;
            bool positive_exp = true;
            if (r.p_ < r.end_ && (*r.p_ == '+' || *r.p_ == '-'))
                positive_exp = *r.p_++ == '+';
            if (r.p_ == r.end_)
                fail(msg::eof_value);
            const char e = *r.p_++;
            if (!is_digit(e))
                fail(msg::invalid_number);
            std::int32_t exp = e - '0';
            while (r.p_ < r.end_ && is_digit(*r.p_)) {
                const int d = *r.p_++ - '0';
                if (exp > (INT32_MAX - d) / 10) {
                    // An exponent beyond 32 bits: infinite magnitude fails, zero stays zero.
                    if (nonzero && positive_exp)
                        fail(msg::number_out_of_range);
                    while (r.p_ < r.end_ && is_digit(*r.p_))
                        ++r.p_;
                    n.kind = Number::F;
                    n.f = neg ? -0.0 : 0.0;
                    return n;
                }
                exp = exp * 10 + d;
            }
            exp10 = positive_exp ? exp : -exp;
            is_float = true;
        }
        if (!is_float) {
            if (!neg) {
                n.kind = Number::U;
                n.u = sig;
            } else if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
                n.kind = Number::I;
                n.i = static_cast<std::int64_t>(0 - sig);
            } else {
                n.kind = Number::F;
                n.f = -static_cast<double>(sig);
            }
            return n;
        }
        n.kind = Number::F;
        // Exact mantissa below 2^53 and a power of ten below 10^23: one correctly rounded
        // multiplication or division gives the nearest double.
        static constexpr double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const std::int64_t e = static_cast<std::int64_t>(exp10) - frac_digits;
        if (mant_exact && mant <= (std::uint64_t{1} << 53) && e >= -22 && e <= 22) {
            double f = static_cast<double>(mant);
            f = e < 0 ? f / pow10[-e] : f * pow10[e];
            n.f = neg ? -f : f;
            return n;
        }
        auto res = std::from_chars(start, r.p_, n.f);
        if (res.ec == std::errc::result_out_of_range) {
            if (!nonzero || decimal_magnitude(start, r.p_) <= 0) {
                n.f = neg ? -0.0 : 0.0;
            } else {
                fail(msg::number_out_of_range);
            }
        }
        return n;
    }

    // Roughly log10 of the literal's magnitude: positive means "large".
    static long long decimal_magnitude(const char* p, const char* end) {
        if (*p == '-')
            ++p;
        long long int_digits = 0;
        long long lead_frac_zeros = 0;
        bool int_nonzero = false;
        while (p < end && is_digit(*p)) {
            if (*p != '0')
                int_nonzero = true;
            if (int_nonzero)
                ++int_digits;
            ++p;
        }
        if (p < end && *p == '.') {
            ++p;
            while (p < end && *p == '0' && !int_nonzero) {
                ++lead_frac_zeros;
                ++p;
            }
            while (p < end && is_digit(*p))
                ++p;
        }
        long long exp = 0;
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            bool neg = false;
            if (*p == '+' || *p == '-')
                neg = *p++ == '-';
            while (p < end && is_digit(*p) && exp < 100000000)
                exp = exp * 10 + (*p++ - '0');
            if (neg)
                exp = -exp;
        }
        return (int_nonzero ? int_digits : -lead_frac_zeros) + exp;
    }

    // Reads \uXXXX's four digits.
    std::uint32_t hex4() const {
        if (r.end_ - r.p_ < 4) {
            r.p_ = r.end_;
            fail(msg::eof_string);
        }
        int v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_digit_value(r.p_[k]);
            if (h < 0)
                ok = false;
            v = (v << 4) | (h & 15);
        }
        r.p_ += 4;
        if (!ok)
            fail(msg::invalid_escape);
        return static_cast<std::uint32_t>(v);
    }

    // Decodes the escape after a backslash into out.
    void escape(std::string& out) const {
        if (r.p_ == r.end_)
            fail(msg::eof_string);
        const char c = *r.p_++;
        switch (c) {
        case '"':
            out.push_back('"');
            return;
        case '\\':
            out.push_back('\\');
            return;
        case '/':
            out.push_back('/');
            return;
        case 'b':
            out.push_back('\b');
            return;
        case 'f':
            out.push_back('\f');
            return;
        case 'n':
            out.push_back('\n');
            return;
        case 'r':
            out.push_back('\r');
            return;
        case 't':
            out.push_back('\t');
            return;
        case 'u':
            break;
        default:
            fail(msg::invalid_escape);
        }
        const std::uint32_t n = hex4();
        if (n >= 0xDC00 && n <= 0xDFFF)
            fail(msg::lone_surrogate);
        if (n < 0xD800 || n > 0xDBFF) {
            push_utf8(out, n);
            return;
        }
        if (r.p_ == r.end_)
            fail(msg::eof_string);
        if (*r.p_++ != '\\')
            fail(msg::end_of_hex_escape);
        if (r.p_ == r.end_)
            fail(msg::eof_string);
        if (*r.p_++ != 'u')
            fail(msg::end_of_hex_escape);
        const std::uint32_t n2 = hex4();
        if (n2 < 0xDC00 || n2 > 0xDFFF)
            fail(msg::lone_surrogate);
        push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }

    // Reads a string whose opening quote is consumed. The view points into the text when the
    // string holds no escape, else into the scratch buffer.
    std::string_view string() const {
        const char* start = r.p_;
        bool bad_utf8 = false;
        bool copied = false;
        for (;;) {
            while (r.p_ < r.end_) {
                const auto c = static_cast<unsigned char>(*r.p_);
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                if (c >= 0x80) {
                    const std::size_t len =
                        utf8::sequence_length(reinterpret_cast<const unsigned char*>(r.p_),
                                              reinterpret_cast<const unsigned char*>(r.end_));
                    if (len == 0) {
                        bad_utf8 = true;
                        ++r.p_;
                    } else {
                        r.p_ += len;
                    }
                    continue;
                }
                ++r.p_;
            }
            if (r.p_ == r.end_)
                fail(msg::eof_string);
            const char c = *r.p_;
            if (c == '"') {
                std::string_view out;
                if (copied) {
                    r.scratch_.append(start, r.p_);
                    out = r.scratch_;
                } else {
                    out = std::string_view(start, static_cast<std::size_t>(r.p_ - start));
                }
                ++r.p_;
                if (bad_utf8)
                    fail(msg::invalid_code_point);
                return out;
            }
            if (c == '\\') {
                if (!copied) {
                    r.scratch_.clear();
                    copied = true;
                }
                r.scratch_.append(start, r.p_);
                ++r.p_;
                escape(r.scratch_);
                start = r.p_;
                continue;
            }
            ++r.p_;
            fail(msg::control_character);
        }
    }

    // Skips a string whose opening quote is consumed (escapes checked for form only).
    void skip_string() const {
        for (;;) {
            while (r.p_ < r.end_) {
                const auto c = static_cast<unsigned char>(*r.p_);
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                ++r.p_;
            }
            if (r.p_ == r.end_)
                fail(msg::eof_string);
            const char c = *r.p_;
            if (c == '"') {
                ++r.p_;
                return;
            }
            if (c != '\\')
                fail(msg::control_character);
            ++r.p_;
            if (r.p_ == r.end_)
                fail(msg::eof_string);
            switch (*r.p_++) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                hex4();
                break;
            default:
                fail(msg::invalid_escape);
            }
        }
    }

    void skip_number() const {
        if (*r.p_ == '-')
            ++r.p_;
        const char c = r.p_ < r.end_ ? *r.p_ : '\0';
        if (r.p_ < r.end_)
            ++r.p_;
        if (c == '0') {
            if (r.p_ < r.end_ && is_digit(*r.p_))
                fail_peek(msg::invalid_number);
        } else if (c >= '1' && c <= '9') {
            while (r.p_ < r.end_ && is_digit(*r.p_))
                ++r.p_;
        } else {
            fail(msg::invalid_number);
        }
        if (r.p_ < r.end_ && *r.p_ == '.') {
            ++r.p_;
            if (r.p_ == r.end_ || !is_digit(*r.p_))
                fail_peek(msg::invalid_number);
            while (r.p_ < r.end_ && is_digit(*r.p_))
                ++r.p_;
        }
        if (r.p_ < r.end_ && (*r.p_ == 'e' || *r.p_ == 'E')) {
            ++r.p_;
            if (r.p_ < r.end_ && (*r.p_ == '+' || *r.p_ == '-'))
                ++r.p_;
            const char e = r.p_ < r.end_ ? *r.p_ : '\0';
            if (r.p_ < r.end_)
                ++r.p_;
            if (!is_digit(e))
                fail(msg::invalid_number);
            while (r.p_ < r.end_ && is_digit(*r.p_))
                ++r.p_;
        }
    }

    // Fails with "invalid type" for the next value (consumed when it is a scalar).
    [[noreturn]] void invalid_type(std::string_view expect) const {
        const char c = peek_value();
        std::string unexpected;
        switch (c) {
        case 'n':
            ++r.p_;
            ident("ull");
            unexpected = "null";
            break;
        case 't':
            ++r.p_;
            ident("rue");
            unexpected = "boolean `true`";
            break;
        case 'f':
            ++r.p_;
            ident("alse");
            unexpected = "boolean `false`";
            break;
        case '"': {
            ++r.p_;
            unexpected = unexpected_string(string());
            break;
        }
        case '[':
            unexpected = "sequence";
            break;
        case '{':
            unexpected = "map";
            break;
        default:
            if (c == '-' || is_digit(c)) {
                const Number n = number();
                unexpected = n.kind == Number::U   ? unexpected_unsigned(n.u)
                             : n.kind == Number::I ? unexpected_integer(n.i)
                                                   : unexpected_float(n.f);
                break;
            }
            fail_peek(msg::expected_value);
        }
        fail_data_here(invalid_type_message(unexpected, expect));
    }

    Value value(bool keep_duplicates) const {
        const char c = peek_value();
        switch (c) {
        case 'n':
            ++r.p_;
            ident("ull");
            return Value{};
        case 't':
            ++r.p_;
            ident("rue");
            return Value{true};
        case 'f':
            ++r.p_;
            ident("alse");
            return Value{false};
        case '"':
            ++r.p_;
            return Value{std::string(string())};
        case '[': {
            enter();
            ++r.p_;
            Array a;
            r.first_ = true;
            while (r.next_element())
                a.push_back(value(keep_duplicates));
            r.end_array(); // leaves the level
            return Value{std::move(a)};
        }
        case '{': {
            enter();
            ++r.p_;
            Object o;
            // Where each key sits, once the object is too large for a linear look-up.
            std::unordered_map<std::string, std::size_t> index;
            r.first_ = true;
            std::string_view key;
            while (r.next_key(key)) {
                std::string k(key);
                Value v = value(keep_duplicates);
                if (!keep_duplicates) {
                    std::size_t at = o.size();
                    if (o.size() < 16) {
                        for (std::size_t i = 0; i < o.size(); ++i) {
                            if (o[i].first == k) {
                                at = i;
                                break;
                            }
                        }
                    } else {
                        if (index.empty()) {
                            for (std::size_t i = 0; i < o.size(); ++i)
                                index.emplace(o[i].first, i);
                        }
                        auto [it, fresh] = index.emplace(k, o.size());
                        if (!fresh)
                            at = it->second;
                    }
                    if (at < o.size()) {
                        o[at].second = std::move(v);
                        continue;
                    }
                }
                o.emplace_back(std::move(k), std::move(v));
            }
            r.end_object(); // leaves the level
            return Value{std::move(o)};
        }
        default:
            if (c == '-' || is_digit(c)) {
                const Number n = number();
                if (n.kind == Number::U)
                    return Value{n.u};
                if (n.kind == Number::I)
                    return Value{n.i};
                return Value{n.f};
            }
            fail_peek(msg::expected_value);
        }
    }
};

Kind TextReader::peek_kind() {
    TextReaderAccess a{*this};
    const char c = a.peek_value();
    switch (c) {
    case 'n':
        return Kind::Null;
    case 't':
    case 'f':
        return Kind::Bool;
    case '"':
        return Kind::String;
    case '[':
        return Kind::Array;
    case '{':
        return Kind::Object;
    default:
        if (c == '-' || is_digit(c))
            return Kind::Number;
        a.fail_peek(msg::expected_value);
    }
}

bool TextReader::try_null() {
    TextReaderAccess a{*this};
    if (!a.ws() || *p_ != 'n')
        return false;
    ++p_;
    a.ident("ull");
    return true;
}

bool TextReader::read_bool() {
    TextReaderAccess a{*this};
    const char c = a.peek_value();
    if (c == 't') {
        ++p_;
        a.ident("rue");
        return true;
    }
    if (c == 'f') {
        ++p_;
        a.ident("alse");
        return false;
    }
    a.invalid_type("a boolean");
}

std::int64_t TextReader::read_i64(std::int64_t lo, std::int64_t hi, std::string_view expect) {
    TextReaderAccess a{*this};
    const char c = a.peek_value();
    if (c != '-' && !is_digit(c))
        a.invalid_type(expect);
    const Number n = a.number();
    if (n.kind == Number::U) {
        if (n.u > static_cast<std::uint64_t>(hi))
            a.fail_data_here(invalid_value_message(unexpected_unsigned(n.u), expect));
        return static_cast<std::int64_t>(n.u);
    }
    if (n.kind == Number::I) {
        if (n.i < lo)
            a.fail_data_here(invalid_value_message(unexpected_integer(n.i), expect));
        return n.i;
    }
    a.fail_data_here(invalid_type_message(unexpected_float(n.f), expect));
}

std::uint64_t TextReader::read_u64(std::uint64_t hi, std::string_view expect) {
    TextReaderAccess a{*this};
    const char c = a.peek_value();
    if (c != '-' && !is_digit(c))
        a.invalid_type(expect);
    const Number n = a.number();
    if (n.kind == Number::U) {
        if (n.u > hi)
            a.fail_data_here(invalid_value_message(unexpected_unsigned(n.u), expect));
        return n.u;
    }
    if (n.kind == Number::I)
        a.fail_data_here(invalid_value_message(unexpected_integer(n.i), expect));
    a.fail_data_here(invalid_type_message(unexpected_float(n.f), expect));
}

double TextReader::read_f64(std::string_view expect) {
    TextReaderAccess a{*this};
    const char c = a.peek_value();
    if (c != '-' && !is_digit(c))
        a.invalid_type(expect);
    // Fast path: a plain integer of up to 15 digits.
    const char* q = p_ + (c == '-');
    const char* e = q;
    std::uint64_t v = 0;
    while (e < end_ && e - q < 16 && is_digit(*e))
        v = v * 10 + static_cast<std::uint64_t>(*e++ - '0');
    if (e > q && e - q < 16 && (e == end_ || (*e != '.' && *e != 'e' && *e != 'E' && !is_digit(*e))) &&
        !(*q == '0' && e - q > 1) && !(c == '-' && v == 0)) {
        p_ = e;
        const double d = static_cast<double>(v);
        return c == '-' ? -d : d;
    }
    const Number n = a.number();
    if (n.kind == Number::U)
        return static_cast<double>(n.u);
    if (n.kind == Number::I)
        return static_cast<double>(n.i);
    return n.f;
}

void TextReader::read_string(std::string& out, std::string_view expect) {
    out.assign(read_str(expect));
}

std::string_view TextReader::read_str(std::string_view expect) {
    TextReaderAccess a{*this};
    if (a.peek_value() != '"')
        a.invalid_type(expect);
    ++p_;
    return a.string();
}

std::size_t TextReader::read_variant(std::span<const std::string_view> names) {
    TextReaderAccess a{*this};
    const auto match = [&](std::string_view s) -> std::size_t {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == s)
                return i;
        a.fail_data_here(detail::unknown_variant_message(s, names));
    };
    const char c = a.peek_value();
    if (c == '"') {
        ++p_;
        return match(a.string());
    }
    if (c != '{')
        a.fail_peek(msg::expected_value);
    a.enter();
    ++p_;
    if (!a.ws())
        a.fail_peek(msg::eof_value);
    if (*p_ != '"')
        a.invalid_type("variant identifier");
    ++p_;
    const std::size_t idx = match(a.string());
    if (!a.ws())
        a.fail_peek(msg::eof_object);
    if (*p_ != ':')
        a.fail_peek(msg::expected_colon);
    ++p_;
    const char v = a.peek_value();
    if (v != 'n')
        a.invalid_type("unit");
    ++p_;
    a.ident("ull");
    if (!a.ws())
        a.fail(msg::eof_object);
    if (*p_ != '}')
        a.fail(msg::expected_value);
    ++p_;
    a.leave();
    return idx;
}

Value TextReader::read_value(bool keep_duplicates) {
    return TextReaderAccess{*this}.value(keep_duplicates);
}

void TextReader::skip_value() {
    TextReaderAccess a{*this};
    // Open containers as a stack of bytes; no recursion.
    std::string frames;
    for (;;) {
        const char c = a.peek_value();
        bool opened = false;
        switch (c) {
        case 'n':
            ++p_;
            a.ident("ull");
            break;
        case 't':
            ++p_;
            a.ident("rue");
            break;
        case 'f':
            ++p_;
            a.ident("alse");
            break;
        case '"':
            ++p_;
            a.skip_string();
            break;
        case '[':
        case '{':
            // Skipped containers count towards the nesting limit like read ones, so that a
            // text reads the same way whether a member is skipped or parsed.
            a.enter();
            ++p_;
            frames.push_back(c);
            opened = true;
            break;
        default:
            if (c == '-' || is_digit(c)) {
                a.skip_number();
                break;
            }
            a.fail_peek(msg::expected_value);
        }
        if (frames.empty())
            return;
        bool accept_comma = !opened;
        // Close every container that ends here; stop before the next value.
        for (;;) {
            const char frame = frames.back();
            if (!a.ws())
                a.fail_peek(frame == '[' ? msg::eof_list : msg::eof_object);
            const char n = *p_;
            if (n == ',' && accept_comma) {
                ++p_;
                break;
            }
            if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
                ++p_;
                a.leave();
                frames.pop_back();
                if (frames.empty())
                    return;
                accept_comma = true;
                continue;
            }
            if (accept_comma)
                a.fail_peek(frame == '[' ? msg::expected_list_comma : msg::expected_object_comma);
            break;
        }
        if (frames.back() == '{') {
            if (!a.ws())
                a.fail_peek(msg::eof_object);
            if (*p_ != '"')
                a.fail_peek(msg::key_must_be_string);
            ++p_;
            a.skip_string();
            if (!a.ws())
                a.fail_peek(msg::eof_object);
            if (*p_ != ':')
                a.fail_peek(msg::expected_colon);
            ++p_;
        }
    }
}

void TextReader::begin_array(std::string_view expect) {
    TextReaderAccess a{*this};
    if (a.peek_value() != '[')
        a.invalid_type(expect);
    a.enter();
    ++p_;
    first_ = true;
}

bool TextReader::next_element() {
    TextReaderAccess a{*this};
    if (!a.ws())
        a.fail_peek(msg::eof_list);
    char c = *p_;
    if (c == ']')
        return false;
    if (first_) {
        first_ = false;
    } else {
        if (c != ',')
            a.fail_peek(msg::expected_list_comma);
        ++p_;
        if (!a.ws())
            a.fail_peek(msg::eof_value);
        c = *p_;
    }
    if (c == ']')
        a.fail_peek(msg::trailing_comma);
    return true;
}

void TextReader::end_array() {
    TextReaderAccess a{*this};
    if (!a.ws())
        a.fail_peek(msg::eof_list);
    const char c = *p_;
    if (c == ']') {
        ++p_;
        a.leave();
        first_ = false;
        return;
    }
    if (c == ',') {
        ++p_;
        if (a.ws() && *p_ == ']')
            a.fail_peek(msg::trailing_comma);
    }
    a.fail_peek(msg::trailing_characters);
}

void TextReader::begin_object(std::string_view expect) {
    TextReaderAccess a{*this};
    if (a.peek_value() != '{')
        a.invalid_type(expect);
    a.enter();
    ++p_;
    first_ = true;
}

bool TextReader::next_key_raw(std::string_view& key) {
    TextReaderAccess a{*this};
    if (!a.ws())
        a.fail_peek(msg::eof_object);
    char c = *p_;
    if (c == '}')
        return false;
    if (first_) {
        first_ = false;
    } else {
        if (c != ',')
            a.fail_peek(msg::expected_object_comma);
        ++p_;
        if (!a.ws())
            a.fail_peek(msg::eof_value);
        c = *p_;
    }
    if (c == '"') {
        ++p_;
        key = a.string();
        return true;
    }
    if (c == '}')
        a.fail_peek(msg::trailing_comma);
    a.fail_peek(msg::key_must_be_string);
}

void TextReader::colon() {
    TextReaderAccess a{*this};
    if (!a.ws())
        a.fail_peek(msg::eof_object);
    if (*p_ != ':')
        a.fail_peek(msg::expected_colon);
    ++p_;
}

bool TextReader::object_starts_with_key(std::string_view key) {
    TextReaderAccess a{*this};
    if (!a.ws() || *p_ != '{')
        return false;
    const char* q = p_ + 1;
    while (q < end_ && is_blank(*q))
        ++q;
    if (q == end_ || *q != '"')
        return false;
    ++q;
    const auto left = static_cast<std::size_t>(end_ - q);
    return left > key.size() && std::memcmp(q, key.data(), key.size()) == 0 && q[key.size()] == '"';
}

bool TextReader::next_key(std::string_view& key) {
    if (!next_key_raw(key))
        return false;
    colon();
    return true;
}

void TextReader::end_object() {
    TextReaderAccess a{*this};
    if (!a.ws())
        a.fail_peek(msg::eof_object);
    const char c = *p_;
    if (c == '}') {
        ++p_;
        a.leave();
        first_ = false;
        return;
    }
    a.fail_peek(c == ',' ? msg::trailing_comma : msg::trailing_characters);
}

Shape TextReader::begin_record(std::string_view expect, bool positional) {
    TextReaderAccess a{*this};
    const char c = a.peek_value();
    if (c == '{') {
        a.enter();
        ++p_;
        first_ = true;
        return Shape::Object;
    }
    if (c == '[' && positional) {
        a.enter();
        ++p_;
        first_ = true;
        return Shape::Array;
    }
    a.invalid_type(expect);
}

void TextReader::finish() {
    TextReaderAccess a{*this};
    if (a.ws())
        a.fail_peek(msg::trailing_characters);
}

void TextReader::settle(detail::Failure& f, char close) {
    TextReaderAccess a{*this};
    if (a.ws()) {
        if (*p_ == close) {
            ++p_;
        } else if (close == ']' && *p_ == ',') {
            ++p_;
            a.ws();
        }
    }
    place(f);
}

void TextReader::fail_here(std::string message) {
    TextReaderAccess{*this}.fail_data_here(std::move(message));
}

void TextReader::place(detail::Failure& f) {
    TextReaderAccess{*this}.place_at(f.error, p_);
    f.positioned = true;
}

} // namespace kx_model::json
