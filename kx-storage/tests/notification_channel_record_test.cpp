// The JSON form of a push channel, as the channel commands and push delivery read and write it.

#include <string>

#include <gtest/gtest.h>

#include "kx_storage/channel_store.hpp"

namespace kx_storage {
namespace {

namespace json = kx_model::json;

// Turns both results into text, so a case that reads although it should fail shows up as a plain
// mismatch against its message, without asking a success for its error.
template <class T>
std::string outcome(const json::Result<T>& r) {
    return r ? std::string("read") : r.error().to_string();
}

TEST(NotificationChannelRecordJson, WritesTheSixMembersInOrderAndReadsThemBack) {
    // The configuration is a text that happens to hold JSON. The spaces at both ends show that it
    // is kept as given: it is neither parsed nor trimmed, and its quotes are escaped on writing.
    const NotificationChannelRecord record{
        "ch-1", "WEBHOOK", "Desk", true, R"( {"url":"https://x.test/h"} )", 1700000000123};
    const std::string text = json::to_text(record);
    EXPECT_EQ(text, R"({"id":"ch-1","kind":"WEBHOOK","name":"Desk","enabled":true,)"
                    R"("configJson":" {\"url\":\"https://x.test/h\"} ","updatedAtMs":1700000000123})");
    EXPECT_EQ(json::from_text<NotificationChannelRecord>(text), record);
    // Other members are skipped.
    EXPECT_EQ(json::from_text<NotificationChannelRecord>(
                  R"({"extra":[1,{"a":2}],"id":"ch-1","kind":"WEBHOOK","name":"Desk","enabled":true,)"
                  R"("configJson":" {\"url\":\"https://x.test/h\"} ","updatedAtMs":1700000000123})"),
              record);
}

TEST(NotificationChannelRecordJson, EveryMemberIsRequiredAndTyped) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The columns tell where reading stopped. A missing member is noticed at the closing brace:
    // the first text is 68 characters long, and the message says column 68. A wrong scalar is
    // reported at its last character, such as column 50 for "yes". An object in place of a text is
    // reported one character before its brace, at column 63. A fraction is refused for the time
    // because it has to be an i64.
    const Case cases[] = {
        {R"({"id":"a","kind":"BARK","name":"n","enabled":true,"configJson":"{}"})",
         "missing field `updatedAtMs` at line 1 column 68"},
        {R"({"id":"a","kind":"BARK","name":"n","configJson":"{}","updatedAtMs":1})",
         "missing field `enabled` at line 1 column 69"},
        {R"({"id":"a","kind":"BARK","name":"n","enabled":"yes","configJson":"{}","updatedAtMs":1})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 50"},
        {R"({"id":"a","kind":"BARK","name":"n","enabled":true,"configJson":{},"updatedAtMs":1})",
         "invalid type: map, expected a string at line 1 column 63"},
        {R"({"id":"a","kind":"BARK","name":"n","enabled":true,"configJson":"{}","updatedAtMs":1.5})",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 85"},
        {R"("ch-1")",
         "invalid type: string \"ch-1\", expected struct NotificationChannelRecord at line 1 column 6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(json::from_text<NotificationChannelRecord>(c.text)), c.message) << c.text;
    }
}

} // namespace
} // namespace kx_storage
