// GCC 12 reports members of the tl::expected that a broadcast receiver's try_recv returns as
// maybe used uninitialised where they are not; the warning is a false positive here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The drawing commands through the dispatcher over a real database file: the store's revision
// rules reach the interface as conflict texts, every stored change is announced once per symbol
// (and only a stored one), the announcements follow the store's order, a stored drawing drops its
// window's previews, and a deletion prunes the images no drawing names once they are old enough.

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "drawing_support.hpp"
#include "golden_support.hpp"

namespace nuvor_desktop::drawing_commands_test {
namespace {

namespace json = kx_model::json;
using drawingtest::canonical;
using drawingtest::drawing_json;
using settingstest::text_of;

// Sends drawing commands as JSON text and checks three things after each: the reply, the events
// waiting in the sync-bus subscriber, and what a later list command returns. Taking commits,
// symbols or events empties the queue it reads, so a test drains what its setup published before
// it checks a new step. Steps inside one test build on the same stored drawings and can't be
// reordered freely. Expected texts go through the model's own serializer or are spelled out in
// full, so field order and absent fields count too.
constexpr const char* kAapl = "US:NASDAQ:AAPL";
constexpr const char* kMsft = "US:NASDAQ:MSFT";

// GoogleTest builds a new fixture for each test, so stored drawings, previews and queued events
// don't carry over from one test to the next.
class DrawingCommands : public ::testing::Test {
protected:
    drawingtest::DrawingHarness h;

    void SetUp() override { h.open_with_receivers(); }

