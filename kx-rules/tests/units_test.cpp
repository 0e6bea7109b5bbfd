/*
 * Pins which unit class an operand belongs to and which comparisons those classes allow. The first
 * test maps reference texts to a class, or to unsupported when the output name does not fit its
 * source. The second builds conditions from such operands and checks that a leaf compares within
 * one class, at any depth of nesting.
 */
#include <gtest/gtest.h>

#include "rules_test_support.hpp"

namespace units {

using namespace rules_test;

// An indicator's output name has to be one that the indicator has, in the exact case: a Bollinger
// reference takes `middle` but not `value`, and RSI takes `value` but not `Value`.
TEST(OperandUnit, ClassOfEveryKindOfReference) {
    // Slots are read as numbers from 0 to 23, so `+5` and `007` pass, while 24, -1, an empty
    // number, a doubled sign and a number too large to hold do not. A `fib_` level has to be a
    // finite number with nothing after it, which rules out `inf` and `1.5x`.
    const struct {
        std::string_view ref;
        UnitOf unit;
    } cases[] = {
        {"price:last", UnitOf::of(OperandUnit::Price)},
        {"bar:open", UnitOf::of(OperandUnit::Price)},
        {"bar:close", UnitOf::of(OperandUnit::Price)},
        {"bar:volume", UnitOf::of(OperandUnit::Volume)},
        {"indicator:sma_20_close:value", UnitOf::of(OperandUnit::Price)},
        {"indicator:boll_20_2_close:middle", UnitOf::of(OperandUnit::Price)},
        {"indicator:boll_20_2_close:value", UnitOf::unsupported()},
        {"indicator:ema_ribbon_8_13_21_55_close:e4", UnitOf::of(OperandUnit::Price)},
        {"indicator:session_hl:dopen", UnitOf::of(OperandUnit::Price)},
        {"indicator:vol_20:ma", UnitOf::of(OperandUnit::Volume)},
        {"indicator:rsi_14_close:value", UnitOf::of(OperandUnit::Rsi)},
        {"indicator:rsi_14_close:Value", UnitOf::unsupported()},
        {"indicator:macd_12_26_9:hist", UnitOf::of(OperandUnit::Macd)},
        {"indicator:kdj_9_3_3:j", UnitOf::of(OperandUnit::Kdj)},
        {"indicator:atr_14:value", UnitOf::of(OperandUnit::Atr)},
        {"indicator:adx_14:minus_di", UnitOf::of(OperandUnit::Adx)},
        {"indicator:obv:value", UnitOf::of(OperandUnit::Obv)},
        {"indicator:rs_us~arca~spy_20_close:value", UnitOf::unsupported()},
        {"indicator:not_a_hash:value", UnitOf::unsupported()},
        {"drawing:d1:main", UnitOf::of(OperandUnit::Price)},
        {"drawing:d1:mid", UnitOf::of(OperandUnit::Price)},
        {"drawing:d1:slot_23", UnitOf::of(OperandUnit::Price)},
        {"drawing:d1:slot_+5", UnitOf::of(OperandUnit::Price)},
        {"drawing:d1:slot_007", UnitOf::of(OperandUnit::Price)},
        {"drawing:d1:slot_24", UnitOf::unsupported()},
        {"drawing:d1:slot_-1", UnitOf::unsupported()},
        {"drawing:d1:slot_", UnitOf::unsupported()},
        {"drawing:d1:slot_++1", UnitOf::unsupported()},
        {"drawing:d1:slot_99999999999999999999", UnitOf::unsupported()},
        {"drawing:d1:fib_0.618", UnitOf::of(OperandUnit::Price)},
        {"drawing:d1:fib_1", UnitOf::of(OperandUnit::Price)},
        {"drawing:d1:fib_x", UnitOf::unsupported()},
        {"drawing:d1:fib_", UnitOf::unsupported()},
        {"drawing:d1:fib_inf", UnitOf::unsupported()},
        {"drawing:d1:fib_1.5x", UnitOf::unsupported()},
        {"drawing:d1:price", UnitOf::unsupported()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(opref(c.ref).unit(), c.unit) << c.ref;
    // A plain number has no unit, which is not the same as an unsupported one: a number may stand
    // beside any class, but an unsupported operand spoils the comparison.
    EXPECT_EQ(num(3).unit(), UnitOf::none());
    // A custom formula indicator's outputs have no comparable unit.
    EXPECT_EQ(opref("indicator:custom~f1~abc:value").unit(), UnitOf::unsupported());
}

TEST(OperandUnit, OneComparisonComparesOneClass) {
    // RSI is compared here with a number, with KDJ and with an RSI of another length. Only KDJ
    // fails, since the class counts and not the parameters.
    const std::string rsi = "indicator:rsi_14_close:value";
    const struct {
        const char* name;
        Condition cond;
        // The expected result covers every operand of a leaf: in the Between case the close and 1
        // agree, but the RSI upper bound makes it false. An empty group is valid because it holds
        // nothing to compare.
        bool valid;
    } cases[] = {
        {"rsi vs number", leaf(Comparison::Lt, opref(rsi), num(30)), true},
        {"rsi vs kdj", leaf(Comparison::Gt, opref(rsi), opref("indicator:kdj_9_3_3:k")), false},
        {"rsi vs rsi", leaf(Comparison::Gt, opref(rsi), opref("indicator:rsi_6_close:value")), true},
        {"last vs sma", leaf(Comparison::Gt, opref("price:last"), opref("indicator:sma_20_close:value")),
         true},
        {"last vs volume", leaf(Comparison::Gt, opref("price:last"), opref("bar:volume")), false},
        {"volume vs vol ma", leaf(Comparison::Gt, opref("bar:volume"), opref("indicator:vol_20:ma")), true},
        {"boll value vs number", leaf(Comparison::Gt, opref("indicator:boll_20_2_close:value"), num(1)),
         false},
        {"numbers only", leaf(Comparison::Gt, num(2), num(1)), true},
        {"between with rsi upper", leaf(Comparison::Between, opref("bar:close"), num(1), opref(rsi)), false},
        {"empty group", Condition::group(Logic::And, {}), true},
        {"deep invalid leaf",
         Condition::group(
             Logic::Or,
             {leaf(Comparison::Gt, num(1), num(0)),
              Condition::group(Logic::And,
                               {Condition::group(Logic::Sequence, {leaf(Comparison::Gt, opref("bar:close"),
                                                                        opref("bar:volume"))})})}),
         false},
    };
    // The deep case hides its bad leaf under three groups beside a valid one, so a check that
    // looked only at the top level or at the first child would miss it.
    for (const auto& c : cases)
        EXPECT_EQ(c.cond.valid_units(), c.valid) << c.name;
}

} // namespace units
