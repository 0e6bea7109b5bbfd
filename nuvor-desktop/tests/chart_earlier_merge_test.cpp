// Merging an older page into a chart session: the optimistic staging with its restarts, the
// prefix decision, volume corrections and the fast path. The indicators used here call a hook
// whenever they are computed over a whole history, which runs without the session lock: the
// hook changes the live session the way a live event, a reload or another request would.

#include <gtest/gtest.h>

#include <functional>

#include "chart_page_support.hpp"
#include "chart_test_support.hpp"
#include "kx_math/adjustment.hpp"
#include "nuvor_desktop/chart/earlier.hpp"
#include "nuvor_desktop/chart/staging.hpp"

namespace nuvor_desktop {
namespace {

using chart::ChartSession;
using charttest::flat;
using charttest::sym;
using kx_model::AdjustmentMode;
using kx_model::Bar;

constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kT0 = 1'700'000'040'000; // a minute boundary

using Hook = std::function<void()>;

// An indicator that calls the shared hook before each whole-history computation.
class HookedIndicator final : public kx_math::StreamingIndicator {
public:
    // The hook is shared, not copied: a test assigns a new function through the pointer after the
    // indicator is installed, and wrappers made earlier see it at once.
    HookedIndicator(std::unique_ptr<kx_math::StreamingIndicator> inner, std::shared_ptr<Hook> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    std::unique_ptr<kx_math::StreamingIndicator> checkpoint() const override {
        // A checkpoint is wrapped again with the same hook, so a whole-history computation that
        // runs on a copy of the indicator still calls it.
        return std::make_unique<HookedIndicator>(inner_->checkpoint(), hook_);
    }
    const kx_math::IndicatorSpec& spec() const override { return inner_->spec(); }
    std::span<const std::string_view> output_keys() const override { return inner_->output_keys(); }
    std::size_t output_count() const override { return inner_->output_count(); }
    std::string_view output_key_at(std::size_t i) const override { return inner_->output_key_at(i); }
    void reset() override { inner_->reset(); }
    std::string spec_hash() const override { return inner_->spec_hash(); }
    std::vector<kx_math::IndicatorPoint> init(std::span<const Bar> bars) override {
        // Calling an empty std::function throws, and the hook is empty while a chart is loaded, so
        // it is tested first.
        if (*hook_)
            (*hook_)();
        return inner_->init(bars);
    }
    // This and commit_bar pass straight through without the hook, so bars replayed one at a time
    // do not count as another computation.
    kx_math::IndicatorPoint update_live(const Bar& bar) const override { return inner_->update_live(bar); }
    kx_math::IndicatorPoint commit_bar(const Bar& bar) override { return inner_->commit_bar(bar); }
    void init_columns(std::span<const Bar> bars, std::span<const std::span<double>> columns) override {
        if (*hook_)
            (*hook_)();
        inner_->init_columns(bars, columns);
    }

private:
    std::unique_ptr<kx_math::StreamingIndicator> inner_;
    std::shared_ptr<Hook> hook_;
};

std::unique_ptr<kx_math::StreamingIndicator> sma(std::uint64_t period) {
    return *kx_math::IndicatorRegistry::create(kx_math::spec::Sma{period, kx_math::PriceSource::Close});
}

std::vector<Bar> minutes(std::int64_t start, int n, double close) {
    std::vector<Bar> out;
    // Closes rise by one per bar: minutes(kT0, 20, 100) gives closes 100 to 119, the last at kT0 +
    // 19 minutes.
    for (int i = 0; i < n; ++i)
        out.push_back(flat(start + i * kMin, close + i));
    return out;
}

// The SMA(3) column of fresh indicators over these bars.
std::vector<double> sma3_over(const std::vector<Bar>& bars) {
    // A new indicator carries no state over from the chart, which makes its column an independent
    // reference for the merged one. at(0) is the SMA's single output.
    kx_math::StreamingIndicatorSession s(sma(3));
    return s.init_columns_from_bars(bars, false).at(0);
}

// Each test gets its own sessions, id counter and hook. The order is load, then request, then
// merge_earlier_page, because request needs the token and the first bar that load left behind.
class EarlierMergeTest : public ::testing::Test {
protected:
    charttest::HubEnv env{std::make_shared<testkit::FakeAdapter>("alpha")};
    chart::ChartSessions sessions;
    std::atomic<std::uint64_t> ids{1};
    std::shared_ptr<Hook> hook = std::make_shared<Hook>();
    std::uint64_t token = 0;

