/*
 * Checks how the store keeps its settings: keys and values are trimmed on writing, a blank value
 * clears the key, and a blank key is refused. The tests write through store() and inspect the
 * table through raw(), whose plain SQL shows what was really stored.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace kx_storage {
namespace {

using testing::StoreTest;
using AppSettingsTest = StoreTest;

TEST_F(AppSettingsTest, KeysAndValuesAreStoredTrimmedAndAbsentKeysReadAsNone) {
    EXPECT_EQ(store().get_app_setting("network_proxy_url").value(), std::nullopt);
    // U+3000 is the ideographic space, so trimming covers Unicode spaces as well as tabs and
    // newlines.
    ASSERT_TRUE(
        store().set_app_setting(" network_proxy_url\u3000", std::string("\t http://127.0.0.1:8080 \n")));
    EXPECT_EQ(store().get_app_setting("network_proxy_url").value(), "http://127.0.0.1:8080");
    EXPECT_EQ(raw().rows("SELECT key, value FROM app_settings"),
              (std::vector<std::string>{"network_proxy_url|http://127.0.0.1:8080"}));
    // Reads take the key as given.
    EXPECT_EQ(store().get_app_setting(" network_proxy_url").value(), std::nullopt);
}

TEST_F(AppSettingsTest, ASecondWriteReplacesValueAndTime) {
    ASSERT_TRUE(store().set_app_setting("k", std::string("one")));
    // Moves the first write's time far back; otherwise two writes within one millisecond could not
    // be told apart.
    raw().exec("UPDATE app_settings SET updated_at_ms = 5");
    ASSERT_TRUE(store().set_app_setting("k", std::string("two")));
    EXPECT_EQ(raw().rows("SELECT value FROM app_settings WHERE key='k' AND updated_at_ms > 5"),
              (std::vector<std::string>{"two"}));
    EXPECT_EQ(raw().one("SELECT count(*) FROM app_settings"), "1");
}

TEST_F(AppSettingsTest, NoValueOrBlankValueDeletesTheKey) {
    // The second form is a space and a no-break space, which is blank once trimmed. Each round
    // writes a value first, so there is a row to delete.
    for (const std::optional<std::string>& clearing :
         {std::optional<std::string>{}, std::optional<std::string>(" \u00a0")}) {
        ASSERT_TRUE(store().set_app_setting("k", std::string("v")));
        ASSERT_TRUE(store().set_app_setting("k", clearing));
        EXPECT_EQ(store().get_app_setting("k").value(), std::nullopt);
    }
    // Deleting a key that has no row is no failure.
    EXPECT_TRUE(store().set_app_setting("never-written", std::nullopt));
}

TEST_F(AppSettingsTest, ABlankKeyIsRefusedAndWritesNothing) {
    // This row shows that a refused write leaves existing settings alone.
    ASSERT_TRUE(store().set_app_setting("k", std::string("kept")));
    for (const char* key : {"", "  ", "\u2003"}) {
        auto written = store().set_app_setting(key, std::string("v"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "invalid storage input: setting key is required");
    }
    EXPECT_EQ(raw().rows("SELECT key, value FROM app_settings"), (std::vector<std::string>{"k|kept"}));
}

} // namespace
} // namespace kx_storage
