#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

// One push channel the user configured: where trade-plan signals are pushed to. The store
// checks only that id, kind and name are there; `config_json` is the channel's settings as JSON
// text, whose meaning belongs to push delivery, handed back exactly as saved. JSON: {"id","kind",
// "name","enabled","configJson","updatedAtMs"} in that order, all six required when read.
struct NotificationChannelRecord {
    std::string id;
    std::string kind;
    std::string name;
    bool enabled = false;
    std::string config_json;
    std::int64_t updated_at_ms = 0;

    friend bool operator==(const NotificationChannelRecord&, const NotificationChannelRecord&) = default;
};

// The stored push channels. Every operation is synchronous and may block on the database.
class NotificationChannelsStore {
public:
    virtual ~NotificationChannelsStore() = default;

    // Every channel, most recently saved first (`updated_at_ms` descending, then `id`
    // ascending); disabled channels included.
    virtual StorageResult<std::vector<NotificationChannelRecord>> list_notification_channels() = 0;
};

} // namespace kx_storage

template <>
struct kx_model::json::Codec<kx_storage::NotificationChannelRecord>
    : kx_model::json::DeclaredCodec<kx_storage::NotificationChannelRecord> {};
extern template struct kx_model::json::DeclaredCodec<kx_storage::NotificationChannelRecord>;
