/*
 * Checks how a chart's first page picks its trading sessions and which bars survive. The free
 * functions come first: whether a timeframe is intraday, whether extended hours apply, and which
 * filter mode follows from the preference. WalkBack is then driven by a loop that asks for older
 * pages until one holds a wanted bar. The last tests build a ChartSessionFilter from a hub,
 * symbol, timeframe, mode and bars, then apply it to a copy of the same bars. There a calendar
 * from the adapter takes precedence, and the hub classifies the instants it leaves open.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "chart_test_support.hpp"
#include "nuvor_desktop/chart/session_filter.hpp"

namespace chart_session_filter_test {

namespace {

using charttest::flat;
using charttest::sym;
using kx_model::Bar;
using kx_model::SessionBand;
using kx_model::SessionKind;
using kx_model::Timeframe;
using nuvor_desktop::chart::ChartSessionFilter;
using nuvor_desktop::chart::SessionFilterMode;
using nuvor_desktop::chart::WalkBack;

// The limit is the length of one bar, not its unit: 23h passes while 24h and 25h fail, and 999m
// passes because it is 16 h 39 min. Case matters in the text form, since 1m is a minute and 1M a
// month.
TEST(FirstChartPage, IntradayMeansBelowOneDay) {
    struct Case {
        const char* tf;
        bool intraday;
    };
    const Case cases[] = {{"1s", true},   {"1m", true},   {"3m", true},    {"5m", true},   {"15m", true},
                          {"30m", true},  {"1h", true},   {"2h", true},    {"4h", true},   {"1d", false},
                          {"1w", false},  {"1M", false},  {"23h", true},   {"25h", false}, {"24h", false},
                          {"999m", true}, {"999s", true}, {"999M", false}, {"2d", false}};
    for (const auto& c : cases) {
        auto tf = Timeframe::from_str(c.tf);
        ASSERT_TRUE(tf) << c.tf;
        EXPECT_EQ(nuvor_desktop::chart::is_intraday(*tf), c.intraday) << c.tf;
    }
    // A count whose length overflows is not intraday.
    EXPECT_FALSE(nuvor_desktop::chart::is_intraday(
        Timeframe::custom(4'000'000'000u, kx_model::CustomTimeframeUnit::Month)));
}

// Support needs all of the equity flag, a US symbol and an intraday timeframe, and then evidence
// of an extended session. That evidence is a Pre band, or failing any bands a plan holding an
// extended kind such as Post; a plan with Regular alone gives false.
TEST(FirstChartPage, ExtendedHoursSupportNeedsAUsEquityIntradayPageWithExtendedSessions) {
    const std::vector<SessionBand> pre{{0, 2, SessionKind::Pre}};
    const std::vector<SessionBand> none;
    struct Case {
        const char* symbol;
        const char* tf;
        bool equity;
        const std::vector<SessionBand>* bands;
        std::vector<SessionKind> plan;
        bool expected;
        // How often the plan callback may run. It is 1 only where the bands are empty and the
        // other conditions hold, so rows that fail early, or whose bands already answer, must not
        // ask for a plan.
        int plan_calls;
    };
    const std::vector<Case> cases = {
        {"US:NASDAQ:AAPL", "5m", true, &pre, {}, true, 0}, // the bands settle it
        {"US:NASDAQ:AAPL", "5m", true, &none, {SessionKind::Regular, SessionKind::Post}, true, 1},
        {"US:NASDAQ:AAPL", "5m", true, &none, {SessionKind::Regular}, false, 1},
        {"US:NASDAQ:AAPL", "5m", false, &pre, {}, false, 0},
        {"US:NASDAQ:AAPL", "1d", true, &pre, {}, false, 0},
        {"US:NASDAQ:AAPL", "25h", true, &pre, {}, false, 0},
        {"US:NASDAQ:AAPL", "23h", true, &pre, {}, true, 0},
        {"CN:SSE:600000", "5m", true, &pre, {SessionKind::Pre}, false, 0},
        {"CRYPTO:BINANCE:BTCUSDT", "1m", true, &pre, {SessionKind::Pre}, false, 0},
    };
    for (const auto& c : cases) {
        int calls = 0;
        const bool got = nuvor_desktop::chart::extended_hours_support(
            sym(c.symbol), *Timeframe::from_str(c.tf), c.equity, *c.bands, [&] {
                // Counting inside the callback shows whether the plan was asked for at all, which
                // the returned bool cannot reveal.
                ++calls;
                return c.plan;
            });
        EXPECT_EQ(got, c.expected) << c.symbol << " " << c.tf;
        EXPECT_EQ(calls, c.plan_calls) << c.symbol << " " << c.tf;
    }
}

// The first argument says whether the chart offers extended hours and the second is the
// regular-hours preference. An unset preference means no filtering, and without the offer the
// preference is ignored, so (false, true) still yields all().
TEST(FirstChartPage, RegularHoursChoosesAFilterOnlyWhereTheChartOffersIt) {
    using nuvor_desktop::chart::first_page_filter;
    EXPECT_EQ(first_page_filter(true, true), SessionFilterMode::regular_hours());
    EXPECT_EQ(first_page_filter(true, false), SessionFilterMode::extended_hours());
    EXPECT_EQ(first_page_filter(true, std::nullopt), SessionFilterMode::all());
    EXPECT_EQ(first_page_filter(false, true), SessionFilterMode::all());
    EXPECT_EQ(first_page_filter(false, false), SessionFilterMode::all());
}

// Drives the walk the way the chart command does, with pages keyed by their `before`.
TEST(FirstChartPage, WalkBackFetchesOlderPagesUntilOneHoldsAWantedBar) {
    const std::set<std::int64_t> regular{1000, 1100, 5000};
    // Holds a reference to the set above, so the set must outlive every call of this predicate.
    const auto keep = [&](std::int64_t t) { return regular.contains(t); };
    auto bars = [](std::initializer_list<std::int64_t> times) {
        std::vector<Bar> out;
        for (auto t : times)
            out.push_back(flat(t, 10));
        return out;
    };
    struct Case {
        const char* name;
        std::vector<Bar> first;
        std::map<std::int64_t, std::vector<Bar>> pages;
        // The `before` values expected in order. An empty list means the walk must stop without
        // fetching anything, which covers both a first page with a wanted bar and an empty first
        // page.
        std::vector<std::int64_t> requests;
        std::vector<std::int64_t> kept;
    };
    const std::vector<Case> cases = {
        {"first page has a regular bar", bars({4000, 5000, 6000}), {}, {}, {5000}},
        {"empty first page", {}, {}, {}, {}},
        {"one page back", bars({8000, 9000}), {{8000, bars({900, 1000, 1100, 1200})}}, {8000}, {1000, 1100}},
        {"two pages back",
         bars({8000, 9000}),
         {{8000, bars({7000, 7500})}, {7000, bars({1000, 2000})}},
         {8000, 7000},
         {1000}},
        {"an empty older page ends the walk", bars({8000, 9000}), {{8000, {}}}, {8000}, {}},
        {"a page that is not older ends the walk",
         bars({8000, 9000}),
         {{8000, bars({8000, 8100})}},
         {8000},
         {}},
    };
    for (const auto& c : cases) {
        std::vector<Bar> raw = c.first;
        std::vector<std::int64_t> requests;
        // next_before yields the oldest time of the current page while no bar in it is wanted, and
        // nothing otherwise. For two pages back, {8000, 9000} asks for 8000, {7000, 7500} asks for
        // 7000, and {1000, 2000} ends the loop because 1000 is wanted.
        while (auto before = WalkBack::next_before(raw, keep)) {
            requests.push_back(*before);
            // Bounds the loop, so a walk that never ends fails the test instead of hanging it.
            ASSERT_LT(requests.size(), 10u) << c.name;
            const auto it = c.pages.find(*before);
            // A key with no entry counts as an empty page, the same as an entry that holds no
            // bars.
            const std::vector<Bar> page = it == c.pages.end() ? std::vector<Bar>{} : it->second;
            // The page must be judged before it replaces raw. One that starts at 8000 when 8000
            // was the bound would give the same request again, so it is refused and raw keeps the
            // last accepted page.
            if (!WalkBack::takes_page(*before, page))
                break;
            // Pages replace each other and are not joined, so the kept bars come from the final
            // page alone.
            raw = page;
        }
        std::vector<std::int64_t> kept;
        for (const auto& b : raw)
            if (keep(b.time))
                kept.push_back(b.time);
        EXPECT_EQ(requests, c.requests) << c.name;
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

// 2024-03-05, a Tuesday in New York winter time (UTC-5).
constexpr std::int64_t kPre = 1709643600000;       // 08:00 ET
constexpr std::int64_t kPreLate = kPre + 3600000;  // 09:00 ET
constexpr std::int64_t kRegular = 1709650800000;   // 10:00 ET
constexpr std::int64_t kPost = 1709676000000;      // 17:00 ET
constexpr std::int64_t kOvernight = 1709694000000; // 22:00 ET
constexpr std::int64_t kSaturday = 1709996400000;  // 2024-03-09 10:00 ET

// An adapter with a session calendar of its own and a choice of overnight bars.
class CalendarAdapter : public testkit::FakeAdapter {
public:
    std::optional<kx_datahub::SessionCalendar> calendar;
    bool overnight = false;
    // Ignores the symbol and the range, so each build sees whatever calendar the test last stored;
    // nullopt stands for an adapter without one.
    std::optional<kx_datahub::SessionCalendar> observed_sessions(const kx_model::SymbolId&, std::int64_t,
                                                                 std::int64_t) const override {
        return calendar;
    }
    bool includes_overnight_bars() const override { return overnight; }
};

// Takes the bars by value because filter() removes entries in place; callers reuse one vector for
// several modes.
std::vector<std::int64_t> kept_times(const ChartSessionFilter& f, std::vector<Bar> bars) {
    f.filter(bars);
    std::vector<std::int64_t> out;
    for (const auto& b : bars)
        out.push_back(b.time);
    return out;
}

// The five bars cover each part of a weekday plus a Saturday, so each mode has something to drop.
TEST(ChartSessionFilter, WithoutACalendarTheHubDecides) {
    charttest::HubEnv env(std::make_shared<testkit::FakeAdapter>());
    const auto aapl = sym("US:NASDAQ:AAPL");
    const std::vector<Bar> bars{flat(kPre, 1), flat(kRegular, 2), flat(kPost, 3), flat(kOvernight, 4),
                                flat(kSaturday, 5)};
    const auto regular =
        ChartSessionFilter::build(*env.hub, aapl, Timeframe::M5, SessionFilterMode::regular_hours(), bars);
    EXPECT_FALSE(regular.calendar());
    // The Saturday bar is dropped although 10:00 ET lies within regular hours on a weekday, so the
    // date counts as well as the clock.
    EXPECT_EQ(kept_times(regular, bars), (std::vector<std::int64_t>{kRegular}));

    const auto extended =
        ChartSessionFilter::build(*env.hub, aapl, Timeframe::M5, SessionFilterMode::extended_hours(), bars);
    // Extended hours add pre-market and post-market to the regular session; the overnight and
    // Saturday bars still fall out.
    EXPECT_EQ(kept_times(extended, bars), (std::vector<std::int64_t>{kPre, kRegular, kPost}));

    const auto only_post = ChartSessionFilter::build(*env.hub, aapl, Timeframe::M5,
                                                     SessionFilterMode::only(SessionKind::Post), bars);
    EXPECT_EQ(kept_times(only_post, bars), (std::vector<std::int64_t>{kPost}));

    const auto all = ChartSessionFilter::build(*env.hub, aapl, Timeframe::M5, SessionFilterMode::all(), bars);
    EXPECT_EQ(kept_times(all, bars).size(), bars.size());
}

TEST(ChartSessionFilter, CalendarEntriesDecideTheInstantsTheyCover) {
    // The shared pointer is kept because the test changes the adapter after the hub has it.
    // Calendar entries map a start to an end and a kind, so the second one covers 21:00 to 23:00
    // ET around the 22:00 bar.
    auto adapter = std::make_shared<CalendarAdapter>();
    // The calendar calls 08:00 to 09:00 ET regular, against the hub's own pre-market; its
    // end instant is not covered, so the hub decides there.
    adapter->calendar = kx_datahub::SessionCalendar{
        {kPre, {kPreLate, SessionKind::Regular}},
        {kOvernight - 3600000, {kOvernight + 3600000, SessionKind::Overnight}},
    };
    charttest::HubEnv env(adapter);
    const auto aapl = sym("US:NASDAQ:AAPL");
    const std::vector<Bar> bars{flat(kPre, 1), flat(kPreLate, 2), flat(kRegular, 3), flat(kOvernight, 4)};

    const auto regular =
        ChartSessionFilter::build(*env.hub, aapl, Timeframe::M5, SessionFilterMode::regular_hours(), bars);
    ASSERT_TRUE(regular.calendar());
    // The 08:00 bar passes through its calendar entry. The 09:00 bar sits on that entry's end,
    // goes to the hub and is dropped as pre-market, while the 10:00 bar has no entry and passes as
    // regular by the hub.
    EXPECT_EQ(kept_times(regular, bars), (std::vector<std::int64_t>{kPre, kRegular}));

    const auto extended =
        ChartSessionFilter::build(*env.hub, aapl, Timeframe::M5, SessionFilterMode::extended_hours(), bars);
    EXPECT_FALSE(extended.include_overnight());
    // Now the 09:00 bar passes, since the hub's pre-market belongs to extended hours. The 22:00
    // bar is marked Overnight by the calendar and stays out while the adapter does not include
    // such bars.
    EXPECT_EQ(kept_times(extended, bars), (std::vector<std::int64_t>{kPre, kPreLate, kRegular}));

    // The flag has to change before the next build, whose filter is expected to report it.
    adapter->overnight = true;
    const auto with_overnight =
        ChartSessionFilter::build(*env.hub, aapl, Timeframe::M5, SessionFilterMode::extended_hours(), bars);
    EXPECT_TRUE(with_overnight.include_overnight());
    EXPECT_EQ(kept_times(with_overnight, bars),
              (std::vector<std::int64_t>{kPre, kPreLate, kRegular, kOvernight}));

    // Daily series get no calendar.
    const auto daily =
        ChartSessionFilter::build(*env.hub, aapl, Timeframe::D1, SessionFilterMode::regular_hours(), bars);
    // The adapter still holds its calendar here, so the timeframe alone explains the absence.
    EXPECT_FALSE(daily.calendar());
}

} // namespace

} // namespace chart_session_filter_test
