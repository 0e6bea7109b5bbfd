/*
 * Checks the JSON form of the workspace records: which inputs are read, what is written back and
 * how bad input is refused. Two helpers send each input down two paths, straight from text and
 * through a parsed value. Accepted input must give equal records on both paths, while refused
 * input carries one expected message per path, because the two readers can notice a different
 * fault first. Window summaries are only written, not read.
 */
#include "kx_model/workspace.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kx_model::workspace_test {
namespace {

// An input that fails, with its message from text (without the place) and from a parsed value.
struct Refused {
    std::string_view in;
    std::string_view from_text;
    std::string_view from_value;
};

// The input must still be well-formed JSON, because the parse result is unwrapped without a check
// before the second read. A fatal assertion here leaves only this helper, so the caller's loop
// goes on to its next case.
template <class T>
void expect_refused(const Refused& c) {
    const auto text = json::from_text<T>(c.in);
    ASSERT_FALSE(text) << c.in;
    EXPECT_EQ(text.error().message, c.from_text) << c.in;
    const auto value = json::from_value<T>(json::parse(c.in).value());
    ASSERT_FALSE(value) << c.in;
    EXPECT_EQ(value.error().message, c.from_value) << c.in;
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. If either read
// fails, a default record is returned instead of dereferencing an empty result, and the caller's
// later checks run against that default.
template <class T>
T read_both(std::string_view in) {
    const auto text = json::from_text<T>(in);
    EXPECT_TRUE(text) << in << ": " << (text ? "" : text.error().to_string());
    const auto value = json::from_value<T>(json::parse(in).value());
    EXPECT_TRUE(value) << in << ": " << (value ? "" : value.error().message);
    if (!text || !value)
        return T{};
    EXPECT_EQ(*text, *value) << in;
    return *text;
}

TEST(WatchlistGroupJson, ReadsAndWritesEveryMember) {
    const auto group = read_both<WatchlistGroup>(
        R"({"symbols":["US:NASDAQ:AAPL","CN:sse:600519"],"updatedAtMs":1700000000000,"id":"g1",)"
        R"("name":"Tech","sortOrder":-1,"color":"#fff"})");
    EXPECT_EQ(group.sort_order, -1);
    ASSERT_EQ(group.symbols.size(), 2u);
    // "color" is dropped; symbols are written in their canonical text, in order.
    EXPECT_EQ(json::to_text(group),
              R"({"id":"g1","name":"Tech","sortOrder":-1,)"
              R"("symbols":["US:NASDAQ:AAPL","CN:SSE:600519"],"updatedAtMs":1700000000000})");

    // Empty strings, an empty list and zeros count as present members: they are read without error
    // and written out again rather than left off.
    const auto empty =
        read_both<WatchlistGroup>(R"({"id":"g","name":"","sortOrder":0,"symbols":[],"updatedAtMs":0})");
    EXPECT_TRUE(empty.symbols.empty());
    EXPECT_EQ(json::to_text(empty), R"({"id":"g","name":"","sortOrder":0,"symbols":[],"updatedAtMs":0})");

    // The positional form: the five values in table order.
    EXPECT_EQ(read_both<WatchlistGroup>(R"(["g","n",0,[],0])"), (WatchlistGroup{"g", "n", 0, {}, 0}));
}

TEST(WatchlistGroupJson, RefusesMissingAndMistypedMembers) {
    // A fraction is an invalid type, whereas 9223372036854775808 is an integer one above the i64
    // maximum and so an invalid value. One bad symbol refuses the whole group. With six array
    // elements the messages differ: the text reader takes five and finds more characters, while
    // the value reader reports the full length of 6.
    const Refused cases[] = {
        {R"({"id":"g","name":"n","sortOrder":0,"symbols":[]})", "missing field `updatedAtMs`",
         "missing field `updatedAtMs`"},
        {R"({"id":"g","name":"n","sortOrder":1.5,"symbols":[],"updatedAtMs":0})",
         "invalid type: floating point `1.5`, expected i64",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"id":"g","name":"n","sortOrder":9223372036854775808,"symbols":[],"updatedAtMs":0})",
         "invalid value: integer `9223372036854775808`, expected i64",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":"g","name":"n","sortOrder":0,"symbols":["US:NASDAQ:AAPL","AAPL"],"updatedAtMs":0})",
         "invalid canonical SymbolId 'AAPL', expected MARKET:EXCHANGE:CODE",
         "invalid canonical SymbolId 'AAPL', expected MARKET:EXCHANGE:CODE"},
        {R"(["g","n",0,[]])", "invalid length 4, expected struct WatchlistGroup with 5 elements",
         "invalid length 4, expected struct WatchlistGroup with 5 elements"},
        {R"(["g","n",0,[],0,1])", "trailing characters",
         "invalid length 6, expected fewer elements in array"},
    };
    for (const Refused& c : cases)
        expect_refused<WatchlistGroup>(c);

    // A repeated key fails in text; a parsed value has kept the last one.
    constexpr std::string_view twice =
        R"({"id":"g","name":"n","sortOrder":0,"symbols":[],"updatedAtMs":0,"id":"h"})";
    // Kept out of the table above because expect_refused needs both paths to fail, and here the
    // parsed value reads successfully.
    EXPECT_EQ(json::from_text<WatchlistGroup>(twice).error().message, "duplicate field `id`");
    EXPECT_EQ(json::from_value<WatchlistGroup>(json::parse(twice).value())->id, "h");
}

TEST(WorkspaceLayoutJson, PayloadIsAPlainString) {
    // The payload need not be JSON: the record stores it as text.
    const auto layout = read_both<WorkspaceLayoutRecord>(
        R"({"id":"l1","name":"Day","isActive":true,"payloadJson":"{not json","updatedAtMs":5})");
    EXPECT_EQ(layout.payload_json, "{not json");
    EXPECT_EQ(json::to_text(layout),
              R"({"id":"l1","name":"Day","isActive":true,"payloadJson":"{not json","updatedAtMs":5})");
    EXPECT_EQ(read_both<WorkspaceLayoutRecord>(R"(["l","n",false,"{}",0])"),
              (WorkspaceLayoutRecord{"l", "n", false, "{}", 0}));

    // Nothing is coerced: 1 is not a boolean, and a nested object is not turned into payload text.
    // 1e3 is a whole number, but its exponent makes it floating point, so it is refused for an i64
    // and shown as 1000.0.
    const Refused cases[] = {
        {R"({"id":"l","name":"n","payloadJson":"{}","updatedAtMs":0})", "missing field `isActive`",
         "missing field `isActive`"},
        {R"({"id":"l","name":"n","isActive":1,"payloadJson":"{}","updatedAtMs":0})",
         "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean"},
        {R"({"id":"l","name":"n","isActive":false,"payloadJson":{},"updatedAtMs":0})",
         "invalid type: map, expected a string", "invalid type: map, expected a string"},
        {R"({"id":"l","name":"n","isActive":false,"payloadJson":"{}","updatedAtMs":1e3})",
         "invalid type: floating point `1000.0`, expected i64",
         "invalid type: floating point `1000.0`, expected i64"},
        {R"(["l","n",false,"{}"])", "invalid length 4, expected struct WorkspaceLayoutRecord with 5 elements",
         "invalid length 4, expected struct WorkspaceLayoutRecord with 5 elements"},
    };
    for (const Refused& c : cases)
        expect_refused<WorkspaceLayoutRecord>(c);
}

TEST(WindowSummaryJson, OnlyTheMainWindowIsMain) {
    // Both flags are set in the initialisers, not derived from the label. The middle dot in the
    // second title must be written as it is, not as an escape.
    const std::vector<WindowSummary> windows{{"main", "Nuvor", true}, {"kx-win-2", "AAPL · 5m", false}};
    EXPECT_EQ(json::to_text(windows), R"([{"label":"main","title":"Nuvor","isMain":true},)"
                                      R"({"label":"kx-win-2","title":"AAPL · 5m","isMain":false}])");
}

} // namespace
} // namespace kx_model::workspace_test
