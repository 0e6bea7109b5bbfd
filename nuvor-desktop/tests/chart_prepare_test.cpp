/*
 * Tests the step between fetching a chart's history and installing it in a session.
 * prepare_history takes the fetched bars, the request and a set of injected services, checks that
 * the price source still matches, filters sessions, picks adjustment factors and fills the
 * metadata. The fixture builds a hub over a fake adapter and counts loads of corporate actions,
 * and each test changes one input. The last test carries a prepared history on into ChartSessions
 * under a load token.
 */
#include <gtest/gtest.h>

#include <limits>

#include "chart_test_support.hpp"
#include "kx_math/adjustment.hpp"
#include "nuvor_desktop/chart/prepare.hpp"
#include "nuvor_desktop/chart/sessions.hpp"

namespace {

using charttest::flat;
using charttest::sym;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::SessionKind;
using nuvor_desktop::chart::FetchedHistory;
using nuvor_desktop::chart::HistoryRequest;
using nuvor_desktop::chart::HistoryServices;
using nuvor_desktop::chart::prepare_history;
using nuvor_desktop::chart::SessionFilterMode;

// 2024-03-05 in New York winter time (UTC-5).
constexpr std::int64_t kPre = 1709643600000;     // 08:00 ET
constexpr std::int64_t kRegular = 1709650800000; // 10:00 ET
// One day thus supplies a bar before, inside and after regular hours, which is what the session
// filter needs.
constexpr std::int64_t kPost = 1709676000000;    // 17:00 ET

// The services hold a lambda that captures this, so it reads the actions a test assigns later, and
// it returns a copy of them.
struct PrepareHistory : ::testing::Test {
    std::shared_ptr<testkit::FakeAdapter> adapter = std::make_shared<testkit::FakeAdapter>("fake");
    charttest::HubEnv env{adapter};
    // Shows whether the loader ran at all, which the resulting factors alone would not reveal.
    int action_loads = 0;
    std::vector<kx_model::CorporateAction> actions;
    HistoryServices services{[this](const kx_model::SymbolId&) {
                                 ++action_loads;
                                 return actions;
                             },
                             false, nullptr};

    // Raw and shown bars start out equal. The first assignment must copy, because the second one
    // moves the argument away.
    static FetchedHistory fetched(std::vector<Bar> raw) {
        FetchedHistory f;
        f.price_source_id = "fake";
        f.raw_bars = raw;
        f.bars = std::move(raw);
        // A marker covering index 0 alone: tests see by it whether the fetched bands were kept or
        // computed again.
        f.session_bands = {{0, 0, SessionKind::Pre}};
        f.provider_id = "fake@feed";
        return f;
    }
    static HistoryRequest request(AdjustmentMode mode = AdjustmentMode::None,
                                  SessionFilterMode filter = SessionFilterMode::all(),
                                  const char* symbol = "US:NASDAQ:AAPL") {
        return HistoryRequest{sym(symbol), kx_model::Timeframe::M5, mode, filter, true};
    }
};

TEST_F(PrepareHistory, AnotherPriceSourceThanTheOneThatServedTheBarsIsRefused) {
    // The bars claim to come from yahoo, while the adapter that serves the symbol is fake.
    auto f = fetched({flat(kRegular, 10)});
    f.price_source_id = "yahoo";
    auto r = prepare_history(*env.hub, *env.store, request(), f, services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "CHART_SOURCE_CHANGED");
    // A symbol no adapter serves cannot be checked either.
    r = prepare_history(*env.hub, *env.store,
                        request(AdjustmentMode::None, SessionFilterMode::all(), "US:NYSE:IBM"), fetched({}),
                        services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "CHART_SOURCE_CHANGED");
}

TEST_F(PrepareHistory, MetadataComesFromTheFetchAndTheRequest) {
    auto f = fetched({flat(kPre, 9), flat(kRegular, 10)});
    f.from_cache = true;
    f.delta_pending = true;
    f.supports_websocket = true;
    f.extended_volume_incomplete = true;
    f.notice = "cache:2";
    auto r = prepare_history(*env.hub, *env.store, request(), f, services);
    ASSERT_TRUE(r) << r.error();
    const auto& meta = r->meta;
    // The fetched id fake@feed is split: the part before the at sign is the provider, and the
    // whole stays as the source key.
    EXPECT_EQ(meta.provider_id, "fake");
    EXPECT_EQ(meta.source_key, "fake@feed");
    EXPECT_EQ(meta.price_source_id, "fake");
    EXPECT_TRUE(meta.supports_extended_hours);
    EXPECT_EQ(meta.to_json(),
              R"({"extendedVolumeIncomplete":true,"reportedVolumes":[],)"
              R"("sessionBands":[{"startIndex":0,"endIndex":0,"kind":"PRE"}],"supportsExtendedHours":true,)"
              R"("fromCache":true,"deltaPending":true,"cacheNotice":"cache:2","providerId":"fake",)"
              R"("supportsWebsocket":true})");
    // Every session: the bars and the hub's bands stay as fetched.
    EXPECT_EQ(r->bars.size(), 2u);
    // Nothing was written to the store in this test, so there is no last closed bar to report.
    EXPECT_FALSE(r->last_closed_time);
    EXPECT_EQ(action_loads, 0); // no adjustment, no actions
}

TEST_F(PrepareHistory, RegularHoursKeepsRegularBarsAndRecomputesTheBands) {
    auto f = fetched({flat(kPre, 9), flat(kRegular, 10), flat(kRegular + 300000, 11), flat(kPost, 12)});
    auto r = prepare_history(*env.hub, *env.store,
                             request(AdjustmentMode::None, SessionFilterMode::regular_hours()), f, services);
    ASSERT_TRUE(r) << r.error();
    // Of the four bars, those at 10:00 and 10:05 remain; 08:00 and 17:00 fall outside regular
    // hours.
    ASSERT_EQ(r->raw_bars.size(), 2u);
    EXPECT_EQ(r->raw_bars.front().time, kRegular);
    EXPECT_EQ(r->bars.size(), 2u);
    // Bands refer to bars by index, so after filtering they must be computed from the remaining
    // bars; the fetched band would point at a bar that is no longer the same.
    EXPECT_EQ(r->meta.session_bands,
              env.hub->session_bands(sym("US:NASDAQ:AAPL"), kx_model::Timeframe::M5, r->raw_bars));
    EXPECT_EQ(r->filter, SessionFilterMode::regular_hours());
}

TEST_F(PrepareHistory, ActionsAndFactorsFollowTheAdjustment) {
    kx_model::CorporateAction dividend;
    dividend.symbol_id = sym("US:NASDAQ:AAPL");
    // The ex-date equals the time of the second bar, so the first bar lies before it and the
    // second does not.
    dividend.ex_date_utc_ms = kRegular;
    dividend.dividend_per_share = 1;
    actions = {dividend};
    const std::vector<Bar> raw{flat(kPre, 10), flat(kRegular, 10)};

    auto hfq = prepare_history(*env.hub, *env.store, request(AdjustmentMode::Hfq), fetched(raw), services);
    ASSERT_TRUE(hfq);
    EXPECT_EQ(hfq->corporate_actions, actions);
    EXPECT_EQ(hfq->factors, kx_math::latest_adjustment_factor(raw, actions, AdjustmentMode::Hfq));
    // Guards the comparison above: with a factor of 1.0 it would also pass if the dividend had no
    // effect.
    EXPECT_NE(hfq->factors.first, 1.0);

    auto qfq = prepare_history(*env.hub, *env.store, request(AdjustmentMode::Qfq), fetched(raw), services);
    ASSERT_TRUE(qfq);
    // Under Qfq the newest bars keep their price, so the factors stay at 1.0 although the actions
    // were loaded a second time.
    EXPECT_EQ(qfq->factors, (std::pair{1.0, 1.0}));
    EXPECT_EQ(action_loads, 2);

    // A daily reference adjusts by itself: no actions are loaded.
    auto with_reference = fetched(raw);
    // An empty reference is enough here, since its presence alone decides that the loader is
    // skipped.
    with_reference.daily_reference = std::make_shared<kx_datahub::DailyReference>();
    auto r = prepare_history(*env.hub, *env.store, request(AdjustmentMode::Hfq), with_reference, services);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->corporate_actions.empty());
    EXPECT_EQ(action_loads, 2);
}

