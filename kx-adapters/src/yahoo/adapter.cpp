/*
 * Connects the data hub to Yahoo's chart endpoint for US symbols: timeframes become chart
 * intervals, replies become bars, and questions about sessions, candle closes and the limits of
 * history are answered from what earlier replies have shown. Decoding an intraday chart also
 * stores its trading periods per symbol, and the session and close-time methods look there before
 * using computed rules. Overnight ticks are collected into one-minute bars, which
 * merge_overnight_bars_at() later folds into a fetched chart. Traits that depend on the endpoint
 * are fixed in the constructor, so a change of configuration builds a new adapter. Each cache has
 * its own mutex, and no method here holds two of them at once.
 */
#include "kx_adapters/yahoo/adapter.hpp"

#include "kx_adapters/ws.hpp"
#include "kx_adapters/yahoo/catalog.hpp"
#include "kx_adapters/yahoo/decode.hpp"
#include "kx_adapters/yahoo/sessions.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_math/session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kx_adapters::yahoo {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::Bar;
using kx_model::SessionKind;
using kx_model::SymbolId;
using kx_model::Timeframe;
namespace rt = kx_datahub::rt;

namespace {

// The lookbacks are in seconds, while bar times and the constants ending in Ms are in
// milliseconds; history_boundary() has to convert between the two.
constexpr std::int64_t kMinuteLookback = 2'592'000;  // 30 days
constexpr std::int64_t kShortLookback = 5'097'600;   // 59 days
constexpr std::int64_t kHourLookback = 62'640'000;   // 725 days
constexpr std::int64_t kDayLookback = 630'720'000;   // 7300 days
constexpr std::int64_t kWeekLookback = 788'400'000;  // 9125 days
constexpr std::int64_t kMonthLookback = 946'080'000; // 10950 days
constexpr std::int64_t kExtendedDayMs = 57'600'000;  // 04:00 to 20:00 New York
// At one bar a minute this covers two extended days: 57,600,000 ms is 960 minutes, and 2 × 960 =
// 1920.
constexpr std::uint32_t kMinuteChartLimit = 1920;
constexpr auto kPageFreshness = std::chrono::seconds(300);
constexpr std::int64_t kOvernightBucketMs = 60'000;
// Two prices that differ by no more than this count as the same price when deciding whether an
// overnight quote is news.
constexpr double kPriceTolerance = 1e-6;

// Applies to queries that start at period1=0; other chart queries get the shorter limit below.
constexpr auto kWholeHistoryTimeout = std::chrono::seconds(90);
constexpr auto kChartTimeout = std::chrono::seconds(25);

// An absent value, NaN, an infinity, zero and a negative number all give false, so the caller may
// dereference the value after a true result.
bool finite_positive(const std::optional<double>& v) {
    return v && std::isfinite(*v) && *v > 0.0;
}

} // namespace

// ---- construction ---------------------------------------------------------------------------

YahooUsAdapter::YahooUsAdapter(Private, UserMarketApi api, YahooEndpoints endpoints,
                               std::shared_ptr<const kx_datahub::Clock> clock)
    : api_(std::move(api)), endpoints_(std::move(endpoints)), seed_catalog_(default_us_catalog()),
      clock_(std::move(clock)), remembered_sessions_(std::make_shared<Guarded<SessionsCache>>()),
      overnight_bars_(std::make_shared<Guarded<OvernightCache>>()),
      quote_blocked_until_(std::make_shared<std::atomic<std::int64_t>>(0)),
      daily_references_(std::make_shared<Guarded<ReferenceCache>>()),
      reference_locks_(std::make_shared<Guarded<ReferenceLocks>>()),
      minute_pages_(std::make_shared<Guarded<MinutePages>>()),
      stored_references_(std::make_shared<Guarded<StoredReferences>>()) {
    // The public endpoint adds overnight bars from the stream, and its extended-hours
    // volumes are known to be short.
    const bool on_public = uses_public_endpoint();
    // These are computed once from the endpoint and key the adapter was built with. Replacing api_
    // afterwards would leave them stale, which is why the factories construct a fresh object
    // instead.
    traits_.catalog_mode = kx_datahub::CatalogMode::CachedSearch;
    traits_.provides_tickers = true;
    traits_.uses_daily_reference = true;
    traits_.includes_extended_bars = true;
    traits_.includes_overnight_bars = on_public;
    traits_.verifies_minute_volume = true;
    traits_.extended_volume_incomplete = on_public;
    traits_.needs_stored_endpoint = true;
}

