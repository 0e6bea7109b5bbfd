// Release evaluation: version parsing and precedence, the trusted-link test, the download scores
// of every supported system and the whole reply turned into the update check's result.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden_support.hpp"
#include "nuvor_desktop/updater/release.hpp"

namespace nuvor_desktop::updater {
namespace {

namespace json = kx_model::json;

// Each accepted text is checked against a whole SemVer: three core numbers, then the pre-release
// identifiers, each held as text or as an unsigned 64-bit number. Build metadata has no place in
// that value, so a text with a plus part must equal the same version without one.
TEST(ReleaseEvaluation, ParsesVersionsWithTwoOrThreeCorePartsAndLowerCasedIdentifiers) {
    struct Case {
        std::string_view text;
        SemVer want;
    };
    // Surrounding white space goes first, the no-break and ideographic spaces included, then
    // leading v letters of either case, more than one if present. Leading zeros vanish because
    // parts are read as numbers: 01.02.03 gives 1, 2, 3 and RC.01 gives "rc" and 1. In
    // 1.0.0-x-y.7+build.7-z only the first hyphen opens the pre-release, so "x-y" stays one
    // identifier and the hyphen behind the plus means nothing.
    const Case cases[] = {
        {"1.2", {1, 2, 0, {}}},
        {"01.02.03", {1, 2, 3, {}}},
        {"  v1.4.0 ", {1, 4, 0, {}}},
        {"vV2.0.0", {2, 0, 0, {}}},
        {"\u00a01.0.0\u3000", {1, 0, 0, {}}},
        {"1.0.0-RC.01", {1, 0, 0, {std::string("rc"), std::uint64_t{1}}}},
        {"1.0.0-x-y.7+build.7-z", {1, 0, 0, {std::string("x-y"), std::uint64_t{7}}}},
        {"1.0.0+anything..goes", {1, 0, 0, {}}},
        {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, {}}},
        // A numeric identifier too large for 64 bits is text.
        {"1.0.0-18446744073709551616", {1, 0, 0, {std::string("18446744073709551616")}}},
    };
    for (const auto& c : cases) {
        const auto v = parse_semver(c.text);
        // A fatal check, because the next line dereferences the result; the first text that fails
        // to parse ends the test.
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(*v, c.want) << c.text;
    }
    for (std::string_view bad :
         {"", "  ", "v", "1", "1.2.3.4", "1.2.3.", "1..3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-a.",
          "release-5", "18446744073709551616.0.0", "1.-2.3", "+1.2.3", "1.2 .3"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(ReleaseEvaluation, PrecedenceRanksTheChainStrictlyUpwards) {
    const std::vector<std::string_view> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                                 "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                                 "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                                 "1.1.0",       "2.0.0"};
    // All 121 ordered pairs of the 11 versions are compared, so both directions and each version
    // against itself are covered, not just neighbours.
    for (std::size_t i = 0; i < chain.size(); ++i)
        for (std::size_t j = 0; j < chain.size(); ++j) {
            const auto order = precedence(*parse_semver(chain[i]), *parse_semver(chain[j]));
            // Comparing two indexes yields the same std::strong_ordering type as precedence. For
            // beta.2 at index 4 and beta.11 at index 5, 4 <=> 5 is less, and the swapped pair must
            // give greater.
            EXPECT_EQ(order, i <=> j) << chain[i] << " against " << chain[j];
        }
    // Letter case is already gone after parsing, so the two texts reach the comparison as the same
    // identifiers.
    EXPECT_EQ(precedence(*parse_semver("1.0.0-RC.1"), *parse_semver("1.0.0-rc.1")),
              std::strong_ordering::equal);
    // Build metadata must not influence the order, otherwise a rebuilt 0.2.1 would be offered as
    // an update to 0.2.1.
    EXPECT_EQ(precedence(*parse_semver("0.2.1+build.7"), *parse_semver("0.2.1")),
              std::strong_ordering::equal);
    // The absent third part is read as 0, which makes the short form equal to the long one.
    EXPECT_EQ(precedence(*parse_semver("1.2"), *parse_semver("1.2.0")), std::strong_ordering::equal);
}

TEST(ReleaseEvaluation, TrustsOnlyHttpsLinksIntoTheRepositoryOnTheWebHost) {
    struct Case {
        std::string_view link;
        bool trusted;
    };
    // Most refused rows change one part of an accepted link, such as the scheme, the host or the
    // owner, so a failing row points at the rule that broke. A subdomain and a host with a
    // trailing dot both count as other hosts.
    const Case cases[] = {
        {"https://github.com/Ordwyn/Nuvor/releases/tag/v0.3.0", true},
        {"https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/Nuvor.dmg", true},
        {"  HTTPS://GITHUB.COM/Ordwyn/Nuvor/releases ", true},
        {"https://github.com:443/Ordwyn/Nuvor?q=1#x", true},
        {"https://user:pw@github.com/Ordwyn/Nuvor", true},
        {"https://github.com/Ordwyn/NuvorFork/releases", true}, // a plain prefix test
        {"http://github.com/Ordwyn/Nuvor/releases", false},
        {"https://evil.com/Ordwyn/Nuvor/releases", false},
        {"https://api.github.com/Ordwyn/Nuvor", false},
        {"https://github.com./Ordwyn/Nuvor", false},
        {"https://github.com/Someone/Nuvor/releases", false},
        {"https://github.com/ordwyn/nuvor/releases", false},
        {"https://github.com/Ordwyn/%4Euvor", false},
        {"https://github.com/Ordwyn", false},
        {"github.com/Ordwyn/Nuvor", false},
        {"not a url", false},
        {"", false},
    };
    // The interface opens release links by the same rule: testdata/ui/trusted_links.json holds
    // the table with the core's answers, and the interface's tests read it.
    std::string table = "[\n";
    for (const auto& c : cases) {
        // The answer is kept in a variable because the table below records what the function
        // returned, not the expected column.
        const bool trusted = is_trusted_nuvor_url(c.link);
        EXPECT_EQ(trusted, c.trusted) << c.link;
        // The table starts as a bracket and a newline, two characters, so the size test is false
        // for the first row alone. Later rows therefore put a comma before themselves and no comma
        // trails the last one.
        table += std::string(table.size() > 2 ? ",\n" : "") +
                 "  {\"link\": " + json::to_text(std::string(c.link)) +
                 ", \"trusted\": " + (trusted ? "true" : "false") + "}";
    }
    table += "\n]\n";
    // Order and spacing of the rows are part of the compared text, so adding, moving or rewording
    // a case also changes the expected golden file.
    goldentest::expect_golden("ui/trusted_links.json", table);
}

// The expected scores fit a sum of a file type part and a processor part. On macOS x86_64 a dmg
// brings 100, and a matching processor adds 40, universal 35 and a foreign one 0, giving 140, 135
// and 100. A name without a processor adds 5 there, so the app.tar.gz gets 70 + 5 = 75. A name
// with both universal and arm64 counts as universal: 135, not 140.
TEST(ReleaseEvaluation, ScoresDownloadsForEachSystemAndProcessor) {
    struct Case {
        std::string_view name, os, arch;
        std::optional<std::uint32_t> score;
    };
    // No score differs from a low score. Signatures, checksums and other systems' packages get
    // none, while a package for another processor keeps a number, as the arm64 deb does with 90 on
    // x86_64.
    const auto none = std::nullopt;
    const Case cases[] = {
        // macOS on x86_64, the examples of the score table.
        {"Nuvor_0.3.0_x64.dmg", "macos", "x86_64", 140},
        {"Nuvor_0.3.0_universal.dmg", "macos", "x86_64", 135},
        {"Nuvor_0.3.0_x64.pkg", "macos", "x86_64", 120},
        {"Nuvor_0.3.0_aarch64.dmg", "macos", "x86_64", 100},
        {"Nuvor.app.tar.gz", "macos", "x86_64", 75},
        {"Nuvor.app.tar.gz.sig", "macos", "x86_64", none},
        {"latest.json", "macos", "x86_64", none},
        {"Nuvor_0.3.0_x64-setup.exe", "macos", "x86_64", none},
        {"Nuvor_0.3.0_Intel.ZIP", "macos", "x86_64", 100},
        // macOS on Arm: an x86-only download still gets 5.
        {"Nuvor_0.3.0_x64.dmg", "macos", "aarch64", 105},
        {"Nuvor_0.3.0_arm64.dmg", "macos", "aarch64", 140},
        {"Nuvor_0.3.0_universal_arm64.dmg", "macos", "aarch64", 135},
        // Linux on x86_64, this build.
        {"Nuvor_0.3.0_amd64.AppImage", "linux", "x86_64", 140},
        {"nuvor_0.3.0_amd64.deb", "linux", "x86_64", 130},
        {"nuvor-0.3.0.x86_64.rpm", "linux", "x86_64", 120},
        {"nuvor.tar.gz", "linux", "x86_64", 75},
        {"nuvor_0.3.0_arm64.deb", "linux", "x86_64", 90},
        {"Nuvor_0.3.0_x64.dmg", "linux", "x86_64", none},
        {"nuvor.AppImage.sha256", "linux", "x86_64", none},
        {"nuvor.deb.blockmap", "linux", "x86_64", none},
        {"nuvor.txt", "linux", "x86_64", none},
        {"nuvor.AppImage.sha512", "linux", "x86_64", none},
        // Windows, and processors without a row of their own.
        {"Nuvor_0.3.0_x64-setup.exe", "windows", "x86_64", 140},
        {"Nuvor_0.3.0_x64_en-US.msi", "windows", "x86_64", 130},
        {"Nuvor.zip", "windows", "x86_64", 65},
        {"Nuvor_universal.exe", "windows", "riscv64", 130},
        {"Nuvor_x64.exe", "windows", "riscv64", 110},
        {"Nuvor.exe", "windows", "riscv64", 110},
        // Another operating system scores nothing.
        {"Nuvor.dmg", "freebsd", "x86_64", none},
    };
    // Both sides are optionals, so a row expecting none fails even on a score of 0.
    for (const auto& c : cases)
        EXPECT_EQ(asset_priority(c.name, c.os, c.arch), c.score) << c.name << " on " << c.os << "/" << c.arch;
}

// The failure is non-fatal because a function that returns a value cannot use ASSERT. After a
// decoding error the caller goes on with a default release, so its later expectations may fail as
// well.
GithubReleaseResponse release_from(std::string_view text) {
    auto r = json::from_text<GithubReleaseResponse>(text);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r.value_or(GithubReleaseResponse{});
}

// Members the decoder does not know (id, author, label) are skipped, and the numeric tag_name
// nested in author does not clash with the outer one. Three AppImages compete: b is dropped for
// its host, c and d score alike, and d wins as the later. The missing size of c becomes 0, and
// latest.json stays listed although it has no score.
TEST(ReleaseEvaluation, EvaluatesAFullReply) {
    const auto release = release_from(R"({
        "tag_name": "  v0.3.0 ", "name": "  Nuvor 0.3.0 ", "body": "\n notes \n",
        "html_url": "https://github.com/Ordwyn/Nuvor/releases/tag/v0.3.0",
        "published_at": "2026-01-02T03:04:05Z", "draft": false, "prerelease": false, "id": 7,
        "author": {"login": "x", "tag_name": 1},
        "assets": [
          {"name": "Nuvor_0.3.0_amd64.deb", "browser_download_url": "https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/a.deb", "size": 10},
          {"name": "Nuvor_0.3.0_amd64.AppImage", "browser_download_url": "https://evil.example/Ordwyn/Nuvor/b.AppImage", "size": 11},
          {"name": "Nuvor_0.3.0_x86_64.AppImage", "browser_download_url": "https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/c.AppImage"},
          {"name": "Nuvor_0.3.0_amd64.AppImage", "browser_download_url": "https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/d.AppImage", "size": 12, "label": null},
          {"name": "latest.json", "browser_download_url": "https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/latest.json", "size": 1}
        ]})");
    // The time of the check is passed in and comes back as checkedAtMs, which keeps the expected
    // text fixed.
    const auto r = evaluate_release("0.2.1", release, "linux", "x86_64", 1767000000123);
    // The comparison is on the serialised text, so member names, member order and the order of the
    // assets in the reply all count.
    EXPECT_EQ(
        json::to_text(r),
        R"({"status":"update_available","currentVersion":"0.2.1","latestVersion":"0.3.0",)"
        R"("releaseName":"Nuvor 0.3.0","releaseNotes":"notes","publishedAt":"2026-01-02T03:04:05Z",)"
        R"("releaseUrl":"https://github.com/Ordwyn/Nuvor/releases/tag/v0.3.0",)"
        R"("recommendedAsset":{"name":"Nuvor_0.3.0_amd64.AppImage","downloadUrl":"https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/d.AppImage","size":12},)"
        R"("assets":[{"name":"Nuvor_0.3.0_amd64.deb","downloadUrl":"https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/a.deb","size":10},)"
        R"({"name":"Nuvor_0.3.0_x86_64.AppImage","downloadUrl":"https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/c.AppImage","size":0},)"
        R"({"name":"Nuvor_0.3.0_amd64.AppImage","downloadUrl":"https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/d.AppImage","size":12},)"
        R"({"name":"latest.json","downloadUrl":"https://github.com/Ordwyn/Nuvor/releases/download/v0.3.0/latest.json","size":1}],)"
        R"("checkedAtMs":1767000000123,"os":"linux","arch":"x86_64"})");
}

TEST(ReleaseEvaluation, StatusFollowsPrecedenceAndFlagsGiveNoReleases) {
    struct Case {
        std::string_view current, tag;
        bool draft = false, prerelease = false;
        std::string_view status;
        std::optional<std::string> latest;
    };
    // A version that cannot be parsed, on either side, gives up to date rather than an error. The
    // latest version is the trimmed tag without its v, otherwise as written: RC.1 keeps its
    // capitals though it compares as rc.1, and " v " leaves an empty string, not a null. Only the
    // reply's own flags give no releases; a beta tag with both flags false is still offered.
    const Case cases[] = {
        {"0.2.1", "v0.3.0-beta.1", false, false, kUpdateAvailable, "0.3.0-beta.1"},
        {"0.2.1", "0.2.1+build.7", false, false, kUpToDate, "0.2.1+build.7"},
        {"1.0.0-rc.1", "1.0.0-RC.1", false, false, kUpToDate, "1.0.0-RC.1"},
        {"1.0.0-rc.1", "1.0.0", false, false, kUpdateAvailable, "1.0.0"},
        {"0.3.0", "v0.2.9", false, false, kUpToDate, "0.2.9"},
        {"0.2.1", "release-5", false, false, kUpToDate, "release-5"},
        {"0.2.1", " v ", false, false, kUpToDate, ""},
        {"not-a-version", "v9.0.0", false, false, kUpToDate, "9.0.0"},
        {"0.2.1", "v9.0.0", true, false, kNoReleases, std::nullopt},
        {"0.2.1", "v9.0.0", false, true, kNoReleases, std::nullopt},
    };
    for (const auto& c : cases) {
        GithubReleaseResponse rel;
        rel.tag_name = std::string(c.tag);
        rel.draft = c.draft;
        rel.prerelease = c.prerelease;
        // Name, link and asset are filled in for every row, so the flagged rows show that this
        // content is discarded.
        rel.name = "n";
        rel.html_url = "https://github.com/Ordwyn/Nuvor/releases/tag/x";
        rel.assets.push_back({"a.deb", "https://github.com/Ordwyn/Nuvor/a.deb", 1});
        const auto r = evaluate_release(std::string(c.current), rel, "linux", "x86_64", 5);
        EXPECT_EQ(r.status, c.status) << c.current << " / " << c.tag;
        EXPECT_EQ(r.latest_version, c.latest) << c.tag;
        // The literal below names 0.2.1 as the current version, so a new flagged row must use that
        // version too.
        if (c.status == kNoReleases) {
            // The fixed shape, whatever the reply held.
            EXPECT_EQ(json::to_text(r),
                      R"({"status":"no_releases","currentVersion":"0.2.1","latestVersion":null,)"
                      R"("releaseName":null,"releaseNotes":null,"publishedAt":null,)"
                      R"("releaseUrl":"https://github.com/Ordwyn/Nuvor/releases",)"
                      R"("recommendedAsset":null,"assets":[],"checkedAtMs":5,"os":"linux","arch":"x86_64"})");
        }
    }
}

TEST(ReleaseEvaluation, UntrustedLinksFallBackAndDropOut) {
    for (std::string_view link : {"http://github.com/Ordwyn/Nuvor/releases/tag/v1",
                                  "https://example.com/Ordwyn/Nuvor/releases/tag/v1",
                                  "https://github.com/Other/Nuvor/releases/tag/v1"}) {
        GithubReleaseResponse rel;
        rel.tag_name = "v1.0.0";
        rel.html_url = std::string(link);
        // The asset's address is built from the same link, so the page link and the download are
        // refused for the same reason. Its name would score on this system, which leaves the link
        // as the only cause of the missing recommendation.
        rel.assets.push_back({"Nuvor_x64.AppImage", std::string(link) + "/Nuvor_x64.AppImage", 3});
        const auto r = evaluate_release("0.2.1", rel, "linux", "x86_64", 0);
        EXPECT_EQ(r.release_url, kReleasesUrl) << link;
        EXPECT_TRUE(r.assets.empty()) << link;
        EXPECT_FALSE(r.recommended_asset) << link;
    }
    GithubReleaseResponse upper;
    upper.tag_name = "v1.0.0";
    upper.html_url = "HTTPS://GITHUB.COM/Ordwyn/Nuvor/releases/tag/v1.0.0";
    // An accepted link is handed on exactly as written, with its capitals, and not in a normalised
    // form.
    EXPECT_EQ(evaluate_release("0.2.1", upper, "linux", "x86_64", 0).release_url, *upper.html_url);

    // Only signatures and checksums: listed, nothing recommended; blank names and notes are null.
    const auto checks = release_from(R"({"tag_name":"v1.0.0","name":"  ","body":null,"assets":[
        {"name":"a.AppImage.sig","browser_download_url":"https://github.com/Ordwyn/Nuvor/1"},
        {"name":"SHA256SUMS.txt","browser_download_url":"https://github.com/Ordwyn/Nuvor/2"}]})");
    const auto r = evaluate_release("0.2.1", checks, "linux", "x86_64", 0);
    EXPECT_EQ(r.assets.size(), 2u);
    EXPECT_FALSE(r.recommended_asset);
    EXPECT_FALSE(r.release_name);
    EXPECT_FALSE(r.release_notes);
    EXPECT_FALSE(r.published_at);
    // A reply with nothing but a tag is enough to evaluate.
    EXPECT_TRUE(evaluate_release("0.2.1", release_from(R"({"tag_name":"v1.0.0"})"), "linux", "x86_64", 0)
                    .assets.empty());

