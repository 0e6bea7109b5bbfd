#include "zone_table.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace kx_math::detail {
namespace {

constexpr std::int64_t kRuleYears = 401; // years unrolled from the standing rule
// The years the bucket fast path covers.
constexpr std::int64_t kBucketsFromYear = 1900;
constexpr std::int64_t kBucketsUntilYear = 2200;

bool is_leap(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || floor_mod(y, 400) == 0;
}

std::int64_t days_in_month(std::int64_t y, int m) noexcept {
    return m == 12 ? 31
                   : days_from_civil(y, static_cast<unsigned>(m + 1), 1) -
                         days_from_civil(y, static_cast<unsigned>(m), 1);
}

// The local day (since 1970-01-01) of a rule date in `year`.
std::int64_t rule_day(const PosixTzRule::Date& d, std::int64_t year) noexcept {
    const std::int64_t jan1 = days_from_civil(year, 1, 1);
    switch (d.kind) {
    case 'J':
        return jan1 + d.day - 1 + ((is_leap(year) && d.day >= 60) ? 1 : 0);
    case 'N':
        return jan1 + d.day;
    default: {
        const std::int64_t first = days_from_civil(year, static_cast<unsigned>(d.month), 1);
        const std::int64_t first_weekday = floor_mod(first + 4, 7); // 1970-01-01 was a Thursday
        std::int64_t day = first + floor_mod(d.weekday - first_weekday, 7) + 7 * (d.week - 1);
        const std::int64_t month_end = first + days_in_month(year, d.month);
        while (day >= month_end) {
            day -= 7;
        }
        return day;
    }
    }
}

class TzTextParser {
public:
    explicit TzTextParser(std::string_view text) : s_(text) {}

