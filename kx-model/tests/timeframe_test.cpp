/*
 * Checks how timeframes are parsed, normalised, measured and printed. A value is either one of
 * twelve fixed variants or a custom count with a unit, and the same period can often be spelt in
 * several ways. Reading text and building from parts both normalise and enforce a count of 1 to
 * 999, while `custom` stores what it is given. Equality goes by variant, count and unit, not by
 * length, so two values of equal duration may still differ.
 */
#include <limits>
#include <sstream>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "kx_model/timeframe.hpp"

namespace timeframe_test {

using kx_model::CustomTimeframeUnit;
using kx_model::Timeframe;
using U = CustomTimeframeUnit;

namespace {

struct FixedCase {
    Timeframe tf;
    const char* text;
    std::int64_t ms;
    const char* debug;
};

TEST(Timeframe, FixedVariantsRoundTripWithTheirLengths) {
    const FixedCase cases[] = {
        {Timeframe::S1, "1s", 1000, "S1"},      {Timeframe::M1, "1m", 60000, "M1"},
        {Timeframe::M3, "3m", 180000, "M3"},    {Timeframe::M5, "5m", 300000, "M5"},
        {Timeframe::M15, "15m", 900000, "M15"}, {Timeframe::M30, "30m", 1800000, "M30"},
        {Timeframe::H1, "1h", 3600000, "H1"},   {Timeframe::H2, "2h", 7200000, "H2"},
        {Timeframe::H4, "4h", 14400000, "H4"},  {Timeframe::D1, "1d", 86400000, "D1"},
        {Timeframe::W1, "1w", 604800000, "W1"}, {Timeframe::Mo1, "1M", 2592000000, "Mo1"},
    };
    std::unordered_set<Timeframe> all;
    for (const auto& c : cases) {
        EXPECT_EQ(c.tf.as_str(), c.text);
        EXPECT_EQ(c.tf.fixed_str(), c.text);
        EXPECT_EQ(c.tf.duration_ms(), c.ms) << c.text;
        EXPECT_EQ(c.tf.debug(), c.debug);
        EXPECT_EQ(Timeframe::from_str(c.text).value(), c.tf) << c.text;
        all.insert(c.tf);
    }
    // Twelve entries prove that no two fixed variants compare equal, though several differ only in
    // their unit.
    EXPECT_EQ(all.size(), 12u);
}

// `text` is the normalised spelling written back, which often differs from `input`.
struct ParseCase {
    std::string input;
    Timeframe expected;
    std::string text;
};

class TimeframeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TimeframeParse, NormalisesToExpectedValue) {
    const auto& c = GetParam();
    const auto tf = Timeframe::from_str(c.input);
    ASSERT_TRUE(tf.has_value()) << tf.error().message();
    EXPECT_EQ(*tf, c.expected) << tf->debug();
    EXPECT_EQ(tf->as_str(), c.text);
}

// Minutes that make whole hours become hours, so 180m gives 3h and 960m gives 16h. Other units
// change only where a fixed variant matches: 60s, 24h and 7d turn into 1m, 1d and 1w, but 120s,
// 48h and 14d stay as they are. Outer white space and leading zeros are dropped, and unit letters
// may be in either case, except that `m` is minute and `M` is month. A month may also be written
// `mo` or `MO`.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeframeParse,
    ::testing::Values(ParseCase{"60s", Timeframe::M1, "1m"}, ParseCase{"60m", Timeframe::H1, "1h"},
                      ParseCase{"120m", Timeframe::H2, "2h"}, ParseCase{"240m", Timeframe::H4, "4h"},
                      ParseCase{"24h", Timeframe::D1, "1d"}, ParseCase{"7d", Timeframe::W1, "1w"},
                      ParseCase{"1mo", Timeframe::Mo1, "1M"}, ParseCase{"1MO", Timeframe::Mo1, "1M"},
                      ParseCase{"01m", Timeframe::M1, "1m"}, ParseCase{"1H", Timeframe::H1, "1h"},
                      ParseCase{"1S", Timeframe::S1, "1s"}, ParseCase{"1D", Timeframe::D1, "1d"},
                      ParseCase{"1W", Timeframe::W1, "1w"}, ParseCase{" 5m ", Timeframe::M5, "5m"},
                      ParseCase{"\t5m\r\n", Timeframe::M5, "5m"},
                      ParseCase{"\u00a05m\u3000", Timeframe::M5, "5m"},
                      ParseCase{"0000000015m", Timeframe::M15, "15m"},
                      ParseCase{"180m", Timeframe::custom(3, U::Hour), "3h"},
                      ParseCase{"300m", Timeframe::custom(5, U::Hour), "5h"},
                      ParseCase{"960m", Timeframe::custom(16, U::Hour), "16h"},
                      ParseCase{"7m", Timeframe::custom(7, U::Minute), "7m"},
                      ParseCase{"48h", Timeframe::custom(48, U::Hour), "48h"},
                      ParseCase{"168h", Timeframe::custom(168, U::Hour), "168h"},
                      ParseCase{"30d", Timeframe::custom(30, U::Day), "30d"},
                      ParseCase{"14d", Timeframe::custom(14, U::Day), "14d"},
                      ParseCase{"4w", Timeframe::custom(4, U::Week), "4w"},
                      ParseCase{"120s", Timeframe::custom(120, U::Second), "120s"},
                      ParseCase{"180s", Timeframe::custom(180, U::Second), "180s"},
                      ParseCase{"12M", Timeframe::custom(12, U::Month), "12M"},
                      ParseCase{"999M", Timeframe::custom(999, U::Month), "999M"}));

