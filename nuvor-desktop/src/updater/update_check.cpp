/*
 * Asks GitHub for the latest release and turns the reply into a result for the interface or an
 * error text. The running version goes into the user agent and into the evaluation of the release.
 * Transport errors, HTTP statuses and unreadable JSON are sorted out in that order, so only a 2xx
 * reply with a well-formed body reaches evaluate_release.
 */
#include <utility>

#include <fmt/format.h>

#include "kx_adapters/http.hpp"
#include "kx_adapters/proxy.hpp"
#include "nuvor_desktop/context.hpp"
#include "nuvor_desktop/updater/update_check.hpp"

namespace nuvor_desktop::updater {

namespace {

namespace http = kx_adapters::http;
namespace rt = kx_datahub::rt;

using CheckResult = tl::expected<UpdateCheckResult, std::string>;

tl::unexpected<std::string> failed(std::string text) {
    return tl::unexpected(std::move(text));
}

} // namespace

std::string current_version_text() {
    // The package version has no pre-release or build part.
    const auto v = nuvor_desktop::parse_semver(kPackageVersion);
    return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

// The feed is taken by value so that the coroutine owns it: its clock is still needed after the
// wait for the network.
rt::Task<CheckResult> check_for_updates(UpdateFeed feed) {
    const std::string current = current_version_text();
    auto built =
        kx_adapters::proxy::build_http_client_with_ua(feed.timing.timeout, fmt::format("Nuvor/{}", current));
    if (!built)
        co_return failed(std::move(built.error()));
    // Starting from the built client's own config keeps what the builder set; only the body limit
    // and the CA file are replaced.
    http::ClientConfig config = (*built)->config();
    config.max_body_bytes = kMaxReleaseBody;
    config.ca_file = feed.ca_file;

    http::Request request;
    request.client = (*built)->with_config(std::move(config));
    request.url = feed.api_base + std::string(kLatestReleasePath);
    request.header("Accept", "application/vnd.github+json");
    request.header("X-GitHub-Api-Version", "2022-11-28");
    http::Result reply = co_await http::async_send(std::move(request), rt::use_task);
    if (!reply) {
        // A failure once the head was in is a body that could not be read.
        const auto& e = reply.error();
        if (e.head_received)
            co_return failed(fmt::format("Failed to parse release metadata: {}", e.message));
        co_return failed(fmt::format("Network error while checking updates: {}", e.message));
    }
    const int status = reply->status;
    if (status == 403 || status == 429)
        co_return failed("GitHub API rate limit reached. Please retry later or open Releases directly.");
    // A 404 counts as an answer, not a failure: it yields a result saying there are no releases.
    // It has to be tested before the general status check, which would report it as an error.
    if (status == 404)
        co_return no_releases(current, feed.clock->now_utc_ms(), std::string(kBuildOs),
                              std::string(kBuildArch));
    if (status < 200 || status > 299)
        co_return failed(fmt::format("GitHub Releases returned HTTP {}", status));
    auto release = kx_model::json::from_text<GithubReleaseResponse>(reply->body);
    if (!release)
        co_return failed(fmt::format("Failed to parse release metadata: {}", release.error().to_string()));
    co_return evaluate_release(current, std::move(*release), std::string(kBuildOs), std::string(kBuildArch),
                               feed.clock->now_utc_ms());
}

} // namespace nuvor_desktop::updater
