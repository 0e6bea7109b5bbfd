// The Binance spot adapter: construction and configured copies, the contract's constant
// answers, the interval plan, the live subscriptions and the connection probes.

#include "kx_adapters/crypto/binance_adapter.hpp"

#include "kx_adapters/crypto/binance_catalog.hpp"
#include "kx_adapters/crypto/server_time.hpp"
#include "kx_adapters/polled_bars.hpp"

#include <boost/asio/this_coro.hpp>

namespace kx_adapters::binance {

namespace rt = kx_datahub::rt;
using kx_datahub::HubResult;
using kx_model::CustomTimeframeUnit;
using kx_model::Timeframe;

namespace {

// Pause between polls for subscriptions that do not use the exchange's websocket feed.
constexpr auto kPollInterval = std::chrono::seconds(2);
constexpr std::string_view kTimePath = "/api/v3/time";
constexpr std::string_view kTimePointer = "/serverTime";

// The exchange offers this interval itself, so its candles already are the wanted bars.
IntervalPlan native(std::string_view interval, std::int64_t ms) {
    return IntervalPlan{interval, ms, false};
}

// The wanted bars have to be built from smaller candles: interval and ms describe the source
// candle, not the finished bar.
IntervalPlan aggregated(std::string_view interval, std::int64_t ms) {
    return IntervalPlan{interval, ms, true};
}

} // namespace

// Starts from an API without a key and points it at the preset REST endpoint, which is why the
// adapter counts as official. The options are moved only in the last statement, because the clock
// and the endpoint are read from them before.
std::shared_ptr<BinanceAdapter> BinanceAdapter::make(BinanceOptions options) {
    auto empty =
        UserMarketApi::empty(kProviderId, kBucketCapacity, kBucketRefillPerSec, options.streams.clock);
    empty.teapot_is_rate_limit = true; // the exchange's ban warning before an IP ban
    auto api = empty.configured(std::nullopt, options.streams.endpoints.binance_spot_rest);
    // The built-in base always passes the endpoint check; a test's loopback base does too.
    return std::make_shared<BinanceAdapter>(Private{}, std::move(api.value()), std::move(options), true);
}

BinanceAdapter::BinanceAdapter(Private, UserMarketApi api, BinanceOptions options, bool official)
    : api_(std::move(api)), seed_(default_binance_catalog()), official_(official),
      options_(std::move(options)) {}

// The constructor does not take quarantine_, so it is handed over separately; other state set
// after construction would need the same line here. with_config does not carry it over.
std::shared_ptr<BinanceAdapter> BinanceAdapter::clone() const {
    auto copy = std::make_shared<BinanceAdapter>(Private{}, api_.clone(), options_, official_);
    copy->quarantine_ = quarantine_;
    return copy;
}

// Websocket support follows official_, in step with subscribe, which polls whenever the adapter is
// not official.
kx_datahub::ProviderCapabilities BinanceAdapter::capabilities() const {
    return kx_datahub::ProviderCapabilities{
        .id = std::string(kProviderId),
        .display_name = std::string(kDisplayName),
        .markets = {kx_model::Market::Crypto},
        .preset_endpoint = options_.streams.endpoints.binance_spot_rest,
        .max_bars_per_request = kPageBars,
        .rate_limit_capacity = kBucketCapacity,
        .rate_limit_refill_per_sec = kBucketRefillPerSec,
        .supports_websocket = official_,
        .requires_api_key = false,
        .supports_endpoint_config = true,
        .enabled_by_default = false,
    };
}

// The teapot flag is read from api_, where make set it, so the trait reports the setting the
// requests are sent with.
kx_datahub::ProviderTraits BinanceAdapter::traits() const {
    kx_datahub::ProviderTraits t;
    t.catalog_mode = kx_datahub::CatalogMode::FullList;
    t.provides_tickers = true;
    t.supports_equity_sessions = false;
    t.teapot_is_rate_limit = api_.teapot_is_rate_limit;
    return t;
}

// Leaves this adapter as it is and returns a new one with the given key and endpoint; no endpoint
// means the preset. A bad endpoint or a refused configuration comes back as an error.
HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
BinanceAdapter::with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const {
    const std::string& preset = options_.streams.endpoints.binance_spot_rest;
    auto normalised = user_api::normalize_endpoint(endpoint ? *endpoint : preset);
    if (!normalised)
        return kx_datahub::hub_error(std::move(normalised.error()));
    auto api = api_.configured(api_key, *normalised);
    if (!api)
        return kx_datahub::hub_error(std::move(api.error()));
    // Both conditions count: a key on the preset endpoint already makes the copy unofficial, and
    // so switches it from the feed to polling. The comparison is by exact text, so the preset must
    // itself be in normalised form.
    const bool official = *normalised == preset && !api->api_key;
    return std::make_shared<BinanceAdapter>(Private{}, std::move(*api), options_, official);
}

// Chooses the exchange interval to request for a timeframe and says whether its candles must be
// merged. The fixed kinds map one to one; custom ones take a matching native interval or a smaller
// one that divides them evenly, so that whole candles fill each bar. Interval names are
// case-sensitive: "1m" is a minute, "1M" a month.
IntervalPlan BinanceAdapter::binance_interval_plan(Timeframe tf) {
    switch (tf.kind()) {
    case Timeframe::Kind::S1:
        return native("1s", 1000);
    case Timeframe::Kind::M1:
        return native("1m", 60000);
    case Timeframe::Kind::M3:
        return native("3m", 180000);
    case Timeframe::Kind::M5:
        return native("5m", 300000);
    case Timeframe::Kind::M15:
        return native("15m", 900000);
    case Timeframe::Kind::M30:
        return native("30m", 1800000);
    case Timeframe::Kind::H1:
        return native("1h", 3600000);
    case Timeframe::Kind::H2:
        return native("2h", 7200000);
    case Timeframe::Kind::H4:
        return native("4h", 14400000);
    case Timeframe::Kind::D1:
        return native("1d", 86400000);
    case Timeframe::Kind::W1:
        return native("1w", 604800000);
    case Timeframe::Kind::Mo1:
        // Months differ in length, so this is a nominal 30 days (30 * 86400000).
        return native("1M", 2592000000);
    case Timeframe::Kind::Custom:
        break;
    }
    // Only custom timeframes get here; the count is in the unit examined below.
    const std::uint32_t n = tf.count();
    switch (tf.unit()) {
    case CustomTimeframeUnit::Second:
        return aggregated("1s", 1000);
    case CustomTimeframeUnit::Minute:
        // Divisors are tried from the largest down, to need the fewest candles per bar: 45 is no
        // multiple of 30 but is one of 15, so three 15m candles make a bar, while 7 falls through
        // to seven 1m candles.
        if (n % 30 == 0)
            return aggregated("30m", 1800000);
        if (n % 15 == 0)
            return aggregated("15m", 900000);
        if (n % 5 == 0)
            return aggregated("5m", 300000);
        if (n % 3 == 0)
            return aggregated("3m", 180000);
        return aggregated("1m", 60000);
    case CustomTimeframeUnit::Hour:
        // The exact native lengths must be tested before the multiples: 8 and 12 also divide by 4
        // and would otherwise be merged from 4h candles. A count of 10 fails the test for 4 and is
        // built from five 2h candles.
        if (n == 6)
            return native("6h", 21600000);
        if (n == 8)
            return native("8h", 28800000);
        if (n == 12)
            return native("12h", 43200000);
        if (n % 4 == 0)
            return aggregated("4h", 14400000);
        if (n % 2 == 0)
            return aggregated("2h", 7200000);
        return aggregated("1h", 3600000);
    case CustomTimeframeUnit::Day:
        // Only exactly three days is native; six days are merged from 1d candles, not from 3d
        // ones.
        if (n == 3)
            return native("3d", 259200000);
        return aggregated("1d", 86400000);
    case CustomTimeframeUnit::Week:
        return aggregated("1w", 604800000);
    case CustomTimeframeUnit::Month:
        // Months leave the switch for the shared return below, which also gives the function a
        // value on every path.
        break;
    }
    return aggregated("1M", 2592000000);
}

// A clock set before 1970 yields 0 rather than a negative time.
std::int64_t BinanceAdapter::now_ms() const {
    return std::max<std::int64_t>(options_.streams.clock->now_utc_ms(), 0);
}

rt::Task<HubResult<kx_datahub::SubHandle>> BinanceAdapter::subscribe(kx_model::SymbolId symbol, Timeframe tf,
                                                                     kx_datahub::EventSender sender) {
    rt::Executor ex = co_await boost::asio::this_coro::executor;
    // The feed is used only on the official endpoint and for intervals the exchange has itself. A
    // custom 90-minute series is merged from 30m candles, so it is polled even there. The poller
    // gets a clone, not this object.
    if (!official_ || binance_interval_plan(tf).aggregate)
        co_return subscribe_polled_bars(ex, clone(), SeriesKey{std::move(symbol), tf}, std::move(sender),
                                        kPollInterval, options_.streams.clock);
    co_return exchange_ws::Feed::binance_spot().candles(ex, options_.streams, std::move(symbol), tf,
                                                        std::move(sender));
}

rt::Task<HubResult<kx_datahub::Duration>> BinanceAdapter::websocket_latency() {
    // The feed lives in this frame: its probe refers to it until the reply.
    const exchange_ws::Feed feed = exchange_ws::Feed::binance_spot();
    auto probe = feed.websocket_latency(options_.streams);
    co_return co_await std::move(probe);
}

// Times one complete probe, reply handling included, and returns its error instead of a duration
// when it fails. The steady clock is used so that a change of the wall clock during the probe
// cannot distort the result.
rt::Task<HubResult<kx_datahub::Duration>> BinanceAdapter::connection_latency() {
    const auto clock = options_.streams.clock;
    const auto started = clock->now_steady();
    if (official_) {
        auto probe = crypto::check_server_time(api_, kTimePath, kTimePointer);
        auto checked = co_await std::move(probe);
        if (!checked)
            co_return kx_datahub::hub_error(std::move(checked.error()));
    } else {
        // Off the official endpoint the catalog download is what is timed; the list is dropped.
        auto download = fetch_catalog();
        auto catalog = co_await std::move(download);
        if (!catalog)
            co_return kx_datahub::hub_error(std::move(catalog.error()));
    }
    co_return std::chrono::duration_cast<kx_datahub::Duration>(clock->now_steady() - started);
}

// The lambda refers to this call's symbols and moves them out, so start_ticker_stream has to run
// it before returning and no more than once.
std::optional<kx_datahub::SubHandle>
BinanceAdapter::subscribe_tickers(std::vector<kx_model::SymbolId> symbols, kx_datahub::QuoteSender sender) {
    return start_ticker_stream(options_.ticker_executor, official_, std::move(sender),
                               [&](const rt::Executor& ex, kx_datahub::QuoteSender s) {
                                   return exchange_ws::Feed::binance_spot().tickers(
                                       ex, options_.streams, std::move(symbols), std::move(s));
                               });
}

} // namespace kx_adapters::binance
