/*
 * Checks indicator templates before they are stored, and turns store failures into the hub's own
 * errors. A save trims the id and name, tests the JSON payload item by item, and only then writes
 * the record. Loading and deleting go straight to the store, so payloads are not tested again when
 * read.
 */
#include "kx_datahub/hub.hpp"
#include "kx_math/indicators/spec_request.hpp"
#include "kx_model/json.hpp"
#include "text_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace kx_datahub {
namespace {

namespace json = kx_model::json;

// Why the payload is not a list of indicator set-ups, or none.
std::optional<std::string> payload_fault(std::string_view payload) {
    // Stops at the first fault and returns its text. An empty array passes, as there is no item to
    // fail.
    json::Result<json::Value> parsed = json::parse(payload);
    if (!parsed)
        return fmt::format("invalid template payload json: {}", parsed.error().to_string());
    if (!parsed->is_array())
        return std::string("indicator template payload must be a JSON array");
    // Items are numbered from zero, so a fault in the second one is reported as #1.
    std::size_t n = 0;
    for (const json::Value& item : parsed->as_array()) {
        if (!item.is_object())
            return fmt::format("template item #{} must be an object", n);
        const json::Value* kind = item.find("kind");
        if (!kind)
            return fmt::format("template item #{} missing 'kind'", n);
        if (auto read = json::from_value<kx_math::IndicatorKind>(*kind); !read)
            return fmt::format("template item #{} invalid kind: {}", n, read.error().to_string());
        // Absent `params` are accepted; if present they must be an object, but their contents are
        // not examined here.
        if (const json::Value* params = item.find("params"); params && !params->is_object())
            return fmt::format("template item #{} 'params' must be an object", n);
        ++n;
    }
    return std::nullopt;
}

} // namespace

HubResult<kx_storage::IndicatorTemplateRecord>
UnifiedDataHub::save_indicator_template(std::string_view id, std::string_view name,
                                        std::string payload_json) {
    // The trimmed views still point into the caller's text, so they are copied into strings for
    // the record.
    const std::string_view trimmed_id = detail::trim_unicode_space(id);
    const std::string_view trimmed_name = detail::trim_unicode_space(name);
    // Tested after trimming, so a name made only of spaces is refused as well.
    if (trimmed_id.empty() || trimmed_name.empty())
        return hub_error(DataHubError::invalid_config("indicator template id and name must be non-empty"));
    if (auto fault = payload_fault(payload_json))
        return hub_error(DataHubError::invalid_config(std::move(*fault)));
    // A clock reading before the epoch is stored as 0.
    kx_storage::IndicatorTemplateRecord record{std::string(trimmed_id), std::string(trimmed_name),
                                               std::move(payload_json),
                                               std::max<std::int64_t>(0, clock_->now_utc_ms())};
    if (auto stored = store_->upsert_indicator_template(record); !stored)
        return hub_error(DataHubError::storage(stored.error().message()));
    // Returns the record as written, so the caller sees the trimmed id and name and the save time.
    return record;
}

HubResult<std::vector<kx_storage::IndicatorTemplateRecord>> UnifiedDataHub::load_indicator_templates() const {
    auto loaded = store_->load_indicator_templates();
    if (!loaded)
        return hub_error(DataHubError::storage(loaded.error().message()));
    return std::move(*loaded);
}

HubResult<void> UnifiedDataHub::delete_indicator_template(std::string_view id) {
    // The id is passed on untrimmed, unlike in a save, so it must match the stored form.
    if (auto deleted = store_->delete_indicator_template(id); !deleted)
        return hub_error(DataHubError::storage(deleted.error().message()));
    return {};
}

} // namespace kx_datahub
