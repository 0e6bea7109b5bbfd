// Saved formulas in a chart's indicator columns: compute_chart_indicators resolves "CUSTOM:<id>"
// from the store, computes its columns like a built-in's, keeps the formula running in the
// session for live bars, and leaves out an id that names no formula.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "indicator_fixture.hpp"
#include "kx_math/formula/custom.hpp"
#include "kx_math/indicators/snapshot.hpp"
#include "nuvor_desktop/chart_indicator_commands.hpp"

namespace nuvor_desktop {
namespace {

namespace json = kx_model::json;
using charttest::closed;
using charttest::updated;
using indicatortest::kKey;
using kx_model::Bar;

constexpr std::int64_t kStart = 1709614800000;
constexpr std::int64_t kMinuteMs = 60'000;
// N is an input with default 20, not an output. M and D are the outputs, so each instance of this
// formula adds two columns to a snapshot.
constexpr const char* kSource = "N := INPUT(20, 2, 200); M : MA(C, N); D : M - REF(M, 1);";

// Bar i depends only on i, apart from its time: bar 0 opens at 52.8, closes at 53.0 and has volume
// 500. The cosine keeps the closes moving, so a column that is off by one bar doesn't match by
// chance.
std::vector<Bar> minutes(int n, std::int64_t start = kStart) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i) {
        const double c = 50.0 + 3.0 * std::cos(i * 0.21) + 0.02 * i;
        out.push_back(Bar{start + i * kMinuteMs, c - 0.2, c + 0.6, c - 0.7, c, 500.0 + 13.0 * (i % 7)});
    }
    return out;
}

// The formula engine itself over `bars`, the newest bar still forming: its columns by value
// reference.
std::map<std::string, std::vector<double>> engine_columns(const json::Object& params,
                                                          const std::vector<Bar>& bars) {
    // The id and source must equal the ones SetUp stores, because both go into the value
    // references that the tests look up.
    auto engine = kx_math::formula::instantiate_custom_indicator("cf_ma", kSource, params);
    EXPECT_TRUE(engine);
    kx_math::StreamingIndicatorSession session(std::move(*engine));
    const auto points = session.init_from_bars(bars, false);
    std::map<std::string, std::vector<double>> out;
    // A point holds one value per output. The loop turns the points into columns, each with one
    // value per bar in bar order.
    for (std::size_t k = 0; k < session.output_count(); ++k) {
        auto& values = out[chart::indicator_value_ref(session.spec_hash(), session.output_key_at(k))];
        for (const auto& p : points)
            values.push_back(p.values[k]);
    }
    return out;
}

// Compares the bytes of each double: the NaN of an unfinished average equals itself here, which ==
// would deny, and a difference in the last bit still fails. The ASSERTs leave this helper only, so
// the calling test goes on.
void expect_bitwise(const std::vector<double>& got, const std::vector<double>& want,
                    const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(double)), 0) << what << " bar " << i;
}

class ChartCustomIndicators : public indicatortest::DispatchedChart {
public:
    // The base SetUp has to run first, since the next statement already uses its state.
    void SetUp() override {
        DispatchedChart::SetUp();
        ASSERT_TRUE(state->sqlite->upsert_custom_indicator({"cf_ma", "Moving", "", "MAIN", kSource, "", 0}));
    }

    // `specs` is the text of a JSON array and goes into the arguments as it stands. The call waits
    // for the reply, so a test can look at the session right afterwards.
    IpcReply call(std::string_view specs) {
        auto pending = std::make_shared<dispatchtest::Pending>();
        const std::string args = fmt::format(R"({{"sessionKey":"{}","specs":{}}})", kKey, specs);
        dispatcher->dispatch_or_reject(CommandCall{"compute_chart_indicators", *json::parse(args), "main",
                                                   dispatchtest::Pending::completion(pending)});
        return pending->wait();
    }
    // A reply that doesn't decode is recorded as a failure and gives an empty snapshot, so callers
    // must check sizes before they index the columns.
    kx_math::IndicatorSnapshot decoded(const IpcReply& reply) {
        EXPECT_TRUE(reply.ok && reply.raw) << reply.body;
        auto snapshot = kx_math::decode_indicator_snapshot(
            std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()));
        EXPECT_TRUE(snapshot) << snapshot.error();
        return snapshot ? *snapshot : kx_math::IndicatorSnapshot{};
    }
};

