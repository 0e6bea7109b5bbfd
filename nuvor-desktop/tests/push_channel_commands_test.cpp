// The push channel commands through the dispatcher: the three store commands over a real
// database file with sealed configurations, the test message to a loopback service, the test
// without any store, and the golden channel list the interface reads.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "golden_support.hpp"
#include "kx_adapters/proxy.hpp"
#include "nuvor_desktop/push_channel_commands.hpp"
#include "push_test_support.hpp"
#include "settings_support.hpp"

namespace nuvor_desktop::push_channel_commands_test {
namespace {

namespace json = kx_model::json;
using kx_storage::NotificationChannelRecord;
using pushtest::channel_record;
using pushtest::url_config;
using settingstest::text_of;
using testkit::HttpReply;

// Delete and test have no value to return, so their success is the JSON body null. Comparing whole
// replies checks the ok flag and the body at once.
const IpcReply kNull = IpcReply::json("null");

// Wraps the record's own JSON in the one "channel" member that save and test both take, so the two
// commands can be given exactly the same argument text.
std::string channel_arg(const NotificationChannelRecord& record) {
    return R"({"channel":)" + json::to_text(record) + "}";
}

// Each test gets its own harness and its own loopback server. The helpers below go through the
// dispatcher like the interface does; only raw_config and age_all reach past it to the database.
class PushChannelCommands : public ::testing::Test {
protected:
    settingstest::SettingsHarness h;
    testkit::HttpServer server;

    void SetUp() override {
        // The proxy is set by a free function and belongs to no harness, so a value left by an
        // earlier test in the same process would otherwise still apply here.
        ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(std::nullopt));
        h.open({});
        // A save needs a key to seal the configuration and is refused without one. The source is
        // set on the opened store, so this has to come after h.open.
        h.state->sqlite->set_channel_key_source(std::make_shared<pushtest::FixedKey>(0x5a));
    }

    IpcReply save(const NotificationChannelRecord& record) {
        return h.call("save_notification_channel", channel_arg(record));
    }
    // The id goes through the JSON writer and not straight into the text, so quotes, tabs and
    // blanks in it reach the command exactly as given.
    IpcReply remove(std::string_view id) {
        return h.call("delete_notification_channel", R"({"id":)" + json::to_text(std::string(id)) + "}");
    }
    IpcReply test(const NotificationChannelRecord& record) {
        return h.call("test_notification_channel", channel_arg(record));
    }
    // The channels in the order of the reply, which the tests on ordering rely on. A rejected
    // reply is recorded as a test failure, and a body that cannot be read as a list gives an empty
    // one, so the caller carries on either way.
    std::vector<NotificationChannelRecord> listed() {
        const IpcReply reply = h.call("list_notification_channels", "{}");
        EXPECT_TRUE(reply.ok) << reply.body;
        return json::from_text<std::vector<NotificationChannelRecord>>(reply.body)
            .value_or(std::vector<NotificationChannelRecord>{});
    }
    // Only the ids, still in reply order, for checks on which channels exist and which comes
    // first.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& c : listed())
            out.push_back(c.id);
        return out;
    }
    // The stored configuration text of a channel, read on a second connection.
    std::string raw_config(const std::string& id) {
        // Reading the column directly passes by the store, which would hand the configuration back
        // unsealed. EXPECT is used throughout because the ASSERT macros can only return from a
        // void function.
        sqlite3* db = nullptr;
        std::string text;
        EXPECT_EQ(sqlite3_open((h.dir.path() / kDatabaseFileName).c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT config_json FROM notification_channels WHERE id = ?", -1,
                                     &st, nullptr),
                  SQLITE_OK);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the id, so the binding does not
        // depend on the string's buffer.
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        // An id without a row leaves the text empty. The column's memory belongs to the statement,
        // so it is copied into the string before the statement is finalized.
        if (sqlite3_step(st) == SQLITE_ROW)
            text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // The statement goes before the connection: sqlite3_close refuses to close while a
        // statement is still open.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return text;
    }
    // Every stored channel made a day older, so that the next save lists first.
    void age_all() {
        // One day is 24 * 60 * 60 * 1000 = 86400000 ms. Without this, two saves within the same
        // millisecond would tie and be ordered by id, and a check for "newest first" could not
        // tell the difference.
        h.run_sql("UPDATE notification_channels SET updated_at_ms = updated_at_ms - 86400000;");
    }
};