// Normalises the query endpoint before anything is built, because uses_public_endpoint() later
// compares against this stored text. The stream endpoint is passed on as given.
HubResult<std::shared_ptr<YahooUsAdapter>>
YahooUsAdapter::create(YahooEndpoints endpoints, std::shared_ptr<const kx_datahub::Clock> clock) {
    auto query = user_api::normalize_endpoint(endpoints.query);
    if (!query)
        return kx_datahub::hub_error(
            DataHubError::invalid_config(fmt::format("Yahoo public endpoint: {}", query.error().text())));
    endpoints.query = std::move(*query);
    auto api = UserMarketApi::empty(kProviderId, kBucketCapacity, kBucketRefillPerSec);
    return std::make_shared<YahooUsAdapter>(Private{}, std::move(api), std::move(endpoints),
                                            std::move(clock));
}

// Takes the result without checking it, so it relies on the default endpoints passing
// normalisation.
std::shared_ptr<YahooUsAdapter> YahooUsAdapter::make() {
    return create().value();
}

// Builds twice: create() validates and normalises the endpoints, then a second adapter is
// constructed around the configured request layer so that its traits are worked out from that
// layer.
HubResult<std::shared_ptr<YahooUsAdapter>>
YahooUsAdapter::public_preset(YahooEndpoints endpoints, std::shared_ptr<const kx_datahub::Clock> clock) {
    auto base = create(std::move(endpoints), std::move(clock));
    if (!base)
        return kx_datahub::hub_error(std::move(base.error()));
    // The normalised query endpoint without a key is exactly the combination
    // uses_public_endpoint() tests for.
    auto api = (*base)->api_.configured(std::nullopt, (*base)->endpoints_.query);
    if (!api)
        return kx_datahub::hub_error(std::move(api.error()));
    return std::make_shared<YahooUsAdapter>(Private{}, std::move(*api), (*base)->endpoints_, (*base)->clock_);
}

// Goes through the copy constructor, unlike with_config(), which runs the main constructor and so
// starts with empty caches.
std::shared_ptr<YahooUsAdapter> YahooUsAdapter::clone() const {
    return std::make_shared<YahooUsAdapter>(*this);
}

HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
YahooUsAdapter::with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const {
    // Without an endpoint of its own the new adapter uses the stored query endpoint. Supplying a
    // key, even with that same endpoint, makes it count as not public.
    auto api = api_.configured(api_key, endpoint ? endpoint : std::optional<std::string>(endpoints_.query));
    if (!api)
        return kx_datahub::hub_error(std::move(api.error()));
    return std::make_shared<YahooUsAdapter>(Private{}, std::move(*api), endpoints_, clock_);
}

// All three conditions matter: a base URL is set, it is textually equal to the normalised query
// endpoint, and there is no API key. The result drives the overnight traits, the WebSocket
// capability and websocket_latency().
bool YahooUsAdapter::uses_public_endpoint() const noexcept {
    return api_.base_url && *api_.base_url == endpoints_.query && !api_.api_key;
}

// ---- identity -------------------------------------------------------------------------------

kx_datahub::ProviderCapabilities YahooUsAdapter::capabilities() const {
    kx_datahub::ProviderCapabilities c;
    c.id = std::string(kProviderId);
    c.display_name = std::string(kDisplayName);
    c.markets = {kx_model::Market::Us};
    c.preset_endpoint = endpoints_.query;
    c.max_bars_per_request = kBarLimit;
    c.rate_limit_capacity = kBucketCapacity;
    c.rate_limit_refill_per_sec = kBucketRefillPerSec;
    // Follows the endpoint in use, in step with websocket_latency(), which refuses when the
    // endpoint is not the public one.
    c.supports_websocket = uses_public_endpoint();
    c.requires_api_key = false;
    c.supports_endpoint_config = true;
    c.enabled_by_default = false;
    return c;
}