TEST_F(PrepareHistory, ReportedVolumesAndLastClosedBarComeFromTheStore) {
    const auto aapl = sym("US:NASDAQ:AAPL");
    const std::vector<Bar> raw{flat(kRegular, 10, 100), flat(kRegular + 300000, 10, 100)};
    // With the bound at kRegular + 300000, the first five-minute bar counts as closed and the
    // second does not.
    ASSERT_TRUE(env.store->write_history_page("fake@feed", aapl, kx_model::Timeframe::M5, raw,
                                              kRegular + 300000, {}));
    int reads = 0;
    services.minute_volume_verified = true;
    // One read covers the whole chart: it starts at the first bar and ends 1 ms past the last
    // bar's time, hence 300001.
    services.closed_minutes = [&](std::string_view key, const kx_model::SymbolId&, std::int64_t lo,
                                  std::int64_t end) {
        ++reads;
        EXPECT_EQ(key, "fake@feed");
        EXPECT_EQ(lo, kRegular);
        EXPECT_EQ(end, kRegular + 300001);
        return std::vector<Bar>{flat(kRegular, 10, 150)};
    };
    auto r = prepare_history(*env.hub, *env.store, request(), fetched(raw), services);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->last_closed_time, kRegular);
    // The closed minute's volume of 150 is reported for the first bar; the second has no closed
    // minute and gets no entry.
    EXPECT_EQ(r->meta.reported_volumes, (nuvor_desktop::chart::VolumeReports{{kRegular, 150}}));
    EXPECT_EQ(reads, 1);
}

// The whole install: prepared outside the lock, then installed under the load's token.
TEST_F(PrepareHistory, PreparedHistoryInstallsIntoTheLoadsSession) {
    nuvor_desktop::chart::ChartSessions sessions;
    std::atomic<std::uint64_t> ids{1};
    // The token ties the install to this load, so it must be taken before the history is prepared.
    const auto token = sessions.begin_load("main-pane", ids);
    auto prepared = prepare_history(*env.hub, *env.store, request(), fetched({flat(kRegular, 10)}), services);
    ASSERT_TRUE(prepared);
    auto bytes = sessions.install_history("main-pane", token, std::move(*prepared));
    ASSERT_TRUE(bytes);
    // 16 bytes of header plus 48 for the single bar.
    EXPECT_EQ(bytes->size(), 16u + 48u);
    auto handle = *sessions.pane_handle("main-pane");
    // The session behind a handle is shared, so its fields are read under the handle's mutex.
    std::lock_guard lock(handle->mu);
    EXPECT_EQ(handle->session.fetch_meta->price_source_id, "fake");
    EXPECT_EQ(handle->session.history_revision, 1u);
}

} // namespace
