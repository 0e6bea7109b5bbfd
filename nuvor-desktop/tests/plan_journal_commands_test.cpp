// The journal and account profile commands through the dispatcher over a real database file:
// the journal as the interface lists it (a golden reply), the store's texts and bounds reaching
// the interface, "journal-changed" only after a change is stored, and the account profile's
// defaults, normalisation and refusals.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "golden_support.hpp"
#include "journal_test_support.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/plan_journal_commands.hpp"
#include "nuvor_desktop/plan_monitor/journal_bookkeeping.hpp"
#include "settings_support.hpp"

namespace nuvor_desktop {
namespace {

using settingstest::text_of;
using ::testing::HasSubstr;
namespace json = kx_model::json;

// The reply a successful delete must give. It is compared as a whole reply, so a refusal that
// carries some other body cannot pass for it.
const IpcReply kNull = IpcReply::json("null");

// A hand-logged entry as the interface sends it, under `id`.
std::string manual_entry(const std::string& id, const std::string& notes = "watch funding") {
    // Doubled braces are fmt escapes for literal JSON braces. `id` and `notes` pass through
    // to_text, which quotes and escapes them, so a padded or blank id reaches the command
    // unaltered. Two values are there to be changed on the way in: the padded currency " usdt "
    // and updatedAtMs 1, a time no real clock would give.
    return fmt::format(
        R"({{"entry":{{"id":{},"planId":"manual","symbol":"CRYPTO:BINANCE:BTCUSDT","timeframe":"4h",)"
        R"("side":"SHORT","planName":"Fade the spike","currency":" usdt ","outcome":"OPEN",)"
        R"("executions":[{{"id":"m-1","legId":"M_ADD","role":"MANUAL_ADD","status":"CONFIRMED",)"
        R"("actualPrice":43250.5,"actualQty":0.25,"atMs":1709650000000,"note":"limit fill"}}],)"
        R"("entryPrice":43250.5,"deviations":["SIZE_MISMATCH"],"tags":["crypto"],"notes":{},)"
        R"("snapshotDataUrl":"data:image/png;base64,iVBORw0KGgo=","openedAtMs":1709650000000,)"
        R"("updatedAtMs":1}}}})",
        json::to_text(id), json::to_text(notes));
}

// googletest builds a new fixture for each test, so journal rows, settings and recorded events do
// not carry over from one test to the next.
class PlanJournalCommands : public ::testing::Test {
protected:
    settingstest::SettingsHarness h;

    // The callback registers no adapters: these tests need the dispatcher and the store, not
    // market data.
    void SetUp() override {
        h.open([](kx_datahub::AdapterRegistry&) {});
    }

