// The streamer's pricing messages: messages built by the testkit's encoder from the field
// table, read back by the decoder, and the snapshots made of them.

#include "kx_adapters/yahoo/live.hpp"
#include "kx_adapters/yahoo/pricing.hpp"

#include "testkit/yahoo_streamer.hpp"

#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace yahoo_pricing_test {

namespace y = kx_adapters::yahoo;
namespace pb = testkit::pb;
using kx_model::SessionKind;
using testkit::PricingMessage;
using yahoo_test::ny;

namespace {

// A fixed receive time handed to the decoder, so a fallback to "now" can be compared exactly.
constexpr std::int64_t kNow = 1'765'000'000'000;

// An empty result means the message was dropped.
std::optional<y::YahooPricingTick> decode(const std::string& bytes) {
    return y::decode_yahoo_pricing_bytes(bytes, kNow);
}

// An id and a price are enough for a message to be accepted; the other fields stay unset unless a
// test fills them.
PricingMessage priced(std::string id, float price) {
    PricingMessage m;
    m.id = std::move(id);
    m.price = price;
    return m;
}

} // namespace

TEST(YahooPricing, FieldsOfTheTableReadBack) {
    // The blanks and the lower case are deliberate: the id must come back trimmed and in upper
    // case.
    PricingMessage m = priced("  nvda ", 187.5f);
    m.time = 1'700'000'000'000;
    m.market_hours = 1;
    m.change_percent = 2.5f;
    m.day_volume = 1234;
    m.change = 0.1f;
    auto t = decode(m.encode());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, "NVDA");
    EXPECT_EQ(t->price, 187.5);
    EXPECT_EQ(t->time, 1'700'000'000'000);
    EXPECT_EQ(t->market_hours, 1u);
    EXPECT_EQ(t->change_percent, 2.5);
    EXPECT_EQ(t->day_volume, 1234.0);
    // The single 0.1f reads as the double 0.1, not 0.10000000149011612.
    EXPECT_EQ(t->change, 0.1);
}

// A single reads as its shortest decimal text at every size, the large ones included, whose
// binary values have more integer digits than the text.
TEST(YahooPricing, PricesReadAsTheirShortestDecimal) {
    // `single` is what goes on the wire and `price` the double expected back. A plain widening
    // would fail on the rows whose text and binary value differ.
    const struct {
        float single;
        double price;
    } cases[] = {
        {187.5f, 187.5},
        {0.1f, 0.1},
        {17000002.0f, 17000002.0},
        {123456790.0f, 123456790.0},     // 123456792 in binary
        {15432214000.0f, 15432214000.0}, // 15432213504 in binary
        {1.5e20f, 1.5e20},
        {1e-7f, 1e-7},
    };
    for (const auto& c : cases) {
        auto t = decode(priced("AAPL", c.single).encode());
        ASSERT_TRUE(t) << c.price;
        // An exact comparison on purpose: a tolerance would let the widened value of 0.1f pass.
        EXPECT_EQ(t->price, c.price);
    }
}

