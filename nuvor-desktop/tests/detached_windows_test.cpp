// Detached chart windows through the dispatcher on the recording platform: the page, title and
// size a new window gets, window numbers that are never reused, the order of the window list,
// and focusing, closing and retitling windows by label.

#include <gtest/gtest.h>

#include "golden_support.hpp"
#include "nuvor_desktop/window_commands.hpp"
#include "settings_support.hpp"

namespace nuvor_desktop {
namespace {

using nuvor_desktop::IpcReply;

// The reply of a command that succeeds with nothing to return. A rejection compares unequal, so
// this checks success as well.
IpcReply null_json() {
    return IpcReply::json("null");
}

// Replies are compared as text, so the key order here has to match the program's. Label and title
// go in unescaped and must not hold quotes or backslashes.
std::string summary(std::string_view label, std::string_view title, bool is_main = false) {
    return fmt::format(R"({{"label":"{}","title":"{}","isMain":{}}})", label, title, is_main);
}

TEST(DetachedWindowQuery, EncodesEveryByteOutsideTheUnreservedSet) {
    // Encoding works on UTF-8 bytes, not characters: U+00FC is the two bytes C3 BC and gives
    // %C3%BC, U+4E2D gives three groups. A space becomes %20 rather than a plus sign, and a
    // literal plus is escaped too, so neither can be mistaken for the other.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"A b/\u00fc", "A%20b%2F%C3%BC"},
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"!*'()", "%21%2A%27%28%29"},
        {"a+b&c=d?e#f", "a%2Bb%26c%3Dd%3Fe%23f"},
        {"\n\x7f", "%0A%7F"},
        {"CRYPTO:BINANCE:BTCUSDT", "CRYPTO%3ABINANCE%3ABTCUSDT"},
        {"\u4e2d", "%E4%B8%AD"},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(encode_query_component(text), want) << text;
}

TEST(DetachedWindowQuery, MagnetModeIsStrongOffOrWeak) {
    // Case and outer white space do not count, but inner space does: " strong\t" is STRONG while
    // "st rong" falls to WEAK, as do an unknown word, an empty text and an absent value.
    const std::pair<std::optional<std::string>, std::string_view> cases[] = {
        {" strong\t", "STRONG"}, {"Off", "OFF"},      {"OFF", "OFF"},   {"medium", "WEAK"}, {"", "WEAK"},
        {std::nullopt, "WEAK"},  {"st rong", "WEAK"}, {"weak", "WEAK"},
    };
    for (const auto& [mode, want] : cases)
        EXPECT_EQ(detached_magnet_mode(mode), want) << mode.value_or("(absent)");
}

class DetachedWindows : public ::testing::Test {
protected:
    settingstest::SettingsHarness h;

    void SetUp() override { h.open({}); }

