/*
 * Renders a DataHubError as text in two forms, both chosen by a switch over its kind. message
 * gives a sentence for people, while debug gives the kind's name with its payload quoted, which
 * keeps errors apart in logs and comparisons. Which payload members must be filled depends on the
 * kind.
 */
#include "kx_datahub/error.hpp"
#include "kx_model/model_error.hpp"

namespace kx_datahub {

// market_ is dereferenced untested for MarketUnsupported and timeframe_ for UnsupportedTimeframe,
// so an error of those kinds must be built with them set. RequestTimedOut uses no payload. A kind
// value without a case ends in the empty string.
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
        // The flag changes only the wording; the kind stays RateLimited, so code that branches on
        // the kind treats both alike.
        if (over_a_day_)
            return fmt::format("rate limited by provider '{}' (it asked to wait more than a day; its "
                               "requests wait one day)",
                               text_);
        return fmt::format("rate limited by provider '{}'", text_);
    case Kind::Storage:
        return fmt::format("local storage error: {}", text_);
    case Kind::InvalidValueRef:
        return fmt::format("invalid ValueRef subscription: {}", text_);
    }
    return {};
}

// Needs the same payload as message. A new kind needs a case in both switches, or it renders as an
// empty string.
std::string DataHubError::debug() const {
    switch (kind_) {
    case Kind::AdapterNotFound:
        return "AdapterNotFound(" + kx_model::debug_quote(text_) + ")";
    case Kind::ProviderDisabled:
        return "ProviderDisabled(" + kx_model::debug_quote(text_) + ")";
    case Kind::InvalidConfig:
        return "InvalidConfig(" + kx_model::debug_quote(text_) + ")";
    case Kind::MarketUnsupported:
        return fmt::format("MarketUnsupported({})", kx_model::debug_name(*market_));
    case Kind::UnsupportedTimeframe:
        return fmt::format("UnsupportedTimeframe({}, {})", kx_model::debug_quote(text_), timeframe_->debug());
    case Kind::RequestTimedOut:
        return "RequestTimedOut";
    case Kind::Network:
        return "Network(" + kx_model::debug_quote(text_) + ")";
    case Kind::IncompleteHistory:
        return "IncompleteHistory(" + kx_model::debug_quote(text_) + ")";
    case Kind::Parse:
        return "Parse(" + kx_model::debug_quote(text_) + ")";
    case Kind::RateLimited:
        return "RateLimited(" + kx_model::debug_quote(text_) + (over_a_day_ ? ", over a day)" : ")");
    case Kind::Storage:
        return "Storage(" + kx_model::debug_quote(text_) + ")";
    case Kind::InvalidValueRef:
        return "InvalidValueRef(" + kx_model::debug_quote(text_) + ")";
    }
    return {};
}

} // namespace kx_datahub
