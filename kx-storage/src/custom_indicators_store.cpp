// The custom indicators: one row per saved formula, checked and normalised before the lock.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "kx_model/json_define.hpp"
#include "kx_model/text.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/custom_indicator_placement.hpp"
#include "kx_storage/custom_indicator_store.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_model::json {
namespace {

using kx_storage::CustomIndicatorRecord;

// Ties the record's fields to their JSON names, which are camelCase where the table's columns use
// underscores. The two fields marked optional are ones normalised_body() can do without: an empty
// description is accepted and a time of zero or less is replaced.
constexpr Member<CustomIndicatorRecord> custom_indicator_members[] = {
    field<&CustomIndicatorRecord::id>("id"),
    field<&CustomIndicatorRecord::name>("name"),
    field<&CustomIndicatorRecord::short_name>("shortName"),
    field<&CustomIndicatorRecord::placement>("placement"),
    field<&CustomIndicatorRecord::source>("source"),
    field<&CustomIndicatorRecord::description>("description").optional(),
    field<&CustomIndicatorRecord::updated_at_ms>("updatedAtMs").optional(),
};
constexpr RecordDesc<CustomIndicatorRecord> custom_indicator_desc{"CustomIndicatorRecord",
                                                                  custom_indicator_members};

} // namespace

template <>
struct Definition<CustomIndicatorRecord> : RecordCodec<CustomIndicatorRecord, custom_indicator_desc> {};
// The explicit instantiation generates the codec in this file, where the descriptor in the unnamed
// namespace is visible.
template struct DeclaredCodec<CustomIndicatorRecord>;

} // namespace kx_model::json

