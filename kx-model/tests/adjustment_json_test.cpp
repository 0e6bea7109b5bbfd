#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kx_model/adjustment.hpp"
#include "kx_model/json.hpp"

namespace {

namespace json = kx_model::json;
using kx_model::AdjustmentMode;
using kx_model::PriceScaleMode;

TEST(AdjustmentModeJson, ReadsNamesAndNullObjectsWritesNames) {
    for (const auto& [mode, name] : kx_model::adjustment_mode_names) {
        const std::string text = "\"" + std::string(name) + "\"";
        EXPECT_EQ(json::to_text(mode), text);
        EXPECT_EQ(json::from_text<AdjustmentMode>(text), mode);
        EXPECT_EQ(json::from_text<AdjustmentMode>("{\"" + std::string(name) + "\":null}"), mode);
    }
    for (const char* name : {"hfq", "Hfq", "NONE "}) {
        const auto r = json::from_text<AdjustmentMode>(std::string("\"") + name + "\"");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message,
                  std::string("unknown variant `") + name + "`, expected one of `NONE`, `QFQ`, `HFQ`");
    }
    // A command argument arrives as a parsed value; null means absent for an optional one.
    EXPECT_EQ(json::from_value<std::optional<AdjustmentMode>>(json::Value{}).value(), std::nullopt);
    EXPECT_EQ(json::from_value<std::optional<AdjustmentMode>>(json::Value{"QFQ"}).value(),
              AdjustmentMode::Qfq);
    const auto number = json::from_value<AdjustmentMode>(json::Value{1});
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().message.rfind("invalid type: integer `1`", 0), 0u) << number.error().message;
}

TEST(PriceScaleModeJson, ReadsNamesAndNullObjectsWritesNames) {
    for (const auto& [mode, name] : kx_model::price_scale_mode_names) {
        const std::string text = "\"" + std::string(name) + "\"";
        EXPECT_EQ(json::to_text(mode), text);
        EXPECT_EQ(json::from_text<PriceScaleMode>(text), mode);
        EXPECT_EQ(json::from_text<PriceScaleMode>("{\"" + std::string(name) + "\":null}"), mode);
    }
    const auto r = json::from_text<PriceScaleMode>("\"Log\"");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown variant `Log`, expected one of `LINEAR`, `LOG`, `PERCENTAGE`");
}

} // namespace
