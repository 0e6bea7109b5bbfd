/*
 * Checks the daily reference, a shared set of daily bars and corporate actions that the hub keeps
 * per symbol and uses in place of stored rows for daily and longer timeframes. The hub takes it
 * from the adapter and syncs it into the store, or builds it from stored rows when the adapter has
 * none. Once present it is served as the same object, so many checks compare pointers rather than
 * content. Switching single store operations to fail, and counting their calls, shows which source
 * answered.
 */
#include <gtest/gtest.h>

#include "history_test_support.hpp"

#include <thread>

namespace {

using namespace histtest;
using kx_model::CorporateAction;
using kx_model::CustomTimeframeUnit;

// Monday to Friday in one week, stamped at the 09:30 open, so indices 3 and 4 are Thursday and
// Friday.
std::vector<Bar> week_days() {
    return bars_at({ny(2024, 3, 4, 9, 30), ny(2024, 3, 5, 9, 30), ny(2024, 3, 6, 9, 30),
                    ny(2024, 3, 7, 9, 30), ny(2024, 3, 8, 9, 30)});
}

CorporateAction dividend(const kx_model::SymbolId& s, std::int64_t ex, double cash) {
    return action_of(s, ex, cash);
}

struct Reference : ::testing::Test {
    HistoryEnv h;
};

TEST_F(Reference, CachedRawBarsComeFromTheReferenceOnlyForDailyAndLongerTimeframes) {
    auto reference = reference_of(week_days());
    const auto intraday = run_of(ny(2024, 3, 4, 9, 30), 3, 5 * kMin);
    ASSERT_TRUE(h.env.store->upsert_bars("us-fake@cache", h.aapl, Timeframe::M5, intraday));

    struct Case {
        Timeframe tf;
        bool from_reference;
    };
    // The dividing line is one day: custom timeframes of 2 days and 999 months are served from the
    // reference, while 23 hours goes to the store like 5 minutes.
    for (Case c : {Case{Timeframe::D1, true}, Case{Timeframe::W1, true},
                   Case{Timeframe::custom(2, CustomTimeframeUnit::Day), true},
                   Case{Timeframe::custom(999, CustomTimeframeUnit::Month), true}, Case{Timeframe::M5, false},
                   Case{Timeframe::custom(23, CustomTimeframeUnit::Hour), false}}) {
        // With the store read failing, a result can come from nothing but the reference, so
        // success or failure tells which source was used. It is healed again before the next case.
        h.store->fail("load_bars");
        auto got = h.hub->cached_raw_bars("us-fake@cache", h.aapl, c.tf, 2, reference);
        EXPECT_EQ(got.has_value(), c.from_reference) << c.tf.as_str();
        h.store->heal("load_bars");
        if (c.tf == Timeframe::D1) {
            ASSERT_TRUE(got);
            EXPECT_EQ(times_of(*got), (std::vector<std::int64_t>{week_days()[3].time, week_days()[4].time}));
        }
    }
    // Without a reference every timeframe reads the store.
    auto stored = h.hub->cached_raw_bars("us-fake@cache", h.aapl, Timeframe::M5, 2, nullptr);
    ASSERT_TRUE(stored);
    EXPECT_EQ(times_of(*stored), times_of({intraday[1], intraday[2]}));
    h.store->fail("load_bars");
    auto failed = h.hub->cached_raw_bars("us-fake@cache", h.aapl, Timeframe::D1, 2, nullptr);
    ASSERT_FALSE(failed);
    // The store's message comes through here as it is, without the prefix that daily_reference
    // puts before its own storage errors.
    EXPECT_EQ(failed.error().message(),
              kx_storage::StorageError::sqlite("injected failure of load_bars").message());
}

TEST_F(Reference, AdaptersWithoutADailyReferenceGetNoneAndTouchNothing) {
    // The adapter is given a reference but not told to use one. The setting decides, so the call
    // succeeds with a null pointer and reads nothing.
    h.cn->set_daily_reference(reference_of(week_days()));
    auto r = h.hub->daily_reference(*h.cn, h.moutai);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(h.store->calls("load_bars_since") + h.store->calls("sync_daily_reference"), 0);
}

TEST_F(Reference, BuiltFromTheStoreOnceDailyBarsAreStoredAndThenKept) {
    h.us->set_uses_daily_reference(true);
    // No daily rows are stored yet, so the result is a success holding null. That null is not
    // kept: the same call builds a reference once rows exist.
    auto none = h.hub->daily_reference(*h.us, h.aapl);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);

    const auto days = week_days();
    ASSERT_TRUE(h.env.store->upsert_bars("us-fake@cache", h.aapl, Timeframe::D1, days));
    ASSERT_TRUE(
        h.env.store->replace_actions("us-fake@cache", h.aapl, {dividend(h.aapl, days[4].time, 1.0)}, 1));
    auto built = h.hub->daily_reference(*h.us, h.aapl);
    ASSERT_TRUE(built && *built);
    EXPECT_EQ(times_of((*built)->bars()), times_of(days));
    EXPECT_EQ((*built)->actions().size(), 1u);

    // Later store changes do not replace a built reference; the same object is served.
    ASSERT_TRUE(
        h.env.store->upsert_bars("us-fake@cache", h.aapl, Timeframe::D1, {bar_at(ny(2024, 3, 11, 9, 30))}));
    const int reads = h.store->calls("load_bars_since");
    auto again = h.hub->daily_reference(*h.us, h.aapl);
    ASSERT_TRUE(again);
    // Pointer equality is meant here. The bar of 11 March added to the store does not reach a
    // reference that is already built.
    EXPECT_EQ(*again, *built);
    EXPECT_EQ(h.store->calls("load_bars_since"), reads);
    EXPECT_EQ(h.hub->current_reference(h.aapl), *built);
}