// Five specs leave three instances: the formula with n=20, SMA 20 and the formula with n=5. That
// makes 2 + 1 + 2 = 5 columns, with the SMA at index 2.
TEST_F(ChartCustomIndicators, ASavedFormulaGivesTheEnginesColumnsBesideTheBuiltIns) {
    const auto bars = minutes(200);
    install(bars);
    // One column set per distinct instance: the repeat of the defaults is dropped, other
    // parameter values are another instance; an unknown id is left out.
    const auto snapshot = decoded(call(R"([{"kind":"CUSTOM:cf_ma"},{"kind":"SMA","params":{"period":20}},
        {"kind":"CUSTOM:nobody"},{"kind":"CUSTOM:cf_ma","params":{"n":20}},{"kind":"CUSTOM:cf_ma","params":{"n":5}}])"));
    EXPECT_EQ(snapshot.bar_count, bars.size());
    const auto defaults = engine_columns({}, bars);
    const auto five = engine_columns({{"n", json::Value(5)}}, bars);
    ASSERT_EQ(snapshot.columns.size(), 5u);
    // The reference carries the hash of the source as well as the id, so two texts saved under one
    // id have different references.
    const std::string hash = kx_math::formula::formula_hash(kSource);
    for (const std::size_t c : {0u, 1u, 3u, 4u})
        EXPECT_TRUE(snapshot.columns[c].meta.value_ref.starts_with("indicator:custom~cf_ma~" + hash + "~n="))
            << snapshot.columns[c].meta.value_ref;
    EXPECT_EQ(snapshot.columns[2].meta.value_ref, "indicator:sma_20_close:value");
    for (const std::size_t c : {0u, 1u})
        expect_bitwise(snapshot.columns[c].values, defaults.at(snapshot.columns[c].meta.value_ref),
                       snapshot.columns[c].meta.value_ref);
    for (const std::size_t c : {3u, 4u})
        expect_bitwise(snapshot.columns[c].values, five.at(snapshot.columns[c].meta.value_ref),
                       snapshot.columns[c].meta.value_ref);
    // MA(C, 20) is the 20-bar average of the closes, as SMA 20 is.
    for (std::size_t i = 19; i < bars.size(); ++i)
        EXPECT_NEAR(snapshot.columns[0].values[i], snapshot.columns[2].values[i], 1e-9) << i;
}

TEST_F(ChartCustomIndicators, TheFormulaKeepsRunningInTheSessionWithLiveBars) {
    auto bars = minutes(60);
    install(bars);
    ASSERT_TRUE(call(R"([{"kind":"CUSTOM:cf_ma","params":{"n":7}}])").ok);
    bars.back().close += 1.0;
    // The high has to rise with the close: it was 0.6 above it, so a close raised by 1.0 alone
    // would lie above its own bar's high.
    bars.back().high += 1.0;
    std::vector<chart::IndicatorLivePoint> points;
    with_session([&](chart::ChartSession& s) {
        auto closing = closed(bars.back());
        (void)s.apply_market_event(closing);
        bars.push_back(minutes(1, bars.back().time + kMinuteMs)[0]);
        auto next = updated(bars.back());
        // Only the points of the second event are kept: one for each output, for the bar that has
        // just opened.
        points = s.apply_market_event(next).indicator_points;
    });
    // The engine starts afresh over all 61 bars, so the live values must equal a full computation
    // that includes the changed bar 60.
    const auto want = engine_columns({{"n", json::Value(7)}}, bars);
    ASSERT_EQ(points.size(), 2u);
    for (const auto& p : points) {
        // at() throws on an unknown reference, so a point under a wrong reference fails the test
        // too.
        const auto& column = want.at(p.value_ref());
        EXPECT_EQ(std::memcmp(&p.value, &column.back(), sizeof(double)), 0) << p.value_ref();
    }
    with_session([&](chart::ChartSession& s) {
        // The stored columns must have grown to 61 values as well, not just the points handed out.
        ASSERT_EQ(s.indicator_columns.size(), 2u);
        for (const auto& column : s.indicator_columns)
            expect_bitwise(column.values, want.at(column.meta.value_ref), column.meta.value_ref);
    });
}

TEST_F(ChartCustomIndicators, AFormulaThatNoLongerCompilesFailsTheRequestWithItsText) {
    install(minutes(30));
    ASSERT_TRUE(call(R"([{"kind":"SMA"}])").ok);
    // Saving under the same id replaces the formula. The unknown name starts at the fifth
    // character of "X : foo(1)", hence 1:5 in the message.
    ASSERT_TRUE(state->sqlite->upsert_custom_indicator({"cf_ma", "Moving", "", "MAIN", "X : foo(1)", "", 0}));
    // The SMA in this request is valid, yet the whole request is rejected and no partial snapshot
    // comes back.
    EXPECT_EQ(call(R"([{"kind":"SMA"},{"kind":"CUSTOM:cf_ma"}])"),
              IpcReply::reject("Line 1:5: Unknown function 'foo'"));
    // What the earlier request installed stays.
    with_session([](chart::ChartSession& s) { EXPECT_EQ(s.indicators.size(), 1u); });
}

} // namespace
} // namespace nuvor_desktop