    template <class F>
    auto with_session(F f) {
        // The handle is dereferenced unchecked, so session "k" must exist: load comes first.
        auto handle = *sessions.pane_handle("k");
        // Held until f has returned. The auto return type hands callers a value, not a reference
        // into the session, so they keep a copy after the unlock.
        std::lock_guard lock(handle->mu);
        return f(handle->session);
    }

    // Loads the raw bars into session "k" as a chart of that adjustment would show them,
    // with one SMA(3) when `indicators` is set.
    void load(const std::vector<Bar>& raw, kx_model::Timeframe tf = kx_model::Timeframe::M1,
              AdjustmentMode mode = AdjustmentMode::None, std::vector<kx_model::CorporateAction> actions = {},
              bool indicators = true) {
        // install_history below takes this token, and it is kept as a member because a merge
        // request must name the same load.
        token = sessions.begin_load("k", ids);
        chart::PreparedHistory h;
        h.symbol = sym("US:NASDAQ:AAPL");
        h.timeframe = tf;
        h.adjustment = mode;
        // The shown bars are derived while actions is still whole; it is moved into the history
        // two statements later.
        h.bars = kx_math::apply_adjustment(raw, actions, mode);
        h.raw_bars = raw;
        h.corporate_actions = std::move(actions);
        h.meta.set_source("alpha");
        ASSERT_TRUE(sessions.install_history("k", token, std::move(h)));
        if (indicators) {
            with_session([&](ChartSession& s) {
                // The hook must be empty while this runs: with_session holds the session lock, and
                // a hook that calls with_session would try to take it again on the same thread.
                s.indicators.emplace_back(std::make_unique<HookedIndicator>(sma(3), hook));
                chart::rebuild_indicator_columns(s);
            });
        }
    }

