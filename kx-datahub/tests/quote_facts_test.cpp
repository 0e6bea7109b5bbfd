// The quote-fact rules on their own: the day change, the trading-day test, the stale regular
// quote, and the facts a quote takes over from another quote of its symbol.

#include "history_test_support.hpp"
#include "kx_datahub/hub/quote_facts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace qf = kx_datahub::quote_facts;
using histtest::ny;
using kx_model::QuoteBasis;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;

// Timestamps in these tests are in milliseconds, so this is one second: taken from 09:30:00 it
// gives 09:29:59, the last whole second before the open.
constexpr std::int64_t kSec = 1000;

// Leaves every field it doesn't set at its default, so each test adds just the facts it is about.
// Without `ts` the quote has no time, which several rules treat as a case of its own. The fixed
// receipt of 1000 lies far in the past, so a test can tell whether a call moved it.
QuoteSnapshot us_quote(std::optional<SessionKind> session, double last, std::optional<std::int64_t> ts = {}) {
    QuoteSnapshot q;
    q.symbol = hubtest::sym("US:NASDAQ:AAPL");
    q.facts.session = session;
    q.last = last;
    q.ts = ts;
    q.received_at = 1000;
    return q;
}

// The last price must be finite and above zero. The change and the volume may be absent, but once
// present they must be finite, and the volume must not be negative. A volume of 0 and a negative
// change are both sound.
TEST(QuoteFactsSoundValues, NonFiniteOrNonPositiveValuesAreRefused) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double last;
        std::optional<double> change;
        std::optional<double> volume;
        bool sound;
    };
    // Each unsound row spoils one value and keeps the other two good, so a failing row points at a
    // single check.
    const Case cases[] = {
        {150, 1.5, 10, true},   {150, std::nullopt, std::nullopt, true},
        {150, -3, 0, true},     {nan, 1.5, 10, false},
        {inf, 1.5, 10, false},  {0, 1.5, 10, false},
        {-1, 1.5, 10, false},   {150, nan, 10, false},
        {150, -inf, 10, false}, {150, 1.5, nan, false},
        {150, 1.5, inf, false}, {150, 1.5, -1, false},
    };
    for (const Case& c : cases) {
        QuoteSnapshot q = us_quote(SessionKind::Regular, c.last);
        q.change_pct = c.change;
        q.volume = c.volume;
        EXPECT_EQ(qf::has_sound_values(q), c.sound)
            << c.last << " " << c.change.value_or(0) << " " << c.volume.value_or(0);
    }
}

// The day base is the divisor. A regular quote, or one without a session, is measured by its last
// price: (150 - 100) / 100 gives 50 %. A POST quote is measured by its regular price instead: (125
// - 100) / 100 gives 25 %, whatever it last traded at.
TEST(QuoteFactsChangePct, FromTheDayBaseOfTheLastOrRegularPrice) {
    struct Case {
        const char* name;
        std::optional<SessionKind> session;
        std::optional<QuoteBasis> regular;
        std::optional<QuoteBasis> day_base;
        // The change before and after the call. Where a needed price is missing or the base is
        // zero, both are equal: the old value is kept, not cleared, and an absent one stays
        // absent.
        std::optional<double> before;
        std::optional<double> after;
    };
    // The third row holds a regular price of 125 as well, so its 50 % shows that the last price
    // wins when the session is unknown. The zero base must be caught before the division, or the
    // change would become infinite.
    const Case cases[] = {
        {"regular session", SessionKind::Regular, std::nullopt, QuoteBasis{100, {}}, std::nullopt, 50.0},
        {"post from regular", SessionKind::Post, QuoteBasis{125, {}}, QuoteBasis{100, {}}, std::nullopt,
         25.0},
        {"no session uses last", std::nullopt, QuoteBasis{125, {}}, QuoteBasis{100, {}}, 1.0, 50.0},
        {"zero base keeps", SessionKind::Regular, std::nullopt, QuoteBasis{0, {}}, 7.0, 7.0},
        {"no base keeps", SessionKind::Regular, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"extended without regular keeps", SessionKind::Post, std::nullopt, QuoteBasis{100, {}}, 3.0, 3.0},
    };
    for (const Case& c : cases) {
        QuoteSnapshot q = us_quote(c.session, 150);
        q.facts.regular = c.regular;
        q.facts.day_base = c.day_base;
        q.change_pct = c.before;
        qf::recompute_equity_change_pct(q);
        // Exact comparison of doubles works here because 150, 125 and 100 give 50 and 25 without
        // rounding.
        EXPECT_EQ(q.change_pct, c.after) << c.name;
    }
}