    std::optional<PosixTzRule> parse() {
        PosixTzRule rule;
        std::int32_t west = 0;
        if (!name() || !hms(west, 24)) {
            return std::nullopt;
        }
        rule.std_offset = -west;
        if (done()) {
            return rule;
        }
        if (!name()) {
            return std::nullopt;
        }
        rule.has_dst = true;
        rule.dst_offset = rule.std_offset + 3600;
        if (!done() && peek() != ',') {
            if (!hms(west, 24)) {
                return std::nullopt;
            }
            rule.dst_offset = -west;
        }
        if (done()) {
            // No rule given: the traditional US default.
            rule.start = {'M', 3, 2, 0, 0, 7200};
            rule.end = {'M', 11, 1, 0, 0, 7200};
            return rule;
        }
        if (!take(',') || !date(rule.start) || !take(',') || !date(rule.end) || !done()) {
            return std::nullopt;
        }
        return rule;
    }

private:
    bool done() const noexcept { return pos_ >= s_.size(); }
    char peek() const noexcept { return done() ? '\0' : s_[pos_]; }
    bool take(char c) noexcept {
        if (peek() != c) {
            return false;
        }
        ++pos_;
        return true;
    }
    static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
    static bool is_alpha(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

    bool name() {
        if (take('<')) {
            const std::size_t close = s_.find('>', pos_);
            if (close == std::string_view::npos || close - pos_ < 3) {
                return false;
            }
            pos_ = close + 1;
            return true;
        }
        const std::size_t from = pos_;
        while (!done() && is_alpha(peek())) {
            ++pos_;
        }
        return pos_ - from >= 3;
    }

    bool number(int& out, int max) {
        if (!is_digit(peek())) {
            return false;
        }
        out = 0;
        while (is_digit(peek())) {
            out = out * 10 + (s_[pos_++] - '0');
            if (out > max) {
                return false;
            }
        }
        return true;
    }

    // [+-]hh[:mm[:ss]] in seconds.
    bool hms(std::int32_t& out, int max_hours) {
        int sign = 1;
        if (take('-')) {
            sign = -1;
        } else {
            take('+');
        }
        int h = 0;
        int m = 0;
        int sec = 0;
        if (!number(h, max_hours)) {
            return false;
        }
        if (take(':') && (!number(m, 59) || (take(':') && !number(sec, 59)))) {
            return false;
        }
        out = sign * (h * 3600 + m * 60 + sec);
        return true;
    }

    bool date(PosixTzRule::Date& d) {
        if (take('M')) {
            d.kind = 'M';
            if (!number(d.month, 12) || d.month < 1 || !take('.') || !number(d.week, 5) || d.week < 1 ||
                !take('.') || !number(d.weekday, 6)) {
                return false;
            }
        } else if (take('J')) {
            d.kind = 'J';
            if (!number(d.day, 365) || d.day < 1) {
                return false;
            }
        } else {
            d.kind = 'N';
            if (!number(d.day, 365)) {
                return false;
            }
        }
        d.time = 7200;
        return !take('/') || hms(d.time, 167);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// The parts of a zone file (RFC 8536, version 2 or later) the table is built from.
struct ZoneFile {
    std::vector<std::int64_t> transitions; // UTC seconds, ascending
    std::vector<std::uint8_t> types;       // the local time type from each transition on
    std::vector<std::int32_t> offsets;     // UTC offset of each local time type
    std::string footer;                    // the POSIX TZ text of the standing rule
};

class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : b_(bytes) {}
    bool skip(std::size_t n) noexcept {
        if (b_.size() - pos_ < n) {
            return false;
        }
        pos_ += n;
        return true;
    }
    std::optional<std::uint64_t> big_endian(std::size_t width) noexcept {
        if (b_.size() - pos_ < width) {
            return std::nullopt;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            v = (v << 8) | static_cast<unsigned char>(b_[pos_++]);
        }
        return v;
    }
    std::string_view rest() const noexcept { return b_.substr(pos_); }

private:
    std::string_view b_;
    std::size_t pos_ = 0;
};

struct TzifCounts {
    std::uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

std::optional<TzifCounts> tzif_header(ByteReader& in, char& version) {
    const std::string_view head = in.rest();
    if (head.size() < 44 || head.substr(0, 4) != "TZif") {
        return std::nullopt;
    }
    version = head[4];
    in.skip(20);
    TzifCounts c;
    for (std::uint64_t* field : {&c.isut, &c.isstd, &c.leap, &c.time, &c.type, &c.chars}) {
        *field = *in.big_endian(4);
    }
    if (c.type == 0 || c.type > 256 || c.time > 1'000'000) {
        return std::nullopt;
    }
    return c;
}

std::optional<ZoneFile> parse_zone_file(std::string_view bytes) {
    ByteReader in(bytes);
    char version = 0;
    auto v1 = tzif_header(in, version);
    if (!v1 || version < '2') {
        return std::nullopt;
    }
    // The version 1 block (32-bit times) is skipped for the second header's 64-bit data.
    if (!in.skip(v1->time * 5 + v1->type * 6 + v1->chars + v1->leap * 8 + v1->isstd + v1->isut)) {
        return std::nullopt;
    }
    auto c = tzif_header(in, version);
    if (!c) {
        return std::nullopt;
    }
    ZoneFile z;
    for (std::uint64_t i = 0; i < c->time; ++i) {
        const auto t = in.big_endian(8);
        if (!t) {
            return std::nullopt;
        }
        z.transitions.push_back(static_cast<std::int64_t>(*t));
    }
    for (std::uint64_t i = 0; i < c->time; ++i) {
        const auto type = in.big_endian(1);
        if (!type || *type >= c->type) {
            return std::nullopt;
        }
        z.types.push_back(static_cast<std::uint8_t>(*type));
    }
    for (std::uint64_t i = 0; i < c->type; ++i) {
        const auto offset = in.big_endian(4);
        if (!offset || !in.skip(2)) {
            return std::nullopt;
        }
        z.offsets.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*offset)));
    }
    if (!in.skip(c->chars + c->leap * 12 + c->isstd + c->isut) ||
        !std::is_sorted(z.transitions.begin(), z.transitions.end())) {
        return std::nullopt;
    }
    const std::string_view rest = in.rest();
    if (rest.size() >= 2 && rest.front() == '\n') {
        const std::size_t close = rest.find('\n', 1);
        if (close != std::string_view::npos) {
            z.footer = std::string(rest.substr(1, close - 1));
        }
    }
    return z;
}

std::optional<ZoneFile> read_zone_file(std::string_view name, const std::filesystem::path& folder) {
    // Only plain zone names ("Region/City") are looked up, never a path of their own.
    if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
        return std::nullopt;
    }
    std::ifstream in(folder / std::string(name), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parse_zone_file(bytes);
}

} // namespace

std::int64_t PosixTzRule::dst_start_utc(std::int64_t year) const noexcept {
    return rule_day(start, year) * kSecondsPerDay + start.time - std_offset;
}

std::int64_t PosixTzRule::dst_end_utc(std::int64_t year) const noexcept {
    return rule_day(end, year) * kSecondsPerDay + end.time - dst_offset;
}

std::optional<PosixTzRule> parse_posix_tz(std::string_view text) {
    return TzTextParser(text).parse();
}