    chart::EarlierMerge request(std::vector<Bar> page, AdjustmentMode mode = AdjustmentMode::None,
                                std::vector<kx_model::CorporateAction> actions = {}) {
        chart::EarlierMerge m;
        m.key = "k";
        m.load_id = token;
        // Read from the session at the time of the call, so a second request after a merge asks
        // for bars older than the page already merged.
        m.before = with_session([](ChartSession& s) { return s.bars.front().time; });
        m.adjustment = mode;
        m.market = kx_model::Market::Us;
        m.corporate_actions = std::move(actions);
        m.page = std::move(page);
        return m;
    }
};

// Each case changes the session once, during the first whole-history computation. Live events that
// fit the channel are replayed onto the staged result in one attempt; an overflow, a moved
// revision or a replaced daily reference costs a second one.
TEST_F(EarlierMergeTest, ChangesDuringTheComputationAreReplayedOrRestageAsTheyMust) {
    struct Case {
        const char* name;
        std::function<void(ChartSession&)> change;
        int attempts;
        int added; // bars the change added at the newest end
    };
    // Sends events + 2 market events: the updates, one close of the newest bar and one update that
    // opens the next. live(510) makes 512 and still needs one attempt, live(511) makes 513 and
    // needs two.
    const auto live = [](int events) {
        return [events](ChartSession& s) {
            for (int i = 0; i < events; ++i) {
                // kT0 + 19 minutes is the last of the twenty loaded bars, so these rewrite it in
                // place, and the close at 150 then replaces the price they left.
                auto e = charttest::updated(flat(kT0 + 19 * kMin, 200.0 + i));
                s.apply_market_event(e);
            }
            auto closed = charttest::closed(flat(kT0 + 19 * kMin, 150.0));
            s.apply_market_event(closed);
            auto next = charttest::updated(flat(kT0 + 20 * kMin, 151.0));
            s.apply_market_event(next);
        };
    };
    const std::vector<Case> cases = {
        {"live events within the channel", live(3), 1, 1},
        {"as many live events as the channel holds", live(510), 1, 1},
        {"more live events than the channel holds", live(511), 2, 1},
        {"history rewritten", [](ChartSession& s) { ++s.history_revision; }, 2, 0},
        {"indicators recomputed", [](ChartSession& s) { ++s.indicator_revision; }, 2, 0},
        {"daily reference replaced",
         [](ChartSession& s) { s.daily_reference = std::make_shared<kx_datahub::DailyReference>(); }, 2, 0},
    };
    for (const auto& c : cases) {
        load(minutes(kT0, 20, 100));
        const auto before = with_session([](ChartSession& s) { return s.history_revision; });
        int computations = 0;
        *hook = [&] {
            // Changing the session just once lets the second attempt succeed. The chart has one
            // indicator, so the number of hook calls is the number of attempts.
            if (++computations == 1)
                with_session(c.change);
        };
        const auto page = minutes(kT0 - 10 * kMin, 10, 50);
        auto merged = chart::merge_earlier_page(sessions, request(page));
        *hook = nullptr;
        // There are two layers: the outer result holds an error text on failure, the inner one is
        // empty when nothing was merged.
        ASSERT_TRUE(merged) << c.name << ": " << merged.error();
        ASSERT_TRUE(*merged) << c.name;
        EXPECT_EQ(computations, c.attempts) << c.name;

        const auto& result = **merged;
        EXPECT_EQ(result.flags, kx_model::kPageFlagPrefix) << c.name;
        EXPECT_EQ(result.bars, page) << c.name;
        with_session([&](ChartSession& s) {
            ASSERT_EQ(s.bars.size(), 30u + c.added) << c.name;
            EXPECT_TRUE(std::equal(page.begin(), page.end(), s.bars.begin())) << c.name;
            // Without adjustment the raw and the shown series are equal, so the page and the
            // replayed events have to reach both.
            EXPECT_EQ(s.raw_bars, s.bars) << c.name;
            // Greater rather than exactly one more, because the "history rewritten" case raises
            // the revision itself.
            EXPECT_GT(s.history_revision, before) << c.name;
            // The merged columns are those of a fresh computation over everything held, with
            // the live events of the computation's time included.
            ASSERT_EQ(s.indicator_columns.size(), 1u);
            EXPECT_TRUE(pagetest::same_bits(s.indicator_columns[0].values, sma3_over(s.bars))) << c.name;
            // The indicators go on from there.
            auto e = charttest::closed(flat(s.bars.back().time + kMin, 300.0));
            // A correct column is not enough: the installed indicator must also hold the state
            // behind it, or the value of the next bar would be wrong.
            const auto points = s.apply_market_event(e).indicator_points;
            ASSERT_EQ(points.size(), 1u);
            EXPECT_EQ(points[0].value, sma3_over(s.bars).back()) << c.name;
        });
        // The patch: the ten new values, then the two older ones SMA(3) could not compute before.
        const auto items = pagetest::split_bundle(result.indicators);
        ASSERT_EQ(items.size(), 1u) << c.name;
        EXPECT_EQ(items[0].bar_count, 12u) << c.name;
    }
}

TEST_F(EarlierMergeTest, AChartThatKeepsBeingRewrittenGivesUpAfterEightAttemptsUnchanged) {
    load(minutes(kT0, 20, 100));
    int computations = 0;
    *hook = [&] {
        ++computations;
        // Each attempt finds the revision moved since it was staged, so none of them can install.
        with_session([](ChartSession& s) { ++s.history_revision; });
    };
    auto merged = chart::merge_earlier_page(sessions, request(minutes(kT0 - 10 * kMin, 10, 50)));
    *hook = nullptr;
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), chart::kMergeGaveUp);
    EXPECT_EQ(computations, chart::kMergeAttempts);
    with_session([](ChartSession& s) {
        EXPECT_EQ(s.bars, minutes(kT0, 20, 100));
        EXPECT_EQ(s.indicator_columns.at(0).values.size(), 20u);
    });
}

// Unlike a rewritten history, these changes do not end in an error or a merge: the page no longer
// belongs to the chart, so the result is empty.
TEST_F(EarlierMergeTest, ASessionThatChangedOrWentAwayEndsWithNothing) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"another page merged first",
         [&] {
             // Neither revision moves here. What no longer fits is the first bar, now an hour
             // older than the `before` of the request.
             with_session([](ChartSession& s) { s.bars.insert(s.bars.begin(), flat(kT0 - 60 * kMin, 1)); });
         }},
        {"the chart reloaded", [&] { sessions.begin_load("k", ids); }},
        {"the chart closed", [&] { sessions.remove("k"); }},
    };
    for (const auto& c : cases) {
        load(minutes(kT0, 20, 100));
        *hook = c.change;
        auto merged = chart::merge_earlier_page(sessions, request(minutes(kT0 - 10 * kMin, 10, 50)));
        *hook = nullptr;
        ASSERT_TRUE(merged) << c.name;
        EXPECT_FALSE(*merged) << c.name;
    }
    // Before staging: another load, or a page with nothing older than the first bar.
    load(minutes(kT0, 20, 100));
    auto stale = request(minutes(kT0 - 10 * kMin, 10, 50));
    // A token that no load has handed out stands for a request left over from another load.
    stale.load_id = token + 1000;
    EXPECT_FALSE(*chart::merge_earlier_page(sessions, std::move(stale)));
    // This page starts exactly at the first bar held, so none of its three bars is older.
    EXPECT_FALSE(*chart::merge_earlier_page(sessions, request(minutes(kT0, 3, 50))));
    with_session([](ChartSession& s) { EXPECT_EQ(s.bars, minutes(kT0, 20, 100)); });
}

