#pragma once

// The generated application context: everything the window shell needs in order to start,
// compiled into the program. The shell reads no configuration file at run time.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nuvor_desktop/assets.hpp"
#include "nuvor_desktop/permissions.hpp"

namespace nuvor_desktop {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses "MAJOR.MINOR.PATCH"; throws std::invalid_argument for anything else.
SemVer parse_semver(std::string_view text);

// The application version of the package information.
inline constexpr std::string_view kPackageVersion = "0.2.1";

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct WindowConfig {
    std::string label;
    std::string url; // a page of the embedded interface
    std::string title;
    double width = 0, height = 0;         // logical pixels
    double min_width = 0, min_height = 0; // no maximum
    Rgba background;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool visible = true, focus = true, decorations = true, shadow = true;
    bool fullscreen = false, maximized = false, transparent = false;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string csp;
    std::string frontend_dist;
    // Parsed and kept; no build of this program loads the interface from it.
    std::string dev_url;
    std::vector<std::string> icons;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct GeneratedContext {
    AppConfig config;
    PackageInfo package;
    std::unique_ptr<const EmbeddedAssets> assets;
    // The windows' permission list, built last.
    PermissionList permissions;
};

// The custom scheme the interface is served under and the IPC scheme; both on host "localhost".
inline constexpr std::string_view kAppOrigin = "nuvor://localhost";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// Builds the context around `assets`. Throws when a compiled-in value does not parse.
GeneratedContext generate_context(EmbeddedAssets assets);

// Runs `make` on a new thread with an 8 MiB stack, named after the job, and waits for it. If
// the thread cannot start, the process aborts with "unable to create thread with 8MiB stack"
// and the system's error; if `make` throws, one line goes to standard error and the process
// exits with code 101.
GeneratedContext create_context_on_thread(std::function<GeneratedContext()> make);

} // namespace nuvor_desktop
