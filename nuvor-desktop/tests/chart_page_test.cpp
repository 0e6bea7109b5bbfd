// The KXP1 chart page: empty pages, the prefix indicator patch, and the compression of the
// indicator block.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <zlib.h>

#include "chart_page_support.hpp"
#include "chart_test_support.hpp"
#include "nuvor_desktop/chart/earlier.hpp"
#include "nuvor_desktop/chart/page.hpp"

namespace nuvor_desktop::chart_page_test {
namespace {

using kx_math::IndicatorSeriesColumn;

TEST(ChartPage, EmptyPagesCarryTheirReasonWithFlagsOneAndBeforeZero) {
    for (std::uint32_t reason = 1; reason <= 5; ++reason) {
        const auto page = chart_page::empty(true, reason);
        // 32 bytes of header plus the 16 bytes of an empty bar block.
        ASSERT_EQ(page.size(), 48u);
        const auto h = pagetest::header(page);
        EXPECT_EQ(std::string(page.begin(), page.begin() + 4), "KXP1");
        EXPECT_EQ(h.bars_length, 16u);
        EXPECT_EQ(h.indicator_length, 0u);
        EXPECT_EQ(h.flags, 1u);
        EXPECT_EQ(h.before, 0);
        EXPECT_EQ(h.meta_length, 0u);
        EXPECT_EQ(h.reason, reason);
        // With false the same call returns the bare bar block, without a header and without a
        // place for the reason.
        const auto bars = chart_page::empty(false, reason);
        EXPECT_EQ(bars, *kx_model::encode_columnar_bars({}));
        // The page's bytes from offset 32 on must be exactly that bare block, so both forms share
        // one encoding.
        EXPECT_EQ(std::vector<std::uint8_t>(page.begin() + 32, page.end()),
                  std::vector<std::uint8_t>(bars.begin(), bars.end()));
    }
}

// The hash identifies the indicator: two columns built with the same hash are the same series to
// the patch, and another hash makes a new one.
IndicatorSeriesColumn column(const std::string& hash, std::vector<double> values) {
    return {{hash, "value", "indicator:" + hash + ":value"}, std::move(values)};
}

std::vector<double> ramp(std::size_t n, double from) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = from + static_cast<double>(i);
    return v;
}

TEST(ChartPage, APrefixPatchCarriesTheNewValuesAndTheOldOnesUpToTheLastChange) {
    // The page puts 1000 older bars in front of the 300 already held, so old index i becomes index
    // 1000 + i in the new column.
    constexpr std::size_t n = 1000;
    const std::size_t held = 300;
    const auto old_values = ramp(held, 5000.0);
    // Builds the full new column: 1000 values for the older bars, then the given version of the
    // 300 held ones.
    const auto with_new = [&](std::vector<double> older_part) {
        std::vector<double> all = ramp(n, 0.0);
        all.insert(all.end(), older_part.begin(), older_part.end());
        return all;
    };
    // Adding 0.5 to these whole numbers is exact in a double, so each listed index really changes
    // its bits and the others stay identical.
    auto changed_at = [&](std::vector<std::size_t> at) {
        auto v = old_values;
        for (auto i : at)
            v[i] += 0.5;
        return v;
    };
    // The new column gets 0.0 at old index 0 and the old column gets -0.0. The two compare equal
    // with ==, so only a comparison of bits notices the change.
    auto minus_zero = old_values;
    minus_zero[0] = 0.0;
    auto old_zero = old_values;
    old_zero[0] = -0.0;

    struct Case {
        const char* name;
        std::vector<IndicatorSeriesColumn> old_columns;
        IndicatorSeriesColumn now;
        bool prefix;
        // How many leading values the patch must carry. With old indices 3 and 40 changed, the
        // last change sits at 1040, so 1041 values are sent; with no old column to compare, all
        // 1300 are.
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"old values unchanged", {column("a", old_values)}, column("a", with_new(old_values)), true, n},
        {"old index 0 changed",
         {column("a", old_values)},
         column("a", with_new(changed_at({0}))),
         true,
         n + 1},
        // Equal values between two changes do not end the patch early.
        {"old indices 3 and 40 changed",
         {column("a", old_values)},
         column("a", with_new(changed_at({3, 40}))),
         true,
         n + 41},
        {"the last old value changed",
         {column("a", old_values)},
         column("a", with_new(changed_at({held - 1}))),
         true,
         n + held},
        // Bit for bit: -0.0 and 0.0 differ.
        {"0.0 over -0.0", {column("a", old_zero)}, column("a", with_new(minus_zero)), true, n + 1},
        {"a new indicator", {column("b", old_values)}, column("a", with_new(old_values)), true, n + held},
        {"old column of another length",
         {column("a", ramp(held - 1, 5000.0))},
         column("a", with_new(old_values)),
         true,
         n + held},
        {"not prefix", {column("a", old_values)}, column("a", with_new(old_values)), false, n + held},
    };
    for (const auto& c : cases) {
        auto bundle =
            chart_page::indicator_patch(c.old_columns, std::span(&c.now, 1), n, n + held, c.prefix, 7);
        ASSERT_TRUE(bundle) << c.name << ": " << bundle.error();
        const auto items = pagetest::split_bundle(*bundle);
        ASSERT_EQ(items.size(), 1u) << c.name;
        EXPECT_EQ(items[0].bar_count, c.count) << c.name;
        EXPECT_EQ(items[0].market_revision, 7u) << c.name;
        ASSERT_EQ(items[0].columns.size(), 1u) << c.name;
        // A patch is a leading slice of the new column, so the expected values are its first count
        // entries.
        const std::vector<double> expected(c.now.values.begin(), c.now.values.begin() + c.count);
        EXPECT_TRUE(pagetest::same_bits(items[0].columns[0].values, expected)) << c.name;
        EXPECT_EQ(items[0].columns[0].meta, c.now.meta) << c.name;
    }
    // Without columns the result is an empty byte block, not a bundle that holds zero items.
    EXPECT_TRUE(chart_page::indicator_patch({}, {}, n, n + held, true, 0)->empty());
}

