#include "nuvor_desktop/app_state.hpp"

namespace nuvor_desktop {

std::shared_ptr<AppState> AppState::with_stores(kx_datahub::rt::Executor executor,
                                                std::shared_ptr<kx_storage::BarsStore> bars,
                                                HubOptions options) {
    kx_datahub::AdapterRegistry registry;
    if (options.register_adapters)
        options.register_adapters(registry);
    auto state = std::make_shared<AppState>();
    state->hub = kx_datahub::UnifiedDataHub::create(std::move(registry), bars, std::move(executor),
                                                    std::move(options.clock), options.timing);
    state->bars = std::move(bars);
    return state;
}

std::shared_ptr<AppState> AppState::with_sqlite(kx_datahub::rt::Executor executor,
                                                std::shared_ptr<kx_storage::SqliteStore> store,
                                                HubOptions options) {
    auto state = with_stores(std::move(executor), store, std::move(options));
    state->sqlite = std::move(store);
    return state;
}

} // namespace nuvor_desktop
