/*
 * Answers a request path with an asset that is held brotli-compressed in a table. serve_asset
 * cleans the path, tries several table keys in turn and unpacks the first one that yields bytes.
 * For an HTML page it also extends the script-src directive of the given policy with the hashes
 * known for that page. An asset that is present but cannot be unpacked counts as not found, so the
 * next key is tried.
 */
#include "nuvor_desktop/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>

#include "kx_adapters/url.hpp"

namespace nuvor_desktop {

// Accepts exactly one complete brotli stream. Truncated, damaged or trailing data gives nullopt,
// never the part decoded so far.
std::optional<std::string> brotli_decompress(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!st)
        return std::nullopt;
    std::string out;
    out.reserve(compressed.size());
    std::array<std::uint8_t, 4096> buf{};
    std::size_t consumed = 0;
    for (;;) {
        // Input is offered in pieces of at most 4096 bytes; 10000 bytes go in as 4096, 4096 and
        // 1808 if the decoder takes each piece whole.
        const std::size_t chunk = std::min<std::size_t>(4096, compressed.size() - consumed);
        std::size_t avail_in = chunk;
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data()) + consumed;
        std::size_t avail_out = buf.size();
        std::uint8_t* next_out = buf.data();
        const BrotliDecoderResult r =
            BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder lowers avail_in by what it took. If 96 of 4096 bytes are left, consumed
        // grows by 4000 and those 96 are offered again in the next round.
        consumed += chunk - avail_in;
        // avail_out is the room still free in the buffer, so the difference is the part just
        // written.
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
        switch (r) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream make it something other than one stream.
            if (consumed != compressed.size())
                return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            if (consumed == compressed.size())
                return std::nullopt; // truncated
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            // The next round offers the emptied buffer again, possibly with a chunk of 0 bytes
            // when the input is already used up.
            break;
        default:
            return std::nullopt;
        }
    }
}

// The result is not cached: each call for a known path unpacks it anew. A missing entry and one
// that fails to unpack look the same to the caller.
std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
    const auto it = table_.find(path);
    if (it == table_.end())
        return std::nullopt;
    return brotli_decompress(it->second);
}

std::vector<std::string> EmbeddedAssets::script_hashes(std::string_view page_path) const {
    // The hashes shared by all pages come first, then those of this page if it has any. Duplicates
    // are kept.
    std::vector<std::string> out = script_hashes_;
    if (const auto it = page_hashes_.find(page_path); it != page_hashes_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    // The range allowed for the second byte. Some lead bytes narrow it below; later bytes always
    // use the full 80 to BF.
    unsigned lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // E0 followed by less than A0 would be an overlong form of a character below U+0800.
        if (c == 0xE0)
            lo = 0xA0;
        // ED followed by A0 or more would encode a surrogate, U+D800 to U+DFFF.
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // F0 followed by less than 90 would be an overlong form of a character below U+10000.
        if (c == 0xF0)
            lo = 0x90;
        // F4 followed by 90 or more would lie beyond U+10FFFF, the last code point.
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    if (b(i + 1) < lo || b(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF)
            return 0;
    }
    return n;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

} // namespace

std::string percent_decode_lossy(std::string_view s) {
    // Escapes are resolved before the UTF-8 check, since one character may be spread over several
    // of them, as in "%C3%A9".
    const std::string bytes = kx_adapters::url::percent_decode(s);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            // U+FFFD stands in for one bad byte and decoding resumes at the next. A text that ends
            // in the cut-off sequence E2 82 therefore gets two of them.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

std::string_view content_type_for(std::string_view path) {
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry types[] = {
        {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},         {".json", "application/json"}, {".png", "image/png"},
        {".svg", "image/svg+xml"},    {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".woff", "font/woff"},       {".wasm", "application/wasm"}, {".txt", "text/plain"},
        {".map", "application/json"},
    };
    for (const auto& e : types) {
        // The dot belongs to the extension, so ".js" does not match "a.mjs". No entry is the
        // ending of another, so their order does not matter. The comparison is case-sensitive.
        if (ends_with(path, e.ext))
            return e.type;
    }
    return "application/octet-stream";
}

// Splits the policy into words, adds the hashes and joins it again with single blanks:
// "default-src 'self';script-src 'self'" with the hash H becomes "default-src 'self'; script-src
// 'self' H".
std::string csp_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
    // Directives are separated by ';', their name and sources by blanks.
    std::vector<std::vector<std::string>> directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        const std::size_t end = std::min(policy.find(';', start), policy.size());
        std::vector<std::string> words;
        std::string_view part = policy.substr(start, end - start);
        std::size_t p = 0;
        while (p < part.size()) {
            while (p < part.size() && (part[p] == ' ' || part[p] == '\t' || part[p] == '\n'))
                ++p;
            std::size_t q = p;
            while (q < part.size() && part[q] != ' ' && part[q] != '\t' && part[q] != '\n')
                ++q;
            if (q > p)
                words.emplace_back(part.substr(p, q - p));
            p = q;
        }
        if (!words.empty())
            directives.push_back(std::move(words));
        // Without a further ';' end is the policy's size, so start passes it and the loop ends.
        start = end + 1;
    }
    bool found = false;
    for (auto& d : directives) {
        if (d.front() == "script-src") {
            d.insert(d.end(), hashes.begin(), hashes.end());
            found = true;
        }
    }
    // With no hashes no directive is added, because a script-src without sources would forbid all
    // scripts.
    if (!found && !hashes.empty()) {
        std::vector<std::string> d{"script-src"};
        d.insert(d.end(), hashes.begin(), hashes.end());
        directives.push_back(std::move(d));
    }
    std::string out;
    for (std::size_t i = 0; i < directives.size(); ++i) {
        if (i)
            out += "; ";
        for (std::size_t k = 0; k < directives[i].size(); ++k) {
            if (k)
                out += ' ';
            out += directives[i][k];
        }
    }
    return out;
}

tl::expected<ServedAsset, std::string> serve_asset(const EmbeddedAssets& assets,
                                                   std::string_view request_path,
                                                   const std::optional<std::string>& csp) {
    // Query and fragment are cut before decoding, so an escaped "%3F" stays part of the name.
    std::string_view raw = request_path.substr(0, request_path.find('?'));
    raw = raw.substr(0, raw.find('#'));
    // "/docs/" and "/docs" thus look up the same asset, and "/" becomes empty and means the index
    // page.
    if (!raw.empty() && raw.back() == '/')
        raw.remove_suffix(1);
    std::string path = percent_decode_lossy(raw);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    const std::string key = "/" + path;
    // "/docs" tries "/docs", "/docs.html", "/docs/index.html" and finally "/index.html". An
    // unknown path is therefore answered with the start page, and the error below is reached only
    // if that cannot be had either.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& c : candidates) {
        auto bytes = assets.get(c);
        if (!bytes)
            continue;
        // Content type and script hashes follow the key that was found, not the path asked for:
        // "/docs" served from "/docs.html" is text/html.
        ServedAsset out{c, std::move(*bytes), std::string(content_type_for(c)), std::nullopt};
        if (csp && ends_with(c, ".html"))
            out.csp = csp_with_script_hashes(*csp, assets.script_hashes(c));
        return out;
    }
    return tl::unexpected(fmt::format("asset not found: {}", path));
}

} // namespace nuvor_desktop
