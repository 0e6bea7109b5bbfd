/*
 * Gives callers one object to ask for routing, bar history, quotes, live streams, provider
 * settings and indicator templates, and hands nearly all of that work to the context or to one of
 * four services held as members. Those members build on one another in a fixed order: history on
 * the context, quotes on history, live on both, provider settings on quotes and live. A typical
 * request resolves an adapter for a symbol, then passes the adapter or the symbol to a history or
 * live call. Asynchronous forwards return the service's own task unchanged, so results, errors and
 * suspension come from the service. Parameters taken by value are moved through, while views and
 * references are merely lent.
 */
#pragma once

// The one market-data hub of the program, as a façade over its services: it owns the context
// (routing, store, clock, executor, limiters, timing, telemetry) and the history, quote, live
// and provider services, and keeps the members its callers have as one-line forwards. New code
// takes the service it needs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx_datahub/hub/context.hpp"
#include "kx_datahub/hub/history_service.hpp"
#include "kx_datahub/hub/live_service.hpp"
#include "kx_datahub/hub/provider_service.hpp"
#include "kx_datahub/hub/quote_service.hpp"
#include "kx_storage/indicator_templates_store.hpp"

namespace kx_datahub {

// An instance lives behind a shared_ptr: the constructor is private and create hands one out. The
// handles below point at members inside the object, and the services are given their neighbours at
// construction, so the object has to stay at one address for its whole life.
class UnifiedDataHub {
public:
    // Applies the stored provider configurations and chart-source preferences to the registry
    // and builds the limiters. Never fails: store failures and unusable stored records are skipped.
    static std::shared_ptr<UnifiedDataHub>
    create(AdapterRegistry registry, std::shared_ptr<kx_storage::BarsStore> store, rt::Executor executor,
           std::shared_ptr<const Clock> clock = Clock::system(), HubTiming timing = {});

    // ---- the services; each handle keeps the hub alive
    std::shared_ptr<HubContext> context() { return context_.share(context_); }
    // The service is a member of the hub and not a separate allocation, so this pointer aims into
    // the hub itself. Work that may run after the caller has dropped its hub pointer should hold
    // such a handle, not the plain address of the service. The same goes for the three handles
    // that follow.
    std::shared_ptr<HistoryService> history_service() { return context_.share(history_service_); }
    std::shared_ptr<QuoteService> quote_service() { return context_.share(quote_service_); }
    std::shared_ptr<LiveService> live_service() { return context_.share(live_service_); }
    std::shared_ptr<ProviderService> provider_service() { return context_.share(provider_service_); }

    // ---- routing (HubContext)
    HubResult<AdapterPtr> resolve_enabled_adapter(const kx_model::SymbolId& symbol) const {
        // The answer is a result because a symbol may have no usable adapter; test it before using
        // the pointer. A held AdapterPtr reflects the routing at the time of this call, and a
        // later configuration change does not alter the pointer a caller already has.
        return context_.resolve_enabled_adapter(symbol);
    }
    bool is_provider_enabled(std::string_view provider_id) const {
        return context_.is_provider_enabled(provider_id);
    }
    HubResult<std::string> provider_for(const kx_model::SymbolId& symbol) const {
        return context_.provider_for(symbol);
    }
    // The adjustment mode is part of the question here, unlike in provider_for, which asks by
    // symbol alone. Code that wants prices in a given adjustment should therefore pass the mode it
    // will display and not assume that both calls name the same provider.
    HubResult<AdapterPtr> price_source(const kx_model::SymbolId& symbol,
                                       kx_model::AdjustmentMode mode) const {
        return context_.price_source(symbol, mode);
    }
    HubResult<std::string> price_source_id(const kx_model::SymbolId& symbol,
                                           kx_model::AdjustmentMode mode) const {
        return context_.price_source_id(symbol, mode);
    }
    bool native_price_basis(const kx_model::SymbolId& symbol, kx_model::AdjustmentMode mode) const {
        return context_.native_price_basis(symbol, mode);
    }
    // Both filters are optional and independent of each other. The provider filter is a view, so
    // the move in the forward copies a pointer and a length, not the text; the caller's string has
    // to stay alive until the call returns.
    std::vector<AdapterPtr> enabled_adapters(std::optional<std::string_view> provider,
                                             std::optional<kx_model::Market> market) const {
        return context_.enabled_adapters(std::move(provider), market);
    }
    std::optional<Duration> retry_after(const kx_model::SymbolId& symbol) const {
        return context_.retry_after(symbol);
    }
    // The write travels as a callback so that the decision whether it runs stays with the routing
    // check. A caller that checked first and wrote afterwards would leave a gap in which the route
    // could change. `resolved` is a bare pointer and passes no ownership, so the caller keeps the
    // adapter it resolved earlier alive during the call, and has to look at the result before
    // relying on the write.
    HubResult<void> insert_if_still_routed(const kx_model::SymbolId& symbol, const ProviderAdapter* resolved,
                                           std::string_view provider_id,
                                           const std::function<void()>& insert) const {
        return context_.insert_if_still_routed(symbol, resolved, provider_id, insert);
    }

