/*
 * Checks how suspect one-minute volumes are repaired against their five-minute parent, first in
 * the pure volume functions and then through the hub. A minute above twice the parent becomes the
 * parent minus the other four minutes, or NaN when that cannot be worked out. The hub tests store
 * parents and minutes under the adapter's cache id, pass bars that are changed in place, and look
 * at the volumes and the number of reads. They cover which series and buckets qualify, when stored
 * minutes or fetched parents are used, and how prepended pages and cached fetches get repaired
 * volumes.
 */
#include <gtest/gtest.h>

#include "history_test_support.hpp"

#include <cmath>
#include <limits>

namespace history_volume_test {

namespace {

using namespace histtest;
using kx_datahub::RequestPriority;
namespace volume = kx_datahub::volume;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const double kNaN = std::nan("");

// Minutes of one bucket at the given slots with the given volumes.
std::vector<Bar> minutes(std::int64_t bucket, std::vector<std::pair<int, double>> slots) {
    std::vector<Bar> out;
    for (auto [slot, v] : slots)
        out.push_back(with_volume(bucket + slot * kMin, v));
    return out;
}
std::vector<double> volumes(const std::vector<Bar>& bars) {
    std::vector<double> out;
    for (const Bar& b : bars)
        out.push_back(b.volume);
    return out;
}
// Compares volume lists with NaN equal to NaN.
void expect_volumes(const std::vector<Bar>& bars, const std::vector<double>& want) {
    // A wrong size ends this helper at once, which keeps the loop from reading past the end of the
    // bars.
    ASSERT_EQ(bars.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(bars[i].volume)) << "minute " << i;
        } else {
            EXPECT_EQ(bars[i].volume, want[i]) << "minute " << i;
        }
    }
}

