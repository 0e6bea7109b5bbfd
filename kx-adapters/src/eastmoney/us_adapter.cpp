/*
 * Serves US market data from the Eastmoney kline, quote and suggest hosts, with one request layer
 * for each. A symbol becomes a secid, a market number and a ticker joined by a dot; klines try
 * several candidates, quotes just one, and the secid that worked is remembered. with_config makes
 * configured copies that share the clock, the seed catalog and the remembered secids, so what one
 * copy learns the others use. Live bars come from polling a copy of the adapter.
 */
#include "kx_adapters/eastmoney/us_adapter.hpp"

#include "kx_adapters/eastmoney/klines.hpp"
#include "kx_adapters/eastmoney/quote_list.hpp"
#include "kx_adapters/eastmoney/records.hpp"
#include "kx_adapters/polled_bars.hpp"
#include "kx_adapters/yahoo/catalog.hpp"
#include "yahoo/text.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_model/diagnostics.hpp"
#include "kx_model/text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace kx_adapters::eastmoney_us {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::SymbolId;
using kx_model::Timeframe;
namespace rt = kx_datahub::rt;
namespace em = kx_adapters::eastmoney;

namespace {

// The US side of the shared quote list.
constexpr em::QuoteListSide kUsQuotes{.decode = em::decode_us_quote_rows,
                                      .upper_case_code = true,
                                      .keep_negative_volume = false,
                                      .day_lots = false,
                                      .regular_basis = true,
                                      .closed_outside_us_session = true};

// The market number of an exchange's own listing.
std::string_view own_prefix(std::string_view exchange) {
    // Folded to upper case first, so that "nyse" and "NYSE" choose the same number.
    const std::string upper = yahoo::ascii_upper(exchange);
    if (upper == "NYQ" || upper == "NYSE")
        return "106";
    if (upper == "PCX" || upper == "ASE" || upper == "ARCA" || upper == "AMEX" || upper == "BATS")
        return "107";
    // Every other exchange, an unknown or empty one included, gets 105. A wrong guess costs klines
    // an extra request, as candidate_secids lists the other numbers too.
    return "105";
}

} // namespace

// ---- search token ---------------------------------------------------------------------------

