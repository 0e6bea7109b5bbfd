// Schema versions 1 to 27 and the clean-up that runs on every opening.
//
// Steps 1 to 11 are repeatable batches that run on every start; steps 12 to 27, the dated-vintage
// purge and the image prune share one write transaction, so an opening either records all of its
// work or none of it.

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "image_references.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

constexpr const char* kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS bars_cache (
  symbol_id TEXT NOT NULL,
  timeframe TEXT NOT NULL,
  time_utc_ms INTEGER NOT NULL,
  open REAL NOT NULL,
  high REAL NOT NULL,
  low REAL NOT NULL,
  close REAL NOT NULL,
  volume REAL NOT NULL,
  PRIMARY KEY (symbol_id, timeframe, time_utc_ms)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS corporate_actions (
  symbol_id TEXT NOT NULL,
  ex_date_utc_ms INTEGER NOT NULL,
  dividend_per_share REAL NOT NULL,
  split_numerator REAL NOT NULL,
  split_denominator REAL NOT NULL,
  PRIMARY KEY (symbol_id, ex_date_utc_ms)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS symbols_meta (
  symbol_id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  meta_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS provider_configs (
  provider_id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 1,
  api_key TEXT,
  endpoint_url TEXT,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS drawings (
  id TEXT PRIMARY KEY,
  symbol_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  revision INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_drawings_symbol ON drawings(symbol_id);
)sql";

constexpr const char* kStep1Marker =
    "INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms) VALUES (1, strftime('%s','now') * 1000)";

constexpr const char* kStep2 = R"sql(
CREATE TABLE IF NOT EXISTS indicator_templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms) VALUES (2, strftime('%s','now') * 1000);
)sql";

constexpr const char* kStep3Alter = R"sql(
ALTER TABLE drawings ADD COLUMN z_order INTEGER NOT NULL DEFAULT 0;
UPDATE drawings SET z_order = rowid;
)sql";

constexpr const char* kStep3Marker =
    "INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms) VALUES (3, strftime('%s','now') * 1000)";

constexpr const char* kStep4 = R"sql(
CREATE TABLE IF NOT EXISTS watchlist_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS watchlist_items (
  group_id TEXT NOT NULL,
  symbol_id TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, symbol_id),
  FOREIGN KEY (group_id) REFERENCES watchlist_groups(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_watchlist_items_group ON watchlist_items(group_id, sort_order);
CREATE TABLE IF NOT EXISTS workspace_layouts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 0,
  payload_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms) VALUES (4, strftime('%s','now') * 1000);
)sql";

constexpr const char* kStep5 = R"sql(
CREATE TABLE IF NOT EXISTS raw_provider_bars (
  provider_id TEXT NOT NULL,
  symbol_id TEXT NOT NULL,
  timeframe TEXT NOT NULL,
  time_utc_ms INTEGER NOT NULL,
  open REAL NOT NULL,
  high REAL NOT NULL,
  low REAL NOT NULL,
  close REAL NOT NULL,
  volume REAL NOT NULL,
  PRIMARY KEY (provider_id, symbol_id, timeframe, time_utc_ms)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS provider_actions (
  provider_id TEXT NOT NULL,
  symbol_id TEXT NOT NULL,
  ex_date_utc_ms INTEGER NOT NULL,
  dividend_per_share REAL NOT NULL,
  split_numerator REAL NOT NULL,
  split_denominator REAL NOT NULL,
  PRIMARY KEY (provider_id, symbol_id, ex_date_utc_ms)
) WITHOUT ROWID;
INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms) VALUES (5, strftime('%s','now') * 1000);
)sql";

constexpr const char* kStep6 = R"sql(
CREATE TABLE IF NOT EXISTS drawing_deletions (
  id TEXT PRIMARY KEY,
  symbol_id TEXT NOT NULL,
  revision INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS remember_drawing_deletion AFTER DELETE ON drawings
BEGIN
  INSERT OR REPLACE INTO drawing_deletions VALUES (OLD.id, OLD.symbol_id, OLD.revision);
END;
INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms) VALUES (6, strftime('%s','now') * 1000);
)sql";

constexpr const char* kStep7 = R"sql(
BEGIN IMMEDIATE;
UPDATE raw_provider_bars SET provider_id = 'archive-v6/' || provider_id
  WHERE provider_id IN ('yahoo-us', 'eastmoney-cn', 'binance', 'localhost-bridge')
    AND NOT EXISTS (SELECT 1 FROM schema_migrations WHERE version=7);
