/*
 * Checks how a series of candles is judged for missing bars. equity_gap gives a verdict on one
 * pair of neighbouring bars, with help from the adjacent weekday and daily link tests when whole
 * days lie between them. history_suffix applies such rules along a series and returns where the
 * gapless tail begins, together with links for jumps known to be harmless. history_breaks works on
 * the same input but turns a gap into an error. Most checks are tables of cases, each run against
 * a new fake adapter that knows nothing beyond what the case gives it.
 */
#include <gtest/gtest.h>

#include "history_test_support.hpp"
#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/history/gaps.hpp"

#include <functional>
#include <limits>

namespace {

using namespace histtest;
using kx_datahub::SessionCalendar;
using kx_datahub::history::adjacent_weekdays;
using kx_datahub::history::equity_gap;
using kx_datahub::history::GapVerdict;
using kx_datahub::history::history_breaks;
using kx_datahub::history::history_suffix;
using kx_datahub::history::Links;
using kx_datahub::history::verified_daily_link;
using kx_model::CustomTimeframeUnit;
using kx_model::SessionKind;
using kx_model::SymbolId;

// The extremes check that date and time arithmetic neither overflows nor accepts times it cannot
// place. The maximum also serves as a cutoff that excludes no pair.
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// The market is part of the symbol, so the symbol alone selects the rules. The fake adapter is the
// same kind for all three.
const SymbolId kAapl = hubtest::sym("US:NASDAQ:AAPL");
const SymbolId kMoutai = hubtest::sym("CN:SSE:600519");
const SymbolId kBtc = hubtest::sym("CRYPTO:BINANCE:BTCUSDT");

// Any market other than US and CN falls through to the crypto symbol.
const SymbolId& symbol_of(Market m) {
    return m == Market::Us ? kAapl : m == Market::Cn ? kMoutai : kBtc;
}

// 2024-03-04 is a Monday; US daylight time starts on Sunday 2024-03-10.
struct GapCase {
    const char* name;
    Market market;
    Timeframe tf;
    // Both are opening times. The gap itself begins when the previous bar closes, so a one-minute
    // bar at 15:59 leaves a gap from 16:00.
    std::int64_t previous;
    std::int64_t next;
    GapVerdict expected;
    // Prepares the adapter for one case. Left null, the adapter has no daily reference, verified
    // link or close time of its own.
    std::function<void(testkit::FakeAdapter&)> script = nullptr;
    // Maps a session's start to its end and kind. When it is empty, the verdict rests on the
    // market's fixed trading hours.
    SessionCalendar calendar = {};
};

TEST(EquityGap, VerdictsOfOnePair) {
    // The scripts below capture these two by reference, which works because they run inside this
    // test, in the loop after the table.
    const std::int64_t wed_open = ny(2024, 3, 6, 9, 30);
    const std::int64_t fri_open = ny(2024, 3, 8, 9, 30);
    // The verdict depends on what falls between the close of the first bar and the open of the
    // second. From 16:00 to 09:30 in New York only extended hours are lost, from 20:00 to 04:00
    // nothing is, and from 10:01 to 10:05 regular minutes are. A whole weekday in between is
    // Unverified unless a daily link vouches for it. The walk over days is bounded: 2 February to
    // 4 March is 31 days and may be linked, 1 February makes it 32 and is refused even with a
    // verified link.
    const std::vector<GapCase> cases = {
        {"US close at 16:00, next morning: only extended hours missing", Market::Us, Timeframe::M1,
         ny(2024, 3, 4, 15, 59), ny(2024, 3, 5, 9, 30), GapVerdict::ExtendedOnly},
        {"US 10:00 to 10:05 the same day", Market::Us, Timeframe::M1, ny(2024, 3, 4, 10, 0),
         ny(2024, 3, 4, 10, 5), GapVerdict::RegularMissing},
        {"US Friday close to Monday open across the weekend", Market::Us, Timeframe::M1,
         ny(2024, 3, 8, 15, 59), ny(2024, 3, 11, 9, 30), GapVerdict::ExtendedOnly},
        {"US Wednesday close to Friday open: Thursday is a whole missing weekday", Market::Us, Timeframe::M1,
         ny(2024, 3, 6, 15, 59), ny(2024, 3, 8, 9, 30), GapVerdict::Unverified},
        {"the daily reference holds Wednesday followed by Friday", Market::Us, Timeframe::M1,
         ny(2024, 3, 6, 15, 59), ny(2024, 3, 8, 9, 30), GapVerdict::Linked,
         [&](testkit::FakeAdapter& a) {
             // The intraday pair is matched to the daily bars of its two dates. Wednesday and
             // Friday stand next to each other in the reference, so Thursday had no trading and
             // nothing is missing. The Tuesday bar shows that other days may surround the pair.
             a.set_daily_reference(reference_of(bars_at({ny(2024, 3, 5, 9, 30), wed_open, fri_open})));
         }},
        {"the adapter verifies the Wednesday-Friday daily link", Market::Us, Timeframe::M1,
         ny(2024, 3, 6, 15, 59), ny(2024, 3, 8, 9, 30), GapVerdict::Linked,
         [&](testkit::FakeAdapter& a) { a.add_verified_daily_link(wed_open, fri_open); }},
        {"a reference with a bar between the two days verifies nothing", Market::Us, Timeframe::M1,
         ny(2024, 3, 6, 15, 59), ny(2024, 3, 8, 9, 30), GapVerdict::Unverified,
         [&](testkit::FakeAdapter& a) {
             // Here the reference has a Thursday bar, so that day did trade and its minutes really
             // are absent.
             a.set_daily_reference(reference_of(bars_at({wed_open, ny(2024, 3, 7, 9, 30), fri_open})));
         }},
        {"an adapter close time at the next open links the pair", Market::Us, Timeframe::M5,
         ny(2024, 3, 4, 10, 0), ny(2024, 3, 4, 10, 30), GapVerdict::Linked,
         [](testkit::FakeAdapter& a) {
             // By its length the 10:00 bar would end at 10:05 and leave 25 regular minutes
             // uncovered. The adapter's close time takes precedence and moves the end to 10:30,
             // exactly where the next bar opens.
             a.set_close_time([](Timeframe, std::int64_t) { return ny(2024, 3, 4, 10, 30); });
         }},
        {"US 16:00 to 20:00 post-market hole", Market::Us, Timeframe::M1, ny(2024, 3, 4, 16, 0),
         ny(2024, 3, 4, 19, 0), GapVerdict::ExtendedOnly},
        {"US overnight hole 20:00 to 04:00 misses nothing", Market::Us, Timeframe::M1, ny(2024, 3, 4, 19, 59),
         ny(2024, 3, 5, 4, 0), GapVerdict::Linked},
        {"CN 11:29 to 13:00 across the lunch break", Market::Cn, Timeframe::M1, sh(2024, 3, 4, 11, 29),
         sh(2024, 3, 4, 13, 0), GapVerdict::Linked},
        {"CN 14:59 to the next morning's 09:30", Market::Cn, Timeframe::M1, sh(2024, 3, 4, 14, 59),
         sh(2024, 3, 5, 9, 30), GapVerdict::Linked},
        {"CN Friday 14:59 to Monday 09:30", Market::Cn, Timeframe::M1, sh(2024, 3, 8, 14, 59),
         sh(2024, 3, 11, 9, 30), GapVerdict::Linked},
        {"CN morning window missing on the next day", Market::Cn, Timeframe::M1, sh(2024, 3, 4, 14, 59),
         sh(2024, 3, 5, 10, 0), GapVerdict::RegularMissing},
        {"CN 10:00 to 13:00 misses the rest of the morning", Market::Cn, Timeframe::M1, sh(2024, 3, 4, 10, 0),
         sh(2024, 3, 4, 13, 0), GapVerdict::RegularMissing},
        {"CN afternoon missing on the boundary day", Market::Cn, Timeframe::M1, sh(2024, 3, 4, 11, 29),
         sh(2024, 3, 4, 14, 0), GapVerdict::RegularMissing},
        {"CN a whole Tuesday missing", Market::Cn, Timeframe::M1, sh(2024, 3, 4, 14, 59),
         sh(2024, 3, 6, 9, 30), GapVerdict::Unverified},
        {"a calendar REGULAR session inside the gap", Market::Us, Timeframe::M1, ny(2024, 3, 4, 15, 59),
         ny(2024, 3, 6, 9, 30), GapVerdict::RegularMissing, nullptr,
         SessionCalendar{{ny(2024, 3, 5, 9, 30), {ny(2024, 3, 5, 16, 0), SessionKind::Regular}}}},
        {"calendar days without the gap's regular time, with a post session missing", Market::Us,
         Timeframe::M1, ny(2024, 3, 4, 15, 59), ny(2024, 3, 5, 9, 30), GapVerdict::ExtendedOnly, nullptr,
         SessionCalendar{{ny(2024, 3, 4, 9, 30), {ny(2024, 3, 4, 16, 0), SessionKind::Regular}},
                         {ny(2024, 3, 4, 16, 0), {ny(2024, 3, 4, 20, 0), SessionKind::Post}},
                         {ny(2024, 3, 5, 9, 30), {ny(2024, 3, 5, 16, 0), SessionKind::Regular}}}},
        {"a calendar holiday: no session on Thursday, whose fixed hours still count", Market::Us,
         Timeframe::M1, ny(2024, 3, 6, 15, 59), ny(2024, 3, 8, 9, 30), GapVerdict::Unverified, nullptr,
         SessionCalendar{{ny(2024, 3, 6, 9, 30), {ny(2024, 3, 6, 16, 0), SessionKind::Regular}},
                         {ny(2024, 3, 8, 9, 30), {ny(2024, 3, 8, 16, 0), SessionKind::Regular}}}},
        {"the walk starts at the local date of the close time", Market::Us, Timeframe::M1,
         ny(2024, 1, 2, 15, 59), ny(2024, 3, 5, 9, 30), GapVerdict::ExtendedOnly,
         [](testkit::FakeAdapter& a) {
             // Counted from the bar's own date, 2 January, the distance to 5 March is 63 days and
             // too long to walk. Counted from the adapter's close time on 4 March only one night
             // remains, and that lacks just extended hours.
             a.set_close_time([](Timeframe, std::int64_t) { return ny(2024, 3, 4, 16, 0); });
         }},
        {"31 local days between close and next are walked and then verified", Market::Us, Timeframe::M1,
         ny(2024, 2, 2, 15, 59), ny(2024, 3, 4, 9, 30), GapVerdict::Linked,
         [](testkit::FakeAdapter&
                a) { a.add_verified_daily_link(ny(2024, 2, 2, 9, 30), ny(2024, 3, 4, 9, 30)); }},
        {"32 local days are unverified whatever verifies them", Market::Us, Timeframe::M1,
         ny(2024, 2, 1, 15, 59), ny(2024, 3, 4, 9, 30), GapVerdict::Unverified,
         [](testkit::FakeAdapter&
                a) { a.add_verified_daily_link(ny(2024, 2, 1, 9, 30), ny(2024, 3, 4, 9, 30)); }},
        {"a daily timeframe is never judged here", Market::Us, Timeframe::D1, ny(2024, 3, 4, 9, 30),
         ny(2024, 3, 5, 9, 30), GapVerdict::Unverified},
        {"a custom 10-minute timeframe is intraday", Market::Us,
         Timeframe::custom(10, CustomTimeframeUnit::Minute), ny(2024, 3, 4, 10, 0), ny(2024, 3, 4, 10, 10),
         GapVerdict::Linked},
        {"i64 extremes cannot be placed", Market::Us, Timeframe::M1, kMinI64, kMaxI64,
         GapVerdict::Unverified},
        {"i64 extremes in CN", Market::Cn, Timeframe::M1, kMinI64 + 1, kMaxI64 - 1, GapVerdict::Unverified},
        {"a close time past the largest supported date", Market::Us, Timeframe::M1, ny(2024, 3, 4, 10, 0),
         kMaxI64, GapVerdict::Unverified,
         [](testkit::FakeAdapter&
                a) { a.set_close_time([](Timeframe, std::int64_t) { return kMaxI64 - 5; }); }},
    };
    for (const GapCase& c : cases) {
        // A new adapter for each case keeps one script's references, links and close times from
        // leaking into the next.
        testkit::FakeAdapter adapter("gaps");
        if (c.script)
            c.script(adapter);
        EXPECT_EQ(equity_gap(adapter, symbol_of(c.market), c.tf, c.previous, c.next, c.calendar), c.expected)
            << c.name;
    }
}

TEST(DailyLinks, AdjacentWeekdaysInTheMarketZone) {
    struct Case {
        Market market;
        std::int64_t first;
        std::int64_t second;
        bool expected;
    };
    // Two days are adjacent when no weekday lies between them, so Friday to Monday passes and
    // Thursday to Monday does not, because of Friday. A weekend day never qualifies. In the 20:30
    // row the UTC dates would both be Tuesday; by New York dates it is Monday followed by Tuesday.
    const std::vector<Case> cases = {
        {Market::Us, ny(2024, 3, 8, 9, 30), ny(2024, 3, 11, 9, 30), true},  // Friday to Monday
        {Market::Us, ny(2024, 3, 7, 9, 30), ny(2024, 3, 8, 9, 30), true},   // Thursday to Friday
        {Market::Us, ny(2024, 3, 7, 9, 30), ny(2024, 3, 11, 9, 30), false}, // Thursday to Monday
        {Market::Us, ny(2024, 3, 6, 9, 30), ny(2024, 3, 8, 9, 30), false},  // Wednesday to Friday
        {Market::Us, ny(2024, 3, 8, 9, 30), ny(2024, 3, 9, 9, 30), false},  // Friday to Saturday
        // 20:30 New York on Monday is Tuesday in UTC: the New York dates decide.
        {Market::Us, ny(2024, 3, 4, 20, 30), ny(2024, 3, 5, 9, 30), true},
        // 08:00 Shanghai on Tuesday is Monday in UTC.
        {Market::Cn, sh(2024, 3, 4, 9, 30), sh(2024, 3, 5, 8, 0), true},
        {Market::Cn, sh(2024, 3, 5, 8, 0), sh(2024, 3, 6, 9, 30), true},
        {Market::Us, kMinI64, kMaxI64, false},
        {Market::Cn, kMaxI64 - 1, kMaxI64, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(adjacent_weekdays(c.market, c.first, c.second), c.expected) << c.first << " " << c.second;

    testkit::FakeAdapter adapter("links");
    const std::int64_t wed = ny(2024, 3, 6, 9, 30);
    const std::int64_t thu = ny(2024, 3, 7, 9, 30);
    const std::int64_t fri = ny(2024, 3, 8, 9, 30);
    // With no reference at all, the missing Thursday cannot be explained, so the answer is no.
    EXPECT_FALSE(verified_daily_link(adapter, kAapl, wed, fri));
    // An adapter without a reference of its own (as after a start) leaves the test to the
    // reference the caller holds; one of its own decides alone.
    const auto held = reference_of(bars_at({wed, fri}));
    EXPECT_TRUE(verified_daily_link(adapter, kAapl, wed, fri, held.get()));
    adapter.set_daily_reference(reference_of(bars_at({wed, thu, fri})));
    // The adapter's own reference contains Thursday and overrules the held one, which would have
    // accepted the pair.
    EXPECT_FALSE(verified_daily_link(adapter, kAapl, wed, fri, held.get()));
    adapter.set_daily_reference(reference_of(bars_at({wed, fri})));
    EXPECT_TRUE(verified_daily_link(adapter, kAapl, wed, fri));
    // The pair must be exactly the two reference days, in that order.
    EXPECT_FALSE(verified_daily_link(adapter, kAapl, wed + 1, fri));
    // One millisecond off is enough to be refused: the times are matched exactly, not by date.
    EXPECT_FALSE(verified_daily_link(adapter, kAapl, wed, fri + 1));
    EXPECT_FALSE(verified_daily_link(adapter, kAapl, kMinI64, kMaxI64));
}

// One series with its expected result. The start is an index into the times, namely the first bar
// after the last gap: 0 keeps the whole series, and a value equal to the number of bars means an
// empty tail.
struct SuffixCase {
    const char* name;
    Market market;
    Timeframe tf;
    std::vector<std::int64_t> times;
    // A time that the series should reach without a hole. The stretch after the last bar is judged
    // against it, and nothing is judged there when it is absent.
    std::optional<std::int64_t> following;
    // Limits which jumps are recorded as links, but not which count as gaps. In the case with the
    // cutoff at 11:29 the lunch jump yields no link, yet the start stays 0.
    std::int64_t cutoff;
    std::size_t start;
    // Pairs of opening times on both sides of a harmless jump. Bars that follow each other
    // directly are never listed.
    Links links;
};

TEST(HistorySuffix, TailsAndLinks) {
    // Rounded down to a whole minute, so that the bars built from it lie on minute boundaries.
    const std::int64_t t0 = 1'709'000'000'000 - 1'709'000'000'000 % kMin;
    const std::int64_t lunch_a = sh(2024, 3, 4, 11, 29);
    const std::int64_t lunch_b = sh(2024, 3, 4, 13, 0);
    const std::int64_t close_cn = sh(2024, 3, 4, 14, 59);
    const std::int64_t open_cn = sh(2024, 3, 5, 9, 30);
    // The last gap decides the start. In the long CN case the jump from 13:05 to 14:59 is the last
    // one that loses trading time, so the start is 5; the lunch link before it is dropped with the
    // discarded bars, and only the night link remains. Times that stand still or fall back are
    // passed over, as in the second case, where just the jump to t0 plus five minutes counts and
    // gives start 3. An extended-only jump keeps the tail whole but earns no link.
    const std::vector<SuffixCase> cases = {
        {"empty, even with a following time", Market::Crypto, Timeframe::M1, {}, t0, kMaxI64, 0, {}},
        {"equal and falling times neither break nor link",
         Market::Crypto,
         Timeframe::M1,
         {t0, t0, t0 - kMin, t0 + 5 * kMin},
         std::nullopt,
         kMaxI64,
         3,
         {}},
        {"equal and falling US times",
         Market::Us,
         Timeframe::M1,
         {ny(2024, 3, 4, 10, 0), ny(2024, 3, 4, 10, 0), ny(2024, 3, 4, 9, 59)},
         std::nullopt,
         kMaxI64,
         0,
         {}},
        {"adjacent bars need no link",
         Market::Cn,
         Timeframe::M1,
         {lunch_a - kMin, lunch_a},
         std::nullopt,
         kMaxI64,
         0,
         {}},
        {"a CRYPTO hole starts the tail after it",
         Market::Crypto,
         Timeframe::M1,
         {t0, t0 + kMin, t0 + 3 * kMin, t0 + 4 * kMin},
         std::nullopt,
         kMaxI64,
         2,
         {}},
        {"CRYPTO daily bars never link",
         Market::Crypto,
         Timeframe::D1,
         {t0, t0 + 2 * kDay},
         std::nullopt,
         kMaxI64,
         1,
         {}},
        {"a gap before the following time leaves an empty tail",
         Market::Crypto,
         Timeframe::M1,
         {t0, t0 + kMin},
         t0 + 5 * kMin,
         kMaxI64,
         2,
         {}},
        {"a following time one bar on is continuous",
         Market::Crypto,
         Timeframe::M1,
         {t0, t0 + kMin},
         t0 + 2 * kMin,
         kMaxI64,
         0,
         {}},
        {"CN 30-minute lunch and overnight links",
         Market::Cn,
         Timeframe::M30,
         {sh(2024, 3, 4, 11, 0), lunch_b, lunch_b + 30 * kMin, lunch_b + 60 * kMin, lunch_b + 90 * kMin,
          open_cn},
         std::nullopt,
         kMaxI64,
         0,
         {{sh(2024, 3, 4, 11, 0), lunch_b}, {lunch_b + 90 * kMin, open_cn}}},
        {"the last of two gaps decides; links after it stay",
         Market::Cn,
         Timeframe::M1,
         {sh(2024, 3, 4, 10, 0), sh(2024, 3, 4, 10, 5), lunch_a, lunch_b, sh(2024, 3, 4, 13, 5), close_cn,
          open_cn},
         std::nullopt,
         kMaxI64,
         5,
         {{close_cn, open_cn}}},
        {"only pairs before the cutoff link",
         Market::Cn,
         Timeframe::M1,
         {lunch_a, lunch_b, lunch_b + kMin},
         std::nullopt,
         lunch_a,
         0,
         {}},
        {"US daily Friday to Monday links",
         Market::Us,
         Timeframe::D1,
         {ny(2024, 3, 8, 9, 30), ny(2024, 3, 11, 9, 30)},
         std::nullopt,
         kMaxI64,
         0,
         {{ny(2024, 3, 8, 9, 30), ny(2024, 3, 11, 9, 30)}}},
        {"US daily Wednesday to Friday is a gap",
         Market::Us,
         Timeframe::D1,
         {ny(2024, 3, 6, 9, 30), ny(2024, 3, 8, 9, 30)},
         std::nullopt,
         kMaxI64,
         1,
         {}},
        {"weekly bars never break",
         Market::Us,
         Timeframe::W1,
         {t0, t0 + 30 * kDay},
         t0 + 90 * kDay,
         kMaxI64,
         0,
         {}},
        {"monthly bars never break",
         Market::Cn,
         Timeframe::Mo1,
         {t0, t0 + 300 * kDay},
         std::nullopt,
         kMaxI64,
         0,
         {}},
        {"custom two-day bars follow the long rules",
         Market::Us,
         Timeframe::custom(2, CustomTimeframeUnit::Day),
         {ny(2024, 3, 4, 9, 30), ny(2024, 3, 8, 9, 30)},
         std::nullopt,
         kMaxI64,
         0,
         {}},
        {"custom 10-minute bars follow the intraday rules",
         Market::Us,
         Timeframe::custom(10, CustomTimeframeUnit::Minute),
         {ny(2024, 3, 4, 10, 0), ny(2024, 3, 4, 10, 30)},
         std::nullopt,
         kMaxI64,
         1,
         {}},
        {"an extended-only jump neither breaks nor links",
         Market::Us,
         Timeframe::M1,
         {ny(2024, 3, 4, 15, 59), ny(2024, 3, 5, 9, 30)},
         std::nullopt,
         kMaxI64,
         0,
         {}},
        {"i64 extremes in an equity series",
         Market::Us,
         Timeframe::M1,
         {kMinI64, kMaxI64},
         std::nullopt,
         kMaxI64,
         1,
         {}},
        {"i64 extremes in a CRYPTO series",
         Market::Crypto,
         Timeframe::M1,
         {kMinI64, 0},
         kMaxI64,
         kMaxI64,
         2,
         {}},
    };
    for (const SuffixCase& c : cases) {
        testkit::FakeAdapter adapter("suffix");
        const std::vector<Bar> bars = bars_at(c.times);
        // The whole result is compared, since a correct start with a wrong link would still store
        // a false connection between bars.
        auto got = history_suffix(adapter, symbol_of(c.market), c.tf, bars, c.following, c.cutoff);
        EXPECT_EQ(got.start, c.start) << c.name;
        EXPECT_EQ(got.links, c.links) << c.name;
    }
}

TEST(HistorySuffix, AsksForTheCalendarAtMostOnceAndOnlyForIntradayJumps) {
    testkit::FakeAdapter adapter("calendar");
    const std::int64_t mon = ny(2024, 3, 4, 15, 58);
    // Two overnight jumps: one calendar request.
    std::vector<Bar> tuesday = run_of(ny(2024, 3, 5, 9, 30), 390);
    // The 390 minutes cover Tuesday from 09:30 to 15:59. With Monday's 15:59 in front and
    // Wednesday's 09:30 behind, the two nights are the only jumps.
    tuesday.insert(tuesday.begin(), bar_at(mon + kMin));
    tuesday.push_back(bar_at(ny(2024, 3, 6, 9, 30)));
    EXPECT_EQ(history_suffix(adapter, kAapl, Timeframe::M1, tuesday, ny(2024, 3, 6, 9, 31), kMaxI64).start,
              0u);
    // Two jumps but one query: the calendar is fetched once and reused within a call.
    EXPECT_EQ(adapter.session_queries(), 1);
    const std::vector<Bar> jumps = bars_at({mon, mon + kMin, ny(2024, 3, 5, 9, 30), ny(2024, 3, 5, 9, 31)});
    EXPECT_EQ(history_suffix(adapter, kAapl, Timeframe::M1, jumps, std::nullopt, kMaxI64).start, 0u);
    // The next call asks again, so nothing is remembered from one call to another.
    EXPECT_EQ(adapter.session_queries(), 2);

    // Two bars in direct succession have no jump, and the daily pair after it is not intraday, so
    // neither call needs a calendar. Only the query count matters here, which is why the results
    // are ignored.
    history_suffix(adapter, kAapl, Timeframe::M1, run_of(mon, 2), std::nullopt, kMaxI64);
    history_suffix(adapter, kAapl, Timeframe::D1, bars_at({ny(2024, 3, 8, 9, 30), ny(2024, 3, 11, 9, 30)}),
                   std::nullopt, kMaxI64);
    EXPECT_EQ(adapter.session_queries(), 2);

    // The calendar the adapter observed decides: a regular session inside the jump is a gap.
    adapter.set_sessions(
        SessionCalendar{{ny(2024, 3, 4, 16, 0), {ny(2024, 3, 4, 17, 0), SessionKind::Regular}}});
    auto s = history_suffix(adapter, kAapl, Timeframe::M1, jumps, std::nullopt, kMaxI64);
    // The 15:59 bar closes at 16:00, just where the observed regular session begins. Its hour is
    // therefore missing, and the tail starts at index 2, Tuesday's 09:30. Without that session the
    // same bars gave start 0.
    EXPECT_EQ(s.start, 2u);

    // Sessions the caller holds are asked in place of the adapter's, once, over the bars' range.
    int asked = 0;
    kx_datahub::history::HeldHistory held;
    // The range must span the whole series, from the first bar to the last, so that a single
    // answer covers each jump.
    held.sessions = [&](std::int64_t from, std::int64_t to) -> std::optional<SessionCalendar> {
        ++asked;
        EXPECT_EQ(from, jumps.front().time);
        EXPECT_EQ(to, jumps.back().time);
        return SessionCalendar{};
    };
    // The held calendar is empty while the adapter still reports the session that broke this
    // series. Start 0 therefore proves that the held one was used.
    EXPECT_EQ(history_suffix(adapter, kAapl, Timeframe::M1, jumps, std::nullopt, kMaxI64, held).start, 0u);
    EXPECT_EQ(asked, 1);
    // The third query came from the call before this one; the call with held sessions added none.
    EXPECT_EQ(adapter.session_queries(), 3);
}

TEST(HistoryBreaks, NamesTheBarBeforeTheGap) {
    testkit::FakeAdapter adapter("breaks");
    const std::int64_t t0 = 1'709'000'040'000;
    const std::vector<Bar> bars = bars_at({t0, t0 + kMin, t0 + 2 * kMin, t0 + 10 * kMin, t0 + 11 * kMin});
    // The first three bars are continuous and the next one comes eight minutes later. The error
    // gives the time of the third bar, the last one before the hole, and not that of the bar after
    // it.
    auto r = history_breaks(adapter, kBtc, Timeframe::M1, bars, std::nullopt, kMaxI64);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        fmt::format("incomplete candle history: Missing regular-session candles after {}", t0 + 2 * kMin));

    const std::vector<Bar> cn = bars_at({sh(2024, 3, 4, 11, 29), sh(2024, 3, 4, 13, 0)});
    // The 11:29 bar ends as the lunch break begins, so the jump to 13:00 is no gap. On success the
    // links are returned in place of an error.
    auto links = history_breaks(adapter, kMoutai, Timeframe::M1, cn, std::nullopt, kMaxI64);
    ASSERT_TRUE(links);
    EXPECT_EQ(*links, (Links{{cn[0].time, cn[1].time}}));
}

} // namespace
