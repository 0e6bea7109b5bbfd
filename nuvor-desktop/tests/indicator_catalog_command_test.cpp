// list_indicators through the dispatcher over a real database file: the interface receives the
// engine's catalog exactly as the indicator golden file holds it. evaluate_drawing_prices_cmd
// answers the levels of the drawing evaluation's golden table.

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "settings_support.hpp"

namespace nuvor_desktop {
namespace {

TEST(IndicatorCatalogCommand, RepliesWithTheCatalogGoldenByteForByte) {
    settingstest::SettingsHarness h;
    h.open({});
    const IpcReply reply = h.call("list_indicators", "{}");
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_FALSE(reply.raw);
    std::ifstream in(std::string(NUVOR_TESTDATA_DIR) + "/indicators/catalog.json", std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(reply.body, golden);
    // Arguments it does not read change nothing.
    EXPECT_EQ(h.call("list_indicators", R"({"extra":1})").body, golden);
}

TEST(DrawingPricesCommand, AnswersTheLevelsOfTheEvaluationTable) {
    namespace json = kx_model::json;
    settingstest::SettingsHarness h;
    h.open({});
    std::ifstream in(std::string(NUVOR_TESTDATA_DIR) + "/drawings/evaluation_levels.json", std::ios::binary);
    ASSERT_TRUE(in.good());
    const auto table =
        json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    ASSERT_TRUE(table);
    const auto& cases = table->find("evaluations")->as_array();
    ASSERT_FALSE(cases.empty());
    std::size_t called = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.find("case")->as_string());
        // Non-finite inputs are written as null there; the arguments are JSON numbers only.
        const auto& anchors = c.find("anchorIndices")->as_array();
        if (c.find("targetIndex")->is_null() || c.find("adjRatio")->is_null() ||
            std::any_of(anchors.begin(), anchors.end(), [](const json::Value& v) { return v.is_null(); }))
            continue;
        ++called;
        json::Value args(json::Object{});
        for (const char* key : {"drawing", "targetIndex", "anchorIndices", "adjRatio"})
            args.set(key, *c.find(key));
        const IpcReply reply = h.call("evaluate_drawing_prices_cmd", json::to_text(args));
        ASSERT_TRUE(reply.ok) << reply.body;
        EXPECT_EQ(json::parse(reply.body).value(), *c.find("levels")) << reply.body;
    }
    EXPECT_GT(called, 40u);
    // A drawing that does not read is the call's argument error.
    const IpcReply bad = h.call("evaluate_drawing_prices_cmd",
                                R"({"drawing":{"id":1},"targetIndex":1,"anchorIndices":[],"adjRatio":1})");
    EXPECT_FALSE(bad.ok);
}

} // namespace
} // namespace nuvor_desktop
