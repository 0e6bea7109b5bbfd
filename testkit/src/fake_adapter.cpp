/*
 * Stands in for a market data provider whose answers, errors and timing a test scripts in advance.
 * Setters store the script under mu_; the coroutines copy or pop what they need under that lock
 * and let go of it before they wait. Bar and history fetches go through admit(), which records the
 * request and then passes the gate, the delay and the rate limiter. Live data runs through
 * subscribe(), which starts run_feed() for the scripted events, while push() and end_feeds() reach
 * the open feeds from outside. Traits are published through an atomic pointer and can be read
 * without the lock.
 */
#include "testkit/fake_adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace testkit {
namespace dh = kx_datahub;

// Copies the current traits, lets change edit the copy and publishes it with a release store.
// Readers load the pointer without mu_, so a published object is not edited again, and old copies
// stay in traits_copies_ because a reader may still be using one.
template <class F>
void FakeAdapter::change_traits(F change) {
    std::lock_guard lock(mu_);
    const dh::ProviderTraits* now = traits_.load(std::memory_order_relaxed);
    auto next = std::make_unique<dh::ProviderTraits>(now ? *now : dh::ProviderTraits{});
    change(*next);
    traits_.store(next.get(), std::memory_order_release);
    traits_copies_.push_back(std::move(next));
}

FakeAdapter::FakeAdapter(std::string id, std::shared_ptr<const dh::Clock> clock)
    : id_(std::move(id)), clock_(std::move(clock)) {
    caps_.id = id_;
    caps_.display_name = "Fake " + id_;
    caps_.max_bars_per_request = 500;
    caps_.rate_limit_capacity = 10;
    caps_.rate_limit_refill_per_sec = 5;
    cache_id_ = id_;
    // The default traits, published for the readers.
    change_traits([](dh::ProviderTraits&) {});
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
// Replaces the queue. fetch_bars() and history_observation() draw from the same one, one error per
// call, and answer normally again once it is empty.
void FakeAdapter::fail_fetches(std::vector<dh::DataHubError> errors) {
    std::lock_guard lock(mu_);
    fetch_errors_.assign(errors.begin(), errors.end());
}
void FakeAdapter::set_search_results(std::vector<kx_model::SymbolInfo> results) {
    std::lock_guard lock(mu_);
    search_results_ = std::move(results);
}
// Unlike the queued fetch errors, this one stays and fails each search until it is cleared with
// nullopt.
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
// From here on a call that goes through hold() needs a permit. open_gate(n) does not clear gated_;
// it lets n calls pass, whether they are already waiting or come later, and the next one waits
// again.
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

// Builds a new adapter from the same id and clock and carries over the fields listed here. Queued
// errors, traits, actions and the fetch delay are not copied.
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

// Without a check any timeframe passes. The check runs with mu_ held, so it must not call a method
// of this adapter that locks mu_.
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
            // An empty query matches everything. Otherwise the text must occur in the code or the
            // display name, with upper and lower case kept apart.
            bool matches = query.empty() || s.id.code().find(query) != std::string::npos ||
                           s.display_name.find(query) != std::string::npos;
            if (matches && (!market || s.id.market() == *market)) {
                out.push_back(s);
            }
        }
    }
    co_return out;
}

// Waits at the gate, then for the delay. Both settings are read once at the start, so closing the
// gate or changing the delay does not affect a call already past that point.
dh::rt::Task<void> FakeAdapter::hold() {
    bool gated = false;
    dh::Duration delay{0};
    {
        std::lock_guard lock(mu_);
        gated = gated_;
        delay = fetch_delay_;
    }
    if (gated) {
        auto op = gate_->acquire(1);
        auto permit = co_await std::move(op);
        // Forgetting the permit uses it up. If it went back to the gate on destruction, one permit
        // would let any number of calls through.
        permit.forget();
    }
    if (delay.count() > 0) {
        auto op = clock_->sleep_for(delay);
        co_await std::move(op);
    }
}

