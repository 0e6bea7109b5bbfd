#include "kx_datahub/catalog_directories.hpp"

#include "kx_datahub/catalog.hpp"
#include "text_space.hpp"

namespace kx_datahub {
namespace {

// Runs a store call on the blocking pool, off the workers; what it threw becomes a storage error.
template <class F, class R = typename std::invoke_result_t<F&>::value_type>
rt::Task<HubResult<R>> on_store(F call) {
    auto op = rt::spawn_blocking(std::move(call));
    auto done = co_await std::move(op);
    if (!done)
        co_return hub_error(DataHubError::storage(std::move(done.error())));
    if (!*done)
        co_return hub_error(DataHubError::storage(done->error().message()));
    if constexpr (std::is_void_v<R>)
        co_return HubResult<void>();
    else
        co_return std::move(**done);
}

} // namespace

std::string catalog_query_key(std::string_view query) {
    return detail::unicode_upper(detail::trim_unicode_space(query));
}

SymbolDirectories::SymbolDirectories(rt::Executor executor, std::shared_ptr<const Clock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {}

bool SymbolDirectories::is_fresh(std::int64_t updated_at_ms) const {
    const std::int64_t now = clock_->now_utc_ms();
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, updated_at_ms, &age))
        age = updated_at_ms > now ? INT64_MIN : INT64_MAX;
    return age <= fresh_for_ms;
}

std::shared_ptr<SymbolDirectories::Directory> SymbolDirectories::directory(kx_storage::BarsStore& store,
                                                                           std::string_view key) {
    std::lock_guard lock(mu_);
    if (auto it = directories_.find(key); it != directories_.end())
        return it->second;
    auto dir = std::make_shared<Directory>();
    if (auto stored = store.load_symbol_catalog(key, ""); stored && *stored) {
        dir->current.emplace(
            (*stored)->updated_at_ms,
            std::make_shared<const std::vector<kx_model::SymbolInfo>>(std::move((*stored)->symbols)));
    }
    directories_.emplace(std::string(key), dir);
    return dir;
}

rt::Task<std::shared_ptr<SymbolDirectories::Directory>>
SymbolDirectories::directory_async(std::shared_ptr<kx_storage::BarsStore> store, std::string key) {
    {
        std::lock_guard lock(mu_);
        if (auto it = directories_.find(key); it != directories_.end())
            co_return it->second;
    }
    // Seeded from the blocking pool; a caller that got there first keeps its directory.
    auto dir = std::make_shared<Directory>();
    auto load = [store, key] { return store->load_symbol_catalog(key, ""); };
    auto op = on_store(std::move(load));
    auto stored = co_await std::move(op);
    if (stored && *stored) {
        dir->current.emplace(
            (*stored)->updated_at_ms,
            std::make_shared<const std::vector<kx_model::SymbolInfo>>(std::move((*stored)->symbols)));
    }
    std::lock_guard lock(mu_);
    co_return directories_.try_emplace(key, std::move(dir)).first->second;
}

rt::Task<HubResult<CatalogList>> SymbolDirectories::download(std::shared_ptr<kx_storage::BarsStore> store,
                                                             AdapterPtr adapter,
                                                             std::shared_ptr<Directory> dir) {
    auto fetched = co_await adapter->fetch_catalog();
    if (!fetched)
        co_return hub_error(std::move(fetched.error()));
    if (fetched->empty() && !adapter->traits().accepts_empty_catalog)
        co_return hub_error(DataHubError::parse("Instrument directory is empty"));
    const std::int64_t t = clock_->now_utc_ms();
    CatalogList list = std::make_shared<const std::vector<kx_model::SymbolInfo>>(std::move(*fetched));
    auto save = [store, key = std::string(adapter->cache_id()), t, list] {
        return store->save_symbol_catalog(key, "", t, *list);
    };
    auto op = on_store(std::move(save));
    auto saved = co_await std::move(op);
    if (!saved)
        co_return hub_error(std::move(saved.error()));
    std::lock_guard lock(dir->mu);
    dir->current.emplace(t, list);
    co_return list;
}

rt::Task<HubResult<CatalogList>> SymbolDirectories::prepare(std::shared_ptr<kx_storage::BarsStore> store,
                                                            AdapterPtr adapter) {
    auto seed = directory_async(store, std::string(adapter->cache_id()));
    std::shared_ptr<Directory> dir = co_await std::move(seed);
    std::optional<rt::JoinHandle<HubResult<CatalogList>>> flight;
    {
        std::lock_guard flight_lock(dir->flight_mu);
        {
            std::lock_guard lock(dir->mu);
            if (dir->current && is_fresh(dir->current->first))
                co_return dir->current->second;
        }
        if (!dir->preparing || dir->preparing->is_finished())
            dir->preparing.emplace(rt::spawn(executor_, download(store, adapter, dir)));
        flight = dir->preparing;
    }
    co_return co_await flight->join();
}