UPDATE provider_actions SET provider_id = 'archive-v6/' || provider_id
  WHERE provider_id = 'yahoo-us'
    AND NOT EXISTS (SELECT 1 FROM schema_migrations WHERE version=7);
INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms) VALUES (7, strftime('%s','now') * 1000);
COMMIT;
)sql";

constexpr const char* kStep8 = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS trade_plans (
  revision INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  plan_json TEXT NOT NULL,
  state_json TEXT NOT NULL,
  progress INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS plan_signals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  signal_json TEXT NOT NULL
);
INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms) VALUES (8, strftime('%s','now') * 1000);
COMMIT;
)sql";

constexpr const char* kStep9 = R"sql(
BEGIN IMMEDIATE;
DELETE FROM watchlist_groups WHERE id = 'wl-stress-200'
  AND NOT EXISTS (SELECT 1 FROM schema_migrations WHERE version=9);
INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms) VALUES (9, strftime('%s','now') * 1000);
COMMIT;
)sql";

constexpr const char* kStep10 = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS provider_symbol_catalogs (
  source TEXT NOT NULL,
  query TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  symbols_json TEXT NOT NULL,
  PRIMARY KEY(source, query)
) WITHOUT ROWID;
INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms) VALUES (10, strftime('%s','now') * 1000);
COMMIT;
)sql";

// The local bridge's default endpoint, written into the bridge configurations that step 11 splits
// out of the old single bridge configuration.
constexpr const char* kStep11 = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS saved_market_endpoints (
  provider_id TEXT NOT NULL,
  endpoint_url TEXT NOT NULL,
  api_key TEXT,
  PRIMARY KEY(provider_id, endpoint_url)
) WITHOUT ROWID;
INSERT OR IGNORE INTO provider_configs (provider_id, enabled, api_key, endpoint_url, updated_at_ms)
  SELECT n.id, c.enabled, c.api_key,
         CASE WHEN c.endpoint_url IS NULL OR c.endpoint_url = '' THEN 'http://127.0.0.1:8787'
              ELSE c.endpoint_url END,
         c.updated_at_ms
  FROM provider_configs AS c,
       (SELECT 1 AS pos, 'bridge-crypto' AS id UNION ALL SELECT 2, 'bridge-us' UNION ALL SELECT 3, 'bridge-cn') AS n
  WHERE c.provider_id = 'localhost-bridge'
    AND NOT EXISTS (SELECT 1 FROM schema_migrations WHERE version=11)
  ORDER BY n.pos;
DELETE FROM provider_configs WHERE provider_id = 'localhost-bridge'
  AND NOT EXISTS (SELECT 1 FROM schema_migrations WHERE version=11);
INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms) VALUES (11, strftime('%s','now') * 1000);
COMMIT;
)sql";

// Steps 12 to 27; each batch ends by recording its version.
constexpr std::array<const char*, 17> kLaterSteps = {
    // 12
    R"sql(
ALTER TABLE raw_provider_bars ADD COLUMN is_closed INTEGER NOT NULL DEFAULT 0;
DELETE FROM raw_provider_bars WHERE provider_id GLOB 'cn-equities@*'
  AND (timeframe GLOB '*d' OR timeframe GLOB '*w' OR timeframe GLOB '*M')
  AND time_utc_ms % 86400000 = 25200000;
DELETE FROM raw_provider_bars WHERE provider_id GLOB 'us-equities@*'
  AND (timeframe GLOB '*m' OR timeframe GLOB '*h');
CREATE TABLE provider_drawing_bases (
  provider_id TEXT NOT NULL,
  symbol_id TEXT NOT NULL,
  scale REAL NOT NULL,
  offset REAL NOT NULL,
  PRIMARY KEY(provider_id,symbol_id)
) WITHOUT ROWID;
CREATE TABLE provider_sessions (
  provider_id TEXT NOT NULL,
  symbol_id TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  PRIMARY KEY(provider_id, symbol_id, start_ms)
) WITHOUT ROWID;
DELETE FROM provider_symbol_catalogs WHERE source GLOB 'cn-equities@*';
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (12, strftime('%s','now') * 1000);
)sql",
    // 13
    R"sql(
CREATE TABLE IF NOT EXISTS provider_drawing_histories (
  provider_id TEXT NOT NULL,
  symbol_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY(provider_id,symbol_id)
) WITHOUT ROWID;
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (13, strftime('%s','now') * 1000);
)sql",
    // 14
    R"sql(
