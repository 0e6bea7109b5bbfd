/*
 * Keeps the providers' symbol catalogs prepared and answers symbol searches from them or from the
 * providers. run_catalog_refresh repeats prepare_symbol_catalogs, which fills symbol_directories_
 * with a bounded number of tasks at a time. search_symbols asks the enabled adapters in parallel,
 * taking cached matches first and falling back to search_provider_symbols, then merges the
 * answers. cached_symbol_matches reads only what is already held, and bridge_listing looks up one
 * symbol at the bridge adapter of its market.
 */
#include <set>

#include <fmt/format.h>

#include "kx_datahub/budget.hpp"
#include "kx_datahub/hub/provider_service.hpp"
#include "time_limit.hpp"

namespace kx_datahub {
namespace {

using SymbolList = std::vector<kx_model::SymbolInfo>;

// The exchange under which the bridge adapters are registered, one per market.
constexpr std::string_view kBridgeExchange = "BRIDGE";

// Counts one waiter for as long as it lives.
class WaitCount {
public:
    explicit WaitCount(std::atomic<std::size_t>& n) : n_(n) { ++n_; }
    ~WaitCount() { --n_; }
    // A copy would count down a second time without having counted up.
    WaitCount(const WaitCount&) = delete;
    WaitCount& operator=(const WaitCount&) = delete;

private:
    std::atomic<std::size_t>& n_;
};

bool lists_market(const ProviderAdapter& adapter, std::optional<kx_model::Market> market) {
    if (!market)
        return true;
    // One local value, so that both iterators belong to the same list.
    const auto caps = adapter.capabilities();
    return std::find(caps.markets.begin(), caps.markets.end(), *market) != caps.markets.end();
}

} // namespace

// Returns once every task has ended. A failed preparation does not stop the others and is not
// returned; it is recorded under the adapter's cache id.
rt::Task<void> ProviderService::prepare_symbol_catalogs(std::optional<std::string> provider_id) {
    std::vector<AdapterPtr> adapters;
    for (AdapterPtr& a : ctx_.enabled_adapters(
             provider_id ? std::optional<std::string_view>(*provider_id) : std::nullopt, std::nullopt)) {
        // LiveSearch adapters are left out, as they are searched at the provider and have no
        // catalog to prepare.
        if (a->traits().catalog_mode != CatalogMode::LiveSearch)
            adapters.push_back(std::move(a));
    }
    // The semaphore belongs to this call, so two calls running together each have their own limit.
    auto permits = std::make_shared<rt::Semaphore>(timing_.catalog_preparations);
    auto self = shared();
    std::vector<rt::JoinHandle<void>> tasks;
    for (AdapterPtr& adapter : adapters) {
        // The lambda captures nothing and takes its state as parameters. Those are kept in the
        // coroutine frame, whereas captures would die with the temporary lambda while the task
        // still runs.
        tasks.push_back(
            rt::spawn(executor_,
                      [](std::shared_ptr<ProviderService> self, std::shared_ptr<rt::Semaphore> sem,
                         AdapterPtr a) -> rt::Task<void> {
                          rt::Semaphore::Permit permit;
                          // Trying first keeps the waiting count to tasks that found no free
                          // permit. With 2 permits and 5 adapters, up to 3 are counted. The permit
                          // then lives to the end of the task and so covers the preparation.
                          if (auto free = sem->try_acquire()) {
                              permit = std::move(*free);
                          } else {
                              const WaitCount waiting(self->catalog_preparations_waiting_);
                              permit = co_await sem->acquire();
                          }
                          auto prepared = co_await self->symbol_directories_.prepare(self->store_, a);
                          if (!prepared)
                              self->ctx_.record_sync_err(a->cache_id(), prepared.error().message());
                      }(self, permits, std::move(adapter))));
    }
    for (auto& t : tasks)
        co_await t.join();
}

std::size_t ProviderService::catalog_preparations_waiting() const {
    return catalog_preparations_waiting_.load();
}

// Never returns by itself. The pause begins after a pass has ended: a pass of 20 s and a pause of
// 600 s give a start every 620 s.
rt::Task<void> ProviderService::run_catalog_refresh() {
    for (;;) {
        co_await prepare_symbol_catalogs(std::nullopt);
        co_await clock_->sleep_for(timing_.catalog_refresh);
    }
}

rt::Task<HubResult<SymbolList>>
ProviderService::search_provider_symbols(std::string provider_id, std::string query,
                                         std::optional<kx_model::Market> market) {
    auto got = ctx_.with_registry([&](const AdapterRegistry& registry) { return registry.get(provider_id); });
    if (!got)
        co_return hub_error(std::move(got.error()));
    const AdapterPtr adapter = std::move(*got);
    if (!ctx_.is_provider_enabled(provider_id))
        co_return hub_error(DataHubError::provider_disabled(provider_id));
    // market is set here, because lists_market accepts every adapter when there is none.
    if (!lists_market(*adapter, market))
        co_return hub_error(DataHubError::market_unsupported(*market));

    auto self = shared();
    auto search = [](std::shared_ptr<ProviderService> self, AdapterPtr a, std::string q,
                     std::optional<kx_model::Market> m) -> rt::Task<HubResult<SymbolList>> {
        co_return co_await self->symbol_directories_.search(self->store_, std::move(a), std::move(q), m);
    }(self, adapter, std::move(query), market);
    auto found = co_await detail::within_limit<SymbolList>(
        executor_, clock_, adapter->traits().symbol_search_timeout, std::move(search));
    if (!found)
        co_return found;

    // The settings may change while the search is awaited. The result counts only if the provider
    // is still enabled and the registry still holds the very same adapter object; apply_config may
    // have registered a reconfigured copy, whose symbols can differ.
    bool unchanged = ctx_.is_provider_enabled(provider_id);
    if (unchanged) {
        auto now =
            ctx_.with_registry([&](const AdapterRegistry& registry) { return registry.get(provider_id); });
        unchanged = now && *now == adapter;
    }
    if (!unchanged)
        co_return hub_error(DataHubError::invalid_config("Source changed during search"));
    co_return found;
}

rt::Task<HubResult<SymbolList>> ProviderService::search_symbols(std::string query,
                                                                std::optional<kx_model::Market> market) {
    auto self = shared();
    std::vector<rt::JoinHandle<HubResult<SymbolList>>> tasks;
    for (AdapterPtr& adapter : ctx_.enabled_adapters(std::nullopt, market)) {
        tasks.push_back(rt::spawn(executor_,
                                  [](std::shared_ptr<ProviderService> self, AdapterPtr a, std::string q,
                                     std::optional<kx_model::Market> m) -> rt::Task<HubResult<SymbolList>> {
                                      // q is moved on only after this lookup has finished, since
                                      // the live search below needs it too.
                                      auto known =
                                          self->symbol_directories_.cached_matches_async(self->store_, a, q);
                                      if (auto cached = co_await std::move(known))
                                          co_return std::move(*cached);
                                      co_return co_await self->search_provider_symbols(std::string(a->id()),
                                                                                       std::move(q), m);
                                  }(self, std::move(adapter), query, market)));
    }
    SymbolList merged;
    std::set<std::string, std::less<>> taken;
    std::optional<DataHubError> last_error;
    // Joining in the order of starting makes the merged order independent of which provider
    // answers first.
    for (auto& task : tasks) {
        auto result = co_await task.join();
        if (!result) {
            last_error = std::move(result.error());
            continue;
        }
        for (kx_model::SymbolInfo& info : *result) {
            // The first adapter to list a canonical id wins; later duplicates are dropped.
            if (taken.insert(info.id.canonical()).second)
                merged.push_back(std::move(info));
        }
    }
    // An error surfaces only if no symbol was found. One failure beside one match gives the match,
    // one failure beside an empty answer gives the failure, and no adapters at all give an empty
    // list.
    if (!merged.empty() || !last_error)
        co_return merged;
    co_return hub_error(std::move(*last_error));
}

SymbolList ProviderService::cached_symbol_matches(std::string_view query,
                                                  std::optional<kx_model::Market> market) const {
    std::vector<AdapterPtr> adapters;
    ctx_.with_registry([&](const AdapterRegistry& registry) {
        // Disabled adapters take part as well. They are gathered first and matched after the
        // registry call has ended. Unlike in search_symbols, a symbol listed by two adapters
        // appears twice.
        for (const std::string& id : registry.ids()) {
            auto adapter = registry.get(id);
            if (adapter && lists_market(**adapter, market))
                adapters.push_back(std::move(*adapter));
        }
    });
    SymbolList out;
    for (const AdapterPtr& adapter : adapters) {
        if (auto matches = symbol_directories_.cached_matches(*store_, *adapter, query))
            out.insert(out.end(), std::make_move_iterator(matches->begin()),
                       std::make_move_iterator(matches->end()));
    }
    return out;
}

// Keeps market and code but swaps the exchange for the bridge's, then looks for exactly that id.
rt::Task<HubResult<kx_model::SymbolInfo>> ProviderService::bridge_listing(kx_model::SymbolId symbol) {
    auto listing_id = kx_model::SymbolId::make(symbol.market(), kBridgeExchange, symbol.code());
    if (!listing_id)
        co_return hub_error(
            DataHubError::invalid_config(fmt::format("Unsupported symbol: {}", symbol.code())));
    auto adapter = ctx_.resolve_enabled_adapter(*listing_id);
    if (!adapter)
        co_return hub_error(std::move(adapter.error()));
    auto search = (*adapter)->search_symbols(symbol.code(), symbol.market());
    auto budgeted = run_budgeted(limiters_, *adapter, RequestPriority::Foreground, std::move(search));
    auto listed = co_await std::move(budgeted);
    if (!listed)
        co_return hub_error(std::move(listed.error()));
    // A search by code may also return similar symbols, so the first hit is not good enough.
    for (kx_model::SymbolInfo& info : *listed) {
        if (info.id == *listing_id)
            co_return std::move(info);
    }
    co_return hub_error(DataHubError::invalid_config(fmt::format("Unsupported symbol: {}", symbol.code())));
}

} // namespace kx_datahub
