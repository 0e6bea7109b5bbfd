// The drawings of a symbol as the JSON array the list command replies with: written while the rows
// are read, it must be the canonical text of every drawing that reads, in store order, to the byte.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "drawings_fixture.hpp"
#include "kx_model/diagnostics.hpp"

namespace kx_storage::testing {
namespace {

using kx_model::DrawingObject;
namespace json = kx_model::json;

// The golden canonical texts of the drawing model, by file name; each one is a drawing of AAPL.
std::vector<std::string> canonical_goldens() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(std::string(NUVOR_TESTDATA_DIR) + "/drawings")) {
        if (e.path().filename().string().ends_with(".canonical.json"))
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
            s.pop_back();
        texts.push_back(std::move(s));
    }
    return texts;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& t : texts) {
        if (out.size() > 1)
            out += ',';
        out += t;
    }
    return out + "]";
}

class DrawingsJsonTest : public DrawingsStoreTest {
protected:
    std::string listed(const char* symbol = kAapl) {
        auto text = drawings().load_drawings_json(sym(symbol));
        EXPECT_TRUE(text) << text.error().message();
        return text ? *text : std::string();
    }
    std::string encoded_list(const char* symbol = kAapl) {
        auto loaded = drawings().load_drawings(sym(symbol));
        EXPECT_TRUE(loaded) << loaded.error().message();
        return loaded ? json::to_text(*loaded) : std::string();
    }
};

TEST_F(DrawingsJsonTest, TheArrayIsTheCanonicalTextOfEveryDrawingInStoreOrder) {
    const std::vector<std::string> goldens = canonical_goldens();
    ASSERT_GE(goldens.size(), 8u);
    std::vector<DrawingObject> all;
    for (const auto& text : goldens) {
        auto d = json::from_text<DrawingObject>(text);
        ASSERT_TRUE(d) << d.error().to_string();
        all.push_back(std::move(*d));
    }
    ASSERT_TRUE(drawings().upsert_drawings_batch(all));
    // Stored in the store's own form (keys sorted, widened floats), listed in the canonical one.
    EXPECT_NE(payload(all.front().id), goldens.front());
    EXPECT_EQ(listed(), joined(goldens));
    EXPECT_EQ(listed(), encoded_list());

    // Store order, not insertion order: reversed, the array follows.
    std::vector<std::string> ids;
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        ids.push_back(it->id);
    ASSERT_TRUE(drawings().reorder_drawings(sym(kAapl), ids));
    EXPECT_EQ(listed(), joined({goldens.rbegin(), goldens.rend()}));

    // Another symbol, or none stored: an empty array.
    EXPECT_EQ(listed(kMsft), "[]");
    EXPECT_EQ(encoded_list(kMsft), "[]");
}

TEST_F(DrawingsJsonTest, UnknownMembersAndUnreadableRowsAreHandledAsTheListIs) {
    DrawingObject named = drawing("named");
    named.name = "quote \" back\\slash \t tab \u00e9 \u4e2d";
    named.style.line_width = 0.1f;
    named.adj_baseline = 0.3;
    ASSERT_TRUE(save(named));
    ASSERT_TRUE(save(drawing("bad")));
    ASSERT_TRUE(save(drawing("plain")));
    // A newer model's member is kept in the stored text but is not the drawing's.
    std::string edited = payload("named");
    edited.insert(1, R"("aFuture":{"x":[1,2]},)");
    raw().exec("UPDATE drawings SET payload_json = '" + edited + "' WHERE id = 'named'");
    raw().exec("UPDATE drawings SET payload_json = '{\"id\":\"bad\"}' WHERE id = 'bad'");

    std::vector<std::string> from_json;
    std::vector<std::string> from_list;
    std::string text;
    std::string expected;
    {
        kx_model::set_diag_capture([&](std::string_view line) { from_json.emplace_back(line); });
        text = listed();
        kx_model::set_diag_capture([&](std::string_view line) { from_list.emplace_back(line); });
        expected = encoded_list();
        kx_model::set_diag_capture({});
    }
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text, "[" + json::to_text(named) + "," + json::to_text(drawing("plain")) + "]");
    EXPECT_EQ(text.find("aFuture"), std::string::npos);
    ASSERT_EQ(from_json.size(), 1u);
    EXPECT_EQ(from_json, from_list);
    EXPECT_NE(from_json.front().find("skipping corrupted drawing row 'bad'"), std::string::npos);
}

} // namespace
} // namespace kx_storage::testing
