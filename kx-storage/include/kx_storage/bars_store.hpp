/*
 * Defines the interface through which cached bars and per-provider reference data are loaded and
 * stored, with the plain records that cross it. Bars are addressed by provider, symbol and
 * timeframe, corporate actions and drawing bases by provider and symbol, and catalogs by source
 * and query. The results are wrapped in StorageResult, so a failed operation is told apart from
 * one that found nothing. The class is abstract and holds no data of its own. Timestamps such as
 * check, fetch and observation times are handed in by the caller.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_model/bar.hpp"
#include "kx_model/drawing_basis.hpp"
#include "kx_model/json.hpp"
#include "kx_model/market_records.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "kx_storage/error.hpp"

namespace kx_storage {

// One bar as a cache write left it.
struct MergedBar {
    kx_model::Bar bar; // the input bar when this write stored it, else its time with the stored values
    // Describes the bar as it now stands in the cache, so it can differ from what the caller sent
    // when the stored row won.
    bool is_closed = false;
    bool written = false; // false when the stored row won

    friend bool operator==(const MergedBar&, const MergedBar&) = default;
};

// One cached row as history paging reads it.
struct CachedHistoryBar {
    std::int64_t time = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
    bool is_closed = false;
    // Can be empty, since next-open times are recorded on closed bars. Readers must not take a
    // missing value for a time of zero.
    std::optional<std::int64_t> next_open_ms;

    // Compares every field, and the prices as doubles, so a row with a NaN price is not equal even
    // to itself.
    friend bool operator==(const CachedHistoryBar&, const CachedHistoryBar&) = default;
};

// (bar time, time the next bar opens), recorded on closed bars.
using NextOpenPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
// Bar time to closed flag; overrides the closed-before boundary for the listed times.
using ClosedFlags = std::map<std::int64_t, bool>;
// Session start (UTC ms) to (session end, kind).
using SessionCalendar = std::map<std::int64_t, std::pair<std::int64_t, kx_model::SessionKind>>;

// A daily reference download: daily bars ascending with the provider's corporate actions.
struct DailySeries {
    // This struct has no equality operator, unlike the records around it, so two downloads have to
    // be compared vector by vector.
    std::vector<kx_model::Bar> bars;
    std::vector<kx_model::CorporateAction> actions;
};

// A provider's stored configuration.
struct ProviderConfigRecord {
    std::string provider_id;
    bool enabled = false;
    // Empty when no key is stored. The record carries the key itself, so take care where a whole
    // record is logged or passed on.
    std::optional<std::string> api_key;
    std::optional<std::string> endpoint_url; // none: the provider's built-in default
    std::int64_t updated_at_ms = 0;

    friend bool operator==(const ProviderConfigRecord&, const ProviderConfigRecord&) = default;
};

// An endpoint used before with a provider. The key itself is only given out by saved_endpoint_key.
struct SavedEndpointEntry {
    std::string provider_id;
    std::string endpoint_url;
    // Says that a key exists without giving it out, so the list of endpoints can be shown without
    // exposing keys.
    bool has_key = false;

    friend bool operator==(const SavedEndpointEntry&, const SavedEndpointEntry&) = default;
};

// The provider the user chose to chart a market and exchange.
struct ChartSourcePreference {
    // A default-built record already names a market, so Cn here does not mean that the user chose
    // it. Set all three fields together.
    kx_model::Market market = kx_model::Market::Cn;
    std::string exchange;
    std::string provider_id;

    friend bool operator==(const ChartSourcePreference&, const ChartSourcePreference&) = default;
};

// A stored symbol catalog: the caller's fetch time with the entries.
struct StoredCatalog {
    std::int64_t updated_at_ms = 0;
    std::vector<kx_model::SymbolInfo> symbols;

    friend bool operator==(const StoredCatalog&, const StoredCatalog&) = default;
};

// The cached bars and the per-provider reference data of the hub. Provider ids are the adapters'
// cache ids. Every operation is synchronous and may block on the database.
class BarsStore {
public:
    // Lets an implementation be destroyed through a pointer to this interface and still run its
    // own destructor.
    virtual ~BarsStore() = default;

    // The id and the symbol are only borrowed for the call, here and in the methods below, so an
    // implementation that keeps them must copy them.
    virtual StorageResult<std::vector<kx_model::Bar>> load_bars(std::string_view provider_id,
                                                                const kx_model::SymbolId& symbol,
                                                                kx_model::Timeframe timeframe,
                                                                std::uint64_t limit) = 0;
    // Takes the same arguments as load_bars_before but returns rows with their closed flag and
    // next open. Use this one when paging has to know whether a bar was final.
    virtual StorageResult<std::vector<CachedHistoryBar>>
    load_history_before(std::string_view provider_id, const kx_model::SymbolId& symbol,
                        kx_model::Timeframe timeframe, std::int64_t before, std::uint64_t limit) = 0;
    // The result is plain bars, so the closed flag and the next-open time are not available to the
    // caller.
    virtual StorageResult<std::vector<kx_model::Bar>>
    load_bars_before(std::string_view provider_id, const kx_model::SymbolId& symbol,
                     kx_model::Timeframe timeframe, std::int64_t before, std::uint64_t limit) = 0;
    // Has no limit argument, so an early `since` can bring back a very long series.
    virtual StorageResult<std::vector<kx_model::Bar>> load_bars_since(std::string_view provider_id,
                                                                      const kx_model::SymbolId& symbol,
                                                                      kx_model::Timeframe timeframe,
                                                                      std::int64_t since) = 0;
    // There are two things to check: the outer result for a failure, then the inner optional,
    // which is empty when there is no time to give.
    virtual StorageResult<std::optional<std::int64_t>> latest_bar_time(std::string_view provider_id,
                                                                       const kx_model::SymbolId& symbol,
                                                                       kx_model::Timeframe timeframe) = 0;
    virtual StorageResult<std::vector<kx_model::Bar>>
    load_closed_bars(std::string_view provider_id, const kx_model::SymbolId& symbol,
                     kx_model::Timeframe timeframe, std::int64_t from, std::int64_t to) = 0;
    // Gets no information about which bars are closed. A caller that knows it should use one of
    // the writes below, which take a boundary.
    virtual StorageResult<std::size_t> upsert_bars(std::string_view provider_id,
                                                   const kx_model::SymbolId& symbol,
                                                   kx_model::Timeframe timeframe,
                                                   const std::vector<kx_model::Bar>& bars) = 0;
    // One boundary settles the closed state for the whole batch, and there is no way to make an
    // exception for a single bar.
    virtual StorageResult<std::size_t> write_bar_snapshot(std::string_view provider_id,
                                                          const kx_model::SymbolId& symbol,
                                                          kx_model::Timeframe timeframe,
                                                          const std::vector<kx_model::Bar>& bars,
                                                          std::int64_t closed_before) = 0;
    // The next-open pairs carry their own bar time, so they are matched by time and not by
    // position in `bars`.
    virtual StorageResult<std::size_t>
    write_history_page(std::string_view provider_id, const kx_model::SymbolId& symbol,
                       kx_model::Timeframe timeframe, const std::vector<kx_model::Bar>& bars,
                       std::int64_t closed_before, const NextOpenPairs& next_open) = 0;
    // Flags in `closed_flags` win over the boundary: a bar time mapped to false counts as open
    // even if it lies before `closed_before`. Go on with the returned bars and not the input,
    // because where `written` is false the stored values were kept.
    virtual StorageResult<std::vector<MergedBar>>
    merge_history_page(std::string_view provider_id, const kx_model::SymbolId& symbol,
                       kx_model::Timeframe timeframe, const std::vector<kx_model::Bar>& bars,
                       std::int64_t closed_before, const NextOpenPairs& next_open,
                       const ClosedFlags& closed_flags, std::int64_t observed_at) = 0;

    // Tells a symbol that was checked and has no actions from one that was never checked, which an
    // empty action list alone cannot show.
    virtual StorageResult<std::optional<std::int64_t>>
    actions_checked_at(std::string_view provider_id, const kx_model::SymbolId& symbol) = 0;
    // An empty list is meaningful input: together with `checked_at` it records that the check
    // found no actions.
    virtual StorageResult<void> replace_actions(std::string_view provider_id,
                                                const kx_model::SymbolId& symbol,
                                                const std::vector<kx_model::CorporateAction>& actions,
                                                std::int64_t checked_at) = 0;
    // Takes the start of a provider id and not a whole one, so several ids can match, yet at most
    // one basis is returned.
    virtual StorageResult<std::optional<std::string>> prior_price_basis(std::string_view provider_id_prefix,
                                                                        const kx_model::SymbolId& symbol,
                                                                        kx_model::Timeframe timeframe) = 0;
    // There is no timeframe argument, so one history serves all timeframes of the symbol.
    virtual StorageResult<std::optional<kx_model::DrawingBasisHistory>>
    load_drawing_basis_history(std::string_view provider_id, const kx_model::SymbolId& symbol) = 0;
    virtual StorageResult<void> save_drawing_basis_history(std::string_view provider_id,
                                                           const kx_model::SymbolId& symbol,
                                                           const kx_model::DrawingBasisHistory& history) = 0;
    // `observed` is not changed, so the caller has to use the returned calendar. Both are keyed by
    // session start and hold at most one session for each start.
    virtual StorageResult<SessionCalendar> trading_sessions(std::string_view provider_id,
                                                            const kx_model::SymbolId& symbol,
                                                            std::int64_t from, std::int64_t to,
                                                            const SessionCalendar& observed) = 0;
    virtual StorageResult<std::vector<kx_model::CorporateAction>>
    load_corporate_actions(std::string_view provider_id, const kx_model::SymbolId& symbol) = 0;
    // Unlike replace_actions, this takes no check time, so the caller cannot record a completed
    // check through it.
    virtual StorageResult<std::size_t>
    upsert_corporate_actions(std::string_view provider_id, const kx_model::SymbolId& symbol,
                             const std::vector<kx_model::CorporateAction>& actions) = 0;
    virtual StorageResult<void>
    save_daily_reference(std::string_view provider_id, const kx_model::SymbolId& symbol,
                         const std::vector<kx_model::Bar>& bars,
                         const std::vector<kx_model::CorporateAction>& actions) = 0;
    // `previous` is the earlier download to compare against, and an empty optional means there is
    // none. Without one to pass, an empty optional differs from a series with no bars.
    virtual StorageResult<void>
    sync_daily_reference(std::string_view provider_id, const kx_model::SymbolId& symbol,
                         const std::optional<DailySeries>& previous, const std::vector<kx_model::Bar>& bars,
                         const std::vector<kx_model::CorporateAction>& actions) = 0;

    virtual StorageResult<std::vector<ProviderConfigRecord>> load_provider_configs() = 0;
    virtual StorageResult<std::vector<ChartSourcePreference>> chart_source_preferences() = 0;
    // Takes several exchanges of one market in a single call, while each ChartSourcePreference
    // names one exchange.
    virtual StorageResult<void> prefer_chart_source(kx_model::Market market,
                                                    const std::vector<std::string>& exchanges,
                                                    std::string_view provider_id) = 0;
    virtual StorageResult<std::vector<SavedEndpointEntry>> saved_endpoints() = 0;
    // Look a key up with the id and URL of a saved entry. The optional is empty when there is no
    // key to return, which is not a failure.
    virtual StorageResult<std::optional<std::string>> saved_endpoint_key(std::string_view provider_id,
                                                                         std::string_view endpoint_url) = 0;
    // An endpoint is identified by provider and URL together, so the same URL under another
    // provider is a separate entry.
    virtual StorageResult<void> forget_saved_endpoint(std::string_view provider_id,
                                                      std::string_view endpoint_url) = 0;
    // The full catalog of a source is stored under the empty query; a non-empty query holds the
    // entries of that search. Per source the 256 most recently updated searches are kept.
    virtual StorageResult<std::optional<StoredCatalog>> load_symbol_catalog(std::string_view source,
                                                                            std::string_view query) = 0;
    // Pass an empty query only with the complete catalog, because search results saved under it
    // would later be loaded as the full list.
    virtual StorageResult<void> save_symbol_catalog(std::string_view source, std::string_view query,
                                                    std::int64_t updated_at_ms,
                                                    const std::vector<kx_model::SymbolInfo>& symbols) = 0;
    // Takes a whole record, so to change one field start from the loaded record. A freshly built
    // one also passes `enabled` as false and no key.
    virtual StorageResult<void> upsert_provider_config(const ProviderConfigRecord& record) = 0;
};

} // namespace kx_storage
