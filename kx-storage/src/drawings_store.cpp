// The drawings store: one row per drawing, filed by symbol, holding the text of the drawing's
// value form. Revisions settle concurrent edits from several windows; the deletion trigger leaves
// the last revision of every deleted id behind so that a deleted drawing comes back only through a
// restore; an update keeps the stored members this model does not know.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kx_model/diagnostics.hpp"
#include "kx_model/drawing_value_form.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

using kx_model::DrawingObject;
namespace json = kx_model::json;

// SQLite keeps integers as signed 64-bit values, so 9223372036854775807 is the largest revision
// that survives the casts between the unsigned model field and the column. A larger one would turn
// negative in the row and break the ordering that the conflict checks rely on.
constexpr std::uint64_t kMaxStoredRevision =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// NaN and both infinities fail the first test, zero and negative values the second.
bool finite_positive(double v) {
    return std::isfinite(v) && v > 0.0;
}

// The text names what clashed: the drawing id, or the symbol when a whole symbol is deleted.
tl::unexpected<StorageError> conflict(std::string text) {
    return tl::make_unexpected(StorageError::revision_conflict(std::move(text)));
}
tl::unexpected<StorageError> serialization(const json::Error& e) {
    return tl::make_unexpected(StorageError::serialization(e.to_string()));
}

// Units compare case-sensitively, so "m" and "M" are two different units. The range includes both
// ends: min 5 with max 5 passes, while min 0, or min 5 with max 3, is refused.
bool visibility_range_ok(const kx_model::VisibilityRange& r) {
    constexpr std::string_view units[] = {"s", "m", "h", "d", "w", "M"};
    return std::find(std::begin(units), std::end(units), r.unit) != std::end(units) && r.min != 0 &&
           r.max >= r.min;
}

// Compares each key with those before it, so keys must be unique within the list; the cost is
// quadratic in the number of levels. An empty list passes.
bool fib_levels_ok(const std::vector<kx_model::FibLevel>& levels) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto& l = levels[i];
        if (!std::isfinite(l.ratio) || l.key.empty() || l.key.find(':') != std::string::npos)
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (levels[j].key == l.key)
                return false;
    }
    return true;
}

// Checks run in a fixed order and the first fault is the one reported. Nothing is corrected here:
// the drawing is either accepted as it stands or refused before any row is read or written.
db::Status validate_drawing(const DrawingObject& d) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    // Only tells whether the id holds anything but ASCII blanks. The id is not trimmed, so one
    // with blanks around it is stored and looked up with them.
    const auto first = d.id.find_first_not_of(blanks);
    if (first == std::string::npos)
        return invalid("drawing id must not be empty");
    if (d.id.find(':') != std::string::npos)
        return invalid("drawing id must not contain ':' (reserved by ValueRef syntax)");
    // This is a lower bound only; a drawing with more anchors than its kind needs passes.
    const std::size_t min = kx_model::drawing_min_anchors(d.kind);
    if (d.anchors.size() < min)
        return invalid(
            fmt::format("{} requires at least {} logical anchors, got {}", d.kind, min, d.anchors.size()));
    // The scale must be positive, while the offset only has to be finite and may be zero or
    // negative.
    if (d.native_basis && (!finite_positive(d.native_basis->scale) || !std::isfinite(d.native_basis->offset)))
        return invalid("invalid drawing price basis");
    for (const auto& a : d.anchors)
        if (!std::isfinite(a.price))
            return invalid("drawing anchor price must be finite");
    if (d.adj_baseline && !finite_positive(*d.adj_baseline))
        return invalid("drawing adj_baseline must be finite and positive");
    const auto& style = d.style;
    if (style.visibility &&
        !std::all_of(style.visibility->begin(), style.visibility->end(), visibility_range_ok))
        return invalid("invalid drawing visibility range");
    if (style.fib && style.fib->levels && !fib_levels_ok(*style.fib->levels))
        return invalid("invalid or duplicate drawing level");
    if (!finite_positive(style.line_width))
        return invalid("drawing line_width must be finite and positive");
    // A zero-length segment and an empty list are both accepted; negative, infinite and NaN
    // segments are not.
    if (style.line_dash) {
        for (float seg : *style.line_dash)
            if (!std::isfinite(seg) || seg < 0.0f)
                return invalid("drawing line_dash segments must be finite and non-negative");
    }
    return {};
}

