/*
 * Pins the KXI1 binary packet that carries indicator columns, from both the writing and the
 * reading side. The writer is compared with stored files byte for byte, then its packets are
 * measured and decoded again. The reader is given valid packets with one part altered, or
 * hand-built ones, and must answer with an exact error text. The offsets used here are version at
 * 4, bar count at 8, column count at 12, meta length at 16, revision at 20 and meta text from 24,
 * followed by padding to a multiple of 8 and then the doubles.
 */
#include "kx_math/indicators/snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace indicators_snapshot_test {

using namespace kx_math;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A file that cannot be opened records a failure here and yields an empty vector, so the caller's
// comparison fails as well instead of crashing.
std::vector<std::uint8_t> golden(const char* name) {
    std::ifstream in(std::string(NUVOR_TESTDATA_DIR) + "/indicators/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

IndicatorSeriesColumn column(std::string hash, std::string key, std::vector<double> values) {
    // The reference must be built before the return statement moves hash and key away.
    std::string ref = "indicator:" + hash + ":" + key;
    return {{std::move(hash), std::move(key), std::move(ref)}, std::move(values)};
}

std::vector<std::uint8_t> encode(std::uint64_t bars, const std::vector<IndicatorSeriesColumn>& cols,
                                 std::uint32_t revision = 0) {
    auto r = encode_indicator_snapshot(bars, cols, revision);
    // ASSERT macros cannot be used in a function that returns a value, so a failed encode is
    // recorded here and the test goes on with an empty vector.
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::uint8_t>{};
}

std::string decode_error(const std::vector<std::uint8_t>& bytes) {
    auto r = decode_indicator_snapshot(bytes);
    return r ? "ok" : r.error();
}

// No bounds check: the caller must make sure that off + 4 bytes exist. memcpy avoids an unaligned
// read, and the value is taken in the machine's own byte order.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t off) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

void set_u32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
}

} // namespace

TEST(IndicatorSnapshot, GoldenPackets) {
    EXPECT_EQ(encode(0, {}), golden("kxi1_empty.bin"));
    EXPECT_EQ(encode(0, {}).size(), 32u);
    // Comparing bytes rather than doubles lets the NaN take part, since NaN never equals itself as
    // a number.
    EXPECT_EQ(encode(3, {column("sma_20_close", "value", {1.0, kNaN, 2.5})}, 7),
              golden("kxi1_one_column.bin"));
    // With four bars the first column is two values short and the second two too long, so one
    // packet covers both filling up and cutting off. The quote, backslash and non-ASCII bytes must
    // survive the JSON meta text.
    const std::vector<IndicatorSeriesColumn> two = {
        column("boll_20_2_close", "upper", {101.25, -0.5}),
        column("q\"\\\xC3\xA9", "\xC3\xBC", {1, 2, 3, 4, 5, 6}),
    };
    EXPECT_EQ(encode(4, two, 0xDEADBEEF), golden("kxi1_two_columns.bin"));

    auto snap = decode_indicator_snapshot(golden("kxi1_two_columns.bin"));
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->bar_count, 4u);
    EXPECT_EQ(snap->market_revision, 0xDEADBEEFu);
    ASSERT_EQ(snap->columns.size(), 2u);
    EXPECT_EQ(snap->columns[1].meta, two[1].meta);
    EXPECT_EQ(snap->columns[0].values[0], 101.25);
    EXPECT_EQ(snap->columns[0].values[1], -0.5);
    // Bars 2 and 3 had no input value, so they come back as NaN.
    EXPECT_TRUE(std::isnan(snap->columns[0].values[2]));
    EXPECT_TRUE(std::isnan(snap->columns[0].values[3]));
    // The 5 and 6 lie past the bar count and are not written.
    EXPECT_EQ(snap->columns[1].values, (std::vector<double>{1, 2, 3, 4}));

    auto one = decode_indicator_snapshot(golden("kxi1_one_column.bin"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->market_revision, 7u);
    EXPECT_EQ(one->columns[0].values[0], 1.0);
    EXPECT_TRUE(std::isnan(one->columns[0].values[1]));
    EXPECT_EQ(one->columns[0].values[2], 2.5);
}