ALTER TABLE raw_provider_bars ADD COLUMN next_open_ms INTEGER;
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (14, strftime('%s','now') * 1000);
)sql",
    // 15: plans on US symbols with back-adjusted prices that hold an absolute price (a numeric
    // "value") or a positive absolute tolerance are marked for a price-basis review. A plan whose
    // stored text is damaged is left unmarked rather than failing the whole upgrade.
    R"sql(
ALTER TABLE trade_plans ADD COLUMN review_price_basis INTEGER NOT NULL DEFAULT 0;
UPDATE trade_plans SET review_price_basis = 1
  WHERE CASE WHEN json_valid(plan_json) AND json_valid(state_json) THEN
    json_extract(plan_json, '$.scope.symbol') LIKE 'US:%'
    AND json_extract(plan_json, '$.scope.symbol') NOT LIKE 'US:BRIDGE:%'
    AND json_extract(plan_json, '$.scope.adjustment') = 'HFQ'
    AND json_extract(state_json, '$.stage') != 'COMPLETED'
    AND EXISTS (
      SELECT 1 FROM json_tree(trade_plans.plan_json) AS node
      WHERE (node.key = 'value' OR (node.key = 'toleranceAbs' AND node.atom > 0))
        AND node.type IN ('integer', 'real'))
  ELSE 0 END;
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (15, strftime('%s','now') * 1000);
)sql",
    // 16
    R"sql(
ALTER TABLE trade_plans ADD COLUMN evaluated_bar INTEGER;
ALTER TABLE trade_plans ADD COLUMN evaluated_ms INTEGER;
ALTER TABLE trade_plans ADD COLUMN heartbeat_ms INTEGER;
ALTER TABLE trade_plans ADD COLUMN feed_phase TEXT;
ALTER TABLE plan_signals ADD COLUMN notification TEXT;
CREATE TABLE plan_coverage (
  id INTEGER PRIMARY KEY,
  plan_id TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  since_ms INTEGER,
  phase TEXT NOT NULL
);
CREATE INDEX coverage_plan ON plan_coverage(plan_id,id);
CREATE UNIQUE INDEX indeterminate_bar ON plan_coverage(plan_id,phase,at_ms) WHERE phase='INDETERMINATE';
CREATE INDEX signals_plan ON plan_signals(json_extract(signal_json,'$.planId'),id);
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (16, strftime('%s','now') * 1000);
)sql",
    // 17
    R"sql(
UPDATE raw_provider_bars SET next_open_ms = NULL
  WHERE next_open_ms IS NOT NULL AND (symbol_id LIKE 'US:%' OR symbol_id LIKE 'CN:%');
UPDATE raw_provider_bars SET is_closed = 0
  WHERE (provider_id, symbol_id, timeframe, time_utc_ms) IN (
    SELECT provider_id, symbol_id, timeframe, MAX(time_utc_ms) FROM raw_provider_bars
    WHERE symbol_id LIKE 'US:%' OR symbol_id LIKE 'CN:%'
    GROUP BY provider_id, symbol_id, timeframe);
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (17, strftime('%s','now') * 1000);
)sql",
    // 18
    R"sql(
ALTER TABLE raw_provider_bars ADD COLUMN observed_at INTEGER NOT NULL DEFAULT 0;
UPDATE raw_provider_bars SET is_closed = 0
  WHERE (provider_id, symbol_id, timeframe, time_utc_ms) IN (
    SELECT provider_id, symbol_id, timeframe, MAX(time_utc_ms) FROM raw_provider_bars
    WHERE provider_id GLOB 'okx*'
    GROUP BY provider_id, symbol_id, timeframe);
CREATE TABLE provider_action_sync (
  provider_id TEXT NOT NULL,
  symbol_id TEXT NOT NULL,
  checked_at INTEGER NOT NULL,
  PRIMARY KEY(provider_id,symbol_id)
);
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (18, strftime('%s','now') * 1000);
)sql",
    // 19
    R"sql(
CREATE TABLE provider_actions_ordered (
  provider_id TEXT NOT NULL,
  symbol_id TEXT NOT NULL,
  ex_date_utc_ms INTEGER NOT NULL,
  event_order INTEGER NOT NULL,
  dividend_per_share REAL NOT NULL,
  split_numerator REAL NOT NULL,
  split_denominator REAL NOT NULL,
  PRIMARY KEY(provider_id,symbol_id,ex_date_utc_ms,event_order)
) WITHOUT ROWID;
INSERT INTO provider_actions_ordered
  SELECT provider_id, symbol_id, ex_date_utc_ms, 0, dividend_per_share, split_numerator, split_denominator
  FROM provider_actions;
