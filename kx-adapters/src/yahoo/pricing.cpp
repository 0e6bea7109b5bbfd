// The streamer's pricing message: Base64 text, protobuf fields, and the quote made of it.
#include "kx_adapters/yahoo/pricing.hpp"

#include "text.hpp"

#include "kx_math/session.hpp"
#include "kx_model/base64.hpp"
#include "kx_model/decimal.hpp"
#include "kx_model/json_value.hpp"
#include "kx_model/model_error.hpp"
#include "kx_model/text.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace kx_adapters::yahoo {

using kx_model::SessionKind;

namespace {

// Protobuf wire types.
constexpr std::uint64_t kVarint = 0;
// Fields of this type are not used by the decoder; it steps over their eight bytes.
constexpr std::uint64_t kFixed64 = 1;
constexpr std::uint64_t kLengthDelimited = 2;
constexpr std::uint64_t kFixed32 = 5;

// Below this a time field is no time; up to the second bound it counts seconds.
constexpr std::int64_t kSmallestTime = 1'000'000'000;
// Ten billion seconds lies past the year 2286, while ten billion milliseconds is still April 1970,
// so a present-day time in either unit falls clearly on one side of this bound.
constexpr std::int64_t kLargestSeconds = 10'000'000'000;

// Skips `n` bytes; false when they pass the end (no `pos + n` that could overflow).
bool skip(std::string_view buf, std::size_t& pos, std::uint64_t n) {
    // The subtraction needs pos <= buf.size(), or it would wrap to a huge remainder. The decoder
    // keeps that true by moving pos through checked steps.
    if (n > buf.size() - pos)
        return false;
    pos += static_cast<std::size_t>(n);
    return true;
}

// The stored value of a time field: the raw varint when it reads as a plain positive time
// that its zigzag form would turn small or negative, else the zigzag form.
std::int64_t time_value(std::uint64_t raw) {
    // Zigzag decoding: an even raw value is its half, an odd one is negative. For raw 3 the mask
    // is all ones, so 1 becomes -2; for raw 3'400'000'000 the mask is zero and the result is
    // 1'700'000'000.
    const auto z = static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
    // A plain 1'700'000'000 would decode to 850'000'000, which is below the smallest time, so the
    // raw number is kept. An odd plain value would come out negative and is kept the same way.
    if (z <= kSmallestTime && raw > static_cast<std::uint64_t>(kSmallestTime))
        return static_cast<std::int64_t>(raw);
    return z;
}

// Brings a stored time to milliseconds: 1'700'000'000 becomes 1'700'000'000'000, and a value
// already that large is returned unchanged. A missing, small or negative one is replaced by
// now_ms, so the decoded tick gets a time whenever now_ms is one.
std::int64_t time_ms(std::optional<std::int64_t> stored, std::int64_t now_ms) {
    if (!stored || *stored <= kSmallestTime)
        return now_ms;
    if (*stored <= kLargestSeconds)
        return *stored * 1000;
    return *stored;
}

// Trusts the message's own session code from 0 to 4 and falls back on classifying the tick's time
// when the code is absent or larger.
SessionKind session_of(const YahooPricingTick& t) {
    const auto classified = [&] {
        // A lunch break is folded into Overnight, so callers of this function never have to handle
        // that kind.
        const SessionKind k = kx_math::classify_session(kx_model::Market::Us, t.time);
        return k == SessionKind::LunchBreak ? SessionKind::Overnight : k;
    };
    if (t.market_hours && *t.market_hours <= 4) {
        switch (*t.market_hours) {
        case 0:
            return SessionKind::Pre;
        case 1:
            return SessionKind::Regular;
        case 2:
            // Code 2 means Post unless the tick's time itself falls overnight. The time is
            // consulted only when positive, since zero or less carries no information.
            return t.time > 0 && classified() == SessionKind::Overnight ? SessionKind::Overnight
                                                                        : SessionKind::Post;
        // Reached by codes 3 and 4 alone, because of the bound tested above.
        default:
            return SessionKind::Overnight;
        }
    }
    return classified();
}

// Works the previous close back from the price. With price 105 and change 5 it is 100; without a
// usable change, a change of 5 percent gives 105 / 1.05, again 100. An absolute change that would
// leave a close of zero or less is passed over in favour of the percentage.
std::optional<double> previous_close(const YahooPricingTick& t) {
    if (t.change && std::isfinite(*t.change)) {
        const double p = t.price - *t.change;
        if (std::isfinite(p) && p > 0.0)
            return p;
    }
    if (t.change_percent && std::isfinite(*t.change_percent)) {
        // The lower limit keeps the divisor away from zero and from negative values: a change of
        // -100 percent gives 0 and so yields no close.
        const double x = *t.change_percent / 100.0 + 1.0;
        if (x > 0.01)
            return t.price / x;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> yahoo_frame_bytes(std::string_view text) {
    return kx_model::base64_decode(text);
}

// Reads seven bits per byte, lowest group first, until a byte has its top bit clear: 0xAC 0x02 is
// 44 + (2 << 7) = 300. On failure pos may already have moved past the bytes read, so a caller
// cannot retry from it.
std::optional<std::uint64_t> read_varint(std::string_view buf, std::size_t& pos) {
    if (pos >= buf.size())
        return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= buf.size())
            return std::nullopt;
        const auto b = static_cast<std::uint8_t>(buf[pos++]);
        if (i == 9) {
            // The tenth byte holds bit 63 only, and ends the varint.
            if (b & 0x80)
                return std::nullopt;
            return value | (static_cast<std::uint64_t>(b & 1) << 63);
        }
        value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80))
            return value;
    }
    return std::nullopt;
}

