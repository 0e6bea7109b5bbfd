// The bridge's studies reply: what the strict reader accepts and refuses, and what sanitising
// keeps of it (the bounds counted before and after filtering, the cleaned values, the order).

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nuvor_desktop/bridge_studies/payload.hpp"

namespace nuvor_desktop::bridge_studies {
namespace {

namespace json = kx_model::json;

// Checks the two stages a bridge reply passes through. The reader turns text into a typed payload
// or refuses the whole text; the sanitiser then takes that payload by move, drops or repairs
// single entries and returns the rest in order. Reader tests start from JSON text, while most
// sanitiser tests build the payload by hand, since JSON has no way to write NaN. The helpers make
// entries that survive as long as key, id, name, label and price are usable, so a test spoils just
// the value it is about.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a failure
// it hands back an empty payload, which is why several callers index with at(), which throws
// instead of reading past the end.
RawBridgeStudiesPayload read_ok(const std::string& body) {
    auto read = read_studies_payload(body);
    EXPECT_TRUE(read) << body << ": " << (read ? "" : read.error().to_string());
    return read ? std::move(*read) : RawBridgeStudiesPayload{};
}

// Point i has time i and value i + 0.5, so a point that is kept tells its original position:
// {5000, 5000.5} was at index 5000.
BridgeStudySeries series_of(std::string key, std::size_t points = 1) {
    BridgeStudySeries s;
    s.key = std::move(key);
    s.label = "line";
    for (std::size_t i = 0; i < points; ++i)
        s.points.push_back({static_cast<double>(i), static_cast<double>(i) + 0.5});
    return s;
}

BridgeStudyOverlay study_of(std::string id, std::string name, std::vector<BridgeStudySeries> series) {
    BridgeStudyOverlay s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.series = std::move(series);
    return s;
}

// Side and colour keep the struct's own defaults unless a test sets them.
BridgeStudyMarker marker_of(std::string label, double price = 10) {
    BridgeStudyMarker m;
    m.time = 1'700'000'000'000;
    m.price = price;
    m.label = std::move(label);
    return m;
}

TEST(BridgeStudiesReader, EmptyFormsReadAsNoStudiesAndNoMarkers) {
    // Covers both accepted layouts, an object with named members and an array of studies followed
    // by markers. The array may stop early, and an unknown member is ignored.
    for (const char* body : {"{}", R"({"studies":[],"markers":[]})", "[[],[]]", " [ ] ", "{\"other\":[1]}"}) {
        const auto payload = read_ok(body);
        EXPECT_TRUE(payload.studies.empty()) << body;
        EXPECT_TRUE(payload.markers.empty()) << body;
    }
}

// One bad entry costs the whole reply; nothing is read in part.
TEST(BridgeStudiesReader, MalformedRepliesAreRefusedWhole) {
    const std::string good_series = R"({"key":"k","label":"l","points":[[1,2]]})";
    // Null does not stand for a missing member in a series colour, a width, a placement or a side.
    // A marker's time must be written as an integer, so 1e12 is refused although its value is
    // whole. Repeated members and text after the end are refused too.
    const char* cases[] = {
        "",
        "[1,2]",
        R"({"studies":[{"name":"n"}]})",
        R"({"studies":[{"id":"a"}]})",
        R"({"studies":[{"id":"a","name":"n","series":[{"key":"k","label":"l","points":[[1,2,3]]}]}]})",
        R"({"studies":[{"id":"a","name":"n","series":[{"key":"k","label":"l","points":[[1]]}]}]})",
        R"({"studies":[{"id":"a","name":"n","series":[{"key":"k","label":"l","points":[{"t":1,"v":2}]}]}]})",
        R"({"studies":[{"id":"a","name":"n","series":[{"key":"k","label":"l","color":null}]}]})",
        R"({"studies":[{"id":"a","name":"n","series":[{"key":"k","label":"l","lineWidth":null}]}]})",
        R"({"studies":[{"id":"a","name":"n","series":[{"key":"k","label":"l","lineWidth":"2"}]}]})",
        R"({"studies":[{"id":"a","name":"n","placement":null}]})",
        R"({"markers":[{"time":1.5,"price":1,"label":"x"}]})",
        R"({"markers":[{"time":1e12,"price":1,"label":"x"}]})",
        R"({"markers":[{"time":1,"price":1}]})",
        R"({"markers":[{"time":1,"price":1,"label":"x","side":null}]})",
        R"({"markers":[],"markers":[]})",
        R"({"studies":[{"id":"a","id":"b","name":"n"}]})",
        R"({"studies":[]} x)",
        R"({"studies":{}})",
        R"(["not a list"])",
    };
    for (const char* body : cases)
        EXPECT_FALSE(read_studies_payload(body)) << body;
    // A well-formed series in the same frame is accepted, so the refusals above come from their
    // single flaws and not from the frame.
    EXPECT_TRUE(
        read_studies_payload(R"({"studies":[{"id":"a","name":"n","series":[)" + good_series + "]}]}"));
}

TEST(BridgeStudiesReader, MembersLeftOutTakeTheirDefaults) {
    // The second study is a positional one cut off after its name, so placement and series have to
    // be filled in. The first marker's null colour is allowed, unlike null in a series.
    const auto payload = read_ok(
        R"({"studies":[{"id":"a","name":"n","series":[{"key":"k","label":""}]},["b","m"]],)"
        R"("markers":[{"time":1000000000000,"price":2.5,"label":"buy","color":null},[5,1,"sell","sell","#f00"]]})");
    ASSERT_EQ(payload.studies.size(), 2u);
    EXPECT_EQ(payload.studies[0].placement, "MAIN");
    const BridgeStudySeries& s = payload.studies[0].series.at(0);
    EXPECT_EQ(s.color, "#22d3ee");
    EXPECT_EQ(s.line_width, 1.5f);
    EXPECT_EQ(s.line_dash, std::nullopt);
    EXPECT_EQ(s.plot_type, std::nullopt);
    EXPECT_TRUE(s.points.empty());
    EXPECT_EQ(payload.studies[1].id, "b");
    EXPECT_EQ(payload.studies[1].placement, "MAIN");
    EXPECT_TRUE(payload.studies[1].series.empty());
    ASSERT_EQ(payload.markers.size(), 2u);
    EXPECT_EQ(payload.markers[0].time, 1'000'000'000'000);
    EXPECT_EQ(payload.markers[0].side, "LONG");
    EXPECT_EQ(payload.markers[0].color, std::nullopt);
    EXPECT_EQ(payload.markers[1].side, "sell");
    EXPECT_EQ(payload.markers[1].color, "#f00");
    // These functions must agree with the values the reader filled in above.
    EXPECT_EQ(default_placement(), "MAIN");
    EXPECT_EQ(default_side(), "LONG");
    EXPECT_EQ(default_series_color(), "#22d3ee");
}

// The positions are key, label, colour, width, dash, plot type and points.
TEST(BridgeStudiesReader, APositionalSeriesAndItsValuesReadInTableOrder) {
    const auto payload = read_ok(
        R"({"studies":[{"id":"a","name":"n","series":[["k","l","",3.25,[4,2.5],"histogram",[[1,2],[3.5,-4]]]]}]})");
    const BridgeStudySeries& s = payload.studies.at(0).series.at(0);
    // An empty colour that was given stays empty; the default is for one left out.
    EXPECT_EQ(s.color, "");
    // 3.25 and 2.5 are exact in binary, so comparing floats for equality works here.
    EXPECT_EQ(s.line_width, 3.25f);
    EXPECT_EQ(s.line_dash, (std::vector<float>{4.f, 2.5f}));
    EXPECT_EQ(s.plot_type, "histogram");
    EXPECT_EQ(s.points, (std::vector<StudyPoint>{{1, 2}, {3.5, -4}}));
}

// The largest float is about 3.4e38, so 1e39 overflows when narrowed. The reader lets that pass,
// and the sanitiser puts the default width in its place.
TEST(BridgeStudiesReader, AWidthBeyondTheFloatRangeReadsAsInfinityAndIsThenReplaced) {
    auto payload =
        read_ok(R"({"studies":[{"id":"a","name":"n","series":[{"key":"k","label":"l","lineWidth":1e39}]}]})");
    EXPECT_TRUE(std::isinf(payload.studies.at(0).series.at(0).line_width));
    const auto out = sanitize_studies_payload(std::move(payload));
    EXPECT_EQ(out.studies.at(0).series.at(0).line_width, 1.5f);
}

TEST(BridgeStudiesSanitizer, PlacementIsSubPaneOnlyForThatWordInAnyLetterCase) {
    // The word is compared whole and without trimming, so a space on either side or an extra
    // letter falls back to MAIN. An unknown placement does not cost the study.
    const std::pair<const char*, const char*> cases[] = {
        {"MAIN", "MAIN"},
        {"SUB_PANE", "SUB_PANE"},
        {"sub_pane", "SUB_PANE"},
        {"Sub_Pane", "SUB_PANE"},
        {" SUB_PANE", "MAIN"},
        {"SUB_PANE ", "MAIN"},
        {"", "MAIN"},
        {"overlay", "MAIN"},
        {"SUB_PANES", "MAIN"},
    };
    for (const auto& [given, expected] : cases) {
        RawBridgeStudiesPayload payload;
        payload.studies.push_back(study_of("a", "n", {series_of("k")}));
        payload.studies.back().placement = given;
        const auto out = sanitize_studies_payload(std::move(payload));
        ASSERT_EQ(out.studies.size(), 1u);
        EXPECT_EQ(out.studies[0].placement, expected) << '"' << given << '"';
    }
}

// Of s0 to s19 the first sixteen, s0 to s15, are considered, and the four with blank names among
// them are dropped, which leaves s4 to s15. Filtering first would have let s16 to s19 in and given
// sixteen.
TEST(BridgeStudiesSanitizer, SixteenStudiesAreLookedAtBeforeAnyIsDropped) {
    RawBridgeStudiesPayload payload;
    for (int i = 0; i < 20; ++i)
        payload.studies.push_back(study_of(fmt::format("s{}", i), i < 4 ? " \t" : "name", {series_of("k")}));
    const auto out = sanitize_studies_payload(std::move(payload));
    ASSERT_EQ(out.studies.size(), 12u);
    for (std::size_t i = 0; i < out.studies.size(); ++i)
        EXPECT_EQ(out.studies[i].id, fmt::format("s{}", i + 4));
}

TEST(BridgeStudiesSanitizer, StudiesWithoutAnIdANameOrASurvivingSeriesAreDropped) {
    RawBridgeStudiesPayload payload;
    payload.studies.push_back(study_of("", "n", {series_of("k")}));
    payload.studies.push_back(study_of("a", "", {series_of("k")}));
    // The id is an ideographic space, which counts as blank just like ASCII white space.
    payload.studies.push_back(study_of("\u3000", "n", {series_of("k")}));
    // Both series fall away for their blank keys, and the study goes with them.
    payload.studies.push_back(study_of("blank-keys", "n", {series_of(""), series_of("  ")}));
    payload.studies.push_back(study_of("no-series", "n", {}));
    payload.studies.push_back(study_of(" kept ", " Kept ", {series_of("k", 0)}));
    const auto out = sanitize_studies_payload(std::move(payload));
    ASSERT_EQ(out.studies.size(), 1u);
    // Kept untrimmed, and a series without points stays.
    EXPECT_EQ(out.studies[0].id, " kept ");
    EXPECT_EQ(out.studies[0].name, " Kept ");
    ASSERT_EQ(out.studies[0].series.size(), 1u);
    EXPECT_TRUE(out.studies[0].series[0].points.empty());
}

// The first six of nine are considered and two of those have empty keys, so k2 to k5 remain; k6 to
// k8 do not move up.
TEST(BridgeStudiesSanitizer, SixSeriesAreLookedAtBeforeAnyIsDropped) {
    std::vector<BridgeStudySeries> series;
    for (int i = 0; i < 9; ++i)
        series.push_back(series_of(i < 2 ? "" : fmt::format("k{}", i)));
    // Index 3 here is k3, which ends up at index 1 of the result.
    series[3].label = "";
    series[3].color = "";
    RawBridgeStudiesPayload payload;
    payload.studies.push_back(study_of("a", "n", std::move(series)));
    const auto out = sanitize_studies_payload(std::move(payload));
    ASSERT_EQ(out.studies.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& s : out.studies[0].series)
        keys.push_back(s.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"k2", "k3", "k4", "k5"}));
    // Label and colour are not examined.
    EXPECT_EQ(out.studies[0].series[1].label, "");
    EXPECT_EQ(out.studies[0].series[1].color, "");
}

TEST(BridgeStudiesSanitizer, LineWidthsAreClampedAndNonFiniteOnesReplaced) {
    // Finite widths are held between 0.5 and 6. Infinity becomes 1.5 and not 6, so the test for
    // finite values has to come before clamping; NaN would also slip through a plain clamp, as its
    // comparisons are false.
    const std::pair<float, float> cases[] = {
        {0.f, 0.5f},
        {-3.f, 0.5f},
        {0.5f, 0.5f},
        {3.25f, 3.25f},
        {6.f, 6.f},
        {10.f, 6.f},
        {std::numeric_limits<float>::quiet_NaN(), 1.5f},
        {std::numeric_limits<float>::infinity(), 1.5f},
        {-std::numeric_limits<float>::infinity(), 1.5f},
    };
    for (const auto& [given, expected] : cases) {
        RawBridgeStudiesPayload payload;
        payload.studies.push_back(study_of("a", "n", {series_of("k")}));
        payload.studies[0].series[0].line_width = given;
        const auto out = sanitize_studies_payload(std::move(payload));
        EXPECT_EQ(out.studies.at(0).series.at(0).line_width, expected) << given;
    }
}

TEST(BridgeStudiesSanitizer, PointsLoseNonFiniteValuesAndKeepTheLastTwentyThousand) {
    RawBridgeStudiesPayload payload;
    payload.studies.push_back(study_of("a", "n", {series_of("long", 25000), series_of("holes", 0)}));
    auto& holes = payload.studies[0].series[1].points;
    // A point goes if either its time or its value is not finite. The reference points into the
    // payload, so it must not be used after the move below.
    holes = {{1, 1}, {kNaN, 2}, {3, kInf}, {4, 4}, {-kInf, 5}, {6, -kInf}, {7, kNaN}, {8, 8}};
    const auto out = sanitize_studies_payload(std::move(payload));
    const auto& long_points = out.studies.at(0).series.at(0).points;
    // 25,000 points less the oldest 5,000, so the first one kept has index 5000.
    ASSERT_EQ(long_points.size(), 20000u);
    EXPECT_EQ(long_points.front(), (StudyPoint{5000, 5000.5}));
    EXPECT_EQ(long_points.back(), (StudyPoint{24999, 24999.5}));
    EXPECT_EQ(out.studies[0].series[1].points, (std::vector<StudyPoint>{{1, 1}, {4, 4}, {8, 8}}));
}

// Ten NaN values at the even indexes 0 to 18 leave 19,995 of 20,005 points, which is under the
// limit, so nothing more is cut. Limiting first would drop indexes 0 to 4, then seven NaN points,
// and leave 19,993 starting at time 5.
TEST(BridgeStudiesSanitizer, TheLimitOnPointsCountsAfterFiltering) {
    RawBridgeStudiesPayload payload;
    payload.studies.push_back(study_of("a", "n", {series_of("k", 20005)}));
    auto& points = payload.studies[0].series[0].points;
    for (std::size_t i = 0; i < 10; ++i)
        points[i * 2].value = kNaN;
    const auto out = sanitize_studies_payload(std::move(payload));
    const auto& kept = out.studies.at(0).series.at(0).points;
    ASSERT_EQ(kept.size(), 19995u);
    EXPECT_EQ(kept.front().time, 1);
    EXPECT_EQ(kept.back().time, 20004);
}

// After the 50 blank ones go, 550 markers remain and the first 500 are kept, m51 to m550. Points
// are cut the other way round, keeping the last ones.
TEST(BridgeStudiesSanitizer, FiveHundredMarkersAreCountedAfterFiltering) {
    RawBridgeStudiesPayload payload;
    for (int i = 0; i < 600; ++i)
        payload.markers.push_back(marker_of(i < 50 ? "  " : fmt::format("m{}", i + 1)));
    const auto out = sanitize_studies_payload(std::move(payload));
    ASSERT_EQ(out.markers.size(), 500u);
    EXPECT_EQ(out.markers.front().label, "m51");
    EXPECT_EQ(out.markers.back().label, "m550");
}

TEST(BridgeStudiesSanitizer, MarkersWithoutAFinitePriceOrALabelArePassedOver) {
    RawBridgeStudiesPayload payload;
    payload.markers = {marker_of("a", kNaN), marker_of("b", kInf), marker_of(""), marker_of("keep", -1),
                       marker_of("\n")};
    // Index 3 is the marker labelled keep. Its odd side, empty colour, negative price and negative
    // time come through unchanged, since just a finite price and a label that is not blank are
    // required.
    payload.markers[3].side = "sell";
    payload.markers[3].color = "";
    payload.markers[3].time = -5;
    const auto out = sanitize_studies_payload(std::move(payload));
    ASSERT_EQ(out.markers.size(), 1u);
    EXPECT_EQ(out.markers[0].label, "keep");
    EXPECT_EQ(out.markers[0].side, "sell");
    EXPECT_EQ(out.markers[0].color, "");
    EXPECT_EQ(out.markers[0].time, -5);
}

// The input lists its members in another order, so the output order comes from the writer. Doubles
// keep a decimal part, as in 1.0 and 3.0, while a marker's time is written as an integer.
TEST(BridgeStudiesSanitizer, WrittenMembersComeInTableOrderWithAbsentOnesAsNull) {
    auto payload =
        read_ok(R"({"studies":[{"series":[{"points":[[1,2.5]],"label":"L","key":"k"}],"name":"N","id":"a"}],)"
                R"("markers":[{"label":"x","price":3,"time":7}]})");
    const auto out = sanitize_studies_payload(std::move(payload));
    EXPECT_EQ(
        json::to_text(out.studies),
        R"([{"id":"a","name":"N","placement":"MAIN","series":[{"key":"k","label":"L","color":"#22d3ee",)"
        R"("lineWidth":1.5,"lineDash":null,"plotType":null,"points":[[1.0,2.5]]}]}])");
    EXPECT_EQ(json::to_text(out.markers),
              R"([{"time":7,"price":3.0,"label":"x","side":"LONG","color":null}])");
}

} // namespace
} // namespace nuvor_desktop::bridge_studies