// Any failure, in finding the zone, reading its data or allocating, gives the empty table: the
// callers run in noexcept code.
ZoneTable ZoneTable::load(std::string_view name, const std::filesystem::path& folder) try {
    ZoneTable table;
    const auto file = read_zone_file(name, folder);
    if (!file) {
        return table;
    }
    auto add = [&table](std::int64_t start, std::int32_t offset) {
        if (table.offsets_.empty() || table.offsets_.back() != offset) {
            table.starts_.push_back(start);
            table.offsets_.push_back(offset);
        }
    };
    // Before the first transition the first local time type holds.
    add(INT64_MIN, file->offsets.front());
    std::int64_t last_transition = INT64_MIN;
    for (std::size_t i = 0; i < file->transitions.size(); ++i) {
        last_transition = file->transitions[i];
        add(last_transition, file->offsets[file->types[i]]);
    }

    const auto rule = parse_posix_tz(file->footer);
    if (!rule || !rule->has_dst || last_transition == INT64_MIN) {
        table.build_buckets();
        return table;
    }
    const std::int64_t last_year = year_from_days(floor_div(last_transition, kSecondsPerDay));
    std::vector<std::pair<std::int64_t, std::int32_t>> unrolled;
    for (std::int64_t y = last_year; y <= last_year + kRuleYears; ++y) {
        unrolled.emplace_back(rule->dst_start_utc(y), rule->dst_offset);
        unrolled.emplace_back(rule->dst_end_utc(y), rule->std_offset);
    }
    std::sort(unrolled.begin(), unrolled.end());
    for (const auto& [start, offset] : unrolled) {
        if (start > last_transition) {
            add(start, offset);
        }
    }
    table.fold_base_ = days_from_civil(last_year + 1, 1, 1) * kSecondsPerDay;
    table.fold_from_ = table.fold_base_ + kSecondsPer400Years;
    table.build_buckets();
    return table;
} catch (const std::exception&) {
    return ZoneTable{};
}

void ZoneTable::build_buckets() {
    constexpr std::int64_t width = std::int64_t{1} << kBucketShift;
    buckets_from_ = days_from_civil(kBucketsFromYear, 1, 1) * kSecondsPerDay;
    const std::int64_t count =
        (days_from_civil(kBucketsUntilYear, 1, 1) * kSecondsPerDay - buckets_from_) / width;
    buckets_until_ = buckets_from_ + count * width;
    buckets_.assign(static_cast<std::size_t>(count), Bucket{});
    for (std::int64_t b = 0; b < count; ++b) {
        const std::int64_t start = buckets_from_ + b * width;
        Bucket& bucket = buckets_[static_cast<std::size_t>(b)];
        bucket.before = bucket.after = search(start);
        auto it = std::upper_bound(starts_.begin(), starts_.end(), start);
        if (it != starts_.end() && *it < start + width) {
            bucket.change = *it;
            bucket.after = offsets_[static_cast<std::size_t>(it - starts_.begin())];
            if (std::next(it) != starts_.end() && *std::next(it) < start + width) {
                bucket.change = INT64_MIN;
            }
        }
    }
}

std::int32_t ZoneTable::offset_at(std::int64_t utc_seconds) const noexcept {
    if (utc_seconds >= buckets_from_ && utc_seconds < buckets_until_) {
        const Bucket& b = buckets_[static_cast<std::size_t>((utc_seconds - buckets_from_) >> kBucketShift)];
        if (b.change != INT64_MIN) {
            return utc_seconds < b.change ? b.before : b.after;
        }
    }
    return search(utc_seconds);
}

ZoneTable::OffsetSpan ZoneTable::offset_span(std::int64_t utc_seconds) const noexcept {
    if (utc_seconds >= buckets_from_ && utc_seconds < buckets_until_) {
        const std::int64_t index = (utc_seconds - buckets_from_) >> kBucketShift;
        const Bucket& b = buckets_[static_cast<std::size_t>(index)];
        const std::int64_t end = buckets_from_ + ((index + 1) << kBucketShift);
        if (b.change != INT64_MIN) {
            return utc_seconds < b.change ? OffsetSpan{b.before, std::min(b.change, end)}
                                          : OffsetSpan{b.after, end};
        }
    }
    return {search(utc_seconds), utc_seconds + 1};
}

std::int32_t ZoneTable::search(std::int64_t utc_seconds) const noexcept {
    if (utc_seconds >= fold_from_) {
        utc_seconds = fold_base_ + floor_mod(utc_seconds - fold_base_, kSecondsPer400Years);
    }
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), utc_seconds);
    return offsets_[static_cast<std::size_t>(it - starts_.begin()) - 1];
}

} // namespace kx_math::detail