// Picks the chart interval to request, how far back in seconds it may reach, and whether the
// interval still has to be combined into the timeframe. The last value is false only for built-in
// timeframes that equal their interval: H1 is 60m as it stands, H4 is built from 60m. Custom
// timeframes get true whatever their count.
HubResult<TimeframeMapping> YahooUsAdapter::map_timeframe(Timeframe tf) {
    using K = Timeframe::Kind;
    using U = kx_model::CustomTimeframeUnit;
    const auto unsupported = [tf] {
        return kx_datahub::hub_error(DataHubError::unsupported_timeframe(std::string(kProviderId), tf));
    };
    switch (tf.kind()) {
    case K::S1:
        return unsupported();
    case K::M1:
        return TimeframeMapping{"1m", kMinuteLookback, false};
    case K::M3:
        return TimeframeMapping{"1m", kMinuteLookback, true};
    case K::M5:
        return TimeframeMapping{"5m", kShortLookback, false};
    case K::M15:
        return TimeframeMapping{"15m", kShortLookback, false};
    case K::M30:
        return TimeframeMapping{"15m", kShortLookback, true};
    case K::H1:
        return TimeframeMapping{"60m", kHourLookback, false};
    case K::H2:
    case K::H4:
        return TimeframeMapping{"60m", kHourLookback, true};
    case K::D1:
        return TimeframeMapping{"1d", kDayLookback, false};
    case K::W1:
        return TimeframeMapping{"1wk", kWeekLookback, false};
    case K::Mo1:
        return TimeframeMapping{"1mo", kMonthLookback, false};
    case K::Custom:
        break;
    }
    switch (tf.unit()) {
    case U::Second:
        return unsupported();
    case U::Minute:
        // The larger divisor is tested first, since every multiple of 15 is also a multiple of 5.
        // So 45 minutes uses 15m, 10 minutes uses 5m, and 7 minutes falls to 1m with its shorter
        // lookback.
        if (tf.count() % 15 == 0)
            return TimeframeMapping{"15m", kShortLookback, true};
        if (tf.count() % 5 == 0)
            return TimeframeMapping{"5m", kShortLookback, true};
        return TimeframeMapping{"1m", kMinuteLookback, true};
    case U::Hour:
        return TimeframeMapping{"60m", kHourLookback, true};
    case U::Day:
        return TimeframeMapping{"1d", kDayLookback, true};
    case U::Week:
        return TimeframeMapping{"1wk", kWeekLookback, true};
    case U::Month:
        return TimeframeMapping{"1mo", kMonthLookback, true};
    }
    // Reached only if the unit matches none of the cases above, as each of them returns.
    return unsupported();
}

// Validity is defined by map_timeframe() itself, so a timeframe accepted here is one that can also
// be mapped.
HubResult<void> YahooUsAdapter::validate_timeframe(Timeframe tf) const {
    auto m = map_timeframe(tf);
    if (!m)
        return kx_datahub::hub_error(std::move(m.error()));
    return {};
}

// Sizes a page for hour-based timeframes to 40 extended days of bars. H1 has 57,600,000 /
// 3,600,000 = 16 bars a day and gets 640; H4 has 4 a day and gets 160. Other timeframes leave bar
// at zero and use the general limit.
std::uint32_t YahooUsAdapter::history_page_size_for(Timeframe tf) {
    std::int64_t bar = 0;
    switch (tf.kind()) {
    case Timeframe::Kind::H1:
    case Timeframe::Kind::H2:
    case Timeframe::Kind::H4:
        bar = tf.duration_ms();
        break;
    case Timeframe::Kind::Custom:
        // Hour counts outside 1 to 23 keep the general limit; the lower bound also keeps a zero
        // length out of the division below.
        if (tf.unit() == kx_model::CustomTimeframeUnit::Hour && tf.count() >= 1 && tf.count() < 24)
            bar = static_cast<std::int64_t>(tf.count()) * 3'600'000;
        break;
    default:
        break;
    }
    if (bar == 0)
        return kBarLimit;
    // The floor of one matters above 16 hours: a 20-hour bar divides to 0, and without the floor
    // the page size would be 0 instead of 40.
    return static_cast<std::uint32_t>(40 * std::max<std::int64_t>(1, kExtendedDayMs / bar));
}

