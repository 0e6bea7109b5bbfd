// The indicator template commands through the dispatcher over a real database file: the hub's
// checks and replies reach the interface unchanged, and the list shows the newest first.

#include <gtest/gtest.h>

#include "golden_support.hpp"
#include "settings_support.hpp"

namespace nuvor_desktop {
namespace {

namespace json = kx_model::json;
using settingstest::text_of;

class IndicatorTemplateCommands : public ::testing::Test {
protected:
    settingstest::SettingsHarness h;

    void SetUp() override { h.open({}); }

    IpcReply save(std::string_view id, std::string_view name, std::string_view payload) {
        json::Object args;
        args.emplace_back("id", json::Value(std::string(id)));
        args.emplace_back("name", json::Value(std::string(name)));
        args.emplace_back("payloadJson", json::Value(std::string(payload)));
        return h.call("save_indicator_template", json::to_text(json::Value(std::move(args))));
    }
    std::string listed() {
        const IpcReply reply = h.call("list_indicator_templates", "{}");
        EXPECT_TRUE(reply.ok) << reply.body;
        return reply.body;
    }
};

TEST_F(IndicatorTemplateCommands, SaveRepliesWithTheHubsRecordAndThePayloadByteForByte) {
    // Blanks, key order and number forms of the payload are the interface's: kept as sent.
    const std::string payload =
        R"([ {"params":{"period":20.0,"source":"close"}, "kind":"SMA","instanceId":"a"},{"kind":"EMA"} ])";
    const IpcReply reply = save("  tpl-1 ", "\tTrend set ", payload);
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(reply.body, json::to_text(kx_storage::IndicatorTemplateRecord{"tpl-1", "Trend set", payload,
                                                                            h.clock->now_utc_ms()}));
    EXPECT_EQ(listed(), "[" + reply.body + "]");
    // An empty list is a template without items.
    EXPECT_TRUE(save("empty", "Nothing", "[]").ok);
    // A clock before the epoch stamps 0.
    h.clock->set_utc_ms(-5000);
    const IpcReply early = save("early", "Early", "[]");
    ASSERT_TRUE(early.ok) << early.body;
    EXPECT_EQ(json::to_text(*json::parse(early.body)->find("updatedAtMs")), "0");
}

TEST_F(IndicatorTemplateCommands, RefusalsInTheOrderTheHubTestsAndNothingStored) {
    struct Case {
        const char* id;
        const char* name;
        const char* payload;
        const char* reason;
    };
    const Case cases[] = {
        {" ", "Name", "[]", "indicator template id and name must be non-empty"},
        {"id", "  ", "not json", "indicator template id and name must be non-empty"},
        {"id", "Name", "[1,", nullptr}, // the reader's own message
        {"id", "Name", R"({"kind":"SMA"})", "indicator template payload must be a JSON array"},
        {"id", "Name", R"([{"kind":"SMA"},3])", "template item #1 must be an object"},
        {"id", "Name", R"([{"params":{}}])", "template item #0 missing 'kind'"},
        {"id", "Name", R"([{"kind":"SMA"},{"kind":"NOPE","params":[]}])", nullptr},
        {"id", "Name", R"([{"kind":"SMA","params":[]}])", "template item #0 'params' must be an object"},
    };
    for (const auto& c : cases) {
        const IpcReply reply = save(c.id, c.name, c.payload);
        ASSERT_FALSE(reply.ok) << c.payload;
        const std::string text = text_of(reply);
        if (c.reason) {
            EXPECT_EQ(text, std::string("invalid provider configuration: ") + c.reason) << c.payload;
        } else if (std::string_view(c.payload) == "[1,") {
            EXPECT_TRUE(text.starts_with("invalid provider configuration: invalid template payload json: "))
                << text;
        } else {
            // The kind is read before its params are looked at.
            EXPECT_TRUE(text.starts_with("invalid provider configuration: template item #1 invalid kind: "))
                << text;
        }
    }
    EXPECT_EQ(listed(), "[]");
    EXPECT_EQ(h.call("save_indicator_template", R"({"id":"a","name":"b"})"),
              IpcReply::reject("command save_indicator_template missing required key payloadJson"));
}

TEST_F(IndicatorTemplateCommands, ListIsNewestFirstAndASecondSaveReplacesTheFirst) {
    ASSERT_TRUE(save("a", "First", R"([{"kind":"SMA"}])").ok);
    h.clock->advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(save("b", "Second", R"([{"kind":"RSI"}])").ok);
    h.clock->advance(std::chrono::milliseconds(10));
    const IpcReply again = save("a", "First again", R"([{"kind":"EMA"}])");
    ASSERT_TRUE(again.ok);

    const json::Value list = *json::parse(listed());
    ASSERT_EQ(list.as_array().size(), 2u);
    EXPECT_EQ(json::to_text(list.as_array()[0]), again.body);
    EXPECT_EQ(json::to_text(*list.as_array()[1].find("id")), R"("b")");

    EXPECT_EQ(h.call("delete_indicator_template", R"({"id":"a"})"), IpcReply::json("null"));
    EXPECT_EQ(h.call("delete_indicator_template", R"({"id":"never"})"), IpcReply::json("null"));
    EXPECT_EQ(json::parse(listed())->as_array().size(), 1u);
    EXPECT_TRUE(h.platform.events().empty());
}

TEST_F(IndicatorTemplateCommands, StoreFailuresRejectWithTheLocalStorageText) {
    h.run_sql("DROP TABLE indicator_templates;");
    const IpcReply cases[] = {
        h.call("list_indicator_templates", "{}"),
        save("a", "A", "[]"),
        h.call("delete_indicator_template", R"({"id":"a"})"),
    };
    for (const IpcReply& reply : cases) {
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(text_of(reply).starts_with("local storage error: ")) << reply.body;
        EXPECT_NE(text_of(reply).find("no such table: indicator_templates"), std::string::npos) << reply.body;
    }
}

// The list as the interface reads it: two templates of instances the chart keeps, newest first.
TEST_F(IndicatorTemplateCommands, GoldenTemplateList) {
    ASSERT_TRUE(save("momentum", "Momentum",
                     R"([{"instanceId":"rsi-1","kind":"RSI","visible":true,"params":{"period":14}}])")
                    .ok);
    h.clock->advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(save("trend", "Trend",
                     R"([{"instanceId":"sma-1","kind":"SMA","visible":true,"params":{"period":20}},)"
                     R"({"instanceId":"ema-1","kind":"EMA","visible":false,"params":{"period":50}}])")
                    .ok);
    goldentest::expect_golden("replies/indicator_templates.json", listed());
}

} // namespace
} // namespace nuvor_desktop