std::vector<kx_model::Bar> FakeAdapter::bars_in(const dh::BarRequest& request) const {
    std::vector<kx_model::Bar> out;
    {
        std::lock_guard lock(mu_);
        for (const auto& b : bars_) {
            // Both ends are inclusive, and an absent end is open.
            if ((!request.from_ms || b.time >= *request.from_ms) &&
                (!request.to_ms || b.time <= *request.to_ms)) {
                out.push_back(b);
            }
        }
    }
    // With a start the earliest bars are kept, without one the latest: bars at 1 to 5 and a limit
    // of 2 give 1 and 2 when from_ms is 1, but 4 and 5 when it is absent. A limit of 0 means no
    // cap. This relies on bars_ being set in time order.
    if (request.limit > 0 && out.size() > request.limit) {
        if (request.from_ms) {
            out.resize(request.limit);
        } else {
            out.erase(out.begin(), out.end() - request.limit);
        }
    }
    return out;
}

// Counts and records the request before any waiting, so a test can see a fetch that is still held
// at the gate. History requests are also kept in a list with their priority.
dh::rt::Task<void> FakeAdapter::admit(const dh::BarRequest& request, bool history) {
    ++fetches_;
    last_priority_ = dh::http_priority();
    {
        std::lock_guard lock(mu_);
        last_request_ = request;
        if (history) {
            history_requests_.emplace_back(request, dh::http_priority());
        }
    }
    auto passed = pass_gate_and_limiter();
    co_await std::move(passed);
}

// Takes the limiter token after the gate, so a held call does not use up rate limit while it
// waits.
dh::rt::Task<void> FakeAdapter::pass_gate_and_limiter() {
    {
        auto held = hold();
        co_await std::move(held);
    }
    if (auto l = rate_limiter()) {
        auto op = l->acquire(dh::http_priority());
        co_await std::move(op);
    }
}

std::optional<dh::DataHubError> FakeAdapter::take_fetch_error() {
    std::lock_guard lock(mu_);
    if (fetch_errors_.empty()) {
        return std::nullopt;
    }
    auto e = std::move(fetch_errors_.front());
    fetch_errors_.pop_front();
    return e;
}

dh::rt::Task<dh::HubResult<std::vector<kx_model::Bar>>> FakeAdapter::fetch_bars(dh::BarRequest request) {
    {
        auto op = admit(request, false);
        co_await std::move(op);
    }
    // Errors and bars are read after the wait, so a test can change them while the fetch is held.
    if (auto e = take_fetch_error()) {
        co_return dh::hub_error(std::move(*e));
    }
    co_return bars_in(request);
}

dh::rt::Task<dh::HubResult<dh::ObservedHistory>> FakeAdapter::history_observation(dh::BarRequest request) {
    {
        auto op = admit(request, true);
        co_await std::move(op);
    }
    {
        // A scripted answer wins over a queued fetch error, which stays queued for a later call.
        std::lock_guard lock(mu_);
        if (!history_answers_.empty()) {
            auto answer = std::move(history_answers_.front());
            history_answers_.pop_front();
            co_return answer;
        }
    }
    if (auto e = take_fetch_error()) {
        co_return dh::hub_error(std::move(*e));
    }
    dh::ObservedHistory out;
    out.bars = bars_in(request);
    for (const auto& b : out.bars) {
        // Ends up as the newest bar time whatever the order: 10, 30, 20 gives 30. With no bars it
        // stays empty.
        out.observed_through = std::max(out.observed_through.value_or(b.time), b.time);
    }
    co_return out;
}

dh::rt::Task<dh::HubResult<std::vector<kx_model::CorporateAction>>>
FakeAdapter::fetch_corporate_actions(kx_model::SymbolId) {
    ++action_fetches_;
    last_action_priority_ = dh::http_priority();
    {
        // Uses hold() alone, so corporate actions wait at the gate but take no token from the
        // limiter.
        auto held = hold();
        co_await std::move(held);
    }
    std::lock_guard lock(mu_);
    if (!action_errors_.empty()) {
        auto e = std::move(action_errors_.front());
        action_errors_.pop_front();
        co_return dh::hub_error(std::move(e));
    }
    co_return actions_;
}

void FakeAdapter::script_history(std::vector<dh::HubResult<dh::ObservedHistory>> answers) {
    std::lock_guard lock(mu_);
    history_answers_.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}