// A block of `size` bytes that deflate shrinks, or one it cannot.
kx_model::PacketBytes block_of(std::size_t size, bool compressible) {
    kx_model::PacketBytes out(size);
    // The fixed seed makes the random block the same on every run, so whether deflate can shrink
    // it does not vary.
    std::mt19937 random(7);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = compressible ? static_cast<std::uint8_t>(i % 7) : static_cast<std::uint8_t>(random());
    return out;
}

TEST(ChartPage, TheIndicatorBlockIsCompressedOnlyAbove8192BytesWhenAcceptedAndSmaller) {
    charttest::HubEnv env(std::make_shared<testkit::FakeAdapter>());
    struct Case {
        std::size_t size;
        bool compressible;
        bool accept;
        bool compressed;
    };
    // The rows turn one condition at a time: 8192 is still sent raw and 8193 is compressed, unless
    // its bytes are random or the caller does not accept compression.
    const Case cases[] = {
        {8192, true, true, false},  {8193, true, true, true},   {8193, false, true, false},
        {8193, true, false, false}, {100000, true, true, true}, {0, true, true, false},
    };
    for (const auto& c : cases) {
        chart_page::Page page;
        page.bars = {charttest::flat(60'000, 1.0)};
        page.indicators = block_of(c.size, c.compressible);
        page.market_revision = 3;
        page.flags = kx_model::kPageFlagPrefix;
        // Copied first, because the page is moved into the call below.
        const auto original = page.indicators;
        const auto finished = chart::finish_earlier_page(
            std::move(page), *env.hub, charttest::sym("US:NASDAQ:AAPL"), kx_model::Timeframe::M1, c.accept);
        // The prefix flag set above accounts for the 1; compression adds 2 and must keep the
        // prefix flag.
        EXPECT_EQ(finished.flags, c.compressed ? 3u : 1u) << c.size;
        // The page's market revision, 3, ends up inside the bar block, which is not compressed in
        // either case.
        EXPECT_EQ(finished.bars_block,
                  *kx_model::encode_bar_snapshot(std::vector{charttest::flat(60'000, 1.0)}, 3));
        if (!c.compressed) {
            EXPECT_EQ(finished.indicators, original) << c.size;
            continue;
        }
        EXPECT_LT(finished.indicators.size(), original.size());
        // A zlib stream (RFC 1950) at the fastest level: the header's level bits read 0.
        ASSERT_GE(finished.indicators.size(), 2u);
        EXPECT_EQ(finished.indicators[0], 0x78);
        EXPECT_EQ(finished.indicators[1] >> 6, 0);
        // uncompress needs room for the whole result. It takes the buffer's size in length and
        // writes back the size it really produced, which is compared next.
        std::vector<std::uint8_t> inflated(original.size());
        uLongf length = inflated.size();
        ASSERT_EQ(
            uncompress(inflated.data(), &length, finished.indicators.data(), finished.indicators.size()),
            Z_OK);
        EXPECT_EQ(length, original.size());
        EXPECT_TRUE(std::equal(original.begin(), original.end(), inflated.begin()));
    }
}

} // namespace
} // namespace nuvor_desktop::chart_page_test
