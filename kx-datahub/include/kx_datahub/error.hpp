#pragma once

#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kx_datahub {

// The one error type of the hub and of every provider adapter.
class DataHubError {
public:
    enum class Kind : std::uint8_t {
        AdapterNotFound,
        ProviderDisabled,
        InvalidConfig,
        MarketUnsupported,
        UnsupportedTimeframe,
        RequestTimedOut,
        Network,
        IncompleteHistory,
        Parse,
        RateLimited,
        Storage,
        InvalidValueRef,
    };

    static DataHubError adapter_not_found(std::string id_or_symbol) {
        return {Kind::AdapterNotFound, std::move(id_or_symbol)};
    }
    static DataHubError provider_disabled(std::string provider_id) {
        return {Kind::ProviderDisabled, std::move(provider_id)};
    }
    static DataHubError invalid_config(std::string reason) {
        return {Kind::InvalidConfig, std::move(reason)};
    }
    static DataHubError market_unsupported(kx_model::Market market) {
        DataHubError e(Kind::MarketUnsupported, {});
        e.market_ = market;
        return e;
    }
    static DataHubError unsupported_timeframe(std::string provider_id, kx_model::Timeframe timeframe) {
        DataHubError e(Kind::UnsupportedTimeframe, std::move(provider_id));
        e.timeframe_ = timeframe;
        return e;
    }
    static DataHubError request_timed_out() { return {Kind::RequestTimedOut, {}}; }
    static DataHubError network(std::string what) { return {Kind::Network, std::move(what)}; }
    static DataHubError incomplete_history(std::string what) {
        return {Kind::IncompleteHistory, std::move(what)};
    }
    static DataHubError parse(std::string what) { return {Kind::Parse, std::move(what)}; }
    static DataHubError rate_limited(std::string provider_id) {
        return {Kind::RateLimited, std::move(provider_id)};
    }
    // A rate limit whose provider asked for a wait longer than any provider may hold its
    // requests (a day): the message says that the requests wait a day.
    static DataHubError rate_limited_over_a_day(std::string provider_id) {
        DataHubError e(Kind::RateLimited, std::move(provider_id));
        e.over_a_day_ = true;
        return e;
    }
    static DataHubError storage(std::string message) { return {Kind::Storage, std::move(message)}; }
    static DataHubError invalid_value_ref(std::string reference) {
        return {Kind::InvalidValueRef, std::move(reference)};
    }

    Kind kind() const noexcept { return kind_; }
    // The carried text (empty for MarketUnsupported and RequestTimedOut).
    const std::string& text() const noexcept { return text_; }
    std::optional<kx_model::Market> market() const noexcept { return market_; }
    std::optional<kx_model::Timeframe> timeframe() const noexcept { return timeframe_; }

    // The message shown to the user.
    std::string message() const;
    // The variant name with its carried values, texts quoted.
    std::string debug() const;

    friend bool operator==(const DataHubError&, const DataHubError&) = default;

private:
    DataHubError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::optional<kx_model::Market> market_;
    std::optional<kx_model::Timeframe> timeframe_;
    bool over_a_day_ = false;
};

template <class T>
using HubResult = tl::expected<T, DataHubError>;

inline tl::unexpected<DataHubError> hub_error(DataHubError e) {
    return tl::unexpected<DataHubError>(std::move(e));
}

} // namespace kx_datahub

template <>
struct fmt::formatter<kx_datahub::DataHubError> : fmt::formatter<std::string_view> {
    auto format(const kx_datahub::DataHubError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
