// The venue adapter: construction and configured copies, the official-endpoint test, the
// contract's constant answers, the timeframe operations and the live-bar subscription.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "kx_adapters/polled_bars.hpp"

#include <boost/asio/this_coro.hpp>

namespace kx_adapters::exchange_rest {

namespace rt = kx_datahub::rt;
using kx_datahub::HubResult;
using kx_model::Timeframe;

HubResult<std::shared_ptr<ExchangeRest>> ExchangeRest::make(Venue venue, VenueOptions options) {
    // The normalised form is stored as the official base, because official_endpoint() compares it
    // with the configured address character by character.
    auto base = user_api::normalize_endpoint(exchange_rest::official_base(venue, options.streams.endpoints));
    if (!base)
        return kx_datahub::hub_error(std::move(base.error()));
    auto empty =
        UserMarketApi::empty(spec(venue).id, kBucketCapacity, kBucketRefillPerSec, options.streams.clock);
    empty.teapot_is_rate_limit = true; // a 418 is the venue's rate limit, like a 429
    // A new adapter starts without a key at the official address, the state in which
    // official_endpoint() can hold.
    auto api = empty.configured(std::nullopt, *base);
    if (!api)
        return kx_datahub::hub_error(std::move(api.error()));
    // options and base are moved only now, after their last use above.
    return std::make_shared<ExchangeRest>(Private{}, venue, std::move(*api),
                                          std::make_shared<const VenueOptions>(std::move(options)),
                                          std::move(*base));
}

ExchangeRest::ExchangeRest(Private, Venue venue, UserMarketApi api,
                           std::shared_ptr<const VenueOptions> options, std::string official_base)
    : venue_(venue), api_(std::move(api)), options_(std::move(options)),
      official_base_(std::move(official_base)) {}

// The copy shares the immutable options with this adapter and differs only in its api.
std::shared_ptr<ExchangeRest> ExchangeRest::copy_with(UserMarketApi api) const {
    return std::make_shared<ExchangeRest>(Private{}, venue_, std::move(api), options_, official_base_);
}

// A key counts against it: a copy with an API key is not official even at the official address.
// The WebSocket answer, the connection group and the choice of live feed in subscribe() all hang
// on this test.
bool ExchangeRest::official_endpoint() const noexcept {
    return api_.base_url && *api_.base_url == official_base_ && !api_.api_key;
}

// A clock set before the epoch reads as 0, so the callers never compute with a negative now.
std::int64_t ExchangeRest::now_ms() const {
    return std::max<std::int64_t>(options_->streams.clock->now_utc_ms(), 0);
}

// Most answers are fixed per venue, but supports_websocket depends on the configuration, so two
// adapters of one venue can differ in it.
kx_datahub::ProviderCapabilities ExchangeRest::capabilities() const {
    const VenueSpec& s = spec(venue_);
    return kx_datahub::ProviderCapabilities{
        .id = std::string(s.id),
        .display_name = std::string(s.display_name),
        .markets = {kx_model::Market::Crypto},
        .preset_endpoint = official_base_,
        .max_bars_per_request = s.bars_per_request,
        .rate_limit_capacity = kBucketCapacity,
        .rate_limit_refill_per_sec = kBucketRefillPerSec,
        .supports_websocket = official_endpoint(),
        .requires_api_key = false,
        .supports_endpoint_config = true,
        .enabled_by_default = false,
    };
}

kx_datahub::ProviderTraits ExchangeRest::traits() const {
    kx_datahub::ProviderTraits t;
    t.catalog_mode = kx_datahub::CatalogMode::FullList;
    // An empty catalog is not accepted for the OKX and Bitget spot venues; the other venues may
    // return one.
    t.accepts_empty_catalog = venue_ != Venue::OkxSpot && venue_ != Venue::BitgetSpot;
    t.provides_tickers = true;
    t.supports_equity_sessions = false;
    t.teapot_is_rate_limit = true;
    t.symbol_search_timeout = kSearchTimeout;
    return t;
}

// At the official address the view points into this adapter's own string and must not outlive it.
// Any other configuration is grouped under the venue id.
std::string_view ExchangeRest::connection_group() const {
    return official_endpoint() ? std::string_view(official_base_) : spec(venue_).id;
}

HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
ExchangeRest::with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const {
    // A missing endpoint and one of whitespace both mean the official address, so clearing the
    // field restores the default.
    const bool blank = !endpoint || endpoint->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    // configured() yields a new api and this adapter stays unchanged, so tasks that use it are not
    // affected.
    auto api = api_.configured(api_key, blank ? official_base_ : *endpoint);
    if (!api)
        return kx_datahub::hub_error(std::move(api.error()));
    return copy_with(std::move(*api));
}

HubResult<void> ExchangeRest::validate_timeframe(Timeframe tf) const {
    // The mapping itself is thrown away; what counts is whether the venue has one for the
    // timeframe.
    auto mapped = interval(venue_, tf);
    if (!mapped)
        return kx_datahub::hub_error(std::move(mapped.error()));
    return {};
}

// An unsupported timeframe is returned as it came, since this method cannot report an error;
// validate_timeframe() and subscribe() do.
Timeframe ExchangeRest::subscription_base(const kx_model::SymbolId&, Timeframe tf) const {
    auto mapped = interval(venue_, tf);
    return mapped ? mapped->base : tf;
}

std::uint32_t ExchangeRest::history_page_size(Timeframe tf) const {
    return exchange_rest::history_page_size(venue_, tf);
}

rt::Task<HubResult<kx_datahub::SubHandle>> ExchangeRest::subscribe(kx_model::SymbolId symbol, Timeframe tf,
                                                                   kx_datahub::EventSender sender) {
    rt::Executor ex = co_await boost::asio::this_coro::executor;
    auto mapped = interval(venue_, tf);
    if (!mapped) {
        kx_datahub::EventSender dropped = std::move(sender); // closes the channel
        co_return kx_datahub::hub_error(std::move(mapped.error()));
    }
    // The venue's feed is used only when the venue itself offers the timeframe. A timeframe built
    // from smaller bars falls through to polling, as does a custom endpoint or a key.
    if (official_endpoint() && mapped->base == tf)
        co_return feed_of(venue_).candles(ex, options_->streams, std::move(symbol), tf, std::move(sender));
    // Polling gets its own shared copy of the adapter, so it does not depend on how long this
    // object lives.
    co_return subscribe_polled_bars(ex, copy_with(api_), SeriesKey{std::move(symbol), tf}, std::move(sender),
                                    kPollInterval, options_->streams.clock);
}

} // namespace kx_adapters::exchange_rest