// JSON values equal as the stored texts mean them: numbers by value, whatever their kind.
bool same_json(const json::Value& a, const json::Value& b) {
    // Makes 1 and 1.0 equal at the top level. Numbers nested inside arrays or objects fall under
    // the plain comparison below.
    if (a.is_number() && b.is_number())
        return a.as_number() == b.as_number();
    return a == b;
}

// Puts `key` into the object `into`, keeping its members sorted by key bytes.
void insert_sorted(json::Value& into, const std::string& key, const json::Value& v) {
    // The binary search needs the members to be sorted by key already. It does not look for an
    // equal key, so the caller must first make sure that the key is absent.
    auto& members = into.as_object();
    auto at = std::lower_bound(members.begin(), members.end(), key,
                               [](const json::ObjectMember& m, const std::string& k) { return m.first < k; });
    members.emplace(at, key, v);
}

// Carries the members of the previous stored value `p` that this model does not know (they are
// missing from `k`, the model's reading of `p`) over into the new value `n`. Array elements are
// matched by their "key" member, else by position while the length is unchanged. `p` was parsed
// under the reader's depth limit and `k`, `n` are the model's own, so the recursion is bounded.
void preserve_unknown_fields(const json::Value& p, const json::Value& k, json::Value& n) {
    // For example, with p {"a":1,"x":2}, k {"a":1} and n {"a":3}, "a" is known and keeps its new
    // value 3, while "x" is unknown to the model and is added, giving {"a":3,"x":2}.
    if (p.is_object() && k.is_object() && n.is_object()) {
        // Sorts pointers rather than the members, because p is const and its values need not be
        // copied. Visiting by key makes the insertions independent of the member order in the
        // stored text.
        std::vector<const json::ObjectMember*> ordered;
        ordered.reserve(p.as_object().size());
        for (const auto& m : p.as_object())
            ordered.push_back(&m);
        std::sort(ordered.begin(), ordered.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const json::ObjectMember* m : ordered) {
            const json::Value* known = k.find(m->first);
            // `n` may gain members below; look the key up afresh.
            auto& nm = n.as_object();
            auto it = std::find_if(nm.begin(), nm.end(),
                                   [&](const json::ObjectMember& x) { return x.first == m->first; });
            // A known member is only descended into, never copied back. If the new value lacks it,
            // it was dropped by the edit and must stay dropped.
            if (known != nullptr) {
                if (it != nm.end())
                    preserve_unknown_fields(m->second, *known, it->second);
            } else if (!m->second.is_null() && it == nm.end()) {
                // An unknown null is left behind, and a name that the new value already holds is
                // not overwritten.
                insert_sorted(n, m->first, m->second);
            }
        }
        return;
    }
    if (!(p.is_array() && k.is_array() && n.is_array()))
        return;
    const json::Array& pa = p.as_array();
    const json::Array& ka = k.as_array();
    json::Array& na = n.as_array();
    // An emptied list stays empty, and if the model read no elements there is nothing to match
    // against.
    if (na.empty() || ka.empty())
        return;
    for (std::size_t i = 0; i < na.size(); ++i) {
        json::Value& e = na[i];
        const json::Value* key = e.is_object() ? e.find("key") : nullptr;
        // Matching by key lets an element keep its unknown members after a reorder. If the stored
        // keys are "a","b" and the new ones "b","a", the new first element finds j = 1 and takes
        // its extras from pa[1]. An element with a new key takes nothing, and a removed element
        // does not return.
        if (key != nullptr) {
            for (std::size_t j = 0; j < ka.size(); ++j) {
                const json::Value* other = ka[j].is_object() ? ka[j].find("key") : nullptr;
                if (other != nullptr && same_json(*key, *other)) {
                    if (j < pa.size())
                        preserve_unknown_fields(pa[j], ka[j], e);
                    break;
                }
            }
        } else if (pa.size() == ka.size() && i < pa.size()) {
            // Without a key, position is the only link. The sizes compared are those of the stored
            // array and of its reading, since only then does index i mean the same element in
            // both; new elements beyond that length take nothing.
            preserve_unknown_fields(pa[i], ka[i], e);
        }
    }
}

