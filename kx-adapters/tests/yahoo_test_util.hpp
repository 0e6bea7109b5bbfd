#pragma once
// Helpers shared by the Yahoo adapter tests: New York wall times and chart documents.

#include "kx_adapters/yahoo/sessions.hpp"
#include "kx_model/symbol.hpp"

#include "testkit/http_server.hpp"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace yahoo_test {

// UTC ms of a New York wall-clock time.
inline std::int64_t ny(int y, unsigned m, unsigned d, int h, int mi, int s = 0) {
    using namespace std::chrono;
    const auto local = date::local_days{date::year{y} / m / d} + hours{h} + minutes{mi} + seconds{s};
    const auto utc = date::locate_zone("America/New_York")->to_sys(local, date::choose::earliest);
    return duration_cast<milliseconds>(utc.time_since_epoch()).count();
}

// A NASDAQ listing.
inline kx_model::SymbolId us(const char* code) {
    return kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", code).value();
}

struct Row {
    std::int64_t ms;
    std::string open, high, low, close, volume; // JSON texts ("null" allowed)
};

// A chart document of one result; `meta` holds extra meta members (leading comma included).
inline std::string chart_doc(const std::string& granularity, const std::vector<Row>& rows,
                             const std::string& meta = "") {
    std::string ts, o, h, l, c, v;
    for (const auto& r : rows) {
        const char* sep = ts.empty() ? "" : ",";
        ts += fmt::format("{}{}", sep, r.ms / 1000);
        o += sep + r.open;
        h += sep + r.high;
        l += sep + r.low;
        c += sep + r.close;
        v += sep + r.volume;
    }
    return fmt::format(
        R"({{"chart":{{"result":[{{"meta":{{"dataGranularity":"{}"{}}},"timestamp":[{}],)"
        R"("indicators":{{"quote":[{{"open":[{}],"high":[{}],"low":[{}],"close":[{}],"volume":[{}]}}]}}}}],)"
        R"("error":null}}}})",
        granularity, meta, ts, o, h, l, c, v);
}

inline Row row(std::int64_t ms, double o, double h, double l, double c, double v) {
    return Row{ms,
               fmt::format("{}", o),
               fmt::format("{}", h),
               fmt::format("{}", l),
               fmt::format("{}", c),
               fmt::format("{}", v)};
}

// A chart at the request's interval over its period1..period2 with a bar at every step of the
// regular sessions inside it, none on the days starting at the given New York midnights.
inline testkit::HttpReply grid_chart_without(const testkit::RecordedRequest& r,
                                             const std::vector<std::int64_t>& closed_days) {
    const auto p1 = std::stoll(r.target.substr(r.target.find("period1=") + 8));
    const auto p2 = std::stoll(r.target.substr(r.target.find("period2=") + 8));
    const auto at = r.target.find("interval=") + 9;
    const std::string interval = r.target.substr(at, r.target.find('&', at) - at);
    const std::int64_t step = std::stoll(interval) * 60;
    std::vector<Row> rows;
    for (std::int64_t s = (p1 / step) * step; s < p2; s += step) {
        const auto local = kx_adapters::yahoo::ny::to_local(s * 1000).value() % 86'400'000;
        const bool closed = std::any_of(closed_days.begin(), closed_days.end(), [&](std::int64_t day) {
            return s * 1000 >= day && s * 1000 < day + 86'400'000;
        });
        if (!closed && local >= 34'200'000 && local < 57'600'000)
            rows.push_back(row(s * 1000, 10, 11, 9, 10, 5));
    }
    return testkit::HttpReply::json(chart_doc(interval, rows));
}

inline testkit::HttpReply grid_chart(const testkit::RecordedRequest& r) {
    return grid_chart_without(r, {});
}

} // namespace yahoo_test