std::vector<Bar> days(std::int64_t start, int n, double close) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Bar{start + i * kDay, close + i, close + i + 1, close + i - 1, close + i, 1000.0 + i});
    return out;
}

TEST_F(EarlierMergeTest, APageIsAPrefixOnlyWhenTheBarsShownBeforeStayTheSame) {
    constexpr std::int64_t d0 = 1'704'067'200'000;
    // The split falls on the first bar held, so the page of days 0 to 9 lies wholly before it.
    const kx_model::CorporateAction split{sym("US:NASDAQ:AAPL"), d0 + 10 * kDay, 0.0, 2.0, 1.0};
    auto nan_volume = days(d0 + 10 * kDay, 10, 100);
    // NaN is not equal to itself, so a comparison by value takes this bar for changed even when
    // nothing touched it. Without adjustment the page is still expected to be a prefix.
    nan_volume[4].volume = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        AdjustmentMode mode;
        std::vector<Bar> held;
        bool prefix;
    };
    const std::vector<Case> cases = {
        // Forward adjustment leaves the bars after the split as they are.
        {"QFQ, split at the old first bar", AdjustmentMode::Qfq, days(d0 + 10 * kDay, 10, 100), true},
        // Backward adjustment now starts before the split and doubles every bar shown.
        {"HFQ, split at the old first bar", AdjustmentMode::Hfq, days(d0 + 10 * kDay, 10, 100), false},
        {"QFQ, a NaN volume shown", AdjustmentMode::Qfq, nan_volume, false},
        {"NONE, a NaN volume shown", AdjustmentMode::None, nan_volume, true},
    };
    for (const auto& c : cases) {
        load(c.held, kx_model::Timeframe::D1, c.mode, {split});
        const auto page = days(d0, 10, 50);
        auto merged = chart::merge_earlier_page(sessions, request(page, c.mode, {split}));
        ASSERT_TRUE(merged && *merged) << c.name;
        const auto& result = **merged;
        // The reference joins page and held bars in raw form and adjusts them in one go, since a
        // split can alter bars on either side of it.
        std::vector<Bar> all = page;
        all.insert(all.end(), c.held.begin(), c.held.end());
        const auto shown = kx_math::apply_adjustment(all, std::vector{split}, c.mode);
        with_session([&](ChartSession& s) {
            EXPECT_EQ(s.raw_bars.size(), 20u) << c.name;
            EXPECT_TRUE(pagetest::same_bits(sma3_over(s.bars), s.indicator_columns.at(0).values)) << c.name;
            EXPECT_EQ(s.bars.size(), shown.size()) << c.name;
        });
        const auto items = pagetest::split_bundle(result.indicators);
        ASSERT_EQ(items.size(), 1u) << c.name;
        if (c.prefix) {
            EXPECT_EQ(result.flags, kx_model::kPageFlagPrefix) << c.name;
            EXPECT_EQ(result.bars.size(), 10u) << c.name;
            // Ten page bars, plus at most the two held bars whose SMA(3) window reaches back into
            // the page.
            EXPECT_LE(items[0].bar_count, 12u) << c.name;
        } else {
            EXPECT_EQ(result.flags, 0u) << c.name;
            // Without the prefix flag the reply carries the page and the held bars together, 10 +
            // 10, with a column value for each.
            EXPECT_EQ(result.bars.size(), 20u) << c.name;
            EXPECT_EQ(items[0].bar_count, 20u) << c.name;
        }
        EXPECT_EQ(result.bars.front().time, d0) << c.name;
    }
}

