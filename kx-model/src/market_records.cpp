#include "kx_model/market_records.hpp"

namespace kx_model {

json::Result<std::vector<SymbolInfo>> symbol_infos_from_text(std::string_view text) {
    return json::from_text<std::vector<SymbolInfo>>(text);
}

json::Result<std::vector<SymbolInfo>> symbol_infos_from_bytes(std::string_view bytes) {
    // The text reader checks every string for well-formed UTF-8; bytes outside strings can only
    // be JSON punctuation, so nothing else needs checking here.
    return json::from_text<std::vector<SymbolInfo>>(bytes);
}

std::string symbol_infos_to_text(const std::vector<SymbolInfo>& list) {
    return json::to_text(list);
}

} // namespace kx_model
