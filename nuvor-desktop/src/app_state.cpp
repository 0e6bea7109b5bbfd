#include "nuvor_desktop/app_state.hpp"

namespace nuvor_desktop {

std::shared_ptr<AppState> AppState::with_stores(std::shared_ptr<kx_storage::BarsStore> bars) {
    auto state = std::make_shared<AppState>();
    state->bars = std::move(bars);
    return state;
}

std::shared_ptr<AppState> AppState::with_sqlite(std::shared_ptr<kx_storage::SqliteStore> store) {
    auto state = with_stores(store);
    state->sqlite = std::move(store);
    return state;
}

} // namespace nuvor_desktop
