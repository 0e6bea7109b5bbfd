#pragma once
// Helpers shared by the Eastmoney China tests: Shanghai wall times, provider rows and the
// hand-written daily history of a stock with a dividend and a split.

#include "kx_model/symbol.hpp"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace em_test {

// UTC ms of a Shanghai wall-clock time.
inline std::int64_t sh(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    // Qualified names: a header may meet any test file's own `minutes` in a unity batch.
    namespace chr = std::chrono;
    const auto local =
        date::local_days{date::year{y} / m / d} + chr::hours{h} + chr::minutes{mi} + chr::seconds{s};
    const auto utc = date::locate_zone("Asia/Shanghai")->to_sys(local, date::choose::earliest);
    return chr::duration_cast<chr::milliseconds>(utc.time_since_epoch()).count();
}

inline kx_model::SymbolId cn(const char* exchange, const char* code) {
    return kx_model::SymbolId::make(kx_model::Market::Cn, exchange, code).value();
}
inline kx_model::SymbolId moutai() {
    return cn("SSE", "600519");
}

// One provider row, prices in cents.
struct Cents {
    long open, close, high, low;
};
inline std::string row(const std::string& stamp, Cents c, long volume) {
    return fmt::format("{},{}.{:02},{}.{:02},{}.{:02},{}.{:02},{},{}.0", stamp, c.open / 100, c.open % 100,
                       c.close / 100, c.close % 100, c.high / 100, c.high % 100, c.low / 100, c.low % 100,
                       volume, volume * 10);
}

// The 240 one-minute rows of a trading day (stamped with each bar's end, as the provider does),
// prices in cents around `base` shifted by `shift`.
struct MinuteBar {
    int end_minute; // minutes after local midnight
    Cents cents;
    long volume;
};
inline std::vector<MinuteBar> minute_bars(long base) {
    std::vector<MinuteBar> out;
    int i = 0;
    for (int m = 9 * 60 + 31; m <= 15 * 60; ++m) {
        if (m > 11 * 60 + 30 && m <= 13 * 60)
            continue;
        const long open = base + (i % 9);
        const long close = base + ((i + 4) % 9);
        out.push_back({m, {open, close, std::max(open, close) + 2, std::min(open, close) - 1}, 100 + i});
        ++i;
    }
    return out;
}
// Bars of `n` minutes from one-minute bars.
inline std::vector<MinuteBar> merge(const std::vector<MinuteBar>& bars, std::size_t n) {
    std::vector<MinuteBar> out;
    for (std::size_t i = 0; i < bars.size(); i += n) {
        // Stamped with the end of its period, also while the period is still forming.
        MinuteBar b = bars[i];
        b.end_minute = bars[i].end_minute - 1 + static_cast<int>(n);
        for (std::size_t j = i + 1; j < i + n && j < bars.size(); ++j) {
            b.cents.close = bars[j].cents.close;
            b.cents.high = std::max(b.cents.high, bars[j].cents.high);
            b.cents.low = std::min(b.cents.low, bars[j].cents.low);
            b.volume += bars[j].volume;
        }
        out.push_back(b);
    }
    return out;
}
// Rows of minute bars on a date "YYYY-MM-DD", prices shifted by `shift` cents.
inline std::vector<std::string> minute_rows(const std::string& date, const std::vector<MinuteBar>& bars,
                                            long shift = 0) {
    std::vector<std::string> out;
    for (const auto& b : bars) {
        out.push_back(
            row(fmt::format("{} {:02}:{:02}", date, b.end_minute / 60, b.end_minute % 60),
                {b.cents.open + shift, b.cents.close + shift, b.cents.high + shift, b.cents.low + shift},
                b.volume));
    }
    return out;
}