// Goes through decimal text because widening a single directly exposes its rounding: the single
// nearest 0.1 would become 0.10000000149011612, while the text route gives 0.1. When fewer than
// four bytes remain, pos is left where it was.
std::optional<double> read_f32_le(std::string_view buf, std::size_t& pos) {
    if (pos > buf.size() || buf.size() - pos < 4)
        return std::nullopt;
    std::uint32_t bits = 0;
    // Starting from the last byte puts it in the top bits whatever the host's byte order: 00 00 80
    // 3F becomes 0x3F800000, which is 1.0.
    for (int i = 3; i >= 0; --i)
        bits = (bits << 8) | static_cast<std::uint8_t>(buf[pos + static_cast<std::size_t>(i)]);
    pos += 4;
    const float f = std::bit_cast<float>(bits);
    // NaN and the infinities bypass the decimal step and are returned as they are, so users of the
    // value must test for them.
    if (!std::isfinite(f))
        return static_cast<double>(f);
    // The shortest decimal that reads back as the same single, read as a double.
    return kx_model::read_decimal(kx_model::json::format_f32(f)).value_or(static_cast<double>(f));
}

// Walks the message field by field. A repeated field overwrites the earlier value, unknown fields
// are stepped over by wire type, and a broken key, varint or length discards the whole message.
std::optional<YahooPricingTick> decode_yahoo_pricing_bytes(std::string_view buf, std::int64_t now_ms) {
    if (buf.empty())
        return std::nullopt;
    YahooPricingTick t;
    std::optional<double> price;
    std::optional<std::int64_t> time;
    std::size_t pos = 0;
    while (pos < buf.size()) {
        auto key = read_varint(buf, pos);
        if (!key)
            return std::nullopt;
        // The key packs both parts: 0x15 is 21, which is field 2 with wire type 5, the price.
        const std::uint64_t field = *key >> 3;
        const std::uint64_t wire = *key & 7;
        if (wire == kVarint) {
            auto v = read_varint(buf, pos);
            if (!v)
                return std::nullopt;
            // Field 9 is zigzag as well: an even value is halved into the volume, while an odd one
            // is negative and leaves the volume as it was. Field 7 keeps its low 32 bits.
            if (field == 3)
                time = time_value(*v);
            else if (field == 7)
                t.market_hours = static_cast<std::uint32_t>(*v & 0xffff'ffffu);
            else if (field == 9 && (*v & 1) == 0)
                t.day_volume = static_cast<double>(*v / 2);
        } else if (wire == kFixed32) {
            if (field == 2 || field == 8 || field == 12) {
                // A short read leaves the value absent; the bytes left are read as a key.
                auto v = read_f32_le(buf, pos);
                if (!v)
                    continue;
                (field == 2 ? price : field == 8 ? t.change_percent : t.change) = *v;
            } else if (!skip(buf, pos, 4)) {
                return std::nullopt;
            }
        } else if (wire == kFixed64) {
            if (!skip(buf, pos, 8))
                return std::nullopt;
        } else if (wire == kLengthDelimited) {
            auto len = read_varint(buf, pos);
            // Checking the length against the bytes left, before any cast or addition, keeps both
            // the substr and the later advance of pos inside the buffer.
            if (!len || *len > buf.size() - pos)
                return std::nullopt;
            if (field == 1) {
                const std::string_view raw = buf.substr(pos, static_cast<std::size_t>(*len));
                // Invalid UTF-8 empties the id, even one set by an earlier field 1, and an empty
                // id fails the final check.
                t.id = kx_model::is_valid_utf8(raw) ? ascii_upper(kx_model::trim_unicode_space(raw))
                                                    : std::string();
            }
            pos += static_cast<std::size_t>(*len);
        } else {
            return std::nullopt; // groups (3, 4) and the unused types 6 and 7
        }
    }
    // An id and a positive, finite price are the minimum for a tick; the other fields may be
    // missing.
    if (t.id.empty() || !price || !std::isfinite(*price) || *price <= 0.0)
        return std::nullopt;
    t.price = *price;
    t.time = time_ms(time, now_ms);
    return t;
}

std::optional<kx_model::QuoteSnapshot> YahooPricingTick::to_quote_snapshot(const kx_model::SymbolId& symbol,
                                                                           std::int64_t received_at) const {
    // The tick is a plain record that can be filled without the decoder, so its price is tested
    // again here.
    if (!std::isfinite(price) || price <= 0.0)
        return std::nullopt;
    kx_model::QuoteSnapshot q;
    q.symbol = symbol;
    q.last = price;
    const SessionKind session = session_of(*this);
    q.facts.session = session;
    const auto basis = kx_model::QuoteBasis::make(previous_close(*this), std::nullopt);
    // In the regular session the derived close is the base of the day's change. In the others it
    // serves as the regular close that extended trading is measured from, and change_pct stays
    // unset.
    if (session == SessionKind::Regular) {
        q.facts.day_base = basis;
        if (change_percent && std::isfinite(*change_percent))
            q.change_pct = change_percent;
    } else {
        q.facts.regular = basis;
        q.facts.extended_base = basis;
    }
    q.volume = day_volume;
    if (time > 0)
        q.ts = time;
    q.received_at = received_at;
    q.source = kx_model::QuoteSource::Ticker;
    return q;
}

} // namespace kx_adapters::yahoo