// Raises a small limit for one-minute charts but never lowers a larger one; other timeframes keep
// the caller's limit.
std::uint32_t YahooUsAdapter::initial_chart_limit(Timeframe tf, std::uint32_t limit) const {
    return tf == Timeframe::M1 ? std::max(limit, kMinuteChartLimit) : limit;
}

// Hands out shared ownership, so the caller can go on reading the reference after the lock is
// released even if the cache entry is replaced. Null means that nothing is cached for the symbol.
std::shared_ptr<const kx_datahub::DailyReference>
YahooUsAdapter::daily_reference(const SymbolId& symbol) const {
    std::lock_guard lock(daily_references_->mu);
    const auto it = daily_references_->value.find(symbol);
    return it == daily_references_->value.end() ? nullptr : it->second.reference;
}

// Says why there is nothing older than the given time in milliseconds, or returns nothing if more
// may exist. The evidence is tried from strongest to weakest: the first known daily bar, then
// fresh one-minute pages, then the age limit of the interval. Only the first of these reports the
// true start of the history; the others report retention.
std::optional<std::string_view> YahooUsAdapter::history_boundary(const SymbolId& symbol, Timeframe tf,
                                                                 std::int64_t before) const {
    if (const auto reference = daily_reference(symbol)) {
        if (!reference->bars().empty() && reference->bars().front().time >= before)
            return kx_datahub::history_boundary_start;
    }
    const auto mapping = map_timeframe(tf);
    if (!mapping)
        return std::nullopt;
    if (tf == Timeframe::M1) {
        const auto now = clock_->now_steady();
        std::lock_guard lock(minute_pages_->mu);
        for (const auto& page : minute_pages_->value) {
            // Only a page known to reach the start of what is available proves anything, and only
            // while it is fresh, since that start moves forward with time.
            if (page->symbol != symbol || !page->reaches_start || now - page->fetched_at >= kPageFreshness)
                continue;
            // A page without bars found nothing up to its end, so the end itself becomes the
            // boundary.
            const std::int64_t first = page->bars.empty() ? page->end : page->bars.front().time;
            if (before <= first)
                return kx_datahub::history_boundary_retention;
        }
    }
    const std::int64_t now = clock_->now_utc_ms() / 1000;
    const std::int64_t lookback = mapping->max_lookback_s;
    // For one-minute data the cutoff moves to the next whole minute, because the minute it falls
    // in is already partly out of range. A cutoff of 1,000,010 s rounds down to 999,960 and gives
    // 1,000,020.
    const std::int64_t earliest =
        lookback == kMinuteLookback ? ((now - kMinuteLookback) / 60) * 60 + 60 : now - lookback;
    // Timeframes of a day or longer are never reported as limited by age here, although they have
    // lookbacks too.
    if (tf.duration_ms() < kDayMs && before / 1000 <= earliest)
        return kx_datahub::history_boundary_retention;
    return std::nullopt;
}

// Only one-minute history is kept in pages, so other timeframes have nothing to drop. All pages of
// the symbol go at once, which also removes the evidence history_boundary() would take from them.
void YahooUsAdapter::discard_incomplete_history(const SymbolId& symbol, Timeframe tf) {
    if (tf != Timeframe::M1)
        return;
    std::lock_guard lock(minute_pages_->mu);
    auto& pages = minute_pages_->value;
    pages.erase(
        std::remove_if(pages.begin(), pages.end(), [&](const auto& p) { return p->symbol == symbol; }),
        pages.end());
}

// ---- probes ---------------------------------------------------------------------------------

