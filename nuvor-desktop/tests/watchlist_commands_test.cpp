// GCC 12 reports members of the tl::expected that a broadcast receiver's try_recv returns as
// maybe used uninitialised where they are not; the warning is a false positive here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The watchlist group commands through the dispatcher over a real database file: an empty store
// is seeded with the default groups (and only an empty one), every stored change is announced
// once on the sync bus naming the window that asked, a refused change announces nothing, and a
// symbol list is refused whole at its first bad text.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drawing_support.hpp"
#include "golden_support.hpp"
#include "kx_model/workspace.hpp"
#include "nuvor_desktop/watchlist_commands.hpp"

namespace nuvor_desktop::watchlist_commands_test {
namespace {

namespace json = kx_model::json;
using kx_model::WatchlistGroup;
using settingstest::text_of;
using settingstest::wall_ms;

const IpcReply kNull = IpcReply::json("null");

// The seed as the interface must see it, written out here rather than read from the program.
struct SeedRow {
    const char* id;
    const char* name;
    std::vector<std::string> symbols;
};
const SeedRow kSeed[] = {
    {"wl-crypto-core",
     "Crypto 主流",
     {"CRYPTO:BINANCE:BTCUSDT", "CRYPTO:BINANCE:ETHUSDT", "CRYPTO:BINANCE:SOLUSDT", "CRYPTO:BINANCE:BNBUSDT",
      "CRYPTO:BINANCE:XRPUSDT", "CRYPTO:BINANCE:DOGEUSDT", "CRYPTO:BINANCE:PEPEUSDT",
      "CRYPTO:BINANCE:SUIUSDT", "CRYPTO:BINANCE:LINKUSDT", "CRYPTO:BINANCE:AVAXUSDT"}},
    {"wl-us-tech",
     "美股科技",
     {"US:NASDAQ:NVDA", "US:NASDAQ:AAPL", "US:NASDAQ:MSFT", "US:NASDAQ:TSLA", "US:NASDAQ:AMZN",
      "US:NASDAQ:META", "US:NASDAQ:GOOGL", "US:NASDAQ:AMD"}},
    {"wl-cn-core",
     "A股核心",
     {"CN:SSE:600519", "CN:SZSE:300750", "CN:SZSE:000858", "CN:SSE:601318", "CN:SZSE:002594",
      "CN:SSE:600036"}},
};

std::vector<std::string> texts(const WatchlistGroup& g) {
    std::vector<std::string> out;
    for (const auto& s : g.symbols)
        out.push_back(s.canonical());
    return out;
}

class WatchlistCommands : public ::testing::Test {
protected:
    drawingtest::DrawingHarness h;

    void SetUp() override { h.open_with_receivers(); }

    std::vector<WatchlistGroup> listed() {
        const IpcReply reply = h.call("list_watchlist_groups", "{}");
        EXPECT_TRUE(reply.ok) << reply.body;
        auto groups = json::from_text<std::vector<WatchlistGroup>>(reply.body);
        EXPECT_TRUE(groups) << reply.body;
        return groups.value_or(std::vector<WatchlistGroup>{});
    }
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        for (const auto& g : listed())
            ids.push_back(g.id);
        return ids;
    }
    // The events published since the last take, as their JSON texts.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : h.take_events())
            out.push_back(json::to_text(e));
        return out;
    }
    static std::string updated(std::string_view window) {
        return fmt::format(R"({{"type":"WatchlistUpdated","sourceWindowId":"{}"}})", window);
    }
    void expect_seed(const std::vector<WatchlistGroup>& groups, std::int64_t at) {
        ASSERT_EQ(groups.size(), std::size(kSeed));
        for (std::size_t i = 0; i < groups.size(); ++i) {
            SCOPED_TRACE(kSeed[i].id);
            EXPECT_EQ(groups[i].id, kSeed[i].id);
            EXPECT_EQ(groups[i].name, kSeed[i].name);
            EXPECT_EQ(groups[i].sort_order, static_cast<std::int64_t>(i));
            EXPECT_EQ(texts(groups[i]), kSeed[i].symbols);
            EXPECT_EQ(groups[i].updated_at_ms, at);
        }
    }
};

