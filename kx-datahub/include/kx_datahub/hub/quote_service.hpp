#pragma once

// The hub's quotes: the latest quote per symbol and the bus that announces each new one, the
// signal of changed watchlist viewports, the watchlist poller's wake-up, the bases that complete
// an equity quote and the probe that turns a symbol's newest bar into a quote.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kx_datahub/error.hpp"
#include "kx_datahub/hub/context.hpp"
#include "kx_datahub/hub/quote_map.hpp"
#include "kx_datahub/hub/quote_streams.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/broadcast.hpp"
#include "kx_datahub/rt/notify.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/watch.hpp"
#include "kx_model/quote.hpp"
#include "kx_model/symbol.hpp"

namespace kx_datahub {

class HistoryService;

class QuoteService {
public:
    QuoteService(HubContext& context, HistoryService& history);
    QuoteService(const QuoteService&) = delete;
    QuoteService& operator=(const QuoteService&) = delete;

    const std::shared_ptr<QuoteMap>& quotes() const noexcept { return quotes_; }
    const QuoteBus& quote_bus() const noexcept { return quote_bus_; }
    // The symbols the watchlist panels show, by watcher id.
    const std::shared_ptr<ViewportMap>& watchlist_viewports() const noexcept { return viewports_; }
    // Changed when watchlist viewports or routes changed; read by the ticker-stream reconciler.
    rt::WatchReceiver<rt::Unit> viewport_changes() const { return viewport_changes_.subscribe(); }
    // Wakes the watchlist poller.
    const std::shared_ptr<rt::Notify>& poller_wake() const noexcept { return poller_wake_; }

    // Completes a US equity quote of an adapter that keeps a daily reference: the regular price,
    // the day's and the extended session's bases from the daily bars around the quote's trading
    // day, then the day's change when the quote has none. Other quotes stay as they are.
    void add_equity_bases(const ProviderAdapter& adapter, kx_model::QuoteSnapshot& quote);
    // Probes the provider that serves the symbol: its newest two 5m bars, the last of which
    // becomes a "candle" quote. The quote enters the quote table unless it would replace a later
    // one; it is refused when the provider was switched off or replaced meanwhile.
    rt::Task<HubResult<kx_model::QuoteSnapshot>> verify_symbol_source(kx_model::SymbolId symbol);
    // Gives the quote back with the open of its UTC day as its day base, when it is a crypto
    // quote of a ticker provider (not of "BRIDGE") with a time and without a day base. The open
    // comes from the quote table, else the stored daily bar, else one budgeted background fetch
    // whose bar is stored. Without an open the quote comes back as it was.
    rt::Task<kx_model::QuoteSnapshot> add_crypto_day(AdapterPtr adapter, kx_model::QuoteSnapshot quote);

    // ---- what the watchlist reads
    // The quotes of the symbols that route to an enabled provider: first those the quote table
    // holds, in the order given; then, for the others, one built from the provider's stored
    // daily and minute bars and kept in the table unless the symbol's route changed meanwhile
    // or another writer was first. Never asks a provider; a symbol without either is missing.
    std::vector<kx_model::QuoteSnapshot> cached_quotes(const std::vector<kx_model::SymbolId>& symbols);
    // The problem of each symbol that has one: "DISABLED" for a switched-off provider, the
    // display text of another routing error, else its provider's last recorded error.
    std::unordered_map<kx_model::SymbolId, std::string>
    quote_issues(const std::vector<kx_model::SymbolId>& symbols) const;

    // ---- quote polling
    // Symbols per request of a provider poll.
    static constexpr std::size_t poll_batch_size = 20;
    // Brings the quotes of the symbols up to date: a symbol a ticker stream pushed moments ago
    // comes from the quote table (completed with its bases), every other symbol from one poll
    // per provider, the polls running side by side. Never fails; a symbol may be missing. The
    // table quotes come first in input order, then each provider's list.
    rt::Task<std::vector<kx_model::QuoteSnapshot>> poll_quotes(std::vector<kx_model::SymbolId> symbols);
    // One provider's poll: batches of `poll_batch_size` asked one after another at background
    // priority, each quote merged into the table and published when it wins. A provider whose
    // hub limiter backs off is not asked; a rate limit ends the poll with the quotes so far; an
    // adapter switched off or replaced meanwhile has its batch's outcome discarded.
    rt::Task<std::vector<kx_model::QuoteSnapshot>>
    poll_provider_quotes(std::string provider_id, AdapterPtr adapter,
                         std::vector<kx_model::SymbolId> symbols);

