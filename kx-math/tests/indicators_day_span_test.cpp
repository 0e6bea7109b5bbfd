#include "kx_math/indicators/streaming.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace indicators_day_span_test {

using kx_math::DailyResetZone;
using kx_math::DayKeyCache;
using kx_model::Market;

namespace {

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kDay = 86400000;

// Times where a day key is easy to get wrong: both sides of New York's clock changes in 2024
// (10 March 07:00 and 3 November 06:00 UTC) and of Shanghai's in 1988 (16 April 18:00 and
// 10 September 17:00 UTC), the UTC year ends around them, the years before and after the
// zone tables' fast path, and the ends of the range.
std::vector<std::int64_t> edge_times() {
    std::vector<std::int64_t> out;
    for (const std::int64_t change :
         {std::int64_t{1710054000000}, std::int64_t{1730613600000}, std::int64_t{577216800000},
          std::int64_t{589914000000}, std::int64_t{1704067200000}, std::int64_t{-2208988800000},
          std::int64_t{7258118400000}, std::int64_t{32503680000000}}) {
        for (std::int64_t t = change - 2 * kDay; t <= change + 2 * kDay; t += 13 * kMinute) {
            out.push_back(t);
        }
        for (std::int64_t d = -3; d <= 3; ++d) {
            out.push_back(change + d);
        }
    }
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<std::int64_t> any(-10000000000000, 20000000000000);
    for (int i = 0; i < 3000; ++i) {
        out.push_back(any(rng));
    }
    for (const std::int64_t t :
         {INT64_MIN, INT64_MIN + 1, INT64_MIN + kDay, INT64_MAX - kDay, INT64_MAX - 1, INT64_MAX}) {
        out.push_back(t);
    }
    return out;
}

} // namespace

TEST(DaySpan, EveryTimeOfTheSpanHasTheDayKey) {
    for (const Market market : {Market::Us, Market::Cn, Market::Crypto}) {
        const auto zone = DailyResetZone::for_market(market);
        for (const std::int64_t t : edge_times()) {
            const DailyResetZone::DaySpan span = zone.day_span(t);
            ASSERT_EQ(span.key, zone.day_key(t)) << t;
            if (t == INT64_MAX) {
                continue;
            }
            ASSERT_GT(span.until, t) << t;
            // The last time of the span, its middle and the time after it.
            ASSERT_EQ(zone.day_key(span.until - 1), span.key) << t;
            ASSERT_EQ(zone.day_key(t + (span.until - 1 - t) / 2), span.key) << t;
            if (span.until != INT64_MAX) {
                ASSERT_GE(zone.day_key(span.until), span.key) << t;
            }
        }
    }
}

TEST(DaySpan, CacheGivesTheZonesKeysOverBarsInAndOutOfOrder) {
    // Minute bars through both clock changes of a year, with gaps of hours, repeated times
    // and steps back, as a live chart's corrections bring them.
    for (const std::uint64_t seed : {1, 2, 3}) {
        std::mt19937_64 rng(seed);
        for (const Market market : {Market::Us, Market::Cn, Market::Crypto}) {
            const auto zone = DailyResetZone::for_market(market);
            DayKeyCache cache;
            std::int64_t t = 1709251200000; // 2024-03-01
            while (t < 1733011200000) {     // 2024-12-01
                ASSERT_EQ(cache.key(zone, t), zone.day_key(t)) << t;
                const std::uint64_t r = rng() % 1000;
                t += r < 5 ? -7 * kMinute : r < 10 ? 0 : r < 13 ? 19 * 60 * kMinute : 7 * kMinute;
            }
        }
    }
}

} // namespace indicators_day_span_test