void FakeAdapter::set_actions(std::vector<kx_model::CorporateAction> actions) {
    std::lock_guard lock(mu_);
    actions_ = std::move(actions);
}
void FakeAdapter::fail_actions(std::vector<dh::DataHubError> errors) {
    std::lock_guard lock(mu_);
    action_errors_.assign(errors.begin(), errors.end());
}
void FakeAdapter::set_sessions(std::optional<dh::SessionCalendar> sessions) {
    std::lock_guard lock(mu_);
    sessions_ = std::move(sessions);
}
void FakeAdapter::set_close_time(
    std::function<std::optional<std::int64_t>(kx_model::Timeframe, std::int64_t)> close) {
    std::lock_guard lock(mu_);
    close_time_ = std::move(close);
    // Mirrors whether a callback is set, so candle_close_time() can answer nullopt without taking
    // mu_.
    scripted_close_time_.store(static_cast<bool>(close_time_), std::memory_order_release);
}
// Links are directed: adding (1, 2) does not make verified_daily_link() true for (2, 1).
void FakeAdapter::add_verified_daily_link(std::int64_t first, std::int64_t second) {
    std::lock_guard lock(mu_);
    daily_links_.emplace(first, second);
}
void FakeAdapter::set_traits(dh::ProviderTraits traits) {
    change_traits([&](dh::ProviderTraits& t) { t = traits; });
}
void FakeAdapter::set_uses_daily_reference(bool uses) {
    change_traits([&](dh::ProviderTraits& t) { t.uses_daily_reference = uses; });
}
void FakeAdapter::set_daily_reference(std::shared_ptr<const dh::DailyReference> reference) {
    std::lock_guard lock(mu_);
    reference_ = std::move(reference);
}
void FakeAdapter::set_price_basis(std::shared_ptr<dh::ProviderAdapter> delegate) {
    std::lock_guard lock(mu_);
    basis_ = std::move(delegate);
}

void FakeAdapter::set_initial_chart_limit(
    std::function<std::uint32_t(kx_model::Timeframe, std::uint32_t)> limit) {
    std::lock_guard lock(mu_);
    initial_limit_ = std::move(limit);
}
void FakeAdapter::set_verifies_minute_volume(bool verifies) {
    change_traits([&](dh::ProviderTraits& t) { t.verifies_minute_volume = verifies; });
}
void FakeAdapter::set_extended_volume_incomplete(bool incomplete) {
    change_traits([&](dh::ProviderTraits& t) { t.extended_volume_incomplete = incomplete; });
}
std::uint32_t FakeAdapter::initial_chart_limit(kx_model::Timeframe tf, std::uint32_t limit) const {
    std::lock_guard lock(mu_);
    return initial_limit_ ? initial_limit_(tf, limit) : limit;
}

std::vector<std::pair<dh::BarRequest, dh::RequestPriority>> FakeAdapter::history_requests() const {
    std::lock_guard lock(mu_);
    return history_requests_;
}
int FakeAdapter::history_count() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(history_requests_.size());
}

