#include "kx_model/timeframe.hpp"

#include <limits>
#include <ostream>

#include "kx_model/text.hpp"

namespace kx_model {

std::string_view as_str(CustomTimeframeUnit unit) noexcept {
    switch (unit) {
    case CustomTimeframeUnit::Second:
        return "s";
    case CustomTimeframeUnit::Minute:
        return "m";
    case CustomTimeframeUnit::Hour:
        return "h";
    case CustomTimeframeUnit::Day:
        return "d";
    case CustomTimeframeUnit::Week:
        return "w";
    case CustomTimeframeUnit::Month:
        return "M";
    }
    return "";
}

std::string_view debug_name(CustomTimeframeUnit unit) noexcept {
    switch (unit) {
    case CustomTimeframeUnit::Second:
        return "Second";
    case CustomTimeframeUnit::Minute:
        return "Minute";
    case CustomTimeframeUnit::Hour:
        return "Hour";
    case CustomTimeframeUnit::Day:
        return "Day";
    case CustomTimeframeUnit::Week:
        return "Week";
    case CustomTimeframeUnit::Month:
        return "Month";
    }
    return "";
}

std::int64_t unit_ms(CustomTimeframeUnit unit) noexcept {
    switch (unit) {
    case CustomTimeframeUnit::Second:
        return 1000;
    case CustomTimeframeUnit::Minute:
        return 60'000;
    case CustomTimeframeUnit::Hour:
        return 3'600'000;
    case CustomTimeframeUnit::Day:
        return 86'400'000;
    case CustomTimeframeUnit::Week:
        return 604'800'000;
    case CustomTimeframeUnit::Month:
        return 2'592'000'000;
    }
    return 0;
}

std::optional<Timeframe> Timeframe::from_parts(std::uint32_t count, CustomTimeframeUnit unit) noexcept {
    using U = CustomTimeframeUnit;
    if (count < 1 || count > 999) {
        return std::nullopt;
    }
    switch (unit) {
    case U::Second:
        if (count == 1) {
            return S1;
        }
        if (count == 60) {
            return M1;
        }
        break;
    case U::Minute:
        switch (count) {
        case 1:
            return M1;
        case 3:
            return M3;
        case 5:
            return M5;
        case 15:
            return M15;
        case 30:
            return M30;
        case 60:
            return H1;
        case 120:
            return H2;
        case 240:
            return H4;
        default:
            if (count % 60 == 0) {
                return custom(count / 60, U::Hour);
            }
        }
        break;
    case U::Hour:
        switch (count) {
        case 1:
            return H1;
        case 2:
            return H2;
        case 4:
            return H4;
        case 24:
            return D1;
        default:
            break;
        }
        break;
    case U::Day:
        if (count == 1) {
            return D1;
        }
        if (count == 7) {
            return W1;
        }
        break;
    case U::Week:
        if (count == 1) {
            return W1;
        }
        break;
    case U::Month:
        if (count == 1) {
            return Mo1;
        }
        break;
    }
    return custom(count, unit);
}

namespace {

bool ascii_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

std::optional<CustomTimeframeUnit> parse_unit(std::string_view u) noexcept {
    using U = CustomTimeframeUnit;
    if (u.size() == 1) {
        switch (u[0]) {
        case 's':
        case 'S':
            return U::Second;
        case 'm':
            return U::Minute;
        case 'M':
            return U::Month;
        case 'h':
        case 'H':
            return U::Hour;
        case 'd':
        case 'D':
            return U::Day;
        case 'w':
        case 'W':
            return U::Week;
        default:
            return std::nullopt;
        }
    }
    if (u == "mo" || u == "MO") {
        return U::Month;
    }
    return std::nullopt;
}

// Strips white space; pure ASCII ends take the fast path.
std::string_view strip(std::string_view text) noexcept {
    if (text.empty()) {
        return text;
    }
    if (static_cast<unsigned char>(text.front()) >= 0x80 || static_cast<unsigned char>(text.back()) >= 0x80) {
        return trim_unicode_space(text);
    }
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && ascii_space(text[b])) {
        ++b;
    }
    while (e > b && ascii_space(text[e - 1])) {
        --e;
    }
    const std::string_view inner = text.substr(b, e - b);
    if (!inner.empty() && (static_cast<unsigned char>(inner.front()) >= 0x80 ||
                           static_cast<unsigned char>(inner.back()) >= 0x80)) {
        return trim_unicode_space(inner);
    }
    return inner;
}

} // namespace

