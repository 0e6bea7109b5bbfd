// The drawings store on a real file: validation, the revision rules, deletion records and
// restores, drawing order.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drawings_fixture.hpp"
#include "kx_model/drawing_value_form.hpp"
#include "store_peer.hpp"

namespace kx_storage::testing {
namespace {

using kx_model::DrawingKind;
using kx_model::DrawingObject;

// NaN makes every ordered comparison false, so a lone check such as `x <= 0` would let it through;
// the cases below feed it to several fields.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each case takes the same two-anchor trend line, applies one change and saves it. Refused cases
// must give the exact message and leave no row, which the row count at the end settles for all of
// them together.
TEST_F(DrawingsStoreTest, ValidationRefusesBadDrawingsAndWritesNothing) {
    struct Case {
        const char* what;
        // Applied to a fresh drawing in each round, so no case sees the change of another.
        std::function<void(DrawingObject&)> change;
        std::string message; // after "invalid storage input: "; empty: accepted
    };
    // These three texts are shared by several cases: the store names the broken rule, not the
    // value that broke it.
    const std::string basis = "invalid drawing price basis";
    const std::string visibility = "invalid drawing visibility range";
    const std::string level = "invalid or duplicate drawing level";
    using kx_model::FibLevel;
    // Builds a change that sets the fib levels. The list is captured by value because the
    // parameter is gone by the time the change runs. The kind stays TrendLine, so these cases also
    // show that levels are checked on a drawing that is not a Fib.
    const auto levels = [](std::vector<FibLevel> l) {
        return [l](DrawingObject& d) {
            d.style.fib = kx_model::FibStyle{};
            d.style.fib->levels = l;
        };
    };
    // Builds a change that sets a single visibility range. Everything is captured by copy, as the
    // change outlives this call; `unit` is only a pointer, which is fine for the string literals
    // passed here.
    const auto range = [](const char* unit, std::uint32_t min, std::uint32_t max) {
        return [=](DrawingObject& d) { d.style.visibility = {{{unit, min, max}}}; };
    };
    // Refused cases come first, then the accepted ones, which mark the near side of the same
    // limits: 1..1 passes where 5..4 fails, a dash of -0 passes where -1 fails, and the smallest
    // positive width passes where 0 fails.
    const Case cases[] = {
        {"blank id", [](DrawingObject& d) { d.id = "  "; }, "drawing id must not be empty"},
        {"colon in id", [](DrawingObject& d) { d.id = "a:b"; },
         "drawing id must not contain ':' (reserved by ValueRef syntax)"},
        {"channel with two anchors", [](DrawingObject& d) { d.kind = DrawingKind::Channel; },
         "Channel requires at least 3 logical anchors, got 2"},
        {"head and shoulders with six",
         [](DrawingObject& d) {
             // Growing from 2 anchors to 6 fills in default ones and stops one short of the 7 this
             // kind needs, so the count is what gets refused.
             d.kind = DrawingKind::HeadShoulders;
             d.anchors.resize(6);
         },
         "HeadShoulders requires at least 7 logical anchors, got 6"},
        {"text without anchors", [](DrawingObject& d) { d.kind = DrawingKind::Text, d.anchors.clear(); },
         "Text requires at least 1 logical anchors, got 0"},
        {"basis scale 0",
         [](DrawingObject& d) {
             d.native_basis = kx_model::DrawingPriceBasis{0.0, 0.0};
         },
         basis},
        {"basis scale -1",
         [](DrawingObject& d) {
             d.native_basis = kx_model::DrawingPriceBasis{-1.0, 0.0};
         },
         basis},
        {"basis offset NaN",
         [](DrawingObject& d) {
             d.native_basis = kx_model::DrawingPriceBasis{1.0, kNaN};
         },
         basis},
        {"price NaN", [](DrawingObject& d) { d.anchors[1].price = kNaN; },
         "drawing anchor price must be finite"},
        {"adj baseline 0", [](DrawingObject& d) { d.adj_baseline = 0.0; },
         "drawing adj_baseline must be finite and positive"},
        {"unit H", range("H", 1, 2), visibility},
        {"min 0", range("m", 0, 2), visibility},
        {"max below min", range("m", 5, 4), visibility},
        {"two-letter unit", range("mm", 1, 2), visibility},
        {"duplicate level key", levels({{"a", 0.5, true, {}, {}}, {"a", 0.6, true, {}, {}}}), level},
        {"empty level key", levels({{"", 0.5, true, {}, {}}}), level},
        {"colon in level key", levels({{"fib:1", 1.0, true, {}, {}}}), level},
        {"level ratio NaN", levels({{"a", kNaN, true, {}, {}}}), level},
        {"line width 0", [](DrawingObject& d) { d.style.line_width = 0.0f; },
         "drawing line_width must be finite and positive"},
        {"line width -0", [](DrawingObject& d) { d.style.line_width = -0.0f; },
         "drawing line_width must be finite and positive"},
        {"dash -1",
         [](DrawingObject& d) {
             // Only the second segment is negative, so the check has to look past the first.
             d.style.line_dash = std::vector<float>{4.0f, -1.0f};
         },
         "drawing line_dash segments must be finite and non-negative"},
        // Accepted.
        {"id with blanks", [](DrawingObject& d) { d.id = " a "; }, ""},
        {"hline with three anchors",
         [](DrawingObject& d) { d.kind = DrawingKind::HLine, d.anchors.resize(3); }, ""},
        {"hfq price NaN", [](DrawingObject& d) { d.anchors[0].hfq_price = kNaN; }, ""},
        {"unit M 1..1", range("M", 1, 1), ""},
        {"empty visibility", [](DrawingObject& d) { d.style.visibility.emplace(); }, ""},
        {"keys differing in case", levels({{"a", 0.5, true, {}, {}}, {"A", 0.5, true, {}, {}}}), ""},
        {"dash -0", [](DrawingObject& d) { d.style.line_dash = std::vector<float>{-0.0f}; }, ""},
        {"subnormal width",
         [](DrawingObject& d) { d.style.line_width = std::numeric_limits<float>::denorm_min(); }, ""},
    };
    // Serves both as the number of rows to expect and as the suffix of the next id.
    int accepted = 0;
    for (const Case& c : cases) {
        // The number moves on only after an accepted case, so refused cases reuse an id that is
        // still free. The first accepted case replaces "d0" with " a ", and the later ones are
        // stored as "d1" to "d7".
        DrawingObject d = drawing("d" + std::to_string(accepted));
        c.change(d);
        const auto r = save(d);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << message_of(r);
            ++accepted;
            continue;
        }
        // Must be an ASSERT: the lines below read the error, which a successful result does not
        // have.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), StorageError::Kind::InvalidInput) << c.what;
        EXPECT_EQ(r.error().message(), "invalid storage input: " + c.message) << c.what;
    }
    // Eight cases are accepted, so eight rows are expected; one more would mean that a refused
    // drawing was written.
    EXPECT_EQ(count("drawings"), std::to_string(accepted));
    // The id is stored as given, blanks included.
    EXPECT_EQ(raw().one("SELECT count(*) FROM drawings WHERE id = ' a '"), "1");
}

// Follows the id "n1" from creation through repeats and refused updates to accepted ones. The
// steps build on each other: the refusals expect revision 1 in the row, and the z-order of 40 set
// by hand must last to the end.
TEST_F(DrawingsStoreTest, RevisionRulesOfCreateRepeatAndUpdate) {
    // Tests for failure first, since the error may only be read then. The text after the prefix is
    // the drawing's id in all these cases.
    const auto conflict = [](const StorageResult<void>& r, const std::string& text) {
        return !r && r.error().kind() == StorageError::Kind::RevisionConflict &&
               r.error().message() == "drawing revision conflict: " + text;
    };
    // A revision beyond the signed range fails even for a new id.
    EXPECT_TRUE(conflict(save(drawing("big", std::uint64_t{1} << 63)), "big"));
    // The largest signed value, 2^63 - 1, is still accepted; the 2^63 above is the first one
    // refused.
    EXPECT_TRUE(save(drawing("max", std::numeric_limits<std::int64_t>::max())));
    // New ids: the expected revision must be absent or 0.
    EXPECT_TRUE(conflict(save(drawing("n1", 1), 1), "n1"));
    // An expectation of 0 states that the drawing does not exist yet, which holds here because the
    // refused save before it left no row.
    EXPECT_TRUE(save(drawing("n1", 1), 0));

    // The same revision with equal content writes nothing; with other content it conflicts.
    raw().exec("UPDATE drawings SET updated_at_ms = 7, z_order = 40 WHERE id = 'n1'");
    EXPECT_TRUE(save(drawing("n1", 1)));
    // The 7 and 40 were put there by hand, so a repeat that rewrote the row would show up as a
    // changed time or place.
    EXPECT_EQ(raw().one("SELECT updated_at_ms || '|' || z_order FROM drawings WHERE id = 'n1'"), "7|40");
    DrawingObject changed = drawing("n1", 1);
    changed.style.color = "red";
    EXPECT_TRUE(conflict(save(changed), "n1"));
    // +0 and -0 are equal prices: a repeat.
    DrawingObject zero = drawing("z", 1);
    // Uses an id of its own so that "n1" stays at revision 1 for the updates below.
    zero.anchors[0].price = 0.0;
    ASSERT_TRUE(save(zero));
    // The two zeros compare equal although their sign bits differ, so this passes only if contents
    // are compared as numbers and not as bytes.
    zero.anchors[0].price = -0.0;
    EXPECT_TRUE(save(zero));

    // Updates: a higher revision, the same symbol and kind, no restore, the expectation met.
    EXPECT_TRUE(conflict(save(drawing("n1", 0)), "n1"));
    // From here on the revision of 2 would be high enough, so each refusal comes from the one
    // other thing that is wrong: kind, symbol, expectation or the restore flag.
    EXPECT_TRUE(conflict(save(drawing("n1", 2, DrawingKind::Ray)), "n1"));
    EXPECT_TRUE(conflict(save(drawing("n1", 2, DrawingKind::TrendLine, kMsft)), "n1"));
    EXPECT_TRUE(conflict(save(drawing("n1", 2), 3), "n1"));
    // Restoring is for deleted drawings; one that is still stored refuses it even with a higher
    // revision.
    EXPECT_TRUE(conflict(save(drawing("n1", 2), std::nullopt, true), "n1"));
    EXPECT_EQ(raw().one("SELECT revision FROM drawings WHERE id = 'n1'"), "1");
    changed.revision = 2;
    // The expectation names the stored revision, 1, not the new one, 2.
    EXPECT_TRUE(save(changed, 1));
    changed.revision = 5;
    // Revisions need not be consecutive: 2 to 5 is accepted, and this call takes no expectation at
    // all.
    EXPECT_TRUE(drawings().upsert_drawing(changed));
    // An update keeps the drawing's place, so the 40 is still there after two of them.
    EXPECT_EQ(raw().one("SELECT revision || '|' || z_order FROM drawings WHERE id = 'n1'"), "5|40");
    auto loaded = drawings().load_drawings(sym(kAapl));
    ASSERT_TRUE(loaded);
    // The symbol also holds "max" and "z" by now, so the drawing is looked up by id rather than by
    // position.
    auto it =
        std::find_if(loaded->begin(), loaded->end(), [](const DrawingObject& x) { return x.id == "n1"; });
    // Stops the test before the iterator is dereferenced when the drawing is not there.
    ASSERT_NE(it, loaded->end());
    EXPECT_EQ(*it, changed);
    // The stored text is the value form.
    EXPECT_EQ(payload("n1"), kx_model::value_form_text(changed).value());
}

// A deletion leaves a record of id, symbol and revision. While it stands, the id returns only
// through a restore for the same symbol, with a revision above the recorded one and an expectation
// that is absent or equal to it.
TEST_F(DrawingsStoreTest, DeletedDrawingsComeBackOnlyByRestore) {
    ASSERT_TRUE(save(drawing("d", 5)));
    ASSERT_TRUE(drawings().delete_drawing("d", 5));
    EXPECT_EQ(raw().one("SELECT * FROM drawing_deletions"), "d|US:NASDAQ:AAPL|5");

    struct Case {
        DrawingObject d;
        std::optional<std::uint64_t> expected;
        bool restore;
    };
    // The record holds revision 5, and each entry breaks at least one of those conditions. The
    // last one shows that an expectation of 0, which fits an id never used, does not fit a deleted
    // one.
    const Case refused[] = {
        {drawing("d", 6), std::nullopt, false},                               // not a restore
        {drawing("d", 5), std::nullopt, true},                                // not above the deleted one
        {drawing("d", 6, DrawingKind::TrendLine, kMsft), std::nullopt, true}, // another symbol
        {drawing("d", 6), 4, true},                                           // another expectation
        {drawing("d", 6), 0, false},
    };
    for (const Case& c : refused) {
        const auto r = save(c.d, c.expected, c.restore);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "drawing revision conflict: d");
    }
    EXPECT_EQ(count("drawings"), "0");
    // Revision 6 is above the recorded 5, and the expectation names the deleted revision. Success
    // removes the record, so the id counts as live again.
    EXPECT_TRUE(save(drawing("d", 6), 5, true));
    EXPECT_EQ(count("drawing_deletions"), "0");
    EXPECT_EQ(loaded_ids(), std::vector<std::string>{"d"});

