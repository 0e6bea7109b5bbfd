// What the drawings store does with the stored texts themselves: members this model does not know
// survive an update, unreadable rows are skipped with one warning line and can still be deleted,
// and ids from outside never change the statements.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "diag_capture.hpp"
#include "drawings_fixture.hpp"
#include "kx_model/drawing_value_form.hpp"

namespace kx_storage::testing {
namespace {

using kx_model::DrawingKind;
using kx_model::DrawingObject;
using kx_model::FibLevel;

DrawingObject fib(std::uint64_t revision, std::vector<FibLevel> levels) {
    DrawingObject d;
    d.id = "fib";
    d.symbol_id = kx_model::SymbolId::from_str("CN:SSE:600519").value();
    d.kind = DrawingKind::Fib;
    d.anchors = {{1000, 10.0, {}}, {2000, 12.0, {}}};
    d.style.color = "#f59e0b";
    d.style.line_width = 1.0f;
    d.style.fib = kx_model::FibStyle{};
    d.style.fib->levels = std::move(levels);
    d.name = "swing";
    d.revision = revision;
    return d;
}

TEST_F(DrawingsStoreTest, UnknownStoredMembersSurviveAnUpdate) {
    const FibLevel a{"a", 0.5, true, {}, {}};
    const FibLevel b{"b", 0.618, true, {}, {}};
    ASSERT_TRUE(save(fib(1, {a, b})));
    // A newer model stored members this one does not know: inside the style, at the top, on the
    // level "b", and some as null.
    const std::string stored = payload("fib");
    std::string edited = stored;
    const auto replace = [&](std::string_view from, std::string_view to) {
        const auto at = edited.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        edited.replace(at, from.size(), to);
    };
    replace(R"("color":"#f59e0b")", R"("color":"#f59e0b","glow":{"radius":[1,2]},"halo":null)");
    replace(R"({"enabled":true,"key":"b")", R"({"enabled":true,"fade":0.25,"gone":null,"key":"b")");
    replace(R"("anchors")", R"("aFuture":true,"anchors")");
    raw().exec("UPDATE drawings SET payload_json = '" + edited + "'");
    // The stored drawing still reads as before.
    auto loaded = drawings().load_drawings(sym("CN:SSE:600519"));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->front(), fib(1, {a, b}));

    // The update moves "b" first, drops "a" and the name: "b" keeps its unknown member, the
    // unknown style and top-level members stay, the null ones and the left-out name are gone.
    DrawingObject update = fib(2, {b, FibLevel{"c", 1.0, false, {}, {}}});
    update.name.reset();
    ASSERT_TRUE(save(update, 1));
    const std::string text = payload("fib");
    EXPECT_EQ(text.substr(0, 16), R"({"aFuture":true,)");
    EXPECT_NE(text.find(R"("glow":{"radius":[1,2]})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"enabled":true,"fade":0.25,"key":"b","ratio":0.618})"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("halo"), std::string::npos) << text;
    EXPECT_EQ(text.find("gone"), std::string::npos) << text;
    EXPECT_EQ(text.find("swing"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"enabled":false,"key":"c","ratio":1.0})"), std::string::npos) << text;
    // Members stay sorted at every level and the text reads back to the update.
    EXPECT_EQ(kx_model::value_form_text(kx_model::json::parse(text).value()).value(), text);
    EXPECT_EQ(kx_model::json::from_text<DrawingObject>(text), update);
}

TEST_F(DrawingsStoreTest, UnkeyedListElementsMatchByPosition) {
    DrawingObject d = fib(1, {});
    d.anchors = {{1000, 10.0, {}}, {2000, 12.0, {}}};
    ASSERT_TRUE(save(d));
    std::string edited = payload("fib");
    const std::string second = R"({"price":12.0,"utcMs":2000})";
    edited.replace(edited.find(second), second.size(), R"({"pin":"x","price":12.0,"utcMs":2000})");
    raw().exec("UPDATE drawings SET payload_json = '" + edited + "'");

    // Same length: the second anchor keeps its member.
    d.revision = 2;
    d.anchors[1].price = 13.0;
    ASSERT_TRUE(save(d));
    EXPECT_NE(payload("fib").find(R"({"pin":"x","price":13.0,"utcMs":2000})"), std::string::npos)
        << payload("fib");
    // The new list may be longer: position still pairs it with the stored list, which the model
    // reads at its full length.
    d.revision = 3;
    d.anchors.push_back({3000, 14.0, {}});
    ASSERT_TRUE(save(d));
    EXPECT_NE(payload("fib").find(R"({"pin":"x","price":13.0,"utcMs":2000},{"price":14.0,"utcMs":3000})"),
              std::string::npos)
        << payload("fib");
    // A null unknown member is not carried over.
    std::string nulled = payload("fib");
    nulled.replace(nulled.find(R"("pin":"x")"), 9, R"("pin":null)");
    raw().exec("UPDATE drawings SET payload_json = '" + nulled + "'");
    d.revision = 4;
    ASSERT_TRUE(save(d));
    EXPECT_EQ(payload("fib").find("pin"), std::string::npos) << payload("fib");
}

TEST_F(DrawingsStoreTest, CorruptRowsAreSkippedRefuseWritesAndCanBeDeleted) {
    ASSERT_TRUE(save(drawing("good-1")));
    ASSERT_TRUE(save(drawing("bad", 4)));
    ASSERT_TRUE(save(drawing("good-2")));
    ASSERT_TRUE(save(drawing("unreadable")));
    raw().exec("UPDATE drawings SET payload_json = '{not json' WHERE id = 'bad'");
    const std::string unreadable = R"({"id":"unreadable","kind":"trendline"})";
    raw().exec("UPDATE drawings SET payload_json = '" + unreadable + "' WHERE id = 'unreadable'");
    const auto bad_error = kx_model::json::from_text<DrawingObject>("{not json").error().to_string();
    const auto kind_error = kx_model::json::from_text<DrawingObject>(unreadable).error().to_string();
    ASSERT_TRUE(kind_error.starts_with("unknown variant `trendline`, expected one of `TrendLine`, `Ray`"));

    {
        DiagCapture capture;
        EXPECT_EQ(loaded_ids(), (std::vector<std::string>{"good-1", "good-2"}));
        EXPECT_EQ(capture.lines,
                  (std::vector<std::string>{
                      "[Nuvor] WARN: skipping corrupted drawing row 'bad': " + bad_error,
                      "[Nuvor] WARN: skipping corrupted drawing row 'unreadable': " + kind_error}));
    }

    // Writes that must read the stored text fail; the row stays as it was.
    for (std::uint64_t revision : {4u, 5u}) {
        const auto r = save(drawing("bad", revision));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StorageError::Kind::Serialization);
        EXPECT_EQ(r.error().message(), "serialization error: " + bad_error);
    }
    // Writes that need not read it settle by revision alone.
    EXPECT_EQ(message_of(save(drawing("bad", 3))), "drawing revision conflict: bad");
    EXPECT_EQ(payload("bad"), "{not json");

    EXPECT_EQ(drawings().find_drawing_symbol("bad").value(), std::optional(sym(kAapl)));
    EXPECT_TRUE(drawings().delete_drawing("bad", 4));
    EXPECT_EQ(raw().one("SELECT revision FROM drawing_deletions WHERE id = 'bad'"), "4");
    EXPECT_TRUE(save(drawing("bad", 5), std::nullopt, true));
    EXPECT_EQ(loaded_ids(), (std::vector<std::string>{"good-1", "good-2", "bad"}));
}

TEST_F(DrawingsStoreTest, HostileIdsFindNothingAndLeaveTheTablesIntact) {
    ASSERT_TRUE(save(drawing("keep")));
    const std::string hostile[] = {
        "x'); DROP TABLE drawings; --", "' OR '1'='1", "\" OR 1=1 --", "keep' --", "%", "*",
    };
    for (const std::string& id : hostile) {
        EXPECT_TRUE(drawings().delete_drawing(id, std::nullopt)) << id;
        EXPECT_EQ(message_of(drawings().delete_drawing(id, 1)), "drawing revision conflict: " + id);
        EXPECT_EQ(drawings().find_drawing_symbol(id).value(), std::nullopt) << id;
        EXPECT_TRUE(drawings().reorder_drawings(sym(kAapl), {id, id})) << id;
    }
    EXPECT_EQ(raw().rows("SELECT id, z_order FROM drawings"), std::vector<std::string>{"keep|0"});
    EXPECT_EQ(count("drawing_deletions"), "0");

    // Such a text is a valid id (no colon) and is stored and found as given.
    ASSERT_TRUE(save(drawing(hostile[0])));
    EXPECT_EQ(drawings().find_drawing_symbol(hostile[0]).value(), std::optional(sym(kAapl)));
    EXPECT_EQ(loaded_ids(), (std::vector<std::string>{"keep", hostile[0]}));
    EXPECT_EQ(count("drawings"), "2");
}

} // namespace
} // namespace kx_storage::testing