    // ---- watchlist viewports (called on a shared handle of the hub: they may start the tasks)
    // Stores the watcher's first 60 distinct symbols, in the order given, and answers them; an
    // empty list removes the watcher. A stored list starts the watchlist tasks and wakes the
    // poller; every update tells the ticker-stream reconciler.
    std::vector<kx_model::SymbolId> update_watchlist_viewport_only(std::string watcher_id,
                                                                   std::vector<kx_model::SymbolId> symbols);
    // Forgets the watcher's list; wakes the poller and tells the reconciler either way.
    void remove_watchlist_viewport(std::string_view watcher_id);
    // A receiver of every quote published from now on, whatever its symbol; starts the tasks.
    rt::BroadcastReceiver<kx_model::QuoteSnapshot> subscribe_watchlist_quotes();
    // Whether the named watcher's own list shows the symbol.
    bool is_symbol_in_watcher_viewport(std::string_view watcher_id, const kx_model::SymbolId& symbol) const;
    // Every shown symbol once, in the order first seen.
    std::vector<kx_model::SymbolId> collect_visible_watchlist_symbols() const;
    std::size_t active_watchlist_symbol_count() const { return collect_visible_watchlist_symbols().size(); }
    // Starts the watchlist poller and the ticker-stream reconciler, once per hub, when called on
    // a thread of the runtime.
    void ensure_watchlist_poller_running();

    // ---- watchlist ticker streams
    // Makes each provider's ticker streams match the visible symbols of its enabled, WebSocket
    // capable adapter while somebody listens: unchanged streams stay, a changed symbol list or
    // adapter object replaces the provider's streams, unwanted ones stop. Batches of 40 in
    // stream order (code, exchange, market); a declined batch ends that provider's walk.
    void reconcile_quote_streams();
    // Drops the provider's ticker streams, which stops them; the next reconciliation opens
    // them again with the adapter the registry then holds.
    void remove_quote_streams(std::string_view provider_id);
    // Ticker batches whose stream the provider's adapter accepted.
    std::size_t quote_connection_count(std::string_view provider_id) const;
    // One pushed quote of a stream of `adapter`: checked, stamped, completed, merged into the
    // table and published. False when the stream task must end: the adapter is no longer the
    // provider's current, enabled one.
    bool take_pushed_quote(const AdapterPtr& adapter, kx_model::QuoteSnapshot quote, PushTimes& push_times);

    // ---- the ticker streams' push times
    // Whether the provider's ticker streams pushed a quote of the symbol less than 15 whole
    // seconds ago.
    bool has_recent_pushed_quote(std::string_view provider_id, const kx_model::SymbolId& symbol) const;
    // `use(streams)` on the map from provider id to its ticker streams, under the map's lock.
    template <class Use>
    decltype(auto) with_quote_streams(Use&& use) {
        std::lock_guard lock(streams_mu_);
        return std::forward<Use>(use)(quote_streams_);
    }

    // ---- what a change of routing does to the quotes
    // The symbols that have a quote.
    std::vector<kx_model::SymbolId> quoted_symbols() const;
    // Drops the quotes of the symbols.
    void forget(const std::vector<kx_model::SymbolId>& symbols);
    // Drops the quotes of the symbols `dropped` selects.
    void forget_if(const std::function<bool(const kx_model::SymbolId&)>& dropped);
    // Tells the ticker-stream reconciler that viewports or routes changed.
    void announce_viewport_change() { viewport_changes_.send(rt::Unit{}); }

private:
    // What the quote table gives a symbol a ticker stream pushed lately: its quote, and whether
    // the symbol must be polled all the same.
    struct TableAnswer {
        std::optional<kx_model::QuoteSnapshot> quote;
        bool poll = false;
    };
    rt::Task<TableAnswer> from_table(std::string provider_id, AdapterPtr adapter, kx_model::SymbolId symbol);
    // Sets the error text on the table's quotes of a failed batch and publishes them.
    void mark_failed_batch(const std::vector<kx_model::SymbolId>& batch, const std::string& text);
    // Stores a fetched quote when it wins over the table's, else lets it complete the table's;
    // what changed is appended to `out` and published.
    void merge_polled(kx_model::QuoteSnapshot fetched, std::vector<kx_model::QuoteSnapshot>& out);
    // The "cache" quote of the symbol's newest stored daily or minute bar, without the bases
    // of add_equity_bases; none without stored bars.
    std::optional<kx_model::QuoteSnapshot> quote_from_store(const ProviderAdapter& adapter,
                                                            const kx_model::SymbolId& symbol);

    HubContext& ctx_;
    HistoryService& history_;
    std::shared_ptr<QuoteMap> quotes_ = std::make_shared<QuoteMap>();
    std::shared_ptr<ViewportMap> viewports_ = std::make_shared<ViewportMap>();
    QuoteBus quote_bus_ = rt::broadcast<kx_model::QuoteSnapshot>(quote_bus_capacity).first;
    std::shared_ptr<rt::Notify> poller_wake_ = std::make_shared<rt::Notify>();
    std::atomic<bool> watchlist_started_{false};
    rt::WatchSender<rt::Unit> viewport_changes_ = rt::watch(rt::Unit{}).first;
    mutable std::mutex streams_mu_;
    std::map<std::string, QuoteStreams, std::less<>> quote_streams_;
};

} // namespace kx_datahub