    // Deleting one drawing: unknown ids succeed without an expectation and conflict with one.
    EXPECT_TRUE(drawings().delete_drawing("nobody", std::nullopt));
    EXPECT_EQ(message_of(drawings().delete_drawing("nobody", 1)), "drawing revision conflict: nobody");
    // The drawing was restored at revision 6, so the 5 that was right for the first deletion is
    // now stale.
    EXPECT_EQ(message_of(drawings().delete_drawing("d", 5)), "drawing revision conflict: d");
    // A value beyond the signed range can match no stored revision and is reported as an ordinary
    // conflict.
    EXPECT_EQ(message_of(drawings().delete_drawing("d", std::numeric_limits<std::uint64_t>::max())),
              "drawing revision conflict: d");
    EXPECT_TRUE(drawings().delete_drawing("d", std::nullopt));
    // The record takes the revision the drawing had when it was deleted, 6, even though the caller
    // named none.
    EXPECT_EQ(raw().one("SELECT * FROM drawing_deletions"), "d|US:NASDAQ:AAPL|6");
}

// With an expectation, clearing goes through only if the given map matches the symbol's stored
// drawings; otherwise nothing is deleted. The conflict names the symbol, not the drawing that
// differs.
TEST_F(DrawingsStoreTest, ClearingASymbolChecksTheExpectedRevisions) {
    for (const char* id : {"a", "b", "c"})
        ASSERT_TRUE(save(drawing(id, 3)));
    ASSERT_TRUE(save(drawing("m", 1, DrawingKind::TrendLine, kMsft)));

    // "c" is stored but left out of the map, so a drawing the caller does not know of blocks the
    // clearing instead of vanishing with it.
    const auto r = drawings().delete_drawings_for_symbol(sym(kAapl), ExpectedRevisions{{"a", 3}, {"b", 3}});
    EXPECT_EQ(message_of(r), "drawing revision conflict: US:NASDAQ:AAPL");
    // All three ids are named this time, but "c" is stored at revision 3, not 2.
    const auto stale =
        drawings().delete_drawings_for_symbol(sym(kAapl), ExpectedRevisions{{"a", 3}, {"b", 3}, {"c", 2}});
    EXPECT_EQ(message_of(stale), "drawing revision conflict: US:NASDAQ:AAPL");
    // Three drawings of one symbol and one of the other: "a" and "b", whose revisions did match,
    // were not deleted either.
    EXPECT_EQ(count("drawings"), "4");

    EXPECT_EQ(
        drawings().delete_drawings_for_symbol(sym(kAapl), ExpectedRevisions{{"a", 3}, {"b", 3}, {"c", 3}}),
        3u);
    // Clearing leaves the same kind of record for each drawing as deleting it singly would.
    EXPECT_EQ(raw().rows("SELECT id, revision FROM drawing_deletions ORDER BY id"),
              (std::vector<std::string>{"a|3", "b|3", "c|3"}));
    EXPECT_EQ(loaded_ids(kMsft), std::vector<std::string>{"m"});
    // Without an expectation everything of the symbol goes; an empty symbol gives 0.
    EXPECT_EQ(drawings().delete_drawings_for_symbol(sym(kMsft), std::nullopt), 1u);
    // The symbol was emptied by the line before, so an empty map matches it exactly.
    EXPECT_EQ(drawings().delete_drawings_for_symbol(sym(kMsft), ExpectedRevisions{}), 0u);
}

