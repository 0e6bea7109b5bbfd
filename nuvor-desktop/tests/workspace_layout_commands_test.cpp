// GCC 12 reports members of the tl::expected that a broadcast receiver's try_recv returns as
// maybe used uninitialised where they are not; the warning is a false positive here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The workspace layout commands through the dispatcher over a real database file: at most one
// layout is active and it lists first, a refused save or activation changes nothing, a save
// answers the layout as sent, and nothing is ever announced.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drawing_support.hpp"
#include "kx_model/workspace.hpp"

namespace nuvor_desktop::workspace_layout_commands_test {
namespace {

namespace json = kx_model::json;
using kx_model::WorkspaceLayoutRecord;
using settingstest::text_of;
using settingstest::wall_ms;

const IpcReply kNull = IpcReply::json("null");

std::string layout_json(std::string_view id, bool active, std::int64_t updated_at_ms,
                        std::string_view payload = R"({"tabs":[]})") {
    return json::to_text(WorkspaceLayoutRecord{std::string(id), "Layout " + std::string(id), active,
                                               std::string(payload), updated_at_ms});
}

class WorkspaceLayoutCommands : public ::testing::Test {
protected:
    drawingtest::DrawingHarness h;

    void SetUp() override { h.open_with_receivers(); }

    IpcReply save(const std::string& layout) {
        return h.call("save_workspace_layout", R"({"layout":)" + layout + "}");
    }
    IpcReply activate(std::string_view id) {
        return h.call("set_active_workspace_layout", fmt::format(R"({{"layoutId":"{}"}})", id));
    }
    IpcReply remove(std::string_view id) {
        return h.call("delete_workspace_layout", fmt::format(R"({{"layoutId":"{}"}})", id));
    }
    std::vector<WorkspaceLayoutRecord> listed() {
        const IpcReply reply = h.call("list_workspace_layouts", "{}");
        EXPECT_TRUE(reply.ok) << reply.body;
        return json::from_text<std::vector<WorkspaceLayoutRecord>>(reply.body)
            .value_or(std::vector<WorkspaceLayoutRecord>{});
    }
    // Each listed layout as "id" or "id*" for the active one, in list order.
    std::vector<std::string> order() {
        std::vector<std::string> out;
        for (const auto& l : listed())
            out.push_back(l.id + (l.is_active ? "*" : ""));
        return out;
    }

    void TearDown() override {
        // Layouts announce nothing, on the sync bus or to the windows.
        EXPECT_TRUE(h.take_events().empty());
        EXPECT_TRUE(h.platform.events().empty());
    }
};

TEST_F(WorkspaceLayoutCommands, AtMostOneLayoutIsActiveAndItListsFirst) {
    // An empty store lists nothing: no default layout.
    EXPECT_EQ(h.call("list_workspace_layouts", "{}"), IpcReply::json("[]"));

    ASSERT_TRUE(save(layout_json("a", true, 3000)).ok);
    ASSERT_TRUE(save(layout_json("b", true, 1000)).ok);
    ASSERT_TRUE(save(layout_json("c", false, 2000)).ok);
    // The second active save took the flag; the rest newest first.
    EXPECT_EQ(order(), (std::vector<std::string>{"b*", "a", "c"}));

    // Activation moves the flag and renews the layout's time.
    const std::int64_t before = wall_ms();
    EXPECT_EQ(activate("c"), kNull);
    const auto after_activation = listed();
    ASSERT_EQ(after_activation.size(), 3u);
    EXPECT_EQ(after_activation[0].id, "c");
    EXPECT_TRUE(after_activation[0].is_active);
    EXPECT_GE(after_activation[0].updated_at_ms, before);
    EXPECT_EQ(order(), (std::vector<std::string>{"c*", "a", "b"}));

    // An unknown id is refused and the active layout stays; ids are matched as given.
    EXPECT_EQ(activate("nope"),
              IpcReply::reject("invalid storage input: workspace layout 'nope' does not exist"));
    EXPECT_EQ(activate(" c "),
              IpcReply::reject("invalid storage input: workspace layout ' c ' does not exist"));
    EXPECT_EQ(order(), (std::vector<std::string>{"c*", "a", "b"}));

    // Saved again as inactive, it stops being active and nothing takes its place.
    ASSERT_TRUE(save(layout_json("c", false, 500)).ok);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "c"}));

    // Deleting the active layout leaves none active; an unknown id deletes nothing and succeeds.
    EXPECT_EQ(activate("b"), kNull);
    EXPECT_EQ(remove("b"), kNull);
    EXPECT_EQ(remove("never"), kNull);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(WorkspaceLayoutCommands, ASaveRepliesTheLayoutAsSentAndKeepsThePayloadByteForByte) {
    // Blanks and key order of the document are the interface's.
    const std::string payload = R"({ "tabs" : [ {"z":1, "a":2.50} ], "v":1 })";
    const std::string sent = json::to_text(WorkspaceLayoutRecord{" padded ", " Name ", false, payload, 0});
    const std::int64_t before = wall_ms();
    EXPECT_EQ(save(sent), IpcReply::json(sent));
    const std::int64_t after = wall_ms();
    const auto layouts = listed();
    ASSERT_EQ(layouts.size(), 1u);
    EXPECT_EQ(layouts[0].id, "padded");
    EXPECT_EQ(layouts[0].name, "Name");
    EXPECT_EQ(layouts[0].payload_json, payload);
    EXPECT_GE(layouts[0].updated_at_ms, before);
    EXPECT_LE(layouts[0].updated_at_ms, after);
}

TEST_F(WorkspaceLayoutCommands, ARefusedSaveStoresNothingAndKeepsTheActiveLayout) {
    ASSERT_TRUE(save(layout_json("keep", true, 1000)).ok);
    struct Case {
        std::string layout;
        std::string refusal; // a prefix of the text
    };
    const Case cases[] = {
        {layout_json("x", true, 1, "[1,2]"),
         "invalid storage input: workspace layout payload must be a JSON object"},
        {layout_json("x", true, 1, "42"),
         "invalid storage input: workspace layout payload must be a JSON object"},
        {layout_json("x", true, 1, "{not json"), "serialization error: "},
        {layout_json(" ", true, 1), "invalid storage input: workspace layout id and name must be non-empty"},
        {json::to_text(WorkspaceLayoutRecord{"x", "\t", true, "{}", 1}),
         "invalid storage input: workspace layout id and name must be non-empty"},
        // A record missing a member is refused as an argument.
        {R"({"id":"x","name":"X","isActive":true,"updatedAtMs":1})",
         "invalid args `layout` for command `save_workspace_layout`: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        const IpcReply reply = save(c.layout);
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(text_of(reply).starts_with(c.refusal)) << reply.body;
    }
    EXPECT_EQ(order(), std::vector<std::string>{"keep*"});
    EXPECT_EQ(h.call("set_active_workspace_layout", "{}"),
              IpcReply::reject("command set_active_workspace_layout missing required key layoutId"));
}

TEST_F(WorkspaceLayoutCommands, StoreFailuresRejectWithTheStorageText) {
    h.run_sql("DROP TABLE workspace_layouts;");
    const IpcReply replies[] = {h.call("list_workspace_layouts", "{}"), save(layout_json("a", false, 1)),
                                activate("a"), remove("a")};
    for (const IpcReply& reply : replies) {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(text_of(reply), "sqlite error: no such table: workspace_layouts") << reply.body;
    }
}

} // namespace
} // namespace nuvor_desktop::workspace_layout_commands_test