TEST(YahooPricing, TimeFieldRules) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> raw;
        std::int64_t want;
    };
    // Zigzag halves an even raw value and makes an odd one negative. 3'400'000'000 halves to
    // 1'700'000'000, which passes as seconds. 2'000'000'000 halves to exactly 1'000'000'000, which
    // is not above the bound, so the raw value itself is read as seconds. 500 is too small either
    // way and gives now.
    const Case cases[] = {
        {"zigzag ms", 3'400'000'000'000ull, 1'700'000'000'000},
        {"odd raw taken as seconds", 1'700'000'001ull, 1'700'000'001'000},
        {"zigzag at the bound keeps the raw seconds", 2'000'000'000ull, 2'000'000'000'000},
        {"small value is now", 500ull, kNow},
        {"no time is now", std::nullopt, kNow},
        {"zigzag seconds", 2 * 1'700'000'000ull, 1'700'000'000'000},
    };
    for (const auto& c : cases) {
        PricingMessage m = priced("AAPL", 10.0f);
        // `time_raw` sets the field's raw number directly, which lets a case send odd values;
        // without a value the message has no time.
        m.time_raw = c.raw;
        auto t = decode(m.encode());
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(t->time, c.want) << c.name;
    }
}

TEST(YahooPricing, InvalidMessagesAreDropped) {
    // A complete, valid message. Where a case adds a broken piece to it, that piece alone is the
    // reason for the drop: an id and a price already read do not save the message.
    const std::string good = priced("AAPL", 10.0f).encode();
    struct Case {
        const char* name;
        std::string bytes;
    };
    // `pb::key` takes a field number and a wire type. Here field 1 with type 2 is the id, a length
    // followed by bytes, and field 2 with type 5 is the price in four bytes. Types 3 and 4 are
    // protobuf's group marks, and 6 is not defined.
    const Case cases[] = {
        {"empty", ""},
        {"wire type 3 after the fields", good + pb::key(20, 3)},
        {"wire type 4 first", pb::key(1, 4) + good},
        {"wire type 6", good + pb::key(5, 6)},
        {"truncated trailing price", pb::key(1, 2) + pb::varint(4) + "AAPL" + pb::key(2, 5) + "\x01\x02"},
        {"no price", pb::key(1, 2) + pb::varint(4) + "AAPL"},
        {"price 0", priced("AAPL", 0.0f).encode()},
        {"negative price", priced("AAPL", -1.0f).encode()},
        {"NaN price", priced("AAPL", std::numeric_limits<float>::quiet_NaN()).encode()},
        {"infinite price", priced("AAPL", std::numeric_limits<float>::infinity()).encode()},
        {"blank id", priced("   ", 10.0f).encode()},
        {"invalid UTF-8 id", priced("AA\xff", 10.0f).encode()},
        {"length past the end", pb::key(1, 2) + pb::varint(50) + "AAPL" + pb::key(2, 5) + pb::f32(1.0f)},
        // A length varint near 2^64 must not wrap around the end check.
        {"huge length", good + pb::key(4, 2) + pb::varint(~0ull - 2) + "xy"},
        {"truncated varint", good + pb::key(9, 0) + "\x80"},
        {"skipped 8-byte field past the end", good + pb::key(4, 1) + "1234"},
        {"skipped 4-byte field past the end", good + pb::key(4, 5) + "12"},
        {"varint with an 11th byte", good + pb::key(4, 0) + std::string(9, '\xff') + "\x81"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decode(c.bytes)) << c.name;
}

TEST(YahooPricing, SkipsUnknownFieldsAndKeepsLastValues) {
    // Fields that are not used must be stepped over by the size their wire type gives: a varint,
    // eight bytes, a length with its bytes, or four bytes. A wrong step would misread what
    // follows. After them come a second price, two volumes and a second id, and the later price
    // and id win.
    const std::string bytes = priced("AAPL", 10.0f).encode() + pb::key(13, 0) + pb::varint(99) +
                              pb::key(0, 1) + "12345678" + pb::key(4, 2) + pb::varint(3) + "abc" +
                              pb::key(6, 5) + "wxyz" + pb::key(2, 5) + pb::f32(11.0f) + pb::key(9, 0) +
                              pb::varint(pb::zigzag(50)) + pb::key(9, 0) + pb::varint(pb::zigzag(-7)) +
                              pb::key(1, 2) + pb::varint(4) + "msft";
    auto t = decode(bytes);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, "MSFT");
    EXPECT_EQ(t->price, 11.0);
    EXPECT_EQ(t->day_volume, 50.0); // the odd raw value (a negative volume) is ignored
}

TEST(YahooPricing, VarintReader) {
    std::size_t pos = 0;
    // 64 bits at seven to a byte need ten bytes: nine carry 63 bits and the tenth carries the last
    // one.
    const std::string max = pb::varint(~0ull);
    ASSERT_EQ(max.size(), 10u);
    EXPECT_EQ(y::read_varint(max, pos), ~0ull);
    EXPECT_EQ(pos, 10u);
    pos = 0;
    std::string bad = max;
    bad[9] = '\x02'; // the tenth byte gives bit 63 only, from its lowest bit
    // 0x02 has its lowest bit clear, so bit 63 stays 0 and the result is 2^63 - 1. The surplus bit
    // is dropped and is no error.
    EXPECT_EQ(y::read_varint(bad, pos), (1ull << 63) - 1);
    pos = 0;
    // 0x81 has the continuation bit set and so asks for an eleventh byte, which is refused.
    bad[9] = '\x81';
    EXPECT_FALSE(y::read_varint(bad, pos));
    // A position already past the end of the two-byte text must give no value.
    pos = 3;
    EXPECT_FALSE(y::read_varint("ab", pos));
    pos = 0;
    // From position 2 three bytes are left and a float needs four. The position must stay where it
    // was on failure.
    std::size_t at = 2;
    EXPECT_FALSE(y::read_f32_le("abcde", at));
    EXPECT_EQ(at, 2u);
}

TEST(YahooPricing, SnapshotSessionsAndBases) {
    const auto sym = yahoo_test::us("AAPL");
    const std::int64_t regular = ny(2025, 3, 4, 11, 0);
    const std::int64_t closed = ny(2025, 3, 4, 21, 0);
    struct Case {
        const char* name;
        std::optional<std::uint32_t> hours;
        std::int64_t time;
        SessionKind want;
    };
    // The code is often paired with a time from another session, to show which of the two decides.
    // Code 1 stays Regular at 21:00, while code 2 means Post at 17:00 but Overnight at 21:00. An
    // unknown code such as 5, or none, leaves the choice to the time.
    const Case cases[] = {
        {"0 is PRE", 0u, regular, SessionKind::Pre},
        {"1 is REGULAR", 1u, closed, SessionKind::Regular},
        {"2 is POST", 2u, ny(2025, 3, 4, 17, 0), SessionKind::Post},
        {"2 at a closed minute is OVERNIGHT", 2u, closed, SessionKind::Overnight},
        {"3 is OVERNIGHT", 3u, regular, SessionKind::Overnight},
        {"4 is OVERNIGHT", 4u, regular, SessionKind::Overnight},
        {"5 falls back to the rules", 5u, regular, SessionKind::Regular},
        {"none at a closed minute", std::nullopt, closed, SessionKind::Overnight},
        {"none before the open", std::nullopt, ny(2025, 3, 4, 8, 0), SessionKind::Pre},
    };
    for (const auto& c : cases) {
        y::YahooPricingTick t;
        t.id = "AAPL";
        t.price = 102.5;
        t.time = c.time;
        t.market_hours = c.hours;
        t.change = 2.5;
        t.change_percent = 2.5;
        auto q = t.to_quote_snapshot(sym, kNow);
        ASSERT_TRUE(q) << c.name;
        EXPECT_EQ(q->facts.session, c.want) << c.name;
        EXPECT_EQ(q->last, 102.5);
        EXPECT_EQ(q->ts, c.time);
        EXPECT_EQ(q->received_at, kNow);
        EXPECT_EQ(q->source, kx_model::QuoteSource::Ticker);
        // 102.5 - 2.5 = 100. The message does not say when that close was, so the basis has no
        // time.
        const kx_model::QuoteBasis base{100.0, std::nullopt};
        // The same 100 plays two parts. In the regular session it is the previous day's close,
        // hence the day base. Outside it, the change is counted from the regular close, so it
        // fills `regular` and `extended_base`, and the percentage is not passed on as the day's
        // change.
        if (c.want == SessionKind::Regular) {
            EXPECT_EQ(q->facts.day_base, base) << c.name;
            EXPECT_FALSE(q->facts.regular);
            EXPECT_FALSE(q->facts.extended_base);
            EXPECT_EQ(q->change_pct, 2.5);
        } else {
            EXPECT_FALSE(q->facts.day_base) << c.name;
            EXPECT_EQ(q->facts.regular, base) << c.name;
            EXPECT_EQ(q->facts.extended_base, base) << c.name;
            EXPECT_FALSE(q->change_pct) << c.name;
        }
    }
}

TEST(YahooPricing, PreviousCloseFromChangeOrPercent) {
    const auto sym = yahoo_test::us("AAPL");
    struct Case {
        std::optional<double> change, percent;
        std::optional<double> want;
    };
    // The absolute change is tried first, and the percentage serves when it is missing or
    // unusable: 102.5 - 200 is below 0, so 102.5 / 1.025 is taken. A percentage of -99.5 would put
    // the close at 20500 and is refused.
    const Case cases[] = {
        {2.5, std::nullopt, 100.0},
        {std::nullopt, 2.5, 102.5 / 1.025},
        {std::nullopt, -99.5, std::nullopt},
        {200.0, std::nullopt, std::nullopt}, // price - change not above 0, no percent
        {200.0, 2.5, 102.5 / 1.025},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        y::YahooPricingTick t;
        t.id = "AAPL";
        t.price = 102.5;
        t.time = ny(2025, 3, 4, 11, 0);
        t.market_hours = 1;
        t.change = c.change;
        t.change_percent = c.percent;
        auto q = t.to_quote_snapshot(sym, kNow);
        ASSERT_TRUE(q);
        // Compared with a few units of rounding allowed, since the percentage route divides.
        if (c.want)
            EXPECT_DOUBLE_EQ(q->facts.day_base.value().price, *c.want);
        else
            EXPECT_FALSE(q->facts.day_base);
    }
}

TEST(YahooPricing, FrameBytesAreBase64OfEitherAlphabet) {
    const PricingMessage m = priced("AAPL", 187.5f);
    // Undoes the wrapping that `frame()` puts around the encoded message, so the result must equal
    // `encode()` byte for byte.
    auto bytes = y::yahoo_frame_bytes(m.frame());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, m.encode());
    // The blank and the exclamation mark belong to no base64 alphabet: the whole frame is refused
    // and no partial bytes come back.
    EXPECT_FALSE(y::yahoo_frame_bytes("not base64!"));
}

TEST(YahooPricing, SubscribeFrameIsWrittenByTheJsonWriter) {
    EXPECT_EQ(y::yahoo_subscribe_frame({"AAPL", "BRK-B"}), R"({"subscribe":["AAPL","BRK-B"]})");
    // In the raw literal the backslashes are part of the frame: the quote and the backslash inside
    // the symbol each gain one.
    EXPECT_EQ(y::yahoo_subscribe_frame({"A\"B\\C"}), R"({"subscribe":["A\"B\\C"]})");
}

} // namespace yahoo_pricing_test