// A daily history of three series (unadjusted, back-adjusted, forward-adjusted), written by
// hand: a 0.50 cash dividend before 2024-01-08 and a 2-for-1 split before 2024-01-12. The
// back-adjusted prices are the unadjusted ones, then + 0.50, then 2 × + 0.50; the forward-adjusted
// ones are 0.5 × back-adjusted − 0.25, rounded half up to the cent.
struct ThreeSeries {
    std::vector<std::string> raw, hfq, qfq;
};
inline ThreeSeries dividend_and_split() {
    return {
        {
            "2024-01-02,10.00,10.20,10.30,9.90,1000,10000.0",
            "2024-01-03,10.20,10.11,10.25,10.05,1000,10000.0",
            "2024-01-04,10.10,10.30,10.40,10.00,1000,10000.0",
            "2024-01-05,10.30,10.20,10.40,10.10,1000,10000.0",
            "2024-01-08,9.80,9.90,10.00,9.70,1000,10000.0",
            "2024-01-09,9.90,10.00,10.10,9.80,1000,10000.0",
            "2024-01-10,10.00,9.95,10.10,9.90,1000,10000.0",
            "2024-01-11,9.95,10.05,10.10,9.90,1000,10000.0",
            "2024-01-12,5.00,5.10,5.15,4.95,2000,10000.0",
            "2024-01-15,5.10,5.20,5.25,5.05,2000,10000.0",
            "2024-01-16,5.20,5.15,5.30,5.10,2000,10000.0",
            "2024-01-17,5.15,5.25,5.30,5.10,2000,10000.0",
        },
        {
            "2024-01-02,10.00,10.20,10.30,9.90,1000,10000.0",
            "2024-01-03,10.20,10.11,10.25,10.05,1000,10000.0",
            "2024-01-04,10.10,10.30,10.40,10.00,1000,10000.0",
            "2024-01-05,10.30,10.20,10.40,10.10,1000,10000.0",
            "2024-01-08,10.30,10.40,10.50,10.20,1000,10000.0",
            "2024-01-09,10.40,10.50,10.60,10.30,1000,10000.0",
            "2024-01-10,10.50,10.45,10.60,10.40,1000,10000.0",
            "2024-01-11,10.45,10.55,10.60,10.40,1000,10000.0",
            "2024-01-12,10.50,10.70,10.80,10.40,2000,10000.0",
            "2024-01-15,10.70,10.90,11.00,10.60,2000,10000.0",
            "2024-01-16,10.90,10.80,11.10,10.70,2000,10000.0",
            "2024-01-17,10.80,11.00,11.10,10.70,2000,10000.0",
        },
        {
            "2024-01-02,4.75,4.85,4.90,4.70,1000,10000.0",
            "2024-01-03,4.85,4.81,4.88,4.78,1000,10000.0",
            "2024-01-04,4.80,4.90,4.95,4.75,1000,10000.0",
            "2024-01-05,4.90,4.85,4.95,4.80,1000,10000.0",
            "2024-01-08,4.90,4.95,5.00,4.85,1000,10000.0",
            "2024-01-09,4.95,5.00,5.05,4.90,1000,10000.0",
            "2024-01-10,5.00,4.98,5.05,4.95,1000,10000.0",
            "2024-01-11,4.98,5.03,5.05,4.95,1000,10000.0",
            "2024-01-12,5.00,5.10,5.15,4.95,2000,10000.0",
            "2024-01-15,5.10,5.20,5.25,5.05,2000,10000.0",
            "2024-01-16,5.20,5.15,5.30,5.10,2000,10000.0",
            "2024-01-17,5.15,5.25,5.30,5.10,2000,10000.0",
        },
    };
}

} // namespace em_test

namespace em_test {

// Daily rows of every weekday from `first` to `last`, prices in cents rising from `base`.
inline std::vector<std::string> weekday_rows(date::sys_days first, date::sys_days last, long base = 1000,
                                             long shift = 0) {
    std::vector<std::string> out;
    long p = base;
    for (date::sys_days d = first; d <= last; d += date::days{1}) {
        const date::weekday wd{d};
        if (wd == date::Saturday || wd == date::Sunday)
            continue;
        out.push_back(
            row(date::format("%F", d), {p + shift, p + 5 + shift, p + 9 + shift, p - 3 + shift}, 1000));
        p += 1;
    }
    return out;
}

inline std::string date_text(date::sys_days d) {
    return date::format("%F", d);
}

} // namespace em_test

namespace em_test {

// UTC ms of a New York wall-clock time.
inline std::int64_t ny(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
    namespace chr = std::chrono;
    const auto local = date::local_days{date::year{y} / m / d} + chr::hours{h} + chr::minutes{mi};
    const auto utc = date::locate_zone("America/New_York")->to_sys(local, date::choose::earliest);
    return chr::duration_cast<chr::milliseconds>(utc.time_since_epoch()).count();
}

inline kx_model::SymbolId us(const char* exchange, const char* code) {
    return kx_model::SymbolId::make(kx_model::Market::Us, exchange, code).value();
}

// A daily history with its weekly bars, the same dates in both markets, from Monday 2024-03-04
// to Friday 2024-04-26: Friday 03-15 is a holiday, the weeks of 03-25 and 04-01 are a
// suspension (no daily and no weekly bars), and Friday 04-19 is a holiday in a week whose
// weekly bar says volume 0. Every daily bar trades 1000; each weekly bar is dated its last
// trading day and, that one week apart, trades the sum of its days.
struct LinkCalendar {
    std::vector<std::string> daily;
    std::vector<std::string> weekly;
};
inline LinkCalendar link_calendar() {
    using namespace date::literals;
    const date::sys_days closed[] = {2024_y / 3 / 15, 2024_y / 4 / 19};
    LinkCalendar out;
    std::vector<date::sys_days> week;
    const auto close_week = [&] {
        if (week.empty())
            return;
        const bool zero = week.back() == date::sys_days(2024_y / 4 / 18);
        out.weekly.push_back(row(date::format("%F", week.back()), {1000, 1005, 1009, 997},
                                 zero ? 0 : static_cast<long>(week.size()) * 1000));
        week.clear();
    };
    for (date::sys_days d = 2024_y / 3 / 4; d <= date::sys_days(2024_y / 4 / 26); d += date::days{1}) {
        const date::weekday wd{d};
        if (wd == date::Saturday) {
            close_week();
            continue;
        }
        if (wd == date::Sunday || std::find(std::begin(closed), std::end(closed), d) != std::end(closed) ||
            (d >= date::sys_days(2024_y / 3 / 25) && d <= date::sys_days(2024_y / 4 / 5)))
            continue;
        out.daily.push_back(row(date::format("%F", d), {1000, 1005, 1009, 997}, 1000));
        week.push_back(d);
    }
    close_week();
    return out;
}

} // namespace em_test
