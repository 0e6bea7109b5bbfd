/*
 * Checks how signals are read from JSON, written back and screened for numbers that JSON cannot
 * carry. Two golden texts, one full and one minimal, are the base of the cases. Helpers splice
 * members into the minimal text or drop them, and the tests then compare either the parsed signal
 * or the reader's message. The last two tests follow values from a snapshot into a signal and tie
 * the finiteness check to what survives a round trip.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "golden_support.hpp"
#include "kx_rules/signal.hpp"
#include "rules_test_support.hpp"

namespace signal_record {

using namespace rules_test;
using rules_golden::check_golden;
namespace json = kx_model::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string minimal_text() {
    return rules_golden::golden_text("signal_minimal.json");
}
// Swaps the last character of the golden text, which must be the closing brace, for a comma, the
// extra members and a new brace. A trailing newline in the golden text would break this. Because
// the splice works on raw text, a case can repeat a key, as the duplicate `price` case does.
std::string minimal_with(std::string_view extra_members) {
    std::string t = minimal_text();
    t.pop_back();
    return t + "," + std::string(extra_members) + "}";
}
// Gives "read" on success, so a case that parses unexpectedly fails as a mismatched message and
// the absent error is never touched.
std::string message(const json::Result<Signal>& r) {
    return r ? std::string("read") : r.error().message;
}

TEST(SignalGolden, FullAndMinimalSignals) {
    const Signal full = check_golden<Signal>("signal_full.json");
    EXPECT_TRUE(full.recovered);
    // The entries are held in key order, so this is the smallest key and not the first one
    // recorded.
    EXPECT_EQ(full.values.begin()->first, "drawing:d1:main");
    const Signal minimal = check_golden<Signal>("signal_minimal.json");
    EXPECT_FALSE(minimal.leg_id);
    EXPECT_TRUE(minimal.references.empty());
    // The value-tree form holds the same members in the same order.
    EXPECT_EQ(json::to_text(json::to_value(full)), rules_golden::golden_text("signal_full.json"));
}

TEST(SignalJson, OmissionsDefaultsAndUnknownMembers) {
    Signal s = *json::from_text<Signal>(minimal_text());
    // An explicit false for `recovered` equals its default, and the unknown `future` member is
    // skipped with its nested content.
    EXPECT_EQ(json::from_text<Signal>(minimal_with(R"("recovered":false,"future":{"a":[1]})")), s);
    // An explicit null reads the same as a missing optional member.
    EXPECT_EQ(json::from_text<Signal>(minimal_with(R"("exitThreshold":null,"qty":null,"condition":null)")),
              s);
    // The price entry is listed first here but is written second, which shows that the output
    // follows key order.
    s.values = {{"price:last", 1.0}, {"bar:close", 2.0}};
    const std::string text = json::to_text(s);
    EXPECT_NE(text.find(R"("values":{"bar:close":2.0,"price:last":1.0})"), std::string::npos) << text;
    EXPECT_EQ(text.find("recovered"), std::string::npos);

    json::Value v = *json::parse(minimal_text());
    json::Object without_leg;
    for (auto& [k, m] : v.as_object())
        if (k != "legId")
            without_leg.emplace_back(k, m);
    const auto no_leg = json::from_value<Signal>(json::Value(without_leg));
    ASSERT_TRUE(no_leg);
    EXPECT_FALSE(no_leg->leg_id);
}

TEST(SignalJson, ReaderMessages) {
    // Rebuilds the object without one key and keeps the rest in order. A key that is not there
    // leaves the members as they were.
    const auto drop = [](std::string_view key) {
        json::Value v = *json::parse(minimal_text());
        json::Object out;
        for (auto& [k, m] : v.as_object())
            if (k != key)
                out.emplace_back(k, m);
        return json::to_text(json::Value(out));
    };
    // In the last case the unknown variant is reported although the other members are missing too,
    // so a bad value is met before the check for absent fields.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {drop("sound"), "missing field `sound`"},
        {drop("references"), "missing field `references`"},
        {drop("planId"), "missing field `planId`"},
        {minimal_with(R"("price":1)"), "duplicate field `price`"},
        {minimal_with(R"("values":{"bar:close":null})"), "invalid type: null, expected f64"},
        {R"({"kind":"EXIT"})",
         "unknown variant `EXIT`, expected one of `ENTRY`, `SCALE_IN`, `STOP_LOSS`, `TAKE_PROFIT`, "
         "`EXIT_INDETERMINATE`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message(json::from_text<Signal>(c.text)), c.message) << c.text;
}

// The head holds 8 elements, the middle 11 and the tail 3, which makes 22. With the head alone the
// 11 middle elements take their defaults, so the reader stops at index 19, the first of the last
// three, and reports length 19 and not 8. With only `sound` left out it reports 21.
TEST(SignalJson, ArrayFormNeedsTheFirstEightAndTheLastThree) {
    const Signal minimal = *json::from_text<Signal>(minimal_text());
    const std::string head =
        R"(["p2","Minimal",{"symbol":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1h","adjustment":"NONE"},)"
        R"("SHORT","ENTRY",null,99.5,1700000000000)";
    const std::string middle = ",false,null,null,null,{},null,null,null,null,null,null";
    const std::string tail = R"(,1700000000500,[],"default")";
    EXPECT_EQ(json::from_text<Signal>(head + middle + tail + "]"), minimal);
    EXPECT_EQ(json::from_value<Signal>(*json::parse(head + middle + tail + "]")), minimal);
    EXPECT_EQ(message(json::from_text<Signal>(head + "]")),
              "invalid length 19, expected struct Signal with 22 elements");
    EXPECT_EQ(message(json::from_text<Signal>(head + middle + R"(,1700000000500,[])" + "]")),
              "invalid length 21, expected struct Signal with 22 elements");
    // A 23rd element is refused by the text reader and by the value reader alike.
    EXPECT_FALSE(json::from_text<Signal>(head + middle + tail + ",1]"));
    EXPECT_FALSE(json::from_value<Signal>(*json::parse(head + middle + tail + ",1]")));
}

TEST(SignalValues, OnlyFiniteNumbersAreKeptAndReadBack) {
    const ValueSnapshot snapshot = snap(
        {{"price:last", 101.0}, {"bar:volume", kNaN}, {"indicator:vol_20:ma", kInf}, {"bar:close", 100.5}});
    Signal s = *json::from_text<Signal>(minimal_text());
    s.references = {vr("price:last"), vr("bar:volume"), vr("indicator:vol_20:ma"), vr("bar:close"),
                    vr("bar:low")};
    // Two of the five references remain: the volume is NaN, its average is infinite, and `bar:low`
    // has no entry in the snapshot.
    s.values = values_from_snapshot(s.references, snapshot);
    EXPECT_EQ(s.values, (std::map<std::string, double>{{"bar:close", 100.5}, {"price:last", 101.0}}));
    EXPECT_TRUE(s.numbers_finite());
    const auto text = json::try_to_text(s);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::from_text<Signal>(*text), s);
}

TEST(SignalValues, FinitenessCheckCoversEveryWrittenNumber) {
    const Signal base = *json::from_text<Signal>(rules_golden::golden_text("signal_full.json"));
    ASSERT_TRUE(base.numbers_finite());
    // Each edit puts one non-finite number into one place. The last two reach into the condition,
    // first through an operand and then through the `abs` argument of the leaf.
    const std::function<void(Signal&)> edits[] = {
        [](Signal& s) { s.price = kNaN; },
        [](Signal& s) { s.exit_threshold = kInf; },
        [](Signal& s) { s.qty = kNaN; },
        [](Signal& s) { s.position_qty_after = kNaN; },
        [](Signal& s) { s.avg_entry_after = -kInf; },
        [](Signal& s) { s.realized_pnl_delta = kNaN; },
        [](Signal& s) { s.holding_high = kInf; },
        [](Signal& s) { s.holding_low = kNaN; },
        [](Signal& s) { s.values["bar:volume"] = kNaN; },
        [](Signal& s) { s.condition = leaf(Comparison::Gt, opref("bar:close"), num(kInf)); },
        [](Signal& s) { s.condition = leaf(Comparison::Gt, opref("bar:close"), num(1), {}, kNaN); },
    };
    // Every round starts from a fresh copy, so a failure points at a single edit by its index.
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        Signal s = base;
        edits[i](s);
        EXPECT_FALSE(s.numbers_finite()) << i;
        // What the check refuses is exactly what would not read back equal.
        const auto back = json::from_text<Signal>(json::to_text(s));
        // Passes when the text does not read at all and also when it reads as a different signal.
        EXPECT_FALSE(back && *back == s) << i;
    }
}

} // namespace signal_record
