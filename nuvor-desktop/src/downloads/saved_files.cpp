#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kx_model/base64.hpp"
#include "kx_model/json_define.hpp"
#include "kx_model/text.hpp"
#include "nuvor_desktop/downloads/saved_files.hpp"

namespace nuvor_desktop::downloads {

namespace {

namespace fs = std::filesystem;

constexpr int kLastCounter = 999;

std::string system_text(int error) {
    return std::system_category().message(error);
}

tl::unexpected<std::string> save_failed(const fs::path& path, int error) {
    return tl::unexpected(fmt::format("Failed to save {}: {}", path.string(), system_text(error)));
}

// A new file at `path`, never one that exists (a link included, dangling or not).
int create_new(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes everything and closes; the error number of the first failure, 0 on success.
int write_all(int fd, std::string_view bytes) {
    int error = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

} // namespace

tl::expected<fs::path, std::string> resolve_download_folder(Platform& platform) {
    for (const UserFolder folder : {UserFolder::Downloads, UserFolder::Documents, UserFolder::Desktop})
        if (auto found = platform.user_folder(folder))
            return std::move(*found);
    // The last lookup's refusal is the one reported.
    auto data = platform.app_data_dir();
    if (data)
        return std::move(*data);
    return tl::unexpected(fmt::format("Could not resolve download folder: {}", data.error()));
}

tl::expected<SavedFileInfo, std::string>
write_bytes_to_downloads(Platform& platform, SavedDownloadsRegistry& registry, std::string_view filename,
                         std::string_view bytes, const kx_datahub::Clock& clock) {
    if (bytes.empty())
        return tl::unexpected(std::string("File content is empty"));
    if (bytes.size() > kMaxDownloadBytes)
        return tl::unexpected(std::string("File exceeds 64 MB export limit"));
    auto name = sanitize_download_filename(filename);
    if (!name)
        return tl::unexpected(std::move(name.error()));
    auto folder = resolve_download_folder(platform);
    if (!folder)
        return tl::unexpected(std::move(folder.error()));
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec)
        return tl::unexpected(
            fmt::format("Could not access download folder {}: {}", folder->string(), ec.message()));

    // The first name that can be created; a name that exists is passed over, never replaced.
    fs::path path;
    int fd = -1;
    for (int n = 0; n <= kLastCounter && fd < 0; ++n) {
        path = *folder / (n == 0 ? fmt::format("{}.{}", name->stem, name->extension)
                                 : fmt::format("{} ({}).{}", name->stem, n, name->extension));
        fd = create_new(path);
        if (fd < 0 && errno != EEXIST)
            return save_failed(path, errno);
    }
    if (fd < 0) {
        path = *folder / fmt::format("{}-{}.{}", name->stem, clock.now_utc_ms(), name->extension);
        fd = create_new(path);
        if (fd < 0)
            return save_failed(path, errno);
    }
    if (const int error = write_all(fd, bytes); error != 0) {
        // No partial export is left behind.
        ::unlink(path.c_str());
        return save_failed(path, error);
    }

    const fs::path canonical = fs::canonical(path, ec);
    registry.insert(ec ? path : canonical);
    return SavedFileInfo{path.string(), path.filename().string(), bytes.size()};
}

tl::expected<std::string, std::string> decode_base64_payload(std::string_view data) {
    data = kx_model::trim_unicode_space(data);
    constexpr std::string_view marker = ";base64,";
    if (const auto at = data.find(marker); at != std::string_view::npos)
        data.remove_prefix(at + marker.size());
    std::string bytes;
    if (!kx_model::base64_decode_into(data, bytes))
        return tl::unexpected(std::string("Invalid base64 image payload"));
    return bytes;
}

tl::expected<void, std::string> reveal_saved_file(Platform& platform, const SavedDownloadsRegistry& registry,
                                                  std::string_view path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(std::string(kx_model::trim_unicode_space(path))), ec);
    if (ec)
        return tl::unexpected(std::string("Saved file no longer exists on disk"));
    if (!registry.contains(canonical))
        return tl::unexpected(std::string("Only files exported by this session can be revealed"));
    return platform.reveal_file(canonical);
}

} // namespace nuvor_desktop::downloads

namespace kx_model::json {
namespace {

using nuvor_desktop::downloads::SavedFileInfo;

constexpr Member<SavedFileInfo> saved_file_members[] = {
    field<&SavedFileInfo::path>("path"),
    field<&SavedFileInfo::filename>("filename"),
    field<&SavedFileInfo::bytes>("bytes"),
};
constexpr RecordDesc<SavedFileInfo> saved_file_desc{"SavedFileInfo", saved_file_members};

} // namespace

template <>
struct Definition<SavedFileInfo> : RecordCodec<SavedFileInfo, saved_file_desc> {};
template struct DeclaredCodec<SavedFileInfo>;

} // namespace kx_model::json
