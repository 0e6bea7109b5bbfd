/*
 * Tests the refresh of a symbol's corporate actions, with a fake adapter as the source, a store
 * that keeps the list with the time of its last check, and a clock moved by hand. A refresh reads
 * the check time, decides whether to ask the adapter, and stores a successful reply. A failed
 * fetch falls back to the stored list plus a notice, while a store failure ends the call. The last
 * test runs two refreshes at once, steered by the adapter's gate.
 */
#include <gtest/gtest.h>

#include "history_test_support.hpp"

namespace {

using namespace histtest;
using hubtest::eventually;
using kx_datahub::DataHubError;
using kx_datahub::RequestPriority;
using kx_datahub::history::ActionRefresh;
using kx_model::CorporateAction;

CorporateAction split(const kx_model::SymbolId& s, std::int64_t ex, double n) {
    return action_of(s, ex, 0.0, n);
}

// Monday 2024-03-04 12:00 New York.
struct Actions : ::testing::Test {
    HistoryEnv h{ny(2024, 3, 4, 12, 0)};
    std::vector<CorporateAction> first = {split(h.aapl, ny(2024, 2, 1, 0, 0), 2)};
    // Begins with the same split as first and adds a later one, so comparing a result with first
    // or second tells which of the two replies it came from.
    std::vector<CorporateAction> second = {split(h.aapl, ny(2024, 2, 1, 0, 0), 2),
                                           split(h.aapl, ny(2024, 3, 1, 0, 0), 3)};

    void SetUp() override {
        // The recorded fetch priority depends on this: an adapter with a limiter of its own runs
        // its calls inside the priority scope of the caller.
        h.us->set_rate_limiter(std::make_shared<kx_datahub::TokenBucketLimiter>(1000, 1000, h.clock));
        h.us->set_actions(first);
    }

    kx_datahub::HubResult<ActionRefresh> refresh(bool force = false,
                                                 std::shared_ptr<testkit::FakeAdapter> adapter = nullptr,
                                                 std::optional<kx_model::SymbolId> symbol = std::nullopt) {
        adapter = adapter ? adapter : h.us;
        return h.run(h.hub->refresh_actions(adapter, symbol.value_or(h.aapl), force));
    }
};

TEST_F(Actions, FetchedOncePerMarketDayAtBackgroundPriorityAndKeptAcrossARestart) {
    auto r = refresh();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->actions, first);
    EXPECT_EQ(r->notice, std::nullopt);
    EXPECT_EQ(h.us->action_fetch_count(), 1);
    EXPECT_EQ(h.us->last_action_priority(), RequestPriority::Background);
    EXPECT_EQ(h.env.store->actions_checked_at("us-fake@cache", h.aapl).value(), ny(2024, 3, 4, 12, 0));

    // Later the same New York day, also past midnight UTC and after a restart: the stored list.
    h.us->set_actions(second);
    for (std::int64_t t : {ny(2024, 3, 4, 18, 0), ny(2024, 3, 4, 20, 30), ny(2024, 3, 4, 23, 59)}) {
        // 20:30 in New York is 01:30 UTC on 5 March, so a day counted in UTC would fetch again
        // here.
        h.clock->set_utc_ms(t);
        // The new hub has no memory of the first refresh and the adapter would now answer second,
        // so getting first shows that the store supplied it.
        h.rebuild();
        auto same_day = refresh();
        ASSERT_TRUE(same_day);
        EXPECT_EQ(same_day->actions, first);
    }
    EXPECT_EQ(h.us->action_fetch_count(), 1);

    // Past New York's midnight, fewer than 24 hours later.
    h.clock->set_utc_ms(ny(2024, 3, 5, 0, 1));
    auto next_day = refresh();
    ASSERT_TRUE(next_day);
    EXPECT_EQ(next_day->actions, second);
    EXPECT_EQ(h.us->action_fetch_count(), 2);
    EXPECT_EQ(h.env.store->load_corporate_actions("us-fake@cache", h.aapl).value(), second);

    // Forced on the same day: fetched again.
    h.us->set_actions(first);
    auto forced = refresh(true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(forced->actions, first);
    EXPECT_EQ(h.us->action_fetch_count(), 3);
}

TEST_F(Actions, AFailedFetchServesTheStoredListWithANoticeAndRetriesNextTime) {
    ASSERT_TRUE(refresh());
    h.clock->set_utc_ms(ny(2024, 3, 5, 9, 0));
    h.us->fail_actions({DataHubError::network("offline")});
    auto failed = refresh();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->actions, first);
    // The notice carries the time of the last successful check, Monday noon, rather than that of
    // the failed attempt.
    EXPECT_EQ(failed->notice, fmt::format("actions:{}", ny(2024, 3, 4, 12, 0)));
    bool recorded = false;
    for (const auto& s : h.hub->list_provider_statuses())
        recorded |= s.id == "us-fake" && s.last_error == "upstream network error: offline";
    EXPECT_TRUE(recorded);

    // The same day, without force: the failed key is fetched again.
    h.us->set_actions(second);
    auto retried = refresh();
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->actions, second);
    EXPECT_EQ(retried->notice, std::nullopt);
    EXPECT_EQ(h.us->action_fetch_count(), 3);
    ASSERT_TRUE(refresh());
    EXPECT_EQ(h.us->action_fetch_count(), 3);

    // Nothing stored and never checked: an empty list and "actions:0".
    h.us->fail_actions({DataHubError::rate_limited("us-fake")});
    auto nothing = refresh(false, h.us, hubtest::sym("US:NASDAQ:MSFT"));
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->actions.empty());
    EXPECT_EQ(nothing->notice, "actions:0");
}

