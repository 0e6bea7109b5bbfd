/*
 * Gathers the running version, the build's system and architecture and the project links into one
 * record, and defines how that record is written as JSON.
 */
#include "nuvor_desktop/updater/app_version.hpp"

#include "kx_model/json_define.hpp"
#include "nuvor_desktop/updater/release.hpp"
#include "nuvor_desktop/updater/update_check.hpp"

namespace nuvor_desktop::updater {

AppVersionInfo app_version_info() {
    return {current_version_text(), std::string(kBuildOs), std::string(kBuildArch),
            std::string(kRepositoryUrl), std::string(kReleasesUrl)};
}

} // namespace nuvor_desktop::updater

namespace kx_model::json {
namespace {

using nuvor_desktop::updater::AppVersionInfo;

// The strings are the JSON names. They are part of the format, so renaming a C++ member must leave
// them alone.
constexpr Member<AppVersionInfo> app_version_members[] = {
    field<&AppVersionInfo::version>("version"),
    field<&AppVersionInfo::os>("os"),
    field<&AppVersionInfo::arch>("arch"),
    field<&AppVersionInfo::repository_url>("repositoryUrl"),
    field<&AppVersionInfo::releases_url>("releasesUrl"),
};
constexpr RecordDesc<AppVersionInfo> app_version_desc{"AppVersionInfo", app_version_members};

} // namespace

template <>
struct Definition<AppVersionInfo> : RecordCodec<AppVersionInfo, app_version_desc> {};
template struct DeclaredCodec<AppVersionInfo>;

} // namespace kx_model::json
