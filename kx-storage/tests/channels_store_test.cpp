// The push channels: trimmed keys, upper-cased kinds, configurations sealed at rest and handed back
// byte for byte, and rows that cannot be unsealed listed without hiding the others.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag_capture.hpp"
#include "kx_model/json.hpp"
#include "kx_storage/channel_store.hpp"
#include "store_fixture.hpp"
#include "store_peer.hpp"

namespace kx_storage::testing {
namespace {

namespace json = kx_model::json;

// A key source with a fixed key, or none with a reason.
class FixedKey : public ChannelKeySource {
public:
    explicit FixedKey(unsigned char fill) { key_.fill(fill); }
    explicit FixedKey(std::string refusal) : refusal_(std::move(refusal)) {}

    tl::expected<ChannelKey, std::string> channel_key() override {
        ++calls;
        if (!refusal_.empty())
            return tl::make_unexpected(refusal_);
        return key_;
    }

    int calls = 0;

private:
    ChannelKey key_{};
    std::string refusal_;
};

constexpr const char* kToken = "123456:SECRET-bot-token";

NotificationChannelRecord channel(std::string id, std::string kind, std::string config, bool enabled = true) {
    return {std::move(id), std::move(kind), "Desk " + std::string(1, 'A'), enabled, std::move(config), 0};
}

std::string telegram_config() {
    return std::string(" {\"botToken\":\"") + kToken + "\",\"chatId\":\"-1001\"}\n";
}

class ChannelStoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        store().set_channel_key_source(key_);
    }

    std::shared_ptr<FixedKey> key_ = std::make_shared<FixedKey>(0x11);
};

TEST_F(ChannelStoreTest, SavesTrimmedUpperCasedAndSealedAndListsTheConfigurationByteForByte) {
    NotificationChannelRecord record = channel(" tg-1\u3000", " telegram ", telegram_config(), false);
    record.name = "\t My bot ";
    record.updated_at_ms = 42; // the save stamps its own time
    const auto saved = store().save_notification_channel(record);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->id, "tg-1");
    EXPECT_EQ(saved->kind, "TELEGRAM");
    EXPECT_EQ(saved->name, "My bot");
    EXPECT_FALSE(saved->enabled);
    EXPECT_EQ(saved->config_json, telegram_config());
    EXPECT_GT(saved->updated_at_ms, 1'600'000'000'000);

    // The table never holds the configuration in readable form.
    const std::string stored = raw().one("SELECT config_json FROM notification_channels");
    EXPECT_TRUE(stored.starts_with("nvs1:")) << stored;
    EXPECT_EQ(stored.find("SECRET"), std::string::npos);
    EXPECT_EQ(
        raw().one("SELECT id || '|' || kind || '|' || name || '|' || enabled FROM notification_channels"),
        "tg-1|TELEGRAM|My bot|0");

    const auto listed = store().list_notification_channels();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front(), *saved);

    // Full Unicode upper case for the kind, which the store does not otherwise check.
    EXPECT_EQ(store()
                  .save_notification_channel(channel("x",
                                                     "stra\xc3\x9f"
                                                     "e",
                                                     "{}"))
                  ->kind,
              "STRASSE");
}

TEST_F(ChannelStoreTest, BlankIdKindOrNameIsRefusedBeforeAnythingIsWritten) {
    for (const auto& record : {channel(" ", "TELEGRAM", "{}"), channel("a", "\u00a0", "{}"),
                               NotificationChannelRecord{"a", "BARK", " \t", true, "{}", 0}}) {
        const auto refused = store().save_notification_channel(record);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), StorageError::Kind::InvalidInput);
        EXPECT_EQ(refused.error().message(), "invalid storage input: channel id, kind and name are required");
    }
    EXPECT_EQ(key_->calls, 0);
    EXPECT_EQ(raw().one("SELECT count(*) FROM notification_channels"), "0");
}