// The span leaves out `a` and takes in `b`: starting at 09:30:00 doesn't count that open, ending
// at 09:30:00 does. A span that is empty or runs backwards holds no open.
TEST(QuoteFactsRegularOpen, NineThirtyNewYorkOnWeekdays) {
    // 2024-03-08 is a Friday; New York moves to summer time on Sunday 2024-03-10.
    const std::int64_t fri_1630 = ny(2024, 3, 8, 16, 30);
    // The Monday after the clock change opens at 13:30 UTC, while the Friday before opened at
    // 14:30 UTC. With Friday's offset this instant would read as 08:30, and the row ending at
    // 09:30:00 would miss the open.
    const std::int64_t mon_0930 = ny(2024, 3, 11, 9, 30);
    // The two extremes test the arithmetic: `max - min` doesn't fit into 64 bits, and times this
    // large have no usable calendar date. In both cases the expected answer is false, so an open
    // is assumed where none can be ruled out.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::int64_t a;
        std::int64_t b;
        // True when no open lies in the span, following the sense of the function's name.
        bool none;
    };
    const Case cases[] = {
        {"weekend to 09:29:59", fri_1630, mon_0930 - kSec, true},
        {"weekend to 09:30:00", fri_1630, mon_0930, false},
        {"from the open itself", mon_0930, ny(2024, 3, 11, 15, 0), true},
        {"b before a", mon_0930, fri_1630, true},
        {"same instant", mon_0930, mon_0930, true},
        {"overnight to the next open", ny(2024, 3, 11, 20, 0), ny(2024, 3, 12, 9, 30), false},
        {"Saturday to Sunday", ny(2024, 3, 9, 9, 0), ny(2024, 3, 10, 10, 0), true},
        {"seven days exactly", fri_1630, fri_1630 + 7 * histtest::kDay, false},
        {"over seven days", fri_1630, fri_1630 + 7 * histtest::kDay + 1, false},
        {"whole range", min, max, false},
        {"beyond the calendar", max - 1000, max, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qf::no_us_regular_open_between(c.a, c.b), c.none) << c.name;
}