    // ---- the hub's parts (HubContext)
    const std::shared_ptr<kx_storage::BarsStore>& store() const noexcept { return context_.store(); }
    // This and the accessors around it return references into the context, which live as long as
    // the hub. Copy the shared_ptr to keep the clock beyond that; a stored reference would dangle
    // once the hub is gone.
    const std::shared_ptr<const Clock>& clock() const noexcept { return context_.clock(); }
    const rt::Executor& executor() const noexcept { return context_.executor(); }
    const LimiterMap& limiters() const noexcept { return context_.limiters(); }
    const HubTiming& timing() const noexcept { return context_.timing(); }

    // ---- telemetry (HubContext)
    void record_sync_ok(std::string_view cache_id) { return context_.record_sync_ok(cache_id); }
    // Returning a void expression from a void function is legal C++, which lets this forward have
    // the same shape as those that return a value. Changing the service's return type would make
    // this line fail to compile and so show the mismatch.
    void record_sync_err(std::string_view cache_id, std::string_view message) {
        return context_.record_sync_err(cache_id, message);
    }
    // `n` is a count handed over in one call, so a caller that met three such times in a page can
    // report 3 once instead of calling three times.
    void record_future_times(std::string_view cache_id, std::uint64_t n) {
        return context_.record_future_times(cache_id, n);
    }
    ProviderTelemetry telemetry_of(std::string_view cache_id) const {
        return context_.telemetry_of(cache_id);
    }

    // ---- configuration and statuses (ProviderService)
    HubResult<void> apply_config(const ProviderConfigChange& change) {
        return provider_service_.apply_config(change);
    }
    // Takes the same change as apply_config but answers with a provider status, so a caller that
    // has to show the outcome needs no second query. On failure there is an error in place of the
    // status.
    HubResult<ProviderStatus> update_provider_config(const ProviderConfigChange& change) {
        return provider_service_.update_provider_config(change);
    }
    HubResult<void> forget_endpoint(std::string_view provider_id, std::string_view endpoint_url) {
        return provider_service_.forget_endpoint(provider_id, endpoint_url);
    }
    HubResult<void> prefer_chart_source(kx_model::Market market, std::string_view provider_id) {
        return provider_service_.prefer_chart_source(market, provider_id);
    }
    // Works on a list of routes, so a change that touches several symbols can be passed in one
    // call. No result comes back, and a caller cannot learn from it which of the routes were in
    // use.
    void invalidate_routed_symbols(const std::vector<RouteKey>& routes) {
        return provider_service_.invalidate_routed_symbols(routes);
    }
    std::vector<ProviderStatus> list_provider_statuses() const {
        return provider_service_.list_provider_statuses();
    }

    // ---- connection checks (ProviderService)
    void refresh_connection_checks() { return provider_service_.refresh_connection_checks(); }
    void reset_connection_checks() { return provider_service_.reset_connection_checks(); }
    std::uint64_t connection_checks_started() const { return provider_service_.connection_checks_started(); }
    std::size_t connection_probes_waiting() const { return provider_service_.connection_probes_waiting(); }
    // Static, and it works on the registry and adapter passed in, so it can be called before any
    // hub exists. An empty optional is an ordinary answer and has to be handled before the text is
    // read.
    static std::optional<std::string> unshared_connection_group(const AdapterRegistry& registry,
                                                                const ProviderAdapter& adapter) {
        return ProviderService::unshared_connection_group(registry, adapter);
    }

