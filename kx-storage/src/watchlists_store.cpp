// The user's watchlists: groups in their order, each with its unique symbols in order.

#include <set>
#include <string>

#include <fmt/format.h>

#include "kx_model/text.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

// Replaces the group's items with `symbols`, the first occurrence of each canonical text keeping
// its place and the numbering left without gaps.
db::Status write_items(db::Connection& conn, std::string_view group_id,
                       const std::vector<kx_model::SymbolId>& symbols) {
    // The old rows go first, so an empty `symbols` leaves the group empty. Both callers run this
    // inside a transaction, so a failed insert brings the old rows back.
    KX_TRY_ASSIGN(clear, conn.prepare("DELETE FROM watchlist_items WHERE group_id = ?1"));
    KX_TRY(clear.bind(1, group_id));
    KX_TRY(clear.run());
    std::set<std::string, std::less<>> written;
    for (const auto& symbol : symbols) {
        std::string text = symbol.canonical();
        if (written.contains(text))
            continue;
        KX_TRY_ASSIGN(insert, conn.cached("INSERT INTO watchlist_items (group_id, symbol_id, sort_order) "
                                          "VALUES (?1, ?2, ?3)"));
        // The set's size before the insertion is the next free position: symbols A, B, A, C are
        // stored as A 0, B 1, C 2.
        KX_TRY(insert.bind_all(group_id, text, static_cast<std::int64_t>(written.size())));
        KX_TRY(insert.run());
        // Moved only now, since the bind and run above still use `text`.
        written.insert(std::move(text));
    }
    return {};
}

} // namespace

// Reads the groups first, then runs one item query per group, all under a single hold of the lock
// so that no other operation on this store changes items in between.
StorageResult<std::vector<kx_model::WatchlistGroup>> SqliteStore::load_watchlist_groups() {
    return with_lock(
        *core_, [&](db::Connection& conn) -> StorageResult<std::vector<kx_model::WatchlistGroup>> {
            // Equal sort_order values fall back to rowid, which keeps the order repeatable.
            KX_TRY_ASSIGN(groups_stmt,
                          conn.cached("SELECT id, name, sort_order, updated_at_ms FROM watchlist_groups "
                                      "ORDER BY sort_order ASC, rowid ASC"));
            KX_TRY_ASSIGN(groups, groups_stmt.collect([](const db::Stmt& row) {
                return kx_model::WatchlistGroup{row.text(0), row.text(1), row.int64(2), {}, row.int64(3)};
            }));
            for (auto& group : groups) {
                KX_TRY_ASSIGN(items, conn.cached("SELECT symbol_id FROM watchlist_items WHERE group_id = ?1 "
                                                 "ORDER BY sort_order ASC, rowid ASC"));
                KX_TRY(items.bind(1, group.id));
                KX_TRY_ASSIGN(texts, items.collect([](const db::Stmt& row) { return row.text(0); }));
                // A stored text that no longer parses as a symbol is skipped, so one bad row does
                // not fail the whole load.
                for (const auto& text : texts)
                    if (auto symbol = kx_model::SymbolId::from_str(text))
                        group.symbols.push_back(std::move(*symbol));
            }
            return std::move(groups);
        });
}

// Inserts or updates the group row and replaces its items in one transaction, so the symbols
// passed in become the full list.
StorageResult<void> SqliteStore::upsert_watchlist_group(const kx_model::WatchlistGroup& group) {
    const std::string_view id = kx_model::trim_unicode_space(group.id);
    const std::string_view name = kx_model::trim_unicode_space(group.name);
    if (id.empty() || name.empty())
        return invalid("watchlist group id and name must be non-empty");
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        // A zero or negative timestamp means the caller gave none: 0 becomes the current time,
        // while 1700 is stored as given.
        const std::int64_t at = group.updated_at_ms > 0 ? group.updated_at_ms : now_utc_ms();
        // The conflict clause updates the row in place and so keeps its rowid, the tie-breaker
        // when groups are loaded.
        KX_TRY_ASSIGN(stmt, conn.prepare("INSERT INTO watchlist_groups (id, name, sort_order, updated_at_ms) "
                                         "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET "
                                         "name = excluded.name, sort_order = excluded.sort_order, "
                                         "updated_at_ms = excluded.updated_at_ms"));
        KX_TRY(stmt.bind_all(id, name, group.sort_order, at));
        KX_TRY(stmt.run());
        return write_items(conn, id, group.symbols);
    });
}

// Only the name is trimmed; `id` is matched exactly as given.
StorageResult<void> SqliteStore::rename_watchlist_group(std::string_view id, std::string_view name) {
    const std::string_view trimmed = kx_model::trim_unicode_space(name);
    if (trimmed.empty())
        return invalid("empty watchlist name");
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt,
                      conn.prepare("UPDATE watchlist_groups SET name=?1, updated_at_ms=?2 WHERE id=?3"));
        KX_TRY(stmt.bind_all(trimmed, now_utc_ms(), id));
        KX_TRY(stmt.run());
        // SQLite counts matched rows even if the name is unchanged, so zero means no such id. The
        // count must be read before another statement changes rows on this connection.
        if (conn.changes() == 0)
            return invalid("watchlist group no longer exists");
        return {};
    });
}

// An id that matches no row still succeeds, unlike in rename_watchlist_group.
StorageResult<void> SqliteStore::delete_watchlist_group(std::string_view id) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.prepare("DELETE FROM watchlist_groups WHERE id = ?1"));
        KX_TRY(stmt.bind(1, id));
        return stmt.run();
    });
}

// Each id's index becomes its sort_order, so {"b", "a"} gives b 0 and a 1. Groups left out keep
// their old number, and unknown ids update nothing. The transaction prevents a half-applied order.
StorageResult<void> SqliteStore::reorder_watchlist_groups(const std::vector<std::string>& ids) {
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        for (std::size_t position = 0; position < ids.size(); ++position) {
            KX_TRY_ASSIGN(stmt, conn.cached("UPDATE watchlist_groups SET sort_order = ?1 WHERE id = ?2"));
            KX_TRY(stmt.bind_all(static_cast<std::int64_t>(position), ids[position]));
            KX_TRY(stmt.run());
        }
        return {};
    });
}

// Replaces the items of an existing group without creating one, and leaves its name and position
// alone.
StorageResult<void> SqliteStore::set_watchlist_group_symbols(std::string_view id,
                                                             const std::vector<kx_model::SymbolId>& symbols) {
    const std::string_view trimmed = kx_model::trim_unicode_space(id);
    if (trimmed.empty())
        return invalid("watchlist group id must be non-empty");
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        // Checked before write_items, so an unknown id is reported by name and no items are
        // touched.
        KX_TRY_ASSIGN(count, conn.prepare("SELECT COUNT(*) FROM watchlist_groups WHERE id = ?1"));
        KX_TRY(count.bind(1, trimmed));
        KX_TRY_ASSIGN(found, count.first([](const db::Stmt& row) { return row.int64(0); }));
        if (!found || *found == 0)
            return invalid(fmt::format("watchlist group '{}' does not exist", trimmed));
        KX_TRY(write_items(conn, trimmed, symbols));
        // Runs in the same transaction as the item changes, so the new time and the new list are
        // committed together or not at all.
        KX_TRY_ASSIGN(touch, conn.prepare("UPDATE watchlist_groups SET updated_at_ms = ?1 WHERE id = ?2"));
        KX_TRY(touch.bind_all(now_utc_ms(), trimmed));
        return touch.run();
    });
}

} // namespace kx_storage
