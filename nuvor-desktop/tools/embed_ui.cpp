// Turns the built interface folder into the C++ source of the embedded asset table: every file
// as one brotli stream, the SHA-256 hash source of every script, and an empty hash list for
// every HTML page. The output depends only on the files' paths and bytes, and is rewritten only
// when it changes, so an unchanged interface does not rebuild the program.
//
// usage: nuvor_embed_ui <dist folder> <output .cpp>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
    std::size_t n = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t*>(plain.data()), &n,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(n);
    return out;
}

std::string base64(const unsigned char* data, std::size_t n) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        unsigned v = data[i] << 16;
        if (i + 1 < n)
            v |= data[i + 1] << 8;
        if (i + 2 < n)
            v |= data[i + 2];
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < n ? abc[v & 63] : '=';
    }
    return out;
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return "'sha256-" + base64(digest, len) + "'";
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: nuvor_embed_ui <dist folder> <output .cpp> [function name]\n";
        return 2;
    }
    // The table's function: embedded_ui_assets, or another name for a second table.
    const std::string function = argc == 4 ? argv[3] : "embedded_ui_assets";
    const fs::path dist = argv[1];
    if (!fs::is_regular_file(dist / "index.html")) {
        std::cerr << "nuvor_embed_ui: " << (dist / "index.html").string()
                  << " is missing; build the interface first (npm run build in ui/)\n";
        return 1;
    }
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (e.is_regular_file())
            paths.push_back("/" + fs::relative(e.path(), dist).generic_string());
    }
    std::sort(paths.begin(), paths.end());

    std::ostringstream src;
    src << "// Generated from the built interface by nuvor_embed_ui. Do not edit.\n"
        << "#include \"nuvor_desktop/assets.hpp\"\n\n"
        << "namespace {\n";
    std::vector<std::string> script_hashes;
    std::vector<std::string> pages;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string plain = read_file(dist / paths[i].substr(1));
        const std::string packed = compress(plain);
        if (ends_with(paths[i], ".js") || ends_with(paths[i], ".mjs"))
            script_hashes.push_back(sha256_source(plain));
        if (ends_with(paths[i], ".html"))
            pages.push_back(paths[i]);
        src << "// " << paths[i] << ": " << packed.size() << " of " << plain.size() << " bytes\n"
            << "alignas(8) const unsigned char asset_" << i << "[] = {";
        for (std::size_t k = 0; k < packed.size(); ++k) {
            src << (k % 24 == 0 ? "\n    " : "")
                << static_cast<unsigned>(static_cast<unsigned char>(packed[k])) << ",";
        }
        src << "\n};\n";
    }
    src << "} // namespace\n\n"
        << "namespace nuvor_desktop {\n\n"
        << "EmbeddedAssets " << function << "() {\n"
        << "    EmbeddedAssets::Table table;\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        src << "    table.emplace(" << c_string(paths[i])
            << ", std::string_view(reinterpret_cast<const char*>(asset_" << i << "), sizeof asset_" << i
            << "));\n";
    }
    src << "    std::vector<std::string> scripts{";
    for (const auto& h : script_hashes)
        src << "\n        " << c_string(h) << ",";
    src << "};\n    EmbeddedAssets::PageHashes pages;\n";
    for (const auto& p : pages)
        src << "    pages.emplace(" << c_string(p) << ", std::vector<std::string>{});\n";
    src << "    return EmbeddedAssets(std::move(table), std::move(scripts), std::move(pages));\n"
        << "}\n\n} // namespace nuvor_desktop\n";

    const fs::path out = argv[2];
    const std::string text = src.str();
    if (fs::exists(out) && read_file(out) == text)
        return 0;
    fs::create_directories(out.parent_path());
    const fs::path tmp = out.string() + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << text;
        if (!o) {
            std::cerr << "nuvor_embed_ui: cannot write " << tmp.string() << "\n";
            return 1;
        }
    }
    fs::rename(tmp, out);
    return 0;
}