// Validates `d`, settles its revision against the stored row or deletion record and writes it.
// Runs inside the caller's transaction.
db::Status write_drawing(db::Connection& conn, const DrawingObject& d, std::optional<std::uint64_t> expected,
                         bool restore, std::optional<std::int64_t> z_order) {
    // Must come first: every later step, including the removal of a deletion record, assumes a
    // valid drawing.
    KX_TRY(validate_drawing(d));
    if (d.revision > kMaxStoredRevision)
        return conflict(d.id);
    const std::string symbol = d.symbol_id.canonical();

    KX_TRY_ASSIGN(read_row,
                  conn.prepare("SELECT symbol_id, revision, payload_json FROM drawings WHERE id=?1"));
    KX_TRY(read_row.bind(1, d.id));
    // The text is kept raw because it is read twice below, once as the model and once as plain
    // JSON that still has the unknown members.
    struct Stored {
        std::string symbol;
        std::uint64_t revision;
        std::string text;
    };
    KX_TRY_ASSIGN(stored, read_row.first([](const db::Stmt& r) {
        return Stored{r.text(0), static_cast<std::uint64_t>(r.int64(1)), r.text(2)};
    }));

    // Built before the branches because an update merges the stored unknown members into it, while
    // a new or restored drawing is written from it unchanged.
    json::Value value = kx_model::value_form(d);
    if (stored) {
        // An id stays with its symbol, and revisions only go up. With revision 4 stored, an
        // incoming 3 conflicts, 4 is accepted only as an exact repeat, and 5 may replace the row.
        if (stored->symbol != symbol || d.revision < stored->revision)
            return conflict(d.id);
        // A stored row that does not read stops the write with an error, so its text is not
        // overwritten. Loading differs: it skips such a row.
        auto previous = json::from_text<DrawingObject>(stored->text);
        if (!previous)
            return serialization(previous.error());
        // Settled before expected and restore are consulted, so resending a save that already went
        // through succeeds. For instance, revision 5 with expected 4 finds 5 stored and equal, and
        // returns without a write.
        if (d.revision == stored->revision) {
            if (*previous == d)
                return {}; // a repeat: nothing to write
            return conflict(d.id);
        }
        // A restore is meant for a deleted id, so it may not replace a live row with a newer
        // revision. The kind of a drawing cannot change under the same id either.
        if (restore || (expected && *expected != stored->revision) || previous->kind != d.kind)
            return conflict(d.id);
        auto parsed = json::parse(stored->text);
        if (!parsed)
            return serialization(parsed.error());
        // The reading of the stored text is turned back into a value form, so whatever the raw
        // text has beyond it is what the model does not know.
        preserve_unknown_fields(*parsed, kx_model::value_form(*previous), value);
    } else {
        KX_TRY_ASSIGN(read_deleted,
                      conn.prepare("SELECT symbol_id, revision FROM drawing_deletions WHERE id=?1"));
        KX_TRY(read_deleted.bind(1, d.id));
        KX_TRY_ASSIGN(deleted, read_deleted.first([](const db::Stmt& r) {
            return std::pair{r.text(0), static_cast<std::uint64_t>(r.int64(1))};
        }));
        if (deleted) {
            const auto& [deleted_symbol, deleted_revision] = *deleted;
            // Bringing an id back takes the restore flag, the same symbol and a revision above the
            // deleted one: after a deletion at revision 5, only 6 or higher is accepted. A given
            // expected must name the deleted revision, here 5.
            if (!restore || deleted_symbol != symbol || d.revision <= deleted_revision ||
                (expected && *expected != deleted_revision))
                return conflict(d.id);
            // The id is about to be live again, so its deletion record goes in the same
            // transaction as the insert.
            KX_TRY_ASSIGN(forget, conn.prepare("DELETE FROM drawing_deletions WHERE id=?1"));
            KX_TRY(forget.bind(1, d.id));
            KX_TRY(forget.run());
        } else if (expected && *expected != 0) {
            return conflict(d.id);
        }
    }

    auto text = kx_model::value_form_text(value);
    if (!text)
        return serialization(text.error());
    // A given ?6 sets the z-order in both cases. Without it a new row goes on top of its symbol,
    // so 0, 1, 4 gives 5 and the first drawing gets 0, while an update keeps its place. The update
    // tests ?6 and not excluded.z_order, which would already hold the computed top position.
    KX_TRY_ASSIGN(
        write,
        conn.prepare("INSERT INTO drawings (id,symbol_id,payload_json,revision,updated_at_ms,z_order)\n"
                     "VALUES (?1,?2,?3,?4,?5,COALESCE(?6,(SELECT COALESCE(MAX(z_order),-1)+1 FROM "
                     "drawings WHERE symbol_id=?2)))\n"
                     "ON CONFLICT(id) DO UPDATE SET payload_json=excluded.payload_json, "
                     "revision=excluded.revision,\n"
                     "updated_at_ms=excluded.updated_at_ms, z_order=COALESCE(?6,drawings.z_order)"));
    KX_TRY(write.bind_all(d.id, symbol, *text, static_cast<std::int64_t>(d.revision), now_utc_ms()));
    KX_TRY(z_order ? write.bind(6, *z_order) : write.bind_null(6));
    return write.run();
}

