#pragma once

// Release evaluation: GitHub's reply for the latest release of the product turned into the
// update check's result. It decides whether the release counts at all (drafts and pre-releases
// do not), whether its version is newer than the running one by semantic-version precedence,
// which links may be passed on (only the product's own repository on GitHub's web host) and
// which download suits the running system best. Pure computation on values.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kx_model/json.hpp"

namespace nuvor_desktop::updater {

// GitHub's hosts and the product's repository.
inline constexpr std::string_view kGithubApiBase = "https://api.github.com";
inline constexpr std::string_view kGithubWebHost = "github.com";
inline constexpr std::string_view kRepositoryPath = "/Ordwyn/Nuvor";
inline constexpr std::string_view kRepositoryUrl = "https://github.com/Ordwyn/Nuvor";
inline constexpr std::string_view kReleasesUrl = "https://github.com/Ordwyn/Nuvor/releases";

// The build target's operating system and processor, in lower case.
#if defined(__APPLE__)
inline constexpr std::string_view kBuildOs = "macos";
#elif defined(_WIN32)
inline constexpr std::string_view kBuildOs = "windows";
#else
inline constexpr std::string_view kBuildOs = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "aarch64";
#else
inline constexpr std::string_view kBuildArch = "unknown";
#endif

// One pre-release identifier: a number, or a text kept in ASCII lower case.
using PreIdent = std::variant<std::uint64_t, std::string>;

// A parsed version; build metadata is not kept.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<PreIdent> pre;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Semantic-version precedence: core numbers, then a release above its pre-releases, then the
// identifiers pair by pair (numbers below texts, texts by bytes), then the longer list.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

// Trims Unicode white space and every leading "v"/"V"; "MAJOR.MINOR[.PATCH][-pre][+build]"
// with digits only in the core (leading zeros allowed). None when the text is not a version.
std::optional<SemVer> parse_semver(std::string_view text);

// Whether a link leads into the product's repository on GitHub's web host over https.
bool is_trusted_nuvor_url(std::string_view link);

// How well a download suits the running system (higher is better); none when it does not.
std::optional<std::uint32_t> asset_priority(std::string_view name, std::string_view os,
                                            std::string_view arch);

// The members read from GitHub's reply.
struct GithubAssetResponse {
    std::string name;
    std::string browser_download_url;
    std::uint64_t size = 0;
};

struct GithubReleaseResponse {
    std::string tag_name;
    std::optional<std::string> name;
    std::optional<std::string> body;
    std::optional<std::string> html_url;
    std::optional<std::string> published_at;
    bool draft = false;
    bool prerelease = false;
    std::vector<GithubAssetResponse> assets;
};

// One download as the interface receives it.
struct ReleaseAssetInfo {
    std::string name;
    std::string download_url;
    std::uint64_t size = 0;
    friend bool operator==(const ReleaseAssetInfo&, const ReleaseAssetInfo&) = default;
};

inline constexpr std::string_view kUpdateAvailable = "update_available";
inline constexpr std::string_view kUpToDate = "up_to_date";
inline constexpr std::string_view kNoReleases = "no_releases";

// The reply of the update check; every member is written, absent ones as null.
struct UpdateCheckResult {
    std::string status;
    std::string current_version;
    std::optional<std::string> latest_version;
    std::optional<std::string> release_name;
    std::optional<std::string> release_notes;
    std::optional<std::string> published_at;
    std::string release_url;
    std::optional<ReleaseAssetInfo> recommended_asset;
    std::vector<ReleaseAssetInfo> assets;
    std::int64_t checked_at_ms = 0;
    std::string os;
    std::string arch;
};

// The result when there is no release to offer.
UpdateCheckResult no_releases(std::string current_version, std::int64_t checked_at_ms, std::string os,
                              std::string arch);

// The result for a decoded reply, checked at `checked_at_ms`. Never fails.
UpdateCheckResult evaluate_release(std::string current_version, GithubReleaseResponse release, std::string os,
                                   std::string arch, std::int64_t checked_at_ms);

} // namespace nuvor_desktop::updater

template <>
struct kx_model::json::Codec<nuvor_desktop::updater::GithubAssetResponse>
    : kx_model::json::DeclaredCodec<nuvor_desktop::updater::GithubAssetResponse> {};
extern template struct kx_model::json::DeclaredCodec<nuvor_desktop::updater::GithubAssetResponse>;
template <>
struct kx_model::json::Codec<nuvor_desktop::updater::GithubReleaseResponse>
    : kx_model::json::DeclaredCodec<nuvor_desktop::updater::GithubReleaseResponse> {};
extern template struct kx_model::json::DeclaredCodec<nuvor_desktop::updater::GithubReleaseResponse>;
template <>
struct kx_model::json::Codec<nuvor_desktop::updater::ReleaseAssetInfo>
    : kx_model::json::DeclaredCodec<nuvor_desktop::updater::ReleaseAssetInfo> {};
extern template struct kx_model::json::DeclaredCodec<nuvor_desktop::updater::ReleaseAssetInfo>;
template <>
struct kx_model::json::Codec<nuvor_desktop::updater::UpdateCheckResult>
    : kx_model::json::DeclaredCodec<nuvor_desktop::updater::UpdateCheckResult> {};
extern template struct kx_model::json::DeclaredCodec<nuvor_desktop::updater::UpdateCheckResult>;