rt::Task<HubResult<kx_datahub::Duration>> YahooUsAdapter::connection_latency() {
    // The clock is held by the coroutine itself, so nothing after the first wait reads a member of
    // this adapter.
    const auto clock = clock_;
    const auto started = clock->now_steady();
    auto doc = co_await fetch_chart_json("AAPL", "interval=1d&range=5d");
    if (!doc)
        co_return kx_datahub::hub_error(std::move(doc.error()));
    // Decoding is part of the probe: a reply that cannot be parsed or holds no bars is a failure,
    // and the time spent on parsing is included in the latency.
    auto bars = parse_yahoo_bars(*doc, "1d");
    if (!bars)
        co_return kx_datahub::hub_error(std::move(bars.error()));
    if (bars->empty())
        co_return kx_datahub::hub_error(DataHubError::parse("No Yahoo chart data"));
    co_return std::chrono::duration_cast<kx_datahub::Duration>(clock->now_steady() - started);
}

rt::Task<HubResult<kx_datahub::Duration>> YahooUsAdapter::websocket_latency() {
    if (!uses_public_endpoint())
        co_return kx_datahub::hub_error(DataHubError::invalid_config("No WebSocket health endpoint"));
    const auto clock = clock_;
    const auto started = clock->now_steady();
    proxy::WsOptions options;
    options.ca_file = endpoints_.stream_ca_file;
    auto connected = co_await proxy::connect_ws(endpoints_.stream, std::move(options));
    if (!connected)
        co_return kx_datahub::hub_error(
            DataHubError::network(fmt::format("Yahoo WS: {}", connected.error().message)));
    // Taken before close(), which may itself wait for the peer's Close frame.
    const auto elapsed = std::chrono::duration_cast<kx_datahub::Duration>(clock->now_steady() - started);
    // A failed close changes nothing about the measured handshake.
    co_await connected->stream->close();
    co_return elapsed;
}

// ---- charts ---------------------------------------------------------------------------------

HubResult<http::Request> YahooUsAdapter::chart_request(std::string_view code, std::string_view query) const {
    // Only the symbol code is percent-encoded; the query is inserted unchanged, so callers must
    // pass it ready for use.
    auto req = api_.get(fmt::format("/v8/finance/chart/{}?{}", pct_encode(code), query));
    if (!req)
        return req;
    // The choice rests on the query text: period1=0 is recognised only when another parameter
    // follows it, so it must not be placed last.
    req->timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        query.find("period1=0&") != std::string_view::npos ? kWholeHistoryTimeout : kChartTimeout);
    return req;
}

namespace {

// Both arguments are taken by value so that they live in the coroutine across the request. A
// request that could not be built is reported through the awaited result, like a network failure.
rt::Task<HubResult<YahooChartResponse>> request_chart(UserMarketApi api, HubResult<http::Request> req) {
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    co_return co_await api.read_json<YahooChartResponse>(std::move(*req));
}

} // namespace

// This must stay a plain function that returns a task. As a coroutine its body could run later,
// and the copies of the adapter's members would then be made too late.
rt::Task<HubResult<YahooChartResponse>> YahooUsAdapter::fetch_chart_json(std::string code,
                                                                         std::string query) const {
    // The request and the request layer are copied now, not when the task first runs: the
    // task never refers to this adapter and may outlive it (a spawned chart request does).
    return request_chart(api_, chart_request(code, query));
}

// Turns a chart reply into bars, the time up to which it is known to be current, and its trading
// periods. Bars are parsed first, so a reply that fails to parse adds nothing to the remembered
// sessions.
HubResult<DecodedIntraday> YahooUsAdapter::decode_intraday(const SymbolId& symbol, std::string_view interval,
                                                           const YahooChartResponse& doc) const {
    auto bars = parse_yahoo_bars(doc, interval);
    if (!bars)
        return kx_datahub::hub_error(std::move(bars.error()));
    DecodedIntraday out;
    std::optional<std::int64_t> reported;
    if (doc.chart.result && !doc.chart.result->empty()) {
        if (const auto& t = doc.chart.result->front().meta.regular_market_time)
            reported = checked_seconds_to_ms(*t);
    }
    std::optional<std::int64_t> last;
    if (!bars->empty())
        last = bars->back().time;
    // The later of the reported market time and the last bar wins; if only one exists it is used,
    // and with neither the value stays empty.
    if (reported && last)
        out.observed_until = std::max(*reported, *last);
    else
        out.observed_until = last ? last : reported;
    // The last bar's time has to be read before this move, which gives the vector away.
    out.bars = std::move(*bars);
    out.periods = remember_sessions(symbol, doc);
    return out;
}

