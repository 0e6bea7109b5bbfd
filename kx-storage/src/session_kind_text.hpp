#pragma once

// The stored form of a session kind: its name as a JSON string, quotes included.

#include <string>
#include <string_view>

#include "kx_model/session.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

std::string session_kind_json(kx_model::SessionKind kind);
StorageResult<kx_model::SessionKind> session_kind_from_json(std::string_view text);

} // namespace kx_storage