DROP TABLE provider_actions;
ALTER TABLE provider_actions_ordered RENAME TO provider_actions;
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (19, strftime('%s','now') * 1000);
)sql",
    // 20
    R"sql(
UPDATE raw_provider_bars SET provider_id = 'legacy-v19-hours|' || provider_id
  WHERE (provider_id = 'us-equities' OR provider_id GLOB 'us-equities@*')
    AND symbol_id GLOB 'US:*' AND timeframe GLOB '*h';
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (20, strftime('%s','now') * 1000);
)sql",
    // 21
    R"sql(
CREATE TABLE IF NOT EXISTS chart_source_preferences (
  market TEXT NOT NULL,
  exchange TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  PRIMARY KEY(market,exchange)
) WITHOUT ROWID;
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (21, strftime('%s','now') * 1000);
)sql",
    // 22: the Yahoo adapter's cache id at its public endpoint.
    R"sql(
UPDATE raw_provider_bars SET provider_id = 'legacy-v21-extended|' || provider_id
  WHERE provider_id = 'us-equities@https://query1.finance.yahoo.com'
    AND (timeframe GLOB '*h' OR (timeframe GLOB '*m' AND CAST(timeframe AS INTEGER) % 5 = 0))
    AND time_utc_ms >= (strftime('%s','now') - 30*86400) * 1000;
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (22, strftime('%s','now') * 1000);
)sql",
    // 23
    R"sql(
CREATE TABLE IF NOT EXISTS drawing_templates (
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (kind, name)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS drawing_images (
  asset_key TEXT PRIMARY KEY,
  mime_type TEXT NOT NULL,
  data BLOB NOT NULL,
  updated_at_ms INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (23, strftime('%s','now') * 1000);
)sql",
    // 24
    R"sql(
CREATE TABLE IF NOT EXISTS notification_channels (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  config_json TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS plan_journal_entries (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL,
  symbol TEXT NOT NULL,
  timeframe TEXT NOT NULL,
  side TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  entry_price REAL,
  exit_price REAL,
  planned_sl REAL,
  planned_tp REAL,
  outcome TEXT NOT NULL DEFAULT 'OPEN',
  r_multiple REAL,
  tags_json TEXT NOT NULL DEFAULT '[]',
  notes TEXT NOT NULL DEFAULT '',
  snapshot_data_url TEXT,
  opened_at_ms INTEGER NOT NULL,
  closed_at_ms INTEGER,
  updated_at_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_plan_journal_opened ON plan_journal_entries (opened_at_ms DESC);
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (24, strftime('%s','now') * 1000);
)sql",
    // 25
    R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (25, strftime('%s','now') * 1000);
)sql",
    // 26: plans, signals and coverage of the retired exit groups go; the journal moves to its wider
    // layout with every existing entry carried over (the old columns are a subset of the new ones).
    // Rows whose stored text is damaged are kept as they are.
    R"sql(
DELETE FROM plan_signals WHERE CASE WHEN json_valid(signal_json)
  THEN json_type(signal_json, '$.groupId') IS NOT NULL ELSE 0 END;
DELETE FROM trade_plans WHERE
  CASE WHEN json_valid(plan_json) THEN json_type(plan_json, '$.exitGroups') IS NOT NULL ELSE 0 END
  OR CASE WHEN json_valid(state_json) THEN json_type(state_json, '$.resolvedGroups') IS NOT NULL ELSE 0 END;
DELETE FROM plan_coverage WHERE plan_id NOT IN (SELECT id FROM trade_plans);
CREATE TABLE plan_journal_entries_next (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL,
  symbol TEXT NOT NULL,
  timeframe TEXT NOT NULL,
  side TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  account_size REAL,
  currency TEXT NOT NULL DEFAULT 'USD',
  thesis TEXT NOT NULL DEFAULT '',
  plan_snapshot_json TEXT,
  executions_json TEXT NOT NULL DEFAULT '[]',
  entry_price REAL,
  exit_price REAL,
  planned_sl REAL,
  planned_tp REAL,
  realized_pnl REAL,
  account_return_pct REAL,
  outcome TEXT NOT NULL DEFAULT 'OPEN',
  r_multiple REAL,
  holding_high REAL,
  holding_low REAL,
  deviations_json TEXT NOT NULL DEFAULT '[]',
  tags_json TEXT NOT NULL DEFAULT '[]',
  notes TEXT NOT NULL DEFAULT '',
  snapshot_data_url TEXT,
  opened_at_ms INTEGER NOT NULL,
  closed_at_ms INTEGER,
  updated_at_ms INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO plan_journal_entries_next (id, plan_id, symbol, timeframe, side, plan_name, entry_price,
    exit_price, planned_sl, planned_tp, outcome, r_multiple, tags_json, notes, snapshot_data_url,
    opened_at_ms, closed_at_ms, updated_at_ms)
  SELECT id, plan_id, symbol, timeframe, side, plan_name, entry_price, exit_price, planned_sl, planned_tp,
    outcome, r_multiple, tags_json, notes, snapshot_data_url, opened_at_ms, closed_at_ms, updated_at_ms
  FROM plan_journal_entries;
DROP TABLE plan_journal_entries;
ALTER TABLE plan_journal_entries_next RENAME TO plan_journal_entries;
CREATE INDEX IF NOT EXISTS idx_plan_journal_opened ON plan_journal_entries (opened_at_ms DESC);
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (26, strftime('%s','now') * 1000);
)sql",
    // 27
    R"sql(
CREATE TABLE IF NOT EXISTS custom_indicators (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  short_name TEXT NOT NULL,
  placement TEXT NOT NULL DEFAULT 'MAIN',
  source TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  updated_at_ms INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (27, strftime('%s','now') * 1000);
)sql",
    // 28: a signal's notification marked as handed to the system before its outcome is known, so
    // that a start after a crash in between does not notify a second time.
    R"sql(
ALTER TABLE plan_signals ADD COLUMN notification_begun INTEGER NOT NULL DEFAULT 0;
INSERT INTO schema_migrations(version, applied_at_ms) VALUES (28, strftime('%s','now') * 1000);
)sql",
};