    kx_storage::SqliteStore& store() { return *h.state->sqlite; }
    // Reading also clears, so each check covers just what was emitted since the previous call. A
    // bare `events();` therefore serves to discard what the setup emitted.
    std::vector<std::string> events() {
        auto out = h.platform.events();
        h.platform.clear_events();
        return out;
    }
    // Lists through the command, not the store, so argument parsing and limits are exercised too.
    // A refused or unreadable reply is recorded as a failure without ending the test, and an
    // unreadable one yields an empty list.
    std::vector<std::string> listed_ids(const std::string& args) {
        const IpcReply reply = h.call("list_journal_entries", args);
        EXPECT_TRUE(reply.ok) << reply.body;
        std::vector<std::string> out;
        const auto entries = json::from_text<std::vector<kx_storage::JournalEntryRecord>>(reply.body);
        EXPECT_TRUE(entries) << reply.body;
        for (const auto& e : entries.value_or(std::vector<kx_storage::JournalEntryRecord>{}))
            out.push_back(e.id);
        return out;
    }
    // `count` entries "e0001"... opened one millisecond apart.
    void fill_journal(int count) {
        // Row i gets id e%04d and opening time i, so id order and opening order agree: with 600
        // rows, "e0600" is the newest. The rows go in by SQL, past the upsert command and its
        // checks. The first row is produced before `i < count` is tested, so a count below 1 still
        // inserts one.
        h.run_sql(
            fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                        "INSERT INTO plan_journal_entries (id, plan_id, symbol, timeframe, side, plan_name, "
                        "outcome, opened_at_ms, updated_at_ms) SELECT printf('e%04d', i), 'p1', 'S', '1h', "
                        "'LONG', 'n', 'OPEN', i, 0 FROM n",
                        count)
                .c_str());
    }
};

TEST_F(PlanJournalCommands, GoldenJournalList) {
    using kx_rules::SignalKind;
    ASSERT_TRUE(store().save_plan(journaltest::long_plan(), std::nullopt, false));
    // A trade the signals opened and added to, one the signals closed at once, one logged by hand.
    auto entry = journaltest::signal(11, SignalKind::Entry, 101.25, 10.0);
    entry.signal.holding_high = 101.5;
    entry.signal.holding_low = 100.75;
    plan_commands::record_journal_from_signal(store(), entry);
    auto add = journaltest::signal(12, SignalKind::ScaleIn, 99.0, 5.0);
    add.signal.leg_id = "add-1";
    // Below the 100.75 set on the entry signal, so a low carried over from the first signal
    // differs from one that follows both.
    add.signal.holding_low = 98.5;
    plan_commands::record_journal_from_signal(store(), add);
    auto stop = journaltest::signal(13, SignalKind::StopLoss, 94.8, 3.0, "gone");
    stop.signal.exit_threshold = 95.0;
    stop.signal.realized_pnl_delta = -15.0;
    plan_commands::record_journal_from_signal(store(), stop);
    ASSERT_TRUE(h.call("upsert_journal_entry", manual_entry("manual-1")).ok);
    // The upsert stamps its row with the current time, which would make the reply differ on each
    // run. Without a WHERE this fixes the column for all rows, so it has to come after the last
    // write and before the listing.
    h.run_sql("UPDATE plan_journal_entries SET updated_at_ms = 1709650800000");

    const IpcReply reply = h.call("list_journal_entries", "{}");
    ASSERT_TRUE(reply.ok) << reply.body;
    goldentest::expect_golden("replies/journal_entries.json", reply.body);
}

TEST_F(PlanJournalCommands, AnUpsertIsAnnouncedOnlyOnceStored) {
    // The two refusals come from different stages: a blank id parses and is turned down by the
    // store's own check, while the second call lacks planId and fails as an argument before
    // anything is stored.
    const IpcReply blank = h.call("upsert_journal_entry", manual_entry(" "));
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(text_of(blank), "invalid storage input: journal entry id required");
    const IpcReply malformed = h.call("upsert_journal_entry", R"({"entry":{"id":"x"}})");
    EXPECT_FALSE(malformed.ok);
    EXPECT_EQ(text_of(malformed),
              "invalid args `entry` for command `upsert_journal_entry`: missing field `planId`");
    EXPECT_TRUE(events().empty());

    // Taken before the call so it is a lower bound. The entry is sent with updatedAtMs 1, so
    // passing the check below means the sent time was replaced by the current one.
    const std::int64_t before = settingstest::wall_ms();
    const IpcReply stored = h.call("upsert_journal_entry", manual_entry(" manual-1 "));
    ASSERT_TRUE(stored.ok) << stored.body;
    const auto reply = json::from_text<kx_storage::JournalEntryRecord>(stored.body).value();
    EXPECT_EQ(reply.id, "manual-1");
    EXPECT_EQ(reply.currency, "usdt");
    EXPECT_GE(reply.updated_at_ms, before);
    EXPECT_EQ(events(), std::vector<std::string>{"journal-changed null"});

    // An update replaces the editable fields and is announced once.
    const IpcReply updated = h.call("upsert_journal_entry", manual_entry("manual-1", "closed early"));
    ASSERT_TRUE(updated.ok) << updated.body;
    EXPECT_EQ(events(), std::vector<std::string>{"journal-changed null"});
    const auto listed = store().list_journal_entries(10).value();
    // The first upsert sent " manual-1 " and the second "manual-1"; a single row shows that both
    // reached the same trimmed key.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].notes, "closed early");
}

TEST_F(PlanJournalCommands, DeletingAnnouncesEvenWhenNothingWasThere) {
    ASSERT_TRUE(h.call("upsert_journal_entry", manual_entry("manual-1")).ok);
    // Drops the upsert's announcement, so the count below covers the two deletes alone.
    events();
    // In the raw string `\t` is a JSON escape, so the command receives a real tab. The id is
    // trimmed before the lookup, and the empty listing that follows proves the row was found.
    EXPECT_EQ(h.call("delete_journal_entry", R"({"id":" manual-1\t"})"), kNull);
    EXPECT_TRUE(store().list_journal_entries(10).value().empty());
    EXPECT_EQ(h.call("delete_journal_entry", R"({"id":"never"})"), kNull);
    EXPECT_EQ(events(), (std::vector<std::string>{"journal-changed null", "journal-changed null"}));
    const IpcReply no_id = h.call("delete_journal_entry", "{}");
    EXPECT_FALSE(no_id.ok);
    EXPECT_EQ(text_of(no_id), missing_key_message("delete_journal_entry", "id"));
    EXPECT_TRUE(events().empty());
}

TEST_F(PlanJournalCommands, TheListingTakesTwoHundredByDefaultAndClampsItsLimit) {
    // More rows than both the default of 200 and the ceiling of 500, so each bound shows in the
    // size of the reply.
    fill_journal(600);
    EXPECT_EQ(listed_ids("{}").size(), 200u);
    EXPECT_EQ(listed_ids(R"({"limit":null})").size(), 200u);
    // Zero is raised to 1 and gives the newest entry; it means neither "no entries" nor "no
    // limit".
    EXPECT_EQ(listed_ids(R"({"limit":0})"), std::vector<std::string>{"e0600"});
    EXPECT_EQ(listed_ids(R"({"limit":10000})").size(), 500u);
    EXPECT_EQ(listed_ids(R"({"limit":3})"), (std::vector<std::string>{"e0600", "e0599", "e0598"}));
    // Clamping applies to whole non-negative numbers. A negative, fractional or quoted limit is
    // refused as an invalid argument instead.
    for (const char* bad : {R"({"limit":-1})", R"({"limit":2.5})", R"({"limit":"3"})"}) {
        const IpcReply refused = h.call("list_journal_entries", bad);
        EXPECT_FALSE(refused.ok) << bad;
        EXPECT_THAT(text_of(refused), HasSubstr("invalid args `limit` for command `list_journal_entries`"))
            << bad;
    }
    // Shares opening time 600 and update time 0 with "e0600", so the tie-break alone orders them.
    // 'tie' is both the greater text and the later insert.
    h.run_sql("INSERT INTO plan_journal_entries (id, plan_id, symbol, timeframe, side, plan_name, outcome, "
              "opened_at_ms, updated_at_ms) VALUES ('tie', 'p1', 'S', '1h', 'LONG', 'n', 'OPEN', 600, 0)");
    EXPECT_EQ(listed_ids(R"({"limit":2})"), (std::vector<std::string>{"tie", "e0600"}));
}

TEST_F(PlanJournalCommands, WithoutTheStoreEveryCommandSaysWhatIsMissing) {
    test_support::RecordingPlatform bare;
    // The aliasing constructor with an empty owner gives a pointer that never deletes `bare`,
    // which lives on the stack. Only the Platform is managed here; the "monitor" state is left out
    // on purpose.
    bare.states().manage(std::shared_ptr<Platform>(std::shared_ptr<void>(), &bare));
    Dispatcher dispatcher(bare.view(), nullptr, h.runtime.executor());
    register_core_commands(dispatcher);
    // Arguments are well formed for each command, so the missing state is the one thing left to
    // refuse.
    const std::vector<std::pair<const char*, std::string>> calls = {
        {"list_journal_entries", "{}"},
        {"upsert_journal_entry", manual_entry("m")},
        {"delete_journal_entry", R"({"id":"m"})"},
        {"get_plan_account_profile", "{}"},
        {"save_plan_account_profile", R"({"profile":{"equity":1,"currency":"USD"}})"},
    };
    for (const auto& [command, args] : calls) {
        const IpcReply reply = dispatchtest::start(dispatcher, command, args)->wait();
        EXPECT_EQ(text_of(reply), state_not_managed_message(command, "monitor"));
    }
    EXPECT_TRUE(bare.events().empty());
}

TEST_F(PlanJournalCommands, TheAccountProfileDefaultsAndReadsBackAsSaved) {
    const std::string kDefault = R"({"equity":10000.0,"currency":"USD","maxRiskPct":2.0})";
    EXPECT_EQ(h.call("get_plan_account_profile", "{}"), IpcReply::json(kDefault));

    // `stored` is the exact JSON expected back; nullptr marks a profile that must be refused.
    struct Case {
        const char* profile;
        const char* stored;
    };
    // Equity is rounded to cents and must still be positive: 0.005 becomes 0.01, 0.0049999 is
    // refused, and the exact half 2.125 goes up to 2.13. Currency is trimmed and upper-cased
    // beyond ASCII (ß gives SS), with blank read as USD. A risk of 0, -1, 150 or none becomes 2.0,
    // while 100 is kept.
    const std::vector<Case> cases = {
        {R"({"equity":1234.567,"currency":" usd ","maxRiskPct":1.5})",
         R"({"equity":1234.57,"currency":"USD","maxRiskPct":1.5})"},
        {R"({"equity":0.005,"currency":"","maxRiskPct":100})",
         R"({"equity":0.01,"currency":"USD","maxRiskPct":100.0})"},
        {R"({"equity":0.0049999,"currency":"x"})", nullptr},
        {R"({"equity":5e3,"currency":"stra\u00dfe","maxRiskPct":0})",
         R"({"equity":5000.0,"currency":"STRASSE","maxRiskPct":2.0})"},
        {R"({"equity":2.125,"currency":"\t","maxRiskPct":-1})",
         R"({"equity":2.13,"currency":"USD","maxRiskPct":2.0})"},
        {R"({"equity":50,"currency":"hkd","maxRiskPct":150})",
         R"({"equity":50.0,"currency":"HKD","maxRiskPct":2.0})"},
        {R"({"equity":50,"currency":"hkd"})", R"({"equity":50.0,"currency":"HKD","maxRiskPct":2.0})"},
        {R"({"equity":0.004,"currency":"USD"})", nullptr},
        {R"({"equity":0,"currency":"USD"})", nullptr},
        {R"({"equity":-1,"currency":"USD"})", nullptr},
        {R"({"equity":1e308,"currency":"USD"})", nullptr},
    };
    // The last accepted profile. Reading it back after each case shows that a refused save leaves
    // the earlier one in place.
    std::string last = kDefault;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const IpcReply saved =
            h.call("save_plan_account_profile", fmt::format(R"({{"profile":{}}})", c.profile));
        if (c.stored == nullptr) {
            EXPECT_EQ(text_of(saved), "Account equity must be a positive number");
            EXPECT_TRUE(events().empty());
        } else {
            EXPECT_EQ(saved, IpcReply::json(c.stored));
            // Unlike "journal-changed null", this event carries the profile, in its normalised
            // form.
            EXPECT_EQ(events(), std::vector<std::string>{std::string("account-profile-changed ") + c.stored});
            last = c.stored;
        }
        EXPECT_EQ(h.call("get_plan_account_profile", "{}"), IpcReply::json(last));
    }
    // An empty currency falls back to USD, but the member itself is required; maxRiskPct may be
    // left out.
    const IpcReply no_currency = h.call("save_plan_account_profile", R"({"profile":{"equity":1}})");
    EXPECT_EQ(text_of(no_currency),
              "invalid args `profile` for command `save_plan_account_profile`: missing field `currency`");
}