TEST_F(EarlierMergeTest, RepairedBoundaryVolumesAreWrittenInAndEndPrefixMode) {
    load(minutes(kT0, 20, 100), kx_model::Timeframe::M1, AdjustmentMode::None, {}, false);
    auto m = request(minutes(kT0 - 10 * kMin, 10, 50));
    // The first correction repeats the volume of 100 already held, the second changes the third
    // bar to 40, and the third names a minute the chart does not hold. One real change to a shown
    // bar is enough to end prefix mode.
    m.boundary = {flat(kT0, 100, 100.0), flat(kT0 + 2 * kMin, 102, 40.0), flat(kT0 + 90 * kMin, 1, 7.0)};
    auto merged = chart::merge_earlier_page(sessions, std::move(m));
    ASSERT_TRUE(merged && *merged);
    const auto& result = **merged;
    EXPECT_EQ(result.flags, 0u);
    EXPECT_EQ(result.bars.size(), 30u);
    EXPECT_TRUE(result.indicators.empty());
    with_session([](ChartSession& s) {
        // Ten page bars now stand in front, so the corrected third bar of the load is at index 10
        // + 2.
        EXPECT_EQ(s.raw_bars[12].volume, 40.0);
        EXPECT_EQ(s.bars[12].volume, 40.0);
        EXPECT_EQ(s.raw_bars[10].volume, 100.0);
        EXPECT_EQ(s.raw_bars[11].volume, 100.0);
    });
}

TEST_F(EarlierMergeTest, AChartWithoutIndicatorsOrAdjustmentTakesTheFastPath) {
    load(minutes(kT0, 20, 100), kx_model::Timeframe::M1, AdjustmentMode::None, {}, false);
    const auto before = with_session([](ChartSession& s) { return s.history_revision; });
    const auto page = minutes(kT0 - 10 * kMin, 10, 50);
    auto merged = chart::merge_earlier_page(sessions, request(page));
    ASSERT_TRUE(merged && *merged);
    EXPECT_EQ((*merged)->flags, kx_model::kPageFlagPrefix);
    EXPECT_EQ((*merged)->bars, page);
    EXPECT_TRUE((*merged)->indicators.empty());
    with_session([&](ChartSession& s) {
        // Exactly one step: the fast path merges in a single go, without restarts.
        EXPECT_EQ(s.history_revision, before + 1);
        EXPECT_EQ(s.bars.size(), 30u);
        EXPECT_EQ(s.raw_bars, s.bars);
        // No channel for live events may stay behind in the session once the merge is done.
        EXPECT_FALSE(s.backfill_tx);
    });

    // Without the page flag the whole series comes back and no patch is made.
    auto whole = request(minutes(kT0 - 20 * kMin, 10, 40));
    whole.page_flag = false;
    merged = chart::merge_earlier_page(sessions, std::move(whole));
    ASSERT_TRUE(merged && *merged);
    EXPECT_EQ((*merged)->flags, 0u);
    EXPECT_EQ((*merged)->bars.size(), 40u);
    EXPECT_TRUE((*merged)->indicators.empty());
}