    // Equal best scores: the later one.
    const auto tie = release_from(R"({"tag_name":"v1.0.0","assets":[
        {"name":"one_x64.deb","browser_download_url":"https://github.com/Ordwyn/Nuvor/1"},
        {"name":"two_amd64.deb","browser_download_url":"https://github.com/Ordwyn/Nuvor/2"},
        {"name":"three.deb","browser_download_url":"https://github.com/Ordwyn/Nuvor/3"}]})");
    // Both one_x64.deb and two_amd64.deb name the right processor and tie. The last asset,
    // three.deb, names none and scores lower, so the test tells "later among equals" from "last in
    // the list".
    EXPECT_EQ(evaluate_release("0.2.1", tie, "linux", "x86_64", 0).recommended_asset->name, "two_amd64.deb");
}

// The tag is the one member a release must have, and an asset needs its name and its address. Null
// is no substitute for an absent member in tag_name, draft, assets or size: leaving size out gives
// 0, but a null or negative size refuses the whole reply.
TEST(ReleaseEvaluation, DecodingRefusesMissingRepeatedAndMistypedMembers) {
    for (std::string_view bad : {
             R"({})",
             R"({"name":"x"})",
             R"({"tag_name":null})",
             R"({"tag_name":1})",
             R"({"tag_name":"v1","tag_name":"v2"})",
             R"({"tag_name":"v1","draft":null})",
             R"({"tag_name":"v1","prerelease":"no"})",
             R"({"tag_name":"v1","assets":null})",
             R"({"tag_name":"v1","assets":{}})",
             R"({"tag_name":"v1","name":5})",
             R"({"tag_name":"v1","assets":[{"name":"a"}]})",
             R"({"tag_name":"v1","assets":[{"name":"a","browser_download_url":"u","size":-1}]})",
             R"({"tag_name":"v1","assets":[{"name":"a","browser_download_url":"u","size":null}]})",
             R"(["v1"])",
             R"(not json)",
         })
        EXPECT_FALSE(json::from_text<GithubReleaseResponse>(bad)) << bad;
    // Name and link do accept null, and the absent flag and asset list take their defaults.
    const auto minimal =
        json::from_text<GithubReleaseResponse>(R"({"tag_name":"v1","name":null,"html_url":null})");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->name);
    EXPECT_FALSE(minimal->draft);
    EXPECT_TRUE(minimal->assets.empty());
}

} // namespace
} // namespace nuvor_desktop::updater