TEST_F(WatchlistCommands, AnEmptyStoreIsSeededOnceAndAgainOnlyAfterEveryGroupIsGone) {
    const std::int64_t first = h.clock->now_utc_ms();
    expect_seed(listed(), first);
    // A second listing writes nothing: the time of the first stays though the clock moved on.
    h.clock->advance(std::chrono::minutes(5));
    const IpcReply again = h.call("list_watchlist_groups", "{}");
    expect_seed(json::from_text<std::vector<WatchlistGroup>>(again.body).value(), first);
    // Listing announces nothing, seeding included.
    EXPECT_TRUE(events().empty());

    // Deleting two of three leaves the third; no seed while any group is left.
    for (const char* id : {"wl-us-tech", "wl-crypto-core"})
        ASSERT_EQ(h.call("delete_watchlist_group", fmt::format(R"({{"groupId":"{}"}})", id)), kNull);
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"wl-cn-core"});
    ASSERT_EQ(h.call("delete_watchlist_group", R"({"groupId":"wl-cn-core"})"), kNull);
    EXPECT_EQ(events(), std::vector<std::string>(3, updated("")));
    // The store is empty again: the seed comes back at the new time.
    expect_seed(listed(), first + 5 * 60 * 1000);
}

TEST_F(WatchlistCommands, TwoListingsOfAnEmptyStoreAtOnceEndWithTheThreeGroups) {
    auto a = h.start("list_watchlist_groups", "{}");
    auto b = h.start("list_watchlist_groups", "{}");
    for (const auto& reply : {h.finish(a), h.finish(b)}) {
        ASSERT_TRUE(reply.ok) << reply.body;
        expect_seed(json::from_text<std::vector<WatchlistGroup>>(reply.body).value(), h.clock->now_utc_ms());
    }
}

TEST(WatchlistSeed, ATextThatDoesNotParseIsLeftOutAndTheNextTried) {
    constexpr std::string_view first[] = {"us:NASDAQ:AAPL", "US:nasdaq:msft", "no-colon", "US:NASDAQ:NVDA",
                                          "XX:A:B"};
    constexpr std::string_view second[] = {"CN::600519"};
    const WatchlistSeedGroup table[] = {{"a", "A", first}, {"b", "B", second}};
    const auto groups = build_watchlist_seed(table, 42);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(texts(groups[0]), (std::vector<std::string>{"US:NASDAQ:MSFT", "US:NASDAQ:NVDA"}));
    // A group left without symbols is still a group, at its place.
    EXPECT_EQ(groups[1], (WatchlistGroup{"b", "B", 1, {}, 42}));
}

TEST_F(WatchlistCommands, AFailedSeedWriteIsSkippedAndOnlyTheReadBackDecides) {
    // The store refuses one of the three groups; the other two are still written, in place.
    h.run_sql("CREATE TRIGGER refuse_tech BEFORE INSERT ON watchlist_groups WHEN NEW.id = 'wl-us-tech' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto groups = listed();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].id, "wl-crypto-core");
    EXPECT_EQ(groups[1].id, "wl-cn-core");
    EXPECT_EQ(groups[1].sort_order, 2);
    EXPECT_EQ(texts(groups[1]), kSeed[2].symbols);
    // The store is no longer empty: the missing group is not tried again.
    h.run_sql("DROP TRIGGER refuse_tech;");
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"wl-crypto-core", "wl-cn-core"}));
}

TEST_F(WatchlistCommands, EverySeedWriteFailingListsEmptyAndAFailedReadRejects) {
    h.run_sql(
        "CREATE TRIGGER refuse_all BEFORE INSERT ON watchlist_groups BEGIN SELECT RAISE(ABORT, 'no'); END;");
    EXPECT_EQ(h.call("list_watchlist_groups", "{}"), IpcReply::json("[]"));
    h.run_sql("DROP TRIGGER refuse_all; DROP TABLE watchlist_groups;");
    const IpcReply failed = h.call("list_watchlist_groups", "{}");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(text_of(failed), "sqlite error: no such table: watchlist_groups");
    // A change the store cannot make is refused and announced nowhere.
    const IpcReply save = h.call(
        "save_watchlist_group",
        R"({"group":{"id":"g","name":"G","sortOrder":0,"symbols":["US:NASDAQ:AAPL"],"updatedAtMs":1}})");
    EXPECT_EQ(text_of(save), "sqlite error: no such table: watchlist_groups");
    EXPECT_TRUE(events().empty());
}