TEST(VolumeBucket, RoundsTowardsMinusInfinity) {
    EXPECT_EQ(volume::bucket(0), 0);
    EXPECT_EQ(volume::bucket(299'999), 0);
    EXPECT_EQ(volume::bucket(300'000), 300'000);
    // Integer division in C++ truncates towards zero and would put -1 into bucket 0, so times
    // before 1970 need this case of their own.
    EXPECT_EQ(volume::bucket(-1), -300'000);
    EXPECT_EQ(volume::bucket(-300'000), -300'000);
    EXPECT_EQ(volume::bucket(-300'001), -600'000);
}

TEST(VolumeReconcile, RepairsOnlyMinutesAboveTwiceTheParent) {
    // Rounds down to a five-minute boundary, as the slots are counted from the parent's start. The
    // number is already a multiple of 300'000, so p equals it.
    const std::int64_t p = 1'800'000'000'000 - 1'800'000'000'000 % 300'000;
    struct Case {
        const char* name;
        double parent;
        std::vector<std::pair<int, double>> children;
        // Minutes from the store fill slots the children leave empty. They are not added to the
        // result, so `want` has one entry per child.
        std::vector<std::pair<int, double>> stored;
        std::vector<double> want;
        std::int64_t parent_offset = 0;
    };
    // With a parent of 100 the limit is 200, and 200 itself stays. A stored fifth minute of 15
    // gives 100 - (10 + 20 + 30 + 15) = 25; where a child and a stored minute share a slot the
    // child's 5 counts, giving 35. An empty slot, a NaN or a negative neighbour makes the result
    // NaN, as does a sum above the parent, 110 against 100. A parent of zero or NaN changes
    // nothing.
    const Case cases[] = {
        {"others leave 0", 100, {{0, 10}, {1, 20}, {2, 500}, {3, 30}, {4, 40}}, {}, {10, 20, 0, 30, 40}},
        {"others above the parent",
         100,
         {{0, 10}, {1, 20}, {2, 500}, {3, 30}, {4, 50}},
         {},
         {10, 20, kNaN, 30, 50}},
        {"empty slots", 100, {{0, 10}, {1, 250}, {2, 300}}, {}, {10, kNaN, kNaN}},
        {"exactly twice stays",
         100,
         {{0, 10}, {1, 20}, {2, 200}, {3, 30}, {4, 40}},
         {},
         {10, 20, 200, 30, 40}},
        {"just above twice is repaired",
         100,
         {{0, 10}, {1, 20}, {2, 200.5}, {3, 30}, {4, 40}},
         {},
         {10, 20, 0, 30, 40}},
        {"stored fifth minute fills the slot",
         100,
         {{0, 10}, {1, 20}, {2, 500}, {3, 30}},
         {{4, 15}},
         {10, 20, 25, 30}},
        {"child overrides the stored minute",
         100,
         {{0, 10}, {1, 20}, {2, 500}, {3, 30}, {4, 5}},
         {{4, 60}},
         {10, 20, 35, 30, 5}},
        {"unknown neighbour",
         100,
         {{0, kNaN}, {1, 20}, {2, 500}, {3, 30}, {4, 40}},
         {},
         {kNaN, 20, kNaN, 30, 40}},
        {"negative neighbour",
         100,
         {{0, -1}, {1, 20}, {2, 500}, {3, 30}, {4, 40}},
         {},
         {-1, 20, kNaN, 30, 40}},
        {"negative zero counts as zero",
         100,
         {{0, -0.0}, {1, 20}, {2, 500}, {3, 30}, {4, 40}},
         {},
         {-0.0, 20, 10, 30, 40}},
        {"zero parent", 0, {{0, 10}, {2, 500}}, {}, {10, 500}},
        {"unknown parent", kNaN, {{0, 10}, {2, 500}}, {}, {10, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case because reconcile overwrites the volumes in place.
        std::vector<Bar> kids = minutes(p, c.children);
        std::vector<Bar> stored = minutes(p, c.stored);
        volume::reconcile(kids, with_volume(p, c.parent), stored);
        expect_volumes(kids, c.want);
    }
}

TEST(VolumeReconcile, OffGridMinuteBecomesUnknown) {
    const std::int64_t p = 3'000'000'000;
    std::vector<Bar> kids = minutes(p, {{0, 10}, {1, 20}, {3, 30}, {4, 40}});
    // One millisecond past 10:02-style slot 2, so the bar belongs to no slot. The other four add
    // up to 100 and would leave 0, yet the result has to be NaN.
    kids.insert(kids.begin() + 2, with_volume(p + 2 * kMin + 1, 500));
    volume::reconcile(kids, with_volume(p, 100), {});
    EXPECT_TRUE(std::isnan(kids[2].volume));
}

struct Volumes : ::testing::Test {
    // Wednesday 2024-03-06, 10:30 New York.
    HistoryEnv h{ny(2024, 3, 6, 10, 30)};
    const std::int64_t ten = ny(2024, 3, 6, 10, 0);

    void SetUp() override {
        // The repair is tied to this adapter flag; the fixture turns it on so that a test only has
        // to state the exception.
        h.us->set_verifies_minute_volume(true);
        h.us->set_rate_limiter(std::make_shared<kx_datahub::TokenBucketLimiter>(1000, 1000, h.clock));
    }
    void store_parents(const std::vector<Bar>& parents) {
        ASSERT_TRUE(h.env.store->merge_history_page("us-fake@cache", h.aapl, Timeframe::M5, parents, kMax, {},
                                                    {}, 0));
    }
    void store_minutes(const std::vector<Bar>& mins) {
        ASSERT_TRUE(
            h.env.store->merge_history_page("us-fake@cache", h.aapl, Timeframe::M1, mins, kMax, {}, {}, 0));
    }
    // Changes the bars in place. Fetching is off by default, so a missing parent leaves its
    // minutes as they are and the adapter is not asked.
    void normalize(std::vector<Bar>& bars, Timeframe tf = Timeframe::M1, bool fetch = false) {
        h.run(h.hub->normalize_volumes(h.us, h.aapl, tf, bars, fetch));
    }
};

TEST_F(Volumes, OnlyMinuteSeriesOfAVerifyingAdapterChange) {
    store_parents({with_volume(ten, 100)});
    const auto suspect = minutes(ten, {{0, 10}, {1, 20}, {2, 500}, {3, 30}, {4, 40}});
    // The same bars would be repaired as a minute series, so an unchanged result here is due to
    // the timeframe alone.
    for (Timeframe tf : {Timeframe::M5, Timeframe::D1}) {
        auto bars = suspect;
        normalize(bars, tf);
        EXPECT_EQ(volumes(bars), volumes(suspect));
    }
    auto bars = suspect;
    h.us->set_verifies_minute_volume(false);
    normalize(bars);
    EXPECT_EQ(volumes(bars), volumes(suspect));
    h.us->set_verifies_minute_volume(true);
    normalize(bars);
    // Repeats the call with the flag back on, which proves that the input was suspect: 500 is
    // above 200 and becomes 100 - 100 = 0.
    EXPECT_EQ(bars[2].volume, 0.0);
}

TEST_F(Volumes, StoredMinutesAreReadOnlyForAParentWithMissingChildren) {
    store_parents({with_volume(ten, 100), with_volume(ten + 5 * kMin, 100)});
    store_minutes(minutes(ten + 5 * kMin, {{4, 15}}));
    auto full = minutes(ten, {{0, 10}, {1, 20}, {2, 500}, {3, 30}, {4, 40}});
    // Taken after the set-up so that only the reads made by normalize are compared.
    const int before = h.store->calls("load_closed_bars");
    normalize(full);
    EXPECT_EQ(h.store->calls("load_closed_bars"), before + 1); // the parents only
    EXPECT_EQ(full[2].volume, 0.0);

    // Slot 4 is missing from the bars but stored with 15, which costs a second read and gives 100
    // - (10 + 20 + 30 + 15) = 25.
    auto four = minutes(ten + 5 * kMin, {{0, 10}, {1, 20}, {2, 500}, {3, 30}});
    normalize(four);
    EXPECT_EQ(h.store->calls("load_closed_bars"), before + 3); // parents, then the bucket's minutes
    EXPECT_EQ(four[2].volume, 25.0);
}

TEST_F(Volumes, ParentsOutsideTheRegularSessionOrStillFormingChangeNothing) {
    // 08:00 is pre-market; the 10:30 bucket is the one the clock stands in.
    const std::int64_t pre = ny(2024, 3, 6, 8, 0);
    // The fixture's clock stands exactly at this bucket's start, so its parent would be complete
    // only at 10:35. The volume of 1000 is far above the limit of 200 and still has to stay.
    const std::int64_t now_bucket = ny(2024, 3, 6, 10, 30);
    store_parents({with_volume(pre, 100), with_volume(now_bucket, 100)});
    auto early = minutes(pre, {{0, 10}, {1, 20}, {2, 1000}, {3, 30}, {4, 40}});
    normalize(early);
    EXPECT_EQ(early[2].volume, 1000.0);
    auto forming = minutes(now_bucket, {{0, 10}, {1, 20}, {2, 1000}, {3, 30}, {4, 40}});
    normalize(forming);
    EXPECT_EQ(forming[2].volume, 1000.0);
    // The variant for cached bars runs without a task and has to apply the same rule to a forming
    // bucket.
    h.hub->normalize_cached_volumes(*h.us, h.aapl, Timeframe::M1, forming);
    EXPECT_EQ(forming[2].volume, 1000.0);
}

TEST_F(Volumes, MissingRegularParentsAreFetchedInOnePageAtIdle) {
    // Minutes 10:00 to 10:29, no parents stored; the provider has the 5m bars 10:00 to 10:25.
    std::vector<Bar> mins = run_of(ten, 30);
    for (Bar& m : mins)
        m.volume = 10;
    mins[7].volume = 500; // 10:07, in the 10:05 bucket
    // Six parents at 10:00, 10:05 and so on to 10:25 cover the 30 minutes, one for each bucket.
    std::vector<Bar> parents = run_of(ten, 6, 5 * kMin);
    for (Bar& p : parents)
        p.volume = 100;
    kx_datahub::ObservedHistory page;
    page.bars = parents;
    // The clock reads 10:30, the moment the 10:25 bucket ends, so all six parents count as
    // complete.
    page.observed_through = h.clock->now_utc_ms();
    h.us->script_history({page});

    normalize(mins, Timeframe::M1, /*fetch=*/true);
    ASSERT_EQ(h.us->history_count(), 1);
    const auto [request, priority] = h.us->history_requests()[0];
    EXPECT_EQ(request.timeframe, Timeframe::M5);
    EXPECT_EQ(request.limit, 6u);
    // The last millisecond of the 10:25 bucket, 10:29:59.999. Together with the limit of 6 this
    // asks for the missing parents and no bar more.
    EXPECT_EQ(request.to_ms, ten + 30 * kMin - 1);
    EXPECT_EQ(priority, RequestPriority::Idle);
    // 500 is above 200, and the four other minutes of the 10:05 bucket hold 10 each: 100 - 40 =
    // 60.
    EXPECT_EQ(mins[7].volume, 60.0);

    // Without fetching, a series whose parents are missing stays as it was.
    HistoryEnv bare{ny(2024, 3, 6, 10, 30)};
    bare.us->set_verifies_minute_volume(true);
    std::vector<Bar> again = run_of(ten, 10);
    again[2].volume = 500;
    bare.run(bare.hub->normalize_volumes(bare.us, bare.aapl, Timeframe::M1, again, false));
    EXPECT_EQ(again[2].volume, 500.0);
    EXPECT_EQ(bare.us->history_count(), 0);
}

TEST_F(Volumes, BoundaryAfterPrependGivesTheHeldMinutesOfTheSplitBucket) {
    store_parents({with_volume(ten, 100)});
    store_minutes(minutes(ten, {{0, 10}, {1, 20}, {2, 30}, {3, 500}, {4, 40}}));
    const auto split = minutes(ten, {{0, 10}, {1, 20}, {2, 30}}); // the prepended page ends at 10:02
    // The page and the bars already held meet at 10:03, in the middle of a bucket. The call
    // returns the bucket's minutes from there on with repaired volumes, so a holder can replace
    // its own: 10:03 becomes 100 - (10 + 20 + 30 + 40) = 0.
    auto held =
        h.hub->volume_boundary_after_prepend(h.aapl, Timeframe::M1, "us-fake@cache", ten + 3 * kMin, split);
    ASSERT_EQ(times_of(held), (std::vector<std::int64_t>{ten + 3 * kMin, ten + 4 * kMin}));
    EXPECT_EQ(held[0].volume, 0.0);
    EXPECT_EQ(held[1].volume, 40.0);
    // A boundary at 10:05 falls between two buckets, so no bucket is split and there is nothing to
    // give back.
    EXPECT_TRUE(
        h.hub->volume_boundary_after_prepend(h.aapl, Timeframe::M1, "us-fake@cache", ten + 5 * kMin, split)
            .empty());
    // Nothing is stored under this cache id, so the result is empty even though the boundary
    // splits a bucket.
    EXPECT_TRUE(
        h.hub->volume_boundary_after_prepend(h.aapl, Timeframe::M1, "other", ten + 3 * kMin, split).empty());
}

TEST_F(Volumes, FetchRepairsMinuteVolumesOfCachedBars) {
    // A cached 1m run served by fetch_bars has its suspect minute repaired against stored parents.
    const std::int64_t open = ny(2024, 3, 6, 9, 30);
    std::vector<Bar> mins = run_of(open, 60);
    for (Bar& m : mins)
        m.volume = 10;
    // Index 33 counts from 09:30, so it is 10:03. Only the 10:00 bucket has a stored parent: 900
    // is above 200 and becomes 100 - 4 * 10 = 60.
    mins[33].volume = 900; // 10:03
    store_minutes(mins);
    store_parents({with_volume(ten, 100)});
    // Sets the clock to 10:29:30, inside the last stored minute, so the cached run reaches up to
    // the present and can be served without the adapter.
    h.clock->set_utc_ms(mins.back().time + 30'000);
    auto out = h.run(h.hub->fetch_bars(h.aapl, Timeframe::M1, 60, kx_model::AdjustmentMode::None, false));
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->from_cache);
    // The repair has to show in the raw bars as well as in the final ones; with no price
    // adjustment both carry the same 60.
    EXPECT_EQ(out->raw_bars[33].volume, 60.0);
    EXPECT_EQ(out->bars[33].volume, 60.0);
}

} // namespace

} // namespace history_volume_test
