/*
 * Tests how a series of bars is cut into bands, runs of neighbouring bars in the same session
 * outside regular hours, and which symbols and timeframes allow a session filter. A band holds the
 * index of its first and last bar, both inclusive, and a session kind. One band function works out
 * the session from market and time, while the other takes it from a callable, which lets a test
 * supply kinds at will. Bar times are UTC milliseconds chosen for their local time in New York or
 * Shanghai.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "kx_math/session.hpp"
#include "zone_table.hpp"

namespace session_bands_test {

namespace {

using kx_math::compute_extended_session_bands;
using kx_math::session_bands_by;
using kx_math::supports_session_filter;
using kx_model::Bar;
using kx_model::Market;
using kx_model::SessionBand;
using kx_model::SessionKind;
using kx_model::SymbolId;
using kx_model::Timeframe;

constexpr std::int64_t kMinute = 60000;
constexpr std::int64_t kDay = 86400000;

// Counts whole days since 1970, adds the time of day in seconds and scales to milliseconds. 13:30
// adds 48600 seconds to the start of the day.
std::int64_t utc_ms(std::int64_t y, unsigned m, unsigned d, int hh, int mm) {
    return (kx_math::detail::days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60) * 1000;
}

std::vector<Bar> bars_at(const std::vector<std::int64_t>& times) {
    std::vector<Bar> bars;
    for (std::int64_t t : times) {
        // Just the time differs between bars; the prices and the volume are fixed fillers.
        bars.push_back({t, 1, 1, 1, 1, 0});
    }
    return bars;
}

// Wednesday 2024-07-10 and Thursday 2024-07-11 in New York (EDT, UTC-4).
const std::int64_t kPre1 = utc_ms(2024, 7, 10, 13, 20);
// 09:25 in New York, the last five-minute bar before the regular session.
const std::int64_t kPre2 = utc_ms(2024, 7, 10, 13, 25);
// 09:30, the first regular bar.
const std::int64_t kRegular = utc_ms(2024, 7, 10, 13, 30);
// 19:50; the bar after it, at 19:55, is the last five-minute bar before the late session ends at
// 20:00.
const std::int64_t kPost1 = utc_ms(2024, 7, 10, 23, 50);
const std::int64_t kPost2 = utc_ms(2024, 7, 10, 23, 55);
// 21:00 on Wednesday evening in New York, although the UTC date is already Thursday. The market is
// closed then.
const std::int64_t kClosed = utc_ms(2024, 7, 11, 1, 0);
// 04:00 on Thursday, where the early session starts.
const std::int64_t kNextPre1 = utc_ms(2024, 7, 11, 8, 0);
const std::int64_t kNextPre2 = utc_ms(2024, 7, 11, 8, 5);
// 16:00 on Thursday, where the late session starts.
const std::int64_t kNextPost = utc_ms(2024, 7, 11, 20, 0);

TEST(ExtendedSessionBands, RunsOfPreAndPostBars) {
    struct Case {
        const char* what;
        Market market;
        std::vector<std::int64_t> times;
        std::int64_t interval;
        std::vector<SessionBand> expected;
    };
    // A band ends where the kind changes, not where time jumps: the touching case has eight hours
    // between bars 1 and 2, yet no index is left between the bands. A closed bar belongs to no
    // band but still separates two runs of the same kind, giving 0 to 0 and 2 to 2. Intervals of a
    // day or more give no bands, and one millisecond less than a day still does.
    const std::vector<Case> cases{
        {"pre pre regular post post",
         Market::Us,
         {kPre1, kPre2, kRegular, kPost1, kPost2},
         5 * kMinute,
         {{0, 1, SessionKind::Pre}, {3, 4, SessionKind::Post}}},
        {"post post pre pre, touching",
         Market::Us,
         {kPost1, kPost2, kNextPre1, kNextPre2},
         5 * kMinute,
         {{0, 1, SessionKind::Post}, {2, 3, SessionKind::Pre}}},
        {"a closed bar splits two runs of one kind",
         Market::Us,
         {kPost1, kClosed, kNextPost},
         5 * kMinute,
         {{0, 0, SessionKind::Post}, {2, 2, SessionKind::Post}}},
        {"ends in pre bars",
         Market::Us,
         {kRegular, kClosed, kNextPre1, kNextPre2},
         5 * kMinute,
         {{2, 3, SessionKind::Pre}}},
        {"no extended bars", Market::Us, {kRegular, kClosed}, 5 * kMinute, {}},
        {"single pre bar of a 1-minute series", Market::Us, {kPre1}, kMinute, {{0, 0, SessionKind::Pre}}},
        {"no bars", Market::Us, {}, kMinute, {}},
        {"daily interval", Market::Us, {kPre1, kPre2, kPost1}, kDay, {}},
        {"weekly interval", Market::Us, {kPre1, kPre2}, 7 * kDay, {}},
        {"just under a day", Market::Us, {kPre1}, kDay - 1, {{0, 0, SessionKind::Pre}}},
        {"crypto", Market::Crypto, {kPre1, kPre2, kPost1}, kMinute, {}},
        // 09:15 and 09:20 Shanghai time are the opening call auction.
        {"cn call auction",
         Market::Cn,
         {utc_ms(2024, 7, 10, 1, 15), utc_ms(2024, 7, 10, 1, 20), utc_ms(2024, 7, 10, 1, 30)},
         5 * kMinute,
         {{0, 1, SessionKind::Pre}}},
    };
    for (const Case& c : cases) {
        const auto bars = bars_at(c.times);
        EXPECT_EQ(compute_extended_session_bands(c.market, bars, c.interval), c.expected) << c.what;
    }
}

TEST(SessionBandsBy, OvernightCountsAndTheMarketStillGates) {
    // The bars stand one minute apart from time zero, so dividing a bar's time by kMinute gives
    // its index into kinds.
    const auto bars = bars_at({0, kMinute, 2 * kMinute, 3 * kMinute, 4 * kMinute, 5 * kMinute});
    const std::vector<SessionKind> kinds{SessionKind::Overnight, SessionKind::Overnight,
                                         SessionKind::Overnight, SessionKind::Pre,
                                         SessionKind::Regular,   SessionKind::Post};
    auto by_index = [&kinds](std::int64_t t) { return kinds[static_cast<std::size_t>(t / kMinute)]; };
    // Bars 0 to 2 form one overnight band. Bar 4 is regular, so it gets no band and keeps the
    // early bar 3 apart from the late bar 5.
    const std::vector<SessionBand> expected{
        {0, 2, SessionKind::Overnight}, {3, 3, SessionKind::Pre}, {5, 5, SessionKind::Post}};
    EXPECT_EQ(session_bands_by(Market::Us, bars, kMinute, by_index), expected);
    // The same callable still names extended sessions here, so the empty results must come from
    // the market and, on the next line, from the daily interval.
    EXPECT_TRUE(session_bands_by(Market::Crypto, bars, kMinute, by_index).empty());
    EXPECT_TRUE(session_bands_by(Market::Us, bars, kDay, by_index).empty());
    // Continuous and lunch-break bars close runs like regular ones.
    auto alternating = [](std::int64_t t) {
        // Even minutes are early session and odd ones continuous, so no two early bars are
        // neighbours and three bands of one bar each remain.
        return (t / kMinute) % 2 == 0 ? SessionKind::Pre : SessionKind::Continuous;
    };
    const std::vector<SessionBand> singles{
        {0, 0, SessionKind::Pre}, {2, 2, SessionKind::Pre}, {4, 4, SessionKind::Pre}};
    EXPECT_EQ(session_bands_by(Market::Cn, bars, kMinute, alternating), singles);
}

TEST(SupportsSessionFilter, ByMarketKindAndTimeframe) {
    const SymbolId us = *SymbolId::make(Market::Us, "NASDAQ", "AAPL");
    const SymbolId cn = *SymbolId::make(Market::Cn, "SSE", "600519");
    const SymbolId crypto = *SymbolId::make(Market::Crypto, "BINANCE", "BTCUSDT");
    // Has the US market but a different exchange, written in lower case. Its rows below expect no
    // filter even for regular hours.
    const SymbolId bridge = *SymbolId::make(Market::Us, "bridge", "AAPL");
    struct Case {
        // Refers to the symbols declared above, which outlive the table.
        const SymbolId& symbol;
        SessionKind kind;
        Timeframe tf;
        bool expected;
    };
    // US early and late sessions can be filtered only below one day, with 23 hours accepted and 24
    // refused. Regular hours are accepted even on weekly and monthly bars. The Chinese symbol gets
    // no early filter, although its call auction does form a band in the test above.
    const Case cases[] = {
        {us, SessionKind::Pre, Timeframe::M5, true},
        {us, SessionKind::Post, Timeframe::H4, true},
        {us, SessionKind::Pre, Timeframe::D1, false},
        {us, SessionKind::Pre, Timeframe::custom(23, kx_model::CustomTimeframeUnit::Hour), true},
        {us, SessionKind::Post, Timeframe::custom(24, kx_model::CustomTimeframeUnit::Hour), false},
        {cn, SessionKind::Post, Timeframe::M5, false},
        {cn, SessionKind::Pre, Timeframe::M1, false},
        {cn, SessionKind::Regular, Timeframe::W1, true},
        {us, SessionKind::Regular, Timeframe::Mo1, true},
        {crypto, SessionKind::Regular, Timeframe::M1, false},
        {crypto, SessionKind::Pre, Timeframe::M1, false},
        {us, SessionKind::Overnight, Timeframe::M1, false},
        {us, SessionKind::LunchBreak, Timeframe::M1, false},
        {us, SessionKind::Continuous, Timeframe::M1, false},
        {bridge, SessionKind::Regular, Timeframe::M1, false},
        {bridge, SessionKind::Pre, Timeframe::M1, false},
    };
    // Checks that the exchange name is stored in upper case before the bridge rows rely on it.
    ASSERT_EQ(bridge.exchange(), "BRIDGE");
    for (const Case& c : cases) {
        EXPECT_EQ(supports_session_filter(c.symbol, c.kind, c.tf), c.expected)
            << c.symbol.canonical() << " " << kx_model::as_str(c.kind) << " " << c.tf.as_str();
    }
}

} // namespace

} // namespace session_bands_test
