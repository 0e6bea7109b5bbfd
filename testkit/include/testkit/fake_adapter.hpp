#pragma once

// A scripted provider adapter for tests: it answers from scripted bars, search results and
// events, counts every call, can hold calls at a gate or delay them on its clock, and fails
// on demand. Only the required operations are its own; everything else is the contract's
// default unless a knob below says otherwise.

#include "kx_datahub/clock.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/semaphore.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class FakeAdapter : public kx_datahub::ProviderAdapter {
public:
    explicit FakeAdapter(std::string id = "fake",
                         std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());

    // --- scripting ---------------------------------------------------------------------
    void set_capabilities(kx_datahub::ProviderCapabilities caps);
    void set_cache_id(std::string cache_id);
    // The bars fetch_bars answers from (filtered by the request's range and limit).
    void set_bars(std::vector<kx_model::Bar> bars);
    // The next fetch_bars calls fail with these errors, in order.
    void fail_fetches(std::vector<kx_datahub::DataHubError> errors);
    void set_search_results(std::vector<kx_model::SymbolInfo> results);
    void fail_searches(std::optional<kx_datahub::DataHubError> error);
    // Events every live feed pushes before it waits for its stop.
    void set_events(std::vector<kx_model::InternalMarketEvent> events);
    // Every fetch sleeps this long on the adapter's clock first.
    void set_fetch_delay(kx_datahub::Duration delay);
    // With a gate, every fetch waits for a permit of it; open_gate(n) lets n through.
    void close_gate();
    void open_gate(std::size_t n);
    void set_timeframe_check(std::function<kx_datahub::HubResult<void>(kx_model::Timeframe)> check);
    // The adapter's own limiter (none: the hub's limiter applies).
    void set_rate_limiter(std::shared_ptr<kx_datahub::TokenBucketLimiter> limiter);

    // --- what happened ------------------------------------------------------------------
    int fetch_count() const { return fetches_.load(); }
    int search_count() const { return searches_.load(); }
    int subscribe_count() const { return subscribes_.load(); }
    int active_feeds() const { return active_feeds_.load(); }
    int feed_stops() const { return feed_stops_.load(); }
    std::optional<kx_datahub::BarRequest> last_request() const;
    // The priority the last fetch ran at.
    kx_datahub::RequestPriority last_priority() const { return last_priority_.load(); }

    // --- the contract -------------------------------------------------------------------
    std::string_view id() const override { return id_; }
    kx_datahub::ProviderCapabilities capabilities() const override;
    std::string_view cache_id() const override;
    std::shared_ptr<kx_datahub::TokenBucketLimiter> rate_limiter() const override;
    kx_datahub::HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const override;
    kx_datahub::HubResult<void> validate_timeframe(kx_model::Timeframe tf) const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::SubHandle>>
    subscribe(kx_model::SymbolId symbol, kx_model::Timeframe tf, kx_datahub::EventSender sender) override;

    std::optional<std::string> configured_api_key;
    std::optional<std::string> configured_endpoint;

private:
    std::string id_;
    std::shared_ptr<const kx_datahub::Clock> clock_;
    mutable std::mutex mu_;
    kx_datahub::ProviderCapabilities caps_;
    std::string cache_id_;
    std::vector<kx_model::Bar> bars_;
    std::deque<kx_datahub::DataHubError> fetch_errors_;
    std::vector<kx_model::SymbolInfo> search_results_;
    std::optional<kx_datahub::DataHubError> search_error_;
    std::vector<kx_model::InternalMarketEvent> events_;
    kx_datahub::Duration fetch_delay_{0};
    bool gated_ = false;
    std::shared_ptr<kx_datahub::rt::Semaphore> gate_ = std::make_shared<kx_datahub::rt::Semaphore>(0);
    std::function<kx_datahub::HubResult<void>(kx_model::Timeframe)> timeframe_check_;
    std::shared_ptr<kx_datahub::TokenBucketLimiter> limiter_;
    std::optional<kx_datahub::BarRequest> last_request_;
    std::atomic<int> fetches_{0};
    std::atomic<int> searches_{0};
    std::atomic<int> subscribes_{0};
    std::shared_ptr<std::atomic<int>> feeds_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& active_feeds_ = *feeds_;
    std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& feed_stops_ = *stops_;
    std::atomic<kx_datahub::RequestPriority> last_priority_{kx_datahub::RequestPriority::Foreground};
};

} // namespace testkit