namespace kx_storage {
namespace {

// Counted in bytes, which equals characters here because id_char() admits only ASCII. The two
// limits below count code points instead.
constexpr std::size_t kMaxIdLength = 64;
constexpr std::size_t kShortNameChars = 20;
constexpr std::size_t kNameAsShortChars = 12;
// A source of ids that keeps naming taken ones is given up on after this many tries.
constexpr std::uint64_t kMaxIdAttempts = 1'000'000;

// Plain range tests keep the answer independent of the locale. Each byte of a non-ASCII character
// falls outside the ranges, so such ids are refused.
bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The trimmed id, or the refusal naming it.
StorageResult<std::string> checked_id(std::string_view given) {
    // Only the ends are trimmed: " rsi_14 " becomes "rsi_14", while "rsi 14" is refused for its
    // inner space. The result is a copy, since the view points into the caller's text.
    const std::string_view id = kx_model::trim_unicode_space(given);
    bool ok = !id.empty() && id.size() <= kMaxIdLength;
    for (const char c : id)
        ok = ok && id_char(c);
    if (!ok)
        return invalid(fmt::format("invalid custom indicator id '{}'", id));
    return std::string(id);
}

// The first `n` characters (code points) of UTF-8 text, never cutting one apart.
std::string_view first_chars(std::string_view text, std::size_t n) {
    // The cut is made where the next character starts, so the continuation bytes of the last kept
    // one stay with it. For "é1" and n = 1, the bytes are C3 A9 31: C3 is counted, A9 is skipped,
    // and 31 finds seen == 1 and cuts at index 2, giving "é". Shorter text comes back whole. The
    // result is a view into `text`.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue; // a continuation byte of the character before
        if (seen == n)
            return text.substr(0, i);
        ++seen;
    }
    return text;
}

// Everything of the record as it is stored but the id, which the caller checks.
StorageResult<CustomIndicatorRecord> normalised_body(const CustomIndicatorRecord& record) {
    const std::string_view name = kx_model::trim_unicode_space(record.name);
    if (name.empty())
        return invalid("custom indicator name cannot be empty");
    const std::string_view short_name = kx_model::trim_unicode_space(record.short_name);
    // The source is trimmed only for this test; below it is stored exactly as given, with its
    // spaces and line breaks.
    if (kx_model::trim_unicode_space(record.source).empty())
        return invalid("custom indicator source cannot be empty");
    CustomIndicatorRecord out;
    out.name = std::string(name);
    // A missing short name is taken from the name and cut harder than a given one: "Moving Average
    // Cross" yields "Moving Avera", 12 characters, while a given short name may keep 20.
    out.short_name = std::string(short_name.empty() ? first_chars(name, kNameAsShortChars)
                                                    : first_chars(short_name, kShortNameChars));
    // Two spellings are ever stored. Any text that is not SUB_PANE, ignoring ASCII case, becomes
    // MAIN without an error, and " SUB_PANE" does too, because placement is not trimmed.
    out.placement = is_sub_pane_placement(record.placement) ? "SUB_PANE" : "MAIN";
    out.source = record.source;
    out.description = std::string(kx_model::trim_unicode_space(record.description));
    // A positive time from the caller is kept, even an old one, and decides the place in the
    // listing. Zero or less means now.
    out.updated_at_ms = record.updated_at_ms > 0 ? record.updated_at_ms : now_utc_ms();
    return out;
}

// This order is shared by the SELECT and INSERT texts, the bind_all() call in write_row() and the
// column indexes in read_row(). A new column must be added to all of them together.
constexpr const char* kColumns = "id, name, short_name, placement, source, description, updated_at_ms";

// One statement writing the record; `replace` updates a row of the same id, else such a row is
// left alone. Returns whether a row was written.
StorageResult<bool> write_row(db::Connection& conn, const CustomIndicatorRecord& r, bool replace) {
    // Built once and then reused. The statement cache looks statements up by their SQL text, so an
    // unchanging text finds the same prepared statement again.
    static const std::string upsert =
        fmt::format("INSERT INTO custom_indicators ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) "
                    "DO UPDATE SET "
                    "name = excluded.name, short_name = excluded.short_name, placement = excluded.placement, "
                    "source = excluded.source, description = excluded.description, "
                    "updated_at_ms = excluded.updated_at_ms",
                    kColumns);
    static const std::string insert = fmt::format(
        "INSERT INTO custom_indicators ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO NOTHING",
        kColumns);
    KX_TRY_ASSIGN(stmt, conn.cached(replace ? upsert : insert));
    KX_TRY(stmt.bind_all(r.id, r.name, r.short_name, r.placement, r.source, r.description, r.updated_at_ms));
    KX_TRY(stmt.run());
    // Must be read right after the run and on the same connection, since the next write replaces
    // the count. An insert that meets a taken id changes 0 rows, which gives false.
    return conn.changes() > 0;
}

// The record of the current row; a column of another type fails.
StorageResult<CustomIndicatorRecord> read_row(const db::Stmt& stmt) {
    static constexpr int kTypes[] = {SQLITE_TEXT, SQLITE_TEXT, SQLITE_TEXT,   SQLITE_TEXT,
                                     SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER};
    static constexpr const char* kNames[] = {"id",     "name",        "short_name",   "placement",
                                             "source", "description", "updated_at_ms"};
    // The types are checked before any value is read, because SQLite's column readers convert
    // silently. A NULL in any column also fails.
    for (int col = 0; col < 7; ++col) {
        const int type = stmt.column_type(col);
        if (type != kTypes[col])
            return db::invalid_column_type(type, col, kNames[col]);
    }
    return CustomIndicatorRecord{stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3),
                                 stmt.text(4), stmt.text(5), stmt.int64(6)};
}

} // namespace

bool is_sub_pane_placement(std::string_view placement) noexcept {
    constexpr std::string_view word = "SUB_PANE";
    // Equal length is required first, which also keeps the index below within `placement`.
    if (placement.size() != word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = placement[i];
        // Folds only a to z, so the result does not depend on the locale: "Sub_Pane" matches.
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i])
            return false;
    }
    return true;
}

