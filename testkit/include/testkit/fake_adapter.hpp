#pragma once

// A scripted provider adapter for tests: it answers from scripted bars, search results and
// events, counts every call, can hold calls at a gate or delay them on its clock, and fails
// on demand. Only the required operations are its own; everything else is the contract's
// default unless a knob below says otherwise.

#include "kx_datahub/clock.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/oneshot.hpp"
#include "kx_datahub/rt/semaphore.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

    // --- history, reference data and sessions -------------------------------------------
    // Answers history_observation gives, one per call in order; once they are used up it
    // answers from the scripted bars, with the newest bar time as the observed time. The gate
    // and the delay apply as to fetch_bars.
    void script_history(std::vector<kx_datahub::HubResult<kx_datahub::ObservedHistory>> answers);
    // What fetch_corporate_actions answers; the next calls fail with the scripted errors first.
    // The gate applies.
    void set_actions(std::vector<kx_model::CorporateAction> actions);
    void fail_actions(std::vector<kx_datahub::DataHubError> errors);
    // The calendar observed_sessions gives for any range (none: the contract's default).
    void set_sessions(std::optional<kx_datahub::SessionCalendar> sessions);
    // Candle close times by (timeframe, open time); none defers to the contract's default.
    void set_close_time(std::function<std::optional<std::int64_t>(kx_model::Timeframe, std::int64_t)> close);
    // Pairs of daily open times the adapter itself knows to follow each other.
    void add_verified_daily_link(std::int64_t first, std::int64_t second);
    // The constant facts traits() answers; the setters below change one fact each.
    void set_traits(kx_datahub::ProviderTraits traits);
    void set_uses_daily_reference(bool uses);
    void set_daily_reference(std::shared_ptr<const kx_datahub::DailyReference> reference);
    // The delegate price_basis names for every mode but NONE.
    void set_price_basis(std::shared_ptr<kx_datahub::ProviderAdapter> delegate);
    // The first-load bar count for a requested count (none: the contract's default).
    void set_initial_chart_limit(std::function<std::uint32_t(kx_model::Timeframe, std::uint32_t)> limit);
    // Whether one-minute volumes are checked against the five-minute bars.
    void set_verifies_minute_volume(bool verifies);
    void set_extended_volume_incomplete(bool incomplete);
    // What history_boundary answers for every request (none: the contract's default). The
    // text must live as long as the adapter, a literal or one of the contract's constants.
    void set_history_boundary(std::optional<std::string_view> boundary);

    // --- live feeds -----------------------------------------------------------------------
    // Queues the event on every open feed without waiting; the number of feeds that took it.
    int push(const kx_model::InternalMarketEvent& event);
    // Closes every open feed's queue from the adapter's side, as a feed that ends by itself.
    void end_feeds();
    // While held, subscribe waits before it answers; release_subscribes(n) lets n through.
    void hold_subscribes();
    void release_subscribes(std::size_t n);
    // The next subscribe calls fail with these errors, in order.
    void fail_subscribes(std::vector<kx_datahub::DataHubError> errors);
    // How subscription_base picks the base from (requested, fallback); none: the requested one.
    void
    set_subscription_base(std::function<kx_model::Timeframe(kx_model::Timeframe, kx_model::Timeframe)> pick);
    void set_provides_tickers(bool provides);
    // Answers fetch_observed_bars gives, one per call in order; once used up it answers from the
    // scripted bars like fetch_bars.
    void script_observed(std::vector<kx_datahub::HubResult<kx_datahub::ObservedBars>> answers);
    int observed_count() const { return observed_.load(); }
    int waiting_subscribes() const { return waiting_subscribes_.load(); }

    // --- quotes and ticker streams ----------------------------------------------------------
    // Answers fetch_quote_snapshots gives, one per call in order (quotes or an error); once they
    // are used up, each call answers the quotes of the book for the symbols it asks. The gate,
    // the delay and the own limiter apply as to fetch_bars.
    void
    script_quote_batches(std::vector<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>> answers);
    void set_quote_book(std::vector<kx_model::QuoteSnapshot> quotes);
    // Every fetch_quote_snapshots call: the symbols asked and the priority it ran at.
    std::vector<std::pair<std::vector<kx_model::SymbolId>, kx_datahub::RequestPriority>>
    quote_requests() const;
    // subscribe_tickers declines its calls with these numbers (0 for the first call).
    void decline_ticker_calls(std::set<int> calls);
    // Every batch subscribe_tickers was offered, accepted or not, in order.
    std::vector<std::vector<kx_model::SymbolId>> ticker_batches() const;
    // Queues the quote, without waiting, on every open ticker stream whose batch holds its
    // symbol; the number of streams that took it.
    int push_quote(const kx_model::QuoteSnapshot& quote);
    // Ticker streams whose handle is still held.
    int open_ticker_streams() const;

    // --- what happened ------------------------------------------------------------------
    int fetch_count() const { return fetches_.load(); }
    int search_count() const { return searches_.load(); }
    int subscribe_count() const { return subscribes_.load(); }
    int active_feeds() const { return active_feeds_.load(); }
    int feed_stops() const { return feed_stops_.load(); }
    std::optional<kx_datahub::BarRequest> last_request() const;
    // The priority the last fetch ran at.
    kx_datahub::RequestPriority last_priority() const { return last_priority_.load(); }
    // Every history_observation request with the priority it ran at, in order.
    std::vector<std::pair<kx_datahub::BarRequest, kx_datahub::RequestPriority>> history_requests() const;
    int history_count() const;
    int action_fetch_count() const { return action_fetches_.load(); }
    kx_datahub::RequestPriority last_action_priority() const { return last_action_priority_.load(); }
    int session_queries() const { return session_queries_.load(); }
    int discard_count() const { return discards_.load(); }
    int basis_queries() const { return basis_queries_.load(); }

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
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedHistory>>
    history_observation(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::CorporateAction>>>
    fetch_corporate_actions(kx_model::SymbolId symbol) override;
    std::optional<kx_datahub::SessionCalendar>
    observed_sessions(const kx_model::SymbolId& symbol, std::int64_t from, std::int64_t to) const override;
    std::optional<std::int64_t> candle_close_time(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                  std::int64_t open_time) const override;
    bool verified_daily_link(const kx_model::SymbolId& symbol, std::int64_t first,
                             std::int64_t second) const override;
    kx_datahub::ProviderTraits traits() const override;
    std::shared_ptr<const kx_datahub::DailyReference>
    daily_reference(const kx_model::SymbolId&) const override;
    std::shared_ptr<kx_datahub::ProviderAdapter> price_basis(kx_model::AdjustmentMode mode) const override;
    void discard_incomplete_history(const kx_model::SymbolId&, kx_model::Timeframe) override { ++discards_; }
    std::uint32_t initial_chart_limit(kx_model::Timeframe tf, std::uint32_t limit) const override;
    std::optional<std::string_view> history_boundary(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                     std::int64_t before) const override;
    using kx_datahub::ProviderAdapter::subscription_base;
    kx_model::Timeframe subscription_base(const kx_model::SymbolId& symbol, kx_model::Timeframe requested,
                                          kx_model::Timeframe fallback) const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    fetch_observed_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>>
    fetch_quote_snapshots(std::vector<kx_model::SymbolId> symbols) override;
    std::optional<kx_datahub::SubHandle> subscribe_tickers(std::vector<kx_model::SymbolId> symbols,
                                                           kx_datahub::QuoteSender sender) override;

    // --- drawing price basis -------------------------------------------------------------
    // What drawing_basis_history answers on every call: a history, none (the contract's
    // default) or an error. The gate applies.
    void
    set_drawing_basis_history(kx_datahub::HubResult<std::optional<kx_model::DrawingBasisHistory>> answer);
    int drawing_basis_history_count() const { return drawing_basis_fetches_.load(); }
    kx_datahub::rt::Task<kx_datahub::HubResult<std::optional<kx_model::DrawingBasisHistory>>>
    drawing_basis_history(kx_model::SymbolId symbol) override;

    // Facts of traits() that a test's subclass may answer itself; by default the scripted
    // ones.
    virtual kx_datahub::CatalogMode catalog_mode() const;
    virtual bool accepts_empty_catalog() const;
    virtual bool includes_overnight_bars() const;

    std::optional<std::string> configured_api_key;
    std::optional<std::string> configured_endpoint;

private:
    // Waits at the gate and for the delay, as every scripted fetch does.
    kx_datahub::rt::Task<void> hold();
    // The gate and the delay, then a token of the own limiter at the caller's priority.
    kx_datahub::rt::Task<void> pass_gate_and_limiter();
    // Counts and records a bar request, then holds it and takes a token of the own limiter.
    kx_datahub::rt::Task<void> admit(const kx_datahub::BarRequest& request, bool history);
    std::optional<kx_datahub::DataHubError> take_fetch_error();
    std::vector<kx_model::Bar> bars_in(const kx_datahub::BarRequest& request) const;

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
    std::deque<kx_datahub::HubResult<kx_datahub::ObservedHistory>> history_answers_;
    std::vector<std::pair<kx_datahub::BarRequest, kx_datahub::RequestPriority>> history_requests_;
    std::vector<kx_model::CorporateAction> actions_;
    std::deque<kx_datahub::DataHubError> action_errors_;
    std::optional<kx_datahub::SessionCalendar> sessions_;
    std::function<std::optional<std::int64_t>(kx_model::Timeframe, std::int64_t)> close_time_;
    // Whether close_time_ is set: the unscripted answer needs no lock.
    std::atomic<bool> scripted_close_time_{false};
    std::set<std::pair<std::int64_t, std::int64_t>> daily_links_;
    // The scripted traits. A real provider answers them without a lock, and a live pump asks on
    // every event: each change publishes a new copy under mu_, read without it, and every copy
    // lives as long as the adapter.
    template <class F>
    void change_traits(F change);
    std::vector<std::unique_ptr<const kx_datahub::ProviderTraits>> traits_copies_;
    std::atomic<const kx_datahub::ProviderTraits*> traits_;
    std::shared_ptr<const kx_datahub::DailyReference> reference_;
    std::shared_ptr<kx_datahub::ProviderAdapter> basis_;
    std::atomic<int> action_fetches_{0};
    std::atomic<kx_datahub::RequestPriority> last_action_priority_{kx_datahub::RequestPriority::Foreground};
    mutable std::atomic<int> session_queries_{0};
    std::atomic<int> discards_{0};
    mutable std::atomic<int> basis_queries_{0};
    std::function<std::uint32_t(kx_model::Timeframe, std::uint32_t)> initial_limit_;
    std::optional<std::optional<std::string_view>> boundary_;

    // One open live feed: its queue's sender until the feed ends.
    struct Feed {
        std::mutex mu;
        std::optional<kx_datahub::EventSender> sender;
    };
    std::vector<std::weak_ptr<Feed>> open_feeds_;
    bool subscribes_held_ = false;
    std::shared_ptr<kx_datahub::rt::Semaphore> subscribe_gate_ =
        std::make_shared<kx_datahub::rt::Semaphore>(0);
    std::deque<kx_datahub::DataHubError> subscribe_errors_;
    std::function<kx_model::Timeframe(kx_model::Timeframe, kx_model::Timeframe)> base_pick_;
    std::deque<kx_datahub::HubResult<kx_datahub::ObservedBars>> observed_answers_;
    std::atomic<int> observed_{0};
    std::atomic<int> waiting_subscribes_{0};
    kx_datahub::HubResult<std::optional<kx_model::DrawingBasisHistory>> drawing_basis_{std::nullopt};

    std::deque<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>> quote_answers_;
    std::vector<kx_model::QuoteSnapshot> quote_book_;
    std::vector<std::pair<std::vector<kx_model::SymbolId>, kx_datahub::RequestPriority>> quote_requests_;
    // One accepted ticker batch: its symbols, its queue's sender, and the stop its handle fires.
    struct TickerStream {
        std::vector<kx_model::SymbolId> symbols;
        kx_datahub::QuoteSender sender;
        kx_datahub::rt::OneShotReceiver<kx_datahub::rt::Unit> stop;
    };
    mutable std::vector<TickerStream> ticker_streams_;
    std::vector<std::vector<kx_model::SymbolId>> ticker_batches_;
    std::set<int> declined_ticker_calls_;
    // Drops the streams whose handle was dropped; under mu_.
    void drop_stopped_tickers() const;
    std::atomic<int> drawing_basis_fetches_{0};
};

} // namespace testkit
