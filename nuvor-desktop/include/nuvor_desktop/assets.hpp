#pragma once

// The interface compiled into the program: a table from absolute asset path ("/index.html") to
// the asset's brotli stream, with the content-security hash sources of its scripts.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace nuvor_desktop {

class EmbeddedAssets {
public:
    // Path to compressed bytes. The bytes are not owned: the generated table points into the
    // program's read-only data.
    using Table = std::map<std::string, std::string_view, std::less<>>;
    // HTML page path to the hash sources of that page alone.
    using PageHashes = std::map<std::string, std::vector<std::string>, std::less<>>;

    EmbeddedAssets() = default;
    EmbeddedAssets(Table table, std::vector<std::string> script_hashes, PageHashes page_hashes)
        : table_(std::move(table)), script_hashes_(std::move(script_hashes)),
          page_hashes_(std::move(page_hashes)) {}

    // The plain bytes of the asset, decompressed on every call; none when the path is not in the
    // table or its stream does not decompress.
    std::optional<std::string> get(std::string_view path) const;
    // The global script hashes followed by the page's own hash sources.
    std::vector<std::string> script_hashes(std::string_view page_path) const;
    // Every (path, compressed bytes) pair.
    const Table& entries() const noexcept { return table_; }

private:
    Table table_;
    std::vector<std::string> script_hashes_;
    PageHashes page_hashes_;
};

// The table generated from ui/dist at build time (nuvor_ui_assets library).
EmbeddedAssets embedded_ui_assets();

// One complete brotli stream decoded with 4096-byte buffers; none when it is not exactly one
// valid stream.
std::optional<std::string> brotli_decompress(std::string_view compressed);

// What the custom scheme answers for one request.
struct ServedAsset {
    std::string path; // the table key that was served
    std::string bytes;
    std::string content_type;
    std::optional<std::string> csp; // only for HTML pages when a policy is configured
};

// Resolves a request path (query string allowed, ignored) the way every window's page loads:
// the path itself, then with ".html", then with "/index.html", then the start page. Fails with
// "asset not found: {}" only when even the start page is missing.
tl::expected<ServedAsset, std::string> serve_asset(const EmbeddedAssets& assets,
                                                   std::string_view request_path,
                                                   const std::optional<std::string>& csp);

// The policy with `hashes` appended to its script-src directive (added when absent).
std::string csp_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// Percent-decodes `s`; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_lossy(std::string_view s);

// The content type sent for an asset path, by its extension.
std::string_view content_type_for(std::string_view path);

} // namespace nuvor_desktop