rt::Task<HubResult<std::vector<kx_model::SymbolInfo>>>
SymbolDirectories::search(std::shared_ptr<kx_storage::BarsStore> store, AdapterPtr adapter, std::string query,
                          std::optional<kx_model::Market> market) {
    const CatalogMode mode = adapter->traits().catalog_mode;
    if (mode == CatalogMode::LiveSearch)
        co_return co_await adapter->search_symbols(std::move(query), market);
    if (mode == CatalogMode::CachedSearch && !detail::trim_unicode_space(query).empty()) {
        const std::string key(adapter->cache_id());
        const std::string query_key = catalog_query_key(query);
        bool had_stored = false;
        auto load = [store, key, query_key] { return store->load_symbol_catalog(key, query_key); };
        auto load_op = on_store(std::move(load));
        auto stored = co_await std::move(load_op);
        if (stored && *stored) {
            had_stored = true;
            if (is_fresh((*stored)->updated_at_ms))
                co_return std::move((*stored)->symbols);
        }
        auto answer = co_await adapter->search_symbols(query, market);
        if (!answer)
            co_return hub_error(std::move(answer.error()));
        if (!answer->empty() || had_stored) {
            auto found = std::make_shared<const std::vector<kx_model::SymbolInfo>>(std::move(*answer));
            auto save = [store, key, query_key, t = clock_->now_utc_ms(), found] {
                return store->save_symbol_catalog(key, query_key, t, *found);
            };
            auto save_op = on_store(std::move(save));
            auto saved = co_await std::move(save_op);
            if (!saved)
                co_return hub_error(std::move(saved.error()));
            co_return *found;
        }
        co_return std::move(*answer);
    }
    auto list = co_await prepare(store, adapter);
    if (!list)
        co_return hub_error(std::move(list.error()));
    if (mode == CatalogMode::CachedSearch)
        co_return std::vector<kx_model::SymbolInfo>(**list);
    co_return catalog::filter_spot_catalog(**list, query);
}

rt::Task<std::optional<std::vector<kx_model::SymbolInfo>>>
SymbolDirectories::cached_matches_async(std::shared_ptr<kx_storage::BarsStore> store, AdapterPtr adapter,
                                        std::string query) {
    switch (adapter->traits().catalog_mode) {
    case CatalogMode::FullList: {
        auto seed = directory_async(store, std::string(adapter->cache_id()));
        auto dir = co_await std::move(seed);
        co_return matches_of(*dir, query);
    }
    case CatalogMode::CachedSearch: {
        auto load = [store, key = std::string(adapter->cache_id()), query_key = catalog_query_key(query)] {
            return store->load_symbol_catalog(key, query_key);
        };
        auto op = on_store(std::move(load));
        auto stored = co_await std::move(op);
        if (!stored || !*stored)
            co_return std::nullopt;
        co_return std::move((*stored)->symbols);
    }
    case CatalogMode::LiveSearch:
        break;
    }
    co_return std::nullopt;
}

std::optional<std::vector<kx_model::SymbolInfo>> SymbolDirectories::matches_of(Directory& dir,
                                                                               std::string_view query) {
    CatalogList list;
    {
        std::lock_guard lock(dir.mu);
        if (dir.current)
            list = dir.current->second;
    }
    if (!list)
        return std::nullopt;
    return catalog::filter_spot_catalog(*list, query);
}

std::optional<std::vector<kx_model::SymbolInfo>>
SymbolDirectories::cached_matches(kx_storage::BarsStore& store, const ProviderAdapter& adapter,
                                  std::string_view query) {
    switch (adapter.traits().catalog_mode) {
    case CatalogMode::FullList:
        return matches_of(*directory(store, adapter.cache_id()), query);
    case CatalogMode::CachedSearch: {
        auto stored = store.load_symbol_catalog(adapter.cache_id(), catalog_query_key(query));
        if (!stored || !*stored)
            return std::nullopt;
        return std::move((*stored)->symbols);
    }
    case CatalogMode::LiveSearch:
        break;
    }
    return std::nullopt;
}

std::optional<std::size_t> SymbolDirectories::count(std::string_view key) const {
    std::shared_ptr<Directory> dir;
    {
        std::lock_guard lock(mu_);
        auto it = directories_.find(key);
        if (it == directories_.end())
            return std::nullopt;
        dir = it->second;
    }
    std::lock_guard lock(dir->mu);
    if (!dir->current)
        return std::nullopt;
    return dir->current->second->size();
}

} // namespace kx_datahub