// Reads the symbol's stored drawings, lowest z-order first, handing each one that reads to
// `take`; a row that no longer reads is skipped with a warning line.
template <class F>
StorageResult<void> read_drawings(StoreCore& core, const kx_model::SymbolId& symbol, F take) {
    // The callback take runs inside the locked section while the statement is still being stepped.
    return with_lock(core, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.cached("SELECT id, payload_json FROM drawings WHERE symbol_id = ?1 "
                                        "ORDER BY z_order ASC, rowid ASC"));
        KX_TRY(stmt.bind(1, symbol.canonical()));
        for (;;) {
            KX_TRY_ASSIGN(ready, stmt.step());
            if (!ready)
                return {};
            // SQLite owns this text and keeps it only until the next step, so it is parsed before
            // the loop goes on. The byte count is asked for after the text, the order SQLite
            // advises. A null pointer is replaced because a string view must not be built from
            // one.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), 1));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), 1));
            auto drawing = json::from_text<DrawingObject>(std::string_view(text ? text : "", size));
            if (drawing) {
                take(std::move(*drawing));
            } else {
                kx_model::diag(fmt::format("WARN: skipping corrupted drawing row '{}': {}", stmt.text(0),
                                           drawing.error().to_string()));
            }
        }
    });
}

} // namespace

StorageResult<std::vector<DrawingObject>> SqliteStore::load_drawings(const kx_model::SymbolId& symbol) {
    std::vector<DrawingObject> out;
    // One unreadable row costs only that drawing, but a failing statement fails the whole load and
    // the partial list is dropped.
    KX_TRY(read_drawings(*core_, symbol, [&](DrawingObject d) { out.push_back(std::move(d)); }));
    return out;
}

StorageResult<std::string> SqliteStore::load_drawings_json(const kx_model::SymbolId& symbol) {
    // Written as to_text writes the list, so the text is the same to the byte.
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    // Each drawing is written as it is read, so no list of models is held. On an error the
    // unfinished text is discarded with the return.
    KX_TRY(read_drawings(*core_, symbol, [&](const DrawingObject& d) { json::write(writer, d); }));
    writer.end_array();
    return out;
}

StorageResult<void> SqliteStore::save_drawing(const DrawingObject& drawing,
                                              std::optional<std::uint64_t> expected, bool restore) {
    // Immediate mode takes SQLite's write lock at the start, so no other connection can write
    // between reading the stored revision and replacing the row.
    return in_transaction(*core_, db::Transaction::Mode::Immediate, [&](db::Connection& conn) {
        return write_drawing(conn, drawing, expected, restore, std::nullopt);
    });
}

StorageResult<std::size_t> SqliteStore::upsert_drawings_batch(const std::vector<DrawingObject>& drawings) {
    return in_transaction(
        *core_, db::Transaction::Mode::Immediate, [&](db::Connection& conn) -> StorageResult<std::size_t> {
            // The index becomes the z-order. With restore set, new ids are inserted, deleted ones
            // come back under a higher revision and exact repeats pass; a changed drawing over a
            // live row is a conflict and ends the batch.
            for (std::size_t i = 0; i < drawings.size(); ++i)
                KX_TRY(write_drawing(conn, drawings[i], std::nullopt, true, static_cast<std::int64_t>(i)));
            // Counts the drawings given, exact repeats included.
            return drawings.size();
        });
}