    // ---- symbol catalogs and search (ProviderService)
    rt::Task<void> prepare_symbol_catalogs(std::optional<std::string> provider_id) {
        // The forward has no co_await or co_return, so it is not a coroutine itself: its
        // parameters die as soon as it returns the service's task. Moving the id hands the string
        // on before that happens. The forward takes no hold on the hub either, so callers of the
        // asynchronous members should keep the hub or a service handle until the task has
        // finished.
        return provider_service_.prepare_symbol_catalogs(std::move(provider_id));
    }
    rt::Task<void> run_catalog_refresh() { return provider_service_.run_catalog_refresh(); }
    std::size_t catalog_preparations_waiting() const {
        return provider_service_.catalog_preparations_waiting();
    }
    // The query is an owned string because the work can continue after the caller's statement has
    // ended; a view could then point at freed text. Compare cached_symbol_matches, which answers
    // before it returns and can therefore take a view.
    rt::Task<HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market) {
        return provider_service_.search_symbols(std::move(query), market);
    }
    rt::Task<HubResult<std::vector<kx_model::SymbolInfo>>>
    search_provider_symbols(std::string provider_id, std::string query,
                            std::optional<kx_model::Market> market) {
        return provider_service_.search_provider_symbols(std::move(provider_id), std::move(query), market);
    }
    // Returns a plain list without a task or an error, so it suits code that cannot wait. An empty
    // list does not say why nothing was found; use search_symbols when a failure has to be told
    // apart from no match.
    std::vector<kx_model::SymbolInfo> cached_symbol_matches(std::string_view query,
                                                            std::optional<kx_model::Market> market) const {
        return provider_service_.cached_symbol_matches(query, market);
    }
    rt::Task<HubResult<kx_model::SymbolInfo>> bridge_listing(kx_model::SymbolId symbol) {
        return provider_service_.bridge_listing(std::move(symbol));
    }

    // ---- indicator templates: the store's, checked there and stamped with the hub's clock; a
    // storage error when the store keeps none
    HubResult<kx_storage::IndicatorTemplateRecord>
    save_indicator_template(std::string_view id, std::string_view name, std::string payload_json);
    // A caller has to tell an error from an empty list: the error also covers a store that keeps
    // no templates, while an empty list means that templates are supported and none is saved.
    HubResult<std::vector<kx_storage::IndicatorTemplateRecord>> load_indicator_templates() const;
    HubResult<void> delete_indicator_template(std::string_view id);

    // ---- sessions (HistoryService)
    bool supports_equity_sessions(const kx_model::SymbolId& symbol) const {
        return history_service_.supports_equity_sessions(symbol);
    }
    bool includes_extended_bars(const kx_model::SymbolId& symbol) const {
        return history_service_.includes_extended_bars(symbol);
    }
    bool includes_overnight_bars(const kx_model::SymbolId& symbol) const {
        return history_service_.includes_overnight_bars(symbol);
    }
    // The answer depends on the timeframe as well as the time, so the same moment has to be asked
    // again when the chart's timeframe changes. An empty optional means no session kind applies
    // and should not be read as the first enumerator.
    std::optional<kx_model::SessionKind> session_kind(const kx_model::SymbolId& symbol,
                                                      kx_model::Timeframe tf, std::int64_t time) const {
        return history_service_.session_kind(symbol, tf, time);
    }
    bool includes_session(const kx_model::SymbolId& symbol, kx_model::Timeframe tf, std::int64_t time,
                          std::optional<kx_model::SessionKind> wanted) const {
        return history_service_.includes_session(symbol, tf, time, wanted);
    }
    std::optional<SessionCalendar> session_calendar(const kx_model::SymbolId& symbol, std::int64_t from,
                                                    std::int64_t to) const {
        return history_service_.session_calendar(symbol, from, to);
    }
    // Takes the adapter from the caller, where session_calendar starts from the symbol alone. Use
    // this form when the bars at hand came from a known adapter, so that the calendar and the bars
    // rest on the same source even if routing has changed in between. An empty optional means
    // there is no calendar for the range.
    std::optional<SessionCalendar> session_calendar_for(const ProviderAdapter& adapter,
                                                        const kx_model::SymbolId& symbol, std::int64_t from,
                                                        std::int64_t to) const {
        return history_service_.session_calendar_for(adapter, symbol, from, to);
    }
    std::int64_t candle_close_time(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                   std::int64_t open_time) const {
        return history_service_.candle_close_time(symbol, tf, open_time);
    }
    std::vector<kx_model::SessionKind> plan_sessions(const kx_model::SymbolId& symbol,
                                                     kx_model::Timeframe tf) const {
        return history_service_.plan_sessions(symbol, tf);
    }
    std::vector<kx_model::SessionBand> session_bands(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                     const std::vector<kx_model::Bar>& bars) const {
        return history_service_.session_bands(symbol, tf, bars);
    }
    // The counterpart of session_bands for a caller that already holds the adapter. Both read the
    // bars through a const reference and return separate bands, so the bar list is left as it was.
    std::vector<kx_model::SessionBand> bands_for(const ProviderAdapter& adapter,
                                                 const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                 const std::vector<kx_model::Bar>& bars) const {
        return history_service_.bands_for(adapter, symbol, tf, bars);
    }

