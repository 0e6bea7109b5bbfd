/*
 * Declares the one concrete class behind the program's storage interfaces, so a component can be
 * handed the same object as a PlanStore, a WatchlistStore or another of its bases and see only
 * that part. A store comes into being through open_file, which leads by way of init to the private
 * constructor, and is then held by shared pointer. Failures come back in the StorageResult, which
 * callers check before they use the value. Database work goes through the core, one operation at a
 * time; the source of the channel key has a lock of its own and must be set before channels can be
 * saved.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "kx_storage/bars_store.hpp"
#include "kx_storage/channel_store.hpp"
#include "kx_storage/custom_indicator_store.hpp"
#include "kx_storage/drawing_assets_store.hpp"
#include "kx_storage/drawings_store.hpp"
#include "kx_storage/error.hpp"
#include "kx_storage/indicator_templates_store.hpp"
#include "kx_storage/journal_store.hpp"
#include "kx_storage/plan_store.hpp"
#include "kx_storage/watchlist_store.hpp"
#include "kx_storage/workspace_backup_store.hpp"
#include "kx_storage/workspace_layout_store.hpp"

namespace kx_storage {

// Declared but not defined here, so code that includes this header does not depend on the layout
// of the core and need not be rebuilt when its members change. The price is that whatever creates
// or destroys the core must be compiled where the full type is known.
struct StoreCore;

// The program's one persistent store: one SQLite connection behind one mutex. Every operation
// takes the mutex for its whole run; once an operation has died holding it, every later operation
// fails with LockPoisoned.
class SqliteStore final : public BarsStore,
                          public ChannelStore,
                          public CustomIndicatorStore,
                          public DrawingsStore,
                          public DrawingAssetsStore,
                          public IndicatorTemplatesStore,
                          public JournalStore,
                          public PlanStore,
                          public WatchlistStore,
                          public WorkspaceBackupStore,
                          public WorkspaceLayoutStore {
public:
    // Opens (creating when missing) the database file and brings its schema up to date. The
    // directories it creates are 0700 and the file 0600; an existing file open to others is
    // restricted to its owner.
    static StorageResult<std::shared_ptr<SqliteStore>> open_file(const std::filesystem::path& path);

    // The core has a single owner and a mutex cannot be copied, so a second store over the same
    // connection is ruled out. Declaring this also keeps the compiler from adding move operations:
    // the object stays at one address and is shared by pointer.
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;
    // Has to be defined where StoreCore is complete, because destroying core_ deletes it.
    // Defaulting the destructor here in the class would not compile for code that sees only the
    // forward declaration.
    ~SqliteStore() override;

    // The bar operations name a series by provider id, symbol and timeframe together, so a reader
    // must pass the same three values that the writer used.
    StorageResult<std::vector<kx_model::Bar>> load_bars(std::string_view provider_id,
                                                        const kx_model::SymbolId& symbol,
                                                        kx_model::Timeframe timeframe,
                                                        std::uint64_t limit) override;
    StorageResult<std::vector<CachedHistoryBar>>
    load_history_before(std::string_view provider_id, const kx_model::SymbolId& symbol,
                        kx_model::Timeframe timeframe, std::int64_t before, std::uint64_t limit) override;
    StorageResult<std::vector<kx_model::Bar>>
    load_bars_before(std::string_view provider_id, const kx_model::SymbolId& symbol,
                     kx_model::Timeframe timeframe, std::int64_t before, std::uint64_t limit) override;
    StorageResult<std::vector<kx_model::Bar>> load_bars_since(std::string_view provider_id,
                                                              const kx_model::SymbolId& symbol,
                                                              kx_model::Timeframe timeframe,
                                                              std::int64_t since) override;
    // The result has two layers: a failed StorageResult is an error, while a successful one may
    // still hold no value. Test the outer layer first, and do not treat the empty inner one as a
    // failure. The other lookups that return an optional work the same way.
    StorageResult<std::optional<std::int64_t>> latest_bar_time(std::string_view provider_id,
                                                               const kx_model::SymbolId& symbol,
                                                               kx_model::Timeframe timeframe) override;
    // `from` and `to` have the same type and stand side by side, so swapping them compiles without
    // complaint; keep the order. The same holds for trading_sessions.
    StorageResult<std::vector<kx_model::Bar>> load_closed_bars(std::string_view provider_id,
                                                               const kx_model::SymbolId& symbol,
                                                               kx_model::Timeframe timeframe,
                                                               std::int64_t from, std::int64_t to) override;
    StorageResult<std::size_t> upsert_bars(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                           kx_model::Timeframe timeframe,
                                           const std::vector<kx_model::Bar>& bars) override;
    StorageResult<std::size_t> write_bar_snapshot(std::string_view provider_id,
                                                  const kx_model::SymbolId& symbol,
                                                  kx_model::Timeframe timeframe,
                                                  const std::vector<kx_model::Bar>& bars,
                                                  std::int64_t closed_before) override;
    StorageResult<std::size_t>
    write_history_page(std::string_view provider_id, const kx_model::SymbolId& symbol,
                       kx_model::Timeframe timeframe, const std::vector<kx_model::Bar>& bars,
                       std::int64_t closed_before, const NextOpenPairs& next_open) override;
    StorageResult<std::vector<MergedBar>>
    merge_history_page(std::string_view provider_id, const kx_model::SymbolId& symbol,
                       kx_model::Timeframe timeframe, const std::vector<kx_model::Bar>& bars,
                       std::int64_t closed_before, const NextOpenPairs& next_open,
                       const ClosedFlags& closed_flags, std::int64_t observed_at) override;
    StorageResult<std::optional<std::int64_t>> actions_checked_at(std::string_view provider_id,
                                                                  const kx_model::SymbolId& symbol) override;
    // List and checking time arrive in one call and are handled under one hold of the store's
    // mutex, so no other operation of this store runs between the two. Splitting them into two
    // calls would give that up.
    StorageResult<void> replace_actions(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                        const std::vector<kx_model::CorporateAction>& actions,
                                        std::int64_t checked_at) override;
    // Takes the beginning of a provider id, not a whole one as the other bar operations do.
    StorageResult<std::optional<std::string>> prior_price_basis(std::string_view provider_id_prefix,
                                                                const kx_model::SymbolId& symbol,
                                                                kx_model::Timeframe timeframe) override;
    StorageResult<std::optional<kx_model::DrawingBasisHistory>>
    load_drawing_basis_history(std::string_view provider_id, const kx_model::SymbolId& symbol) override;
    StorageResult<void> save_drawing_basis_history(std::string_view provider_id,
                                                   const kx_model::SymbolId& symbol,
                                                   const kx_model::DrawingBasisHistory& history) override;
    StorageResult<SessionCalendar> trading_sessions(std::string_view provider_id,
                                                    const kx_model::SymbolId& symbol, std::int64_t from,
                                                    std::int64_t to,
                                                    const SessionCalendar& observed) override;
    StorageResult<std::vector<kx_model::CorporateAction>>
    load_corporate_actions(std::string_view provider_id, const kx_model::SymbolId& symbol) override;
    StorageResult<std::size_t>
    upsert_corporate_actions(std::string_view provider_id, const kx_model::SymbolId& symbol,
                             const std::vector<kx_model::CorporateAction>& actions) override;
    StorageResult<void> save_daily_reference(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                             const std::vector<kx_model::Bar>& bars,
                                             const std::vector<kx_model::CorporateAction>& actions) override;
    StorageResult<void> sync_daily_reference(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                             const std::optional<DailySeries>& previous,
                                             const std::vector<kx_model::Bar>& bars,
                                             const std::vector<kx_model::CorporateAction>& actions) override;
    StorageResult<std::vector<ProviderConfigRecord>> load_provider_configs() override;
    StorageResult<std::vector<ChartSourcePreference>> chart_source_preferences() override;
    StorageResult<void> prefer_chart_source(kx_model::Market market,
                                            const std::vector<std::string>& exchanges,
                                            std::string_view provider_id) override;
    StorageResult<std::vector<SavedEndpointEntry>> saved_endpoints() override;
    StorageResult<std::optional<std::string>> saved_endpoint_key(std::string_view provider_id,
                                                                 std::string_view endpoint_url) override;
    StorageResult<void> forget_saved_endpoint(std::string_view provider_id,
                                              std::string_view endpoint_url) override;
    StorageResult<std::optional<StoredCatalog>> load_symbol_catalog(std::string_view source,
                                                                    std::string_view query) override;
    StorageResult<void> save_symbol_catalog(std::string_view source, std::string_view query,
                                            std::int64_t updated_at_ms,
                                            const std::vector<kx_model::SymbolInfo>& symbols) override;
    StorageResult<void> upsert_provider_config(const ProviderConfigRecord& record) override;

    // DrawingsStore (drawings_store.cpp)
    StorageResult<std::vector<kx_model::DrawingObject>>
    load_drawings(const kx_model::SymbolId& symbol) override;
    StorageResult<std::string> load_drawings_json(const kx_model::SymbolId& symbol) override;
    StorageResult<void> save_drawing(const kx_model::DrawingObject& drawing,
                                     std::optional<std::uint64_t> expected_revision, bool restore) override;
    StorageResult<std::size_t>
    upsert_drawings_batch(const std::vector<kx_model::DrawingObject>& drawings) override;
    StorageResult<void> reorder_drawings(const kx_model::SymbolId& symbol,
                                         const std::vector<std::string>& ids) override;
    // The revision can be left out here, whereas delete_plan requires one. A caller that wants
    // protection against deleting a newer edit has to pass the revision it last saw.
    StorageResult<void> delete_drawing(std::string_view id,
                                       std::optional<std::uint64_t> expected_revision) override;
    // No expectations at all and an empty set of expectations are different arguments; pass
    // nullopt only when the first is meant.
    StorageResult<std::size_t>
    delete_drawings_for_symbol(const kx_model::SymbolId& symbol,
                               const std::optional<ExpectedRevisions>& expected) override;
    // Here and in delete_drawing a drawing is named by its id alone, so ids have to be unique
    // across all symbols, not just within one.
    StorageResult<std::optional<kx_model::SymbolId>> find_drawing_symbol(std::string_view id) override;
    StorageResult<std::vector<DrawingTemplateRecord>> load_drawing_templates() override;
    StorageResult<void> upsert_drawing_template(std::string_view kind, std::string_view name,
                                                std::string_view payload_json) override;
    StorageResult<void> delete_drawing_template(std::string_view kind, std::string_view name) override;
    // The span and both string views borrow the caller's memory, which must stay valid and
    // unchanged until the call returns.
    StorageResult<void> save_drawing_image(std::string_view asset_key, std::string_view mime_type,
                                           std::span<const std::uint8_t> bytes) override;
    StorageResult<std::optional<DrawingImage>> load_drawing_image(std::string_view asset_key) override;
    // The argument is an age in milliseconds, not a point in time: 3600000 means one hour. Images
    // are saved by a separate call from the drawings that use them, so a new image can exist
    // before any drawing refers to it, and the age lets the caller spare such images.
    StorageResult<std::uint64_t> prune_unreferenced_drawing_images(std::int64_t min_age_ms) override;

    // IndicatorTemplatesStore (indicator_templates.cpp)
    StorageResult<std::vector<IndicatorTemplateRecord>> load_indicator_templates() override;
    // The payload is taken by value, so a caller that is done with its text can move it in. Go on
    // with the returned record rather than with the arguments.
    StorageResult<IndicatorTemplateRecord> save_indicator_template(std::string_view id, std::string_view name,
                                                                   std::string payload_json,
                                                                   std::int64_t updated_at_ms) override;
    StorageResult<void> delete_indicator_template(std::string_view id) override;
    // Stores the record as it is, unchecked, replacing any template of the same id.
    StorageResult<void> upsert_indicator_template(const IndicatorTemplateRecord& record);

    StorageResult<std::vector<kx_model::WatchlistGroup>> load_watchlist_groups() override;
    // With the symbols A, B, A the group is stored as A, B: the first occurrence decides the
    // position.
    StorageResult<void> upsert_watchlist_group(const kx_model::WatchlistGroup& group) override;
    // Because upsert trims the id and this call does not, a group saved as " g1 " is stored as
    // "g1" and must be renamed under "g1".
    StorageResult<void> rename_watchlist_group(std::string_view id, std::string_view name) override;
    StorageResult<void> delete_watchlist_group(std::string_view id) override;
    // Groups left out keep their old position and can tie with a listed one. With a, b, c at 0, 1,
    // 2, passing c, a gives c 0 and a 1, while b stays at 1, so insertion order decides between a
    // and b. Pass every id to fix the whole order.
    StorageResult<void> reorder_watchlist_groups(const std::vector<std::string>& ids) override;
    StorageResult<void> set_watchlist_group_symbols(std::string_view id,
                                                    const std::vector<kx_model::SymbolId>& symbols) override;

    StorageResult<std::vector<kx_model::WorkspaceLayoutRecord>> load_workspace_layouts() override;
    StorageResult<void> upsert_workspace_layout(const kx_model::WorkspaceLayoutRecord& layout) override;
    StorageResult<void> set_active_workspace_layout(std::string_view id) override;
    StorageResult<void> delete_workspace_layout(std::string_view id) override;

    // ChannelStore (channels_store.cpp)
    StorageResult<NotificationChannelRecord>
    save_notification_channel(const NotificationChannelRecord& record) override;
    StorageResult<std::vector<NotificationChannelRecord>> list_notification_channels() override;
    StorageResult<void> delete_notification_channel(std::string_view id) override;
    // Where the key that seals channel configurations comes from; without one, sealed channels list
    // as unsealable and saves fail.
    void set_channel_key_source(std::shared_ptr<ChannelKeySource> source);

    // CustomIndicatorStore (custom_indicators_store.cpp)
    StorageResult<CustomIndicatorRecord>
    upsert_custom_indicator(const CustomIndicatorRecord& record) override;
    // Takes a source of ids besides the record, so the caller should read the id from the returned
    // record and not assume the one it passed in.
    StorageResult<CustomIndicatorRecord> insert_custom_indicator(const CustomIndicatorRecord& record,
                                                                 const CustomIndicatorIdSource& ids) override;
    StorageResult<std::optional<CustomIndicatorRecord>> get_custom_indicator(std::string_view id) override;
    StorageResult<std::vector<CustomIndicatorRecord>> list_custom_indicators() override;
    StorageResult<void> delete_custom_indicator(std::string_view id) override;

    // PlanStore (plans_store.cpp, plan_commits.cpp, plan_coverage.cpp)
    StorageResult<std::vector<PlanRecord>> plans() override;
    // If the plan is stored at revision 7, a save expecting 7 succeeds and returns a new revision;
    // a second editor still holding 7 then gets the conflict error. Since the row key changes,
    // revisions kept elsewhere, such as for heartbeats or marks, must be refreshed after a save.
    // The returned revision is signed and the expected one unsigned, so passing it back converts
    // it.
    StorageResult<std::int64_t> save_plan(const kx_rules::TradePlan& plan,
                                          std::optional<std::uint64_t> expected_revision,
                                          bool restart) override;
    StorageResult<void> delete_plan(std::string_view id, std::uint64_t revision) override;
    // Two commits from a record with progress 4 cannot both succeed: the first raises the row to
    // 5, and the second no longer matches and gives none. Reload the record before evaluating
    // again. None differs from an empty list, which means the state was stored and there were no
    // signals.
    StorageResult<std::optional<std::vector<HistoryItem>>>
    commit_evaluation(const PlanRecord& record, const kx_rules::PlanState& state,
                      const std::vector<kx_rules::Signal>& signals,
                      std::optional<EvaluationMarks> marks) override;
    // With a stored time of 1000, a given 900 leaves the row alone, while 1000 or 1100 is written.
    // Batches that arrive late therefore do no harm to newer marks.
    StorageResult<void> evaluated_batch(const EvaluationMarksByRevision& marks) override;
    // After "SUBMITTED" is recorded, a later failure for the same signal leaves it as it is, so
    // report only the final outcome.
    StorageResult<void> notification_result(std::int64_t history_id,
                                            const NotificationOutcome& outcome) override;
    // Call this before handing the notification to the system. If the program ends in between
    // without this mark, settle_begun_notifications cannot find the signal and its outcome stays
    // absent.
    StorageResult<void> notification_begun(std::int64_t history_id) override;
    // Run this before new notifications are begun. One still in flight also counts as begun
    // without an outcome, so it would be settled here and its real result, coming later, would be
    // ignored.
    StorageResult<std::int64_t> settle_begun_notifications(const NotificationOutcome& outcome) override;
    // To page, pass the last id received as the next cursor: with ids 10 down to 1 and a limit of
    // 3, the first page is 10, 9, 8 and cursor 8 gives 7, 6, 5. A limit of 500 yields at most 200,
    // so a page shorter than the requested limit does not prove the end. The inherited
    // signal_history also runs through this method.
    StorageResult<std::vector<HistoryItem>> plan_history(std::optional<std::string_view> plan_id,
                                                         std::optional<std::int64_t> cursor,
                                                         std::uint64_t limit) override;
    StorageResult<void> heartbeat(std::int64_t revision, std::string_view phase, std::int64_t at_ms,
                                  bool gap) override;
    // The start of the span comes before its end, both as plain integers, so a swap goes unnoticed
    // by the compiler; incomplete_history has the same order.
    StorageResult<void> indeterminate(const PlanRecord& record, std::int64_t since_ms,
                                      std::int64_t at_ms) override;
    StorageResult<void> incomplete_history(std::int64_t revision, std::int64_t since_ms,
                                           std::int64_t at_ms) override;
    StorageResult<std::vector<CoverageEvent>> coverage(std::string_view plan_id) override;

    // JournalStore (journal_store.cpp)
    StorageResult<JournalEntryRecord> upsert_journal_entry(const JournalEntryRecord& entry) override;
    StorageResult<std::vector<JournalEntryRecord>> list_journal_entries(std::uint64_t limit) override;
    StorageResult<std::optional<JournalEntryRecord>>
    find_open_journal_entry_for_plan(std::string_view plan_id) override;
    StorageResult<void> delete_journal_entry(std::string_view id) override;
    // Finds and changes the entry in one operation. Calling find_open_journal_entry_for_plan and
    // then upsert_journal_entry instead would release the mutex in between and could overwrite
    // another thread's change.
    StorageResult<std::optional<JournalEntryRecord>>
    change_open_journal_entry(std::string_view plan_id, const OpenJournalChange& change) override;

    // WorkspaceBackupStore (workspace_backup.cpp)
    StorageResult<std::vector<kx_model::DrawingObject>> load_all_drawings() override;
    // Since the lock is released between sections, a write from another thread can land midway,
    // and the document may then combine sections from slightly different moments.
    StorageResult<WorkspaceBackupPayload> export_workspace_backup(bool include_snapshots) override;
    // Success does not mean that everything was stored. If 2 of 10 drawings are refused, the call
    // still succeeds with a drawings count of 8, so compare the counts with the document to notice
    // skipped elements.
    StorageResult<WorkspaceBackupSummary>
    import_workspace_backup(const WorkspaceBackupPayload& document) override;

    // Application settings ("network_proxy_url", ...): the stored text of one key, none when the key
    // has no row. Setting no value, or only white space, deletes the key; key and value are stored
    // trimmed.
    StorageResult<std::optional<std::string>> get_app_setting(std::string_view key);
    // Saving "  on " reads back as "on". After saving "   " the key reads as none, so a blank
    // value cannot be told apart from one that was never set.
    StorageResult<void> set_app_setting(std::string_view key, const std::optional<std::string>& value);

private:
    // Being private, it is out of reach for std::make_shared, so the shared pointer has to be
    // built from inside the class. Constructing a store directly would also bypass the schema
    // update in init.
    explicit SqliteStore(std::unique_ptr<StoreCore> core);
    // Brings a freshly opened connection's schema up to date and wraps it in the store.
    static StorageResult<std::shared_ptr<SqliteStore>> init(std::unique_ptr<StoreCore> core);

    // The error is plain text and not a StorageError, so each caller has to turn it into what its
    // own operation reports. It depends on channel_keys_, which may only be touched under
    // channel_key_mu_.
    tl::expected<ChannelKey, std::string> channel_key();

    // Sole owner of the core, which lives exactly as long as the store unless it is reset.
    std::unique_ptr<StoreCore> core_;
    // Separate from the store's mutex, so replacing the key source need not wait for a running
    // database operation.
    std::mutex channel_key_mu_;
    std::shared_ptr<ChannelKeySource> channel_keys_; // guarded by channel_key_mu_

    // Gives the test helper access to the private constructor, init and the core.
    friend struct SqliteStoreTestPeer;
};

} // namespace kx_storage
