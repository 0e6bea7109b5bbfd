/*
 * Wraps a shared store so a test can watch, delay or fail single storage operations while real
 * data still flows underneath. Each store method first passes through one private gate under its
 * own name; the gate counts the call, blocks while that name is held, and yields either an
 * injected error or permission to go on to the wrapped store. The test's control methods and the
 * gate share their maps under one mutex, which is dropped before the wrapped store runs, so real
 * operations may overlap. Names are plain strings equal to the method names, and an unknown name
 * simply counts zero and affects nothing.
 */
#pragma once

// A store that forwards every call to a real one, counts the calls by operation and fails
// the operations a test names.

#include "kx_storage/bars_store.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace testkit {
namespace counting_store_api {
using namespace kx_storage;

// Counts show calls made through this wrapper only: whatever the wrapped store calls on itself
// bypasses the gate. Release held operations and let their callers return before destroying the
// object, because a blocked caller is still waiting on its mutex and condition variable.
class CountingStore final : public kx_storage::BarsStore {
public:
    // The pointer must not be null, since the forwarding methods dereference it unchecked.
    // Ownership is shared, so a test that keeps its own copy can read or prepare data without
    // changing the counts.
    explicit CountingStore(std::shared_ptr<kx_storage::BarsStore> inner) : inner_(std::move(inner)) {}

    // Counts attempts, not successes: calls still blocked by a hold and calls that failed are
    // included. A test can therefore poll this to learn that a held call has arrived.
    int calls(const std::string& op) const {
        std::lock_guard lock(mu_);
        // A lookup by find keeps the method const and adds no entry for an operation that was
        // never called.
        auto it = calls_.find(op);
        return it == calls_.end() ? 0 : it->second;
    }
    // From now on, the calls made while `on_worker()` holds are counted apart as well.
    void count_worker_calls(std::function<bool()> on_worker) {
        // Calls may already be running on other threads, so the predicate is swapped under the
        // lock that the gate holds when it reads it. Earlier worker counts are kept, and an empty
        // function stops the separate counting.
        std::lock_guard lock(mu_);
        on_worker_ = std::move(on_worker);
    }
    // Lags behind the total while an operation is held, because this count is raised only after
    // the wait. With one worker call held, calls gives 1 and this gives 0; after the release both
    // give 1.
    int worker_calls(const std::string& op) const {
        std::lock_guard lock(mu_);
        auto it = worker_calls_.find(op);
        return it == worker_calls_.end() ? 0 : it->second;
    }
    // Calls of `op` wait until released; the caller's thread blocks meanwhile.
    void hold(const std::string& op) {
        // Only calls that enter the gate afterwards are stopped; one already past it runs on.
        // Holds do not nest, as the names form a set: two holds of one name end with a single
        // release.
        std::lock_guard lock(mu_);
        held_.insert(op);
    }
    void release(const std::string& op) {
        {
            // The inner scope ends the lock before the notification, so woken callers do not run
            // straight into a mutex still held here.
            std::lock_guard lock(mu_);
            held_.erase(op);
        }
        // Callers held on different operations wait on the same condition variable, so all are
        // woken and each checks its own name again. Waking just one could pick a caller whose
        // operation is still held and leave the released one asleep.
        released_.notify_all();
    }
    // Every later call of `op` fails with a database error until healed.
    void fail(const std::string& op) {
        // Also reaches calls that are currently held, since the gate looks for failures after the
        // wait: hold, fail, then release makes the blocked call return the error.
        std::lock_guard lock(mu_);
        failing_[op] = true;
    }
    void heal(const std::string& op) {
        std::lock_guard lock(mu_);
        // The entry is erased rather than set to false, because the gate tests only whether the
        // name is present.
        failing_.erase(op);
    }