// ---- trading periods ------------------------------------------------------------------------

PeriodMap YahooUsAdapter::remember_sessions(const SymbolId& symbol, const YahooChartResponse& doc) const {
    // Returns only the periods of this reply, while the shared map accumulates those of every
    // reply for the symbol. Periods are keyed by start, so a newer reply replaces the end and kind
    // of one already known.
    PeriodMap periods;
    if (doc.chart.result && !doc.chart.result->empty())
        periods = doc.chart.result->front().meta.sessions();
    std::lock_guard lock(remembered_sessions_->mu);
    auto& known = remembered_sessions_->value[symbol];
    for (const auto& [start, entry] : periods)
        known.insert_or_assign(start, entry);
    return periods;
}

// A remembered period decides first; a time that none of them covers falls back to the market's
// computed classification, after the lock has been released.
std::optional<SessionKind> YahooUsAdapter::session_kind(const SymbolId& symbol, std::int64_t time) const {
    {
        std::lock_guard lock(remembered_sessions_->mu);
        const auto it = remembered_sessions_->value.find(symbol);
        if (it != remembered_sessions_->value.end()) {
            if (const auto p = session_at(it->second, time))
                return p->kind;
        }
    }
    return kx_math::classify_session(symbol.market(), time);
}

std::optional<std::int64_t> YahooUsAdapter::candle_close_time(const SymbolId& symbol, Timeframe tf,
                                                              std::int64_t open) const {
    // Held to the end of the method, because known points into the guarded map.
    std::lock_guard lock(remembered_sessions_->mu);
    const auto it = remembered_sessions_->value.find(symbol);
    const PeriodMap* known = it == remembered_sessions_->value.end() ? nullptr : &it->second;
    const std::optional<Period> period = known ? session_at(*known, open) : std::nullopt;
    const std::int64_t length = kx_datahub::timeframe_length_ms(tf);
    if (length < kDayMs) {
        const std::int64_t close = kx_datahub::saturating_add(open, length);
        // A candle cannot outlast its session: a 60-minute candle opened at 15:30 in a period that
        // ends at 16:00 closes at 16:00, not 16:30.
        return period ? std::min(close, period->end) : close;
    }
    const std::int64_t close = kx_datahub::equity_close_time(
        open, tf, kx_model::Market::Us, period ? std::optional<std::int64_t>(period->end) : std::nullopt);
    const auto day_open = us_open(close);
    if (!day_open)
        return std::nullopt;
    // For candles of a day or longer, a remembered regular period that starts at this open
    // supplies its own end, so a session seen to end early takes precedence over the computed
    // close.
    if (known) {
        const auto at = known->find(*day_open);
        if (at != known->end() && at->second.second == SessionKind::Regular)
            return at->second.first;
    }
    return close;
}

// A symbol with no remembered periods gives an empty calendar, not an absent one.
std::optional<kx_datahub::SessionCalendar>
YahooUsAdapter::observed_sessions(const SymbolId& symbol, std::int64_t from, std::int64_t to) const {
    kx_datahub::SessionCalendar out;
    std::lock_guard lock(remembered_sessions_->mu);
    const auto it = remembered_sessions_->value.find(symbol);
    if (it == remembered_sessions_->value.end())
        return out;
    // Periods are keyed by start, so the search begins a day early to find one already running at
    // from. The check on its end then drops those that are over: with from at 10:00, a period from
    // 09:30 to 16:00 stays and one from 04:00 to 09:30 goes.
    const std::int64_t lower = kx_datahub::saturating_add(from, -kDayMs);
    for (auto p = it->second.lower_bound(lower); p != it->second.end() && p->first <= to; ++p) {
        if (p->second.first > from)
            out.insert(*p);
    }
    return out;
}

// ---- overnight bars -------------------------------------------------------------------------

