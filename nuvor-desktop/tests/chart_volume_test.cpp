#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "chart_test_support.hpp"
#include "kx_math/adjustment.hpp"
#include "nuvor_desktop/chart/session.hpp"
#include "nuvor_desktop/chart/volume.hpp"

namespace chart_volume_test {

namespace {

using charttest::flat;
using charttest::sym;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using nuvor_desktop::chart::ChartSession;
using nuvor_desktop::chart::session_volume_reports;
using nuvor_desktop::chart::VolumeReports;

constexpr std::int64_t kMin = 60000;
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

// Stored closed minutes, answered for [lo, end) like the store does; counts the reads.
struct Store {
    std::vector<Bar> minutes;
    int reads = 0;
    std::string last_key;
    std::vector<Bar> read(std::string_view key, const kx_model::SymbolId&, std::int64_t lo,
                          std::int64_t end) {
        ++reads;
        last_key = key;
        std::vector<Bar> out;
        for (const auto& m : minutes)
            if (m.time >= lo && m.time < end)
                out.push_back(m);
        return out;
    }
    nuvor_desktop::chart::ClosedMinutesReader reader() {
        return [this](std::string_view k, const kx_model::SymbolId& s, std::int64_t lo, std::int64_t end) {
            return read(k, s, lo, end);
        };
    }
};

ChartSession session(std::vector<Bar> raw, std::vector<Bar> adjusted,
                     AdjustmentMode mode = AdjustmentMode::None) {
    ChartSession s;
    s.symbol = sym("US:NASDAQ:AAPL");
    s.timeframe = kx_model::Timeframe::M1;
    s.raw_bars = std::move(raw);
    s.bars = std::move(adjusted);
    s.adjustment = mode;
    s.fetch_meta.emplace();
    s.fetch_meta->set_source("yahoo@x");
    return s;
}

TEST(ChartVolumeReports, NothingWithoutVerificationMetadataOrOverlap) {
    Store store{{flat(kMin, 1, 500)}};
    auto s =
        session({flat(kMin, 1, 100), flat(2 * kMin, 1, 100)}, {flat(kMin, 1, 100), flat(2 * kMin, 1, 100)});

    EXPECT_TRUE(session_volume_reports(s, false, store.reader(), kLowest, kHighest).empty());
    EXPECT_EQ(store.reads, 0);
    auto no_meta = session({flat(kMin, 1, 100)}, {flat(kMin, 1, 100)});
    no_meta.fetch_meta.reset();
    EXPECT_TRUE(session_volume_reports(no_meta, true, store.reader(), kLowest, kHighest).empty());
    auto no_bars = session({}, {});
    EXPECT_TRUE(session_volume_reports(no_bars, true, store.reader(), kLowest, kHighest).empty());
    EXPECT_TRUE(session_volume_reports(s, true, store.reader(), kLowest, kMin - 1).empty());
    EXPECT_TRUE(session_volume_reports(s, true, store.reader(), 2 * kMin + 1, kHighest).empty());
    EXPECT_EQ(store.reads, 0);

    EXPECT_EQ(session_volume_reports(s, true, store.reader(), kLowest, kHighest),
              (VolumeReports{{kMin, 500}}));
    EXPECT_EQ(store.reads, 1);
    EXPECT_EQ(store.last_key, "yahoo@x");
}

TEST(ChartVolumeReports, UnadjustedAndScaledCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        AdjustmentMode mode;
        double raw_volume;
        double adjusted_volume;
        double reported;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"same volume is no report", AdjustmentMode::None, 200, 200, 200, std::nullopt},
        {"zero raw volume reports as is", AdjustmentMode::None, 0, 0, 1500, 1500},
        {"qfq scales by adjusted over raw", AdjustmentMode::Qfq, 200, 400, 300, 600},
        {"hfq scales by adjusted over raw", AdjustmentMode::Hfq, 200, 100, 300, 150},
        {"a NaN result is dropped", AdjustmentMode::None, 200, 200, nan, std::nullopt},
        {"an infinite result is dropped", AdjustmentMode::Qfq, 1e-300, 1e300, 1e300, std::nullopt},
    };
    for (const auto& c : cases) {
        auto s = session({flat(kMin, 1, c.raw_volume)}, {flat(kMin, 1, c.adjusted_volume)}, c.mode);
        Store store{{flat(kMin, 1, c.reported)}};
        const auto got = session_volume_reports(s, true, store.reader(), kLowest, kHighest);
        if (c.expected)
            EXPECT_EQ(got, (VolumeReports{{kMin, *c.expected}})) << c.name;
        else
            EXPECT_TRUE(got.empty()) << c.name;
    }
}