StorageResult<CustomIndicatorRecord>
SqliteStore::upsert_custom_indicator(const CustomIndicatorRecord& record) {
    // The id and the body are checked before the lock is taken, so a refused record never reaches
    // the database. When both are bad, the id's error is the one returned.
    KX_TRY_ASSIGN(id, checked_id(record.id));
    KX_TRY_ASSIGN(stored, normalised_body(record));
    stored.id = std::move(id);
    KX_TRY(with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        // The flag is dropped: an upsert either inserts or updates, so only a failure matters
        // here. The caller receives the normalised record, not the one it passed.
        KX_TRY(write_row(conn, stored, true));
        return {};
    }));
    return stored;
}

StorageResult<CustomIndicatorRecord>
SqliteStore::insert_custom_indicator(const CustomIndicatorRecord& record,
                                     const CustomIndicatorIdSource& ids) {
    // The id in `record` is ignored; the one stored comes from `ids`.
    KX_TRY_ASSIGN(stored, normalised_body(record));
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<CustomIndicatorRecord> {
        // Each candidate is tried by inserting it, so looking for a free id and taking it are one
        // step. If `ids` gives "ci-1" and then "ci-2" and the first is taken, attempt 0 writes
        // nothing and attempt 1 stores "ci-2". The source is called with the lock held, so it
        // should be quick.
        for (std::uint64_t attempt = 0; attempt < kMaxIdAttempts; ++attempt) {
            // A malformed candidate ends the call at once with its error; only a taken id leads to
            // another attempt.
            KX_TRY_ASSIGN(id, checked_id(ids(attempt)));
            stored.id = std::move(id);
            KX_TRY_ASSIGN(written, write_row(conn, stored, false));
            if (written)
                return stored;
        }
        return invalid("no free custom indicator id");
    });
}

StorageResult<std::optional<CustomIndicatorRecord>> SqliteStore::get_custom_indicator(std::string_view id) {
    // Trimmed as on saving, so the same input finds its row. The characters are not checked: an
    // impossible id just finds nothing.
    const std::string_view trimmed = kx_model::trim_unicode_space(id);
    return with_lock(*core_,
                     [&](db::Connection& conn) -> StorageResult<std::optional<CustomIndicatorRecord>> {
                         static const std::string sql =
                             fmt::format("SELECT {} FROM custom_indicators WHERE id = ?1", kColumns);
                         KX_TRY_ASSIGN(stmt, conn.cached(sql));
                         KX_TRY(stmt.bind(1, trimmed));
                         // One step is enough, because ON CONFLICT(id) in the writes requires the
                         // id to be unique.
                         KX_TRY_ASSIGN(found, stmt.step());
                         if (!found)
                             return std::optional<CustomIndicatorRecord>();
                         KX_TRY_ASSIGN(record, read_row(stmt));
                         return std::optional<CustomIndicatorRecord>(std::move(record));
                     });
}

StorageResult<std::vector<CustomIndicatorRecord>> SqliteStore::list_custom_indicators() {
    // Newest first, with the id settling equal times. One row with a wrong column type fails the
    // whole list instead of being skipped.
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<CustomIndicatorRecord>> {
        static const std::string sql =
            fmt::format("SELECT {} FROM custom_indicators ORDER BY updated_at_ms DESC, id ASC", kColumns);
        KX_TRY_ASSIGN(stmt, conn.cached(sql));
        std::vector<CustomIndicatorRecord> out;
        for (;;) {
            KX_TRY_ASSIGN(more, stmt.step());
            if (!more)
                break;
            KX_TRY_ASSIGN(record, read_row(stmt));
            out.push_back(std::move(record));
        }
        return out;
    });
}

// Takes the id trimmed, like the lookup. An id without a row is not an error.
StorageResult<void> SqliteStore::delete_custom_indicator(std::string_view id) {
    const std::string_view trimmed = kx_model::trim_unicode_space(id);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.cached("DELETE FROM custom_indicators WHERE id = ?1"));
        KX_TRY(stmt.bind(1, trimmed));
        return stmt.run();
    });
}

} // namespace kx_storage
