/*
 * Checks plan validation and two look-ups that read a plan or a condition. The first test starts
 * from a golden plan known to be valid, applies one small edit per row and compares what
 * validate() returns with the exact message, or with no value where the plan must stay valid. Rows
 * with two faults at once fix which message wins. The other tests pin down which value references
 * a plan reports and which literal counts as the fixed price of a condition. Plans come from
 * golden JSON texts, so these tests also need the JSON reader to accept those texts.
 */
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "golden_support.hpp"
#include "kx_rules/trade_plan.hpp"
#include "rules_test_support.hpp"

namespace plan_check {

using namespace rules_test;
namespace json = kx_model::json;

// Comparisons with NaN are false, so a check written as "reject if qty <= 0" would let NaN
// through. The NaN rows catch that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity is greater than zero, so a bare positivity test would accept it. The rows with it need
// a finiteness check as well.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each call parses the golden text again and hands out a separate plan, so a caller may change it
// freely.
TradePlan full_plan() {
    return *json::from_text<TradePlan>(rules_golden::golden_text("plan_full.json"));
}

using Edit = std::function<void(TradePlan&)>;

// A row whose expected value is std::nullopt says that the edited plan is still valid. These rows
// mark the accepted side of a limit: a risk of 100 passes while 100.5 fails, and a cooldown of 1
// passes while 0 fails.
TEST(PlanValidate, MessageTableWithPrecedence) {
    // The rows mean something only if the unedited plan is valid. Otherwise a fault already in the
    // golden text could hide the one a row adds, so the test stops here on failure.
    ASSERT_EQ(full_plan().validate(), std::nullopt);
    // Two rows use [&] lambdas, and the one that assigns this group refers to it by reference, so
    // it has to be declared before the table and live as long as it.
    const Condition empty_group = Condition::group(Logic::Sequence, {});
    const struct {
        const char* name;
        // The edit changes the plan in place. A std::function is used because a capturing lambda
        // cannot become a plain function pointer.
        Edit edit;
        std::optional<std::string_view> message;
    } cases[] = {
        {"blank id", [](TradePlan& p) { p.id = "   "; }, "A plan needs an ID and a name"},
        {"blank name of tabs and breaks", [](TradePlan& p) { p.name = "\t\n\u3000"; },
         "A plan needs an ID and a name"},
        {"blank name beats bad quantity",
         [](TradePlan& p) {
             // Both the name and the quantity are bad here. Expecting the name message proves that
             // the ID and name check comes before the quantity check.
             p.name = "";
             p.initial_qty = 0;
         },
         "A plan needs an ID and a name"},
        {"zero quantity", [](TradePlan& p) { p.initial_qty = 0; },
         "Initial quantity must be a positive number"},
        {"negative quantity", [](TradePlan& p) { p.initial_qty = -1; },
         "Initial quantity must be a positive number"},
        {"NaN quantity", [](TradePlan& p) { p.initial_qty = kNaN; },
         "Initial quantity must be a positive number"},
        {"infinite quantity", [](TradePlan& p) { p.initial_qty = kInf; },
         "Initial quantity must be a positive number"},
        {"tiny quantity", [](TradePlan& p) { p.initial_qty = 1e-300; }, std::nullopt},
        {"zero equity", [](TradePlan& p) { p.account->equity = 0; },
         "Account equity must be a positive number"},
        {"risk 100", [](TradePlan& p) { p.account->max_risk_pct = 100; }, std::nullopt},
        {"risk absent", [](TradePlan& p) { p.account->max_risk_pct.reset(); }, std::nullopt},
        {"risk 0", [](TradePlan& p) { p.account->max_risk_pct = 0; },
         "Max risk percentage must be between 0 and 100"},
        {"risk 100.5", [](TradePlan& p) { p.account->max_risk_pct = 100.5; },
         "Max risk percentage must be between 0 and 100"},
        {"risk negative", [](TradePlan& p) { p.account->max_risk_pct = -2; },
         "Max risk percentage must be between 0 and 100"},
        {"cooldown 0", [](TradePlan& p) { p.trigger_policy = TriggerPolicy::cooldown(0); },
         "Cooldown must be at least one second"},
        {"cooldown 1", [](TradePlan& p) { p.trigger_policy = TriggerPolicy::cooldown(1); }, std::nullopt},
        {"PRE on US 5m", [](TradePlan& p) { p.scope.session = kx_model::SessionKind::Pre; }, std::nullopt},
        {"PRE on US daily",
         [](TradePlan& p) {
             // The row before accepts the same session on the unedited timeframe. Only the change
             // to "1d" makes the filter unavailable, so the answer depends on session and
             // timeframe together.
             p.scope.session = kx_model::SessionKind::Pre;
             p.scope.timeframe = kx_model::Timeframe::from_str("1d").value();
         },
         "This source has no regular-session filter"},
        {"filter on bridge",
         [](TradePlan& p) { p.scope.symbol = kx_model::SymbolId::from_str("US:BRIDGE:AAPL").value(); },
         "This source has no regular-session filter"},
        {"REGULAR on crypto",
         [](TradePlan& p) {
             // Only the symbol changes. The session stays as the golden plan has it, and that
             // session is what a crypto source cannot filter.
             p.scope.symbol = kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT").value();
         },
         "This source has no regular-session filter"},
        {"logic message passes through", [&](TradePlan& p) { p.logic = empty_group; },
         "Empty condition group"},
        {"logic before legs",
         [&](TradePlan& p) {
             // BETWEEN gets a single bound here, and the first leg also gets a zero quantity. The
             // bounds message must win, which fixes that the plan's own logic is checked before
             // its scale-in legs.
             p.logic = leaf(Comparison::Between, opref("bar:close"), num(1));
             p.scale_ins[0].qty = 0;
         },
         "BETWEEN requires two bounds"},
        {"blank leg id", [](TradePlan& p) { p.scale_ins[0].id = " "; },
         "Each scale-in leg needs a unique ID"},
        {"repeated leg id", [](TradePlan& p) { p.scale_ins.push_back(p.scale_ins[0]); },
         "Each scale-in leg needs a unique ID"},
        {"ids differing by a blank",
         [](TradePlan& p) {
             // The copy repeats the ID until the next line changes it; the row above stops at this
             // point and expects the unique-ID message.
             p.scale_ins.push_back(p.scale_ins[0]);
             // Index 1 is the copy only while the golden plan has exactly one scale-in leg. IDs
             // are compared as written: a leading blank makes a different ID, although an ID of
             // blanks alone is rejected.
             p.scale_ins[1].id = " " + p.scale_ins[0].id;
         },
         std::nullopt},
        {"leg zero qty", [](TradePlan& p) { p.scale_ins[0].qty = 0; },
         "Each scale-in leg needs a positive quantity"},
        {"leg condition",
         [](TradePlan& p) {
             // The empty braces stand where BETWEEN would have its second bound, and the last
             // argument is the negative tolerance under test. Conditions inside legs go through
             // the same checks as the plan's logic.
             p.scale_ins[0].condition = leaf(Comparison::Gt, opref("bar:close"), num(1), {}, 0, -0.001);
         },
         "Tolerance must be finite and non-negative"},
        {"leg numeric operand",
         [](TradePlan& p) { p.scale_ins[0].condition = leaf(Comparison::Gt, opref("bar:close"), num(kInf)); },
         "Invalid numeric operand"},
        {"stop loss zero", [](TradePlan& p) { p.stop_loss = num(0); }, "Invalid stop-loss price"},
        {"stop loss reference unchecked", [](TradePlan& p) { p.stop_loss = opref("bar:low"); }, std::nullopt},
        {"tp shares id with scale-in", [](TradePlan& p) { p.take_profits[0].id = p.scale_ins[0].id; },
         std::nullopt},
        {"tp repeated id", [](TradePlan& p) { p.take_profits[1].id = p.take_profits[0].id; },
         "Each take-profit leg needs a unique ID"},
        {"tp blank id", [](TradePlan& p) { p.take_profits[1].id = ""; },
         "Each take-profit leg needs a unique ID"},
        {"tp price NaN", [](TradePlan& p) { p.take_profits[0].level = num(kNaN); },
         "Invalid take-profit price"},
        {"tp percent 0", [](TradePlan& p) { p.take_profits[0].size_value = 0; },
         "Take-profit percentage must be between 0 and 100"},
        {"tp percent 100", [](TradePlan& p) { p.take_profits[0].size_value = 100; }, std::nullopt},
        {"tp percent 100.1", [](TradePlan& p) { p.take_profits[0].size_value = 100.1; },
         "Take-profit percentage must be between 0 and 100"},
        {"tp shares 0",
         [](TradePlan& p) {
             // The mode has to change too, because the first take-profit leg is sized in percent
             // and a zero there would give the percentage message instead. The second leg has the
             // remaining mode, where zero, even -0.0, is allowed.
             p.take_profits[0].size_mode = TakeProfitSizeMode::Shares;
             p.take_profits[0].size_value = 0;
         },
         "Take-profit shares must be positive"},
        {"tp remaining -0", [](TradePlan& p) { p.take_profits[1].size_value = -0.0; }, std::nullopt},
        {"tp remaining -1", [](TradePlan& p) { p.take_profits[1].size_value = -1; },
         "Invalid take-profit size"},
        {"tp remaining inf", [](TradePlan& p) { p.take_profits[1].size_value = kInf; },
         "Invalid take-profit size"},
        {"long SL equal TP", [](TradePlan& p) { p.stop_loss = num(110); },
         "SL and TP prices are in the wrong order for this direction"},
        {"long SL just below", [](TradePlan& p) { p.stop_loss = num(109.99); }, std::nullopt},
        {"short needs SL above",
         [](TradePlan& p) {
             // For a short the stop must lie above the target: 120 against 100 is valid. The next
             // row flips the side alone and fails, as the golden stop lies below its target. For a
             // long the test is strict: a stop of 110 fails and 109.99 passes.
             p.side = Side::Short;
             p.stop_loss = num(120);
             p.take_profits[0].level = num(100);
         },
         std::nullopt},
        {"short with SL below", [](TradePlan& p) { p.side = Side::Short; },
         "SL and TP prices are in the wrong order for this direction"},
        {"tp volume level", [](TradePlan& p) { p.take_profits[1].level = opref("bar:volume"); },
         "Compare values in the same units. Exit levels must be prices."},
        {"stop loss of volume class", [](TradePlan& p) { p.stop_loss = opref("indicator:vol_20:ma"); },
         "Compare values in the same units. Exit levels must be prices."},
        {"stop loss of rsi class", [](TradePlan& p) { p.stop_loss = opref("indicator:rsi_14_close:value"); },
         "Compare values in the same units. Exit levels must be prices."},
        {"close against volume",
         [](TradePlan& p) { p.logic = leaf(Comparison::Gt, opref("bar:close"), opref("bar:volume")); },
         "Compare values in the same units. Exit levels must be prices."},
        {"scale-in units",
         [](TradePlan& p) {
             // The unit check also reaches leg conditions, not just the plan's logic. A bare
             // number has no unit, so comparing the close with 50 in the last row is fine.
             p.scale_ins[0].condition = leaf(Comparison::Gt, opref("bar:close"), opref("bar:volume"));
         },
         "Compare values in the same units. Exit levels must be prices."},
        {"close against 50",
         [](TradePlan& p) { p.logic = leaf(Comparison::Gt, opref("bar:close"), num(50)); }, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh plan for each row keeps the edits from piling up.
        TradePlan p = full_plan();
        c.edit(p);
        // The whole optional is compared, so an unexpected message on a valid row fails as surely
        // as a missing or different one.
        EXPECT_EQ(p.validate(), c.message) << c.name;
    }
}

TEST(PlanReferences, SetOfEveryReferencedValue) {
    TradePlan p = *json::from_text<TradePlan>(rules_golden::golden_text("plan_minimal.json"));
    // Literals add nothing to the set, so with this logic price:last must come from somewhere
    // other than the condition.
    p.logic = leaf(Comparison::Gt, num(1), num(0));
    EXPECT_EQ(p.references(), (std::unordered_set<ValueRef>{vr("price:last")}));
    p.logic = leaf(Comparison::Lt, opref("bar:low"), num(5));
    // The same reference now stands in both the logic and the stop loss, yet it is expected once,
    // since the result is a set.
    p.stop_loss = opref("bar:low");
    EXPECT_EQ(p.references(), (std::unordered_set<ValueRef>{vr("price:last"), vr("bar:low")}));

    const TradePlan full = full_plan();
    // Set equality ignores order but is exact: a reference too many fails just like one left out.
    // Volume, indicator and drawing references all have to be found.
    EXPECT_EQ(full.references(),
              (std::unordered_set<ValueRef>{vr("price:last"), vr("bar:volume"), vr("indicator:vol_20:ma"),
                                            vr("drawing:d1:main"), vr("indicator:boll_20_2_close:upper")}));
}

// A literal counts as a price only when it is compared with something price-like. 101.5 is found
// on either side of price:last, while 1000 against volume, a zero, and a literal against a drawing
// give nothing.
TEST(PlanReferences, FixedPriceOfACondition) {
    const std::string sma = "indicator:sma_20_close:value";
    const struct {
        const char* name;
        Condition cond;
        std::optional<double> price;
    } cases[] = {
        {"cross above", leaf(Comparison::CrossUp, opref("price:last"), num(101.5)), 101.5},
        {"literal on the left", leaf(Comparison::Lt, num(101.5), opref("price:last")), 101.5},
        {"volume", leaf(Comparison::Gt, opref("bar:volume"), num(1000)), std::nullopt},
        {"zero", leaf(Comparison::Gt, opref("price:last"), num(0)), std::nullopt},
        {"drawing", leaf(Comparison::Gt, opref("drawing:d:main"), num(5)), std::nullopt},
        {"first in a group",
         Condition::group(Logic::And,
                          {leaf(Comparison::Gt, opref(sma), opref("indicator:ema_20_close:value")),
                           leaf(Comparison::Between, opref("bar:close"), num(12), num(14))}),
         12.0},
    };
    // In the group row the first leaf compares two references and has no literal, so the search
    // moves on to the BETWEEN leaf and takes its first bound: 12, not 14.
    for (const auto& c : cases)
        EXPECT_EQ(extract_condition_fixed_price(c.cond), c.price) << c.name;
}

} // namespace plan_check