TEST_F(WatchlistCommands, ChangesAreAnnouncedAfterTheStoreNamingTheCallingWindowOrNone) {
    ASSERT_EQ(listed().size(), 3u);
    const std::string group =
        R"({"id":"mine","name":"Mine","sortOrder":3,"symbols":["US:NASDAQ:AAPL"],"updatedAtMs":1700000000000})";
    struct Step {
        const char* command;
        std::string args;
        std::string reply; // the JSON reply; a refusal when `refusal` is set
        std::string refusal;
    };
    // Every command with the window named, left out and null; then the refusals.
    const Step steps[] = {
        {"save_watchlist_group", R"({"group":)" + group + R"(,"sourceWindowId":"main"})", group, ""},
        {"save_watchlist_group", R"({"group":)" + group + "}", group, ""},
        {"rename_watchlist_group", R"({"groupId":"mine","name":"Ours","sourceWindowId":"main"})", "null", ""},
        {"rename_watchlist_group", R"({"groupId":"mine","name":"Ours","sourceWindowId":null})", "null", ""},
        {"set_watchlist_group_symbols", R"({"groupId":"mine","symbols":[],"sourceWindowId":"main"})", "null",
         ""},
        {"set_watchlist_group_symbols", R"({"groupId":"mine","symbols":["US:NASDAQ:MSFT"]})", "null", ""},
        {"reorder_watchlist_groups", R"({"orderedIds":["mine","nope"],"sourceWindowId":"main"})", "null", ""},
        {"reorder_watchlist_groups", R"({"orderedIds":[]})", "null", ""},
        {"delete_watchlist_group", R"({"groupId":"nope","sourceWindowId":"main"})", "null", ""},
        {"delete_watchlist_group", R"({"groupId":"nope","sourceWindowId":null})", "null", ""},
        {"rename_watchlist_group", R"({"groupId":"mine","name":" \t ","sourceWindowId":"main"})", "",
         "invalid storage input: empty watchlist name"},
        {"rename_watchlist_group", R"({"groupId":"nope","name":"N","sourceWindowId":"main"})", "",
         "invalid storage input: watchlist group no longer exists"},
        {"save_watchlist_group",
         R"({"group":{"id":"x","name":"  ","sortOrder":0,"symbols":[],"updatedAtMs":1},"sourceWindowId":"main"})",
         "", "invalid storage input: watchlist group id and name must be non-empty"},
        {"set_watchlist_group_symbols", R"({"groupId":" nope ","symbols":["US:NASDAQ:AAPL"]})", "",
         "invalid storage input: watchlist group 'nope' does not exist"},
        {"set_watchlist_group_symbols", R"({"groupId":"  ","symbols":[]})", "",
         "invalid storage input: watchlist group id must be non-empty"},
        {"delete_watchlist_group", R"({"groupId":"mine","sourceWindowId":"kx-win-1"})", "",
         "window main may not act for kx-win-1 in command delete_watchlist_group"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args);
        const IpcReply reply = h.call(s.command, s.args);
        if (s.refusal.empty()) {
            EXPECT_EQ(reply, IpcReply::json(s.reply));
            const bool named = s.args.find(R"("sourceWindowId":"main")") != std::string::npos;
            EXPECT_EQ(events(), std::vector<std::string>{updated(named ? "main" : "")});
        } else {
            EXPECT_EQ(reply, IpcReply::reject(s.refusal));
            EXPECT_TRUE(events().empty());
        }
    }
    // The changes reached the store: renamed, moved to the front, holding MSFT; the refusals
    // changed nothing.
    const auto groups = listed();
    ASSERT_EQ(groups.size(), 4u);
    const auto mine =
        std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.id == "mine"; });
    ASSERT_NE(mine, groups.end());
    EXPECT_EQ(mine->name, "Ours");
    EXPECT_EQ(mine->sort_order, 0);
    EXPECT_EQ(texts(*mine), std::vector<std::string>{"US:NASDAQ:MSFT"});
}

