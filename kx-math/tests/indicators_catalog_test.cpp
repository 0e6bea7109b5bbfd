// Indicator metadata records as JSON and the built-in catalog, which the interface reads from
// testdata/indicators/catalog.json (NUVOR_WRITE_GOLDEN=1 rewrites it from the catalog).

#include "kx_math/indicators/metadata.hpp"
#include "kx_math/indicators/registry.hpp"
#include "kx_math/indicators/spec_request.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>

using namespace kx_math;

namespace {

const IndicatorMetadata& entry_of(const std::vector<IndicatorMetadata>& catalog, IndicatorKindTag tag) {
    for (const auto& m : catalog) {
        if (m.kind.tag == tag) {
            return m;
        }
    }
    static const IndicatorMetadata none;
    ADD_FAILURE() << "no entry";
    return none;
}

} // namespace

TEST(IndicatorCatalog, WrittenAsTheGoldenFileByteForByte) {
    const std::string produced = metadata_json(IndicatorRegistry::catalog());
    const std::string path = std::string(NUVOR_TESTDATA_DIR) + "/indicators/catalog.json";
    if (const char* write = std::getenv("NUVOR_WRITE_GOLDEN"); write && std::string_view(write) == "1") {
        std::ofstream(path, std::ios::binary) << produced;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path << " is missing; NUVOR_WRITE_GOLDEN=1 writes it";
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(produced, stored);
}

TEST(IndicatorCatalog, WorkedEntries) {
    const auto catalog = IndicatorRegistry::catalog();
    EXPECT_EQ(
        metadata_json(entry_of(catalog, IndicatorKindTag::Rsi)),
        R"j({"kind":"RSI","name":"Relative Strength Index","shortName":"RSI","category":"MOMENTUM","placement":"SUB_PANE",)j"
        R"j("params":[{"key":"period","label":"Period","paramType":"int","defaultValue":14,"min":1.0,"max":500.0,"step":1.0},)j"
        R"j({"key":"source","label":"Source","paramType":"source","defaultValue":"close"}],"outputs":[{"key":"value",)j"
        R"j("label":"RSI","plotType":"LINE","defaultColor":"#a78bfa","lineWidth":1.5}],"referenceLines":[{"value":70.0,)j"
        R"j("color":"rgba(239, 83, 80, 0.45)","dashed":true},{"value":50.0,"color":"rgba(148, 163, 184, 0.22)",)j"
        R"j("dashed":true},{"value":30.0,"color":"rgba(38, 166, 154, 0.45)","dashed":true}],"referenceBand":{"low":30.0,)j"
        R"j("high":70.0,"color":"rgba(167, 139, 250, 0.055)"},"scaleHint":{"softMin":15.0,"softMax":85.0,"precision":2}})j");
    const auto& fvg = entry_of(catalog, IndicatorKindTag::Fvg);
    ASSERT_EQ(fvg.params.size(), 5u);
    EXPECT_EQ(
        metadata_json(fvg.params[1]),
        R"j({"key":"mitigation","label":"Mitigation","paramType":"select","defaultValue":"fill","options":[)j"
        R"j({"value":"fill","label":"Full Wick Fill"},{"value":"close","label":"Close Fill"},)j"
        R"j({"value":"touch","label":"First Touch"}]})j");
    EXPECT_EQ(
        metadata_json(fvg.params[3]),
        R"j({"key":"showMidline","label":"Show 50% CE Midline","paramType":"bool","defaultValue":true})j");
    EXPECT_EQ(metadata_json(fvg.params[0]),
              R"j({"key":"minGapPct","label":"Min Gap %","paramType":"float","defaultValue":0.0,"min":0.0,)j"
              R"j("max":10.0,"step":0.05})j");
    // An entry without parameters or any optional member.
    EXPECT_EQ(
        metadata_json(entry_of(catalog, IndicatorKindTag::Vwap)),
        R"j({"kind":"VWAP","name":"Volume Weighted Average Price","shortName":"VWAP","category":"VOLUME",)j"
        R"j("placement":"MAIN","params":[],"outputs":[{"key":"value","label":"VWAP","plotType":"LINE",)j"
        R"j("defaultColor":"#ec4899","lineWidth":1.5}]})j");
}

TEST(IndicatorCatalog, ShapeOfTheEntries) {
    const auto catalog = IndicatorRegistry::catalog();
    ASSERT_EQ(catalog.size(), kBuiltinKindCount);
    const std::vector<std::string> order = {
        "SMA", "EMA", "WMA",  "BOLL", "VWAP", "SUPERTREND", "EMA_RIBBON", "SESSION_HL", "DONCHIAN", "FVG",
        "SMC", "VOL", "MACD", "RSI",  "RS",   "KDJ",        "ATR",        "OBV",        "ADX"};
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const auto& m = catalog[i];
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(m.kind.as_wire_string(), order[i]);
        EXPECT_EQ(m.placement, i < 11 ? IndicatorPlacement::Main : IndicatorPlacement::SubPane);
        EXPECT_FALSE(m.custom || m.formula_id || m.formula_hash || m.description);
        // The outputs are the indicator's keys (MACD lists them in another order).
        const auto spec = IndicatorSpec::from_request({m.kind, {}});
        ASSERT_TRUE(spec);
        auto ind = IndicatorRegistry::create(*spec);
        ASSERT_TRUE(ind);
        std::set<std::string> keys;
        for (const auto& k : (*ind)->output_keys()) {
            keys.insert(std::string(k));
        }
        std::set<std::string> listed;
        for (const auto& o : m.outputs) {
            listed.insert(o.key);
            EXPECT_TRUE(!o.line_dash || o.plot_type == IndicatorPlotType::Line);
        }
        EXPECT_EQ(listed, keys);
        // The source parameter closes the list of every entry that has one; every int
        // parameter steps by 1.
        for (std::size_t p = 0; p < m.params.size(); ++p) {
            if (m.params[p].param_type == IndicatorParamType::Source) {
                EXPECT_EQ(p + 1, m.params.size());
            }
            if (m.params[p].param_type == IndicatorParamType::Int) {
                EXPECT_EQ(m.params[p].step, 1.0);
            }
        }
    }
}

TEST(IndicatorMetadataJson, OptionalMembersAndNumberForms) {
    IndicatorScaleHint hint;
    EXPECT_EQ(metadata_json(hint), "{}");
    hint.precision = 4;
    EXPECT_EQ(metadata_json(hint), R"j({"precision":4})j");
    EXPECT_EQ(metadata_json(IndicatorReferenceLine{25.5, "#fff", std::nullopt}),
              R"j({"value":25.5,"color":"#fff"})j");
    EXPECT_EQ(
        metadata_json(
            IndicatorOutputSchema{"k", "K", IndicatorPlotType::Dot, "#000", 1.2f, std::vector<float>{4, 3}}),
        R"j({"key":"k","label":"K","plotType":"DOT","defaultColor":"#000","lineWidth":1.2,"lineDash":[4.0,3.0]})j");
    EXPECT_EQ(metadata_json(IndicatorReferenceBand{1e21, 1e-7, "c"}),
              R"j({"low":1e+21,"high":1e-7,"color":"c"})j");
    EXPECT_EQ(metadata_json(IndicatorReferenceBand{std::numeric_limits<double>::quiet_NaN(), 0.1, "c"}),
              R"j({"low":null,"high":0.1,"color":"c"})j");
    EXPECT_EQ(metadata_json(IndicatorParamSchema{"n", "N", IndicatorParamType::Float, 2.0, 0.1, std::nullopt,
                                                 std::nullopt, std::vector<IndicatorParamOption>{}}),
              R"j({"key":"n","label":"N","paramType":"float","defaultValue":2.0,"min":0.1,"options":[]})j");
    // A formula indicator's entry: its kind, category and formula members close the object.
    IndicatorMetadata custom;
    custom.kind = IndicatorKind::custom("abc");
    custom.name = "My osc";
    custom.short_name = "MO";
    custom.category = IndicatorCategory::Custom;
    custom.placement = IndicatorPlacement::SubPane;
    custom.reference_lines = std::vector<IndicatorReferenceLine>{};
    custom.custom = true;
    custom.formula_id = "abc";
    custom.formula_hash = "1a2b3c4d";
    custom.description = "a \"quoted\" text";
    EXPECT_EQ(
        metadata_json(std::vector{custom}),
        R"j([{"kind":"CUSTOM:abc","name":"My osc","shortName":"MO","category":"CUSTOM","placement":"SUB_PANE",)j"
        R"j("params":[],"outputs":[],"referenceLines":[],"custom":true,"formulaId":"abc",)j"
        R"j("formulaHash":"1a2b3c4d","description":"a \"quoted\" text"}])j");
}