// Besides bad shapes, the rows probe the count: 0 and 1000 lie just outside the bounds, 4294967295
// and 4294967296 sit on either side of the 32-bit limit, and twenty nines exceed 64 bits, so a
// wrapped count must not slip through. `1Mo` and `1mO` fail because the long month unit may not
// mix cases, and the last row uses a full-width digit.
TEST(Timeframe, RejectedTextsQuoteTheInputExactly) {
    for (const std::string bad : {"5 m",
                                  "5min",
                                  "1Mo",
                                  "1mO",
                                  "m",
                                  "5",
                                  "0m",
                                  "1000m",
                                  "+5m",
                                  "-5m",
                                  "5.0m",
                                  "",
                                  " ",
                                  "5mm",
                                  "m5",
                                  " 5 m ",
                                  "4294967295m",
                                  "4294967296m",
                                  "99999999999999999999m",
                                  "\u00a0 5",
                                  "5\xffm",
                                  "\uff15m"}) {
        const auto tf = Timeframe::from_str(bad);
        ASSERT_FALSE(tf.has_value()) << "'" << bad << "' read as " << tf->debug();
        EXPECT_EQ(tf.error().kind(), kx_model::ModelError::Kind::InvalidTimeframe);
        // The message quotes the input with its outer spaces intact. Invalid UTF-8 cannot be
        // quoted as it is, so that row is left out here and checked after the loop, where the bad
        // byte shows as U+FFFD.
        if (kx_model::is_valid_utf8(bad)) {
            EXPECT_EQ(tf.error().message(), "invalid timeframe '" + bad + "'");
        }
    }
    EXPECT_EQ(Timeframe::from_str("5\xffm").error().message(), "invalid timeframe '5\xef\xbf\xbdm'");
}