    // Runs the command as if the given window had sent it, which lets a test show that a label
    // other than the caller's is accepted.
    IpcReply call_from(std::string window, std::string_view command, std::string_view args) {
        return h.finish(h.start(command, args, std::move(window)));
    }
    // The platform logs focus, close and title requests in the same list; this picks out the
    // creations, in the order they were asked for.
    std::vector<std::string> creations() const {
        std::vector<std::string> out;
        for (const std::string& r : h.platform.requests) {
            if (r.starts_with("create "))
                out.push_back(r);
        }
        return out;
    }
};

TEST_F(DetachedWindows, OpensTheChartInANewlyNumberedWindow) {
    // The symbol comes in partly in small letters and leaves in capitals, both in the title and in
    // the page's URL. The title shows the code without market and exchange.
    EXPECT_EQ(h.call("open_detached_window",
                     R"({"symbolId":"CRYPTO:binance:btcusdt","timeframe":"1h","linkGroup":"RED"})"),
              IpcReply::json(summary("kx-win-1", "Nuvor \u2014 BTCUSDT (1h)")));
    // Every option given: a custom timeframe, the chosen adjustment, scale and magnet.
    EXPECT_EQ(h.call("open_detached_window",
                     R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"7m","linkGroup":"NONE","adjustment":"HFQ",)"
                     R"("scaleMode":"LOG","regularHours":true,"magnetMode":" strong "})"),
              IpcReply::json(summary("kx-win-2", "Nuvor \u2014 AAPL (7m)")));
    // Absent and false "regularHours" alike give 0; null options take their defaults.
    EXPECT_EQ(
        h.call("open_detached_window",
               R"({"symbolId":"CN:SZSE:000001","timeframe":"1d","linkGroup":"PURPLE","adjustment":null,)"
               R"("regularHours":false,"magnetMode":"Off"})"),
        IpcReply::json(summary("kx-win-3", "Nuvor \u2014 000001 (1d)")));
    // Shared by the three requests below: size, minimum size and background do not depend on the
    // arguments.
    const std::string size = " | 1160x760 min 520x360 bg 11,14,20,255";
    // Window 1 gives no options and so shows the defaults QFQ, LINEAR, 0 and WEAK; window 2
    // replaces each of them. Colons in the symbol are escaped as %3A.
    EXPECT_EQ(
        creations(),
        (std::vector<std::string>{
            "create kx-win-1 index.html?windowId=kx-win-1&detached=1&symbol=CRYPTO%3ABINANCE%3ABTCUSDT&tf=1h"
            "&linkGroup=RED&adj=QFQ&scale=LINEAR&regularHours=0&magnet=WEAK | Nuvor \u2014 BTCUSDT (1h)" +
                size,
            "create kx-win-2 index.html?windowId=kx-win-2&detached=1&symbol=US%3ANASDAQ%3AAAPL&tf=7m"
            "&linkGroup=NONE&adj=HFQ&scale=LOG&regularHours=1&magnet=STRONG | Nuvor \u2014 AAPL (7m)" +
                size,
            "create kx-win-3 index.html?windowId=kx-win-3&detached=1&symbol=CN%3ASZSE%3A000001&tf=1d"
            "&linkGroup=PURPLE&adj=QFQ&scale=LINEAR&regularHours=0&magnet=OFF | Nuvor \u2014 000001 (1d)" +
                size}));
    EXPECT_EQ(h.platform.labels, (std::vector<std::string>{"main", "kx-win-1", "kx-win-2", "kx-win-3"}));
}

// The interface opens the page of a new window from its start URL: each case's arguments, the
// reply and the page, as the interface's tests read them.
TEST_F(DetachedWindows, GoldenRepliesAndPages) {
    const std::string_view cases[] = {
        R"({"symbolId":"CRYPTO:binance:btcusdt","timeframe":"1h","linkGroup":"RED"})",
        R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"7m","linkGroup":"NONE","adjustment":"HFQ",)"
        R"("scaleMode":"PERCENTAGE","regularHours":true,"magnetMode":" strong "})",
        R"({"symbolId":"CN:szse:000001","timeframe":"1d","linkGroup":"PURPLE","adjustment":"NONE",)"
        R"("scaleMode":"LOG","regularHours":false,"magnetMode":"Off"})",
    };
    std::string golden = "[";
    for (const std::string_view args : cases) {
        const IpcReply reply = h.call("open_detached_window", args);
        // Stops before the request list is read, since a rejected call may have added no creation
        // to it.
        ASSERT_TRUE(reply.ok) << reply.body;
        // "create {label} {url} | …"
        const std::string& created = h.platform.requests.back();
        // "create " is seven characters, so the search starts at the label, and the first space
        // after it comes right before the URL. The URL ends at the " | " before the title; its own
        // spaces would be escaped, so the first match is the right one.
        const std::size_t url_at = created.find(' ', 7) + 1;
        const std::string url = created.substr(url_at, created.find(" | ") - url_at);
        // The text is one character long while it holds just the opening bracket, so the first
        // case gets no comma. Arguments and reply are JSON already; the URL has to be quoted.
        golden += fmt::format("{}{{\"args\":{},\"reply\":{},\"url\":{}}}", golden.size() > 1 ? ",\n" : "",
                              args, reply.body, kx_model::json::to_text(url));
    }
    golden += "]\n";
    goldentest::expect_golden("replies/detached_windows.json", golden);
}