TEST_F(Actions, ACheckTimeInTheFutureHoldsOffEvenForcedFetches) {
    ASSERT_TRUE(h.env.store->replace_actions("us-fake@cache", h.aapl, second, ny(2024, 3, 6, 0, 0)));
    for (bool force : {false, true}) {
        auto r = refresh(force);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->actions, second);
    }
    EXPECT_EQ(h.us->action_fetch_count(), 0);
}

TEST_F(Actions, SymbolsThatNeedNoActionsGetAnEmptyListWithoutStoreOrNetwork) {
    // Both the store and the adapter hold a split for the symbol, so an empty result shows that
    // neither was used, even though the refresh is forced.
    ASSERT_TRUE(h.env.store->replace_actions("crypto-fake@cache", h.btc, {split(h.btc, 1, 2)}, 1));
    h.crypto->set_actions({split(h.btc, 1, 2)});
    auto crypto = refresh(true, h.crypto, h.btc);
    ASSERT_TRUE(crypto);
    EXPECT_TRUE(crypto->actions.empty());

    auto delegate = std::make_shared<testkit::FakeAdapter>("qfq-source");
    h.cn->set_price_basis(delegate);
    h.cn->set_actions({split(h.moutai, 1, 2)});
    auto forward_adjusted = refresh(true, h.cn, h.moutai);
    ASSERT_TRUE(forward_adjusted);
    EXPECT_TRUE(forward_adjusted->actions.empty());

    h.us->set_uses_daily_reference(true);
    auto referenced = refresh(true);
    ASSERT_TRUE(referenced);
    EXPECT_TRUE(referenced->actions.empty());

    EXPECT_EQ(h.crypto->action_fetch_count() + h.cn->action_fetch_count() + h.us->action_fetch_count(), 0);
    EXPECT_EQ(h.store->calls("actions_checked_at") + h.store->calls("load_corporate_actions"), 0);
}

TEST_F(Actions, StorageFailuresEndTheCall) {
    for (const char* op : {"actions_checked_at", "replace_actions"}) {
        h.store->fail(op);
        // Force makes sure the call gets as far as replace_actions; the check time is read in
        // forced calls too, so its failure also ends them.
        auto r = refresh(true);
        ASSERT_FALSE(r) << op;
        EXPECT_EQ(r.error().kind(), DataHubError::Kind::Storage);
        h.store->heal(op);
    }
    // After a failed fetch the stored list is the fallback; when reading it fails as well, the
    // storage error is returned, not the network error or an empty list.
    h.us->fail_actions({DataHubError::network("offline")});
    h.store->fail("load_corporate_actions");
    auto r = refresh(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DataHubError::Kind::Storage);
}

TEST_F(Actions, AWaiterForTheKeyUsesWhatTheHolderStored) {
    h.us->close_gate();
    // The holder's fetch moves the clock on by a second before it stores.
    h.us->set_fetch_delay(std::chrono::seconds(1));
    const std::size_t idle = hubtest::parked_tasks(h.env.runtime);
    auto a = kx_datahub::rt::spawn(h.env.runtime, h.hub->refresh_actions(h.us, h.aapl, false));
    ASSERT_TRUE(eventually([&] { return h.us->action_fetch_count() == 1; }));
    ASSERT_TRUE(hubtest::eventually_parked(h.env.runtime, idle, 1)) << "the holder waits at the gate";
    auto b = kx_datahub::rt::spawn(h.env.runtime, h.hub->refresh_actions(h.us, h.aapl, true));
    // Each refresh asks the adapter for its price basis once, so the second query shows that b has
    // started.
    ASSERT_TRUE(eventually([&] { return h.us->basis_queries() == 2; }));
    // The gate opens once the waiter waits for the key: a holder done before it came would leave
    // it a fetch of its own behind the closed gate.
    ASSERT_TRUE(hubtest::eventually_parked(h.env.runtime, idle, 2)) << "the waiter waits for the key";
    // One pass is enough for the holder. If b fetched in spite of the stored list, it would stay
    // at the gate and its wait would not end.
    h.us->open_gate(1);
    auto ra = a.wait();
    auto rb = b.wait();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(rb->actions, first);
    EXPECT_EQ(h.us->action_fetch_count(), 1);

    // After a failed fetch the waiter fetches again.
    h.clock->set_utc_ms(ny(2024, 3, 5, 12, 0));
    h.us->fail_actions({DataHubError::network("offline")});
    auto c = kx_datahub::rt::spawn(h.env.runtime, h.hub->refresh_actions(h.us, h.aapl, false));
    ASSERT_TRUE(eventually([&] { return h.us->action_fetch_count() == 2; }));
    auto d = kx_datahub::rt::spawn(h.env.runtime, h.hub->refresh_actions(h.us, h.aapl, false));
    ASSERT_TRUE(eventually([&] { return h.us->basis_queries() == 4; }));
    // Two passes this time: one for c's failing fetch and one for the fetch d makes once c gives
    // up the key.
    h.us->open_gate(2);
    // c falls back to the first part's list, stamped at noon plus the 1000 ms the fetch delay
    // added.
    EXPECT_EQ(c.wait()->notice, fmt::format("actions:{}", ny(2024, 3, 4, 12, 0) + 1000));
    EXPECT_EQ(d.wait()->notice, std::nullopt);
    EXPECT_EQ(h.us->action_fetch_count(), 3);
}

} // namespace
