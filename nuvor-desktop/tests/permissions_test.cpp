// The windows' permission list as data: which commands each kind of window may call, and which
// pages the opener may open.

#include <gtest/gtest.h>

#include "nuvor_desktop/context.hpp"
#include "nuvor_desktop/permissions.hpp"

namespace nuvor_desktop {
namespace {

// Checks the permission data through the functions that read it: glob_match for window labels,
// check_command for a command sent from a window, and opener_allows for an address to be opened. A
// decision carries scopes only when the URL-opening command is allowed, and the opener tests then
// pass such a scope id to choose which allow and deny entries apply. The tests of the list work on
// their own copy from default_permission_list, so the deny test can add entries without affecting
// the others. The larger tests run tables of rows, and a failure prints the row's own text.
TEST(Glob, StarMatchesAnyRun) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // A pattern has to cover the whole text, and case counts. A star may stand for nothing, so
    // "a*b*c" matches "abc", but "aXbYc!" fails because a character is left after the final c.
    // "kx-win-*" keeps its second hyphen, which is why "kx-win" alone is refused.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "Main", false},
        {"kx-win-*", "kx-win-1", true},
        {"kx-win-*", "kx-win-204", true},
        {"kx-win-*", "kx-win", false},
        {"kx-win-*", "kx-winx-1", false},
        {"kx-win-*", "xkx-win-1", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYc!", false},
        {"*", "", true},
        {"", "", true},
        {"", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// Adding or removing a command key means changing the count in two places here: for the list
// itself and for the copy inside the generated context.
TEST(PermissionList, NinetyThreeKeysEachWithOneLocalGrantForBothWindowKinds) {
    const PermissionList list = default_permission_list();
    EXPECT_EQ(list.allowed.size(), 93u);
    EXPECT_TRUE(list.denied.empty());
    // The next test uses the same default list, with this flag false, and still expects
    // fetch_bars_binary to be allowed from local pages. False therefore does not mean that such
    // commands are refused.
    EXPECT_FALSE(list.application_commands);
    for (const auto& [key, grants] : list.allowed) {
        // Stops the test before grants[0] is read from an empty vector.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"main", "kx-win-*"})) << key;
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_TRUE(grants[0].local_only);
        // Compares two booleans, so the check fails both when the URL-opening key lacks a scope
        // and when another key has one.
        EXPECT_EQ(grants[0].scope.has_value(), key == kOpenUrlCommand) << key;
    }
    ASSERT_EQ(list.scopes.size(), 1u);
    // The single scope is stored under id 1, the id the opener tests below pass in.
    EXPECT_EQ(list.scopes.at(1).allow.size(), 10u);
    EXPECT_TRUE(list.scopes.at(1).deny.empty());
    // The generated context carries it.
    EXPECT_EQ(generate_context(EmbeddedAssets()).permissions.allowed.size(), 93u);
}

TEST(PermissionList, CommandsPerWindowKind) {
    const PermissionList list = default_permission_list();
    struct Case {
        const char* command;
        const char* window;
        bool local;
        bool allowed;
    };
    // Command names are compared whole: a trailing space or a bare "plugin:" is refused. The local
    // flag counts as much as the label, since the same listen call from "main" is allowed for a
    // local page and refused for a remote one.
    const Case cases[] = {
        // Shell commands of the default sets, for both kinds of window.
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|listen", "kx-win-1", true, true},
        {"plugin:event|unlisten", "kx-win-42", true, true},
        {"plugin:window|title", "kx-win-3", true, true},
        {"plugin:opener|open_url", "main", true, true},
        // Only those two kinds of label, and only the program's own pages.
        {"plugin:event|listen", "main2", true, false},
        {"plugin:event|listen", "mainwindow", true, false},
        {"plugin:event|listen", "kx-winx-1", true, false},
        {"plugin:event|listen", "settings", true, false},
        {"plugin:event|listen", "main", false, false},
        // Nothing that notifies, reveals, opens files or changes a window.
        {"plugin:notification|notify", "main", true, false},
        {"plugin:notification|is_permission_granted", "kx-win-1", true, false},
        {"plugin:opener|reveal_item_in_dir", "main", true, false},
        {"plugin:opener|open_path", "main", true, false},
        {"plugin:window|set_title", "main", true, false},
        {"plugin:window|close", "kx-win-1", true, false},
        {"plugin:window|hide", "main", true, false},
        {"plugin:webview|set_webview_size", "main", true, false},
        {"plugin:event|listen ", "main", true, false},
        {"plugin:", "main", true, false},
        // The program's own commands: for its own pages, whatever the label.
        {"fetch_bars_binary", "main", true, true},
        {"fetch_bars_binary", "kx-win-7", true, true},
        {"fetch_earlier_chart_page", "main", true, true},
        {"fetch_earlier_chart_page", "kx-win-7", true, true},
        {"fetch_earlier_bars_binary", "kx-win-7", true, true},
        {"set_window_title", "kx-win-7", true, true},
        {"subscribe_sync_bus", "kx-win-7", true, true},
        {"publish_crosshair_sync", "main", true, true},
        {"publish_crosshair_sync", "kx-win-7", false, false},
        {"fetch_bars_binary", "main", false, false},
    };
    for (const auto& c : cases) {
        const CommandDecision d = check_command(list, c.command, c.window, c.local);
        EXPECT_EQ(d.allowed, c.allowed) << c.command << " from " << c.window << (c.local ? "" : " (remote)");
        // The string_view makes this a comparison of text, not of addresses. Refused rows must
        // come back without scopes, whatever the command.
        EXPECT_EQ(!d.scopes.empty(), c.allowed && std::string_view(c.command) == kOpenUrlCommand)
            << c.command;
    }
}

TEST(PermissionList, OpenerAllowListOnTheParsedUrl) {
    const PermissionList list = default_permission_list();
    const std::vector<std::uint64_t> scope{1};
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://www.binance.com/en/terms", true},
        {"https://www.binance.com/en/privacy", true},
        {"https://www.binance.com/", false}, // exact entries admit one page
        {"https://www.binance.com/en/terms/more", false},
        {"https://www.binance.com/en/terms?lang=de", false},
        {"https://legal.yahoo.com/us/en/yahoo/terms/otos/index.html", true},
        {"https://www.okx.com/help/okx-api-agreement", true},
        {"https://www.bitget.com/support/articles/12560603797947", true},
        {"https://finnhub.io/register", true},
        {"https://finnhub.io", true},
        {"https://FINNHUB.io/dashboard", true}, // the parser writes hosts in lower case
        {"https://app.alpaca.markets/signup", true},
        {"https://docs.alpaca.markets/docs/market-data-faq", true},
        {"https://github.com/Ordwyn/Nuvor", true},
        {"https://github.com/Ordwyn/Nuvor/releases/tag/v0.3.0", true},
        {"https://github.com/ordwyn/nuvor", false},
        {"https://github.com/Other/Nuvor", false},
        // Plain web, other sites, look-alike hosts, user information and ports are refused.
        {"http://finnhub.io/register", false},
        {"https://example.com/", false},
        {"https://finnhub.io.example.com/", false},
        {"https://www.finnhub.io/", false},
        {"https://finnhub.io@example.com/", false},
        {"https://user:pw@finnhub.io/", false},
        {"https://finnhub.io:8443/", false},
        {"https://example.com/#https://finnhub.io/", false},
        {"https://example.com/?u=https://finnhub.io/", false},
        {"javascript:alert(1)", false},
        {"mailto:someone@finnhub.io", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(opener_allows(list, scope, c.url), c.allowed) << c.url;
    // Without the grant's scope nothing is open.
    EXPECT_FALSE(opener_allows(list, {}, "https://finnhub.io/"));
    // The list has no scope 2; an unknown id opens nothing and does not fall back to scope 1.
    EXPECT_FALSE(opener_allows(list, {2}, "https://finnhub.io/"));
}

TEST(PermissionList, DenyEntriesWin) {
    PermissionList list = default_permission_list();
    // The entry for "/dashboard" also covers "/dashboard/keys" below it, while "/register" on the
    // same host stays open. A deny entry thus takes away just its own part of what the allow
    // entries admit.
    list.scopes[1].deny.push_back({"finnhub.io", "/dashboard", true});
    EXPECT_FALSE(opener_allows(list, {1}, "https://finnhub.io/dashboard/keys"));
    EXPECT_TRUE(opener_allows(list, {1}, "https://finnhub.io/register"));
    Grant denied;
    // The denial names the "kx-win-*" windows, yet the check below expects "main" to be refused
    // too. An entry under a denied key blocks the command without regard to the windows it lists.
    denied.windows = {"kx-win-*"};
    list.denied["plugin:event|listen"].push_back(denied);
    EXPECT_FALSE(check_command(list, "plugin:event|listen", "main", true).allowed);
}

} // namespace
} // namespace nuvor_desktop
