#include "kx_datahub/error.hpp"

namespace kx_datahub {
namespace {
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}
} // namespace

std::string DataHubError::message() const {
    switch (kind_) {
    case Kind::AdapterNotFound:
        return fmt::format("adapter not found for id '{}'", text_);
    case Kind::ProviderDisabled:
        return fmt::format("provider '{}' is disabled in settings", text_);
    case Kind::InvalidConfig:
        return fmt::format("invalid provider configuration: {}", text_);
    case Kind::MarketUnsupported:
        return fmt::format("no adapter registered for market {}", kx_model::as_str(*market_));
    case Kind::UnsupportedTimeframe:
        return fmt::format("provider '{}' does not support timeframe {}", text_, timeframe_->as_str());
    case Kind::RequestTimedOut:
        return "upstream request timed out";
    case Kind::Network:
        return fmt::format("upstream network error: {}", text_);
    case Kind::IncompleteHistory:
        return fmt::format("incomplete candle history: {}", text_);
    case Kind::Parse:
        return fmt::format("upstream parse error: {}", text_);
    case Kind::RateLimited:
        return fmt::format("rate limited by provider '{}'", text_);
    case Kind::Storage:
        return fmt::format("local storage error: {}", text_);
    case Kind::InvalidValueRef:
        return fmt::format("invalid ValueRef subscription: {}", text_);
    }
    return {};
}

std::string DataHubError::debug() const {
    switch (kind_) {
    case Kind::AdapterNotFound:
        return "AdapterNotFound(" + quoted(text_) + ")";
    case Kind::ProviderDisabled:
        return "ProviderDisabled(" + quoted(text_) + ")";
    case Kind::InvalidConfig:
        return "InvalidConfig(" + quoted(text_) + ")";
    case Kind::MarketUnsupported:
        return fmt::format("MarketUnsupported({})", kx_model::debug_name(*market_));
    case Kind::UnsupportedTimeframe:
        return fmt::format("UnsupportedTimeframe({}, {})", quoted(text_), timeframe_->debug());
    case Kind::RequestTimedOut:
        return "RequestTimedOut";
    case Kind::Network:
        return "Network(" + quoted(text_) + ")";
    case Kind::IncompleteHistory:
        return "IncompleteHistory(" + quoted(text_) + ")";
    case Kind::Parse:
        return "Parse(" + quoted(text_) + ")";
    case Kind::RateLimited:
        return "RateLimited(" + quoted(text_) + ")";
    case Kind::Storage:
        return "Storage(" + quoted(text_) + ")";
    case Kind::InvalidValueRef:
        return "InvalidValueRef(" + quoted(text_) + ")";
    }
    return {};
}

} // namespace kx_datahub