    // ---- bar history (HistoryService)
    using DrawingAdjustment = HistoryService::DrawingAdjustment;
    rt::BroadcastReceiver<BusMessage> subscribe_events() const { return history_service_.subscribe_events(); }
    void wake_on_events(const std::shared_ptr<rt::Notify>& wake) const {
        history_service_.wake_on_events(wake);
    }
    // This is a storage result, unlike the hub results of its neighbours, so a caller that passes
    // errors up as HubResult has to convert it. The limit is 64 bits wide here and 32 bits in the
    // fetch calls; a value taken from here needs a range check before it goes there.
    kx_storage::StorageResult<std::vector<kx_model::Bar>>
    cached_raw_bars(std::string_view provider_id, const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                    std::uint64_t limit, const std::shared_ptr<const DailyReference>& reference) const {
        return history_service_.cached_raw_bars(provider_id, symbol, tf, limit, reference);
    }
    // Can fail, and reports that as an error, whereas current_reference has just a null pointer to
    // say that it holds nothing. The pointee is const and shared, so readers can keep one
    // reference while a newer one is put in its place.
    HubResult<std::shared_ptr<const DailyReference>> daily_reference(const ProviderAdapter& adapter,
                                                                     const kx_model::SymbolId& symbol) {
        return history_service_.daily_reference(adapter, symbol);
    }
    std::shared_ptr<const DailyReference> current_reference(const kx_model::SymbolId& symbol) {
        return history_service_.current_reference(symbol);
    }
    std::vector<kx_model::CorporateAction> load_corporate_actions(const kx_model::SymbolId& symbol) const {
        return history_service_.load_corporate_actions(symbol);
    }
    // Call this first and give the flight it returns to remote_history with the same request and
    // adapter. Suppose a flight asks for 300 bars: a caller wanting 500 that joins before the
    // start raises it to 500, and a caller wanting 800 after the start is refused, since the
    // request then under way asks for 500. The adapter is lent for this call alone, while
    // remote_history takes an owning pointer because it can suspend.
    std::shared_ptr<history::HistoryFlight>
    history_flight(const ProviderAdapter& adapter, const BarRequest& request, RequestPriority priority) {
        return history_service_.history_flight(adapter, request, priority);
    }
    rt::Task<HubResult<std::vector<kx_model::Bar>>>
    remote_history(BarRequest request, AdapterPtr adapter, std::shared_ptr<history::HistoryFlight> flight) {
        return history_service_.remote_history(std::move(request), std::move(adapter), std::move(flight));
    }
    // Running syncs are keyed by DeltaKey, which compares the start time too: two syncs of one
    // symbol and timeframe from 1000 and from 2000 have different keys. The basis is not a field
    // of that key.
    rt::Task<HubResult<std::uint64_t>> sync_delta_for(kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                                      std::int64_t from, kx_model::AdjustmentMode basis) {
        return history_service_.sync_delta_for(std::move(symbol), tf, from, basis);
    }
    // Success does not prove that the provider answered. When it failed and stored actions stand
    // in, the result still holds actions and the notice is set, so a caller that needs fresh data
    // has to look at the notice as well.
    rt::Task<HubResult<history::ActionRefresh>> refresh_actions(AdapterPtr adapter, kx_model::SymbolId symbol,
                                                                bool force) {
        return history_service_.refresh_actions(std::move(adapter), std::move(symbol), force);
    }
    // There are two levels to unwrap: the outer one tells failure from success, the inner one
    // tells whether there is an adjustment to apply. Treating an empty inner value as an error
    // would reject drawings that simply need no change.
    rt::Task<HubResult<std::optional<DrawingAdjustment>>>
    drawing_adjustment(kx_model::SymbolId symbol, std::optional<std::int64_t> as_of_ms,
                       kx_model::AdjustmentMode adjustment) {
        return history_service_.drawing_adjustment(std::move(symbol), as_of_ms, adjustment);
    }
    rt::Task<HubResult<history::FetchBarsOutcome>> fetch_bars(kx_model::SymbolId symbol,
                                                              kx_model::Timeframe tf, std::uint32_t limit,
                                                              kx_model::AdjustmentMode adjustment,
                                                              bool force_refresh) {
        return history_service_.fetch_bars(std::move(symbol), tf, limit, adjustment, force_refresh);
    }
    rt::Task<HubResult<history::FetchBarsOutcome>>
    fetch_initial_bars(kx_model::SymbolId symbol, kx_model::Timeframe tf, std::uint32_t limit,
                       kx_model::AdjustmentMode adjustment, bool force_refresh) {
        return history_service_.fetch_initial_bars(std::move(symbol), tf, limit, adjustment, force_refresh);
    }
    // The one of the three fetch calls that takes the fetch mode from its caller; fetch_bars and
    // fetch_initial_bars have the same other parameters and leave the mode out. The result type is
    // the same, so switching between them needs no change in how the outcome is read.
    rt::Task<HubResult<history::FetchBarsOutcome>>
    fetch_bars_inner(kx_model::SymbolId symbol, kx_model::Timeframe tf, std::uint32_t limit,
                     kx_model::AdjustmentMode adjustment, history::FetchMode mode, bool force_refresh) {
        return history_service_.fetch_bars_inner(std::move(symbol), tf, limit, adjustment, mode,
                                                 force_refresh);
    }
    // Runs to its end before returning, so it can be used where no task can be awaited. That also
    // means the calling thread pays for the reading and adjusting.
    HubResult<history::FetchBarsOutcome> load_adjusted_from_cache(const kx_model::SymbolId& symbol,
                                                                  kx_model::Timeframe tf, std::uint32_t limit,
                                                                  kx_model::AdjustmentMode adjustment) {
        return history_service_.load_adjusted_from_cache(symbol, tf, limit, adjustment);
    }
    // There is no bar count among the parameters, so the depth of the history is decided by the
    // service. A caller that needs a certain number of bars should use fetch_bars and pass a
    // limit.
    rt::Task<HubResult<history::FetchBarsOutcome>> warm_headless_history(kx_model::SymbolId symbol,
                                                                         kx_model::Timeframe tf,
                                                                         kx_model::AdjustmentMode adjustment,
                                                                         bool backfill) {
        return history_service_.warm_headless_history(std::move(symbol), tf, adjustment, backfill);
    }
    rt::Task<HubResult<history::BackfillResult>>
    fetch_bars_before_basis(kx_model::SymbolId symbol, kx_model::Timeframe tf, std::int64_t before,
                            std::uint32_t count, kx_model::AdjustmentMode adjustment,
                            RequestPriority priority) {
        return history_service_.fetch_bars_before_basis(std::move(symbol), tf, before, count, adjustment,
                                                        priority);
    }
    // The position and count come before the symbol here, while fetch_bars_before_basis puts the
    // symbol first. Each moved parameter is used once in the forward, so the unspecified order in
    // which C++ evaluates arguments cannot read a value that was already moved from.
    rt::Task<HubResult<history::PageRead>> read_page_before(AdapterPtr adapter, std::int64_t before,
                                                            std::uint32_t count, kx_model::SymbolId symbol,
                                                            kx_model::Timeframe tf,
                                                            RequestPriority priority) {
        return history_service_.read_page_before(std::move(adapter), before, count, std::move(symbol), tf,
                                                 priority);
    }
    rt::Task<HubResult<std::vector<kx_model::Bar>>>
    cached_history_before(kx_model::Timeframe tf, std::string provider_id, kx_model::SymbolId symbol,
                          std::int64_t before, std::uint32_t count) {
        return history_service_.cached_history_before(tf, std::move(provider_id), std::move(symbol), before,
                                                      count);
    }
    // The result is a view that does not own its text; copy it into a string before storing it or
    // passing it to another thread. An empty optional has to be ruled out first.
    std::optional<std::string_view> history_boundary(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                     std::int64_t time, kx_model::AdjustmentMode adjustment) {
        return history_service_.history_boundary(symbol, tf, time, adjustment);
    }
    // Gives no result, so a caller cannot tell from the finished task how much was read. `count`
    // and `pages` have the same type and stand side by side; swapping them compiles without a
    // word.
    rt::Task<void> prefetch_history(kx_model::SymbolId symbol, kx_model::Timeframe tf, std::int64_t before,
                                    std::uint32_t count, std::uint32_t pages,
                                    kx_model::AdjustmentMode adjustment) {
        return history_service_.prefetch_history(std::move(symbol), tf, before, count, pages, adjustment);
    }
    rt::Task<HubResult<history::HistoryPage>>
    history_page_before(kx_model::SymbolId symbol, kx_model::Timeframe tf, std::int64_t before,
                        std::uint32_t count, kx_model::AdjustmentMode adjustment, RequestPriority priority) {
        return history_service_.history_page_before(std::move(symbol), tf, before, count, adjustment,
                                                    priority);
    }
    std::vector<kx_model::Bar> parent_volumes(const ProviderAdapter& adapter,
                                              const kx_model::SymbolId& symbol, std::int64_t from,
                                              std::int64_t to) const {
        return history_service_.parent_volumes(adapter, symbol, from, to);
    }
    std::vector<kx_model::Bar> reported_closed_minutes(std::string_view provider_id,
                                                       const kx_model::SymbolId& symbol, std::int64_t from,
                                                       std::int64_t to) const {
        return history_service_.reported_closed_minutes(provider_id, symbol, from, to);
    }
    bool verifies_minute_volume(const kx_model::SymbolId& symbol, kx_model::Timeframe tf) const {
        return history_service_.verifies_minute_volume(symbol, tf);
    }
    // Edits the minutes in place and reads the parents. Since a span can change elements but not
    // add or remove them, the minute bars keep their number, and the caller's container must not
    // be resized during the call. parent_volumes returns a list that fits the last parameter.
    void reconcile_parents(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                           std::span<kx_model::Bar> minutes, std::span<const kx_model::Bar> parents) const {
        return history_service_.reconcile_parents(adapter, symbol, minutes, parents);
    }
    void normalize_cached_volumes(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                                  kx_model::Timeframe tf, std::span<kx_model::Bar> bars) const {
        return history_service_.normalize_cached_volumes(adapter, symbol, tf, bars);
    }
    // The bars are taken by reference although the work is asynchronous, unlike the other
    // parameters. The vector has to outlive the task, and nobody else may read, change or resize
    // it until the task is done. A temporary or a local of a function that returns the task would
    // be gone too early.
    rt::Task<void> normalize_volumes(AdapterPtr adapter, kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                     std::vector<kx_model::Bar>& bars, bool fetch_missing) {
        return history_service_.normalize_volumes(std::move(adapter), std::move(symbol), tf, bars,
                                                  fetch_missing);
    }
    std::vector<kx_model::Bar> volume_boundary_after_prepend(const kx_model::SymbolId& symbol,
                                                             kx_model::Timeframe tf,
                                                             std::string_view provider_id,
                                                             std::int64_t boundary,
                                                             std::span<const kx_model::Bar> page) {
        return history_service_.volume_boundary_after_prepend(symbol, tf, provider_id, boundary, page);
    }

