#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "kx_model/json.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

// One push destination of trade-plan signals. JSON: {"id","kind","name","enabled","configJson",
// "updatedAtMs"}, all six required, other keys skipped. The configuration carries the channel's
// credentials; the store keeps it sealed at rest and hands it back exactly as saved.
struct NotificationChannelRecord {
    std::string id;
    std::string kind;
    std::string name;
    bool enabled = true;
    std::string config_json;
    std::int64_t updated_at_ms = 0;
    // Set by the list for a stored configuration that could not be unsealed (another key, damaged
    // text, no key): `config_json` is then empty and a delivery to the channel fails. Never part of
    // the JSON.
    bool unsealable = false;

    friend bool operator==(const NotificationChannelRecord&, const NotificationChannelRecord&) = default;
};

// The 256-bit key that seals channel configurations.
using ChannelKey = std::array<unsigned char, 32>;

// Where the sealing key lives (the platform's credential store, a key file): the shell provides it.
// Called from the blocking pool, never under the store's lock.
class ChannelKeySource {
public:
    virtual ~ChannelKeySource() = default;
    // The key, made on first use where the source makes keys; otherwise why it is unavailable (a
    // text without secrets).
    virtual tl::expected<ChannelKey, std::string> channel_key() = 0;
};

// The push channels. Every operation is synchronous and may block on the database or the key.
class ChannelStore {
public:
    virtual ~ChannelStore() = default;

    // Id, name and kind trimmed and non-blank ("channel id, kind and name are required"); the kind
    // upper-cased, the configuration sealed (without a key: "push channel key unavailable: {}"),
    // stamped now, replacing any channel of the same id. Returns the record as stored, with the
    // configuration as given.
    virtual StorageResult<NotificationChannelRecord>
    save_notification_channel(const NotificationChannelRecord& record) = 0;
    // Most recently saved first (ties by id). A row whose configuration cannot be unsealed is listed
    // with an empty configuration and `unsealable` set, and named in one diagnostic line.
    virtual StorageResult<std::vector<NotificationChannelRecord>> list_notification_channels() = 0;
    // The id as given (not trimmed); an unknown id succeeds.
    virtual StorageResult<void> delete_notification_channel(std::string_view id) = 0;
};

} // namespace kx_storage

template <>
struct kx_model::json::Codec<kx_storage::NotificationChannelRecord>
    : kx_model::json::DeclaredCodec<kx_storage::NotificationChannelRecord> {};
extern template struct kx_model::json::DeclaredCodec<kx_storage::NotificationChannelRecord>;
