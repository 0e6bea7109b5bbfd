#include "testkit/fake_adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace testkit {
namespace dh = kx_datahub;

FakeAdapter::FakeAdapter(std::string id, std::shared_ptr<const dh::Clock> clock)
    : id_(std::move(id)), clock_(std::move(clock)) {
    caps_.id = id_;
    caps_.display_name = "Fake " + id_;
    caps_.max_bars_per_request = 500;
    caps_.rate_limit_capacity = 10;
    caps_.rate_limit_refill_per_sec = 5;
    cache_id_ = id_;
}

void FakeAdapter::set_capabilities(dh::ProviderCapabilities caps) {
    std::lock_guard lock(mu_);
    caps_ = std::move(caps);
}
void FakeAdapter::set_cache_id(std::string cache_id) {
    std::lock_guard lock(mu_);
    cache_id_ = std::move(cache_id);
}
void FakeAdapter::set_bars(std::vector<kx_model::Bar> bars) {
    std::lock_guard lock(mu_);
    bars_ = std::move(bars);
}
void FakeAdapter::fail_fetches(std::vector<dh::DataHubError> errors) {
    std::lock_guard lock(mu_);
    fetch_errors_.assign(errors.begin(), errors.end());
}
void FakeAdapter::set_search_results(std::vector<kx_model::SymbolInfo> results) {
    std::lock_guard lock(mu_);
    search_results_ = std::move(results);
}
void FakeAdapter::fail_searches(std::optional<dh::DataHubError> error) {
    std::lock_guard lock(mu_);
    search_error_ = std::move(error);
}
void FakeAdapter::set_events(std::vector<kx_model::InternalMarketEvent> events) {
    std::lock_guard lock(mu_);
    events_ = std::move(events);
}
void FakeAdapter::set_fetch_delay(dh::Duration delay) {
    std::lock_guard lock(mu_);
    fetch_delay_ = delay;
}
void FakeAdapter::close_gate() {
    std::lock_guard lock(mu_);
    gated_ = true;
}
void FakeAdapter::open_gate(std::size_t n) {
    gate_->add_permits(n);
}
void FakeAdapter::set_timeframe_check(std::function<dh::HubResult<void>(kx_model::Timeframe)> check) {
    std::lock_guard lock(mu_);
    timeframe_check_ = std::move(check);
}
void FakeAdapter::set_rate_limiter(std::shared_ptr<dh::TokenBucketLimiter> limiter) {
    std::lock_guard lock(mu_);
    limiter_ = std::move(limiter);
}

std::optional<dh::BarRequest> FakeAdapter::last_request() const {
    std::lock_guard lock(mu_);
    return last_request_;
}

dh::ProviderCapabilities FakeAdapter::capabilities() const {
    std::lock_guard lock(mu_);
    return caps_;
}

std::string_view FakeAdapter::cache_id() const {
    std::lock_guard lock(mu_);
    return cache_id_;
}

std::shared_ptr<dh::TokenBucketLimiter> FakeAdapter::rate_limiter() const {
    std::lock_guard lock(mu_);
    return limiter_;
}

dh::HubResult<std::shared_ptr<dh::ProviderAdapter>>
FakeAdapter::with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const {
    auto copy = std::make_shared<FakeAdapter>(id_, clock_);
    {
        std::lock_guard lock(mu_);
        copy->caps_ = caps_;
        copy->cache_id_ = cache_id_;
        copy->bars_ = bars_;
        copy->search_results_ = search_results_;
        copy->events_ = events_;
        copy->timeframe_check_ = timeframe_check_;
        copy->limiter_ = limiter_;
    }
    copy->configured_api_key = std::move(api_key);
    copy->configured_endpoint = std::move(endpoint);
    return std::shared_ptr<dh::ProviderAdapter>(std::move(copy));
}

dh::HubResult<void> FakeAdapter::validate_timeframe(kx_model::Timeframe tf) const {
    std::lock_guard lock(mu_);
    return timeframe_check_ ? timeframe_check_(tf) : dh::HubResult<void>();
}

