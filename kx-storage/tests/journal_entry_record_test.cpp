// The JSON form of journal entries and fills: defaults of the keys that may be left out, the
// messages of what does not read, and what is written back.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kx_model/json.hpp"
#include "kx_storage/journal_store.hpp"
#include "plan_fixture.hpp"

namespace kx_storage::testing {
namespace {

namespace json = kx_model::json;
using ::testing::HasSubstr;

// The fixture's plan, for a snapshot.
struct Plans : PlanStoreTest {
    using PlanStoreTest::plan;
};

// The eleven keys an entry needs; `extra` adds members before the closing brace.
std::string entry_text(const std::string& extra = "") {
    // `extra` has to start with a comma, because it lands directly behind the last member. A key
    // that stands above as well becomes a repeated key, which the "opened twice" case relies on.
    return R"({"id":"j1","planId":"p1","symbol":"US:NASDAQ:AAPL","timeframe":"1h","side":"LONG",)"
           R"("planName":"Breakout","outcome":"OPEN","tags":[],"notes":"","openedAtMs":1700000000000,)"
           R"("updatedAtMs":1700000000001)" +
           extra + "}";
}

// The closing brace is left off on purpose: a case appends either the brace alone or more members
// and then the brace. As it stands the text is not JSON.
constexpr const char* kLeg =
    R"({"id":"ex-1","legId":"E1","role":"ENTRY","status":"AUTO_FILLED","actualQty":2,"atMs":5)";

TEST(JournalEntryRecord, OnlyTheRequiredKeysReadWithTheirDefaultsAndWriteEveryKey) {
    // Both ways in are run, from text and from an already parsed value, since each has to fill in
    // the same defaults.
    for (const bool from_value : {false, true}) {
        SCOPED_TRACE(from_value ? "parsed value" : "text");
        const auto read = from_value ? json::from_value<JournalEntryRecord>(*json::parse(entry_text()))
                                     : json::from_text<JournalEntryRecord>(entry_text());
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(read->currency, "USD");
        EXPECT_EQ(read->thesis, "");
        EXPECT_FALSE(read->plan_snapshot);
        EXPECT_TRUE(read->executions.empty());
        EXPECT_TRUE(read->deviations.empty());
        EXPECT_FALSE(read->snapshot_data_url);
        EXPECT_FALSE(read->closed_at_ms);
        // The chain asks whether a number is present, not what it is, so a default of 0.0 in one
        // of these fields would fail here too.
        EXPECT_FALSE(read->entry_price || read->exit_price || read->planned_sl || read->planned_tp ||
                     read->realized_pnl || read->account_return_pct || read->r_multiple ||
                     read->holding_high || read->holding_low || read->account_size);
        // Comparing the whole text pins the order of the keys as well as their values. Absent
        // members of an entry are written as null, while an absent note of a leg leaves its key
        // out.
        EXPECT_EQ(
            json::to_text(*read),
            R"({"id":"j1","planId":"p1","symbol":"US:NASDAQ:AAPL","timeframe":"1h","side":"LONG",)"
            R"("planName":"Breakout","accountSize":null,"currency":"USD","thesis":"",)"
            R"("planSnapshot":null,"executions":[],"entryPrice":null,"exitPrice":null,"plannedSl":null,)"
            R"("plannedTp":null,"realizedPnl":null,"accountReturnPct":null,"outcome":"OPEN",)"
            R"("rMultiple":null,"holdingHigh":null,"holdingLow":null,"deviations":[],"tags":[],)"
            R"("notes":"","snapshotDataUrl":null,"openedAtMs":1700000000000,"closedAtMs":null,)"
            R"("updatedAtMs":1700000000001})");
    }
}

TEST(JournalEntryRecord, AFullEntryReadsBackAsWritten) {
    JournalEntryRecord e = json::from_text<JournalEntryRecord>(entry_text()).value();
    e.account_size = 10000.0;
    e.currency = "EUR";
    e.thesis = "range break";
    e.plan_snapshot = Plans::plan("p1");
    // The two legs differ in what they lack: the first has planned numbers and no note, the second
    // has no planned numbers and an empty note. Equality after the round trip needs null kept
    // apart from a number, and an absent note kept apart from an empty one.
    e.executions = {
        {"ex-1", "E1", "ENTRY", "AUTO_FILLED", 100.0, 10.0, 100.5, 10.0, 5, std::nullopt},
        {"ex-2", "M_EXIT", "MANUAL_EXIT", "CONFIRMED", std::nullopt, std::nullopt, 110.0, 4.0, 6, ""}};
    e.entry_price = 100.5;
    e.realized_pnl = -0.125;
    e.r_multiple = 2.0;
    e.deviations = {"SIZE_MISMATCH"};
    // The second tag is given as raw UTF-8 bytes, two characters of three bytes each, so that text
    // outside ASCII goes through the writer and both readers.
    e.tags = {"swing", "\xe7\xa7\x91\xe6\x8a\x80"};
    e.snapshot_data_url = "data:image/png;base64,AAAA";
    e.closed_at_ms = 1'700'000'100'000;
    const std::string text = json::to_text(e);
    EXPECT_EQ(json::from_text<JournalEntryRecord>(text).value(), e);
    EXPECT_EQ(json::from_value<JournalEntryRecord>(*json::parse(text)).value(), e);
    // The leg without a note leaves the key out, the one with an empty note keeps it.
    EXPECT_THAT(text, HasSubstr(R"("actualQty":10.0,"atMs":5},)"));
    // The brace right after the note shows that it is the last member of a leg. The quantity 4 is
    // written as 4.0, since doubles keep their fraction in the text.
    EXPECT_THAT(text, HasSubstr(R"("actualQty":4.0,"atMs":6,"note":""})"));
}

TEST(JournalEntryRecord, LegsReadAndWriteTheirOptionalMembers) {
    // The cases cover a note that is absent, null and empty, then whole and fractional prices next
    // to a null quantity and an unknown key, which must be skipped together with its array.
    const std::vector<std::string> cases = {
        std::string(kLeg) + "}",
        std::string(kLeg) + R"(,"note":null})",
        std::string(kLeg) + R"(,"note":""})",
        std::string(kLeg) + R"(,"plannedPrice":1,"plannedQty":null,"actualPrice":1.5,"extra":[1]})",
    };
    // Builds the text from the leg as it was read, which ties writing to reading. The literals 1.0
    // and 1.5 are the prices of the last case; in the other three both prices are absent and come
    // out as null.
    const auto expected = [](const JournalExecutionLeg& leg) {
        std::string out =
            R"({"id":"ex-1","legId":"E1","role":"ENTRY","status":"AUTO_FILLED","plannedPrice":)";
        out += leg.planned_price ? "1.0" : "null";
        out += R"(,"plannedQty":null,"actualPrice":)";
        out += leg.actual_price ? "1.5" : "null";
        out += R"(,"actualQty":2.0,"atMs":5)";
        // The note goes in without escaping, which holds because the one note text among the cases
        // is empty.
        if (leg.note)
            out += R"(,"note":")" + *leg.note + "\"";
        return out + "}";
    };
    for (const std::string& leg : cases) {
        SCOPED_TRACE(leg);
        // The function reads a list, so the single leg is wrapped in brackets, and the text
        // written back is expected in brackets too.
        const auto legs = journal_legs_from_text("[" + leg + "]");
        ASSERT_TRUE(legs) << legs.error().to_string();
        ASSERT_EQ(legs->size(), 1u);
        EXPECT_EQ(legs->front().actual_qty, 2.0);
        EXPECT_EQ(journal_legs_text(*legs).value(), "[" + expected(legs->front()) + "]");
    }
    // A default-made list is written as an empty array, not as null or as empty text.
    EXPECT_EQ(journal_legs_text({}).value(), "[]");
    EXPECT_EQ(journal_texts_text({"a", "b"}).value(), R"(["a","b"])");
}

TEST(JournalEntryRecord, WhatDoesNotReadFailsTheWholeEntry) {
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // Swaps the 13 digits of openedAtMs for `value`. The search cannot hit updatedAtMs, whose last
    // digit is 1. With "1.5" the member becomes "openedAtMs":1.5. The lambda returns a copy,
    // although replace() gives a reference to the local text.
    const auto with_opened = [](const char* value) {
        std::string text = entry_text();
        return text.replace(text.find("1700000000000"), 13, value);
    };
    // Even a leg whose status is SKIPPED needs its actual quantity.
    const std::string leg_without_qty =
        R"({"id":"ex-1","legId":"E1","role":"ENTRY","status":"SKIPPED","atMs":5})";
    // The messages are fragments, matched without the position that may follow them. Two rules
    // show up here: a key with a default may be left out but may not be null, and a time takes no
    // floating point form, so 2.0 is refused although it is a whole number.
    const std::vector<Case> cases = {
        {"currency null", entry_text(R"(,"currency":null)"), "invalid type: null, expected a string"},
        {"thesis null", entry_text(R"(,"thesis":null)"), "invalid type: null, expected a string"},
        {"tags missing",
         R"({"id":"j1","planId":"p1","symbol":"S","timeframe":"1h","side":"LONG","planName":"n",)"
         R"("outcome":"OPEN","notes":"","openedAtMs":1,"updatedAtMs":1})",
         "missing field `tags`"},
        {"opened at 1.5", with_opened("1.5"), "invalid type: floating point `1.5`"},
        {"opened at 2.0", with_opened("2.0"), "invalid type: floating point `2.0`"},
        {"opened twice", entry_text(R"(,"openedAtMs":2)"), "duplicate field `openedAtMs`"},
        {"a leg without its quantity", entry_text(R"(,"executions":[)" + leg_without_qty + "]"),
         "missing field `actualQty`"},
        {"a snapshot that is no plan", entry_text(R"(,"planSnapshot":{"id":"p1"})"), "missing field"},
        {"an entry as an array", R"(["j1"])", "expected struct JournalEntryRecord"},
        {"a tag that is a number", entry_text().replace(entry_text().find("\"tags\":[]"), 9, "\"tags\":[1]"),
         "invalid type: integer `1`, expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = json::from_text<JournalEntryRecord>(c.text);
        ASSERT_FALSE(read);
        EXPECT_THAT(read.error().to_string(), HasSubstr(c.message));
        // A parsed argument holds no repeated key: the rest fail from it the same way.
        if (std::string_view(c.what) != "opened twice") {
            // Here the failure alone is checked, not its message.
            EXPECT_FALSE(json::from_value<JournalEntryRecord>(json::parse(c.text).value_or(json::Value())));
        }
    }
}

TEST(JournalEntryRecord, KeysOutsideTheRecordAreIgnoredAndNotWrittenBack) {
    // The unknown key stands before the currency and holds an object with an array inside, so the
    // reader has to step over the whole nested value to reach the member behind it.
    const auto read =
        json::from_text<JournalEntryRecord>(entry_text(R"(,"colour":{"r":[1,2]},"currency":"")"));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->currency, ""); // the store, not the reader, makes a blank currency "USD"
    EXPECT_THAT(json::to_text(*read), ::testing::Not(HasSubstr("colour")));
}

} // namespace
} // namespace kx_storage::testing