TEST(ChartVolumeReports, MinutesMatchBarsByTimeInOnePass) {
    auto s = session({flat(kMin, 1, 10), flat(3 * kMin, 1, 30), flat(5 * kMin, 1, 50)},
                     {flat(kMin, 1, 10), flat(3 * kMin, 1, 30), flat(5 * kMin, 1, 50)});
    Store store{{flat(kMin, 1, 11), flat(2 * kMin, 1, 99), flat(3 * kMin, 1, 30), flat(5 * kMin, 1, 55)}};
    EXPECT_EQ(session_volume_reports(s, true, store.reader(), kLowest, kHighest),
              (VolumeReports{{kMin, 11}, {5 * kMin, 55}}));
    // One bar's time alone.
    EXPECT_EQ(session_volume_reports(s, true, store.reader(), 5 * kMin, 5 * kMin),
              (VolumeReports{{5 * kMin, 55}}));
    EXPECT_TRUE(session_volume_reports(s, true, store.reader(), 3 * kMin, 3 * kMin).empty());
}

// A raw volume of zero under an adjustment falls back on the actions' volume factors.
TEST(ChartVolumeReports, ZeroRawVolumeUsesTheActionVolumeFactors) {
    kx_model::CorporateAction split;
    split.symbol_id = sym("US:NASDAQ:AAPL");
    split.ex_date_utc_ms = 2 * kMin;
    split.split_numerator = 2;
    const std::vector<Bar> raw{flat(kMin, 10, 0), flat(2 * kMin, 5, 100)};
    auto s = session(raw, kx_math::apply_adjustment(raw, std::vector{split}, AdjustmentMode::Qfq),
                     AdjustmentMode::Qfq);
    s.corporate_actions = {split};
    const double factor =
        kx_math::compute_adjustment_factors(raw, s.corporate_actions, AdjustmentMode::Qfq).volume[0];
    ASSERT_EQ(factor, 2.0);
    Store store{{flat(kMin, 10, 70)}};
    EXPECT_EQ(session_volume_reports(s, true, store.reader(), kLowest, kHighest),
              (VolumeReports{{kMin, 140}}));
}

// With a daily reference the minute is adjusted as a 1m bar against the anchor of the newest
// bar (the first for backward adjustment).
TEST(ChartVolumeReports, DailyReferenceAdjustsTheMinute) {
    constexpr std::int64_t kDay = 86'400'000;
    const std::int64_t d0 = 1'709'596'800'000;
    kx_model::CorporateAction split;
    split.symbol_id = sym("CRYPTO:BINANCE:BTCUSDT");
    split.ex_date_utc_ms = d0 + kDay;
    split.split_numerator = 2;
    auto ref = std::make_shared<kx_datahub::DailyReference>(
        kx_datahub::DailyReference::make({flat(d0, 10), flat(d0 + kDay, 5)}, {split}));
    const std::vector<Bar> raw{flat(d0 + 60 * kMin, 10, 100), flat(d0 + kDay + 60 * kMin, 5, 100)};
    auto s = session(raw, raw, AdjustmentMode::Qfq);
    s.symbol = sym("CRYPTO:BINANCE:BTCUSDT");
    s.daily_reference = ref;
    const auto anchor =
        ref->anchor(raw.back().time, kx_model::Timeframe::M1, kx_model::Market::Crypto, AdjustmentMode::Qfq);
    const double expected = ref->adjusted_bar(flat(raw[0].time, 10, 300), kx_model::Timeframe::M1,
                                              kx_model::Market::Crypto, anchor)
                                .volume;
    Store store{{flat(raw[0].time, 10, 300)}};
    EXPECT_EQ(session_volume_reports(s, true, store.reader(), kLowest, kHighest),
              (VolumeReports{{raw[0].time, expected}}));
    EXPECT_NE(expected, 300.0); // the split before the anchor scales the volume
}

} // namespace

} // namespace chart_volume_test
