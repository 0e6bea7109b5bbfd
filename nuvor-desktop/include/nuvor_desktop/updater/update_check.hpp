#pragma once

// The update check: one GET of the latest release from GitHub's release-metadata API, through
// the network proxy in force, handed to the release evaluation. Nothing is kept between calls.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kx_datahub/clock.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "nuvor_desktop/updater/release.hpp"

namespace nuvor_desktop::updater {

inline constexpr std::string_view kLatestReleasePath = "/repos/Ordwyn/Nuvor/releases/latest";
// The largest release reply read.
inline constexpr std::size_t kMaxReleaseBody = 8u << 20;

struct UpdateTiming {
    // The whole request, from connecting until the last byte of the reply.
    std::chrono::milliseconds timeout{12000};
};

// Where the check asks: GitHub's API in the program; tests point it at a loopback feed.
struct UpdateFeed {
    std::string api_base = std::string(kGithubApiBase); // scheme and host, no trailing "/"
    std::optional<std::string> ca_file;                 // a CA of the tests' own
    UpdateTiming timing;
    std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system();
};

// The running program's version text: "0.2.1".
std::string current_version_text();

// Asks the feed for the latest release and evaluates it for this build. Fails with the client
// factory's text, "Network error while checking updates: {}" (nothing of the response head
// arrived), "GitHub API rate limit reached. Please retry later or open Releases directly."
// (403, 429), "Failed to parse release metadata: {}" (a 2xx whose body could not be read or
// decoded) or "GitHub Releases returned HTTP {}" (any other status but 404, which means no
// releases). No error text holds the request URL.
kx_datahub::rt::Task<tl::expected<UpdateCheckResult, std::string>> check_for_updates(UpdateFeed feed);

} // namespace nuvor_desktop::updater
