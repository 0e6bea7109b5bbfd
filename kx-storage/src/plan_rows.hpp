#pragma once

// Reading the JSON columns of the plan tables.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "db.hpp"
#include "kx_model/json.hpp"

namespace kx_storage::plan_rows {

// The text of a column, valid until the statement steps again.
inline std::string_view view(const db::Stmt& stmt, int col) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), col));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), col));
    return text == nullptr ? std::string_view() : std::string_view(text, size);
}

// Reads a stored text of a plan row; the error names the row so that it can be found and removed:
// "plan 'p1' revision 7: missing field `logic` at line 1 column 40".
template <class T>
StorageResult<T> read(std::string_view text, std::string_view plan_id, std::int64_t revision) {
    auto value = kx_model::json::from_text<T>(text);
    if (!value)
        return tl::make_unexpected(StorageError::serialization(
            fmt::format("plan '{}' revision {}: {}", plan_id, revision, value.error().to_string())));
    return std::move(*value);
}

// A JSON error as the store reports it.
inline tl::unexpected<StorageError> serialization(const kx_model::json::Error& error) {
    return tl::make_unexpected(StorageError::serialization(error.to_string()));
}

} // namespace kx_storage::plan_rows