    // `extra` is pasted in right after the drawing, so it must be empty or begin with a comma:
    // `,"restore":true` gives `{"drawing":{…},"restore":true}`. `window` is the calling window
    // only; the source window that gets announced has to be passed inside `extra` as
    // `sourceWindowId`.
    IpcReply upsert(const std::string& drawing, std::string_view extra = "", std::string window = "main") {
        return h.call_from(std::move(window), "upsert_drawing",
                           fmt::format(R"({{"drawing":{}{}}})", drawing, extra));
    }
    // Keeps the order of the reply, which the reorder and concurrency tests rely on. Without an
    // argument it sees AAPL drawings only.
    std::vector<std::string> listed_ids(const char* symbol = kAapl) {
        const IpcReply reply = h.call("list_drawings", fmt::format(R"({{"symbolId":"{}"}})", symbol));
        EXPECT_TRUE(reply.ok) << reply.body;
        std::vector<std::string> ids;
        const auto drawings = json::from_text<std::vector<kx_model::DrawingObject>>(reply.body);
        EXPECT_TRUE(drawings) << reply.body;
        // A reply that doesn't parse has already failed the expectation above; the fallback to an
        // empty list lets the test go on without reading a missing value.
        for (const auto& d : drawings.value_or(std::vector<kx_model::DrawingObject>{}))
            ids.push_back(d.id);
        return ids;
    }
    // The "Upsert" commit of `drawing` from `window`.
    static std::string upsert_commit(const std::string& drawing, const std::string& window = "main") {
        // Matches the "<window>|<symbol>|<action JSON>" form of take_commits. The symbol is fixed,
        // so this fits AAPL drawings only.
        return window + "|" + kAapl + "|" + R"({"kind":"Upsert","drawing":)" + canonical(drawing) + "}";
    }
};

// The accepted reply of the delete, reorder and preview commands, which return no value.
const IpcReply kNull = IpcReply::json("null");

// `what` is the drawing's id when an upsert or a delete is refused, and the symbol when a clear is
// refused.
std::string conflict(std::string_view what) {
    return fmt::format("drawing revision conflict: {}", what);
}

TEST_F(DrawingCommands, RevisionTableRepliesAndAnnouncements) {
    struct Step {
        const char* what;
        std::string window;
        std::string drawing;
        std::string extra;
        std::string refusal; // empty: accepted, replying the drawing and announcing it once
    };
    // Same id and same revision, different colour: the list at the end can then show which of the
    // two edits was kept.
    const std::string a4 = drawing_json("d", 4, kAapl, "#aa0000");
    const std::string b4 = drawing_json("d", 4, kAapl, "#00bb00");
    // Each step starts from what the accepted steps before it stored. Expecting 5 fails while
    // nothing is stored, and expecting 0 then creates the drawing. Revision 3 may follow 1
    // directly, as the expected 1 matches. Once a4 has raised the stored revision to 4, b4's
    // expected 3 is stale. The last step is refused although 5 is above 4, because a restore needs
    // a deleted drawing.
    const Step steps[] = {
        {"new drawing expecting 5", "main", drawing_json("d", 1), R"(,"expectedRevision":5)", conflict("d")},
        {"new drawing expecting 0", "main", drawing_json("d", 1), R"(,"expectedRevision":0)", ""},
        {"the same revision again", "main", drawing_json("d", 1), "", ""},
        {"and once more, expecting null", "main", drawing_json("d", 1), R"(,"expectedRevision":null)", ""},
        {"revision 3", "main", drawing_json("d", 3), R"(,"expectedRevision":1)", ""},
        {"window A writes 4 over 3", "main", a4, R"(,"expectedRevision":3,"sourceWindowId":"main")", ""},
        {"window B writes 4 over 3", "kx-win-1", b4, R"(,"expectedRevision":3,"sourceWindowId":"kx-win-1")",
         conflict("d")},
        {"a restore of a drawing that exists", "main", drawing_json("d", 5), R"(,"restore":true)",
         conflict("d")},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const IpcReply reply = upsert(s.drawing, s.extra, s.window);
        if (s.refusal.empty()) {
            EXPECT_EQ(reply, IpcReply::json(canonical(s.drawing)));
            // The announcement names the window given as `sourceWindowId`, not the one that made
            // the call, so a step without that field expects an empty window.
            const std::string window = s.extra.find("sourceWindowId") == std::string::npos ? "" : s.window;
            EXPECT_EQ(h.take_commits(), std::vector<std::string>{upsert_commit(s.drawing, window)});
            // Committed symbols arrive on a receiver of their own, so they are drained in every
            // step as well; a leftover would show up in the next one.
            EXPECT_EQ(h.take_symbols(), std::vector<std::string>{kAapl});
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(text_of(reply), s.refusal);
            EXPECT_TRUE(h.take_commits().empty());
            EXPECT_TRUE(h.take_symbols().empty());
        }
    }
    // Window A's edit is the one stored.
    const IpcReply listed = h.call("list_drawings", R"({"symbolId":"US:NASDAQ:AAPL"})");
    // One element: the accepted revisions replaced each other under the same id.
    EXPECT_EQ(listed, IpcReply::json("[" + canonical(a4) + "]"));

    // After a deletion only a restore above the deleted revision brings the drawing back.
    ASSERT_EQ(h.call("delete_drawing", R"({"drawingId":"d"})"), kNull);
    // The window is empty and the action has no `revision`, since the call gave neither a source
    // window nor an expected revision.
    EXPECT_EQ(h.take_commits(),
              std::vector<std::string>{std::string("|") + kAapl + R"(|{"kind":"Delete","drawingId":"d"})"});
    EXPECT_EQ(text_of(upsert(drawing_json("d", 5))), conflict("d"));
    // The drawing was deleted at revision 4, so a restore at 4 is not above it; the restore at 5
    // that follows is.
    EXPECT_EQ(text_of(upsert(drawing_json("d", 4), R"(,"restore":true)")), conflict("d"));
    EXPECT_TRUE(h.take_commits().empty());
    EXPECT_EQ(upsert(drawing_json("d", 5), R"(,"restore":true)"),
              IpcReply::json(canonical(drawing_json("d", 5))));
    EXPECT_EQ(h.take_commits().size(), 1u);
}

TEST_F(DrawingCommands, AStoredDrawingDropsOnlyItsWindowsPreviewsOfIt) {
    // Two panes preview d and one of them also previews e, which separates clearing by drawing
    // from clearing by pane.
    for (const auto& [pane, id] : {std::pair{"p1", "d"}, std::pair{"p2", "d"}, std::pair{"p1", "e"}}) {
        const IpcReply r =
            h.call("publish_drawing_preview",
                   fmt::format(R"({{"sourceWindowId":"main","sourcePaneId":"{}","drawing":{}}})", pane,
                               drawing_json(id, 1)));
        ASSERT_EQ(r, kNull);
    }
    // Put straight into the state under the empty window id, the id an upsert without a source
    // window acts on.
    h.state->drawing_previews.show("", "p9", "d", kx_model::SymbolId::from_str(kAapl).value());
    // Drops the events published so far, so that the count at the end covers the three upserts
    // alone.
    h.take_events();
    // Previews are keyed by pane and drawing id and come out sorted by that pair: p1/e is listed
    // before p2/d although it was published after it.
    const auto previews = [&](const std::string& window) {
        std::vector<std::string> out;
        for (const auto& [key, symbol] : h.state->drawing_previews.at(window))
            out.push_back(key.first + "/" + key.second);
        return out;
    };

    // From another window: every preview stays.
    ASSERT_TRUE(upsert(drawing_json("d", 1), R"(,"sourceWindowId":"kx-win-1")", "kx-win-1").ok);
    EXPECT_EQ(previews("main"), (std::vector<std::string>{"p1/d", "p1/e", "p2/d"}));
    // From the window itself: both panes' previews of d go, e stays, and nobody is told.
    ASSERT_TRUE(upsert(drawing_json("d", 1), R"(,"sourceWindowId":"main")").ok);
    EXPECT_EQ(previews("main"), std::vector<std::string>{"p1/e"});
    // Without a source window: the previews kept under the empty id go; the entry stays.
    ASSERT_TRUE(upsert(drawing_json("d", 1)).ok);
    EXPECT_TRUE(previews("").empty());
    std::vector<std::string> types;
    for (const auto& e : h.take_events())
        types.emplace_back(e.type());
    // One event for each of the three upserts. An event about a dropped preview would make the
    // list longer or change a type.
    EXPECT_EQ(types, std::vector<std::string>(3, "DrawingCommitted"));
}

TEST_F(DrawingCommands, ABatchIsAnnouncedOncePerSymbolAndAConflictStoresNone) {
    // The MSFT drawing sits between the two AAPL ones, so grouping by symbol has to join drawings
    // that are not neighbours in the batch.
    const std::string a1 = drawing_json("a1", 1), m1 = drawing_json("m1", 1, kMsft),
                      a2 = drawing_json("a2", 1);
    const IpcReply reply =
        h.call_from("kx-win-2", "upsert_drawings_batch",
                    fmt::format(R"({{"drawings":[{},{},{}],"sourceWindowId":"kx-win-2"}})", a1, m1, a2));
    // The reply counts drawings, not symbols: three stored, two announcements.
    EXPECT_EQ(reply, IpcReply::json("3"));
    EXPECT_EQ(h.take_commits(),
              (std::vector<std::string>{
                  "kx-win-2|US:NASDAQ:AAPL|" + fmt::format(R"({{"kind":"BatchUpsert","drawings":[{},{}]}})",
                                                           canonical(a1), canonical(a2)),
                  "kx-win-2|US:NASDAQ:MSFT|" +
                      fmt::format(R"({{"kind":"BatchUpsert","drawings":[{}]}})", canonical(m1))}));
    EXPECT_EQ(h.take_symbols(), (std::vector<std::string>{kAapl, kMsft}));

    // An empty batch is accepted with a count of 0 and announces nothing.
    EXPECT_EQ(h.call("upsert_drawings_batch", R"({"drawings":[]})"), IpcReply::json("0"));
    EXPECT_TRUE(h.take_commits().empty());

    // a1 is stored with other content, even at a lower revision: the whole batch is refused.
    const IpcReply refused =
        h.call("upsert_drawings_batch", fmt::format(R"({{"drawings":[{},{}]}})", drawing_json("n1", 1),
                                                    drawing_json("a1", 0, kAapl, "#123456")));
    EXPECT_EQ(text_of(refused), conflict("a1"));
    EXPECT_TRUE(h.take_commits().empty());
    // n1 came first in the refused batch and had no conflict of its own, yet it is absent: the
    // batch is stored whole or not at all. m1 is missing because only AAPL is listed.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a1", "a2"}));
}

TEST_F(DrawingCommands, DeletionsAnnounceTheStoredSymbolOrTheGivenOne) {
    ASSERT_TRUE(upsert(drawing_json("d", 2)).ok);
    // Takes the upsert's own commit away, or the first case would find it in place of an empty
    // list.
    h.take_commits();
    struct Case {
        const char* what;
        std::string args;
        IpcReply reply;
        std::vector<std::string> commits;
    };
    // Left without its closing brace so that each case can add fields before closing it.
    const std::string missing = R"({"drawingId":"nope")";
    // d is stored at revision 2 and must survive until the last case, so the stale revision 1 is
    // tried before the deletion that succeeds. That one passes MSFT, but the announcement carries
    // AAPL, the symbol stored with the drawing. For an unknown id the given symbol is announced if
    // it parses; otherwise the reply is still null and nothing is published.
    const std::vector<Case> cases = {
        {"unknown id, no symbol", missing + "}", kNull, {}},
        {"unknown id with a symbol",
         missing + R"(,"symbolId":"US:NASDAQ:AAPL"})",
         kNull,
         {R"(|US:NASDAQ:AAPL|{"kind":"Delete","drawingId":"nope"})"}},
        {"unknown id with a symbol that does not parse", missing + R"(,"symbolId":"US:NASDAQ"})", kNull, {}},
        {"a stale expected revision",
         R"({"drawingId":"d","expectedRevision":1})",
         IpcReply::reject(conflict("d")),
         {}},
        {"a wrong symbol",
         R"({"drawingId":"d","symbolId":"US:NASDAQ:MSFT","expectedRevision":2})",
         kNull,
         {R"(|US:NASDAQ:AAPL|{"kind":"Delete","drawingId":"d","revision":2})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(h.call("delete_drawing", c.args), c.reply);
        EXPECT_EQ(h.take_commits(), c.commits);
    }
    EXPECT_TRUE(listed_ids().empty());
}

TEST_F(DrawingCommands, ClearAndReorderParseTheSymbolAndAnnounceEvenNoChange) {
    // All three are stored at revision 1, the value the `expectedRevisions` maps below must give
    // for each of them.
    for (const char* id : {"x", "y", "z"})
        ASSERT_TRUE(upsert(drawing_json(id, 1)).ok);
    h.take_commits();

    // A map that lacks one stored drawing names the symbol and deletes nothing.
    EXPECT_EQ(text_of(h.call("clear_symbol_drawings",
                             R"({"symbolId":"US:NASDAQ:AAPL","expectedRevisions":{"x":1,"y":1}})")),
              conflict(kAapl));
    // x and y matched their revisions and still stay: the missing z stops the whole clear.
    EXPECT_EQ(listed_ids().size(), 3u);
    EXPECT_EQ(h.call("reorder_drawings", R"({"symbolId":"US:NASDAQ:AAPL","orderedIds":["z","x","y"]})"),
              kNull);
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"z", "x", "y"}));
    // An empty order is accepted and announced like any other.
    EXPECT_EQ(h.call("reorder_drawings", R"({"symbolId":"US:NASDAQ:AAPL","orderedIds":[]})"), kNull);
    EXPECT_EQ(h.call("clear_symbol_drawings",
                     R"({"symbolId":"US:NASDAQ:AAPL","expectedRevisions":{"x":1,"y":1,"z":1}})"),
              IpcReply::json("3"));
    // Nothing is left to delete, so the count is 0. The clear is announced all the same, without
    // `revisions`, because the call gave no map.
    EXPECT_EQ(h.call("clear_symbol_drawings", R"({"symbolId":"US:NASDAQ:AAPL"})"), IpcReply::json("0"));
    // Four commits for the four accepted calls, in call order; the refused clear left none.
    EXPECT_EQ(
        h.take_commits(),
        (std::vector<std::string>{R"(|US:NASDAQ:AAPL|{"kind":"Reorder","orderedIds":["z","x","y"]})",
                                  R"(|US:NASDAQ:AAPL|{"kind":"Reorder","orderedIds":[]})",
                                  R"(|US:NASDAQ:AAPL|{"kind":"ClearSymbol","revisions":{"x":1,"y":1,"z":1}})",
                                  R"(|US:NASDAQ:AAPL|{"kind":"ClearSymbol"})"}));