TEST_F(EarlierMergeTest, TheReplyUpdatesTheFetchMetadataForTheMergedPage) {
    using kx_model::SessionBand;
    using kx_model::SessionKind;
    const std::int64_t before = kT0;
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::vector<SessionBand> bands;
        std::vector<std::pair<std::int64_t, double>> reported;
    };
    const std::vector<Case> cases = {
        // The held bands move behind the page's five bars; the first continues the page's last.
        {"prefix",
         kx_model::kPageFlagPrefix,
         {{0, 2, SessionKind::Pre}, {3, 6, SessionKind::Regular}, {7, 8, SessionKind::Post}},
         {{before, 7.0}, {before + kMin, 9.0}}},
        {"whole series", 0, {{0, 2, SessionKind::Pre}, {3, 4, SessionKind::Regular}}, {}},
    };
    for (const auto& c : cases) {
        load(minutes(kT0, 4, 100), kx_model::Timeframe::M1, AdjustmentMode::None, {}, false);
        with_session([&](ChartSession& s) {
            // The page has five bars, so these become 5 to 6 and 7 to 8. The page's own Regular
            // band is 3 to 4 and adjoins the first, which gives the joined band 3 to 6.
            s.fetch_meta->session_bands = {{0, 1, SessionKind::Regular}, {2, 3, SessionKind::Post}};
            // The entry one minute before `before` lies in the page's range and is dropped in
            // prefix mode, while the other two stay. A whole series leaves none of them.
            s.fetch_meta->reported_volumes = {{before - kMin, 5.0}, {before, 7.0}, {before + kMin, 9.0}};
        });
        chart::FinishedPage finished;
        finished.bars_block = *kx_model::encode_bar_snapshot(minutes(kT0 - 5 * kMin, 5, 50), 0);
        finished.bar_count = 5;
        finished.session_bands = {{0, 2, SessionKind::Pre}, {3, 4, SessionKind::Regular}};
        finished.flags = c.flags;
        auto reply = chart::reply_earlier_page(sessions, "k", token, before, true, "alpha@https://a.example",
                                               true, std::move(finished), chart::ReportSource{});
        ASSERT_TRUE(reply) << c.name;
        const auto h = pagetest::header(*reply);
        EXPECT_EQ(h.flags, c.flags) << c.name;
        EXPECT_EQ(h.before, before) << c.name;
        EXPECT_EQ(h.reason, 0u) << c.name;
        with_session([&](ChartSession& s) {
            const auto& meta = *s.fetch_meta;
            EXPECT_EQ(meta.session_bands, c.bands) << c.name;
            EXPECT_EQ(meta.reported_volumes, c.reported) << c.name;
            EXPECT_TRUE(meta.from_cache) << c.name;
            EXPECT_EQ(meta.provider_id, "alpha") << c.name;
            EXPECT_EQ(meta.source_key, "alpha") << c.name;
            // The metadata is the tail of the reply, meta_length bytes long, and must match what
            // the session now holds.
            const std::string json(reply->end() - h.meta_length, reply->end());
            EXPECT_EQ(json, meta.to_json()) << c.name;
        });
    }
    // A reload in between: the empty page of reason 4, the new session untouched.
    auto stale = chart::reply_earlier_page(sessions, "k", token + 1000, before, true, "alpha", false,
                                           chart::FinishedPage{}, chart::ReportSource{});
    ASSERT_TRUE(stale);
    EXPECT_EQ(*stale, chart_page::empty(true, 4));
}

} // namespace
} // namespace nuvor_desktop