    // The pattern of the forwarding methods: an error from the gate returns early and the wrapped
    // store is never touched; otherwise its result, including a real error of its own, comes back
    // unchanged.
    StorageResult<std::vector<kx_model::Bar>> load_bars(std::string_view provider_id,
                                                        const kx_model::SymbolId& symbol,
                                                        kx_model::Timeframe timeframe,
                                                        std::uint64_t limit) override {
        // The gate returns an optional error, so a true condition means failure. The error is
        // rewrapped because the gate does not know the result type of the method calling it.
        if (auto failure = enter("load_bars"))
            return tl::make_unexpected(*failure);
        return inner_->load_bars(provider_id, symbol, timeframe, limit);
    }
    StorageResult<std::vector<CachedHistoryBar>>
    load_history_before(std::string_view provider_id, const kx_model::SymbolId& symbol,
                        kx_model::Timeframe timeframe, std::int64_t before, std::uint64_t limit) override {
        if (auto failure = enter("load_history_before"))
            return tl::make_unexpected(*failure);
        return inner_->load_history_before(provider_id, symbol, timeframe, before, limit);
    }
    // Names are compared whole, so holding or failing "load_bars" or "load_history_before" leaves
    // this operation alone.
    StorageResult<std::vector<kx_model::Bar>>
    load_bars_before(std::string_view provider_id, const kx_model::SymbolId& symbol,
                     kx_model::Timeframe timeframe, std::int64_t before, std::uint64_t limit) override {
        if (auto failure = enter("load_bars_before"))
            return tl::make_unexpected(*failure);
        return inner_->load_bars_before(provider_id, symbol, timeframe, before, limit);
    }
    StorageResult<std::vector<kx_model::Bar>> load_bars_since(std::string_view provider_id,
                                                              const kx_model::SymbolId& symbol,
                                                              kx_model::Timeframe timeframe,
                                                              std::int64_t since) override {
        if (auto failure = enter("load_bars_since"))
            return tl::make_unexpected(*failure);
        return inner_->load_bars_since(provider_id, symbol, timeframe, since);
    }
    // An injected failure is the error side of the result and stays distinct from a successful
    // reply holding no time.
    StorageResult<std::optional<std::int64_t>> latest_bar_time(std::string_view provider_id,
                                                               const kx_model::SymbolId& symbol,
                                                               kx_model::Timeframe timeframe) override {
        if (auto failure = enter("latest_bar_time"))
            return tl::make_unexpected(*failure);
        return inner_->latest_bar_time(provider_id, symbol, timeframe);
    }
    StorageResult<std::vector<kx_model::Bar>> load_closed_bars(std::string_view provider_id,
                                                               const kx_model::SymbolId& symbol,
                                                               kx_model::Timeframe timeframe,
                                                               std::int64_t from, std::int64_t to) override {
        if (auto failure = enter("load_closed_bars"))
            return tl::make_unexpected(*failure);
        return inner_->load_closed_bars(provider_id, symbol, timeframe, from, to);
    }
    // One call adds one to the count however many bars it carries: a single write of 500 bars
    // counts as 1. An injected failure leaves the stored bars as they were.
    StorageResult<std::size_t> upsert_bars(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                           kx_model::Timeframe timeframe,
                                           const std::vector<kx_model::Bar>& bars) override {
        if (auto failure = enter("upsert_bars"))
            return tl::make_unexpected(*failure);
        return inner_->upsert_bars(provider_id, symbol, timeframe, bars);
    }
    StorageResult<std::size_t> write_bar_snapshot(std::string_view provider_id,
                                                  const kx_model::SymbolId& symbol,
                                                  kx_model::Timeframe timeframe,
                                                  const std::vector<kx_model::Bar>& bars,
                                                  std::int64_t closed_before) override {
        if (auto failure = enter("write_bar_snapshot"))
            return tl::make_unexpected(*failure);
        return inner_->write_bar_snapshot(provider_id, symbol, timeframe, bars, closed_before);
    }
    StorageResult<std::size_t>
    write_history_page(std::string_view provider_id, const kx_model::SymbolId& symbol,
                       kx_model::Timeframe timeframe, const std::vector<kx_model::Bar>& bars,
                       std::int64_t closed_before, const NextOpenPairs& next_open) override {
        if (auto failure = enter("write_history_page"))
            return tl::make_unexpected(*failure);
        return inner_->write_history_page(provider_id, symbol, timeframe, bars, closed_before, next_open);
    }
    // Counted apart from write_history_page, so a test can tell which of the two page writes its
    // subject chose.
    StorageResult<std::vector<MergedBar>>
    merge_history_page(std::string_view provider_id, const kx_model::SymbolId& symbol,
                       kx_model::Timeframe timeframe, const std::vector<kx_model::Bar>& bars,
                       std::int64_t closed_before, const NextOpenPairs& next_open,
                       const ClosedFlags& closed_flags, std::int64_t observed_at) override {
        if (auto failure = enter("merge_history_page"))
            return tl::make_unexpected(*failure);
        return inner_->merge_history_page(provider_id, symbol, timeframe, bars, closed_before, next_open,
                                          closed_flags, observed_at);
    }
    StorageResult<std::optional<std::int64_t>> actions_checked_at(std::string_view provider_id,
                                                                  const kx_model::SymbolId& symbol) override {
        if (auto failure = enter("actions_checked_at"))
            return tl::make_unexpected(*failure);
        return inner_->actions_checked_at(provider_id, symbol);
    }
    // A success carries no value here, so the error side is the only sign that an injected failure
    // kept the actions and the check time from being written.
    StorageResult<void> replace_actions(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                        const std::vector<kx_model::CorporateAction>& actions,
                                        std::int64_t checked_at) override {
        if (auto failure = enter("replace_actions"))
            return tl::make_unexpected(*failure);
        return inner_->replace_actions(provider_id, symbol, actions, checked_at);
    }
    StorageResult<std::optional<std::string>> prior_price_basis(std::string_view provider_id_prefix,
                                                                const kx_model::SymbolId& symbol,
                                                                kx_model::Timeframe timeframe) override {
        if (auto failure = enter("prior_price_basis"))
            return tl::make_unexpected(*failure);
        return inner_->prior_price_basis(provider_id_prefix, symbol, timeframe);
    }
    StorageResult<std::optional<kx_model::DrawingBasisHistory>>
    load_drawing_basis_history(std::string_view provider_id, const kx_model::SymbolId& symbol) override {
        if (auto failure = enter("load_drawing_basis_history"))
            return tl::make_unexpected(*failure);
        return inner_->load_drawing_basis_history(provider_id, symbol);
    }
    StorageResult<void> save_drawing_basis_history(std::string_view provider_id,
                                                   const kx_model::SymbolId& symbol,
                                                   const kx_model::DrawingBasisHistory& history) override {
        if (auto failure = enter("save_drawing_basis_history"))
            return tl::make_unexpected(*failure);
        return inner_->save_drawing_basis_history(provider_id, symbol, history);
    }
    StorageResult<SessionCalendar> trading_sessions(std::string_view provider_id,
                                                    const kx_model::SymbolId& symbol, std::int64_t from,
                                                    std::int64_t to,
                                                    const SessionCalendar& observed) override {
        if (auto failure = enter("trading_sessions"))
            return tl::make_unexpected(*failure);
        return inner_->trading_sessions(provider_id, symbol, from, to, observed);
    }
    StorageResult<std::vector<kx_model::CorporateAction>>
    load_corporate_actions(std::string_view provider_id, const kx_model::SymbolId& symbol) override {
        if (auto failure = enter("load_corporate_actions"))
            return tl::make_unexpected(*failure);
        return inner_->load_corporate_actions(provider_id, symbol);
    }
    StorageResult<std::size_t>
    upsert_corporate_actions(std::string_view provider_id, const kx_model::SymbolId& symbol,
                             const std::vector<kx_model::CorporateAction>& actions) override {
        if (auto failure = enter("upsert_corporate_actions"))
            return tl::make_unexpected(*failure);
        return inner_->upsert_corporate_actions(provider_id, symbol, actions);
    }
    // Bars and actions go down in one call, so an injected failure withholds both, and neither
    // upsert_bars nor upsert_corporate_actions is counted for it.
    StorageResult<void> save_daily_reference(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                             const std::vector<kx_model::Bar>& bars,
                                             const std::vector<kx_model::CorporateAction>& actions) override {
        if (auto failure = enter("save_daily_reference"))
            return tl::make_unexpected(*failure);
        return inner_->save_daily_reference(provider_id, symbol, bars, actions);
    }
    StorageResult<void> sync_daily_reference(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                             const std::optional<DailySeries>& previous,
                                             const std::vector<kx_model::Bar>& bars,
                                             const std::vector<kx_model::CorporateAction>& actions) override {
        if (auto failure = enter("sync_daily_reference"))
            return tl::make_unexpected(*failure);
        return inner_->sync_daily_reference(provider_id, symbol, previous, bars, actions);
    }
    StorageResult<std::vector<ProviderConfigRecord>> load_provider_configs() override {
        if (auto failure = enter("load_provider_configs"))
            return tl::make_unexpected(*failure);
        return inner_->load_provider_configs();
    }
    StorageResult<std::vector<ChartSourcePreference>> chart_source_preferences() override {
        if (auto failure = enter("chart_source_preferences"))
            return tl::make_unexpected(*failure);
        return inner_->chart_source_preferences();
    }
    // Failing this write leaves chart_source_preferences working, so a test can read back the
    // preferences that were in place before.
    StorageResult<void> prefer_chart_source(kx_model::Market market,
                                            const std::vector<std::string>& exchanges,
                                            std::string_view provider_id) override {
        if (auto failure = enter("prefer_chart_source"))
            return tl::make_unexpected(*failure);
        return inner_->prefer_chart_source(market, exchanges, provider_id);
    }
    StorageResult<std::vector<SavedEndpointEntry>> saved_endpoints() override {
        if (auto failure = enter("saved_endpoints"))
            return tl::make_unexpected(*failure);
        return inner_->saved_endpoints();
    }
    // Arguments are not recorded: lookups for two different endpoints add up to 2 under the one
    // name.
    StorageResult<std::optional<std::string>> saved_endpoint_key(std::string_view provider_id,
                                                                 std::string_view endpoint_url) override {
        if (auto failure = enter("saved_endpoint_key"))
            return tl::make_unexpected(*failure);
        return inner_->saved_endpoint_key(provider_id, endpoint_url);
    }
    StorageResult<void> forget_saved_endpoint(std::string_view provider_id,
                                              std::string_view endpoint_url) override {
        if (auto failure = enter("forget_saved_endpoint"))
            return tl::make_unexpected(*failure);
        return inner_->forget_saved_endpoint(provider_id, endpoint_url);
    }
    StorageResult<std::optional<StoredCatalog>> load_symbol_catalog(std::string_view source,
                                                                    std::string_view query) override {
        if (auto failure = enter("load_symbol_catalog"))
            return tl::make_unexpected(*failure);
        return inner_->load_symbol_catalog(source, query);
    }
    // The time is passed on as given; the wrapper reads no clock of its own.
    StorageResult<void> save_symbol_catalog(std::string_view source, std::string_view query,
                                            std::int64_t updated_at_ms,
                                            const std::vector<kx_model::SymbolInfo>& symbols) override {
        if (auto failure = enter("save_symbol_catalog"))
            return tl::make_unexpected(*failure);
        return inner_->save_symbol_catalog(source, query, updated_at_ms, symbols);
    }
    StorageResult<void> upsert_provider_config(const ProviderConfigRecord& record) override {
        if (auto failure = enter("upsert_provider_config"))
            return tl::make_unexpected(*failure);
        return inner_->upsert_provider_config(record);
    }

private:
    // Runs on the caller's thread. The order is fixed: count, wait, count for the worker, then
    // decide on failure.
    std::optional<kx_storage::StorageError> enter(const std::string& op) {
        std::unique_lock lock(mu_);
        // Before the wait, so that a held call is already visible to the test.
        ++calls_[op];
        // Does not sleep when the name is not held. While it sleeps the mutex is free, which lets
        // release, the counters and calls of other operations proceed.
        released_.wait(lock, [&] { return !held_.contains(op); });
        // The predicate runs with the mutex held, so it must not call back into this object, or
        // the thread would deadlock.
        if (on_worker_ && on_worker_())
            ++worker_calls_[op];
        // For "load_bars" the message reads "injected failure of load_bars".
        if (failing_.count(op))
            return kx_storage::StorageError::sqlite("injected failure of " + op);
        // Returning drops the lock, so the wrapped store is entered without it.
        return std::nullopt;
    }

    std::shared_ptr<kx_storage::BarsStore> inner_;
    // Mutable because the const counters lock it too; it guards the members below.
    mutable std::mutex mu_;
    std::map<std::string, int> calls_;
    // Presence of a name means failure; the stored value is never read.
    std::map<std::string, bool> failing_;
    std::function<bool()> on_worker_;
    std::map<std::string, int> worker_calls_;
    std::set<std::string> held_;
    std::condition_variable released_;
};

} // namespace counting_store_api
using counting_store_api::CountingStore;
} // namespace testkit
