// Chart-source preferences: the provider chosen per market and exchange.

#include <utility>

#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {

StorageResult<std::vector<ChartSourcePreference>> SqliteStore::chart_source_preferences() {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<ChartSourcePreference>> {
        KX_TRY_ASSIGN(stmt,
                      conn.prepare("SELECT market, exchange, provider_id FROM chart_source_preferences"));
        KX_TRY_ASSIGN(rows, stmt.collect([](const db::Stmt& row) {
            return std::make_pair(row.text(0),
                                  ChartSourcePreference{kx_model::Market::Cn, row.text(1), row.text(2)});
        }));
        std::vector<ChartSourcePreference> preferences;
        for (auto& [market_text, preference] : rows) {
            auto market = kx_model::market_from_str(market_text);
            if (!market) {
                return tl::make_unexpected(StorageError::invalid_input(market_text));
            }
            preference.market = *market;
            preferences.push_back(std::move(preference));
        }
        return preferences;
    });
}

StorageResult<void> SqliteStore::prefer_chart_source(kx_model::Market market,
                                                     const std::vector<std::string>& exchanges,
                                                     std::string_view provider_id) {
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        for (const auto& exchange : exchanges) {
            KX_TRY_ASSIGN(stmt,
                          conn.prepare("INSERT OR REPLACE INTO chart_source_preferences VALUES(?1,?2,?3)"));
            KX_TRY(stmt.bind_all(kx_model::as_str(market), exchange, provider_id));
            KX_TRY(stmt.run());
        }
        return {};
    });
}

} // namespace kx_storage