TEST_F(DetachedWindows, NumbersAreNeverReusedAfterACloseOrAFailedCreation) {
    const std::string btc = R"({"symbolId":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1h","linkGroup":"NONE"})";
    ASSERT_EQ(h.call("open_detached_window", btc).body, summary("kx-win-1", "Nuvor \u2014 BTCUSDT (1h)"));
    // The recording platform merely notes the close request, so the label is taken out by hand
    // afterwards.
    ASSERT_EQ(h.call("close_detached_window", R"({"label":"kx-win-1"})"), null_json());
    std::erase(h.platform.labels, "kx-win-1"); // the shell has destroyed it
    EXPECT_EQ(h.call("open_detached_window", btc).body, summary("kx-win-2", "Nuvor \u2014 BTCUSDT (1h)"));

    // The shell cannot make the window: its text is the reply, and the number is used up.
    h.platform.failing.insert("create kx-win-3");
    EXPECT_EQ(h.call("open_detached_window", btc), IpcReply::reject("the window could not be created"));
    // A malformed symbol fails before a number is taken.
    EXPECT_EQ(h.call("open_detached_window", R"({"symbolId":"AAPL","timeframe":"1h","linkGroup":"NONE"})"),
              IpcReply::reject("invalid canonical SymbolId 'AAPL', expected MARKET:EXCHANGE:CODE"));
    // Number 3 went with the failed creation and the malformed symbol took none, so this window is
    // number 4.
    EXPECT_EQ(h.call("open_detached_window", btc).body, summary("kx-win-4", "Nuvor \u2014 BTCUSDT (1h)"));
    EXPECT_EQ(h.platform.labels, (std::vector<std::string>{"main", "kx-win-2", "kx-win-4"}));
    // Windows 1, 2 and 4 and the failed try for 3. A failing request is logged too, while the
    // malformed symbol did not get as far as a request.
    EXPECT_EQ(creations().size(), 4u);
}

TEST_F(DetachedWindows, ConcurrentOpensGetDistinctNumbers) {
    const std::string btc = R"({"symbolId":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1h","linkGroup":"NONE"})";
    std::vector<std::shared_ptr<dispatchtest::Pending>> pending;
    // All eight are started before the first reply is awaited, so that they can overlap on the
    // runtime's workers.
    for (int i = 0; i < 8; ++i)
        pending.push_back(h.start("open_detached_window", btc));
    std::set<std::string> labels;
    for (auto& p : pending) {
        auto reply = kx_model::json::parse(p->wait().body);
        ASSERT_TRUE(reply && reply->find("label"));
        labels.insert(reply->find("label")->as_string());
    }
    // Which call gets which number is left open, so the labels are gathered in a set; a number
    // given twice would make it smaller than eight.
    EXPECT_EQ(labels.size(), 8u);
    EXPECT_TRUE(labels.contains("kx-win-1") && labels.contains("kx-win-8"));
}

TEST_F(DetachedWindows, ListsMainFirstThenLabelsByteByByte) {
    // Byte order puts kx-win-10 before kx-win-2, because '1' sorts before '2'; an order by number
    // would swap them.
    h.platform.labels = {"kx-win-2", "main", "kx-win-10", "kx-win-1"};
    h.platform.titles = {{"kx-win-2", "Two"}, {"main", "Nuvor"}, {"kx-win-10", "Ten"}};
    // kx-win-1 has no readable title and shows its label.
    EXPECT_EQ(h.call("list_open_windows", "{}"),
              IpcReply::json("[" + summary("main", "Nuvor", true) + "," + summary("kx-win-1", "kx-win-1") +
                             "," + summary("kx-win-10", "Ten") + "," + summary("kx-win-2", "Two") + "]"));
    // With no window at all, not even main, the answer is an empty list and not an error.
    h.platform.labels = {};
    EXPECT_EQ(h.call("list_open_windows", "{}"), IpcReply::json("[]"));
}

