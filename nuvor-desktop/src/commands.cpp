#include "nuvor_desktop/commands.hpp"

#include <algorithm>
#include <array>

namespace nuvor_desktop {

namespace {

constexpr std::string_view k_add_market_api[] = {"market", "endpointUrl", "apiKey", "providerHint"};
constexpr std::string_view k_close_chart_session[] = {"sessionKey"};
constexpr std::string_view k_compute_chart_indicators[] = {"sessionKey", "specs"};
constexpr std::string_view k_evaluate_drawing_prices_cmd[] = {"drawing", "targetIndex", "anchorIndices",
                                                              "adjRatio"};
constexpr std::string_view k_fetch_bars_adjusted_cached[] = {"symbolId", "timeframe", "limit", "adjustment",
                                                             "sessionKey"};
constexpr std::string_view k_fetch_bars_binary[] = {"symbolId",    "timeframe",    "limit",
                                                    "adjustment",  "forceRefresh", "sessionKey",
                                                    "progressive", "regularHours", "background"};
constexpr std::string_view k_fetch_earlier_bars_binary[] = {"symbolId",   "timeframe",  "limit",
                                                            "adjustment", "sessionKey", "background"};
constexpr std::string_view k_fetch_earlier_chart_page[] = {"symbolId",   "timeframe",        "limit",
                                                           "adjustment", "sessionKey",       "background",
                                                           "lookahead",  "acceptCompression"};
constexpr std::string_view k_fetch_last_bar_meta[] = {"sessionKey", "symbolId", "timeframe"};
constexpr std::string_view k_fetch_plan_chart_bars[] = {"symbolId", "timeframe", "adjustment", "sessionKey",
                                                        "filter"};
constexpr std::string_view k_get_adjustment_scale[] = {"symbolId", "timeframe", "adjustment", "sessionKey",
                                                       "asOfUtcMs"};
constexpr std::string_view k_indicator_warmup_bars[] = {"specs"};
constexpr std::string_view k_snapshot_session_bars[] = {"sessionKey"};
constexpr std::string_view k_close_detached_window[] = {"label"};
constexpr std::string_view k_fetch_quote_round[] = {"symbols"};
constexpr std::string_view k_focus_window[] = {"label"};
constexpr std::string_view k_open_detached_window[] = {"symbolId",  "timeframe",    "linkGroup", "adjustment",
                                                       "scaleMode", "regularHours", "magnetMode"};
constexpr std::string_view k_publish_crosshair_sync[] = {"sourceWindowId", "sourcePaneId", "linkGroup",
                                                         "utcMs", "visible"};
constexpr std::string_view k_publish_drawing_preview[] = {"sourceWindowId", "sourcePaneId", "drawing"};
constexpr std::string_view k_publish_drawing_preview_cleared[] = {"sourceWindowId", "sourcePaneId",
                                                                  "symbolId", "drawingId"};
constexpr std::string_view k_publish_link_group_sync[] = {"sourceWindowId", "sourcePaneId", "linkGroup",
                                                          "symbolId", "timeframe"};
constexpr std::string_view k_publish_viewport_sync[] = {"sourceWindowId", "sourcePaneId", "linkGroup",
                                                        "centerUtcMs"};
constexpr std::string_view k_quote_issues[] = {"symbols"};
constexpr std::string_view k_set_watchlist_viewport[] = {"watcherId", "symbolIds"};
constexpr std::string_view k_set_window_title[] = {"label", "title"};
constexpr std::string_view k_subscribe_live_bars[] = {"subKey", "symbolId", "timeframe", "adjustment",
                                                      "onEvent"};
constexpr std::string_view k_subscribe_live_chart_stream[] = {"subKey",     "symbolId", "timeframe",
                                                              "adjustment", "onEvent",  "onStatus"};
constexpr std::string_view k_subscribe_sync_bus[] = {"windowId", "onEvent"};
constexpr std::string_view k_subscribe_watchlist_quotes[] = {"watcherId", "onQuote"};
constexpr std::string_view k_unsubscribe_live_bars[] = {"subKey", "subId"};
constexpr std::string_view k_unsubscribe_sync_bus[] = {"windowId", "subId"};
constexpr std::string_view k_unsubscribe_watchlist_quotes[] = {"watcherId", "subId"};
constexpr std::string_view k_bridge_listing[] = {"symbol"};
constexpr std::string_view k_clear_symbol_drawings[] = {"symbolId", "expectedRevisions", "sourceWindowId"};
constexpr std::string_view k_delete_drawing[] = {"drawingId", "symbolId", "expectedRevision",
                                                 "sourceWindowId"};
constexpr std::string_view k_delete_drawing_template[] = {"kind", "name"};
constexpr std::string_view k_delete_indicator_template[] = {"id"};
constexpr std::string_view k_delete_watchlist_group[] = {"groupId", "sourceWindowId"};
constexpr std::string_view k_delete_workspace_layout[] = {"layoutId"};
constexpr std::string_view k_forget_saved_endpoint[] = {"providerId", "endpointUrl"};
constexpr std::string_view k_list_drawings[] = {"symbolId"};
constexpr std::string_view k_list_symbols[] = {"query", "market", "providerId"};
constexpr std::string_view k_load_drawing_image[] = {"assetKey"};
constexpr std::string_view k_prefer_chart_source[] = {"market", "providerId"};
constexpr std::string_view k_rename_watchlist_group[] = {"groupId", "name", "sourceWindowId"};
constexpr std::string_view k_reorder_drawings[] = {"symbolId", "orderedIds", "sourceWindowId"};
constexpr std::string_view k_reorder_watchlist_groups[] = {"orderedIds", "sourceWindowId"};
constexpr std::string_view k_save_drawing_template[] = {"kind", "name", "payloadJson"};
constexpr std::string_view k_save_indicator_template[] = {"id", "name", "payloadJson"};
constexpr std::string_view k_save_watchlist_group[] = {"group", "sourceWindowId"};
constexpr std::string_view k_save_workspace_layout[] = {"layout"};
constexpr std::string_view k_search_local_symbols[] = {"query", "market"};
constexpr std::string_view k_set_active_workspace_layout[] = {"layoutId"};
constexpr std::string_view k_set_network_proxy[] = {"proxyUrl"};
constexpr std::string_view k_set_watchlist_group_symbols[] = {"groupId", "symbols", "sourceWindowId"};
constexpr std::string_view k_update_provider_config[] = {"providerId", "enabled", "apiKey", "clearApiKey",
                                                         "endpointUrl"};
constexpr std::string_view k_upsert_drawing[] = {"drawing", "expectedRevision", "restore", "sourceWindowId"};
constexpr std::string_view k_upsert_drawings_batch[] = {"drawings", "sourceWindowId"};
constexpr std::string_view k_verify_symbol_source[] = {"symbol"};
constexpr std::string_view k_delete_journal_entry[] = {"id"};
constexpr std::string_view k_delete_trade_plan[] = {"id", "revision"};
constexpr std::string_view k_list_journal_entries[] = {"limit"};
constexpr std::string_view k_list_plan_signals[] = {"before"};
constexpr std::string_view k_plan_run_log[] = {"id"};
constexpr std::string_view k_plan_sessions[] = {"symbol", "timeframe"};
constexpr std::string_view k_save_plan_account_profile[] = {"profile"};
constexpr std::string_view k_save_trade_plan[] = {"plan", "expectedRevision", "restart"};
constexpr std::string_view k_upsert_journal_entry[] = {"entry"};
constexpr std::string_view k_delete_custom_indicator[] = {"id"};
constexpr std::string_view k_delete_notification_channel[] = {"id"};
constexpr std::string_view k_export_workspace_backup[] = {"includeSnapshots"};
constexpr std::string_view k_fetch_bridge_studies[] = {"symbol", "timeframe"};
constexpr std::string_view k_import_workspace_backup[] = {"payload"};
constexpr std::string_view k_reveal_saved_file[] = {"path"};
constexpr std::string_view k_save_base64_download[] = {"filename", "base64Data"};
constexpr std::string_view k_save_custom_indicator[] = {"record"};
constexpr std::string_view k_save_notification_channel[] = {"channel"};
constexpr std::string_view k_save_text_download[] = {"filename", "contents"};
constexpr std::string_view k_test_notification_channel[] = {"channel"};
constexpr std::string_view k_validate_custom_indicator[] = {"source"};

constexpr CommandSpec kCommands[] = {
    {"add_market_api", k_add_market_api, kApp | kAppState, Kind::Async, ReplyForm::Json, 8, false},
    {"get_core_runtime_stats", {}, kAppState, Kind::Sync, ReplyForm::Json, 9, false},
    {"startup_storage_error", {}, kStartupStorage, Kind::Sync, ReplyForm::Json, 9, false},
    {"close_chart_session", k_close_chart_session, kAppState, Kind::Sync, ReplyForm::Json, 11, false},
    {"compute_chart_indicators", k_compute_chart_indicators, kAppState, Kind::Async, ReplyForm::Raw, 11,
     false},
    {"evaluate_drawing_prices_cmd", k_evaluate_drawing_prices_cmd, kNone, Kind::Sync, ReplyForm::Json, 11,
     false},
    {"fetch_bars_adjusted_cached", k_fetch_bars_adjusted_cached, kAppState, Kind::Async, ReplyForm::Raw, 11,
     false},
    {"fetch_bars_binary", k_fetch_bars_binary, kAppState, Kind::Async, ReplyForm::Raw, 11, false},
    {"fetch_earlier_bars_binary", k_fetch_earlier_bars_binary, kAppState, Kind::Async, ReplyForm::Raw, 11,
     false},
    {"fetch_earlier_chart_page", k_fetch_earlier_chart_page, kAppState, Kind::Async, ReplyForm::Raw, 11,
     false},
    {"fetch_last_bar_meta", k_fetch_last_bar_meta, kAppState, Kind::Sync, ReplyForm::Json, 11, false},
    {"fetch_plan_chart_bars", k_fetch_plan_chart_bars, kAppState, Kind::Async, ReplyForm::Raw, 11, false},
    {"get_adjustment_scale", k_get_adjustment_scale, kAppState, Kind::Async, ReplyForm::Json, 11, false},
    {"indicator_warmup_bars", k_indicator_warmup_bars, kAppState, Kind::Sync, ReplyForm::Json, 11, false},
    {"list_indicators", {}, kAppState, Kind::Sync, ReplyForm::Json, 11, false},
    {"snapshot_session_bars", k_snapshot_session_bars, kAppState, Kind::Sync, ReplyForm::Raw, 11, false},
    {"close_detached_window", k_close_detached_window, kApp, Kind::Sync, ReplyForm::Json, 13, false},
    {"fetch_quote_round", k_fetch_quote_round, kAppState, Kind::Async, ReplyForm::Json, 13, false},
    {"focus_window", k_focus_window, kApp, Kind::Sync, ReplyForm::Json, 13, false},
    {"list_open_windows", {}, kApp, Kind::Sync, ReplyForm::Json, 13, false},
    {"open_detached_window", k_open_detached_window, kApp | kAppState, Kind::Async, ReplyForm::Json, 13,
     false},
    {"publish_crosshair_sync", k_publish_crosshair_sync, kAppState, Kind::Sync, ReplyForm::Json, 13, false},
    {"publish_drawing_preview", k_publish_drawing_preview, kAppState, Kind::Sync, ReplyForm::Json, 13, false},
    {"publish_drawing_preview_cleared", k_publish_drawing_preview_cleared, kAppState, Kind::Sync,
     ReplyForm::Json, 13, false},
    {"publish_link_group_sync", k_publish_link_group_sync, kAppState, Kind::Sync, ReplyForm::Json, 13, false},
    {"publish_viewport_sync", k_publish_viewport_sync, kAppState, Kind::Sync, ReplyForm::Json, 13, false},
    {"quote_issues", k_quote_issues, kAppState, Kind::Sync, ReplyForm::Json, 13, false},
    {"set_watchlist_viewport", k_set_watchlist_viewport, kAppState, Kind::Async, ReplyForm::Json, 13, false},
    {"set_window_title", k_set_window_title, kApp, Kind::Sync, ReplyForm::Json, 13, false},
    {"subscribe_live_bars", k_subscribe_live_bars, kAppState, Kind::Async, ReplyForm::Json, 13, false},
    {"subscribe_live_chart_stream", k_subscribe_live_chart_stream, kAppState, Kind::Async, ReplyForm::Json,
     13, false},
    {"subscribe_sync_bus", k_subscribe_sync_bus, kAppState, Kind::Async, ReplyForm::Json, 13, false},
    {"subscribe_watchlist_quotes", k_subscribe_watchlist_quotes, kAppState, Kind::Async, ReplyForm::Json, 13,
     false},
    {"unsubscribe_live_bars", k_unsubscribe_live_bars, kAppState, Kind::Sync, ReplyForm::Json, 13, false},
    {"unsubscribe_sync_bus", k_unsubscribe_sync_bus, kAppState, Kind::Sync, ReplyForm::Json, 13, false},
    {"unsubscribe_watchlist_quotes", k_unsubscribe_watchlist_quotes, kAppState, Kind::Sync, ReplyForm::Json,
     13, false},
    {"bridge_listing", k_bridge_listing, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"clear_symbol_drawings", k_clear_symbol_drawings, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"delete_drawing", k_delete_drawing, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"delete_drawing_template", k_delete_drawing_template, kApp | kAppState, Kind::Async, ReplyForm::Json, 17,
     false},
    {"delete_indicator_template", k_delete_indicator_template, kAppState, Kind::Async, ReplyForm::Json, 17,
     false},
    {"delete_watchlist_group", k_delete_watchlist_group, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"delete_workspace_layout", k_delete_workspace_layout, kAppState, Kind::Async, ReplyForm::Json, 17,
     false},
    {"forget_saved_endpoint", k_forget_saved_endpoint, kAppState, Kind::Sync, ReplyForm::Json, 17, false},
    {"get_network_proxy", {}, kStore, Kind::Sync, ReplyForm::Json, 17, false},
    {"list_drawing_templates", {}, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"list_drawings", k_list_drawings, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"list_indicator_templates", {}, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"list_provider_statuses", {}, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"list_symbols", k_list_symbols, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"list_watchlist_groups", {}, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"list_workspace_layouts", {}, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"load_drawing_image", k_load_drawing_image, kAppState, Kind::Async, ReplyForm::Raw, 17, false},
    {"prefer_chart_source", k_prefer_chart_source, kApp | kAppState, Kind::Sync, ReplyForm::Json, 17, false},
    {"rename_watchlist_group", k_rename_watchlist_group, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"reorder_drawings", k_reorder_drawings, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"reorder_watchlist_groups", k_reorder_watchlist_groups, kAppState, Kind::Async, ReplyForm::Json, 17,
     false},
    {"save_drawing_image", {}, kAppState, Kind::Async, ReplyForm::Json, 17, true},
    {"save_drawing_template", k_save_drawing_template, kApp | kAppState, Kind::Async, ReplyForm::Json, 17,
     false},
    {"save_indicator_template", k_save_indicator_template, kAppState, Kind::Async, ReplyForm::Json, 17,
     false},
    {"save_watchlist_group", k_save_watchlist_group, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"save_workspace_layout", k_save_workspace_layout, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"search_local_symbols", k_search_local_symbols, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"set_active_workspace_layout", k_set_active_workspace_layout, kAppState, Kind::Async, ReplyForm::Json,
     17, false},
    {"set_network_proxy", k_set_network_proxy, kApp | kAppState | kStore, Kind::Sync, ReplyForm::Json, 17,
     false},
    {"set_watchlist_group_symbols", k_set_watchlist_group_symbols, kAppState, Kind::Async, ReplyForm::Json,
     17, false},
    {"update_provider_config", k_update_provider_config, kApp | kAppState, Kind::Async, ReplyForm::Json, 17,
     false},
    {"upsert_drawing", k_upsert_drawing, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"upsert_drawings_batch", k_upsert_drawings_batch, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"verify_symbol_source", k_verify_symbol_source, kAppState, Kind::Async, ReplyForm::Json, 17, false},
    {"delete_journal_entry", k_delete_journal_entry, kApp | kPlanMonitor, Kind::Async, ReplyForm::Json, 20,
     false},
    {"delete_trade_plan", k_delete_trade_plan, kApp | kPlanMonitor, Kind::Async, ReplyForm::Json, 20, false},
    {"get_plan_account_profile", {}, kPlanMonitor, Kind::Async, ReplyForm::Json, 20, false},
    {"list_journal_entries", k_list_journal_entries, kPlanMonitor, Kind::Async, ReplyForm::Json, 20, false},
    {"list_plan_signals", k_list_plan_signals, kPlanMonitor, Kind::Async, ReplyForm::Json, 20, false},
    {"list_trade_plans", {}, kPlanMonitor, Kind::Async, ReplyForm::Json, 20, false},
    {"plan_run_log", k_plan_run_log, kPlanMonitor, Kind::Async, ReplyForm::Json, 20, false},
    {"plan_sessions", k_plan_sessions, kAppState, Kind::Sync, ReplyForm::Json, 20, false},
    {"save_plan_account_profile", k_save_plan_account_profile, kApp | kPlanMonitor, Kind::Async,
     ReplyForm::Json, 20, false},
    {"save_trade_plan", k_save_trade_plan, kApp | kPlanMonitor, Kind::Async, ReplyForm::Json, 20, false},
    {"take_plan_focus", {}, kWindow | kPendingPlanFocus, Kind::Sync, ReplyForm::Json, 20, false},
    {"test_plan_notification", {}, kApp, Kind::Async, ReplyForm::Json, 20, false},
    {"upsert_journal_entry", k_upsert_journal_entry, kApp | kPlanMonitor, Kind::Async, ReplyForm::Json, 20,
     false},
    {"check_for_updates", {}, kApp, Kind::Async, ReplyForm::Json, 21, false},
    {"delete_custom_indicator", k_delete_custom_indicator, kApp | kStore, Kind::Async, ReplyForm::Json, 21,
     false},
    {"delete_notification_channel", k_delete_notification_channel, kPlanMonitor, Kind::Async, ReplyForm::Json,
     21, false},
    {"export_workspace_backup", k_export_workspace_backup, kStore, Kind::Async, ReplyForm::Json, 21, false},
    {"fetch_bridge_studies", k_fetch_bridge_studies, kStore, Kind::Async, ReplyForm::Json, 21, false},
    {"get_app_version", {}, kApp, Kind::Sync, ReplyForm::Json, 21, false},
    {"import_workspace_backup", k_import_workspace_backup, kApp | kStore | kPlanMonitor, Kind::Async,
     ReplyForm::Json, 21, false},
    {"list_custom_indicators", {}, kStore, Kind::Async, ReplyForm::Json, 21, false},
    {"list_notification_channels", {}, kPlanMonitor, Kind::Async, ReplyForm::Json, 21, false},
    {"reveal_saved_file", k_reveal_saved_file, kApp | kSavedDownloads, Kind::Sync, ReplyForm::Json, 21,
     false},
    {"save_base64_download", k_save_base64_download, kApp | kSavedDownloads, Kind::Async, ReplyForm::Json, 21,
     false},
    {"save_custom_indicator", k_save_custom_indicator, kApp | kStore, Kind::Async, ReplyForm::Json, 21,
     false},
    {"save_notification_channel", k_save_notification_channel, kPlanMonitor, Kind::Async, ReplyForm::Json, 21,
     false},
    {"save_text_download", k_save_text_download, kApp | kSavedDownloads, Kind::Async, ReplyForm::Json, 21,
     false},
    {"test_notification_channel", k_test_notification_channel, kNone, Kind::Async, ReplyForm::Json, 21,
     false},
    {"validate_custom_indicator", k_validate_custom_indicator, kNone, Kind::Sync, ReplyForm::Json, 21, false},
};

constexpr std::size_t kMinName = 12, kMaxName = 31;

// Names sorted for a binary search, built once.
struct SortedIndex {
    std::array<const CommandSpec*, std::size(kCommands)> by_name{};
    SortedIndex() {
        for (std::size_t i = 0; i < std::size(kCommands); ++i)
            by_name[i] = &kCommands[i];
        std::sort(by_name.begin(), by_name.end(), [](auto* a, auto* b) { return a->name < b->name; });
    }
};

} // namespace

std::span<const CommandSpec> command_table() {
    return kCommands;
}

const CommandSpec* find_command(std::string_view name) noexcept {
    if (name.size() < kMinName || name.size() > kMaxName)
        return nullptr;
    static const SortedIndex index;
    const auto it = std::lower_bound(index.by_name.begin(), index.by_name.end(), name,
                                     [](const CommandSpec* c, std::string_view n) { return c->name < n; });
    if (it == index.by_name.end() || (*it)->name != name)
        return nullptr;
    return *it;
}

} // namespace nuvor_desktop
