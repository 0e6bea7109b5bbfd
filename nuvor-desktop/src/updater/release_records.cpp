// The JSON forms of the update check: GitHub's release reply as read (only its own member names,
// everything else skipped) and the result the interface receives.

#include "kx_model/json_define.hpp"
#include "nuvor_desktop/updater/release.hpp"

namespace kx_model::json {
namespace {

using nuvor_desktop::updater::GithubAssetResponse;
using nuvor_desktop::updater::GithubReleaseResponse;
using nuvor_desktop::updater::ReleaseAssetInfo;
using nuvor_desktop::updater::UpdateCheckResult;

// A reply is an object: an array in its place is refused, not read by position.
constexpr Member<GithubAssetResponse> github_asset_members[] = {
    field<&GithubAssetResponse::name>("name"),
    field<&GithubAssetResponse::browser_download_url>("browser_download_url"),
    field<&GithubAssetResponse::size>("size").optional(),
};
// The last argument, false, is what turns off reading by position. It is set on the two records
// that come from GitHub and left out on the two made for the interface.
constexpr RecordDesc<GithubAssetResponse> github_asset_desc{"GithubAssetResponse", github_asset_members,
                                                            false};

// These strings are GitHub's own snake_case spellings, so a C++ field can be renamed freely but
// its string cannot. A reply without draft, prerelease or assets can still be read, as those three
// are marked optional.
constexpr Member<GithubReleaseResponse> github_release_members[] = {
    field<&GithubReleaseResponse::tag_name>("tag_name"),
    field<&GithubReleaseResponse::name>("name"),
    field<&GithubReleaseResponse::body>("body"),
    field<&GithubReleaseResponse::html_url>("html_url"),
    field<&GithubReleaseResponse::published_at>("published_at"),
    field<&GithubReleaseResponse::draft>("draft").optional(),
    field<&GithubReleaseResponse::prerelease>("prerelease").optional(),
    field<&GithubReleaseResponse::assets>("assets").optional(),
};
// Takes the same false as the asset record, so the outer reply and the entries in its assets list
// follow one rule.
constexpr RecordDesc<GithubReleaseResponse> github_release_desc{"GithubReleaseResponse",
                                                                github_release_members, false};

// The interface's names are camelCase: download_url goes out as downloadUrl, while GitHub's
// browser_download_url belongs to the reply record alone.
constexpr Member<ReleaseAssetInfo> release_asset_members[] = {
    field<&ReleaseAssetInfo::name>("name"),
    field<&ReleaseAssetInfo::download_url>("downloadUrl"),
    field<&ReleaseAssetInfo::size>("size"),
};
constexpr RecordDesc<ReleaseAssetInfo> release_asset_desc{"ReleaseAssetInfo", release_asset_members};

// The strings are the contract with the interface: changing one here means changing the code that
// reads it there.
constexpr Member<UpdateCheckResult> update_check_members[] = {
    field<&UpdateCheckResult::status>("status"),
    field<&UpdateCheckResult::current_version>("currentVersion"),
    field<&UpdateCheckResult::latest_version>("latestVersion"),
    field<&UpdateCheckResult::release_name>("releaseName"),
    field<&UpdateCheckResult::release_notes>("releaseNotes"),
    field<&UpdateCheckResult::published_at>("publishedAt"),
    field<&UpdateCheckResult::release_url>("releaseUrl"),
    field<&UpdateCheckResult::recommended_asset>("recommendedAsset"),
    field<&UpdateCheckResult::assets>("assets"),
    field<&UpdateCheckResult::checked_at_ms>("checkedAtMs"),
    field<&UpdateCheckResult::os>("os"),
    field<&UpdateCheckResult::arch>("arch"),
};
constexpr RecordDesc<UpdateCheckResult> update_check_desc{"UpdateCheckResult", update_check_members};

} // namespace

// The table is passed as a template argument, which is why the descriptions above are constexpr
// objects at namespace scope.
template <>
struct Definition<GithubAssetResponse> : RecordCodec<GithubAssetResponse, github_asset_desc> {};
// Explicit instantiation generates the codec's member functions in this source file. The
// Definition comes first, because a specialisation must be declared before anything that would
// instantiate it.
template struct DeclaredCodec<GithubAssetResponse>;
template <>
struct Definition<GithubReleaseResponse> : RecordCodec<GithubReleaseResponse, github_release_desc> {};
template struct DeclaredCodec<GithubReleaseResponse>;
template <>
struct Definition<ReleaseAssetInfo> : RecordCodec<ReleaseAssetInfo, release_asset_desc> {};
template struct DeclaredCodec<ReleaseAssetInfo>;
template <>
struct Definition<UpdateCheckResult> : RecordCodec<UpdateCheckResult, update_check_desc> {};
template struct DeclaredCodec<UpdateCheckResult>;

} // namespace kx_model::json