TEST_F(PlanJournalCommands, AStoredProfileThatIsNoValidProfileReadsAsTheDefault) {
    const IpcReply kDefault = IpcReply::json(R"({"equity":10000.0,"currency":"USD","maxRiskPct":2.0})");
    // Zero equity, negative equity, text that is not JSON, and an unknown member: each reads as
    // the default without an error reaching the interface.
    for (const char* stored : {R"({"equity":0.0,"currency":"EUR"})", R"({"equity":-5,"currency":"EUR"})",
                               "not json", R"({"equity":5,"currency":"EUR","extra":1})"}) {
        SCOPED_TRACE(stored);
        // Writes the setting directly, because the save command would refuse or normalise such
        // values.
        ASSERT_TRUE(store().set_app_setting("plan_account_profile_v1", std::string(stored)));
        EXPECT_EQ(h.call("get_plan_account_profile", "{}"), kDefault);
    }
    // A valid one is replied as stored, not normalised again.
    ASSERT_TRUE(store().set_app_setting("plan_account_profile_v1",
                                        std::string(R"({"equity":12.345,"currency":"eur"})")));
    // 12.345 stays unrounded, "eur" stays in lower case and no maxRiskPct is filled in, so a
    // reader of this reply cannot count on that member.
    EXPECT_EQ(h.call("get_plan_account_profile", "{}"),
              IpcReply::json(R"({"equity":12.345,"currency":"eur"})"));
}

} // namespace
} // namespace nuvor_desktop