constexpr const char* kSettings = "PRAGMA journal_mode = WAL;"
                                  "PRAGMA synchronous = NORMAL;"
                                  "PRAGMA busy_timeout = 5000;"
                                  "PRAGMA temp_store = MEMORY;"
                                  "PRAGMA cache_size = -32000;"
                                  "PRAGMA foreign_keys = ON;";

// Expired dated drawing bases and histories all go.
constexpr const char* kBasisVintagePurge = R"sql(
DELETE FROM provider_drawing_bases
  WHERE provider_id GLOB '*|????-??-??' AND substr(provider_id, -10) < date('now', '-1 day');
DELETE FROM provider_drawing_histories
  WHERE provider_id GLOB '*|????-??-??' AND substr(provider_id, -10) < date('now', '-1 day');
)sql";

// Repeatable steps, committed one by one.
db::Status run_early_steps(db::Connection& conn) {
    KX_TRY(conn.exec(kStep1));
    KX_TRY(conn.exec(kStep1Marker));
    KX_TRY(conn.exec(kStep2));

    KX_TRY_ASSIGN(info, conn.prepare("PRAGMA table_info(drawings)"));
    KX_TRY_ASSIGN(columns, info.collect([](const db::Stmt& row) { return row.text(1); }));
    if (std::find(columns.begin(), columns.end(), "z_order") == columns.end()) {
        KX_TRY(conn.exec(kStep3Alter));
    }
    KX_TRY(conn.exec(kStep3Marker));

    for (const char* step : {kStep4, kStep5, kStep6, kStep7, kStep8, kStep9, kStep10, kStep11}) {
        if (auto done = conn.exec(step); !done) {
            // A batch with its own transaction that failed half-way leaves it open.
            if (conn.in_transaction()) {
                (void)conn.exec("ROLLBACK");
            }
            return done;
        }
    }
    return {};
}

StorageResult<bool> version_applied(db::Connection& conn, int version) {
    KX_TRY_ASSIGN(stmt, conn.prepare("SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version=?1)"));
    KX_TRY(stmt.bind(1, version));
    KX_TRY_ASSIGN(exists, stmt.first([](const db::Stmt& row) { return row.int64(0) != 0; }));
    return exists.value_or(false);
}

// The first row of a statement turned into a value, then the statement reset for its next run.
template <class Row>
auto first_then_reset(db::Stmt& stmt, Row&& row) {
    auto result = stmt.first(std::forward<Row>(row));
    stmt.reset();
    return result;
}

