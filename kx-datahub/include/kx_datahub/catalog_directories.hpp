#pragma once

// The instrument directories of the providers, kept per cache id and backed by the store.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_datahub/clock.hpp"
#include "kx_datahub/error.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/market_records.hpp"
#include "kx_storage/bars_store.hpp"

namespace kx_datahub {

using CatalogList = std::shared_ptr<const std::vector<kx_model::SymbolInfo>>;

class SymbolDirectories {
public:
    // A list is fresh while now - updated-at <= this many milliseconds.
    static constexpr std::int64_t fresh_for_ms = 86'399'999;

    struct Directory {
        std::mutex mu;
        std::optional<std::pair<std::int64_t, CatalogList>> current;
        // The download in flight. Preparations of one directory share it, and it runs on when the
        // caller that started it stops waiting, so the next caller gets its result. Guarded by
        // flight_mu, which is never held together with mu (a download may start inline).
        std::mutex flight_mu;
        std::optional<rt::JoinHandle<HubResult<CatalogList>>> preparing;
    };

    SymbolDirectories(rt::Executor executor, std::shared_ptr<const Clock> clock);

    // The directory of the cache id, seeded from the stored full catalog on first use. Blocks on
    // the store; tasks use directory_async, which seeds on the blocking pool.
    std::shared_ptr<Directory> directory(kx_storage::BarsStore& store, std::string_view key);
    rt::Task<std::shared_ptr<Directory>> directory_async(std::shared_ptr<kx_storage::BarsStore> store,
                                                         std::string key);
    // The current list when fresh, else one download shared by every concurrent caller.
    rt::Task<HubResult<CatalogList>> prepare(std::shared_ptr<kx_storage::BarsStore> store,
                                             AdapterPtr adapter);
    rt::Task<HubResult<std::vector<kx_model::SymbolInfo>>>
    search(std::shared_ptr<kx_storage::BarsStore> store, AdapterPtr adapter, std::string query,
           std::optional<kx_model::Market> market);
    // What is known without the network, of any age; none for live-search providers.
    std::optional<std::vector<kx_model::SymbolInfo>>
    cached_matches(kx_storage::BarsStore& store, const ProviderAdapter& adapter, std::string_view query);
    // The same for tasks: the store is read on the blocking pool.
    rt::Task<std::optional<std::vector<kx_model::SymbolInfo>>>
    cached_matches_async(std::shared_ptr<kx_storage::BarsStore> store, AdapterPtr adapter, std::string query);
    // Entries of the current list, without creating the directory.
    std::optional<std::size_t> count(std::string_view key) const;

    bool is_fresh(std::int64_t updated_at_ms) const;

private:
    // The full list's spot matches, when the directory has a list.
    static std::optional<std::vector<kx_model::SymbolInfo>> matches_of(Directory& dir,
                                                                       std::string_view query);
    rt::Task<HubResult<CatalogList>> download(std::shared_ptr<kx_storage::BarsStore> store,
                                              AdapterPtr adapter, std::shared_ptr<Directory> dir);

    rt::Executor executor_;
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Directory>, std::less<>> directories_;
};

// The trimmed, upper-cased query under which a cached search answer is stored.
std::string catalog_query_key(std::string_view query);

} // namespace kx_datahub