TEST_F(ChannelStoreTest, WithoutAKeyASaveFailsAndWritesNothing) {
    ASSERT_TRUE(store().save_notification_channel(channel("a", "BARK", "{\"v\":1}")));
    store().set_channel_key_source(std::make_shared<FixedKey>(std::string("the keyring is locked")));
    const auto refused = store().save_notification_channel(channel("a", "BARK", "{\"v\":2}"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::InvalidInput);
    EXPECT_EQ(refused.error().detail(), "push channel key unavailable: the keyring is locked");

    store().set_channel_key_source(nullptr);
    EXPECT_FALSE(store().save_notification_channel(channel("b", "BARK", "{}")));

    store().set_channel_key_source(key_);
    EXPECT_EQ(store().list_notification_channels()->front().config_json, "{\"v\":1}");
    EXPECT_EQ(raw().one("SELECT count(*) FROM notification_channels"), "1");
}

TEST_F(ChannelStoreTest, AnUnsealableRowIsListedEmptyAndNamedWhileTheOthersRead) {
    ASSERT_TRUE(store().save_notification_channel(channel("good", "WEBHOOK", "{\"url\":\"https://a\"}")));
    ASSERT_TRUE(store().save_notification_channel(channel("other-key", "TELEGRAM", telegram_config())));
    ASSERT_TRUE(store().save_notification_channel(channel("damaged", "TELEGRAM", telegram_config())));
    ASSERT_TRUE(store().save_notification_channel(channel("moved", "TELEGRAM", telegram_config())));
    // Sealed under another key; bytes changed; a sealed text copied from another channel's row.
    store().set_channel_key_source(std::make_shared<FixedKey>(0x22));
    ASSERT_TRUE(store().save_notification_channel(channel("other-key", "TELEGRAM", telegram_config())));
    store().set_channel_key_source(key_);
    raw().exec("UPDATE notification_channels SET config_json = substr(config_json, 1, 20) || 'AAAA' || "
               "substr(config_json, 25) WHERE id = 'damaged'");
    raw().exec("UPDATE notification_channels SET config_json = "
               "(SELECT config_json FROM notification_channels WHERE id = 'good') WHERE id = 'moved'");
    raw().exec("UPDATE notification_channels SET updated_at_ms = 7");
    raw().exec(
        "INSERT INTO notification_channels VALUES ('plain', 'BARK', 'Old', 1, ' {\"key\":\"k\"} ', 7)");

    DiagCapture capture;
    const auto listed = store().list_notification_channels();
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> order;
    for (const auto& c : *listed) {
        order.push_back(c.id + (c.unsealable ? "!" : "") + "=" + c.config_json);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"damaged!=", "good={\"url\":\"https://a\"}",
                                               "moved!=", "other-key!=", "plain= {\"key\":\"k\"} "}));
    EXPECT_EQ(capture.lines, (std::vector<std::string>{
                                 "[Nuvor] WARN: push channel damaged cannot be unsealed",
                                 "[Nuvor] WARN: push channel moved cannot be unsealed",
                                 "[Nuvor] WARN: push channel other-key cannot be unsealed",
                             }));
    // The flag is the store's own: the JSON form has the six members only.
    EXPECT_EQ(
        json::to_text(listed->front()),
        R"({"id":"damaged","kind":"TELEGRAM","name":"Desk A","enabled":true,"configJson":"","updatedAtMs":7})");

    // Without a key every sealed row is unsealable; the plain one still reads, and the key is asked once.
    auto locked = std::make_shared<FixedKey>(std::string("no keyring"));
    store().set_channel_key_source(locked);
    const auto without = store().list_notification_channels();
    ASSERT_TRUE(without);
    EXPECT_EQ(locked->calls, 1);
    EXPECT_EQ(without->back().config_json, " {\"key\":\"k\"} ");
    EXPECT_TRUE((*without)[1].unsealable);
}

