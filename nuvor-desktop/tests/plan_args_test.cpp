// The argument `plan` of save_trade_plan is read by the trade plan's own reader, and a plan that
// does not read fails the call with the dispatcher's invalid-args text carrying the reader's
// message.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kx_rules/trade_plan.hpp"
#include "nuvor_desktop/command_args.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {
namespace {

struct SavePlanProbe {
    kx_rules::TradePlan plan;
};

} // namespace

template <>
inline constexpr auto args_table<SavePlanProbe> = std::tuple{arg("plan", &SavePlanProbe::plan)};

namespace {

namespace json = kx_model::json;

Outcome<SavePlanProbe> read_plan(const char* args) {
    Invocation inv(CommandCall{"save_trade_plan", *json::parse(args), "main", [](IpcReply) {}},
                   std::make_shared<StateRegistry>(), nullptr);
    return read_args<SavePlanProbe>(inv);
}

TEST(SaveTradePlanArgs, PlanIsReadByThePlanReader) {
    const char* without_logic =
        R"({"plan":{"id":"p","name":"n","enabled":true,"scope":{"symbol":"US:NASDAQ:AAPL","timeframe":"5m",)"
        R"("adjustment":"NONE"},"side":"LONG","evaluationMode":"ON_TICK","triggerPolicy":{"repeat":"ONCE"}}})";
    const auto missing = read_plan(without_logic);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              IpcReply::reject("invalid args `plan` for command `save_trade_plan`: missing field `logic`"));

    const auto no_plan = read_plan("{}");
    ASSERT_FALSE(no_plan);
    EXPECT_EQ(no_plan.error(), IpcReply::reject(missing_key_message("save_trade_plan", "plan")));

    const std::string with_logic =
        std::string(without_logic)
            .insert(std::string(without_logic).size() - 2,
                    R"(,"logic":{"type":"GT","left":{"ref":"price:last"},"right":{"value":1}})");
    const auto read = read_plan(with_logic.c_str());
    ASSERT_TRUE(read) << read.error().body;
    EXPECT_EQ(read->plan.id, "p");
}

} // namespace
} // namespace nuvor_desktop
