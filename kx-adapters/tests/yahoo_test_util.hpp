#pragma once
// Helpers shared by the Yahoo adapter tests: New York wall times and chart documents.

#include "kx_model/symbol.hpp"

#include <date/tz.h>

#include <chrono>
#include <cstdint>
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

} // namespace yahoo_test