// Cached bars under dated vintages ("<base>|YYYY-MM-DD") older than yesterday: per base id, symbol
// and timeframe only the newest such vintage keeps its bars. The cache can hold millions of rows
// but few distinct ids and series, so both are found by skipping along the primary key instead of
// scanning every row.
db::Status purge_expired_bar_vintages(db::Connection& conn) {
    KX_TRY_ASSIGN(first_id,
                  conn.prepare("SELECT provider_id FROM raw_provider_bars ORDER BY provider_id LIMIT 1"));
    KX_TRY_ASSIGN(next_id, conn.prepare("SELECT provider_id FROM raw_provider_bars WHERE provider_id > ?1 "
                                        "ORDER BY provider_id LIMIT 1"));
    KX_TRY_ASSIGN(
        classify,
        conn.prepare(R"sql(SELECT ?1 GLOB '*|????-??-??' AND substr(?1, -10) < date('now', '-1 day'),
      substr(?1, 1, length(?1) - 10))sql"));
    KX_TRY_ASSIGN(first_series,
                  conn.prepare("SELECT symbol_id, timeframe FROM raw_provider_bars WHERE provider_id=?1 "
                               "ORDER BY symbol_id, timeframe LIMIT 1"));
    KX_TRY_ASSIGN(
        next_series,
        conn.prepare("SELECT symbol_id, timeframe FROM raw_provider_bars WHERE provider_id=?1 "
                     "AND (symbol_id, timeframe) > (?2, ?3) ORDER BY symbol_id, timeframe LIMIT 1"));
    KX_TRY_ASSIGN(
        remove,
        conn.prepare("DELETE FROM raw_provider_bars WHERE provider_id=?1 AND symbol_id=?2 AND timeframe=?3"));

    const auto text0 = [](const db::Stmt& row) { return row.text(0); };
    const auto series_of = [](const db::Stmt& row) { return std::make_pair(row.text(0), row.text(1)); };

    // (base id, symbol, timeframe) -> the newest expired vintage seen so far and the older ones.
    struct Group {
        std::string newest;
        std::vector<std::string> older;
    };
    std::map<std::tuple<std::string, std::string, std::string>, Group> groups;

    KX_TRY_ASSIGN(first, first_then_reset(first_id, text0));
    for (std::optional<std::string> id = std::move(first); id;) {
        KX_TRY(classify.bind(1, *id));
        KX_TRY_ASSIGN(verdict, first_then_reset(classify, [](const db::Stmt& row) {
                          return std::make_pair(row.int64(0) != 0, row.text(1));
                      }));
        if (verdict && verdict->first) {
            KX_TRY(first_series.bind(1, *id));
            KX_TRY_ASSIGN(start, first_then_reset(first_series, series_of));
            for (auto series = std::move(start); series;) {
                Group& group = groups[{verdict->second, series->first, series->second}];
                if (group.newest.empty()) {
                    group.newest = *id;
                } else if (group.newest < *id) {
                    group.older.push_back(std::exchange(group.newest, *id));
                } else {
                    group.older.push_back(*id);
                }
                KX_TRY(next_series.bind_all(*id, series->first, series->second));
                KX_TRY_ASSIGN(following, first_then_reset(next_series, series_of));
                series = std::move(following);
            }
        }
        KX_TRY(next_id.bind(1, *id));
        KX_TRY_ASSIGN(following, first_then_reset(next_id, text0));
        id = std::move(following);
    }

    for (const auto& [key, group] : groups) {
        for (const auto& id : group.older) {
            KX_TRY(remove.bind_all(id, std::get<1>(key), std::get<2>(key)));
            KX_TRY(remove.run());
            remove.reset();
        }
    }
    return {};
}

} // namespace

db::Status run_schema_upgrade(db::Connection& conn) {
    KX_TRY(conn.exec(kSettings));
    KX_TRY(run_early_steps(conn));

    KX_TRY_ASSIGN(tx, db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
    for (int version = 12; version <= 28; ++version) {
        KX_TRY_ASSIGN(applied, version_applied(conn, version));
        if (!applied) {
            KX_TRY(conn.exec(kLaterSteps[static_cast<std::size_t>(version - 12)]));
        }
        if (version == 13) {
            KX_TRY(purge_expired_bar_vintages(conn));
            KX_TRY(conn.exec(kBasisVintagePurge));
        }
    }
    // Images that no drawing references.
    KX_TRY(conn.exec(
        (std::string("DELETE FROM drawing_images WHERE") + std::string(image_unreferenced_sql)).c_str()));
    return tx.commit();
}

} // namespace kx_storage