std::optional<dh::SessionCalendar> FakeAdapter::observed_sessions(const kx_model::SymbolId&, std::int64_t,
                                                                  std::int64_t) const {
    ++session_queries_;
    std::lock_guard lock(mu_);
    return sessions_;
}
std::optional<std::int64_t> FakeAdapter::candle_close_time(const kx_model::SymbolId&, kx_model::Timeframe tf,
                                                           std::int64_t open_time) const {
    if (!scripted_close_time_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    std::lock_guard lock(mu_);
    return close_time_ ? close_time_(tf, open_time) : std::nullopt;
}
bool FakeAdapter::verified_daily_link(const kx_model::SymbolId&, std::int64_t first,
                                      std::int64_t second) const {
    std::lock_guard lock(mu_);
    return daily_links_.contains({first, second});
}
dh::ProviderTraits FakeAdapter::traits() const {
    // Works on a copy of the published traits; the pointer stays valid without the lock because
    // change_traits() keeps the old objects.
    dh::ProviderTraits t = *traits_.load(std::memory_order_acquire);
    t.catalog_mode = catalog_mode();
    t.accepts_empty_catalog = accepts_empty_catalog();
    t.includes_overnight_bars = includes_overnight_bars();
    return t;
}
dh::CatalogMode FakeAdapter::catalog_mode() const {
    return traits_.load(std::memory_order_acquire)->catalog_mode;
}
bool FakeAdapter::accepts_empty_catalog() const {
    return traits_.load(std::memory_order_acquire)->accepts_empty_catalog;
}
bool FakeAdapter::includes_overnight_bars() const {
    return traits_.load(std::memory_order_acquire)->includes_overnight_bars;
}
std::shared_ptr<const dh::DailyReference> FakeAdapter::daily_reference(const kx_model::SymbolId&) const {
    std::lock_guard lock(mu_);
    return reference_;
}
void FakeAdapter::set_history_boundary(std::optional<std::string_view> boundary) {
    std::lock_guard lock(mu_);
    boundary_ = boundary;
}
std::optional<std::string_view> FakeAdapter::history_boundary(const kx_model::SymbolId& symbol,
                                                              kx_model::Timeframe tf,
                                                              std::int64_t before) const {
    {
        std::lock_guard lock(mu_);
        if (boundary_)
            return *boundary_;
    }
    return ProviderAdapter::history_boundary(symbol, tf, before);
}
std::shared_ptr<dh::ProviderAdapter> FakeAdapter::price_basis(kx_model::AdjustmentMode mode) const {
    ++basis_queries_;
    std::lock_guard lock(mu_);
    return mode == kx_model::AdjustmentMode::None ? nullptr : basis_;
}

// Offers the event to the feeds still open and returns how many took it. try_send() does not wait,
// so a feed that cannot take the event now misses it and is not counted.
int FakeAdapter::push(const kx_model::InternalMarketEvent& event) {
    std::vector<std::shared_ptr<Feed>> open;
    {
        std::lock_guard lock(mu_);
        std::erase_if(open_feeds_, [](const auto& f) { return f.expired(); });
        for (const auto& f : open_feeds_) {
            // The strong references gathered here keep the feeds alive after mu_ is released.
            // Sending then takes just the feed's own lock, so mu_ and a feed's lock are not held
            // together.
            if (auto feed = f.lock()) {
                open.push_back(std::move(feed));
            }
        }
    }
    int taken = 0;
    for (const auto& feed : open) {
        std::lock_guard lock(feed->mu);
        if (feed->sender && feed->sender->try_send(event) == dh::rt::TrySend::Sent) {
            ++taken;
        }
    }
    return taken;
}
// Drops the sender held in each live feed. run_feed() checks for it before its next event and
// leaves if it is gone; a feed past its events keeps waiting for its stop signal.
void FakeAdapter::end_feeds() {
    std::vector<std::weak_ptr<Feed>> feeds;
    {
        std::lock_guard lock(mu_);
        feeds = open_feeds_;
    }
    for (const auto& f : feeds) {
        if (auto feed = f.lock()) {
            std::lock_guard lock(feed->mu);
            feed->sender.reset();
        }
    }
}
void FakeAdapter::hold_subscribes() {
    std::lock_guard lock(mu_);
    subscribes_held_ = true;
}
void FakeAdapter::release_subscribes(std::size_t n) {
    subscribe_gate_->add_permits(n);
}
void FakeAdapter::fail_subscribes(std::vector<dh::DataHubError> errors) {
    std::lock_guard lock(mu_);
    subscribe_errors_.assign(errors.begin(), errors.end());
}
void FakeAdapter::set_subscription_base(
    std::function<kx_model::Timeframe(kx_model::Timeframe, kx_model::Timeframe)> pick) {
    std::lock_guard lock(mu_);
    base_pick_ = std::move(pick);
}
void FakeAdapter::set_provides_tickers(bool provides) {
    change_traits([&](dh::ProviderTraits& t) { t.provides_tickers = provides; });
}
void FakeAdapter::script_observed(std::vector<dh::HubResult<dh::ObservedBars>> answers) {
    std::lock_guard lock(mu_);
    observed_answers_.assign(std::make_move_iterator(answers.begin()),
                             std::make_move_iterator(answers.end()));
}
// The test's pick sees both the requested and the fallback timeframe. Without one, the fallback is
// ignored and the two-argument overload decides.
kx_model::Timeframe FakeAdapter::subscription_base(const kx_model::SymbolId& symbol,
                                                   kx_model::Timeframe requested,
                                                   kx_model::Timeframe fallback) const {
    {
        std::lock_guard lock(mu_);
        if (base_pick_) {
            return base_pick_(requested, fallback);
        }
    }
    return subscription_base(symbol, requested);
}
dh::rt::Task<dh::HubResult<dh::ObservedBars>> FakeAdapter::fetch_observed_bars(dh::BarRequest request) {
    // Scripted answers return at once, past the gate and the limiter. Once they run out, the base
    // class handles the request.
    ++observed_;
    {
        std::lock_guard lock(mu_);
        if (!observed_answers_.empty()) {
            auto answer = std::move(observed_answers_.front());
            observed_answers_.pop_front();
            co_return answer;
        }
    }
    auto op = ProviderAdapter::fetch_observed_bars(std::move(request));
    co_return co_await std::move(op);
}

namespace {
// Counts a running feed for as long as its frame lives, on each way out. The counter is shared
// because a detached feed can outlive the adapter.
struct FeedCount {
    std::shared_ptr<std::atomic<int>> n;
    explicit FeedCount(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) { ++*n; }
    ~FeedCount() { --*n; }
};

// Sends the scripted events in order, then keeps the feed open for push() until the stop signal.
// It holds the lasting strong reference to the Feed, so the weak entry in open_feeds_ expires once
// this coroutine has ended.
template <class Feed>
dh::rt::Task<void>
run_feed(std::vector<kx_model::InternalMarketEvent> events, std::shared_ptr<Feed> feed,
         std::shared_ptr<dh::FeedActivity> activity, dh::rt::OneShotReceiver<dh::rt::Unit> stop,
         std::shared_ptr<std::atomic<int>> active, std::shared_ptr<std::atomic<int>> stops) {
    FeedCount counted(std::move(active));
    for (auto& e : events) {
        std::optional<dh::EventSender> sender;
        {
            std::lock_guard lock(feed->mu);
            // Copied so that the lock is released before send(), which may suspend. end_feeds()
            // can then clear the feed's sender without waiting for it.
            sender = feed->sender;
        }
        if (!sender) {
            co_return;
        }
        auto op = sender->send(std::move(e));
        if (!co_await std::move(op)) {
            co_return;
        }
        activity->transport_received();
    }
    auto op = stop.recv();
    // Counted when a stop value arrives; a feed that ended early, through end_feeds() or a failed
    // send, does not get here.
    if (co_await std::move(op)) {
        ++*stops;
    }
    std::lock_guard lock(feed->mu);
    feed->sender.reset();
}
} // namespace

// Passes through a fixed order: the subscribe gate, then a queued error, then the timeframe check,
// and just then a feed is opened. The event list is copied, so a later set_events() reaches new
// subscriptions alone.
dh::rt::Task<dh::HubResult<dh::SubHandle>> FakeAdapter::subscribe(kx_model::SymbolId, kx_model::Timeframe tf,
                                                                  dh::EventSender sender) {
    ++subscribes_;
    bool held = false;
    {
        std::lock_guard lock(mu_);
        held = subscribes_held_;
    }
    if (held) {
        ++waiting_subscribes_;
        auto op = subscribe_gate_->acquire(1);
        auto permit = co_await std::move(op);
        permit.forget();
        --waiting_subscribes_;
    }
    {
        std::lock_guard lock(mu_);
        if (!subscribe_errors_.empty()) {
            auto e = std::move(subscribe_errors_.front());
            subscribe_errors_.pop_front();
            co_return dh::hub_error(std::move(e));
        }
    }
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
    auto feed = std::make_shared<Feed>();
    feed->sender.emplace(std::move(sender));
    {
        std::lock_guard lock(mu_);
        // Registered before run_feed() starts, so push() works from here on and its event may
        // arrive ahead of the scripted ones.
        open_feeds_.push_back(feed);
    }
    dh::rt::Executor ex = co_await boost::asio::this_coro::executor;
    dh::rt::spawn_detached(
        ex, run_feed(std::move(events), std::move(feed), handle.activity(), std::move(rx), feeds_, stops_));
    co_return std::move(handle);
}

void FakeAdapter::set_drawing_basis_history(
    dh::HubResult<std::optional<kx_model::DrawingBasisHistory>> answer) {
    std::lock_guard lock(mu_);
    drawing_basis_ = std::move(answer);
}

dh::rt::Task<dh::HubResult<std::optional<kx_model::DrawingBasisHistory>>>
FakeAdapter::drawing_basis_history(kx_model::SymbolId) {
    ++drawing_basis_fetches_;
    {
        auto held = hold();
        co_await std::move(held);
    }
    // Read after the wait, so an answer set while the call was held is the one returned. It is not
    // used up; later calls get it too.
    auto answer = [this] {
        std::lock_guard lock(mu_);
        return drawing_basis_;
    }();
    co_return answer;
}

} // namespace testkit