    // ---- quotes (QuoteService)
    const std::shared_ptr<QuoteMap>& quotes() const noexcept { return quote_service_.quotes(); }
    const QuoteBus& quote_bus() const noexcept { return quote_service_.quote_bus(); }
    // The channel carries a unit value, so a receiver learns that the viewport changed but not
    // how. After waking, it has to read the symbols itself, for example through
    // collect_visible_watchlist_symbols.
    rt::WatchReceiver<rt::Unit> viewport_changes() const { return quote_service_.viewport_changes(); }
    const std::shared_ptr<rt::Notify>& poller_wake() const noexcept { return quote_service_.poller_wake(); }
    // Changes the caller's snapshot in place, whereas add_crypto_day takes the snapshot by value
    // and gives back a new one. With the latter, continue with the returned snapshot; the one
    // passed in does not receive the additions.
    void add_equity_bases(const ProviderAdapter& adapter, kx_model::QuoteSnapshot& quote) {
        return quote_service_.add_equity_bases(adapter, quote);
    }
    rt::Task<kx_model::QuoteSnapshot> add_crypto_day(AdapterPtr adapter, kx_model::QuoteSnapshot quote) {
        return quote_service_.add_crypto_day(std::move(adapter), std::move(quote));
    }
    bool has_recent_pushed_quote(std::string_view provider_id, const kx_model::SymbolId& symbol) const {
        return quote_service_.has_recent_pushed_quote(provider_id, symbol);
    }
    rt::Task<HubResult<kx_model::QuoteSnapshot>> verify_symbol_source(kx_model::SymbolId symbol) {
        return quote_service_.verify_symbol_source(std::move(symbol));
    }
    std::vector<kx_model::QuoteSnapshot> cached_quotes(const std::vector<kx_model::SymbolId>& symbols) {
        return quote_service_.cached_quotes(symbols);
    }
    // The watcher id ties the viewport calls together: the same text has to be used here, in
    // is_symbol_in_watcher_viewport and in remove_watchlist_viewport. A watcher that goes away
    // without the removal leaves its entry behind under that id.
    std::vector<kx_model::SymbolId> update_watchlist_viewport_only(std::string watcher_id,
                                                                   std::vector<kx_model::SymbolId> symbols) {
        return quote_service_.update_watchlist_viewport_only(std::move(watcher_id), std::move(symbols));
    }
    void remove_watchlist_viewport(std::string_view watcher_id) {
        return quote_service_.remove_watchlist_viewport(watcher_id);
    }
    rt::BroadcastReceiver<kx_model::QuoteSnapshot> subscribe_watchlist_quotes() {
        return quote_service_.subscribe_watchlist_quotes();
    }
    bool is_symbol_in_watcher_viewport(std::string_view watcher_id, const kx_model::SymbolId& symbol) const {
        return quote_service_.is_symbol_in_watcher_viewport(watcher_id, symbol);
    }
    std::vector<kx_model::SymbolId> collect_visible_watchlist_symbols() const {
        return quote_service_.collect_visible_watchlist_symbols();
    }
    std::size_t active_watchlist_symbol_count() const {
        return quote_service_.active_watchlist_symbol_count();
    }
    void reconcile_quote_streams() { return quote_service_.reconcile_quote_streams(); }
    std::size_t quote_connection_count(std::string_view provider_id) const {
        return quote_service_.quote_connection_count(provider_id);
    }
    void ensure_watchlist_poller_running() { return quote_service_.ensure_watchlist_poller_running(); }
    // The list has no error beside it, so a symbol that could not be read cannot be reported here.
    // Match the snapshots by their symbol and not by position, and ask quote_issues for the
    // reasons.
    rt::Task<std::vector<kx_model::QuoteSnapshot>> poll_quotes(std::vector<kx_model::SymbolId> symbols) {
        return quote_service_.poll_quotes(std::move(symbols));
    }
    // Keyed by symbol, so a symbol listed twice in the input has one entry at the most. Use find
    // rather than assume that each requested symbol is present.
    std::unordered_map<kx_model::SymbolId, std::string>
    quote_issues(const std::vector<kx_model::SymbolId>& symbols) const {
        return quote_service_.quote_issues(symbols);
    }