dh::rt::Task<dh::HubResult<std::vector<kx_model::SymbolInfo>>>
FakeAdapter::search_symbols(std::string query, std::optional<kx_model::Market> market) {
    ++searches_;
    std::vector<kx_model::SymbolInfo> out;
    {
        std::lock_guard lock(mu_);
        if (search_error_) {
            co_return dh::hub_error(*search_error_);
        }
        for (const auto& s : search_results_) {
            bool matches = query.empty() || s.id.code().find(query) != std::string::npos ||
                           s.display_name.find(query) != std::string::npos;
            if (matches && (!market || s.id.market() == *market)) {
                out.push_back(s);
            }
        }
    }
    co_return out;
}

dh::rt::Task<dh::HubResult<std::vector<kx_model::Bar>>> FakeAdapter::fetch_bars(dh::BarRequest request) {
    ++fetches_;
    last_priority_ = dh::http_priority();
    bool gated = false;
    dh::Duration delay{0};
    {
        std::lock_guard lock(mu_);
        last_request_ = request;
        gated = gated_;
        delay = fetch_delay_;
    }
    if (gated) {
        auto op = gate_->acquire(1);
        auto permit = co_await std::move(op);
        permit.forget();
    }
    if (delay.count() > 0) {
        auto op = clock_->sleep_for(delay);
        co_await std::move(op);
    }
    if (auto l = rate_limiter()) {
        auto op = l->acquire(dh::http_priority());
        co_await std::move(op);
    }
    std::vector<kx_model::Bar> out;
    {
        std::lock_guard lock(mu_);
        if (!fetch_errors_.empty()) {
            auto e = std::move(fetch_errors_.front());
            fetch_errors_.pop_front();
            co_return dh::hub_error(std::move(e));
        }
        for (const auto& b : bars_) {
            if ((!request.from_ms || b.time >= *request.from_ms) &&
                (!request.to_ms || b.time <= *request.to_ms)) {
                out.push_back(b);
            }
        }
    }
    if (request.limit > 0 && out.size() > request.limit) {
        if (request.from_ms) {
            out.resize(request.limit);
        } else {
            out.erase(out.begin(), out.end() - request.limit);
        }
    }
    co_return out;
}

namespace {
struct FeedCount {
    std::shared_ptr<std::atomic<int>> n;
    explicit FeedCount(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) { ++*n; }
    ~FeedCount() { --*n; }
};

dh::rt::Task<void> run_feed(std::vector<kx_model::InternalMarketEvent> events, dh::EventSender sender,
                            std::shared_ptr<dh::FeedActivity> activity,
                            dh::rt::OneShotReceiver<dh::rt::Unit> stop,
                            std::shared_ptr<std::atomic<int>> active,
                            std::shared_ptr<std::atomic<int>> stops) {
    FeedCount counted(std::move(active));
    for (auto& e : events) {
        auto op = sender.send(std::move(e));
        if (!co_await std::move(op)) {
            co_return;
        }
        activity->transport_received();
    }
    auto op = stop.recv();
    if (co_await std::move(op)) {
        ++*stops;
    }
}
} // namespace

dh::rt::Task<dh::HubResult<dh::SubHandle>> FakeAdapter::subscribe(kx_model::SymbolId, kx_model::Timeframe tf,
                                                                  dh::EventSender sender) {
    ++subscribes_;
    if (auto ok = validate_timeframe(tf); !ok) {
        co_return dh::hub_error(ok.error());
    }
    auto [tx, rx] = dh::rt::oneshot<dh::rt::Unit>();
    dh::SubHandle handle(std::move(tx), clock_);
    std::vector<kx_model::InternalMarketEvent> events;
    {
        std::lock_guard lock(mu_);
        events = events_;
    }
    dh::rt::Executor ex = co_await boost::asio::this_coro::executor;
    dh::rt::spawn_detached(
        ex, run_feed(std::move(events), std::move(sender), handle.activity(), std::move(rx), feeds_, stops_));
    co_return std::move(handle);
}

} // namespace testkit
