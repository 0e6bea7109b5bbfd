// The venue read path: one budgeted GET with its time-out, the status mapped to hub errors,
// and the body decoded as the payload itself (Binance futures) or as the OKX and Bitget
// envelope, whose result code decides between payload, rate limit and venue error.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "codecs.hpp"

#include <fmt/format.h>

namespace kx_adapters::exchange_rest {

namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;

namespace {

enum class Outcome { Success, RateLimit, VenueError };

Outcome outcome_of(std::string_view code) {
    if (code == "0" || code == "00000")
        return Outcome::Success;
    if (code == "429" || code == "50011")
        return Outcome::RateLimit;
    return Outcome::VenueError;
}

} // namespace

template <class T>
HubResult<T> ExchangeRest::decode(std::string_view body) const {
    const ExchangeRest& venue = *this;
    if (!enveloped(venue.venue())) {
        auto payload = json::from_text<T>(body);
        if (!payload)
            return kx_datahub::hub_error(UserMarketApi::parse_error(payload.error()));
        return std::move(*payload);
    }
    auto envelope = json::from_text<Envelope<T>>(body);
    if (!envelope)
        return kx_datahub::hub_error(UserMarketApi::parse_error(envelope.error()));
    switch (outcome_of(envelope->code)) {
    case Outcome::Success:
        if (!envelope->data)
            return kx_datahub::hub_error(DataHubError::parse("missing market data"));
        return std::move(*envelope->data);
    case Outcome::RateLimit:
        venue.api().limiter->rate_limited(std::nullopt);
        return kx_datahub::hub_error(DataHubError::rate_limited(std::string(venue.id())));
    case Outcome::VenueError:
        break;
    }
    return kx_datahub::hub_error(DataHubError::network(
        fmt::format("{} {}: {}", spec(venue.venue()).exchange, envelope->code, envelope->msg)));
}

template <class T>
rt::Task<HubResult<T>> ExchangeRest::get(std::string path, QueryPairs query) const {
    auto req = api_.get(path);
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    req->timeout =
        path == catalog_request(venue_) ? options_->timing.catalog_timeout : options_->timing.request_timeout;
    for (const auto& [key, value] : query)
        req->query(key, value);
    // 418 and 429 are rate limits here (the request layer has told the limiter); any other
    // status of 400 or more is a network error whose body is not read.
    auto read = api_.read_body(std::move(*req));
    auto body = co_await std::move(read);
    if (!body)
        co_return kx_datahub::hub_error(std::move(body.error()));
    co_return decode<T>(*body);
}

template rt::Task<HubResult<std::vector<std::vector<std::string>>>> ExchangeRest::get(std::string,
                                                                                      QueryPairs) const;
template rt::Task<HubResult<std::vector<std::vector<json::Value>>>> ExchangeRest::get(std::string,
                                                                                      QueryPairs) const;
template rt::Task<HubResult<std::vector<Ticker>>> ExchangeRest::get(std::string, QueryPairs) const;
template rt::Task<HubResult<json::Value>> ExchangeRest::get(std::string, QueryPairs) const;
template rt::Task<HubResult<std::vector<json::Value>>> ExchangeRest::get(std::string, QueryPairs) const;
template rt::Task<HubResult<ExchangeInfo>> ExchangeRest::get(std::string, QueryPairs) const;
template HubResult<std::vector<Ticker>> ExchangeRest::decode(std::string_view) const;
template HubResult<ExchangeInfo> ExchangeRest::decode(std::string_view) const;

} // namespace kx_adapters::exchange_rest
