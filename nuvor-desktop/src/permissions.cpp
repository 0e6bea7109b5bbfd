/*
 * Decides which commands a page may call and which URLs the opener may open. The default list
 * grants each listed plug-in command to certain window labels and ties the open-URL command to a
 * scope. check_command returns the scopes of the matching grants along with its verdict, and
 * opener_allows tests a URL against the entries of such scopes.
 */
#include "nuvor_desktop/permissions.hpp"

#include <algorithm>

#include "kx_adapters/url.hpp"

namespace nuvor_desktop {

// A "*" stands for any run of characters, also an empty one; everything else must match exactly,
// case included.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Greedy matching with one back-track point per "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and matching resumes behind
            // it. For "a*bc" and "abbc" the star first takes nothing and fails at the second b,
            // then takes the first b and succeeds.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over can stand for nothing, so "main*" matches "main".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// The core default sets of the shell's nine core plug-ins, then the opener's open-URL command.
constexpr std::string_view kGrantedKeys[] = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    kOpenUrlCommand,
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// Links the open-URL grant to its URL entries in the list.
constexpr std::uint64_t kOpenerScope = 1;

// One match in either pattern list is enough; a grant with both lists empty admits no window.
bool admits(const Grant& g, std::string_view window, bool local_page) {
    if (g.local_only && !local_page)
        return false;
    const auto matches = [&](const std::vector<std::string>& patterns) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return glob_match(p, window); });
    };
    // The program has one webview per window, labelled like its window.
    return matches(g.windows) || matches(g.webviews);
}

bool entry_matches(const UrlEntry& e, const kx_adapters::url::Url& u) {
    if (u.host != e.host)
        return false;
    // Query and fragment count as well: an exact entry for /en/terms refuses /en/terms?x=1, while
    // a prefix entry for / takes any rest that starts with a slash.
    const std::string rest = u.pathname() + u.search() + u.hash();
    return e.prefix ? rest.starts_with(e.path) : rest == e.path;
}

} // namespace

// Grants each listed key to the main window and to windows whose label starts with "kx-win-". It
// enters no denials.
PermissionList default_permission_list() {
    PermissionList list;
    for (std::string_view key : kGrantedKeys) {
        Grant g;
        g.windows = {"main", "kx-win-*"};
        if (key == kOpenUrlCommand)
            g.scope = kOpenerScope;
        list.allowed[std::string(key)].push_back(std::move(g));
    }
    // The third value says how the path is compared: true makes it a prefix, false asks for the
    // whole rest of the URL.
    list.scopes[kOpenerScope].allow = {
        {"github.com", "/Ordwyn/Nuvor", true},
        {"www.binance.com", "/en/terms", false},
        {"www.binance.com", "/en/privacy", false},
        {"legal.yahoo.com", "/us/en/yahoo/terms/otos/index.html", false},
        {"www.okx.com", "/help/okx-api-agreement", false},
        {"www.bitget.com", "/support/articles/12560603797947", false},
        {"www.eastmoney.com", "/home/legal", false},
        {"finnhub.io", "/", true},
        {"app.alpaca.markets", "/", true},
        {"docs.alpaca.markets", "/", true},
    };
    return list;
}

CommandDecision check_command(const PermissionList& list, std::string_view command, std::string_view window,
                              bool local_page) {
    CommandDecision d;
    if (!command.starts_with(kPluginPrefix)) {
        // The program's own commands: the list holds no grant for them, so only the program's
        // own pages reach the dispatcher.
        d.allowed = local_page;
        return d;
    }
    // Denials come first and win over any grant. They look at local_only alone, so the window
    // patterns of a denial play no part.
    if (const auto it = list.denied.find(command); it != list.denied.end()) {
        for (const Grant& g : it->second) {
            if (!g.local_only || local_page)
                return d;
        }
    }
    const auto it = list.allowed.find(command);
    if (it == list.allowed.end())
        return d;
    // The loop goes on after the first match, so that the scopes of all matching grants are
    // collected. A grant without a scope allows the command but adds nothing to the list.
    for (const Grant& g : it->second) {
        if (!admits(g, window, local_page))
            continue;
        d.allowed = true;
        if (g.scope)
            d.scopes.push_back(*g.scope);
    }
    return d;
}

// An empty scope list allows nothing, and ids that the permission list does not know are skipped.
bool opener_allows(const PermissionList& list, const std::vector<std::uint64_t>& scopes,
                   std::string_view url) {
    const auto parsed = kx_adapters::url::parse(url);
    // Only an https URL with a host, and without credentials or a port, gets as far as the
    // entries.
    if (!parsed || parsed->scheme != "https" || parsed->has_credentials() || parsed->port || !parsed->host)
        return false;
    bool allowed = false;
    for (std::uint64_t id : scopes) {
        const auto it = list.scopes.find(id);
        if (it == list.scopes.end())
            continue;
        // A deny match refuses the URL at once, even if an earlier scope allowed it. For that
        // reason an allow match is only noted and the remaining scopes are still read.
        for (const UrlEntry& e : it->second.deny) {
            if (entry_matches(e, *parsed))
                return false;
        }
        for (const UrlEntry& e : it->second.allow)
            allowed = allowed || entry_matches(e, *parsed);
    }
    return allowed;
}

} // namespace nuvor_desktop