TEST_F(DetachedWindows, FocusRestoresAndFocusesAnyWindow) {
    h.platform.labels = {"main", "kx-win-2"};
    // An unknown label is refused before anything is asked of the platform, as the empty request
    // list shows.
    EXPECT_EQ(h.call("focus_window", R"({"label":"kx-win-9"})"),
              IpcReply::reject("window 'kx-win-9' not found"));
    EXPECT_TRUE(h.platform.requests.empty());
    // Another window's label, by design; a failed un-minimise does not stop the focus.
    h.platform.failing.insert("unminimize kx-win-2");
    EXPECT_EQ(call_from("main", "focus_window", R"({"label":"kx-win-2"})"), null_json());
    EXPECT_EQ(call_from("kx-win-2", "focus_window", R"({"label":"main"})"), null_json());
    EXPECT_EQ(h.platform.requests, (std::vector<std::string>{"unminimize kx-win-2", "focus kx-win-2",
                                                             "unminimize main", "focus main"}));
    // Unlike the un-minimise, the focus itself decides the reply: when it fails, the call is
    // rejected.
    h.platform.failing.insert("focus main");
    EXPECT_EQ(h.call("focus_window", R"({"label":"main"})"),
              IpcReply::reject("window 'main' could not be focused"));
}

TEST_F(DetachedWindows, ClosesDetachedWindowsButNeverMain) {
    h.platform.labels = {"main", "kx-win-1", "kx-win-2"};
    // The refusal depends on the target and not on the caller, and comes before any request to the
    // platform.
    EXPECT_EQ(call_from("kx-win-1", "close_detached_window", R"({"label":"main"})"),
              IpcReply::reject("cannot close main window via close_detached_window"));
    // A window already gone: nothing to do, no error.
    EXPECT_EQ(h.call("close_detached_window", R"({"label":"kx-win-7"})"), null_json());
    EXPECT_TRUE(h.platform.requests.empty());
    // One detached window may close another.
    EXPECT_EQ(call_from("kx-win-1", "close_detached_window", R"({"label":"kx-win-2"})"), null_json());
    EXPECT_EQ(h.platform.requests, (std::vector<std::string>{"close kx-win-2"}));
    // A window that is open but fails to close is reported, in contrast to the one already gone
    // above.
    h.platform.failing.insert("close kx-win-1");
    EXPECT_EQ(h.call("close_detached_window", R"({"label":"kx-win-1"})"),
              IpcReply::reject("window 'kx-win-1' could not be closed"));
}

TEST_F(DetachedWindows, RetitlesAnyOpenWindow) {
    h.platform.labels = {"main", "kx-win-1"};
    // An unknown label is passed over quietly here, where focus_window rejects it.
    EXPECT_EQ(h.call("set_window_title", R"({"label":"kx-win-5","title":"gone"})"), null_json());
    EXPECT_TRUE(h.platform.requests.empty());
    EXPECT_EQ(call_from("kx-win-1", "set_window_title", R"({"label":"main","title":"Nuvor \u00b7 AAPL 1d"})"),
              null_json());
    // The delimiter x is needed because the title's closing bracket followed by a quote would end
    // a plain raw string.
    EXPECT_EQ(h.call("set_window_title", R"x({"label":"kx-win-1","title":"Nuvor \u2014 AAPL (5m)"})x"),
              null_json());
    // Reads both titles back through the window list, which shows that each went to its own
    // window.
    EXPECT_EQ(h.call("list_open_windows", "{}"),
              IpcReply::json("[" + summary("main", "Nuvor \u00b7 AAPL 1d", true) + "," +
                             summary("kx-win-1", "Nuvor \u2014 AAPL (5m)") + "]"));
    // The failing entry names label and title together, so it matches this one request.
    h.platform.failing.insert("title main x");
    EXPECT_EQ(h.call("set_window_title", R"({"label":"main","title":"x"})"),
              IpcReply::reject("the title of window 'main' could not be set"));
}

} // namespace
} // namespace nuvor_desktop