StorageResult<void> SqliteStore::reorder_drawings(const kx_model::SymbolId& symbol,
                                                  const std::vector<std::string>& ids) {
    if (ids.empty())
        return {};
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        const std::string canonical = symbol.canonical();
        // Each id gets its index as z-order, so {"c","a"} puts c at 0 and a at 1. Unknown ids and
        // ids of another symbol match no row and are passed over. Drawings not listed keep their
        // old number, and where two are equal the rowid decides when loading. Revisions do not
        // change.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            KX_TRY_ASSIGN(stmt,
                          conn.cached("UPDATE drawings SET z_order = ?1 WHERE id = ?2 AND symbol_id = ?3"));
            KX_TRY(stmt.bind_all(static_cast<std::int64_t>(i), ids[i], canonical));
            KX_TRY(stmt.run());
        }
        return {};
    });
}

StorageResult<void> SqliteStore::delete_drawing(std::string_view id, std::optional<std::uint64_t> expected) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        // No stored revision lies above the signed range: such an expectation matches nothing.
        if (expected && *expected > kMaxStoredRevision)
            return conflict(std::string(id));
        // A null ?2 switches the revision test off; otherwise the test and the deletion are one
        // statement, with no gap between them.
        KX_TRY_ASSIGN(stmt, conn.prepare("DELETE FROM drawings WHERE id=?1 AND (?2 IS NULL OR revision=?2)"));
        KX_TRY(stmt.bind(1, id));
        KX_TRY(expected ? stmt.bind(2, static_cast<std::int64_t>(*expected)) : stmt.bind_null(2));
        KX_TRY(stmt.run());
        // With an expectation, a missing drawing and one at another revision both count as a
        // conflict. Without one, deleting an absent id succeeds.
        if (conn.changes() == 0 && expected)
            return conflict(std::string(id));
        return {};
    });
}

StorageResult<std::size_t>
SqliteStore::delete_drawings_for_symbol(const kx_model::SymbolId& symbol,
                                        const std::optional<ExpectedRevisions>& expected) {
    return in_transaction(
        *core_, db::Transaction::Mode::Immediate, [&](db::Connection& conn) -> StorageResult<std::size_t> {
            const std::string canonical = symbol.canonical();
            if (expected) {
                KX_TRY_ASSIGN(read, conn.prepare("SELECT id, revision FROM drawings WHERE symbol_id=?1"));
                KX_TRY(read.bind(1, canonical));
                KX_TRY_ASSIGN(rows, read.collect([](const db::Stmt& r) {
                    return std::pair{r.text(0), static_cast<std::uint64_t>(r.int64(1))};
                }));
                const ExpectedRevisions stored(rows.begin(), rows.end());
                // The whole set must match, not just the listed ids. With a at 2 and b at 1
                // stored, expecting only a at 2 is a conflict, which protects a drawing added
                // since the caller last looked. Immediate mode keeps the comparison true until the
                // deletion.
                if (stored != *expected)
                    return conflict(canonical);
            }
            KX_TRY_ASSIGN(del, conn.prepare("DELETE FROM drawings WHERE symbol_id=?1"));
            KX_TRY(del.bind(1, canonical));
            KX_TRY(del.run());
            return static_cast<std::size_t>(conn.changes());
        });
}

StorageResult<std::optional<kx_model::SymbolId>> SqliteStore::find_drawing_symbol(std::string_view id) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::optional<kx_model::SymbolId>> {
        KX_TRY_ASSIGN(stmt, conn.prepare("SELECT symbol_id FROM drawings WHERE id = ?1"));
        KX_TRY(stmt.bind(1, id));
        KX_TRY_ASSIGN(text, stmt.first([](const db::Stmt& r) { return r.text(0); }));
        // No such drawing and a symbol text that does not parse give the same empty result; only
        // database failures are errors.
        if (!text)
            return std::nullopt;
        auto parsed = kx_model::SymbolId::from_str(*text);
        if (!parsed)
            return std::nullopt;
        return std::optional<kx_model::SymbolId>(std::move(*parsed));
    });
}

} // namespace kx_storage