    // A symbol that does not parse: the model's text, nothing touched or told.
    const std::string bad = "invalid canonical SymbolId 'US:NASDAQ', expected MARKET:EXCHANGE:CODE";
    for (const auto& [command, args] :
         {std::pair{"list_drawings", R"({"symbolId":"US:NASDAQ"})"},
          std::pair{"reorder_drawings", R"({"symbolId":"US:NASDAQ","orderedIds":[]})"},
          std::pair{"clear_symbol_drawings", R"({"symbolId":"US:NASDAQ"})"}}) {
        EXPECT_EQ(text_of(h.call(command, args)), bad) << command;
    }
    // This text has all three parts, so it gets past the shape check and fails on the market, with
    // a different message.
    EXPECT_EQ(text_of(h.call("list_drawings", R"({"symbolId":"EU:X:Y"})")), "unsupported market 'EU'");
    EXPECT_TRUE(h.take_commits().empty());
}

TEST_F(DrawingCommands, ConcurrentChangesAreAnnouncedInStoreOrder) {
    // Five new drawings at once: each goes on top of the symbol's order as it is stored, so the
    // store's order is the order of the writes, which the announcements must follow.
    std::vector<std::shared_ptr<dispatchtest::Pending>> pending;
    // `start` returns without waiting for the reply, so the five commands can overlap; which
    // drawing is stored first is left open.
    for (int i = 0; i < 5; ++i)
        pending.push_back(h.start(
            "upsert_drawing", fmt::format(R"({{"drawing":{}}})", drawing_json(fmt::format("c{}", i), 1))));
    // Commands publish before they reply, so once all five have finished, every announcement is
    // already in the queue.
    for (auto& p : pending)
        ASSERT_TRUE(h.finish(p).ok);
    std::vector<std::string> announced;
    // Reads every event as a committed upsert; `std::get` throws if an action is of another kind.
    for (const auto& e : h.take_events())
        announced.push_back(std::get<kx_model::DrawingSyncAction::Upsert>(
                                e.get_if<kx_model::SyncBusEvent::DrawingCommitted>()->action.value)
                                .drawing.id);
    EXPECT_EQ(announced, listed_ids());
    // Two empty lists would also be equal, so the count is checked separately.
    EXPECT_EQ(announced.size(), 5u);
}

TEST_F(DrawingCommands, GoldenDrawingList) {
    // Ids, revisions, times and prices are all fixed values, which keeps the golden text the same
    // from run to run.
    const std::string trend = drawing_json("trend-1", 2, kAapl, "#38bdf8");
    const std::string image = drawingtest::image_drawing_json("image-1", "img-0001");
    ASSERT_TRUE(upsert(trend).ok);
    ASSERT_TRUE(upsert(image).ok);
    // The trend line was stored first; the reorder puts the image in front, so the golden list
    // shows the chosen order and not the order of storing.
    ASSERT_EQ(
        h.call("reorder_drawings", R"({"symbolId":"US:NASDAQ:AAPL","orderedIds":["image-1","trend-1"]})"),
        kNull);
    const IpcReply listed = h.call("list_drawings", R"({"symbolId":"US:NASDAQ:AAPL"})");
    ASSERT_TRUE(listed.ok) << listed.body;
    EXPECT_EQ(listed.body, "[" + canonical(image) + "," + canonical(trend) + "]");
    goldentest::expect_golden("replies/drawings_list.json", listed.body);
}

} // namespace
} // namespace nuvor_desktop::drawing_commands_test