TEST_F(ChannelStoreTest, APlainRowIsSealedAtItsNextSaveAndEverythingHoldsAfterReopening) {
    raw().exec("INSERT INTO notification_channels VALUES ('p', 'BARK', 'Old', 1, '{\"key\":\"k\"}', 7)");
    EXPECT_EQ(store().list_notification_channels()->front().config_json, "{\"key\":\"k\"}");
    ASSERT_TRUE(store().save_notification_channel(channel("p", "bark", "{\"key\":\"k\"}")));
    EXPECT_TRUE(raw().one("SELECT config_json FROM notification_channels").starts_with("nvs1:"));

    reopen();
    store().set_channel_key_source(std::make_shared<FixedKey>(0x11));
    const auto listed = store().list_notification_channels();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->front().config_json, "{\"key\":\"k\"}");
    EXPECT_FALSE(listed->front().unsealable);
}

TEST_F(ChannelStoreTest, ASaveReplacesEveryColumnAndListsNewestFirst) {
    ASSERT_TRUE(store().save_notification_channel(channel("b", "BARK", "{}")));
    ASSERT_TRUE(store().save_notification_channel(channel("a", "DISCORD", "{}")));
    raw().exec("UPDATE notification_channels SET updated_at_ms = 5");
    auto ids = [&] {
        std::vector<std::string> out;
        const auto listed = store().list_notification_channels();
        for (const auto& c : listed.value())
            out.push_back(c.id + ":" + c.kind + ":" + c.name + ":" + (c.enabled ? "on" : "off"));
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"a:DISCORD:Desk A:on", "b:BARK:Desk A:on"})); // ties by id
    NotificationChannelRecord again{"b", "feishu", "Team", false, "{\"x\":1}", 0};
    ASSERT_TRUE(store().save_notification_channel(again));
    EXPECT_EQ(ids(), (std::vector<std::string>{"b:FEISHU:Team:off", "a:DISCORD:Desk A:on"}));
    EXPECT_EQ(raw().one("SELECT count(*) FROM notification_channels"), "2");
}

TEST_F(ChannelStoreTest, DeleteTakesTheIdAsGiven) {
    ASSERT_TRUE(store().save_notification_channel(channel("a", "BARK", "{}")));
    ASSERT_TRUE(store().delete_notification_channel(" a "));
    ASSERT_TRUE(store().delete_notification_channel("nobody"));
    EXPECT_EQ(raw().one("SELECT count(*) FROM notification_channels"), "1");
    ASSERT_TRUE(store().delete_notification_channel("a"));
    EXPECT_EQ(raw().one("SELECT count(*) FROM notification_channels"), "0");
}

TEST_F(ChannelStoreTest, AnUnreadableRowFailsTheWholeList) {
    ASSERT_TRUE(store().save_notification_channel(channel("a", "BARK", "{}")));
    raw().exec("INSERT INTO notification_channels VALUES ('b', 'BARK', 'B', 1, '{}', 'yesterday')");
    const auto listed = store().list_notification_channels();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), StorageError::Kind::Sqlite);
    EXPECT_EQ(listed.error().message(),
              "sqlite error: Invalid column type Text at index: 5, name: updated_at_ms");
}

TEST_F(ChannelStoreTest, APoisonedLockFailsEveryCall) {
    EXPECT_THROW((void)SqliteStoreTestPeer::locked(store(), []() -> int { throw std::bad_alloc(); }),
                 std::bad_alloc);
    const auto poisoned = [](const auto& r) {
        return !r && r.error().kind() == StorageError::Kind::LockPoisoned;
    };
    EXPECT_TRUE(poisoned(store().save_notification_channel(channel("a", "BARK", "{}"))));
    EXPECT_TRUE(poisoned(store().list_notification_channels()));
    EXPECT_TRUE(poisoned(store().delete_notification_channel("a")));
}

} // namespace
} // namespace kx_storage::testing