TEST_F(PushChannelCommands, ASaveTrimsAndStampsTheRecordAndListsItFirst) {
    EXPECT_EQ(h.call("list_notification_channels", "{}"), IpcReply::json("[]"));

    // The uneven spacing inside the object is deliberate test data: parsing and writing the
    // configuration again would lose it, so equality below shows that the text itself is kept.
    const std::string config = R"({ "deviceKey" : "k", "url":"https://bark.invalid" })";
    // The id, kind and name carry blanks to be trimmed, and the time 5 lies far in the past, so a
    // stored time at or after "before" can only come from the save.
    NotificationChannelRecord sent{" ch-bark ", " bark ", " My phone ", false, config, 5};
    // Taken before the save, so it is a lower bound for the stamp. The check uses >= because both
    // may fall in the same millisecond.
    const std::int64_t before = settingstest::wall_ms();
    const IpcReply reply = save(sent);
    ASSERT_TRUE(reply.ok) << reply.body;
    const auto stored = json::from_text<NotificationChannelRecord>(reply.body);
    ASSERT_TRUE(stored);
    // Trimmed id and name, upper-case kind, the configuration and the flag as sent, a new time.
    EXPECT_EQ(stored->id, "ch-bark");
    EXPECT_EQ(stored->kind, "BARK");
    EXPECT_EQ(stored->name, "My phone");
    EXPECT_FALSE(stored->enabled);
    EXPECT_EQ(stored->config_json, config);
    EXPECT_GE(stored->updated_at_ms, before);
    // The reply to the save and the list must agree on every member, the new time included.
    EXPECT_EQ(listed(), std::vector<NotificationChannelRecord>{*stored});

    // A kind outside the seven and a configuration that is no JSON are stored: they fail only
    // when a message is delivered.
    age_all();
    // Only blank id, kind or name stops a save. The command does not look into the configuration
    // or compare the kind with the known ones.
    ASSERT_TRUE(save(channel_record("odd", "PAGER", "{not json")).ok);
    EXPECT_EQ(ids(), (std::vector<std::string>{"id-odd", "ch-bark"}));

    // A second save of an id keeps one channel with the second save's values, listed first.
    age_all();
    // Both rows are now aged, "ch-bark" twice and "id-odd" once, so first[0] is "id-odd" and
    // first[1] is "ch-bark".
    const auto first = listed();
    // Every member except the id and kind differs from the first save, so a save that kept any old
    // value would show. The time 0 is again replaced.
    ASSERT_TRUE(save(NotificationChannelRecord{"ch-bark", "BARK", "Renamed", true, "{}", 0}).ok);
    const auto after = listed();
    // This has to stop the test when it fails, since the lines below index into the list.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].id, "ch-bark");
    EXPECT_EQ(after[0].name, "Renamed");
    EXPECT_TRUE(after[0].enabled);
    EXPECT_EQ(after[0].config_json, "{}");
    // Compares the channel with its own earlier time, which is why the index is 1 on one side and
    // 0 on the other.
    EXPECT_GT(after[0].updated_at_ms, first[1].updated_at_ms);
}

