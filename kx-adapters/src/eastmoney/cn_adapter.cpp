/*
 * Connects EastMoney's China hosts to the hub as a provider, with separate request handles for
 * candles, search and quotes. create builds an adapter with empty handles, and with_config derives
 * a configured one from it. price_basis returns a copy pinned to an adjustment mode and a Shanghai
 * day; basis_current tells when that pin is out of date, and cache_id keeps its data apart from
 * the unpinned kind. Clones share the minute scales, quote times and daily links, while an adapter
 * from with_config starts with new ones.
 */
#include "kx_adapters/eastmoney/cn_adapter.hpp"

#include "kx_adapters/eastmoney/cn_catalog.hpp"
#include "kx_adapters/eastmoney/quote_list.hpp"
#include "kx_adapters/eastmoney/records.hpp"
#include "kx_adapters/polled_bars.hpp"

#include "kx_datahub/aggregator.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

namespace kx_adapters::eastmoney_cn {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::SymbolId;
using kx_model::Timeframe;
namespace rt = kx_datahub::rt;
namespace em = kx_adapters::eastmoney;

namespace {

// The China side of the shared quote list.
constexpr em::QuoteListSide kCnQuotes{.decode = em::decode_cn_quote_rows,
                                      .upper_case_code = false,
                                      .keep_negative_volume = true,
                                      .day_lots = true,
                                      .regular_basis = false,
                                      .closed_outside_us_session = false};

} // namespace

// ---- construction ---------------------------------------------------------------------------

EastMoneyCnAdapter::EastMoneyCnAdapter(Private, UserMarketApi kline, UserMarketApi search,
                                       UserMarketApi quote, EastmoneyHosts hosts,
                                       std::shared_ptr<const kx_datahub::Clock> clock,
                                       std::shared_ptr<const std::vector<kx_model::SymbolInfo>> seed)
    : kline_api_(std::move(kline)), search_api_(std::move(search)), quote_api_(std::move(quote)),
      hosts_(std::move(hosts)), clock_(std::move(clock)),
      minute_scales_(std::make_shared<Locked<MinuteScales>>()),
      quote_times_(std::make_shared<Locked<QuoteTimes>>()),
      daily_links_(std::make_shared<eastmoney::DailyLinkCache>()), seed_(std::move(seed)) {}

HubResult<std::shared_ptr<EastMoneyCnAdapter>>
EastMoneyCnAdapter::create(EastmoneyHosts hosts, std::shared_ptr<const kx_datahub::Clock> clock) {
    // The hosts must be normalised before they are stored, because with_config compares
    // hosts_.kline with a normalised base as plain text; a mere difference in spelling would make
    // the public host look like a custom one.
    if (auto normalised = em::normalise_hosts(hosts); !normalised)
        return kx_datahub::hub_error(std::move(normalised.error()));
    const auto layer = [] { return UserMarketApi::empty(kProviderId, kBucketCapacity, kBucketRefillPerSec); };
    return std::make_shared<EastMoneyCnAdapter>(
        Private{}, layer(), layer(), layer(), std::move(hosts), std::move(clock),
        std::make_shared<const std::vector<kx_model::SymbolInfo>>(default_cn_catalog()));
}

std::shared_ptr<EastMoneyCnAdapter> EastMoneyCnAdapter::make() {
    // value() throws when create fails, so a caller that must handle bad hosts should use create
    // instead.
    return create().value();
}

std::shared_ptr<EastMoneyCnAdapter> EastMoneyCnAdapter::clone() const {
    // The copy has its own pin but points to the same shared caches, so what one clone learns the
    // others can use. price_basis depends on this split: it sets the pin on the copy and leaves
    // this adapter as it was.
    return std::make_shared<EastMoneyCnAdapter>(*this);
}

HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
EastMoneyCnAdapter::with_config(std::optional<std::string> api_key,
                                std::optional<std::string> endpoint) const {
    // With no endpoint given, the stored public kline host is the base, which leads to the branch
    // for public hosts below.
    auto base = user_api::normalize_endpoint(endpoint ? *endpoint : hosts_.kline);
    if (!base)
        return kx_datahub::hub_error(std::move(base.error()));
    auto kline = kline_api_.configured(api_key, *base);
    if (!kline)
        return kx_datahub::hub_error(std::move(kline.error()));
    // A custom endpoint serves all three roles, so search and quotes start as copies of the kline
    // handle, key included.
    UserMarketApi search = *kline;
    UserMarketApi quote = *kline;
    if (*base == hosts_.kline) {
        // The public hosts: the key goes to the kline host only.
        auto s = kline->configured(std::nullopt, hosts_.suggest);
        // Each failure returns before anything is built, so a caller never gets an adapter with
        // only some of its handles configured.
        if (!s)
            return kx_datahub::hub_error(std::move(s.error()));
        auto q = kline->configured(std::nullopt, hosts_.quote);
        if (!q)
            return kx_datahub::hub_error(std::move(q.error()));
        search = std::move(*s);
        quote = std::move(*q);
    }
    // The constructor takes no pin and makes new caches, so scales and links learned from one
    // endpoint are not applied to another. Hosts, clock and seed catalogue carry over.
    return std::make_shared<EastMoneyCnAdapter>(Private{}, std::move(*kline), std::move(search),
                                                std::move(quote), hosts_, clock_, seed_);
}

// ---- identity -------------------------------------------------------------------------------

kx_datahub::ProviderCapabilities EastMoneyCnAdapter::capabilities() const {
    return em::capabilities_of(
        {kProviderId, kDisplayName, kx_model::Market::Cn, kBucketCapacity, kBucketRefillPerSec}, hosts_);
}

kx_datahub::ProviderTraits EastMoneyCnAdapter::traits() const {
    kx_datahub::ProviderTraits t;
    t.catalog_mode = kx_datahub::CatalogMode::CachedSearch;
    t.provides_tickers = true;
    return t;
}

std::string_view EastMoneyCnAdapter::cache_id() const {
    // The view points into this adapter's own strings, so it must not be kept after the adapter is
    // gone.
    return pinned_ ? std::string_view(pinned_->key) : std::string_view(kline_api_.cache_id);
}

std::optional<std::int64_t> EastMoneyCnAdapter::candle_close_time(const SymbolId&, Timeframe tf,
                                                                  std::int64_t open) const {
    return kx_datahub::equity_close_time(open, tf, kx_model::Market::Cn, std::nullopt);
}

// ---- price bases ----------------------------------------------------------------------------

std::shared_ptr<kx_datahub::ProviderAdapter>
EastMoneyCnAdapter::price_basis(kx_model::AdjustmentMode mode) const {
    // Unadjusted prices need no pinned copy; the null result says so, and callers must check for
    // it.
    if (mode == kx_model::AdjustmentMode::None)
        return nullptr;
    // The day is a count from 1970-01-01, taken in Shanghai time: 19723 is 2024-01-01. With mode
    // number 1 the key ends in "|fqt=1|2024-01-01", so bars cached under one mode or day are not
    // mixed with those of another.
    const std::int64_t day = shanghai_day(clock_->now_utc_ms());
    const date::year_month_day ymd{date::sys_days{date::days{day}}};
    const auto number = static_cast<std::uint8_t>(mode);
    auto copy = clone();
    // The key starts from the kline handle's own id, not from cache_id(), so pinning an adapter
    // that is already pinned replaces the old suffix and does not add a second one.
    copy->pinned_ =
        PinnedBasis{.key = fmt::format("{}|fqt={}|{:04}-{:02}-{:02}", kline_api_.cache_id, number,
                                       static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                       static_cast<unsigned>(ymd.day())),
                    .day = day,
                    .mode = number};
    return copy;
}

bool EastMoneyCnAdapter::basis_current() const {
    // An adapter without a pin is always current. A pinned one goes out of date when the Shanghai
    // date changes, and a new copy from price_basis is then needed.
    return !pinned_ || pinned_->day == shanghai_day(clock_->now_utc_ms());
}

// ---- timeframes and instruments -------------------------------------------------------------

HubResult<std::pair<std::uint32_t, bool>> EastMoneyCnAdapter::map_timeframe(Timeframe tf) {
    return map_kline_timeframe(tf, kProviderId);
}

HubResult<void> EastMoneyCnAdapter::validate_timeframe(Timeframe tf) const {
    // Only success or failure matters here; the mapped pair is dropped, so map_timeframe remains
    // the one place that defines the supported timeframes.
    auto mapped = map_timeframe(tf);
    if (!mapped)
        return kx_datahub::hub_error(std::move(mapped.error()));
    return {};
}

// Builds the "digit.code" form used in requests: exchange "sh" with code " 600519 " gives
// "1.600519". Letter case of the exchange and blanks around the code make no difference.
std::string EastMoneyCnAdapter::secid_for(const SymbolId& symbol) {
    std::string exchange(symbol.exchange());
    for (char& c : exchange) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    // Covers the space and the range from tab to carriage return without consulting the locale.
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::string_view code = symbol.code();
    while (!code.empty() && blank(code.front()))
        code.remove_prefix(1);
    while (!code.empty() && blank(code.back()))
        code.remove_suffix(1);
    char digit = '0';
    // A known exchange name decides alone, whatever the code looks like. Only for other names does
    // the first character count: "600519" gives 1 and "000001" keeps 0. The empty check must come
    // before front().
    if (exchange == "SH" || exchange == "SSE") {
        digit = '1';
    } else if (exchange == "SZ" || exchange == "SZSE" || exchange == "BJ" || exchange == "BSE") {
        digit = '0';
    } else if (!code.empty() && (code.front() == '5' || code.front() == '6' || code.front() == '9')) {
        digit = '1';
    }
    return fmt::format("{}.{}", digit, code);
}

// ---- probes, quotes and live bars -----------------------------------------------------------

rt::Task<HubResult<kx_datahub::Duration>> EastMoneyCnAdapter::connection_latency() {
    const auto clock = clock_;
    // The steady clock is used because a correction of the wall time during the request would
    // distort the difference.
    const auto started = clock->now_steady();
    // Asks for a single daily bar of one fixed instrument, so the measurement does not depend on
    // what the user has chosen.
    auto op = fetch_klines_raw("1.600519", std::string(kNewestEnd), 1, kKltDay);
    auto bars = co_await std::move(op);
    if (!bars)
        co_return kx_datahub::hub_error(std::move(bars.error()));
    // An answer without bars counts as a failure, even though the host replied.
    if (bars->empty())
        co_return kx_datahub::hub_error(DataHubError::parse("No EastMoney quote data"));
    co_return std::chrono::duration_cast<kx_datahub::Duration>(clock->now_steady() - started);
}

rt::Task<HubResult<std::vector<kx_model::QuoteSnapshot>>>
EastMoneyCnAdapter::fetch_quote_snapshots(std::vector<SymbolId> symbols) {
    auto op = quote_snapshots(std::move(symbols));
    co_return co_await std::move(op);
}

rt::Task<HubResult<std::vector<kx_model::QuoteSnapshot>>>
EastMoneyCnAdapter::quote_snapshots(std::vector<SymbolId> symbols) const {
    std::vector<std::pair<SymbolId, std::string>> with_secids;
    with_secids.reserve(symbols.size());
    for (auto& s : symbols) {
        // The secid has to be made before the symbol is moved into the pair on the next line.
        // Pairs keep the order of the request.
        std::string secid = secid_for(s);
        with_secids.emplace_back(std::move(s), std::move(secid));
    }
    auto op = em::fetch_quote_list(quote_api_, std::move(with_secids), kCnQuotes);
    co_return co_await std::move(op);
}

rt::Task<HubResult<kx_datahub::SubHandle>> EastMoneyCnAdapter::subscribe(SymbolId symbol, Timeframe tf,
                                                                         kx_datahub::EventSender sender) {
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    // The poller gets a clone, so it keeps the pin held at the time of subscribing and does not
    // need this object to stay alive.
    co_return subscribe_polled_bars(ex, clone(), SeriesKey{std::move(symbol), tf}, std::move(sender),
                                    kPollInterval, clock_);
}

} // namespace kx_adapters::eastmoney_cn
