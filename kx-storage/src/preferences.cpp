// Chart-source preferences: the provider chosen per market and exchange.

#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {

StorageResult<std::vector<ChartSourcePreference>> SqliteStore::chart_source_preferences() {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<ChartSourcePreference>> {
        auto stmt = conn.prepare("SELECT market, exchange, provider_id FROM chart_source_preferences");
        if (!stmt) {
            return tl::make_unexpected(std::move(stmt.error()));
        }
        std::vector<ChartSourcePreference> preferences;
        for (;;) {
            auto row = stmt->step();
            if (!row) {
                return tl::make_unexpected(std::move(row.error()));
            }
            if (!*row) {
                return preferences;
            }
            const std::string market_text = stmt->text(0);
            auto market = kx_model::market_from_str(market_text);
            if (!market) {
                return tl::make_unexpected(StorageError::invalid_input(market_text));
            }
            preferences.push_back(ChartSourcePreference{*market, stmt->text(1), stmt->text(2)});
        }
    });
}

StorageResult<void> SqliteStore::prefer_chart_source(kx_model::Market market,
                                                     const std::vector<std::string>& exchanges,
                                                     std::string_view provider_id) {
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        for (const auto& exchange : exchanges) {
            auto stmt = conn.prepare("INSERT OR REPLACE INTO chart_source_preferences VALUES(?1,?2,?3)");
            if (!stmt) {
                return tl::make_unexpected(std::move(stmt.error()));
            }
            KX_TRY(stmt->bind_all(kx_model::as_str(market), exchange, provider_id));
            KX_TRY(stmt->run());
        }
        return {};
    });
}

} // namespace kx_storage