TEST_F(PushChannelCommands, ARefusedSaveStoresNothing) {
    // One good channel is stored first, so the final comparison also shows that a refused save
    // leaves existing rows unchanged, which an empty list could not show.
    ASSERT_TRUE(save(channel_record("keep", "WEBHOOK", url_config("https://hook.invalid/x"))).ok);
    const auto kept = listed();
    struct Case {
        std::string args;
        std::string refusal; // a prefix of the text
    };
    // One text covers all three blank members, so the refusal does not say which of them was
    // blank. A tab counts as blank just like spaces.
    const std::string required = "invalid storage input: channel id, kind and name are required";
    const Case cases[] = {
        {channel_arg(NotificationChannelRecord{"x", "WEBHOOK", "   ", true, "{}", 1}), required},
        {channel_arg(NotificationChannelRecord{"\t", "WEBHOOK", "X", true, "{}", 1}), required},
        {channel_arg(NotificationChannelRecord{"x", " ", "X", true, "{}", 1}), required},
        // All six members are required.
        {R"({"channel":{"id":"x","kind":"BARK","name":"X","enabled":true,"configJson":"{}"}})",
         "invalid args `channel` for command `save_notification_channel`: "},
        {"{}", "command save_notification_channel missing required key channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const IpcReply reply = h.call("save_notification_channel", c.args);
        EXPECT_FALSE(reply.ok);
        // Only the start is compared: the refusal for a missing member goes on with the reader's
        // own detail, which this test leaves open.
        EXPECT_TRUE(text_of(reply).starts_with(c.refusal)) << reply.body;
    }
    EXPECT_EQ(listed(), kept);
}

TEST_F(PushChannelCommands, ASaveWithoutTheKeyIsRefusedAndTheStoredTextNeverHoldsTheToken) {
    // The marker part of the token is a string unlikely to turn up in sealed text by chance, so
    // finding it in the column would mean the token was stored readable.
    constexpr std::string_view kToken = "123456:TokenMarkerQx";
    // The doubled braces are fmt's escape for the single braces of the JSON object.
    const std::string config = fmt::format(R"({{"botToken":"{}","chatId":"42"}})", kToken);
    ASSERT_TRUE(save(channel_record("tg", "TELEGRAM", config)).ok);
    // The database keeps it sealed; the list hands it back byte for byte.
    const std::string stored = raw_config("id-tg");
    // Two separate properties: the prefix marks the column as sealed, and the missing marker shows
    // that the token does not stand beside the sealed part in plain form.
    EXPECT_TRUE(stored.starts_with("nvs1:")) << stored;
    EXPECT_EQ(stored.find("TokenMarkerQx"), std::string::npos);
    EXPECT_EQ(listed().at(0).config_json, config);
    // A key source that always fails. Its message must come back at the end of the refusal, so the
    // user learns why the key could not be had.
    class NoKey final : public kx_storage::ChannelKeySource {
    public:
        tl::expected<kx_storage::ChannelKey, std::string> channel_key() override {
            return tl::unexpected(std::string("the keyring is locked"));
        }
    };
    // The source is replaced on the store that has just saved successfully. The second save uses
    // the same configuration, so the missing key is the only reason left for a refusal; it must
    // not fall back to storing plain text.
    h.state->sqlite->set_channel_key_source(std::make_shared<NoKey>());
    const IpcReply refused = save(channel_record("tg2", "TELEGRAM", config));
    EXPECT_EQ(refused,
              IpcReply::reject("invalid storage input: push channel key unavailable: the keyring is locked"));
}

// Save trims the id but delete does not, so " id-a " names no stored channel even though a save
// with the same text would write to "id-a".
TEST_F(PushChannelCommands, ADeleteRemovesOnlyTheIdAsSent) {
    ASSERT_TRUE(save(channel_record("a", "BARK", "{}")).ok);
    age_all();
    ASSERT_TRUE(save(channel_record("b", "BARK", "{}")).ok);
    // Unknown ids, and the id with blanks around it, delete nothing and succeed.
    EXPECT_EQ(remove("never"), kNull);
    EXPECT_EQ(remove(" id-a "), kNull);
    // "id-b" was saved after "id-a" had been aged, so it comes first; both are still there after
    // the two deletes without a match.
    EXPECT_EQ(ids(), (std::vector<std::string>{"id-b", "id-a"}));
    EXPECT_EQ(remove("id-a"), kNull);
    EXPECT_EQ(ids(), std::vector<std::string>{"id-b"});
    // An absent id is an argument error and is rejected, unlike an unknown id, which succeeds.
    EXPECT_EQ(h.call("delete_notification_channel", "{}"),
              IpcReply::reject("command delete_notification_channel missing required key id"));
}

TEST_F(PushChannelCommands, StoreFailuresRejectWithTheStorageText) {
    // Dropping the table under the open store makes list, save and delete each fail inside SQLite,
    // and all must pass on the same storage text.
    h.run_sql("DROP TABLE notification_channels;");
    const IpcReply replies[] = {h.call("list_notification_channels", "{}"),
                                save(channel_record("a", "BARK", "{}")), remove("id-a")};
    for (const IpcReply& reply : replies)
        EXPECT_EQ(reply, IpcReply::reject("sqlite error: no such table: notification_channels"));
}

TEST_F(PushChannelCommands, TheTestSendsTheFixedMessageToTheRecordAsSent) {
    // A disabled channel, never saved, still gets the message.
    server.push(HttpReply::json("{}"));
    // The last argument is the enabled flag. The test command sends whatever record it is given
    // and consults neither that flag nor the store.
    const auto hook = channel_record("hook", "WEBHOOK", url_config(server.base_url() + "/in"), false);
    EXPECT_EQ(test(hook), kNull);
    ASSERT_EQ(server.requests().size(), 1u);
    const auto sent = json::parse(server.requests()[0].body);
    ASSERT_TRUE(sent);
    // The WEBHOOK body has separate members for title and body, which makes it the kind to check
    // each fixed text on its own. The signal is null because a test message belongs to no signal.
    EXPECT_EQ(sent->find("title")->as_string(), kPushTestTitle);
    EXPECT_EQ(sent->find("body")->as_string(), kPushTestBody);
    EXPECT_TRUE(sent->find("signal")->is_null());

    // The kinds that send one text get both in it.
    server.push(HttpReply::json(R"({"errcode":0,"errmsg":"ok"})"));
    EXPECT_EQ(test(channel_record("ding", "DINGTALK", url_config(server.base_url() + "/robot"))), kNull);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(json::parse(server.requests()[1].body)->find("text")->find("content")->as_string(),
              fmt::format("[Nuvor] {}\n{}", kPushTestTitle, kPushTestBody));

    // Failures reject with the delivery's text; some make no request at all.
    server.push(HttpReply::json(R"({"errcode":310000,"errmsg":"keywords not in content"})"));
    server.push(HttpReply::json("{}", 500));
    struct Case {
        NotificationChannelRecord channel;
        std::string refusal;
    };
    // The last three cases fail before a request is built, so they have no queued reply. Unlike
    // save, which would turn " webhook" into "WEBHOOK", the test looks the kind up untouched; the
    // double space in the refusal is the kind's own leading blank.
    const Case cases[] = {
        {channel_record("ding", "DINGTALK", url_config(server.base_url() + "/robot")),
         "errcode 310000: keywords not in content"},
        {channel_record("hook", "WEBHOOK", url_config(server.base_url() + "/in")), "HTTP 500"},
        {channel_record("tg", "TELEGRAM", R"({"botToken":"  ","chatId":"1"})"),
         "Telegram botToken is required"},
        // The kind is used as sent: not trimmed, not upper-cased.
        {channel_record("hook", " webhook", url_config(server.base_url() + "/in")),
         "Unsupported notification channel kind:  webhook"},
        {channel_record("bad", "BARK", "{not json"), "Invalid channel config: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel.kind);
        const IpcReply reply = test(c.channel);
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(text_of(reply).starts_with(c.refusal)) << reply.body;
    }
    // Two successful tests and the first two failing cases make 2 + 2 = 4 requests; a fifth would
    // mean that a case with faulty settings still reached the network.
    EXPECT_EQ(server.requests().size(), 4u);
    // Nothing was stored by any test.
    EXPECT_EQ(h.call("list_notification_channels", "{}"), IpcReply::json("[]"));
}

TEST(PushChannelCommandsWithoutStore, TheTestWorksAndTheStoreCommandsNameTheMissingMonitor) {
    ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(std::nullopt));
    kx_datahub::rt::Runtime runtime{{2, 1}};
    test_support::RecordingPlatform platform;
    // As after a storage failure at start-up: nothing but the shell's own values is registered.
    Dispatcher dispatcher(platform.view(), nullptr, runtime.executor());
    // Only the core commands are registered and no store is attached. The test command can still
    // work because its argument carries the whole channel.
    register_core_commands(dispatcher);
    testkit::HttpServer server;
    server.push(HttpReply::json("{}"));
    const auto hook = channel_record("hook", "WEBHOOK", url_config(server.base_url() + "/in"));
    EXPECT_EQ(dispatchtest::start(dispatcher, "test_notification_channel", channel_arg(hook))->wait(), kNull);
    EXPECT_EQ(server.requests().size(), 1u);
    for (const char* command :
         {"list_notification_channels", "save_notification_channel", "delete_notification_channel"}) {
        // Each command gets arguments it would accept, so the rejection can only come from the
        // missing store and not from argument checks.
        const std::string args = std::string_view(command).starts_with("save")     ? channel_arg(hook)
                                 : std::string_view(command).starts_with("delete") ? R"({"id":"x"})"
                                                                                   : "{}";
        EXPECT_EQ(dispatchtest::start(dispatcher, command, args)->wait(),
                  IpcReply::reject(
                      fmt::format("state not managed for field `monitor` on command `{}`. Register the "
                                  "value with the shell before using this command.",
                                  command)));
    }
}

// The list as the interface receives it: newest first, ties by id, every member of each record,
// the configuration byte for byte, disabled channels included.
TEST_F(PushChannelCommands, GoldenChannelList) {
    // The kinds and names are given in lower case or with blanks, so the golden text also holds
    // the result of the save's trimming and upper-casing.
    ASSERT_TRUE(save(NotificationChannelRecord{"push-m1k2x3-a7b", " telegram ", "Desk bot", true,
                                               R"({"botToken":"123:abc","chatId":"-100200"})", 0})
                    .ok);
    ASSERT_TRUE(save(NotificationChannelRecord{
                         "push-m1k2x4-c9d", "dingtalk", " Team room ", false,
                         R"({ "url": "https://oapi.dingtalk.com/robot/send?access_token=t" })", 0})
                    .ok);
    ASSERT_TRUE(
        save(NotificationChannelRecord{"push-m1k2x5-e1f", "WEBHOOK", "Journal hook", true,
                                       R"({"url":"https://hooks.example.test/nuvor","secret":"s"})", 0})
            .ok);
    // The saves stamp the current time, which would change the golden text on every run. Fixed
    // times replace it: c9d gets a time 100 seconds after the others and must list first although
    // it was saved second, while a7b and e1f tie and are ordered by id.
    h.run_sql("UPDATE notification_channels SET updated_at_ms = 1709650800000 WHERE id <> 'push-m1k2x4-c9d';"
              "UPDATE notification_channels SET updated_at_ms = 1709650900000 WHERE id = 'push-m1k2x4-c9d';");
    const IpcReply reply = h.call("list_notification_channels", "{}");
    ASSERT_TRUE(reply.ok) << reply.body;
    goldentest::expect_golden("replies/notification_channels.json", reply.body);
}

} // namespace
} // namespace nuvor_desktop::push_channel_commands_test