tl::expected<Timeframe, ModelError> Timeframe::from_str(std::string_view text) {
    const std::string_view s = strip(text);
    std::size_t digits = 0;
    while (digits < s.size() && ascii_digit(s[digits])) {
        ++digits;
    }
    if (s.size() >= 2 && digits > 0 && digits < s.size()) {
        std::size_t first = 0;
        while (first + 1 < digits && s[first] == '0') {
            ++first;
        }
        // At most ten significant digits can fit in 32 bits.
        if (digits - first <= 10) {
            std::uint64_t value = 0;
            for (std::size_t i = first; i < digits; ++i) {
                value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
            }
            if (value <= std::numeric_limits<std::uint32_t>::max()) {
                if (const auto unit = parse_unit(s.substr(digits))) {
                    if (const auto tf = from_parts(static_cast<std::uint32_t>(value), *unit)) {
                        return *tf;
                    }
                }
            }
        }
    }
    return tl::unexpected(ModelError::invalid_timeframe(utf8_lossy(text)));
}

std::string_view Timeframe::fixed_str() const noexcept {
    switch (kind_) {
    case Kind::S1:
        return "1s";
    case Kind::M1:
        return "1m";
    case Kind::M3:
        return "3m";
    case Kind::M5:
        return "5m";
    case Kind::M15:
        return "15m";
    case Kind::M30:
        return "30m";
    case Kind::H1:
        return "1h";
    case Kind::H2:
        return "2h";
    case Kind::H4:
        return "4h";
    case Kind::D1:
        return "1d";
    case Kind::W1:
        return "1w";
    case Kind::Mo1:
        return "1M";
    case Kind::Custom:
        return {};
    }
    return {};
}

std::string Timeframe::as_str() const {
    if (kind_ != Kind::Custom) {
        return std::string(fixed_str());
    }
    std::string out = std::to_string(count_);
    out += kx_model::as_str(unit_);
    return out;
}

std::int64_t Timeframe::duration_ms() const noexcept {
    switch (kind_) {
    case Kind::S1:
        return 1000;
    case Kind::M1:
        return 60'000;
    case Kind::M3:
        return 180'000;
    case Kind::M5:
        return 300'000;
    case Kind::M15:
        return 900'000;
    case Kind::M30:
        return 1'800'000;
    case Kind::H1:
        return 3'600'000;
    case Kind::H2:
        return 7'200'000;
    case Kind::H4:
        return 14'400'000;
    case Kind::D1:
        return 86'400'000;
    case Kind::W1:
        return 604'800'000;
    case Kind::Mo1:
        return 2'592'000'000;
    case Kind::Custom:
        break;
    }
    std::int64_t out = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(count_), unit_ms(unit_), &out)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

std::string Timeframe::debug() const {
    switch (kind_) {
    case Kind::S1:
        return "S1";
    case Kind::M1:
        return "M1";
    case Kind::M3:
        return "M3";
    case Kind::M5:
        return "M5";
    case Kind::M15:
        return "M15";
    case Kind::M30:
        return "M30";
    case Kind::H1:
        return "H1";
    case Kind::H2:
        return "H2";
    case Kind::H4:
        return "H4";
    case Kind::D1:
        return "D1";
    case Kind::W1:
        return "W1";
    case Kind::Mo1:
        return "Mo1";
    case Kind::Custom:
        break;
    }
    return fmt::format("Custom({}, {})", count_, debug_name(unit_));
}

std::ostream& operator<<(std::ostream& os, CustomTimeframeUnit unit) {
    return os << as_str(unit);
}

std::ostream& operator<<(std::ostream& os, Timeframe tf) {
    return os << tf.as_str();
}

std::string to_string(Timeframe tf) {
    return tf.as_str();
}

} // namespace kx_model
