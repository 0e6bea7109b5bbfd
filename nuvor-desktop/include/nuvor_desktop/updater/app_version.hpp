#pragma once

// The running program's version, the build target it was made for and the product's links,
// as the interface shows them.

#include <string>

#include "kx_model/json.hpp"

namespace nuvor_desktop::updater {

struct AppVersionInfo {
    std::string version;
    std::string os;
    std::string arch;
    std::string repository_url;
    std::string releases_url;
};

// The values of this build; the same on every call.
AppVersionInfo app_version_info();

} // namespace nuvor_desktop::updater

template <>
struct kx_model::json::Codec<nuvor_desktop::updater::AppVersionInfo>
    : kx_model::json::DeclaredCodec<nuvor_desktop::updater::AppVersionInfo> {};
extern template struct kx_model::json::DeclaredCodec<nuvor_desktop::updater::AppVersionInfo>;
