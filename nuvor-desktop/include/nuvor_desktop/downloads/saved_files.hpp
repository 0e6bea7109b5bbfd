#pragma once

// The interface's exports saved into the user's Downloads folder under cleaned, collision-free
// names, and the reveal of a file saved in this run. Each file is created anew: a name that
// exists (a file, a folder or a link, dangling or not) is never written through or replaced.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kx_datahub/clock.hpp"
#include "kx_model/json.hpp"
#include "nuvor_desktop/platform.hpp"
#include "nuvor_desktop/saved_downloads.hpp"

namespace nuvor_desktop::downloads {

// The largest export: 64 MiB.
inline constexpr std::size_t kMaxDownloadBytes = 64u << 20;
inline constexpr std::string_view kDefaultStem = "nuvor-export";

// A requested name made safe: the stem of ASCII letters, digits, "-", "." and "_", the
// extension one of "py", "png", "json" in lower case.
struct DownloadName {
    std::string stem;
    std::string extension;
    friend bool operator==(const DownloadName&, const DownloadName&) = default;
};

// Fails with "Invalid download filename" (blank, a path separator, NUL or "..") or
// "Unsupported download file extension".
tl::expected<DownloadName, std::string> sanitize_download_filename(std::string_view requested);

// A saved export: the path written (its text), its last component and the bytes written.
struct SavedFileInfo {
    std::string path;
    std::string filename;
    std::uint64_t bytes = 0;
};

// The folder exports go to: Downloads, else Documents, else Desktop, else the application data
// folder; "Could not resolve download folder: {}" with the last refusal when none answers.
tl::expected<std::filesystem::path, std::string> resolve_download_folder(Platform& platform);

// Saves `bytes` under the cleaned `filename` in the download folder and registers the file.
// The first free of "stem.ext", "stem (1).ext" … "stem (999).ext", else "stem-{ms}.ext" with
// `clock`'s time, each created exclusively (mode 0644 before the umask); a failed or short write
// removes the file again. Blocking.
tl::expected<SavedFileInfo, std::string>
write_bytes_to_downloads(Platform& platform, SavedDownloadsRegistry& registry, std::string_view filename,
                         std::string_view bytes, const kx_datahub::Clock& clock);

// The bytes of a data URL (everything after its first ";base64,") or of bare Base64 text;
// "Invalid base64 image payload" when it does not decode.
tl::expected<std::string, std::string> decode_base64_payload(std::string_view data);

// Shows a file saved in this run in the file manager. Fails with "Saved file no longer exists
// on disk", "Only files exported by this session can be revealed" or the file manager's text.
tl::expected<void, std::string> reveal_saved_file(Platform& platform, const SavedDownloadsRegistry& registry,
                                                  std::string_view path);

} // namespace nuvor_desktop::downloads

template <>
struct kx_model::json::Codec<nuvor_desktop::downloads::SavedFileInfo>
    : kx_model::json::DeclaredCodec<nuvor_desktop::downloads::SavedFileInfo> {};
extern template struct kx_model::json::DeclaredCodec<nuvor_desktop::downloads::SavedFileInfo>;
