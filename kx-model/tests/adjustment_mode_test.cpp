#include <string_view>

#include <gtest/gtest.h>

#include "kx_model/adjustment.hpp"

namespace {

using kx_model::AdjustmentMode;
using kx_model::PriceScaleMode;

TEST(AdjustmentMode, NamesCodesAndDebugText) {
    struct Case {
        AdjustmentMode mode;
        int code;
        std::string_view name;
        std::string_view debug;
    };
    for (const Case& c :
         {Case{AdjustmentMode::None, 0, "NONE", "None"}, Case{AdjustmentMode::Qfq, 1, "QFQ", "Qfq"},
          Case{AdjustmentMode::Hfq, 2, "HFQ", "Hfq"}}) {
        EXPECT_EQ(static_cast<int>(c.mode), c.code);
        EXPECT_EQ(kx_model::as_str(c.mode), c.name);
        EXPECT_EQ(kx_model::debug_name(c.mode), c.debug);
        EXPECT_EQ(fmt::format("{}", c.mode), c.name);
        EXPECT_EQ(kx_model::adjustment_mode_from_name(c.name), c.mode);
    }
    for (std::string_view bad : {"hfq", "Hfq", "", "QFQ ", "NONE\n"}) {
        EXPECT_FALSE(kx_model::adjustment_mode_from_name(bad)) << bad;
    }
}

TEST(PriceScaleMode, NamesAndCodes) {
    struct Case {
        PriceScaleMode mode;
        int code;
        std::string_view name;
    };
    for (const Case& c : {Case{PriceScaleMode::Linear, 0, "LINEAR"}, Case{PriceScaleMode::Log, 1, "LOG"},
                          Case{PriceScaleMode::Percentage, 2, "PERCENTAGE"}}) {
        EXPECT_EQ(static_cast<int>(c.mode), c.code);
        EXPECT_EQ(kx_model::as_str(c.mode), c.name);
        EXPECT_EQ(kx_model::price_scale_mode_from_name(c.name), c.mode);
    }
    EXPECT_EQ(kx_model::debug_name(PriceScaleMode::Percentage), "Percentage");
    EXPECT_FALSE(kx_model::price_scale_mode_from_name("log"));
    EXPECT_FALSE(kx_model::price_scale_mode_from_name("Linear"));
}

} // namespace
