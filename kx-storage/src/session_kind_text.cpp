/*
 * Turns a session kind into its quoted name and back, with unrecognised text becoming a
 * serialization error.
 */
#include "session_kind_text.hpp"

namespace kx_storage {

std::string session_kind_json(kx_model::SessionKind kind) {
    std::string text = "\"";
    text += kx_model::as_str(kind);
    text += '"';
    return text;
}

StorageResult<kx_model::SessionKind> session_kind_from_json(std::string_view text) {
    // The size test rejects a lone quote, for which size() - 2 would wrap around.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        if (auto kind = kx_model::session_kind_from_name(text.substr(1, text.size() - 2))) {
            return *kind;
        }
    }
    return tl::make_unexpected(StorageError::serialization("invalid session kind " + std::string(text)));
}

} // namespace kx_storage