void YahooUsAdapter::record_overnight_tick(const SymbolId& symbol, std::int64_t time, double price,
                                           double size) const {
    // A tick without a usable price is dropped, whereas an unusable size only counts as zero, so
    // its price still shapes the bar.
    if (!(std::isfinite(price) && price > 0.0))
        return;
    if (!(std::isfinite(size) && size > 0.0))
        size = 0.0;
    // Ticks outside an overnight window are ignored and leave no trace in either cache.
    const auto window = us_overnight_window(time);
    if (!window)
        return;
    const auto [start, end] = *window;
    {
        std::lock_guard lock(remembered_sessions_->mu);
        remembered_sessions_->value[symbol].insert_or_assign(start, std::pair{end, SessionKind::Overnight});
    }
    std::lock_guard lock(overnight_bars_->mu);
    auto& bars = overnight_bars_->value[symbol];
    // Minutes are counted from the start of the window: a tick 205,000 ms in gives 205,000 /
    // 60,000 = 3 and lands in the bar at start + 180,000.
    const std::int64_t bucket = start + ((time - start) / kOvernightBucketMs) * kOvernightBucketMs;
    const auto it = bars.find(bucket);
    if (it != bars.end()) {
        Bar& b = it->second;
        b.high = std::max(b.high, price);
        b.low = std::min(b.low, price);
        // The close follows the order of arrival, so ticks of the same minute must be recorded in
        // the order they traded.
        b.close = price;
        b.volume += size;
    } else {
        bars.emplace(bucket, Bar{bucket, price, price, price, price, size});
    }
    // Keeps the cache bounded: bars that began more than a day before this tick's window are
    // removed.
    bars.erase(bars.begin(), bars.lower_bound(kx_datahub::saturating_add(start, -kDayMs)));
}

// Returns a copy, so the caller can walk the bars without holding the lock.
std::map<std::int64_t, Bar> YahooUsAdapter::overnight_bars(const SymbolId& symbol) const {
    std::lock_guard lock(overnight_bars_->mu);
    const auto it = overnight_bars_->value.find(symbol);
    return it == overnight_bars_->value.end() ? std::map<std::int64_t, Bar>{} : it->second;
}

