// The push channels: one row per channel, its configuration sealed under the channel key.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "channel_seal.hpp"
#include "kx_model/diagnostics.hpp"
#include "kx_model/text.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {} // namespace

// Swaps the source under its own mutex. A channel_key() call already running keeps the source it
// copied; later calls see the new one, and a null pointer means that no key store is set up.
void SqliteStore::set_channel_key_source(std::shared_ptr<ChannelKeySource> source) {
    std::lock_guard lock(channel_key_mu_);
    channel_keys_ = std::move(source);
}

// Copies the shared pointer under the mutex and asks the source only after letting go. A slow
// source therefore does not block set_channel_key_source(), and the copy keeps the source alive if
// it is replaced meanwhile.
tl::expected<ChannelKey, std::string> SqliteStore::channel_key() {
    std::shared_ptr<ChannelKeySource> source;
    {
        std::lock_guard lock(channel_key_mu_);
        source = channel_keys_;
    }
    if (!source)
        return tl::make_unexpected(std::string("no key store is set up"));
    return source->channel_key();
}

StorageResult<NotificationChannelRecord>
SqliteStore::save_notification_channel(const NotificationChannelRecord& record) {
    // Trimming comes first, so a field of nothing but spaces counts as missing. The trimmed id is
    // used both for sealing and as the row's key.
    const std::string_view id = kx_model::trim_unicode_space(record.id);
    const std::string_view name = kx_model::trim_unicode_space(record.name);
    const std::string_view kind = kx_model::trim_unicode_space(record.kind);
    if (id.empty() || name.empty() || kind.empty())
        return invalid("channel id, kind and name are required");
    // The key may come from a credential store that takes its time: fetched before the lock.
    const auto key = channel_key();
    // Without a key the save fails before any row is touched; the configuration is never written
    // in plain as a fallback.
    if (!key)
        return invalid(fmt::format("push channel key unavailable: {}", key.error()));
    // The id is bound into the seal as associated data, so it must be the same trimmed text that
    // the row stores. Sealing under the untrimmed id would leave a row that
    // list_notification_channels() cannot open.
    const auto sealed = channel_seal::Sealer(*key).seal(id, record.config_json);
    if (!sealed)
        return invalid("push channel key unavailable: the configuration could not be sealed");

    // The caller gets this record back with its configuration in plain, while only the sealed text
    // is bound below. The kind is stored in upper case: " mail " becomes "MAIL".
    NotificationChannelRecord stored{std::string(id),    kx_model::unicode_upper(kind),
                                     std::string(name),  record.enabled,
                                     record.config_json, now_utc_ms()};
    KX_TRY(with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt,
                      conn.cached("INSERT INTO notification_channels "
                                  "(id, kind, name, enabled, config_json, updated_at_ms) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
                                  "kind = excluded.kind, name = excluded.name, enabled = excluded.enabled, "
                                  "config_json = excluded.config_json, "
                                  "updated_at_ms = excluded.updated_at_ms"));
        // The arguments fill ?1 to ?6 in order, so they must follow the column list above.
        KX_TRY(stmt.bind_all(stored.id, stored.kind, stored.name, std::int64_t{stored.enabled ? 1 : 0},
                             *sealed, stored.updated_at_ms));
        return stmt.run();
    }));
    return stored;
}

// Works in two phases: the rows are read under the lock, then unsealed after it is released,
// because fetching the key may be slow.
StorageResult<std::vector<NotificationChannelRecord>> SqliteStore::list_notification_channels() {
    KX_TRY_ASSIGN(
        rows,
        with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<NotificationChannelRecord>> {
            // Newest first; the id breaks ties, so rows saved in the same millisecond keep a fixed
            // order.
            KX_TRY_ASSIGN(stmt,
                          conn.cached("SELECT id, kind, name, enabled, config_json, updated_at_ms "
                                      "FROM notification_channels ORDER BY updated_at_ms DESC, id ASC"));
            std::vector<NotificationChannelRecord> out;
            static constexpr int kTypes[] = {SQLITE_TEXT,    SQLITE_TEXT, SQLITE_TEXT,
                                             SQLITE_INTEGER, SQLITE_TEXT, SQLITE_INTEGER};
            static constexpr const char* kNames[] = {"id",      "kind",        "name",
                                                     "enabled", "config_json", "updated_at_ms"};
            for (;;) {
                KX_TRY_ASSIGN(more, stmt.step());
                if (!more)
                    break;
                // SQLite can hold a value of another type in a column and converts it silently on
                // reading: the text "yes" in enabled would read as 0. Checking the type first
                // turns that, or a NULL, into an error that ends the whole listing.
                for (int col = 0; col < 6; ++col) {
                    const int type = stmt.column_type(col);
                    if (type != kTypes[col])
                        return db::invalid_column_type(type, col, kNames[col]);
                }
                // The configuration as stored: sealed, or plain from before sealing.
                out.push_back({stmt.text(0), stmt.text(1), stmt.text(2), stmt.int64(3) != 0, stmt.text(4),
                               stmt.int64(5)});
            }
            return out;
        }));

    std::optional<tl::expected<ChannelKey, std::string>> key; // asked for at the first sealed row
    std::optional<channel_seal::Sealer> sealer;
    for (auto& record : rows) {
        if (!channel_seal::is_sealed(record.config_json))
            continue; // stored before sealing: read as it is
        // The optional is filled even when the fetch fails, so the source is asked at most once
        // per listing and not again for each sealed row.
        if (!key) {
            key = channel_key();
            if (*key)
                sealer.emplace(**key);
        }
        // There is no sealer when the key could not be had; such a row then takes the same path as
        // one that fails to open.
        auto plain = sealer ? sealer->unseal(record.id, record.config_json) : std::nullopt;
        if (plain) {
            record.config_json = std::move(*plain);
        } else {
            // The row stays in the list, but its sealed text does not reach the caller. The flag
            // tells this case from a configuration that is really empty; the stored row is not
            // changed.
            record.config_json.clear();
            record.unsealable = true;
            kx_model::diag(fmt::format("WARN: push channel {} cannot be unsealed", record.id));
        }
    }
    return rows;
}

// Deleting an id that has no row succeeds, since the statement simply runs to its end. No key is
// needed, so a channel that cannot be unsealed can still be removed.
StorageResult<void> SqliteStore::delete_notification_channel(std::string_view id) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.cached("DELETE FROM notification_channels WHERE id = ?1"));
        KX_TRY(stmt.bind(1, id));
        return stmt.run();
    });
}

} // namespace kx_storage
