#include "kx_datahub/catalog_directories.hpp"

#include "kx_datahub/catalog.hpp"
#include "text_space.hpp"

namespace kx_datahub {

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

rt::Task<HubResult<CatalogList>> SymbolDirectories::download(std::shared_ptr<kx_storage::BarsStore> store,
                                                             AdapterPtr adapter,
                                                             std::shared_ptr<Directory> dir) {
    auto fetched = co_await adapter->fetch_catalog();
    if (!fetched)
        co_return hub_error(std::move(fetched.error()));
    if (fetched->empty() && !adapter->accepts_empty_catalog())
        co_return hub_error(DataHubError::parse("Instrument directory is empty"));
    const std::int64_t t = clock_->now_utc_ms();
    if (auto saved = store->save_symbol_catalog(adapter->cache_id(), "", t, *fetched); !saved)
        co_return hub_error(DataHubError::storage(saved.error().message()));
    CatalogList list = std::make_shared<const std::vector<kx_model::SymbolInfo>>(std::move(*fetched));
    std::lock_guard lock(dir->mu);
    dir->current.emplace(t, list);
    co_return list;
}

rt::Task<HubResult<CatalogList>> SymbolDirectories::prepare(std::shared_ptr<kx_storage::BarsStore> store,
                                                            AdapterPtr adapter) {
    std::shared_ptr<Directory> dir = directory(*store, adapter->cache_id());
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
    const CatalogMode mode = adapter->catalog_mode();
    if (mode == CatalogMode::LiveSearch)
        co_return co_await adapter->search_symbols(std::move(query), market);
    if (mode == CatalogMode::CachedSearch && !detail::trim_unicode_space(query).empty()) {
        const std::string key(adapter->cache_id());
        const std::string query_key = catalog_query_key(query);
        bool had_stored = false;
        if (auto stored = store->load_symbol_catalog(key, query_key); stored && *stored) {
            had_stored = true;
            if (is_fresh((*stored)->updated_at_ms))
                co_return std::move((*stored)->symbols);
        }
        auto answer = co_await adapter->search_symbols(query, market);
        if (!answer)
            co_return hub_error(std::move(answer.error()));
        if (!answer->empty() || had_stored) {
            if (auto saved = store->save_symbol_catalog(key, query_key, clock_->now_utc_ms(), *answer);
                !saved)
                co_return hub_error(DataHubError::storage(saved.error().message()));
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

std::optional<std::vector<kx_model::SymbolInfo>>
SymbolDirectories::cached_matches(kx_storage::BarsStore& store, const ProviderAdapter& adapter,
                                  std::string_view query) {
    switch (adapter.catalog_mode()) {
    case CatalogMode::FullList: {
        auto dir = directory(store, adapter.cache_id());
        CatalogList list;
        {
            std::lock_guard lock(dir->mu);
            if (dir->current)
                list = dir->current->second;
        }
        if (!list)
            return std::nullopt;
        return catalog::filter_spot_catalog(*list, query);
    }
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
