#pragma once

// The windows' permission list: which shell plug-in commands ("plugin:<plug-in>|<command>") the
// program's windows may call, and the pages the URL opener may open. Built once with the
// generated context; read-only afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvor_desktop {

// "*" stands for any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

struct Grant {
    std::vector<std::string> windows;  // window label patterns
    std::vector<std::string> webviews; // webview label patterns
    bool local_only = true;            // only for calls from the program's own pages
    std::optional<std::uint64_t> scope;
};

// One page or a family of pages the opener may open: https on exactly `host` (no port, no user
// information), and the path with query and fragment equal to `path`, or beginning with it when
// `prefix`.
struct UrlEntry {
    std::string host;
    std::string path;
    bool prefix = false;
};

struct CommandScope {
    std::vector<UrlEntry> allow;
    std::vector<UrlEntry> deny;
};

struct PermissionList {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    std::map<std::uint64_t, CommandScope> scopes;
    bool application_commands = false;
};

// The list of this program: the core default sets of the nine core plug-ins and the opener's
// open-URL command, for "main" and "kx-win-*", local pages only.
PermissionList default_permission_list();

struct CommandDecision {
    bool allowed = false;
    std::vector<std::uint64_t> scopes; // of the matching grants, for the opener
};

// Whether a window may call `command`: the program's own commands from the program's own pages;
// plug-in commands only by a matching grant of their full key.
CommandDecision check_command(const PermissionList& list, std::string_view command, std::string_view window,
                              bool local_page);

// Whether the opener may open `url` under the given scopes: it parses as an https URL without
// user information or port whose host and path match an allow entry and no deny entry.
bool opener_allows(const PermissionList& list, const std::vector<std::uint64_t>& scopes,
                   std::string_view url);

inline constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

} // namespace nuvor_desktop
