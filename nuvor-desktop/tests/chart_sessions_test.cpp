/*
 * Exercises ChartSessions, which keeps one chart session per pane key, and the store lookup that
 * finds the newest closed bar of a series. A load takes two steps: begin_load puts an empty
 * session under the key and returns a token, then install_history fills that session and returns
 * its bars as a binary block, provided the token is still the key's current one. The tests feed it
 * from history() and decode the block with column_value(). Failures come back as error texts,
 * which are compared literally.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "chart_test_support.hpp"
#include "nuvor_desktop/chart/sessions.hpp"

namespace {

using charttest::flat;
using charttest::sym;
using kx_model::Bar;
using nuvor_desktop::chart::ChartSessions;
using nuvor_desktop::chart::PreparedHistory;

PreparedHistory history(std::vector<Bar> bars) {
    PreparedHistory h;
    h.symbol = sym("US:NASDAQ:AAPL");
    h.timeframe = kx_model::Timeframe::M1;
    // The copy must come before the move on the next line; swapped, raw_bars would be filled from
    // a moved-from vector.
    h.raw_bars = bars;
    h.bars = std::move(bars);
    h.meta.set_source("yahoo@1");
    return h;
}

// Column-major layout: a 16-byte header, then each column as count consecutive doubles. With count
// 2, column 4, row 0 the offset is 16 + 8 * (2 * 4 + 0) = 80. There is no range check, so keep
// column below 6 and i below count.
double column_value(const kx_model::PacketBytes& bytes, std::size_t count, std::size_t column,
                    std::size_t i) {
    double v = 0;
    std::memcpy(&v, bytes.data() + 16 + 8 * (count * column + i), sizeof v);
    return v;
}

TEST(ChartSessions, InstallReturnsTheKxb1BlockAndFillsTheSession) {
    ChartSessions sessions;
    std::atomic<std::uint64_t> ids{1};
    const auto token = sessions.begin_load("main-pane", ids);
    auto bytes =
        sessions.install_history("main-pane", token, history({flat(60000, 10, 5), flat(120000, 11, 6)}));
    ASSERT_TRUE(bytes) << bytes.error();
    // Each bar takes six 8-byte doubles, 48 bytes, so two bars and the header make 112.
    ASSERT_EQ(bytes->size(), 16u + 48u * 2);
    EXPECT_EQ(std::memcmp(bytes->data(), "KXB1", 4), 0);
    EXPECT_EQ(column_value(*bytes, 2, 0, 1), 120000.0);
    EXPECT_EQ(column_value(*bytes, 2, 4, 0), 10.0);
    EXPECT_EQ(column_value(*bytes, 2, 5, 1), 6.0);

    auto handle = sessions.pane_handle("main-pane");
    ASSERT_TRUE(handle);
    std::lock_guard lock((*handle)->mu);
    const auto& s = (*handle)->session;
    EXPECT_EQ(s.load_id, token);
    EXPECT_EQ(s.bars.size(), 2u);
    EXPECT_EQ(s.symbol, sym("US:NASDAQ:AAPL"));
    // The provider id is the part of the source key before the "@".
    EXPECT_EQ(s.fetch_meta->provider_id, "yahoo");
    EXPECT_EQ(s.fetch_meta->source_key, "yahoo@1");
}

TEST(ChartSessions, EmptyHistoryGivesAnEmptyBlock) {
    ChartSessions sessions;
    std::atomic<std::uint64_t> ids{1};
    const auto token = sessions.begin_load("w:pane", ids);
    auto bytes = sessions.install_history("w:pane", token, history({}));
    ASSERT_TRUE(bytes);
    // No bars is a valid load, not an error: the header alone is returned.
    EXPECT_EQ(bytes->size(), 16u);
}

TEST(ChartSessions, ANewerLoadSupersedesTheOlderOneAndStartsFromAnEmptySession) {
    ChartSessions sessions;
    std::atomic<std::uint64_t> ids{7};
    const auto first = sessions.begin_load("main-pane", ids);
    ASSERT_TRUE(sessions.install_history("main-pane", first, history({flat(60000, 1)})));
    auto old_handle = *sessions.pane_handle("main-pane");

    const auto second = sessions.begin_load("main-pane", ids);
    EXPECT_GT(second, first);
    auto fresh = *sessions.pane_handle("main-pane");
    // A reload swaps in a new session object instead of clearing the old one, so a handle taken
    // earlier no longer refers to the pane's session.
    EXPECT_NE(fresh, old_handle);
    EXPECT_TRUE(fresh->session.bars.empty());
    EXPECT_FALSE(fresh->session.fetch_meta);

    auto stale = sessions.install_history("main-pane", first, history({flat(60000, 2)}));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "chart load superseded");
    EXPECT_TRUE(fresh->session.bars.empty());

    EXPECT_TRUE(sessions.install_history("main-pane", second, history({flat(60000, 3)})));
    // The handle taken before this install sees the new bars, because install_history fills the
    // existing object in place.
    EXPECT_EQ(fresh->session.bars.front().close, 3);
    // Other keys are independent.
    const auto other = sessions.begin_load("detached-1:pane-a", ids);
    EXPECT_TRUE(sessions.install_history("detached-1:pane-a", other, history({})));
    // Three loads but two keys: the reload of main-pane replaced its entry.
    EXPECT_EQ(sessions.size(), 2u);
}

TEST(ChartSessions, AClosedSessionRefusesLookupsAndInstalls) {
    ChartSessions sessions;
    std::atomic<std::uint64_t> ids{1};
    auto missing = sessions.pane_handle("main-pane");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "chart session closed");

    const auto token = sessions.begin_load("main-pane", ids);
    EXPECT_TRUE(sessions.remove("main-pane"));
    EXPECT_FALSE(sessions.remove("main-pane"));
    // The token was never superseded, but its key is gone, so the error is "closed" rather than
    // "superseded".
    auto r = sessions.install_history("main-pane", token, history({flat(60000, 1)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "chart session closed");
}

TEST(ChartSessions, LastClosedTimeIsTheNewestStoredRowMarkedClosed) {
    // Declared before the store so that it is destroyed after it, while the database file is no
    // longer open.
    testkit::TempDir dir;
    auto store = *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    const auto aapl = sym("US:NASDAQ:AAPL");
    const auto tf = kx_model::Timeframe::M1;
    using nuvor_desktop::chart::last_closed_time_from_store;

    const std::vector<Bar> raw{flat(60000, 1), flat(120000, 2), flat(180000, 3)};
    // Nothing stored: none.
    auto none = last_closed_time_from_store(*store, "yahoo@1", aapl, tf, raw);
    // Two layers: the outer result says the read succeeded, the inner optional whether a closed
    // row was found.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Bars before 180000 are closed, the newest is still forming.
    ASSERT_TRUE(store->write_history_page("yahoo@1", aapl, tf, raw, 180000, {}));
    auto got = last_closed_time_from_store(*store, "yahoo@1", aapl, tf, raw);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 120000);
    // Another provider text is another series; no raw bars, no read.
    EXPECT_FALSE(*last_closed_time_from_store(*store, "yahoo", aapl, tf, raw));
    EXPECT_FALSE(*last_closed_time_from_store(*store, "yahoo@1", aapl, tf, {}));
    // All closed: the newest.
    ASSERT_TRUE(store->write_history_page("yahoo@1", aapl, tf, raw, 240000, {}));
    // Writing the same three bars again with the later bound turned the stored 180000 row from
    // forming to closed.
    EXPECT_EQ(*last_closed_time_from_store(*store, "yahoo@1", aapl, tf, raw), 180000);
}

} // namespace
