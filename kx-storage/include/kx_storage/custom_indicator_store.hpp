#pragma once

// The user's custom indicators: formulas saved under an id with a display name, a legend label,
// the chart placement and a description. The store checks and normalises the record; it never
// compiles the formula.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

// JSON: {"id","name","shortName","placement","source","description","updatedAtMs"}, all seven
// written; "description" (a string) and "updatedAtMs" (an integer) may be missing, the others
// are required strings.
struct CustomIndicatorRecord {
    std::string id;
    std::string name;
    std::string short_name;
    std::string placement; // "MAIN" or "SUB_PANE" once stored
    std::string source;    // the formula, exactly as written
    std::string description;
    std::int64_t updated_at_ms = 0;

    friend bool operator==(const CustomIndicatorRecord&, const CustomIndicatorRecord&) = default;
};

// The id to try on the attempt'th try (0 first) when a new record needs an id of its own.
using CustomIndicatorIdSource = std::function<std::string(std::uint64_t attempt)>;

// The custom indicators. Every operation is synchronous and may block on the database. Ids are
// trimmed of Unicode white space wherever they are taken.
class CustomIndicatorStore {
public:
    virtual ~CustomIndicatorStore() = default;

    // Checks and normalises the record, then stores it under its id, replacing any record of that
    // id. The id: 1 to 64 of A-Z, a-z, 0-9, "-" and "_" ("invalid custom indicator id '{}'"); the
    // name not blank ("custom indicator name cannot be empty"); the source not blank ("custom
    // indicator source cannot be empty"), stored untrimmed; the short name the first 20
    // characters of the trimmed short name, else the first 12 of the name; the placement
    // "SUB_PANE" when it is that word in any ASCII case, else "MAIN"; the description trimmed; the
    // time the record's when above 0, else now. Returns the record as stored.
    virtual StorageResult<CustomIndicatorRecord>
    upsert_custom_indicator(const CustomIndicatorRecord& record) = 0;
    // As upsert_custom_indicator for a new record whose own id is ignored: it is stored under the
    // first id of `ids` (attempts 0, 1, 2, ...) that no record holds, never replacing one. The
    // look-ups and the insert are one call under the store's lock.
    virtual StorageResult<CustomIndicatorRecord>
    insert_custom_indicator(const CustomIndicatorRecord& record, const CustomIndicatorIdSource& ids) = 0;
    virtual StorageResult<std::optional<CustomIndicatorRecord>> get_custom_indicator(std::string_view id) = 0;
    // Most recently saved first, ties by id in byte order. A row that does not read fails the list.
    virtual StorageResult<std::vector<CustomIndicatorRecord>> list_custom_indicators() = 0;
    // Deletes the record of the trimmed id; an id that names none succeeds.
    virtual StorageResult<void> delete_custom_indicator(std::string_view id) = 0;
};

} // namespace kx_storage

template <>
struct kx_model::json::Codec<kx_storage::CustomIndicatorRecord>
    : kx_model::json::DeclaredCodec<kx_storage::CustomIndicatorRecord> {};
extern template struct kx_model::json::DeclaredCodec<kx_storage::CustomIndicatorRecord>;
