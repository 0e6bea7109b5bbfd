#pragma once
// The Eastmoney provider of US equities ("us-eastmoney"), a second, fast US source beside Yahoo:
// kline history over the provider's three US market numbers with the secid that answered
// remembered, quote lists, and symbol search over the US seed catalog and the suggest service.

#include "kx_adapters/eastmoney/daily_links.hpp"
#include "kx_adapters/eastmoney/hosts.hpp"
#include "kx_adapters/user_api.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_storage/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kx_adapters::eastmoney_us {

inline constexpr std::string_view kProviderId = "us-eastmoney";
inline constexpr std::string_view kDisplayName = "EastMoney \u00B7 Fast US Direct (CN)";
inline constexpr double kBucketCapacity = 18.0;
inline constexpr double kBucketRefillPerSec = 8.0;
inline constexpr auto kPollInterval = std::chrono::seconds(2);
// The remembered secids are emptied whole when a new symbol would make them more than this.
inline constexpr std::size_t kRememberedLimit = 2048;

// The suggest service wants a token with every search; the application setting holding it
// replaces this built-in value.
inline constexpr std::string_view kDefaultSearchToken = "6E1F09A7C2B5D83E4A70F1C69B2E5D07";
inline constexpr std::string_view kSearchTokenSettingKey = "eastmoney_us_search_token";

// What the adapter is built with: the public hosts it talks to when no endpoint is set (tests
// point them at loopback servers) and the search token.
struct EastmoneyUsOptions {
    eastmoney::EastmoneyHosts hosts;
    std::string search_token{kDefaultSearchToken};
};

// Whether a text is a search token: 32 upper-case hexadecimal digits.
bool valid_search_token(std::string_view token);
// The token of the stored setting, or the built-in one when there is none; a stored value that
// cannot be read or is not a token is passed over with one diagnostic line that does not show it.
std::string search_token_setting(const kx_storage::StorageResult<std::optional<std::string>>& stored);

// For each symbol, the secid that last answered with klines or that the search found; shared by
// every configured copy of the adapter.
class RememberedSecids {
public:
    std::optional<std::string> find(const kx_model::SymbolId& symbol) const;
    // At kRememberedLimit symbols a new one empties the map first.
    void remember(const kx_model::SymbolId& symbol, std::string secid);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::unordered_map<kx_model::SymbolId, std::string> secids_;
};

// The secid that answered a history request (none when no candidate had rows) and its bars.
struct SecidKlines {
    std::optional<std::string> secid;
    std::vector<kx_model::Bar> bars;
};

class EastMoneyUsAdapter final : public kx_datahub::ProviderAdapter {
    struct Private {};

public:
    // The registered adapter: no base address until the hub applies a configuration. Fails only
    // when a given public host is not a valid endpoint.
    static kx_datahub::HubResult<std::shared_ptr<EastMoneyUsAdapter>>
    create(EastmoneyUsOptions options = {},
           std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());
    // create() with the built-in hosts, which always validate.
    static std::shared_ptr<EastMoneyUsAdapter> make();

    EastMoneyUsAdapter(Private, UserMarketApi kline, UserMarketApi quote, UserMarketApi search,
                       EastmoneyUsOptions options, std::shared_ptr<const kx_datahub::Clock> clock,
                       std::shared_ptr<const std::vector<kx_model::SymbolInfo>> seed,
                       std::shared_ptr<RememberedSecids> remembered);

    const UserMarketApi& kline_api() const noexcept { return kline_api_; }
    const UserMarketApi& quote_api() const noexcept { return quote_api_; }
    const UserMarketApi& search_api() const noexcept { return search_api_; }
    const RememberedSecids& remembered_secids() const noexcept { return *remembered_; }

    // (klt, resample) of a timeframe, or UnsupportedTimeframe.
    static kx_datahub::HubResult<std::pair<std::uint32_t, bool>> map_timeframe(kx_model::Timeframe tf);
    // The three secids of a symbol in the order to try: its exchange's market number first.
    static std::vector<std::string> candidate_secids(const kx_model::SymbolId& symbol);
    void remember_secid(const kx_model::SymbolId& symbol, std::string secid) const;

    // One kline request (fqt 0); none when the reply has no rows.
    kx_datahub::rt::Task<kx_datahub::HubResult<std::optional<std::vector<kx_model::Bar>>>>
    fetch_klines_for_secid(std::string secid, std::string end, std::uint32_t limit, std::uint32_t klt) const;
    // The candidates in turn (the remembered secid first) until one has rows; an error ends the
    // fallback at once.
    kx_datahub::rt::Task<kx_datahub::HubResult<SecidKlines>>
    fetch_klines_with_fallback(kx_model::SymbolId symbol, std::string end, std::uint32_t limit,
                               std::uint32_t klt) const;

    // ---- contract ----
    std::string_view id() const override { return kProviderId; }
    kx_datahub::ProviderCapabilities capabilities() const override;
    kx_datahub::ProviderTraits traits() const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> connection_latency() override;
    std::string_view cache_id() const override { return kline_api_.cache_id; }
    std::shared_ptr<kx_datahub::TokenBucketLimiter> rate_limiter() const override {
        return kline_api_.limiter;
    }
    std::optional<std::int64_t> candle_close_time(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                  std::int64_t open) const override;
    kx_datahub::HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const override;
    bool verified_daily_link(const kx_model::SymbolId& symbol, std::int64_t earlier,
                             std::int64_t later) const override {
        return daily_links_->contains(symbol, earlier, later);
    }
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    fetch_observed_bars(kx_datahub::BarRequest request) override;
    kx_datahub::HubResult<void> validate_timeframe(kx_model::Timeframe tf) const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>>
    fetch_quote_snapshots(std::vector<kx_model::SymbolId> symbols) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::SubHandle>>
    subscribe(kx_model::SymbolId symbol, kx_model::Timeframe tf, kx_datahub::EventSender sender) override;

private:
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search(std::string query, std::optional<kx_model::Market> market) const;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    observed_bars(kx_datahub::BarRequest request) const;

    UserMarketApi kline_api_;
    UserMarketApi quote_api_;
    UserMarketApi search_api_;
    EastmoneyUsOptions options_;
    std::shared_ptr<const kx_datahub::Clock> clock_;
    std::shared_ptr<const std::vector<kx_model::SymbolInfo>> seed_;
    std::shared_ptr<RememberedSecids> remembered_;
    std::shared_ptr<eastmoney::DailyLinkCache> daily_links_;
};

} // namespace kx_adapters::eastmoney_us
