#pragma once

// Which stored drawing images no drawing refers to, shared by the opening's clean-up and the
// store's prune.

#include <string_view>

namespace kx_storage {

// A condition on a drawing_images row: true when no stored drawing names its key. A payload that
// is valid JSON is inspected at "$.style.annotation.assetKey"; one that is not cannot be inspected
// member by member, so an image whose key appears anywhere in it counts as referenced: a damaged
// drawing neither blocks the clean-up nor loses its image.
inline constexpr std::string_view image_unreferenced_sql = R"sql(
  NOT EXISTS (
      SELECT 1 FROM drawings
      WHERE json_valid(drawings.payload_json)
        AND json_extract(drawings.payload_json, '$.style.annotation.assetKey') = drawing_images.asset_key)
  AND NOT EXISTS (
      SELECT 1 FROM drawings
      WHERE NOT json_valid(drawings.payload_json)
        AND instr(drawings.payload_json, drawing_images.asset_key) > 0))sql";

} // namespace kx_storage