TEST(IndicatorSnapshot, LayoutRules) {
    // No columns: the bar count is still written and the length stays 32.
    const auto hundred = encode(100, {}, 5);
    EXPECT_EQ(hundred.size(), 32u);
    EXPECT_EQ(u32_at(hundred, 8), 100u);
    EXPECT_EQ(u32_at(hundred, 20), 5u);

    // A meta that ends on a multiple of 8 gets no padding.
    for (std::size_t n = 1; n < 16; ++n) {
        const auto bytes = encode(2, {column(std::string(n, 'h'), "k", {1, 2})});
        const std::uint32_t m = u32_at(bytes, 16);
        if ((24 + m) % 8 == 0) {
            EXPECT_EQ(bytes.size(), 24 + m + 16);
            double first = 0;
            std::memcpy(&first, bytes.data() + 24 + m, 8);
            EXPECT_EQ(first, 1.0);
        }
        // Header plus padded meta is a multiple of 8 and each value takes 8 bytes, so the total
        // must be one too.
        EXPECT_EQ(bytes.size() % 8, 0u);
    }

    // Non-finite values are kept as they are; padding is the quiet NaN bit pattern.
    const auto inf = encode(3, {column("h", "k", {-INFINITY, INFINITY})});
    auto back = decode_indicator_snapshot(inf);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->columns[0].values[0], -INFINITY);
    EXPECT_EQ(back->columns[0].values[1], INFINITY);
    std::uint64_t bits = 0;
    std::memcpy(&bits, inf.data() + inf.size() - 8, 8);
    EXPECT_EQ(bits, 0x7FF8000000000000ULL);

    // Columns over no bars (a chart without bars): named in the meta, no values, and
    // columns that never held a value are read without touching their storage.
    const auto none = encode(0, {column("sma_5_close", "value", {}), column("h", "k", {1.0})});
    auto empty = decode_indicator_snapshot(none);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->bar_count, 0u);
    ASSERT_EQ(empty->columns.size(), 2u);
    EXPECT_EQ(empty->columns[0].meta.value_ref, "indicator:sma_5_close:value");
    EXPECT_TRUE(empty->columns[1].values.empty());

    // 2^32 is one more than a u32 holds. The encoder is called directly because the encode helper
    // would record the expected error as a test failure.
    auto too_many = encode_indicator_snapshot(std::uint64_t{1} << 32, {}, 0);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "KXI1 binary wire error: bar count exceeds u32");
}

TEST(IndicatorSnapshot, ReaderChecks) {
    // The unaltered packet must decode first; otherwise the errors below could not be put down to
    // the single change made to each copy.
    const auto good = encode(2, {column("sma_5_close", "value", {1, 2})}, 3);
    ASSERT_EQ(decode_error(good), "ok");

    EXPECT_EQ(decode_error(std::vector<std::uint8_t>(good.begin(), good.begin() + 23)),
              "KXI1 payload too short: 23 bytes");
    auto magic = good;
    magic[3] = '2';
    EXPECT_EQ(decode_error(magic), "Invalid KXI1 magic header");
    auto version = good;
    set_u32(version, 4, 2);
    EXPECT_EQ(decode_error(version), "Unsupported KXI1 version: 2");
    // The meta would end at 24 + 5000 = 5024, far past the end of the packet.
    auto meta_long = good;
    set_u32(meta_long, 16, 5000);
    EXPECT_EQ(decode_error(meta_long),
              "KXI1 metadata exceeds payload length: 5024 > " + std::to_string(good.size()));
    auto short_by_one = good;
    short_by_one.pop_back();
    EXPECT_EQ(decode_error(short_by_one), "KXI1 length mismatch: got " + std::to_string(good.size() - 1) +
                                              ", expected " + std::to_string(good.size()));
    auto long_by_one = good;
    long_by_one.push_back(0);
    EXPECT_EQ(decode_error(long_by_one), "KXI1 length mismatch: got " + std::to_string(good.size() + 1) +
                                             ", expected " + std::to_string(good.size()));
    // Both counts are at the u32 maximum: 4294967295 * 4294967295 * 8 = 147573952520956936200,
    // plus 120 bytes of header and padded meta, gives the expected number. It does not fit in 64
    // bits, so a wrapped product would show up here.
    auto huge = good;
    set_u32(huge, 8, 0xFFFFFFFF);
    set_u32(huge, 12, 0xFFFFFFFF);
    EXPECT_EQ(decode_error(huge), "KXI1 length mismatch: got " + std::to_string(good.size()) +
                                      ", expected 147573952520956936320");

    // Meta problems: build packets whose meta text is chosen directly.
    auto with_meta = [](const std::string& meta, std::uint32_t columns) {
        std::vector<std::uint8_t> b(24, 0);
        std::memcpy(b.data(), "KXI1", 4);
        set_u32(b, 4, 1);
        set_u32(b, 8, 0);
        set_u32(b, 12, columns);
        set_u32(b, 16, static_cast<std::uint32_t>(meta.size()));
        b.insert(b.end(), meta.begin(), meta.end());
        // Rounds up to a multiple of 8: the meta "{}" gives 26 bytes, which become 32.
        b.resize((b.size() + 7) / 8 * 8, 0);
        return b;
    };
    EXPECT_EQ(decode_error(with_meta("{}", 1)), "KXI1 metadata count mismatch: expected 1, got non-array");
    // Text that is not JSON gets the same message as JSON that is not an array.
    EXPECT_EQ(decode_error(with_meta("nope", 1)), "KXI1 metadata count mismatch: expected 1, got non-array");
    EXPECT_EQ(decode_error(with_meta("[]", 1)), "KXI1 metadata count mismatch: expected 1, got 0");
    // Entries are numbered from 0, so the bare 5 after a good entry is entry 1.
    EXPECT_EQ(decode_error(with_meta(R"([{"specHash":"a","outputKey":"b","valueRef":"c"},5])", 2)),
              "KXI1 metadata entry 1 is malformed");
    EXPECT_EQ(decode_error(with_meta(R"([{"specHash":"a","outputKey":1,"valueRef":"c"}])", 1)),
              "KXI1 metadata entry 0 is malformed");
    EXPECT_EQ(decode_error(with_meta(R"([{"specHash":"a","outputKey":"b"}])", 1)),
              "KXI1 metadata entry 0 is malformed");
}

} // namespace indicators_snapshot_test