TEST_F(DrawingsStoreTest, DrawingOrderAndBatches) {
    ASSERT_TRUE(save(drawing("first")));
    ASSERT_TRUE(save(drawing("second")));
    ASSERT_TRUE(save(drawing("other", 1, DrawingKind::TrendLine, kMsft)));
    // New drawings go to the end of their own symbol's order, which is why "other" starts again at
    // 0.
    EXPECT_EQ(raw().rows("SELECT id, z_order FROM drawings ORDER BY rowid"),
              (std::vector<std::string>{"first|0", "second|1", "other|0"}));

    // Reordering names drawings of the symbol only; the rest keep their place.
    ASSERT_TRUE(drawings().reorder_drawings(sym(kAapl), {"second", "other", "first"}));
    // "other" sits in the middle of the list but belongs to the other symbol, so it is passed over
    // without an error.
    EXPECT_EQ(loaded_ids(), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(raw().one("SELECT z_order FROM drawings WHERE id = 'other'"), "0");
    // Reordering is not an edit of the drawings: their revisions stay at 1, so expectations held
    // by callers remain valid.
    EXPECT_EQ(raw().one("SELECT group_concat(revision) FROM drawings"), "1,1,1");
    // Equal z-orders keep insertion order.
    ASSERT_TRUE(drawings().reorder_drawings(sym(kAapl), {"nobody", "nobody"}));
    // Forces a tie, which leaves only the insertion order to decide.
    raw().exec("UPDATE drawings SET z_order = 3 WHERE symbol_id = 'US:NASDAQ:AAPL'");
    EXPECT_EQ(loaded_ids(), (std::vector<std::string>{"first", "second"}));

    // A batch restores: new ids take their list position; an identical repeat writes nothing.
    ASSERT_TRUE(drawings().delete_drawing("first", std::nullopt));
    // "first" was deleted at revision 1 and returns at 2, without a restore flag being passed. The
    // count of 3 includes "second", although that is an unchanged repeat.
    EXPECT_EQ(drawings().upsert_drawings_batch({drawing("n0"), drawing("first", 2), drawing("second")}), 3u);
    // "n0" and "first" take their list positions 0 and 1, while "second" keeps the 3 set above
    // instead of moving to 2.
    EXPECT_EQ(raw().rows("SELECT id, z_order FROM drawings WHERE symbol_id = 'US:NASDAQ:AAPL' ORDER BY id"),
              (std::vector<std::string>{"first|1", "n0|0", "second|3"}));
    EXPECT_EQ(count("drawing_deletions"), "0");
    EXPECT_EQ(drawings().upsert_drawings_batch({}), 0u);

    // A batch that would update an existing drawing fails as a whole.
    const auto r = drawings().upsert_drawings_batch({drawing("n1"), drawing("n0", 2)});
    EXPECT_EQ(message_of(r), "drawing revision conflict: n0");
    EXPECT_EQ(raw().one("SELECT count(*) FROM drawings WHERE id = 'n1'"), "0");
    auto bad = drawing("n2");
    bad.style.line_width = -1.0f;
    // The invalid drawing comes last, so the valid "n3" ahead of it must not be left behind.
    EXPECT_EQ(message_of(drawings().upsert_drawings_batch({drawing("n3"), bad})),
              "invalid storage input: drawing line_width must be finite and positive");
    EXPECT_EQ(raw().one("SELECT count(*) FROM drawings WHERE id = 'n3'"), "0");
}

// A missing drawing is a successful result holding no symbol, not an error. A stored symbol that
// cannot be parsed gives the same answer, so callers cannot tell the two apart.
TEST_F(DrawingsStoreTest, FindingTheSymbolOfADrawing) {
    ASSERT_TRUE(save(drawing("d", 1, DrawingKind::TrendLine, kMsft)));
    EXPECT_EQ(drawings().find_drawing_symbol("d").value(), std::optional(sym(kMsft)));
    EXPECT_EQ(drawings().find_drawing_symbol("nobody").value(), std::nullopt);
    raw().exec("UPDATE drawings SET symbol_id = 'not a symbol' WHERE id = 'd'");
    EXPECT_EQ(drawings().find_drawing_symbol("d").value(), std::nullopt);
}

// An exception that escapes while the lock is held poisons the store for good in this test: reads,
// writes and deletions all report it from then on. The drawing must therefore be saved before that
// point.
TEST_F(DrawingsStoreTest, APoisonedStoreRefusesEveryDrawingOperation) {
    ASSERT_TRUE(save(drawing("d")));
    // The exception still reaches the caller. The return type is spelled out because a body that
    // only throws would otherwise be deduced as void.
    EXPECT_THROW((void)SqliteStoreTestPeer::locked(store(), []() -> int { throw std::bad_alloc(); }),
                 std::bad_alloc);
    // An empty reorder has nothing to do and does not reach the lock.
    EXPECT_TRUE(drawings().reorder_drawings(sym(kAapl), {}));
    const std::string poisoned = "storage lock poisoned";
    EXPECT_EQ(message_of(drawings().load_drawings(sym(kAapl))), poisoned);
    EXPECT_EQ(message_of(save(drawing("e"))), poisoned);
    EXPECT_EQ(message_of(drawings().upsert_drawing(drawing("e"))), poisoned);
    // Unlike an empty reorder, an empty batch does reach the lock, so it fails here although it
    // returns 0 on a working store.
    EXPECT_EQ(message_of(drawings().upsert_drawings_batch({})), poisoned);
    EXPECT_EQ(message_of(drawings().reorder_drawings(sym(kAapl), {"d"})), poisoned);
    EXPECT_EQ(message_of(drawings().delete_drawing("d", std::nullopt)), poisoned);
    EXPECT_EQ(message_of(drawings().delete_drawings_for_symbol(sym(kAapl), std::nullopt)), poisoned);
    EXPECT_EQ(message_of(drawings().find_drawing_symbol("d")), poisoned);
}

} // namespace
} // namespace kx_storage::testing