// Only a REGULAR quote of a US symbol can be stale here, and only against a cached quote of an
// extended session. In the rows where both have a time, the verdict follows the opens: with a
// 09:30 between the cached quote and the fresh one the fresh one is good, without one it is stale.
TEST(QuoteFactsStaleRegular, AfterHoursRegularQuoteLosesToTheExtendedOne) {
    const std::int64_t mon_1605 = ny(2024, 3, 11, 16, 5);
    const std::int64_t mon_1700 = ny(2024, 3, 11, 17, 0);
    // Tuesday 10:00 is within regular hours and has an open between it and Monday evening. Against
    // an overnight quote of 09:45 the same instant has none, which turns the verdict round.
    const std::int64_t tue_1000 = ny(2024, 3, 12, 10, 0);
    struct Case {
        const char* name;
        // A fresh REGULAR quote without a time is stale, since nothing shows that it came after an
        // open. A cached quote without a time can't hold back a fresh one from regular hours.
        QuoteSnapshot fresh;
        QuoteSnapshot cached;
        bool stale;
    };
    // Same session and time as the first row, which is stale. Only the symbol differs, so the
    // market alone makes this one acceptable.
    QuoteSnapshot crypto_fresh = us_quote(SessionKind::Regular, 1, mon_1605);
    crypto_fresh.symbol = hubtest::sym("CRYPTO:BINANCE:BTCUSDT");
    const Case cases[] = {
        {"16:05 over post", us_quote(SessionKind::Regular, 1, mon_1605),
         us_quote(SessionKind::Post, 1, mon_1700), true},
        {"16:05 over pre", us_quote(SessionKind::Regular, 1, mon_1605),
         us_quote(SessionKind::Pre, 1, mon_1700), true},
        {"no time", us_quote(SessionKind::Regular, 1), us_quote(SessionKind::Post, 1, mon_1700), true},
        {"an open in between", us_quote(SessionKind::Regular, 1, tue_1000),
         us_quote(SessionKind::Post, 1, mon_1700), false},
        {"no open since the cached", us_quote(SessionKind::Regular, 1, tue_1000),
         us_quote(SessionKind::Overnight, 1, ny(2024, 3, 12, 9, 45)), true},
        {"in hours over pre", us_quote(SessionKind::Regular, 1, tue_1000),
         us_quote(SessionKind::Pre, 1, mon_1700), false},
        {"cached without time", us_quote(SessionKind::Regular, 1, tue_1000), us_quote(SessionKind::Post, 1),
         false},
        {"cached regular", us_quote(SessionKind::Regular, 1, mon_1605),
         us_quote(SessionKind::Regular, 1, mon_1700), false},
        {"fresh post", us_quote(SessionKind::Post, 1, mon_1605), us_quote(SessionKind::Post, 1, mon_1700),
         false},
        {"not US", crypto_fresh, us_quote(SessionKind::Post, 1, mon_1700), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qf::is_stale_regular_over_extended(c.fresh, c.cached), c.stale) << c.name;
}

// The request time is copied, but it doesn't count as a change: the call returns false and leaves
// both the receipt and the day change alone. A day base the target already has is not overwritten
// by the source's 90.
TEST(QuoteFactsBackfill, OnlyARequestTimeIsNoChange) {
    QuoteSnapshot target = us_quote(SessionKind::Regular, 150);
    target.facts.day_base = QuoteBasis{100, {}};
    target.change_pct = 1.0;
    QuoteSnapshot source = us_quote(SessionKind::Regular, 150);
    source.facts.day_base = QuoteBasis{90, {}};
    source.facts.request_ms = 42;
    EXPECT_FALSE(qf::backfill_equity_facts(target, source));
    EXPECT_EQ(target.facts.request_ms, 42u);
    // A recomputation would have given 50, from 150 over the base of 100, so 1.0 shows that none
    // took place.
    EXPECT_EQ(target.change_pct, 1.0);
    EXPECT_EQ(target.received_at, 1000);
    EXPECT_EQ(target.facts.day_base, (QuoteBasis{100, {}}));

    // The copy already holds the request time of 42. With its day base emptied there is a gap to
    // fill, yet a crypto target doesn't take the base the source offers.
    QuoteSnapshot crypto = target;
    crypto.symbol = hubtest::sym("CRYPTO:BINANCE:BTCUSDT");
    crypto.facts.day_base.reset();
    EXPECT_FALSE(qf::backfill_equity_facts(crypto, source));
    EXPECT_FALSE(crypto.facts.day_base);
}

// After a real change the receipt becomes the current time or the old receipt plus one, whichever
// is later. Without that step a quote whose receipt lies ahead of the clock would keep or lower
// it. At the largest value it stays put, as adding one would overflow.
TEST(QuoteFactsBackfill, AChangeRecomputesAndAlwaysAdvancesTheReceipt) {
    const std::int64_t ahead = QuoteSnapshot::received_now() + 1'000'000'000;
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    for (const std::int64_t received : {std::int64_t{1000}, ahead, max}) {
        QuoteSnapshot target = us_quote(SessionKind::Regular, 150);
        target.change_pct = 9.0;
        target.received_at = received;
        QuoteSnapshot source = us_quote(SessionKind::Regular, 140);
        source.facts.day_base = QuoteBasis{100, 5};
        // Read before the call, so it is a lower bound for the new receipt. The real clock runs on
        // meanwhile, which rules out an exact comparison.
        const std::int64_t before = QuoteSnapshot::received_now();
        ASSERT_TRUE(qf::backfill_equity_facts(target, source));
        EXPECT_EQ(target.facts.day_base, (QuoteBasis{100, 5}));
        // The target's own price of 150 is used; the source's 140 would give 40.
        EXPECT_EQ(target.change_pct, 50.0); // the old value replaced
        if (received == 1000)
            EXPECT_GE(target.received_at, before);
        else
            EXPECT_EQ(target.received_at, received == max ? max : received + 1);
    }
}

// How the regular and the extended base are filled in a POST quote. A missing base is copied, and
// a missing extended base can come from the regular one. An untimed base takes over a timed one
// only if their prices nearly agree.
TEST(QuoteFactsBackfill, ExtendedSessionFacts) {
    struct Case {
        const char* name;
        std::optional<QuoteBasis> regular;
        std::optional<QuoteBasis> extended;
        std::optional<QuoteBasis> source_regular;
        std::optional<QuoteBasis> source_extended;
        bool changed;
        std::optional<QuoteBasis> regular_after;
        std::optional<QuoteBasis> extended_after;
    };
    // `near` differs from `timed` by 0.001 and counts as the same price, `far` differs by 1 and
    // doesn't. On a match the whole timed basis is taken, so 125.001 becomes 125 along with the
    // time.
    const QuoteBasis timed{125, 7};
    const QuoteBasis near{125.001, {}};
    const QuoteBasis far{126, {}};
    const Case cases[] = {
        {"regular copied, extended from it", std::nullopt, std::nullopt, timed, std::nullopt, true, timed,
         timed},
        {"untimed regular takes the timed", near, QuoteBasis{1, 1}, timed, std::nullopt, true, timed,
         QuoteBasis{1, 1}},
        {"regular too far apart", far, QuoteBasis{1, 1}, timed, std::nullopt, false, far, QuoteBasis{1, 1}},
        {"extended from the source", std::nullopt, std::nullopt, std::nullopt, QuoteBasis{120, 3}, true,
         std::nullopt, QuoteBasis{120, 3}},
        {"untimed extended takes the regular's time", timed, near, std::nullopt, std::nullopt, true, timed,
         timed},
        {"nothing to take", timed, QuoteBasis{1, 1}, std::nullopt, std::nullopt, false, timed,
         QuoteBasis{1, 1}},
    };
    for (const Case& c : cases) {
        QuoteSnapshot target = us_quote(SessionKind::Post, 150);
        // The day base is already there and the source has none, so the result depends on the
        // other two bases alone.
        target.facts.day_base = QuoteBasis{100, {}};
        target.facts.regular = c.regular;
        target.facts.extended_base = c.extended;
        QuoteSnapshot source = us_quote(SessionKind::Post, 150);
        source.facts.regular = c.source_regular;
        source.facts.extended_base = c.source_extended;
        EXPECT_EQ(qf::backfill_equity_facts(target, source), c.changed) << c.name;
        EXPECT_EQ(target.facts.regular, c.regular_after) << c.name;
        EXPECT_EQ(target.facts.extended_base, c.extended_after) << c.name;
    }
}

TEST(QuoteFactsInherit, CryptoTakesOnlyTheSameUtcDaysBase) {
    const std::int64_t ts = 1'700'000'000'000; // 2023-11-14 22:13:20 UTC
    const std::int64_t day = 1'699'920'000'000;
    // The base stamped at the start of the quote's own UTC day is inherited, the one a day earlier
    // isn't. `ts` lies 80,000,000 ms after `day`, which is 22:13:20.
    for (const std::int64_t base_time : {day, day - histtest::kDay}) {
        QuoteSnapshot fresh;
        fresh.symbol = hubtest::sym("CRYPTO:BINANCE:BTCUSDT");
        fresh.ts = ts;
        QuoteSnapshot cached = fresh;
        cached.facts.day_base = QuoteBasis{36000, base_time};
        cached.facts.request_ms = 5;
        qf::inherit_cached_quote_facts(fresh, cached);
        EXPECT_EQ(fresh.facts.day_base.has_value(), base_time == day);
        EXPECT_FALSE(fresh.facts.request_ms);
    }
    // One millisecond before the epoch belongs to 1969-12-31, which starts at minus one day.
    // Division that rounds toward zero would give 0 instead.
    EXPECT_EQ(qf::utc_day_start(-1), -histtest::kDay);
}

TEST(QuoteFactsInherit, UsFactsOfTheSameTradingDay) {
    const std::int64_t mon_1700 = ny(2024, 3, 11, 17, 0);
    const std::int64_t mon_1800 = ny(2024, 3, 11, 18, 0);
    QuoteSnapshot cached = us_quote(SessionKind::Post, 130, mon_1700);
    cached.facts.day_base = QuoteBasis{100, 1};
    cached.facts.regular = QuoteBasis{125, 2};
    cached.facts.request_ms = 30;

    // An hour later with no open in between, so the facts carry over. The extended base is filled
    // from the inherited regular one, and the change is 25 from the regular 125; the last price of
    // 131 would give 31.
    QuoteSnapshot later = us_quote(SessionKind::Post, 131, mon_1800);
    qf::inherit_cached_quote_facts(later, cached);
    EXPECT_EQ(later.facts.day_base, (QuoteBasis{100, 1}));
    EXPECT_EQ(later.facts.regular, (QuoteBasis{125, 2}));
    EXPECT_EQ(later.facts.extended_base, (QuoteBasis{125, 2}));
    EXPECT_EQ(later.facts.request_ms, 30u);
    EXPECT_EQ(later.change_pct, 25.0);

    // Tuesday's open lies between the two quotes, so Monday's base would belong to the wrong day.
    // The request time is left behind with it.
    QuoteSnapshot next_day = us_quote(SessionKind::Post, 131, ny(2024, 3, 12, 17, 0));
    qf::inherit_cached_quote_facts(next_day, cached);
    EXPECT_FALSE(next_day.facts.day_base);
    EXPECT_FALSE(next_day.facts.request_ms);

    // No open lies between these two either, but a REGULAR quote takes no day base from a cached
    // POST one.
    QuoteSnapshot regular = us_quote(SessionKind::Regular, 131, mon_1800);
    qf::inherit_cached_quote_facts(regular, cached);
    EXPECT_FALSE(regular.facts.day_base);

    // A quote without a time still gets the timed regular basis, as 125.001 and 125 nearly agree.
    // Its own change of 2 survives, where 125 over 100 would give 25.
    QuoteSnapshot untimed = us_quote(SessionKind::Post, 131);
    untimed.change_pct = 2.0;
    untimed.facts.regular = QuoteBasis{125.001, {}};
    qf::inherit_cached_quote_facts(untimed, cached);
    EXPECT_EQ(untimed.facts.regular, (QuoteBasis{125, 2}));
    EXPECT_EQ(untimed.change_pct, 2.0);

    // From a regular quote into an extended one the request time stays behind.
    QuoteSnapshot cached_regular = us_quote(SessionKind::Regular, 125, ny(2024, 3, 11, 15, 59));
    cached_regular.facts.day_base = QuoteBasis{100, 1};
    cached_regular.facts.request_ms = 30;
    QuoteSnapshot post = us_quote(SessionKind::Post, 126, mon_1700);
    qf::inherit_cached_quote_facts(post, cached_regular);
    EXPECT_EQ(post.facts.day_base, (QuoteBasis{100, 1}));
    EXPECT_FALSE(post.facts.request_ms);
}

} // namespace
