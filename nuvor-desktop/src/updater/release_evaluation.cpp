/*
 * Decides whether a published release is newer than the running version and which of its files
 * suits this machine. evaluate_release turns away drafts and pre-releases, keeps the assets whose
 * links pass the URL check, scores them with asset_priority and compares versions through
 * parse_semver and precedence. The helpers work on views into the caller's text, so results that
 * must last are copied into strings. Nothing here touches the network or keeps state between
 * calls.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>

#include "kx_adapters/url.hpp"
#include "kx_model/text.hpp"
#include "nuvor_desktop/updater/release.hpp"

namespace nuvor_desktop::updater {

namespace {

// Changes A to Z and leaves other bytes alone, so UTF-8 text stays intact and the locale has no
// influence.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Trimmed of Unicode white space, then of every leading "v" or "V".
std::string_view version_text(std::string_view text) {
    text = kx_model::trim_unicode_space(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V'))
        text.remove_prefix(1);
    return text;
}

// One or more ASCII digits whose value fits in 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches overflow: 18446744073709551615 is accepted, while 18446744073709551616 gives no
    // value.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Splits at every `sep`; empty parts are kept.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(sep);
        // Without a further separator the position is npos, and substr then takes the whole rest.
        // Example: "1..2" gives "1", "" and "2", and an empty text gives one empty part.
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

std::strong_ordering compare_ident(const PreIdent& a, const PreIdent& b) {
    if (a.index() != b.index())
        return a.index() <=> b.index(); // a number ranks below a text
    if (const auto* n = std::get_if<std::uint64_t>(&a))
        return *n <=> std::get<std::uint64_t>(b);
    // Byte by byte by value; a prefix ranks lower.
    const auto& x = std::get<std::string>(a);
    const auto& y = std::get<std::string>(b);
    const int c = std::string_view(x).compare(y);
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Blank text counts as absent, so a release name made of spaces is not passed on as a name.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    const auto t = kx_model::trim_unicode_space(*text);
    if (t.empty())
        return std::nullopt;
    return std::string(t);
}

} // namespace

// Numeric parts compare as numbers, so 1.2.0-beta.2 ranks below 1.2.0-beta.10, and both rank below
// 1.2.0.
std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
        return c;
    // A release ranks above its pre-releases.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const std::size_t n = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_ident(a.pre[i], b.pre[i]); c != 0)
            return c;
    // Reached when the shared parts are equal; the longer list ranks higher, so 1.0.0-beta comes
    // before 1.0.0-beta.1.
    return a.pre.size() <=> b.pre.size();
}

// Accepts two or three numeric parts. Example: "v1.4-RC.2+b7" loses the "v" and "+b7", then splits
// into core "1.4" and pre-release "RC.2", giving major 1, minor 4 and the identifiers "rc" and 2.
std::optional<SemVer> parse_semver(std::string_view text) {
    text = version_text(text);
    if (text.empty())
        return std::nullopt;
    // Build metadata goes before the dash is searched, since it may hold a dash itself:
    // "1.2.3+a-b" would otherwise be cut inside the metadata.
    text = text.substr(0, text.find('+'));
    std::optional<std::string_view> pre_text;
    // The first dash divides the text, so later ones stay in the pre-release: "1.0.0-x-1" has the
    // identifier "x-1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        pre_text = text.substr(dash + 1);
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 2 && core.size() != 3)
        return std::nullopt;
    SemVer v;
    std::array<std::uint64_t*, 3> slots{&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < core.size(); ++i) {
        const auto n = decimal(core[i]);
        if (!n)
            return std::nullopt;
        *slots[i] = *n;
    }
    if (pre_text) {
        if (pre_text->empty())
            return std::nullopt;
        for (const auto ident : split(*pre_text, '.')) {
            if (ident.empty())
                return std::nullopt;
            // Digits too large for 64 bits fall through to the text branch instead of failing the
            // parse.
            if (const auto n = decimal(ident))
                v.pre.emplace_back(*n);
            else
                v.pre.emplace_back(lowered(ident));
        }
    }
    return v;
}

// Requires https, the exact host kGithubWebHost and a path beginning with kRepositoryPath; a link
// that does not parse is refused.
bool is_trusted_nuvor_url(std::string_view link) {
    const auto parsed = kx_adapters::url::parse(kx_model::trim_unicode_space(link));
    if (!parsed || parsed->scheme != "https" || parsed->host != kGithubWebHost)
        return false;
    return parsed->pathname().starts_with(kRepositoryPath);
}

// Adds a file type score to an architecture score; higher is better, and no value means the file
// is not offered. Example for macos on aarch64: "app-arm64.dmg" scores 100 + 40 = 140,
// "app-universal.dmg" 135 and "app-x64.dmg" 105.
std::optional<std::uint32_t> asset_priority(std::string_view name, std::string_view os,
                                            std::string_view arch) {
    const std::string n = lowered(name);
    for (std::string_view skip : {".sig", ".sha256", ".sha512", ".txt", ".json", ".blockmap"})
        if (ends_with(n, skip))
            return std::nullopt;

    const bool universal = contains_any(n, {"universal"});
    const bool arm = contains_any(n, {"aarch64", "arm64"});
    const bool x86 = contains_any(n, {"x86_64", "x64", "amd64", "intel"});
    std::uint32_t arch_score = 0;
    if (arch == "x86_64" || arch == "aarch64") {
        const bool own = arch == "x86_64" ? x86 : arm;
        const bool other = arch == "x86_64" ? arm : x86;
        // A name that states no architecture gets 15, above one that names the other architecture.
        // The universal test comes first, so such a name gets 35 even if it also lists an
        // architecture.
        arch_score = universal ? 35 : own ? 40 : other ? (arch == "x86_64" ? 0 : 5) : 15;
    } else {
        arch_score = universal ? 30 : 10;
    }

    using Kind = std::pair<std::string_view, std::uint32_t>;
    static constexpr Kind kMacos[] = {{".dmg", 100}, {".pkg", 80}, {".app.tar.gz", 60}, {".zip", 60}};
    static constexpr Kind kLinux[] = {{".appimage", 100}, {".deb", 90}, {".rpm", 80}, {".tar.gz", 60}};
    static constexpr Kind kWindows[] = {{".exe", 100}, {".msi", 90}, {".zip", 50}};
    // Stays empty for an unknown system, so the loop below finds nothing and no asset gets a
    // score.
    std::span<const Kind> kinds;
    if (os == "macos")
        kinds = kMacos;
    else if (os == "linux")
        kinds = kLinux;
    else if (os == "windows")
        kinds = kWindows;
    for (const auto& [ending, score] : kinds)
        if (ends_with(n, ending))
            return score + arch_score;
    return std::nullopt;
}

UpdateCheckResult no_releases(std::string current_version, std::int64_t checked_at_ms, std::string os,
                              std::string arch) {
    UpdateCheckResult r;
    r.status = std::string(kNoReleases);
    r.current_version = std::move(current_version);
    r.release_url = std::string(kReleasesUrl);
    r.checked_at_ms = checked_at_ms;
    r.os = std::move(os);
    r.arch = std::move(arch);
    return r;
}

UpdateCheckResult evaluate_release(std::string current_version, GithubReleaseResponse release, std::string os,
                                   std::string arch, std::int64_t checked_at_ms) {
    if (release.draft || release.prerelease)
        return no_releases(std::move(current_version), checked_at_ms, std::move(os), std::move(arch));
    UpdateCheckResult r;
    r.checked_at_ms = checked_at_ms;
    // Copied into a string because version_text returns a view into the release's tag.
    const std::string latest(version_text(release.tag_name));
    // A missing or refused link is replaced by the general releases page, so the result still has
    // a page to open.
    r.release_url = release.html_url && is_trusted_nuvor_url(*release.html_url) ? std::move(*release.html_url)
                                                                                : std::string(kReleasesUrl);
    for (auto& a : release.assets)
        if (is_trusted_nuvor_url(a.browser_download_url))
            r.assets.push_back({std::move(a.name), std::move(a.browser_download_url), a.size});
    std::optional<std::uint32_t> best;
    // Runs over the kept assets, so a file dropped by the link check cannot be recommended.
    for (const auto& a : r.assets) {
        const auto score = asset_priority(a.name, os, arch);
        if (score && (!best || *score >= *best)) { // the later of equal scores wins
            best = score;
            r.recommended_asset = a;
        }
    }
    const auto current = parse_semver(current_version);
    const auto newest = parse_semver(latest);
    // If either version cannot be parsed the status is kUpToDate, so an odd tag does not announce
    // an update.
    r.status =
        std::string(current && newest && precedence(*newest, *current) > 0 ? kUpdateAvailable : kUpToDate);
    r.latest_version = latest;
    r.release_name = trimmed_or_none(release.name);
    r.release_notes = trimmed_or_none(release.body);
    r.published_at = std::move(release.published_at);
    r.current_version = std::move(current_version);
    r.os = std::move(os);
    r.arch = std::move(arch);
    return r;
}

} // namespace nuvor_desktop::updater