TEST_F(Reference, TheSameAdapterReferenceTwiceSyncsTheStoreOnce) {
    h.us->set_uses_daily_reference(true);
    auto given = reference_of(week_days(), {dividend(h.aapl, ny(2024, 3, 6, 0, 0), 0.5)});
    h.us->set_daily_reference(given);
    // The second round finds the same object already in place, so the sync counted below has run
    // once for two calls.
    for (int i = 0; i < 2; ++i) {
        auto r = h.hub->daily_reference(*h.us, h.aapl);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, given);
    }
    EXPECT_EQ(h.store->calls("sync_daily_reference"), 1);
    // The sync wrote the adapter's bars and its action to the store under the cache id, where they
    // can be read back without the adapter.
    auto stored = h.env.store->load_bars("us-fake@cache", h.aapl, Timeframe::D1, 10);
    ASSERT_TRUE(stored);
    EXPECT_EQ(times_of(*stored), times_of(week_days()));
    auto actions = h.env.store->load_corporate_actions("us-fake@cache", h.aapl);
    ASSERT_TRUE(actions);
    EXPECT_EQ(actions->size(), 1u);

    // A different object with equal content is a new reference: synchronised once more.
    auto copy = reference_of(week_days(), {dividend(h.aapl, ny(2024, 3, 6, 0, 0), 0.5)});
    h.us->set_daily_reference(copy);
    ASSERT_EQ(*h.hub->daily_reference(*h.us, h.aapl), copy);
    EXPECT_EQ(h.store->calls("sync_daily_reference"), 2);
}

TEST_F(Reference, AFailedSyncKeepsTheOldCell) {
    h.us->set_uses_daily_reference(true);
    auto first = reference_of(week_days());
    h.us->set_daily_reference(first);
    // Fills the cell with the first reference, which the failed replacement below must leave in
    // place.
    ASSERT_TRUE(h.hub->daily_reference(*h.us, h.aapl));

    auto days = week_days();
    days.push_back(bar_at(ny(2024, 3, 11, 9, 30)));
    h.us->set_daily_reference(reference_of(days));
    h.store->fail("sync_daily_reference");
    auto failed = h.hub->daily_reference(*h.us, h.aapl);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "local storage error: " +
                  kx_storage::StorageError::sqlite("injected failure of sync_daily_reference").message());

    // The adapter forgets its reference: the cell still holds the first one.
    h.us->set_daily_reference(nullptr);
    // The sync failure is still switched on, so this success also shows that serving the kept
    // reference needs no sync.
    auto kept = h.hub->daily_reference(*h.us, h.aapl);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, first);
}

TEST_F(Reference, StoreFailuresWhileBuildingLeaveTheCellEmpty) {
    h.us->set_uses_daily_reference(true);
    ASSERT_TRUE(h.env.store->upsert_bars("us-fake@cache", h.aapl, Timeframe::D1, week_days()));
    // Building needs both the bars and the actions. Each read fails in turn, and in both cases no
    // half-built reference may stay behind.
    for (const char* op : {"load_bars_since", "load_corporate_actions"}) {
        h.store->fail(op);
        auto r = h.hub->daily_reference(*h.us, h.aapl);
        ASSERT_FALSE(r) << op;
        EXPECT_EQ(r.error().kind(), kx_datahub::DataHubError::Kind::Storage);
        EXPECT_EQ(h.hub->current_reference(h.aapl), nullptr);
        h.store->heal(op);
    }
    // With both reads healed the build succeeds, so an earlier failure is not remembered.
    auto r = h.hub->daily_reference(*h.us, h.aapl);
    ASSERT_TRUE(r && *r);
}

TEST_F(Reference, ConcurrentCallersOfOneKeyBuildOnce) {
    h.us->set_uses_daily_reference(true);
    ASSERT_TRUE(h.env.store->upsert_bars("us-fake@cache", h.aapl, Timeframe::D1, week_days()));
    std::vector<std::shared_ptr<const kx_datahub::DailyReference>> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot, and the slots are read after the joins, so the vector needs
    // no lock. The index is captured by value because the loop goes on changing it.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = *h.hub->daily_reference(*h.us, h.aapl); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(h.store->calls("load_bars_since"), 1);
    for (const auto& r : seen)
        EXPECT_EQ(r, seen[0]);
}

TEST_F(Reference, StoredActionsOfTheResolvedProvider) {
    const std::vector<CorporateAction> actions = {dividend(h.aapl, ny(2024, 3, 4, 0, 0), 0.1),
                                                  dividend(h.aapl, ny(2024, 3, 6, 0, 0), 0.2)};
    ASSERT_TRUE(h.env.store->replace_actions("us-fake@cache", h.aapl, actions, 1));
    EXPECT_EQ(h.hub->load_corporate_actions(h.aapl), actions);
    // This call returns a plain list, so an unresolved symbol, a failed store read and a symbol
    // without actions all look the same to the caller: empty.
    EXPECT_TRUE(h.hub->load_corporate_actions(hubtest::sym("US:NYSE:IBM")).empty());
    h.store->fail("load_corporate_actions");
    EXPECT_TRUE(h.hub->load_corporate_actions(h.aapl).empty());
    // Healed before the provider is switched off; otherwise the empty list below could come from
    // the failing store instead of the changed configuration.
    h.store->heal("load_corporate_actions");
    ASSERT_TRUE(h.hub->apply_config({"us-fake", false, std::nullopt, false, std::nullopt}));
    EXPECT_TRUE(h.hub->load_corporate_actions(h.aapl).empty());
    EXPECT_EQ(h.hub->current_reference(h.aapl), nullptr);
}

} // namespace