// Adds remembered overnight bars to a fetched intraday chart, changing bars, observed_until and
// periods in place. The fetched bars must be in ascending time order, since the code reads the
// last one as the newest and searches them by bisection. Both from and to are inclusive and in
// milliseconds.
void YahooUsAdapter::merge_overnight_bars_at(const SymbolId& symbol, Timeframe tf,
                                             const YahooChartResponse& doc, std::vector<Bar>& bars,
                                             std::optional<std::int64_t>& observed_until, PeriodMap& periods,
                                             std::int64_t from, std::int64_t to,
                                             std::optional<std::int64_t> end_time, std::int64_t now) const {
    const std::int64_t length = kx_datahub::timeframe_length_ms(tf);
    if (length >= kDayMs)
        return;
    // Remembered bars are one minute long, so a shorter timeframe cannot be served any finer than
    // that.
    const std::int64_t step = std::max(length, kOvernightBucketMs);

    // The chart's current overnight price counts as a tick when the bars do not show it yet.
    if (const auto window = us_overnight_window(now)) {
        // Buckets are aligned to the start of the window, the same way as the merge below. With a
        // five-minute step and now 730,000 ms into the window, the remainder is 130,000 and the
        // bucket starts at 600,000.
        const std::int64_t bucket = now - (now - window->first) % step;
        const bool in_range = bucket >= from && bucket <= to && !(end_time && *end_time < bucket);
        const YahooChartMeta* meta =
            doc.chart.result && !doc.chart.result->empty() ? &doc.chart.result->front().meta : nullptr;
        if (in_range && meta && finite_positive(meta->fullday_price)) {
            const double price = *meta->fullday_price;
            bool in_bucket = false;
            bool in_window = false;
            {
                // This lock must be released before record_overnight_tick() is called, as that
                // method takes the same one.
                std::lock_guard lock(overnight_bars_->mu);
                const auto it = overnight_bars_->value.find(symbol);
                if (it != overnight_bars_->value.end()) {
                    const auto b = it->second.lower_bound(bucket);
                    in_bucket = b != it->second.end() && b->first < kx_datahub::saturating_add(bucket, step);
                    const auto w = it->second.lower_bound(window->first);
                    in_window = w != it->second.end() && w->first < window->second;
                }
            }
            // A bucket that already holds a remembered bar is left alone, so the chart's price
            // cannot overwrite the close of recorded ticks.
            if (!in_bucket) {
                bool record = false;
                // A price that differs from the last fetched close is recorded. Otherwise it needs
                // other evidence of overnight trading: an earlier bar in this window, or a
                // difference from the regular price. With last close, regular price and quote all
                // at 100.00 and no bar in the window, nothing is recorded.
                if (!bars.empty() && std::abs(price - bars.back().close) > kPriceTolerance)
                    record = true;
                else if (finite_positive(meta->regular_market_price))
                    record = in_window || std::abs(price - *meta->regular_market_price) > kPriceTolerance;
                else
                    record = in_window;
                // The chart gives a price but no trade size, so the volume is left unchanged by
                // passing zero.
                if (record)
                    record_overnight_tick(symbol, now, price, 0.0);
            }
        }
    }

    // The bars are copied out under the lock, including a tick recorded just above, and merged
    // after it is released.
    std::vector<Bar> remembered;
    {
        std::lock_guard lock(overnight_bars_->mu);
        const auto it = overnight_bars_->value.find(symbol);
        if (it == overnight_bars_->value.end())
            return;
        for (auto b = it->second.lower_bound(from); b != it->second.end() && b->first <= to; ++b)
            remembered.push_back(b->second);
    }

    std::map<std::int64_t, Bar> merged;
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    for (const Bar& b : remembered) {
        const auto window = us_overnight_window(b.time);
        if (!window)
            continue;
        const std::int64_t bucket = b.time - (b.time - window->first) % step;
        // A bucket that starts before from would be missing its first minutes, so it is left out
        // whole. With a five-minute step and from two minutes into a bucket, the remaining three
        // minutes are skipped.
        if (bucket < from || bucket > to)
            continue;
        if (std::find(windows.begin(), windows.end(), *window) == windows.end())
            windows.push_back(*window);
        const auto it = merged.find(bucket);
        if (it == merged.end()) {
            // Remembered bars come in ascending time, so the first one in a bucket supplies its
            // open and the last one its close.
            merged.emplace(bucket, Bar{bucket, b.open, b.high, b.low, b.close, b.volume});
        } else {
            Bar& m = it->second;
            m.high = std::max(m.high, b.high);
            m.low = std::min(m.low, b.low);
            m.close = b.close;
            m.volume += b.volume;
        }
    }
    if (merged.empty())
        return;
    {
        std::lock_guard lock(remembered_sessions_->mu);
        auto& known = remembered_sessions_->value[symbol];
        for (const auto& [start, end] : windows) {
            // The windows go both into the caller's result and into the shared memory, so later
            // session queries agree with the bars returned here.
            periods.insert_or_assign(start, std::pair{end, SessionKind::Overnight});
            known.insert_or_assign(start, std::pair{end, SessionKind::Overnight});
        }
    }
    // Marks where the fetched bars end. Bars appended in the loop lie beyond it and are out of
    // order until the sort, so the search must not reach them; an index is kept because push_back
    // can invalidate iterators.
    const auto fetched_end = static_cast<std::ptrdiff_t>(bars.size());
    bool appended = false;
    for (const auto& [time, bar] : merged) {
        const auto it = std::lower_bound(bars.begin(), bars.begin() + fetched_end, time,
                                         [](const Bar& b, std::int64_t t) { return b.time < t; });
        // Where both sources have a bar at the same time, the fetched one is kept and the
        // remembered one is dropped.
        if (it != bars.begin() + fetched_end && it->time == time)
            continue;
        bars.push_back(bar);
        appended = true;
    }
    if (appended) {
        std::stable_sort(bars.begin(), bars.end(),
                         [](const Bar& a, const Bar& b) { return a.time < b.time; });
        // The added bars extend what has been observed, but not beyond the requested range or the
        // present, and an already later value is never moved back. If nothing was added the value
        // stays as it was.
        const std::int64_t reach = std::min(to, now);
        observed_until = observed_until ? std::max(*observed_until, reach) : reach;
    }
}

} // namespace kx_adapters::yahoo