bool valid_search_token(std::string_view token) {
    // The length is tested first, which also refuses an empty token, for which all_of alone would
    // be true. Lower-case a to f is refused, not converted.
    return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// Three cases end in the built-in token: a failed read, nothing saved and a malformed value. The
// result is therefore always usable as a token, and no caller has to handle an error.
std::string search_token_setting(const kx_storage::StorageResult<std::optional<std::string>>& stored) {
    // The value itself never reaches a diagnostic: it is a credential of the service.
    if (!stored) {
        kx_model::diag(fmt::format("the saved Eastmoney US search token could not be read ({}); the "
                                   "built-in one is used",
                                   stored.error().message()));
        return std::string(kDefaultSearchToken);
    }
    // Nothing saved is the ordinary state, so this case alone falls back without a diagnostic.
    if (!*stored)
        return std::string(kDefaultSearchToken);
    if (!valid_search_token(**stored)) {
        kx_model::diag("the saved Eastmoney US search token is not 32 upper-case hexadecimal digits; the "
                       "built-in one is used");
        return std::string(kDefaultSearchToken);
    }
    return **stored;
}

// ---- remembered secids ----------------------------------------------------------------------

std::optional<std::string> RememberedSecids::find(const SymbolId& symbol) const {
    // Held until the copy is made: the caller gets its own string, which stays valid when another
    // thread empties the map.
    std::lock_guard lock(mu_);
    const auto it = secids_.find(symbol);
    if (it == secids_.end())
        return std::nullopt;
    return it->second;
}

// A new symbol arriving at a full map clears it first, and the map then holds that one entry. A
// symbol already present is just overwritten, since that does not make the map grow. Losing
// entries costs extra requests at worst, because secids can be worked out again from
// candidate_secids.
void RememberedSecids::remember(const SymbolId& symbol, std::string secid) {
    std::lock_guard lock(mu_);
    // Emptied whole rather than evicted one by one: the map stays bounded at no cost per insert.
    if (secids_.size() >= kRememberedLimit && !secids_.contains(symbol))
        secids_.clear();
    // The latest secid replaces an earlier one, so a symbol that answers under another market
    // number corrects its entry.
    secids_.insert_or_assign(symbol, std::move(secid));
}

std::size_t RememberedSecids::size() const {
    std::lock_guard lock(mu_);
    return secids_.size();
}

// ---- construction ---------------------------------------------------------------------------

EastMoneyUsAdapter::EastMoneyUsAdapter(Private, UserMarketApi kline, UserMarketApi quote,
                                       UserMarketApi search, EastmoneyUsOptions options,
                                       std::shared_ptr<const kx_datahub::Clock> clock,
                                       std::shared_ptr<const std::vector<kx_model::SymbolInfo>> seed,
                                       std::shared_ptr<RememberedSecids> remembered)
    : kline_api_(std::move(kline)), quote_api_(std::move(quote)), search_api_(std::move(search)),
      options_(std::move(options)), clock_(std::move(clock)), seed_(std::move(seed)),
      remembered_(std::move(remembered)), daily_links_(std::make_shared<em::DailyLinkCache>()) {}

HubResult<std::shared_ptr<EastMoneyUsAdapter>>
EastMoneyUsAdapter::create(EastmoneyUsOptions options, std::shared_ptr<const kx_datahub::Clock> clock) {
    // Bad hosts end construction before anything is built. with_config later compares a configured
    // base URL with options_.hosts.kline, which works only if both are written in the same form.
    if (auto normalised = em::normalise_hosts(options.hosts); !normalised)
        return kx_datahub::hub_error(std::move(normalised.error()));
    // Called three times below, so that klines, quotes and search each get a layer to configure on
    // their own.
    const auto layer = [&] {
        return UserMarketApi::empty(kProviderId, kBucketCapacity, kBucketRefillPerSec, clock);
    };
    // The layer() calls still read clock although it is also moved in this list. std::move is only
    // a cast, and make_shared takes its arguments by reference, so the constructor moves from
    // clock after all three calls are done.
    return std::make_shared<EastMoneyUsAdapter>(
        Private{}, layer(), layer(), layer(), std::move(options), std::move(clock),
        std::make_shared<const std::vector<kx_model::SymbolInfo>>(yahoo::default_us_catalog()),
        std::make_shared<RememberedSecids>());
}

// Uses create's default arguments and unwraps the result, so the caller has no error to handle.
std::shared_ptr<EastMoneyUsAdapter> EastMoneyUsAdapter::make() {
    return create().value();
}

HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
EastMoneyUsAdapter::with_config(std::optional<std::string> api_key,
                                std::optional<std::string> endpoint) const {
    // A given endpoint is used as given: a blank one leaves the copy without an address.
    const std::string e = endpoint ? *endpoint : options_.hosts.kline;
    // Configured first, because the base URL and key that result decide where the other two layers
    // point.
    auto kline = kline_api_.configured(api_key, e);
    if (!kline)
        return kx_datahub::hub_error(std::move(kline.error()));
    // The public hosts only without a key: a key goes to one server, never to the public quote
    // and suggest hosts.
    const bool public_hosts = kline->base_url == options_.hosts.kline && !kline->api_key;
    // With no key and the kline host unchanged, quotes go to hosts.quote and search to
    // hosts.suggest. With a key or another endpoint, all three layers use the one address e.
    auto quote = quote_api_.configured(api_key, public_hosts ? options_.hosts.quote : e);
    if (!quote)
        return kx_datahub::hub_error(std::move(quote.error()));
    auto search = search_api_.configured(api_key, public_hosts ? options_.hosts.suggest : e);
    if (!search)
        return kx_datahub::hub_error(std::move(search.error()));
    // Clock, seed and remembered secids are shared with this adapter, but the constructor makes a
    // new DailyLinkCache, so each configuration starts with an empty one of its own.
    return std::make_shared<EastMoneyUsAdapter>(Private{}, std::move(*kline), std::move(*quote),
                                                std::move(*search), options_, clock_, seed_, remembered_);
}

// ---- identity -------------------------------------------------------------------------------

kx_datahub::ProviderCapabilities EastMoneyUsAdapter::capabilities() const {
    return em::capabilities_of(
        {kProviderId, kDisplayName, kx_model::Market::Us, kBucketCapacity, kBucketRefillPerSec},
        options_.hosts);
}

kx_datahub::ProviderTraits EastMoneyUsAdapter::traits() const {
    kx_datahub::ProviderTraits t;
    t.catalog_mode = kx_datahub::CatalogMode::CachedSearch;
    t.provides_tickers = true;
    return t;
}

// The symbol is ignored: the close follows from the US market, the timeframe and the open time
// alone.
std::optional<std::int64_t> EastMoneyUsAdapter::candle_close_time(const SymbolId&, Timeframe tf,
                                                                  std::int64_t open) const {
    return kx_datahub::equity_close_time(open, tf, kx_model::Market::Us, std::nullopt);
}

// ---- timeframes and secids ------------------------------------------------------------------

HubResult<std::pair<std::uint32_t, bool>> EastMoneyUsAdapter::map_timeframe(Timeframe tf) {
    // The pair holds the period to request and whether the bars must be resampled from it;
    // observed_bars unpacks it in that order.
    return eastmoney_cn::map_kline_timeframe(tf, kProviderId);
}

HubResult<void> EastMoneyUsAdapter::validate_timeframe(Timeframe tf) const {
    // The same mapping that observed_bars starts with, its value dropped, so a timeframe accepted
    // here does not fail there.
    auto mapped = map_timeframe(tf);
    if (!mapped)
        return kx_datahub::hub_error(std::move(mapped.error()));
    return {};
}

std::vector<std::string> EastMoneyUsAdapter::candidate_secids(const SymbolId& symbol) {
    std::string ticker = yahoo::ascii_upper(kx_model::trim_unicode_space(symbol.code()));
    std::replace_if(
        ticker.begin(), ticker.end(), [](char c) { return c == '-' || c == '.'; }, '_');
    const std::string_view own = own_prefix(symbol.exchange());
    std::vector<std::string> out;
    out.reserve(3);
    out.push_back(fmt::format("{}.{}", own, ticker));
    // These are the three numbers own_prefix can return, so exactly one is skipped. A number added
    // there has to be added here as well.
    for (const std::string_view prefix : {"105", "106", "107"}) {
        if (prefix != own)
            out.push_back(fmt::format("{}.{}", prefix, ticker));
    }
    return out;
}

// Can be const because the map sits behind a shared pointer; the const search and kline paths both
// write through it.
void EastMoneyUsAdapter::remember_secid(const SymbolId& symbol, std::string secid) const {
    remembered_->remember(symbol, std::move(secid));
}

// ---- probe, quotes and live bars ------------------------------------------------------------

rt::Task<HubResult<kx_datahub::Duration>> EastMoneyUsAdapter::connection_latency() {
    // A copy held in the coroutine frame, so the clock outlives the await below.
    const auto clock = clock_;
    const auto started = clock->now_steady();
    // Five daily bars of one fixed symbol and secid, with no fallback, so the time covers a single
    // request and the reading of its reply.
    auto op =
        fetch_klines_for_secid("105.AAPL", std::string(eastmoney_cn::kNewestEnd), 5, eastmoney_cn::kKltDay);
    auto bars = co_await std::move(op);
    if (!bars)
        co_return kx_datahub::hub_error(std::move(bars.error()));
    // A reply without rows is no error in the fetch itself, but a probe has to show that data
    // arrives.
    if (!*bars)
        co_return kx_datahub::hub_error(DataHubError::parse("No EastMoney US kline data"));
    co_return std::chrono::duration_cast<kx_datahub::Duration>(clock->now_steady() - started);
}

rt::Task<HubResult<std::vector<kx_model::QuoteSnapshot>>>
EastMoneyUsAdapter::fetch_quote_snapshots(std::vector<SymbolId> symbols) {
    // The remembered secid, else the exchange's own; the quote path tries no other candidate.
    std::vector<std::pair<SymbolId, std::string>> with_secids;
    with_secids.reserve(symbols.size());
    for (auto& s : symbols) {
        // Worked out before the next line moves s away. value_or copies the string, so nothing
        // refers to the temporary candidate list once the statement ends.
        std::string secid = remembered_->find(s).value_or(candidate_secids(s).front());
        with_secids.emplace_back(std::move(s), std::move(secid));
    }
    auto op = em::fetch_quote_list(quote_api_, std::move(with_secids), kUsQuotes);
    co_return co_await std::move(op);
}

rt::Task<HubResult<kx_datahub::SubHandle>> EastMoneyUsAdapter::subscribe(SymbolId symbol, Timeframe tf,
                                                                         kx_datahub::EventSender sender) {
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    // The poller owns a copy of the adapter, so a subscription does not depend on this object
    // staying alive. The copy keeps the same shared pointers, and both use one secid map and one
    // daily-link cache.
    co_return subscribe_polled_bars(ex, std::make_shared<EastMoneyUsAdapter>(*this),
                                    SeriesKey{std::move(symbol), tf}, std::move(sender), kPollInterval,
                                    clock_);
}

} // namespace kx_adapters::eastmoney_us
