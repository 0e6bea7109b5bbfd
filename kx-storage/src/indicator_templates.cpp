// Named indicator set-ups of the interface: checked to be a list of indicator set-ups, then
// stored as given.

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "kx_math/indicators/spec_request.hpp"
#include "kx_model/json.hpp"
#include "kx_model/text.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

namespace json = kx_model::json;

// Why the payload is not a list of indicator set-ups, or none.
std::optional<std::string> payload_fault(std::string_view payload) {
    // Stops at the first fault. The parsed value serves only the checks and is then dropped; what
    // gets stored is the caller's text. An empty array passes.
    json::Result<json::Value> parsed = json::parse(payload);
    if (!parsed)
        return fmt::format("invalid template payload json: {}", parsed.error().to_string());
    if (!parsed->is_array())
        return std::string("indicator template payload must be a JSON array");
    // Counts from zero, so a fault in the second item is reported as #1.
    std::size_t n = 0;
    for (const json::Value& item : parsed->as_array()) {
        if (!item.is_object())
            return fmt::format("template item #{} must be an object", n);
        const json::Value* kind = item.find("kind");
        if (!kind)
            return fmt::format("template item #{} missing 'kind'", n);
        // The kind is read only to prove that it can be read; the result is not kept.
        if (auto read = json::from_value<kx_math::IndicatorKind>(*kind); !read)
            return fmt::format("template item #{} invalid kind: {}", n, read.error().to_string());
        // A missing "params" is fine, but one that is present must be an object, so null is
        // refused too.
        if (const json::Value* params = item.find("params"); params && !params->is_object())
            return fmt::format("template item #{} 'params' must be an object", n);
        ++n;
    }
    return std::nullopt;
}

} // namespace

// The most recently updated template comes first; templates with the same stamp have no fixed
// order among themselves.
StorageResult<std::vector<IndicatorTemplateRecord>> SqliteStore::load_indicator_templates() {
    return with_lock(
        *core_, [&](db::Connection& conn) -> StorageResult<std::vector<IndicatorTemplateRecord>> {
            KX_TRY_ASSIGN(stmt,
                          conn.cached("SELECT id, name, payload_json, updated_at_ms FROM indicator_templates "
                                      "ORDER BY updated_at_ms DESC"));
            return stmt.collect([](const db::Stmt& row) {
                return IndicatorTemplateRecord{row.text(0), row.text(1), row.text(2), row.int64(3)};
            });
        });
}

// The checked way in: it trims and validates, then hands the record to upsert_indicator_template
// and returns it as stored, with the trimmed id and name.
StorageResult<IndicatorTemplateRecord> SqliteStore::save_indicator_template(std::string_view id,
                                                                            std::string_view name,
                                                                            std::string payload_json,
                                                                            std::int64_t updated_at_ms) {
    // These are views into the caller's strings and are copied only when the record is built.
    const std::string_view trimmed_id = kx_model::trim_unicode_space(id);
    const std::string_view trimmed_name = kx_model::trim_unicode_space(name);
    if (trimmed_id.empty() || trimmed_name.empty())
        return tl::make_unexpected(
            StorageError::invalid_input("indicator template id and name must be non-empty"));
    // Has to run before the payload is moved into the record below.
    if (auto fault = payload_fault(payload_json))
        return tl::make_unexpected(StorageError::invalid_input(std::move(*fault)));
    // A negative stamp is raised to 0, so -5 is stored as 0.
    IndicatorTemplateRecord record{std::string(trimmed_id), std::string(trimmed_name),
                                   std::move(payload_json), std::max<std::int64_t>(0, updated_at_ms)};
    if (auto stored = upsert_indicator_template(record); !stored)
        return tl::make_unexpected(std::move(stored.error()));
    return record;
}

// Writes the record as given, without the trimming and payload checks of save_indicator_template.
// An existing id has its name, payload and stamp replaced.
StorageResult<void> SqliteStore::upsert_indicator_template(const IndicatorTemplateRecord& record) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(
            stmt,
            conn.prepare("INSERT INTO indicator_templates (id, name, payload_json, updated_at_ms) "
                         "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                         "payload_json = excluded.payload_json, updated_at_ms = excluded.updated_at_ms"));
        KX_TRY(stmt.bind_all(record.id, record.name, record.payload_json, record.updated_at_ms));
        return stmt.run();
    });
}

// Matches the id exactly and does not trim it, so it must be in its stored form. Deleting an id
// that is not there succeeds.
StorageResult<void> SqliteStore::delete_indicator_template(std::string_view id) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.prepare("DELETE FROM indicator_templates WHERE id = ?1"));
        KX_TRY(stmt.bind(1, id));
        return stmt.run();
    });
}

} // namespace kx_storage