    // ---- live streams (LiveService)
    LiveService& live() noexcept { return live_service_; }
    std::size_t active_upstream_count() const { return live_service_.active_upstream_count(); }
    // Take the snapshot first and pass its last bar here, so that the stream can continue from
    // what the chart already shows. The queue is moved in and belongs to the subscription from
    // then on. subscribe_plan does the same job for a plan and differs in its queue type, so the
    // compiler catches a mix-up.
    rt::Task<HubResult<HubSubscription>> subscribe_after_snapshot(kx_model::SymbolId symbol,
                                                                  kx_model::Timeframe tf,
                                                                  kx_model::AdjustmentMode adjustment,
                                                                  Subscriber::ChartQueue queue,
                                                                  std::optional<kx_model::Bar> snapshot) {
        return live_service_.subscribe_after_snapshot(std::move(symbol), tf, adjustment, std::move(queue),
                                                      snapshot);
    }
    rt::Task<HubResult<HubSubscription>> subscribe_plan(kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                                        kx_model::AdjustmentMode adjustment,
                                                        Subscriber::PlanQueue queue,
                                                        std::optional<kx_model::Bar> last_bar) {
        return live_service_.subscribe_plan(std::move(symbol), tf, adjustment, std::move(queue), last_bar);
    }
    // `from_closed` says whether the bar at `from` is already closed, which decides how that first
    // bar is to be treated. repair_range has the same parameters and result, so the compiler will
    // not notice if one is called in place of the other.
    rt::Task<HubResult<std::vector<kx_model::Bar>>>
    recover_closed_range(AdapterPtr adapter, kx_model::SymbolId symbol, kx_model::Timeframe tf,
                         std::int64_t from, bool from_closed, std::int64_t to) {
        return live_service_.recover_closed_range(std::move(adapter), std::move(symbol), tf, from,
                                                  from_closed, to);
    }
    rt::Task<HubResult<std::vector<kx_model::Bar>>> repair_range(AdapterPtr adapter,
                                                                 kx_model::SymbolId symbol,
                                                                 kx_model::Timeframe tf, std::int64_t from,
                                                                 bool from_closed, std::int64_t to) {
        return live_service_.repair_range(std::move(adapter), std::move(symbol), tf, from, from_closed, to);
    }
    // The aggregator is borrowed across an asynchronous call: it has to stay alive and untouched
    // by others until the task ends. There is no result, so whatever was filled in is found in the
    // aggregator itself.
    rt::Task<void> fill_aggregate_prefix(kx_model::Timeframe base, AdapterPtr adapter,
                                         kx_model::SymbolId symbol, BarAggregator& aggregator,
                                         std::int64_t t) {
        return live_service_.fill_aggregate_prefix(base, std::move(adapter), std::move(symbol), aggregator,
                                                   t);
    }
    // The two tails are held differently: `tail` is shared and kept alive by the pointer, while
    // `candles` is the caller's own and has to outlive the task. One base bar can give several
    // events or none, so the caller should walk the list in order.
    rt::Task<HubResult<std::vector<kx_model::InternalMarketEvent>>>
    native_equity_events(std::shared_ptr<SharedNativeTail> tail, AdapterPtr adapter,
                         kx_model::SymbolId symbol, CandleTail& candles, kx_model::Timeframe tf,
                         kx_model::Bar base, bool closed) {
        return live_service_.native_equity_events(std::move(tail), std::move(adapter), std::move(symbol),
                                                  candles, tf, std::move(base), closed);
    }

private:
    // Being private, this cannot be reached by std::make_shared, so create has to construct the
    // object itself before wrapping it in a shared_ptr.
    UnifiedDataHub(AdapterRegistry registry, std::shared_ptr<kx_storage::BarsStore> store,
                   rt::Executor executor, std::shared_ptr<const Clock> clock, HubTiming timing);

    // Members are built in the order they are declared and destroyed in reverse. The context comes
    // first because the four services below are constructed from it, and it therefore also
    // outlasts them.
    HubContext context_;
    HistoryService history_service_{context_};
    QuoteService quote_service_{context_, history_service_};
    // Names the history and quote services, so it has to stay below them; moved above, it would be
    // given objects whose constructors have not run yet.
    LiveService live_service_{context_, history_service_, quote_service_};
    // Built last of the services and destroyed before them, so the quote and live services it was
    // given still exist while it shuts down.
    ProviderService provider_service_{context_, quote_service_, live_service_};
    // The store's indicator templates; none when the store keeps none.
    std::shared_ptr<kx_storage::IndicatorTemplatesStore> indicator_templates_;
};

} // namespace kx_datahub
