#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

// A named indicator set-up saved by the interface. JSON: {"id","name","payloadJson","updatedAtMs"},
// all four required (also read from an array of exactly four in that order); the payload is JSON
// text carried as a string.
struct IndicatorTemplateRecord {
    std::string id;
    std::string name;
    std::string payload_json;
    std::int64_t updated_at_ms = 0;

    friend bool operator==(const IndicatorTemplateRecord&, const IndicatorTemplateRecord&) = default;
};

inline constexpr kx_model::json::Member<IndicatorTemplateRecord> indicator_template_members[] = {
    kx_model::json::field<&IndicatorTemplateRecord::id>("id"),
    kx_model::json::field<&IndicatorTemplateRecord::name>("name"),
    kx_model::json::field<&IndicatorTemplateRecord::payload_json>("payloadJson"),
    kx_model::json::field<&IndicatorTemplateRecord::updated_at_ms>("updatedAtMs"),
};
inline constexpr kx_model::json::RecordDesc<IndicatorTemplateRecord> indicator_template_desc{
    "IndicatorTemplateRecord", indicator_template_members};

// The indicator set-ups the interface keeps by name. Every operation is synchronous and may block
// on the database.
class IndicatorTemplatesStore {
public:
    virtual ~IndicatorTemplatesStore() = default;

    // Newest first.
    virtual StorageResult<std::vector<IndicatorTemplateRecord>> load_indicator_templates() = 0;
    // Checks the template, then stores it under its trimmed id and name with the payload byte for
    // byte, stamped `updated_at_ms` (0 for an instant before the epoch), replacing any template of
    // the same id. A blank id or name, or a payload that is not a JSON array of indicator set-ups
    // (objects with a known "kind" and, when present, object "params"), is InvalidInput whose
    // detail says why.
    virtual StorageResult<IndicatorTemplateRecord> save_indicator_template(std::string_view id,
                                                                           std::string_view name,
                                                                           std::string payload_json,
                                                                           std::int64_t updated_at_ms) = 0;
    // An unknown id succeeds.
    virtual StorageResult<void> delete_indicator_template(std::string_view id) = 0;
};

} // namespace kx_storage

template <>
struct kx_model::json::Codec<kx_storage::IndicatorTemplateRecord>
    : kx_model::json::RecordCodec<kx_storage::IndicatorTemplateRecord, kx_storage::indicator_template_desc> {
};