TEST(Timeframe, CustomValuesKeepTheirCountAndUnit) {
    // 180 seconds last as long as `M3` but remain a custom value in seconds, so compare durations,
    // not timeframes, when only the length matters.
    const auto m3 = Timeframe::from_str("180s").value();
    EXPECT_EQ(m3.duration_ms(), Timeframe::M3.duration_ms());
    EXPECT_NE(m3, Timeframe::M3);
    EXPECT_EQ(Timeframe::from_str("48h")->duration_ms(), 172800000);
    // The same holds for 30 days against one month: equal milliseconds, different values.
    EXPECT_NE(Timeframe::from_str("30d").value(), Timeframe::Mo1);
    // The largest normal count fits easily. The 32-bit maximum in months would be about 1.1e19 ms,
    // beyond the signed 64-bit limit of about 9.2e18, so the result must stop at that limit.
    EXPECT_EQ(Timeframe::custom(999, U::Month).duration_ms(), 999LL * 2592000000LL);
    // Outside the normal bound, the product saturates instead of overflowing.
    EXPECT_EQ(Timeframe::custom(4294967295u, U::Month).duration_ms(),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Timeframe::custom(7, U::Minute).debug(), "Custom(7, Minute)");
    EXPECT_EQ(Timeframe::custom(7, U::Minute), Timeframe::custom(7, U::Minute));
    EXPECT_NE(Timeframe::custom(7, U::Minute), Timeframe::custom(7, U::Hour));
    EXPECT_NE(Timeframe::custom(7, U::Minute), Timeframe::custom(8, U::Minute));
}

TEST(Timeframe, DirectCustomValuesWriteTextThatReadsNormalised) {
    // `custom` does not normalise: 60 minutes stays `60m` and turns into `H1` only when its text
    // is read. A value built this way can therefore differ from its own round trip.
    const auto sixty = Timeframe::custom(60, U::Minute);
    EXPECT_EQ(sixty.as_str(), "60m");
    EXPECT_EQ(Timeframe::from_str(sixty.as_str()).value(), Timeframe::H1);
    // Counts of 0 and 1000 can be built and written, but the reader refuses the resulting text.
    EXPECT_FALSE(Timeframe::from_str(Timeframe::custom(0, U::Day).as_str()).has_value());
    EXPECT_FALSE(Timeframe::from_str(Timeframe::custom(1000, U::Day).as_str()).has_value());
}

TEST(Timeframe, FromPartsBoundsAndEveryCustomRoundTrip) {
    EXPECT_FALSE(Timeframe::from_parts(0, U::Minute).has_value());
    EXPECT_FALSE(Timeframe::from_parts(1000, U::Minute).has_value());
    // Tries each unit with each allowed count, 6 * 999 = 5994 values. Reading back must give the
    // same value, which holds only if `from_parts` normalises just as the text reader does.
    for (const U unit : {U::Second, U::Minute, U::Hour, U::Day, U::Week, U::Month}) {
        for (std::uint32_t count = 1; count <= 999; ++count) {
            const auto tf = Timeframe::from_parts(count, unit);
            ASSERT_TRUE(tf.has_value());
            EXPECT_EQ(Timeframe::from_str(tf->as_str()).value(), *tf) << tf->debug();
            // Fixed variants are skipped here, and so are minutes, since those may move to hours:
            // 180 minutes comes back with count 3 and unit hour. A custom value in another unit
            // must keep both parts.
            if (tf->is_custom() && unit != U::Minute) {
                EXPECT_EQ(tf->count(), count);
                EXPECT_EQ(tf->unit(), unit);
            }
        }
    }
}

TEST(Timeframe, UnitLettersAndNames) {
    // Month and minute letters differ only in case, so changing the case of a written timeframe
    // can change its meaning.
    EXPECT_EQ(kx_model::as_str(U::Month), "M");
    EXPECT_EQ(kx_model::as_str(U::Minute), "m");
    EXPECT_EQ(kx_model::debug_name(U::Week), "Week");
    EXPECT_EQ(fmt::format("{}", Timeframe::custom(3, U::Hour)), "3h");
    std::ostringstream os;
    // Streams a fixed value, a custom value and a bare unit, which must give the same text as
    // `as_str`.
    os << Timeframe::Mo1 << ' ' << Timeframe::custom(7, U::Minute) << ' ' << U::Month;
    EXPECT_EQ(os.str(), "1M 7m M");
}

} // namespace

} // namespace timeframe_test
