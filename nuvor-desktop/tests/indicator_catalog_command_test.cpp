// list_indicators through the dispatcher over a real database file: the interface receives the
// engine's catalog exactly as the indicator golden file holds it.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "settings_support.hpp"

namespace nuvor_desktop {
namespace {

TEST(IndicatorCatalogCommand, RepliesWithTheCatalogGoldenByteForByte) {
    settingstest::SettingsHarness h;
    h.open({});
    const IpcReply reply = h.call("list_indicators", "{}");
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_FALSE(reply.raw);
    std::ifstream in(std::string(NUVOR_TESTDATA_DIR) + "/indicators/catalog.json", std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(reply.body, golden);
    // Arguments it does not read change nothing.
    EXPECT_EQ(h.call("list_indicators", R"({"extra":1})").body, golden);
}

} // namespace
} // namespace nuvor_desktop
