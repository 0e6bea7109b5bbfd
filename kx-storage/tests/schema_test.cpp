/*
 * Checks the database file that opening a store produces, whether the file is new, already current
 * or from an earlier version. Upgrade tests build an old file from an SQL script, let the store
 * open it, compare its layout with that of a fresh file, and then read the rows through a raw
 * connection to see what each step kept, renamed or deleted. Many tests then open the file again,
 * because a step that has been recorded must not act on later data. The last tests cover a step
 * that fails and the purge of old price vintages.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_storage/sqlite_store.hpp"
#include "sqlite_helpers.hpp"
#include "temp_dir.hpp"

namespace kx_storage {
namespace {

using testing::build_fixture;
using testing::RawDb;
using testing::TempDir;

using Rows = std::vector<std::string>;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
// message is reported and the caller gets a null pointer, so it still has to check the result. A
// caller that does not keep the pointer gives up its hold on the store at once.
std::shared_ptr<SqliteStore> open_ok(const std::filesystem::path& file) {
    auto store = SqliteStore::open_file(file);
    EXPECT_TRUE(store) << store.error().message();
    return store ? *store : nullptr;
}

// Tables with their columns in order.
std::map<std::string, std::string> table_columns(RawDb& db) {
    std::map<std::string, std::string> out;
    for (const auto& row :
         db.rows("SELECT m.name, group_concat(p.name, ',') FROM sqlite_master m, "
                 "pragma_table_info(m.name) p WHERE m.type='table' AND m.name NOT LIKE 'sqlite_%' "
                 "GROUP BY m.name ORDER BY m.name")) {
        // Each row reads "name|columns". The split is at the first bar, and the rest is the
        // comma-separated column list.
        const auto bar = row.find('|');
        out[row.substr(0, bar)] = row.substr(bar + 1);
    }
    return out;
}

// Everything that makes up the layout: every column with type, NOT NULL, default and key position,
// whether a table has row ids, and the index and trigger definitions.
Rows layout(RawDb& db) {
    // Whether a table lacks row ids is not part of the column listing, so it is looked up in the
    // table's SQL text. A column without a default shows '-', because a NULL default would
    // otherwise be harder to tell from a default written as text.
    Rows out = db.rows("SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", ifnull(p.dflt_value,'-'), p.pk, "
                       "instr(m.sql, 'WITHOUT ROWID') > 0 FROM sqlite_master m, pragma_table_info(m.name) p "
                       "WHERE m.type='table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, p.cid");
    // Indexes and triggers are compared by their SQL text, with layout differences removed. Spaces
    // and newlines go first, which turns IF NOT EXISTS into the single word that the outer replace
    // looks for; lower() comes last because replace() is case-sensitive. Rows without SQL are the
    // indexes SQLite creates by itself for keys.
    for (auto row :
         db.rows("SELECT type || ' ' || name || ' ' || tbl_name || ' ' || "
                 "lower(replace(replace(replace(sql, ' ', ''), char(10), ''), 'IFNOTEXISTS', '')) "
                 "FROM sqlite_master WHERE type IN ('index','trigger') AND sql IS NOT NULL ORDER BY name")) {
        out.push_back(row);
    }
    return out;
}

Rows versions(RawDb& db) {
    return db.rows("SELECT version FROM schema_migrations ORDER BY version");
}

Rows all_versions() {
    Rows v;
    // A new schema step has to raise this limit, and also the count of 28 in the fresh file test,
    // or every upgrade test fails at its version check.
    for (int i = 1; i <= 28; ++i) {
        v.push_back(std::to_string(i));
    }
    return v;
}

TEST(Schema, FreshFileHasEveryTableIndexAndTrigger) {
    TempDir dir;
    const auto file = dir / "nuvor.sqlite";
    ASSERT_TRUE(open_ok(file));
    RawDb db(file);
    // The whole map is compared, so an extra table fails the test just like an absent one, and so
    // does a column in a different position. Adjacent string literals are joined by the compiler,
    // so a name may be split across two lines.
    const std::map<std::string, std::string> expected = {
        {"app_settings", "key,value,updated_at_ms"},
        {"bars_cache", "symbol_id,timeframe,time_utc_ms,open,high,low,close,volume"},
        {"chart_source_preferences", "market,exchange,provider_id"},
        {"corporate_actions",
         "symbol_id,ex_date_utc_ms,dividend_per_share,split_numerator,split_denominator"},
        {"custom_indicators", "id,name,short_name,placement,source,description,updated_at_ms"},
        {"drawing_deletions", "id,symbol_id,revision"},
        {"drawing_images", "asset_key,mime_type,data,updated_at_ms"},
        {"drawing_templates", "kind,name,payload_json,updated_at_ms"},
        {"drawings", "id,symbol_id,payload_json,revision,updated_at_ms,z_order"},
        {"indicator_templates", "id,name,payload_json,updated_at_ms"},
        {"notification_channels", "id,kind,name,enabled,config_json,updated_at_ms"},
        {"plan_coverage", "id,plan_id,at_ms,since_ms,phase"},
        {"plan_journal_entries",
         "id,plan_id,symbol,timeframe,side,plan_name,account_size,currency,thesis,plan_snapshot_json,"
         "executions_json,"
         "entry_price,exit_price,planned_sl,planned_tp,realized_pnl,account_return_pct,outcome,r_multiple,"
         "holding_high,holding_low,deviations_json,tags_json,notes,snapshot_data_url,opened_at_ms,closed_at_"
         "ms,"
         "updated_at_ms"},
        {"plan_signals", "id,signal_json,notification,notification_begun"},
        {"provider_action_sync", "provider_id,symbol_id,checked_at"},
        {"provider_actions", "provider_id,symbol_id,ex_date_utc_ms,event_order,dividend_per_share,split_"
                             "numerator,split_denominator"},
        {"provider_configs", "provider_id,enabled,api_key,endpoint_url,updated_at_ms"},
        {"provider_drawing_bases", "provider_id,symbol_id,scale,offset"},
        {"provider_drawing_histories", "provider_id,symbol_id,payload"},
        {"provider_sessions", "provider_id,symbol_id,start_ms,end_ms,kind"},
        {"provider_symbol_catalogs", "source,query,updated_at_ms,symbols_json"},
        {"raw_provider_bars", "provider_id,symbol_id,timeframe,time_utc_ms,open,high,low,close,volume,is_"
                              "closed,next_open_ms,observed_at"},
        {"saved_market_endpoints", "provider_id,endpoint_url,api_key"},
        {"schema_migrations", "version,applied_at_ms"},
        {"symbols_meta", "symbol_id,display_name,meta_json,updated_at_ms"},
        {"trade_plans", "revision,id,plan_json,state_json,progress,review_price_basis,evaluated_bar,"
                        "evaluated_ms,heartbeat_ms,"
                        "feed_phase"},
        {"watchlist_groups", "id,name,sort_order,updated_at_ms"},
        {"watchlist_items", "group_id,symbol_id,sort_order"},
        {"workspace_layouts", "id,name,is_active,payload_json,updated_at_ms"},
    };
    // Guards the list above: a map silently drops a second entry with the same key, and the size
    // would then fall short of 29.
    EXPECT_EQ(expected.size(), 29u);
    EXPECT_EQ(table_columns(db), expected);
    // Lists exactly the tables without row ids. Those not named here, such as drawings, do have
    // them, and the upgrade from version 2 relies on that to put the drawings in order.
    EXPECT_EQ(
        db.rows(
            "SELECT name FROM sqlite_master WHERE type='table' AND sql LIKE '%WITHOUT ROWID%' ORDER BY name"),
        (Rows{"app_settings", "bars_cache", "chart_source_preferences", "corporate_actions",
              "custom_indicators", "drawing_images", "drawing_templates", "notification_channels",
              "plan_journal_entries", "provider_actions", "provider_drawing_bases",
              "provider_drawing_histories", "provider_sessions", "provider_symbol_catalogs",
              "raw_provider_bars", "saved_market_endpoints"}));
    EXPECT_EQ(
        db.rows("SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                "ORDER BY name"),
        (Rows{"coverage_plan plan_coverage", "idx_drawings_symbol drawings",
              "idx_plan_journal_opened "
              "plan_journal_entries",
              "idx_watchlist_items_group watchlist_items",
              "indeterminate_bar "
              "plan_coverage",
              "signals_plan plan_signals"}));
    EXPECT_EQ(db.rows("SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type='trigger'"),
              (Rows{"remember_drawing_deletion drawings"}));
    EXPECT_EQ(versions(db), all_versions());
    // Every step records the time it ran, in whole seconds.
    EXPECT_EQ(db.one("SELECT count(*) FROM schema_migrations WHERE applied_at_ms % 1000 = 0 "
                     "AND applied_at_ms > 1700000000000"),
              "28");
}

TEST(Schema, SecondOpeningChangesNothing) {
    TempDir dir;
    const auto file = dir / "nuvor.sqlite";
    ASSERT_TRUE(open_ok(file));
    Rows before_layout;
    Rows before_versions;
    {
        RawDb db(file);
        // Each row is one that a repeated step could damage. The drawing is the first in its
        // table, so recomputing z_order from row ids would turn 7 into 1. The image is named by
        // the drawing's payload and so is no orphan. The bridge-us configuration must not be split
        // again.
        db.exec("INSERT INTO drawings (id, symbol_id, payload_json, revision, updated_at_ms, z_order) VALUES "
                "('d','US:NASDAQ:AAPL','{\"style\":{\"annotation\":{\"assetKey\":\"k\"}}}',1,1,7);"
                "INSERT INTO drawing_images VALUES ('k','image/png',x'00',1);"
                "INSERT INTO provider_configs VALUES ('bridge-us',1,NULL,'http://127.0.0.1:1',1);");
        // Taken after the inserts, inside a block that closes this connection before the store
        // opens the file again.
        before_layout = layout(db);
        before_versions = db.rows("SELECT * FROM schema_migrations ORDER BY version");
    }
    ASSERT_TRUE(open_ok(file));
    RawDb db(file);
    EXPECT_EQ(layout(db), before_layout);
    // Compares the recorded times as well, so a step that ran and was recorded again would show
    // even if the layout stayed the same.
    EXPECT_EQ(db.rows("SELECT * FROM schema_migrations ORDER BY version"), before_versions);
    EXPECT_EQ(db.one("SELECT z_order FROM drawings"), "7"); // z_order is not recomputed
    EXPECT_EQ(db.one("SELECT count(*) FROM drawing_images"), "1");
    EXPECT_EQ(db.rows("SELECT provider_id FROM provider_configs"), (Rows{"bridge-us"}));
}

TEST(Schema, DeletedDrawingsAreRemembered) {
    TempDir dir;
    const auto file = dir / "nuvor.sqlite";
    ASSERT_TRUE(open_ok(file));
    RawDb db(file);
    // The trigger copies the id, symbol and revision of the deleted row, which is why the revision
    // is given a value of its own here.
    db.exec("INSERT INTO drawings (id, symbol_id, payload_json, revision, updated_at_ms) VALUES "
            "('d','S','{}',3,1);"
            "DELETE FROM drawings WHERE id='d';");
    EXPECT_EQ(db.rows("SELECT * FROM drawing_deletions"), (Rows{"d|S|3"}));
    // Reuses the id with another symbol and a higher revision. The second deletion replaces the
    // remembered row, so there is one row per id, with the values of the latest deletion.
    db.exec("INSERT INTO drawings (id, symbol_id, payload_json, revision, updated_at_ms) VALUES "
            "('d','T','{}',5,1);"
            "DELETE FROM drawings WHERE id='d';");
    EXPECT_EQ(db.rows("SELECT * FROM drawing_deletions"), (Rows{"d|T|5"}));
}

// Builds a fixture, opens it with the store and returns a raw connection to the result.
class UpgradeTest : public ::testing::Test {
protected:
    // Builds the fixture, opens it with the store and checks that it came out at the current
    // version with exactly the layout of a fresh file.
    RawDb& upgrade(const std::string& script) {
        build_fixture(file(), script);
        store_ = open_ok(file());
        EXPECT_TRUE(store_);
        // The returned reference points into db_, so it is valid until the test ends or upgrade()
        // is called again. The store stays open beside this connection; tests that open the file a
        // second time reset store_ first.
        db_ = std::make_unique<RawDb>(file());
        EXPECT_EQ(versions(*db_), all_versions());
        EXPECT_EQ(layout(*db_), fresh_layout());
        return *db_;
    }
    std::filesystem::path file() const { return dir_ / "nuvor.sqlite"; }

    // The layout of a fresh file, for comparison.
    Rows fresh_layout() {
        // Locals are destroyed in reverse order, so the connection closes before the directory
        // object goes. The layout is returned by value and outlives both.
        TempDir other;
        const auto fresh = other / "fresh.sqlite";
        open_ok(fresh);
        RawDb db(fresh);
        return layout(db);
    }

    // Declared first so that it is destroyed last, after the store and the raw connection that
    // have files open in it.
    TempDir dir_;
    std::shared_ptr<SqliteStore> store_;
    std::unique_ptr<RawDb> db_;
};

// The row count of every table that holds rows; with each of those tables listed in full, every
// row of an upgraded file is accounted for.
std::map<std::string, std::string> filled_tables(RawDb& db) {
    std::map<std::string, std::string> out;
    for (const auto& name : db.rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                    "'sqlite_%' ORDER BY name")) {
        // Left out because upgrade() already checks the recorded versions, and their number would
        // be the same in each result.
        if (name == "schema_migrations")
            continue;
        const std::string count = db.one("SELECT count(*) FROM \"" + name + "\"");
        if (count != "0")
            out[name] = count;
    }
    return out;
}

// The earliest file: drawings gain their order from their row ids (step 3) and the single bridge
// configuration is split with its own endpoint (step 11); everything else goes through the later
// steps untouched.
TEST_F(UpgradeTest, FromVersion2) {
    RawDb& db = upgrade("schema_v2.sql");
    // The fixture's own times survive: steps that were already recorded are not stamped again.
    EXPECT_EQ(db.rows("SELECT version, applied_at_ms FROM schema_migrations WHERE version<=2"),
              (Rows{"1|1000", "2|2000"}));
    EXPECT_EQ(filled_tables(db), (std::map<std::string, std::string>{{"bars_cache", "2"},
                                                                     {"corporate_actions", "1"},
                                                                     {"drawings", "3"},
                                                                     {"indicator_templates", "1"},
                                                                     {"provider_configs", "4"},
                                                                     {"symbols_meta", "1"}}));
    EXPECT_EQ(db.rows("SELECT * FROM bars_cache ORDER BY time_utc_ms"),
              (Rows{"US:NASDAQ:AAPL|1d|0|1.0|2.0|0.5|1.5|10.0",
                    "US:NASDAQ:AAPL|1d|86400000|2.0|3.0|1.0|2.0|20.0"}));
    EXPECT_EQ(db.rows("SELECT * FROM corporate_actions"), (Rows{"US:NASDAQ:AAPL|0|0.2|1.0|1.0"}));
    EXPECT_EQ(db.rows("SELECT * FROM symbols_meta"), (Rows{"US:NASDAQ:AAPL|Apple|{}|5"}));
    EXPECT_EQ(db.rows("SELECT * FROM indicator_templates"), (Rows{"t-1|EMA|{\"n\":9}|7"}));
    // The gaps in 1, 4 and 9 are intended. z_order takes over the row ids as they are and does not
    // number the drawings afresh, which is enough to keep their order.
    EXPECT_EQ(
        db.rows("SELECT id, symbol_id, payload_json, revision, updated_at_ms, z_order FROM drawings "
                "ORDER BY id"),
        (Rows{"d-a|US:NASDAQ:AAPL|{\"id\":\"d-a\"}|2|10|1", "d-b|US:NASDAQ:AAPL|{\"id\":\"d-b\"}|1|11|4",
              "d-c|CN:SSE:600000|{\"id\":\"d-c\"}|6|12|9"}));
    // One bridge row became three that share its token, endpoint and time 444. With the untouched
    // yahoo-us row that makes the four configurations counted above.
    EXPECT_EQ(db.rows("SELECT * FROM provider_configs ORDER BY provider_id"),
              (Rows{"bridge-cn|1|bridge-token|http://127.0.0.1:9000|444",
                    "bridge-crypto|1|bridge-token|http://127.0.0.1:9000|444",
                    "bridge-us|1|bridge-token|http://127.0.0.1:9000|444", "yahoo-us|0|NULL|NULL|555"}));

    // A second opening changes none of it: step 3 sees its column, the guards of step 11 hold.
    db.exec("UPDATE drawings SET z_order = 20 WHERE id = 'd-a'");
    // Releases the first store before the file is opened again; the raw connection stays usable
    // and sees the result.
    store_.reset();
    store_ = open_ok(file());
    // Running step 3 again would set d-a back to its row id 1.
    EXPECT_EQ(db.rows("SELECT id, z_order FROM drawings ORDER BY id"), (Rows{"d-a|20", "d-b|4", "d-c|9"}));
    EXPECT_EQ(db.one("SELECT count(*) FROM provider_configs"), "4");
}

// A file from before step 7: the caches of the provider ids of the time are archived and keep
// their rows through every later step; the stress-test watchlist goes with its items (step 9).
TEST_F(UpgradeTest, FromVersion6) {
    RawDb& db = upgrade("schema_v6.sql");
    EXPECT_EQ(filled_tables(db), (std::map<std::string, std::string>{{"drawing_deletions", "1"},
                                                                     {"drawings", "2"},
                                                                     {"provider_actions", "2"},
                                                                     {"provider_configs", "1"},
                                                                     {"raw_provider_bars", "7"},
                                                                     {"watchlist_groups", "1"},
                                                                     {"watchlist_items", "1"},
                                                                     {"workspace_layouts", "1"}}));
    // A provider id may itself contain a bar, so the legacy-v19-hours row shows one more field
    // than the others. The fixture's okx row keeps its id, while the 4h us-equities row is renamed
    // by a later step and gets no archive prefix. All rows end with the values that the newer
    // columns take by default: not closed, no next open, observed at 0.
    EXPECT_EQ(
        db.rows(
            "SELECT provider_id, symbol_id, timeframe, time_utc_ms, close, is_closed, "
            "ifnull(next_open_ms,'-'), observed_at FROM raw_provider_bars ORDER BY provider_id, timeframe"),
        (Rows{
            "archive-v6/binance|CRYPTO:BINANCE:BTCUSDT|1m|1641600000000|1.5|0|-|0",
            "archive-v6/eastmoney-cn|CN:SSE:600000|1d|1641625200000|1.5|0|-|0",
            "archive-v6/localhost-bridge|US:BRIDGE:AAPL|5m|1641600000000|1.5|0|-|0",
            "archive-v6/yahoo-us|US:NASDAQ:AAPL|1d|1641600000000|1.5|0|-|0",
            "archive-v6/yahoo-us|US:NASDAQ:AAPL|1h|1641600000000|1.5|0|-|0",
            "legacy-v19-hours|us-equities|US:NASDAQ:AAPL|4h|1641600000000|1.5|0|-|0",
            "okx|CRYPTO:OKX:BTC-USDT|1m|1641600000000|1.5|0|-|0",
        }));
    // Only the yahoo-us action is archived; the eastmoney-cn action keeps its id although the bars
    // of that provider were archived. Both receive event order 0.
    EXPECT_EQ(db.rows("SELECT * FROM provider_actions ORDER BY provider_id"),
              (Rows{"archive-v6/yahoo-us|US:NASDAQ:AAPL|1641600000000|0|0.22|1.0|1.0",
                    "eastmoney-cn|CN:SSE:600000|1641686400000|0|0.1|10.0|8.0"}));
    EXPECT_EQ(db.rows("SELECT * FROM watchlist_groups"), (Rows{"wl-main|Main|0|21"}));
    EXPECT_EQ(db.rows("SELECT * FROM watchlist_items"), (Rows{"wl-main|US:NASDAQ:AAPL|0"}));
    EXPECT_EQ(db.rows("SELECT * FROM workspace_layouts"), (Rows{"l-1|Default|1|{}|30"}));
    EXPECT_EQ(db.rows("SELECT id, revision, z_order FROM drawings ORDER BY id"),
              (Rows{"d-1|3|7", "d-2|1|2"}));
    EXPECT_EQ(db.rows("SELECT * FROM drawing_deletions"), (Rows{"d-0|US:NASDAQ:AAPL|4"}));
    EXPECT_EQ(db.rows("SELECT * FROM provider_configs"), (Rows{"yahoo-us|1|NULL|NULL|333"}));

    // The guards of steps 7 and 9 hold on the next opening: new rows of those ids stay as they are.
    db.exec("INSERT INTO raw_provider_bars (provider_id, symbol_id, timeframe, time_utc_ms, open, high, low, "
            "close, "
            "volume) VALUES ('binance','CRYPTO:BINANCE:ETHUSDT','1m',1,1,1,1,1,1);"
            "INSERT INTO watchlist_groups VALUES ('wl-stress-200','Stress again',2,40);");
    store_.reset();
    store_ = open_ok(file());
    // A second run of step 7 would have moved this row to archive-v6/binance and left a count of
    // 0.
    EXPECT_EQ(db.one("SELECT count(*) FROM raw_provider_bars WHERE provider_id='binance'"), "1");
    // wl-main plus the group just added. Had step 9 run again, the new wl-stress-200 would be
    // gone.
    EXPECT_EQ(db.one("SELECT count(*) FROM watchlist_groups"), "2");
}

TEST_F(UpgradeTest, FromVersion10) {
    RawDb& db = upgrade("schema_v10.sql");
    // Versions already recorded keep their time.
    EXPECT_EQ(db.one("SELECT applied_at_ms FROM schema_migrations WHERE version=10"), "1000");

    // Legacy tables untouched.
    EXPECT_EQ(db.one("SELECT count(*) FROM bars_cache") + db.one("SELECT count(*) FROM corporate_actions") +
                  db.one("SELECT count(*) FROM symbols_meta"),
              "111");

    // Step 11: the old bridge row became three, an existing bridge-us row won, the old row is gone.
    EXPECT_EQ(db.rows("SELECT * FROM provider_configs ORDER BY provider_id"),
              (Rows{"bridge-cn|0|bridge-token|http://127.0.0.1:8787|111",
                    "bridge-crypto|0|bridge-token|http://127.0.0.1:8787|111",
                    "bridge-us|1|us-token|http://127.0.0.1:9999|222", "yahoo-us|1|NULL|NULL|333"}));

    // Every cached bar: deleted by step 12, renamed by step 20, purged as an expired vintage, or kept.
    const std::string today = db.one("SELECT date('now')");
    // Thirteen bars are still present after step 11, as the failed-step test below counts, and
    // eight remain here. Of the us-equities rows without an endpoint, the 1h one gets the legacy
    // prefix and the 1m one does not; the binance 1h row keeps its id as well. Of the dated yahoo
    // series, today's and the newest expired one stay.
    EXPECT_EQ(
        db.rows(
            "SELECT provider_id, timeframe, time_utc_ms, is_closed, ifnull(next_open_ms,'-'), observed_at "
            "FROM raw_provider_bars ORDER BY provider_id, timeframe, time_utc_ms"),
        (Rows{
            "binance|1h|1641600000000|0|-|0",
            "cn-equities@http://cn.test|1d|1641744000000|0|-|0",
            "cn-equities@http://cn.test|1m|1641625200000|0|-|0",
            "legacy-v19-hours|us-equities|1h|1641600000000|0|-|0",
            "us-equities|1m|1641600000000|0|-|0",
            "us-equities@http://us.test|1d|1641600000000|0|-|0",
            "yahoo|2000-01-02|1d|1000|0|-|0",
            "yahoo|" + today + "|1d|1000|0|-|0",
        }));

    // Step 19: actions keep their values with event order 0 (step 7 had already run: no archive prefix).
    EXPECT_EQ(db.rows("SELECT provider_id, ex_date_utc_ms, event_order, dividend_per_share, split_numerator "
                      "FROM provider_actions ORDER BY provider_id"),
              (Rows{"us-equities|1641600000000|0|0.24|1.0", "yahoo-us|1641686400000|0|0.0|4.0"}));

    // Step 15 with step 26: review flags only on US, non-bridge, HFQ, unfinished plans with a numeric
    // value or a positive absolute tolerance; the exit-group plan and the group signal are gone. A plan
    // whose text is damaged stays, unmarked, and does not stop the upgrade.
    EXPECT_EQ(db.rows("SELECT id, review_price_basis FROM trade_plans ORDER BY id"),
              (Rows{"p-bridge|0", "p-cn|0", "p-damaged|0", "p-done|0", "p-qfq|0", "p-ref|0", "p-tol|1",
                    "p-tol0|0", "p-value|1"}));
    // Only the signal of a plan that still exists is left, stored as the same JSON text as before.
    EXPECT_EQ(db.rows("SELECT signal_json FROM plan_signals"), (Rows{"{\"planId\":\"p-value\"}"}));

    // Step 12 removed the CN catalog only.
    EXPECT_EQ(db.rows("SELECT source || '/' || query FROM provider_symbol_catalogs ORDER BY 1"),
              (Rows{"us-equities@http://us.test/", "us-equities@http://us.test/aa"}));

    // Step 9 had already run, so its guard keeps the stress group now.
    EXPECT_EQ(db.rows("SELECT id FROM watchlist_groups ORDER BY id"), (Rows{"wl-1", "wl-stress-200"}));
    EXPECT_EQ(db.one("SELECT count(*) FROM watchlist_items"), "2");
    EXPECT_EQ(db.rows("SELECT id, z_order FROM drawings ORDER BY id"), (Rows{"d-1|1", "d-2|5"}));
    // one() returns text, so the plus signs join strings: "1" and "1" give "11", meaning one row
    // in each table and not eleven rows.
    EXPECT_EQ(db.one("SELECT count(*) FROM indicator_templates") +
                  db.one("SELECT count(*) FROM workspace_layouts"),
              "11");
}

TEST_F(UpgradeTest, FromVersion18) {
    RawDb& db = upgrade("schema_v18.sql");

    // Recent bars are shown by their age in whole days, so the expected text does not depend on
    // the day the test runs: a bar two days and some seconds old gives 2. Older fixed times are
    // printed as they are. The US 1h bars get the v19 prefix, the two-day-old 5m and 15m bars the
    // v21 prefix. The 40-day-old 5m bar, the 3m, 1m and 1d bars and the crypto 1h bar keep their
    // ids.
    EXPECT_EQ(
        db.rows(
            "SELECT provider_id, symbol_id, timeframe, "
            "CASE WHEN time_utc_ms > 1700000000000 THEN (strftime('%s','now')*1000 - time_utc_ms) / 86400000 "
            "ELSE time_utc_ms END FROM raw_provider_bars ORDER BY provider_id, symbol_id, timeframe, 4"),
        (Rows{
            "legacy-v19-hours|us-equities@http://us.test|US:NASDAQ:AAPL|1h|1641600000000",
            "legacy-v19-hours|us-equities@https://query1.finance.yahoo.com|US:NASDAQ:MSFT|1h|2",
            "legacy-v21-extended|us-equities@https://query1.finance.yahoo.com|US:NASDAQ:MSFT|15m|2",
            "legacy-v21-extended|us-equities@https://query1.finance.yahoo.com|US:NASDAQ:MSFT|5m|2",
            "us-equities@http://us.test|CRYPTO:X:Y|1h|1641600000000",
            "us-equities@http://us.test|US:NASDAQ:AAPL|1m|1641600000000",
            "us-equities@https://query1.finance.yahoo.com|US:NASDAQ:MSFT|1d|2",
            "us-equities@https://query1.finance.yahoo.com|US:NASDAQ:MSFT|3m|2",
            "us-equities@https://query1.finance.yahoo.com|US:NASDAQ:MSFT|5m|40",
        }));
    // Renaming keeps every other column.
    EXPECT_EQ(
        db.one("SELECT count(*) FROM raw_provider_bars WHERE is_closed=1 AND observed_at=5 AND close=1.5"),
        "9");

    EXPECT_EQ(
        db.rows(
            "SELECT ex_date_utc_ms, event_order, dividend_per_share, split_numerator FROM provider_actions "
            "ORDER BY ex_date_utc_ms"),
        (Rows{"1641600000000|0|0.24|1.0", "1650240000000|0|0.0|4.0"}));
    EXPECT_EQ(db.rows("SELECT * FROM provider_action_sync"), (Rows{"us-equities|US:NASDAQ:AAPL|77"}));
    // The kind keeps its JSON quotes, the same form in which the store writes sessions itself.
    EXPECT_EQ(db.rows("SELECT * FROM provider_sessions"),
              (Rows{"us-equities|US:NASDAQ:AAPL|0|1000|\"REGULAR\""}));
    EXPECT_EQ(db.rows("SELECT provider_id FROM provider_drawing_bases"), (Rows{"p"}));
    EXPECT_EQ(db.rows("SELECT payload FROM provider_drawing_histories"), (Rows{"{\"through\":2}"}));
    EXPECT_EQ(db.rows("SELECT * FROM provider_configs"),
              (Rows{"bridge-us|1|us-token|http://127.0.0.1:8787|222"}));
    // The current configuration and the saved endpoint belong to the same provider but differ in
    // address and key, so a mix-up between the two tables would show here.
    EXPECT_EQ(db.rows("SELECT * FROM saved_market_endpoints"),
              (Rows{"bridge-us|http://127.0.0.1:9999|old-token"}));

    // The query has no WHERE clause, so p-keep must be the only plan. The same goes for the
    // coverage and signal rows below: anything left over from another plan would appear as an
    // extra row. The values 1 and 42 show that the plan's own progress was not reset.
    EXPECT_EQ(db.rows("SELECT id, review_price_basis, evaluated_bar FROM trade_plans"),
              (Rows{"p-keep|1|42"}));
    EXPECT_EQ(db.rows("SELECT plan_id, phase FROM plan_coverage"), (Rows{"p-keep|LIVE"}));
    EXPECT_EQ(db.rows("SELECT signal_json, notification FROM plan_signals"),
              (Rows{"{\"planId\":\"p-keep\"}|sent"}));
}

TEST_F(UpgradeTest, FromVersion25KeepsJournalEntriesAndDamagedDrawings) {
    // Holds one finished and one open journal entry, so both filled and empty prices pass through
    // the move. In the query, columns wrapped in ifnull show '-' when empty and the others show
    // NULL.
    RawDb& db = upgrade("schema_v25.sql");

    // Journal entries move into the wider layout; new columns take their defaults.
    EXPECT_EQ(
        db.rows(
            "SELECT id, plan_id, symbol, timeframe, side, plan_name, ifnull(account_size,'-'), currency, "
            "thesis, ifnull(plan_snapshot_json,'-'), executions_json, entry_price, exit_price, planned_sl, "
            "planned_tp, ifnull(realized_pnl,'-'), outcome, r_multiple, deviations_json, tags_json, notes, "
            "snapshot_data_url, opened_at_ms, closed_at_ms, updated_at_ms FROM plan_journal_entries "
            "ORDER BY opened_at_ms"),
        (Rows{"j-1|p-1|US:NASDAQ:AAPL|1d|LONG|Breakout|-|USD||-|[]|150.5|160.25|145.0|170.0|-|WIN|2.1|[]|["
              "\"a\"]|"
              "went well|data:image/png;base64,AA|1000|2000|2001",
              "j-2|p-2|CN:SSE:600000|1h|SHORT|Fade|-|USD||-|[]|NULL|NULL|NULL|NULL|-|OPEN|NULL|[]|[]||NULL|"
              "3000|"
              "NULL|3001"}));

    // The damaged drawing stays and keeps the image it names; only the orphan image goes.
    EXPECT_EQ(db.rows("SELECT id FROM drawings ORDER BY z_order"), (Rows{"d-image", "d-broken", "d-plain"}));
    // Two images remain, one of them named only by the damaged drawing. Cleaning up must therefore
    // not treat a payload it cannot read as one that names no image.
    EXPECT_EQ(db.rows("SELECT asset_key FROM drawing_images ORDER BY asset_key"),
              (Rows{"img-in-broken", "img-used"}));

    // Five counts joined as text: each of these tables must still hold exactly one row.
    EXPECT_EQ(db.one("SELECT count(*) FROM drawing_templates") +
                  db.one("SELECT count(*) FROM chart_source_preferences") +
                  db.one("SELECT count(*) FROM notification_channels") +
                  db.one("SELECT count(*) FROM app_settings") + db.one("SELECT count(*) FROM trade_plans"),
              "11111");
}

TEST_F(UpgradeTest, FailedLaterStepRecordsNothingOfThatOpening) {
    // Builds the file directly, because upgrade() expects the opening to succeed.
    build_fixture(file(), "schema_v10.sql");
    {
        // The block closes this connection before the store opens the file. The planted table has
        // a different layout and shares only the name, which is enough to make the step's CREATE
        // TABLE fail.
        RawDb db(file());
        db.exec("CREATE TABLE provider_sessions (x INTEGER)"); // makes step 12's CREATE TABLE fail
    }
    auto store = SqliteStore::open_file(file());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "sqlite error: table provider_sessions already exists");
    RawDb db(file());
    // Steps up to 11 are committed one by one; nothing from 12 on was kept.
    EXPECT_EQ(db.one("SELECT max(version) FROM schema_migrations"), "11");
    // The column belongs to a step after 11, so a count of 0 shows that the table is still in its
    // old form.
    EXPECT_EQ(db.one("SELECT count(*) FROM pragma_table_info('raw_provider_bars') WHERE name='is_closed'"),
              "0");
    // All thirteen bars are present again or still, including those that step 12 deletes in a
    // successful upgrade.
    EXPECT_EQ(db.one("SELECT count(*) FROM raw_provider_bars"), "13");
    // The result of step 11 stays: three bridge rows and yahoo-us.
    EXPECT_EQ(db.one("SELECT count(*) FROM provider_configs"), "4");
}

TEST(Schema, VintagePurgeKeepsTheNewestExpiredAndEveryCurrentVintage) {
    TempDir dir;
    const auto file = dir / "nuvor.sqlite";
    ASSERT_TRUE(open_ok(file));
    {
        RawDb db(file);
        // Combines seven provider ids, two symbols and three times into 42 daily rows, and the
        // second statement adds one hourly row. SQLite names the columns of a VALUES list column1
        // and so on, and json_each supplies the times 1 to 3.
        db.exec("INSERT INTO raw_provider_bars (provider_id, symbol_id, timeframe, time_utc_ms, open, high, "
                "low, close, "
                "volume) SELECT p.column1, s.column1, '1d', t.value, 1, 1, 1, 1, 1 FROM "
                "(VALUES ('b|2000-01-01'), ('b|2000-01-02'), ('b|' || date('now')), ('b|' || date('now','-1 "
                "day')), "
                "('b|' || date('now','-2 day')), ('c|1999-12-31'), ('plain')) p, "
                "(VALUES ('US:X:A'), ('US:X:B')) s, json_each('[1,2,3]') t;"
                // A second timeframe only the oldest vintage has: it is the newest of its own group.
                "INSERT INTO raw_provider_bars (provider_id, symbol_id, timeframe, time_utc_ms, open, high, "
                "low, close, "
                "volume) VALUES ('b|2000-01-01', 'US:X:A', '1h', 1, 1, 1, 1, 1, 1);");
    }
    // The first opening already recorded all steps, so the purge seen here runs on a plain opening
    // and is not tied to a schema step.
    ASSERT_TRUE(open_ok(file));
    RawDb db(file);
    const std::string today = db.one("SELECT date('now')");
    const std::string yesterday = db.one("SELECT date('now','-1 day')");
    Rows providers =
        db.rows("SELECT provider_id || ' ' || timeframe || ' ' || count(*) FROM raw_provider_bars "
                "GROUP BY provider_id, timeframe ORDER BY provider_id, timeframe");
    // Each 6 is two symbols times three times. The vintage from two days ago is the newest expired
    // one: it stays, while the daily rows of 2000-01-01 and 2000-01-02 go, twelve in all, leaving
    // 31 of 43. Today and yesterday count as current. The c vintage is old but the only one of its
    // provider, and plain carries no date, so neither is purged.
    EXPECT_EQ(providers,
              (Rows{"b|2000-01-01 1h 1", "b|" + db.one("SELECT date('now','-2 day')") + " 1d 6",
                    "b|" + yesterday + " 1d 6", "b|" + today + " 1d 6", "c|1999-12-31 1d 6", "plain 1d 6"}));
}

} // namespace
} // namespace kx_storage