TEST_F(WatchlistCommands, ASymbolListIsRefusedWholeAtItsFirstBadText) {
    ASSERT_EQ(listed().size(), 3u);
    struct Case {
        std::string symbols;
        std::string refusal;
    };
    const Case cases[] = {
        // The second text fails first; the third, bad in another way, is never read.
        {R"(["US:NASDAQ:AAPL","XX:NASDAQ:AAPL","nocolon"])", "unsupported market 'XX'"},
        {R"(["us:NASDAQ:AAPL"])", "unsupported market 'us'"},
        {R"(["US:NASDAQ:AAPL","nocolon","XX:NASDAQ:AAPL"])",
         "invalid canonical SymbolId 'nocolon', expected MARKET:EXCHANGE:CODE"},
        // Texts are parsed as sent: a padded market is not trimmed.
        {R"([" US:NASDAQ:AAPL"])", "unsupported market ' US'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbols);
        const IpcReply reply = h.call("set_watchlist_group_symbols",
                                      fmt::format(R"({{"groupId":"wl-us-tech","symbols":{}}})", c.symbols));
        EXPECT_EQ(reply, IpcReply::reject(c.refusal));
    }
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(texts(listed()[1]), kSeed[1].symbols);

    // A lower-case exchange and code are upper-cased; the store drops a later duplicate.
    ASSERT_EQ(
        h.call("set_watchlist_group_symbols",
               R"({"groupId":"wl-us-tech","symbols":["US:nasdaq:aapl","CN:SSE:600519","US:NASDAQ:AAPL"]})"),
        kNull);
    EXPECT_EQ(texts(listed()[1]), (std::vector<std::string>{"US:NASDAQ:AAPL", "CN:SSE:600519"}));
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(WatchlistCommands, ASaveRepliesTheGroupAsSentWhileTheStoreTrimsAndStamps) {
    ASSERT_EQ(listed().size(), 3u);
    const std::string sent =
        R"({"id":" padded ","name":" Name ","sortOrder":7,"symbols":["US:NASDAQ:AAPL"],"updatedAtMs":0})";
    const std::int64_t before = wall_ms();
    EXPECT_EQ(h.call("save_watchlist_group", R"({"group":)" + sent + "}"), IpcReply::json(sent));
    const std::int64_t after = wall_ms();
    const WatchlistGroup stored = listed().back();
    EXPECT_EQ(stored.id, "padded");
    EXPECT_EQ(stored.name, "Name");
    EXPECT_EQ(stored.sort_order, 7);
    EXPECT_GE(stored.updated_at_ms, before);
    EXPECT_LE(stored.updated_at_ms, after);
    events();

    // A group whose symbol text does not parse is refused as an argument; nothing is stored.
    const IpcReply bad =
        h.call("save_watchlist_group",
               R"({"group":{"id":"bad","name":"Bad","sortOrder":0,"symbols":["XX:A:B"],"updatedAtMs":1}})");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(text_of(bad).starts_with("invalid args `group` for command `save_watchlist_group`: "))
        << bad.body;
    EXPECT_NE(text_of(bad).find("unsupported market 'XX'"), std::string::npos) << bad.body;
    EXPECT_EQ(listed().size(), 4u);
    EXPECT_TRUE(events().empty());
}

// The list as the interface reads it: the seed, and a group of the user's saved with a
// lower-case symbol and a duplicate, then moved to the front.
TEST_F(WatchlistCommands, GoldenGroupList) {
    ASSERT_EQ(listed().size(), 3u);
    ASSERT_EQ(
        h.call(
             "save_watchlist_group",
             R"({"group":{"id":"wl-mine","name":" Mine ","sortOrder":3,"symbols":)"
             R"(["US:nasdaq:aapl","CRYPTO:BINANCE:BTCUSDT","US:NASDAQ:AAPL"],"updatedAtMs":1709650900000}})")
            .ok,
        true);
    ASSERT_EQ(
        h.call("reorder_watchlist_groups", R"({"orderedIds":["wl-mine","wl-crypto-core","wl-us-tech"]})"),
        kNull);
    const IpcReply reply = h.call("list_watchlist_groups", "{}");
    ASSERT_TRUE(reply.ok) << reply.body;
    goldentest::expect_golden("replies/watchlist_groups.json", reply.body);
}

} // namespace
} // namespace nuvor_desktop::watchlist_commands_test
