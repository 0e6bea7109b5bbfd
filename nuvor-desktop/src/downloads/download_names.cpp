#include <algorithm>

#include "kx_model/text.hpp"
#include "nuvor_desktop/downloads/saved_files.hpp"

namespace nuvor_desktop::downloads {

namespace {

bool kept_in_stem(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Every character kept or replaced by one "_"; a character of several UTF-8 bytes counts once.
std::string cleaned_stem(std::string_view stem) {
    std::string out;
    for (const char c : stem) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 && byte < 0xC0)
            continue; // the rest of a character already replaced
        out += kept_in_stem(c) ? c : '_';
    }
    const auto first = out.find_first_not_of("._");
    if (first == std::string::npos)
        return std::string(kDefaultStem);
    return out.substr(first, out.find_last_not_of("._") - first + 1);
}

} // namespace

tl::expected<DownloadName, std::string> sanitize_download_filename(std::string_view requested) {
    const std::string_view name = kx_model::trim_unicode_space(requested);
    if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return tl::unexpected(std::string("Invalid download filename"));
    // The extension follows the last "."; a name whose only "." leads has none.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return tl::unexpected(std::string("Unsupported download file extension"));
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (extension != "py" && extension != "png" && extension != "json")
        return tl::unexpected(std::string("Unsupported download file extension"));
    return DownloadName{cleaned_stem(name.substr(0, dot)), std::move(extension)};
}

} // namespace nuvor_desktop::downloads
