// The JSON form of a push channel.

#include "kx_model/json_define.hpp"
#include "kx_storage/channel_store.hpp"

namespace kx_model::json {
namespace {

using kx_storage::NotificationChannelRecord;

// Maps a push channel to and from a JSON object: the table pairs each member with its key, the
// description names the record and its table, and RecordCodec turns that description into the
// type's Definition.
constexpr Member<NotificationChannelRecord> notification_channel_members[] = {
    field<&NotificationChannelRecord::id>("id"),
    field<&NotificationChannelRecord::kind>("kind"),
    field<&NotificationChannelRecord::name>("name"),
    field<&NotificationChannelRecord::enabled>("enabled"),
    field<&NotificationChannelRecord::config_json>("configJson"),
    field<&NotificationChannelRecord::updated_at_ms>("updatedAtMs"),
};
constexpr RecordDesc<NotificationChannelRecord> notification_channel_desc{"NotificationChannelRecord",
                                                                          notification_channel_members};

} // namespace

// A specialization must be declared before the first use that would instantiate it, so Definition
// stands ahead of the explicit instantiation below.
template <>
struct Definition<NotificationChannelRecord>
    : RecordCodec<NotificationChannelRecord, notification_channel_desc> {};
template struct DeclaredCodec<NotificationChannelRecord>;

} // namespace kx_model::json
