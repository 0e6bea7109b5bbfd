#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

// A named style template of one drawing tool. JSON: {"kind","name","payloadJson","updatedAtMs"},
// all four required (also read from an array of exactly four in that order); the payload is JSON
// text carried as a string.
struct DrawingTemplateRecord {
    std::string kind;
    std::string name;
    std::string payload_json;
    std::int64_t updated_at_ms = 0;

    friend bool operator==(const DrawingTemplateRecord&, const DrawingTemplateRecord&) = default;
};

inline constexpr kx_model::json::Member<DrawingTemplateRecord> drawing_template_members[] = {
    kx_model::json::field<&DrawingTemplateRecord::kind>("kind"),
    kx_model::json::field<&DrawingTemplateRecord::name>("name"),
    kx_model::json::field<&DrawingTemplateRecord::payload_json>("payloadJson"),
    kx_model::json::field<&DrawingTemplateRecord::updated_at_ms>("updatedAtMs"),
};
inline constexpr kx_model::json::RecordDesc<DrawingTemplateRecord> drawing_template_desc{
    "DrawingTemplateRecord", drawing_template_members};

// An image an image annotation shows, as the interface uploaded it.
struct DrawingImage {
    std::string mime_type; // "image/png", "image/jpeg" or "image/webp"
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const DrawingImage&, const DrawingImage&) = default;
};

// Image keys are 1 to 128 of [A-Za-z0-9_-] once surrounding white space is trimmed; images are
// 1 to 16 MiB.
inline constexpr std::size_t max_drawing_image_key = 128;
inline constexpr std::size_t max_drawing_image_bytes = 16 * 1024 * 1024;

// Drawing style templates per tool and the images of image annotations. Every operation is
// synchronous and may block on the database.
class DrawingAssetsStore {
public:
    virtual ~DrawingAssetsStore() = default;

    // By kind, then name (byte order).
    virtual StorageResult<std::vector<DrawingTemplateRecord>> load_drawing_templates() = 0;
    // Kind trimmed and non-blank, name as given, payload any JSON text (stored unchanged).
    virtual StorageResult<void> upsert_drawing_template(std::string_view kind, std::string_view name,
                                                        std::string_view payload_json) = 0;
    virtual StorageResult<void> delete_drawing_template(std::string_view kind, std::string_view name) = 0;
    // Replaces any image under the same (trimmed) key.
    virtual StorageResult<void> save_drawing_image(std::string_view asset_key, std::string_view mime_type,
                                                   std::span<const std::uint8_t> bytes) = 0;
    // None for an unknown key or one that breaks the key rules.
    virtual StorageResult<std::optional<DrawingImage>> load_drawing_image(std::string_view asset_key) = 0;
    // Deletes images at least `min_age_ms` old (negative counts as 0) that no stored drawing
    // names; returns how many went.
    virtual StorageResult<std::uint64_t> prune_unreferenced_drawing_images(std::int64_t min_age_ms) = 0;
};

} // namespace kx_storage

template <>
struct kx_model::json::Codec<kx_storage::DrawingTemplateRecord>
    : kx_model::json::RecordCodec<kx_storage::DrawingTemplateRecord, kx_storage::drawing_template_desc> {};
