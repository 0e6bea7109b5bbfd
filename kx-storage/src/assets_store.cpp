// Drawing style templates and the images of image annotations.

#include <algorithm>
#include <limits>
#include <string>

#include "image_references.hpp"
#include "kx_model/json.hpp"
#include "kx_model/text.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

namespace json = kx_model::json;

bool key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The trimmed key when it follows the key rules, else none. Keys never reach a statement
// unchecked.
std::optional<std::string_view> checked_image_key(std::string_view key) {
    const std::string_view trimmed = kx_model::trim_unicode_space(key);
    if (trimmed.empty() || trimmed.size() > max_drawing_image_key ||
        !std::all_of(trimmed.begin(), trimmed.end(), key_char))
        return std::nullopt;
    return trimmed;
}

bool accepted_image_type(std::string_view mime) {
    return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp";
}

// now - age, saturating at the limits of 64 bits.
std::int64_t prune_cutoff(std::int64_t age) {
    const std::int64_t now = now_utc_ms();
    std::int64_t cutoff = 0;
    if (__builtin_sub_overflow(now, std::max<std::int64_t>(age, 0), &cutoff))
        return std::numeric_limits<std::int64_t>::min();
    return cutoff;
}

} // namespace

StorageResult<std::vector<DrawingTemplateRecord>> SqliteStore::load_drawing_templates() {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<DrawingTemplateRecord>> {
        KX_TRY_ASSIGN(stmt,
                      conn.cached("SELECT kind, name, payload_json, updated_at_ms FROM drawing_templates "
                                  "ORDER BY kind ASC, name ASC"));
        return stmt.collect([](const db::Stmt& row) {
            return DrawingTemplateRecord{row.text(0), row.text(1), row.text(2), row.int64(3)};
        });
    });
}

StorageResult<void> SqliteStore::upsert_drawing_template(std::string_view kind, std::string_view name,
                                                         std::string_view payload_json) {
    const std::string_view trimmed_kind = kx_model::trim_unicode_space(kind);
    if (trimmed_kind.empty())
        return invalid("drawing template kind must not be empty");
    if (auto parsed = json::parse(payload_json); !parsed)
        return tl::make_unexpected(StorageError::serialization(parsed.error().to_string()));
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt,
                      conn.prepare("INSERT INTO drawing_templates (kind, name, payload_json, updated_at_ms) "
                                   "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(kind, name) DO UPDATE SET "
                                   "payload_json = excluded.payload_json, "
                                   "updated_at_ms = excluded.updated_at_ms"));
        KX_TRY(stmt.bind_all(trimmed_kind, name, payload_json, now_utc_ms()));
        return stmt.run();
    });
}

StorageResult<void> SqliteStore::delete_drawing_template(std::string_view kind, std::string_view name) {
    const std::string_view trimmed_kind = kx_model::trim_unicode_space(kind);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.prepare("DELETE FROM drawing_templates WHERE kind = ?1 AND name = ?2"));
        KX_TRY(stmt.bind_all(trimmed_kind, name));
        return stmt.run();
    });
}

StorageResult<void> SqliteStore::save_drawing_image(std::string_view asset_key, std::string_view mime_type,
                                                    std::span<const std::uint8_t> bytes) {
    const auto key = checked_image_key(asset_key);
    if (!key)
        return invalid("invalid drawing image asset key");
    if (!accepted_image_type(mime_type))
        return invalid("unsupported drawing image MIME type");
    if (bytes.empty() || bytes.size() > max_drawing_image_bytes)
        return invalid("drawing image exceeds allowed size");
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt,
                      conn.prepare("INSERT INTO drawing_images (asset_key, mime_type, data, updated_at_ms) "
                                   "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(asset_key) DO UPDATE SET "
                                   "mime_type = excluded.mime_type, data = excluded.data, "
                                   "updated_at_ms = excluded.updated_at_ms"));
        KX_TRY(stmt.bind_all(*key, mime_type, bytes, now_utc_ms()));
        return stmt.run();
    });
}

StorageResult<std::optional<DrawingImage>> SqliteStore::load_drawing_image(std::string_view asset_key) {
    // A key that breaks the rules names no image: answered without a query.
    const auto key = checked_image_key(asset_key);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::optional<DrawingImage>> {
        if (!key)
            return std::nullopt;
        KX_TRY_ASSIGN(stmt, conn.prepare("SELECT mime_type, data FROM drawing_images WHERE asset_key = ?1"));
        KX_TRY(stmt.bind(1, *key));
        return stmt.first([](const db::Stmt& row) { return DrawingImage{row.text(0), row.blob(1)}; });
    });
}

StorageResult<std::uint64_t> SqliteStore::prune_unreferenced_drawing_images(std::int64_t min_age_ms) {
    const std::int64_t cutoff = prune_cutoff(min_age_ms);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::uint64_t> {
        KX_TRY_ASSIGN(stmt,
                      conn.prepare(std::string("DELETE FROM drawing_images WHERE updated_at_ms <= ?1 AND") +
                                   std::string(image_unreferenced_sql)));
        KX_TRY(stmt.bind(1, cutoff));
        KX_TRY(stmt.run());
        return static_cast<std::uint64_t>(conn.changes());
    });
}

} // namespace kx_storage
