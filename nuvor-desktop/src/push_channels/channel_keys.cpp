/*
 * Finds or makes the key for the push channels and remembers in the settings where it is kept.
 * ChannelKeyStore asks the recorded place first; with none recorded it prefers the Secret Service
 * and falls back to a key file. Once found, the key is cached under the mutex for later calls. The
 * file functions accept only a regular file of the exact length that belongs to the current user
 * and is closed to others, and they create one in that same form.
 */
#include "nuvor_desktop/push_channels/channel_keys.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "kx_model/diagnostics.hpp"

namespace nuvor_desktop::push_channels {
namespace {

// Copied into a string at once, because strerror may reuse its buffer.
std::string errno_text(int err) {
    return std::strerror(err);
}

// Closes a descriptor when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    // A copy would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        // A failed open leaves a negative number, which has nothing to close.
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Why a key file may not be used; none when it may.
std::optional<std::string> unusable(const struct stat& st) {
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (st.st_uid != ::geteuid())
        return "it belongs to another user";
    // The mask covers all rights of group and others: 0600 gives 0 and passes, 0640 gives 040 and
    // is refused.
    if ((st.st_mode & 077) != 0)
        return "other users may read or change it";
    if (st.st_size != static_cast<off_t>(sizeof(ChannelKey)))
        return fmt::format("it is not {} bytes long", sizeof(ChannelKey));
    return std::nullopt;
}

// RAND_bytes reports success with 1 only; any other answer yields an error instead of the zeroed
// key.
tl::expected<ChannelKey, std::string> fresh_key() {
    ChannelKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return tl::make_unexpected(std::string("no random bytes for a new key"));
    return key;
}

} // namespace

// Three outcomes: a key, none when no file exists, and an error for everything else. The
// difference matters, because from_key_file makes a new key only on none.
tl::expected<std::optional<ChannelKey>, std::string> read_key_file(const std::filesystem::path& file) {
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link fails the check for a regular file.
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return tl::make_unexpected(fmt::format("key file {}: {}", file.string(), errno_text(errno)));
    }
    if (auto why = unusable(st))
        return tl::make_unexpected(fmt::format("key file {} is not used: {}", file.string(), *why));
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since the check.
    const Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return tl::make_unexpected(fmt::format("key file {}: {}", file.string(), errno_text(errno)));
    // The file read is the file checked: the checks run again on the open descriptor.
    struct stat opened {};
    // Device and inode together identify a file, so a different one put under the same name in
    // between is noticed.
    if (::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
        return tl::make_unexpected(fmt::format("key file {} changed while it was read", file.string()));
    if (auto why = unusable(opened))
        return tl::make_unexpected(fmt::format("key file {} is not used: {}", file.string(), *why));
    ChannelKey key{};
    std::size_t got = 0;
    // A read may return fewer bytes than asked: after 10 bytes the next one starts at offset 10.
    // An interrupted read is repeated, while an early end of the file is an error, so a partial
    // key is not returned.
    while (got < key.size()) {
        const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return tl::make_unexpected(fmt::format("key file {} could not be read", file.string()));
        got += static_cast<std::size_t>(n);
    }
    return key;
}

tl::expected<ChannelKey, std::string> create_key_file(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return tl::make_unexpected(fmt::format("key folder {}: {}", folder.string(), ec.message()));
    // Applied to a folder that already existed as well, and independent of the umask that shaped a
    // new one.
    if (::chmod(folder.c_str(), 0700) != 0)
        return tl::make_unexpected(fmt::format("key folder {}: {}", folder.string(), errno_text(errno)));
    auto key = fresh_key();
    if (!key)
        return key;
    // O_EXCL makes this fail if the file exists, so a key already there is not overwritten. The
    // mode 0600 meets the check that read_key_file makes later.
    const Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return tl::make_unexpected(fmt::format("key file {}: {}", file.string(), errno_text(errno)));
    std::size_t put = 0;
    while (put < key->size()) {
        const ssize_t n = ::write(fd.get(), key->data() + put, key->size() - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return tl::make_unexpected(fmt::format("key file {} could not be written", file.string()));
        put += static_cast<std::size_t>(n);
    }
    // The contents are forced to disk before the key is handed out, so nothing is encrypted with a
    // key that was only in memory.
    if (::fsync(fd.get()) != 0)
        return tl::make_unexpected(fmt::format("key file {} could not be written", file.string()));
    return key;
}

// The weak pointer does not keep the settings store alive; once it is closed, a key not yet cached
// can no longer be found.
ChannelKeyStore::ChannelKeyStore(std::weak_ptr<kx_storage::SqliteStore> settings,
                                 std::filesystem::path key_folder,
                                 std::unique_ptr<SecretServiceKeys> secret_service)
    : settings_(std::move(settings)), key_file_(std::move(key_folder) / kKeyFileName),
      secret_service_(std::move(secret_service)) {}

// The lock is held during the search, so two first callers cannot each make a key. Only a success
// is cached; after an error the next call searches again.
tl::expected<ChannelKey, std::string> ChannelKeyStore::channel_key() {
    std::lock_guard lock(mu_);
    if (key_)
        return *key_;
    auto key = find_or_make();
    if (key)
        key_ = *key;
    return key;
}

tl::expected<ChannelKey, std::string> ChannelKeyStore::find_or_make() {
    auto settings = settings_.lock();
    if (!settings)
        return tl::make_unexpected(std::string("the store is closed"));
    const auto place = settings->get_app_setting(kKeyStoreSetting);
    if (!place)
        return tl::make_unexpected(place.error().message());
    // A recorded place is binding: if it fails, the error is returned and the other place is not
    // tried, since a key from there would be a different one.
    if (*place == kSecretServicePlace)
        return from_secret_service(false);
    if (*place == kKeyFilePlace)
        return from_key_file(false);
    // An unknown value is an error too, rather than a reason to make a new key.
    if (place->has_value())
        return tl::make_unexpected(fmt::format("unknown key store \"{}\"", **place));
    // The first key: the Secret Service when one answers, otherwise the key file.
    if (secret_service_ && secret_service_->reachable())
        return from_secret_service(true);
    return from_key_file(true);
}

// `may_make` is true only while no place is recorded; it allows both making a key and recording
// the place.
tl::expected<ChannelKey, std::string> ChannelKeyStore::from_secret_service(bool may_make) {
    if (!secret_service_)
        return tl::make_unexpected(std::string("the Secret Service is not available"));
    auto held = secret_service_->lookup();
    if (!held)
        return tl::make_unexpected(std::move(held.error()));
    // A key may be there although no place was recorded; it is adopted instead of being replaced.
    if (*held) {
        if (may_make)
            record_place(kSecretServicePlace);
        return **held;
    }
    // The place was recorded, so a key once existed; its absence is reported and no new one takes
    // its place.
    if (!may_make)
        return tl::make_unexpected(std::string("the Secret Service holds no push channel key"));
    auto key = fresh_key();
    if (!key)
        return key;
    // Stored first and recorded second, so the settings do not point to a key that was refused.
    if (auto stored = secret_service_->store(*key); !stored)
        return tl::make_unexpected(std::move(stored.error()));
    record_place(kSecretServicePlace);
    return key;
}

// `record` concerns only a file that is found; a newly made key has its place recorded in either
// case.
tl::expected<ChannelKey, std::string> ChannelKeyStore::from_key_file(bool record) {
    auto held = read_key_file(key_file_);
    if (!held)
        return tl::make_unexpected(std::move(held.error()));
    if (*held) {
        if (record)
            record_place(kKeyFilePlace);
        return **held;
    }
    // No file: a new key (a recorded file that has gone took its key with it).
    auto key = create_key_file(key_file_);
    if (!key)
        return key;
    kx_model::diag(fmt::format("WARN: no Secret Service answered; the push channel key is kept in {}",
                               key_file_.string()));
    record_place(kKeyFilePlace);
    return key;
}

// A failure is logged but not returned, as the key itself is usable. With no place recorded, a
// later search by a new store object follows the rule for the first key again.
void ChannelKeyStore::record_place(std::string_view place) {
    auto settings = settings_.lock();
    if (!settings)
        return;
    if (auto recorded = settings->set_app_setting(kKeyStoreSetting, std::string(place)); !recorded)
        kx_model::diag(fmt::format("WARN: the push channel key's place was not recorded: {}",
                                   recorded.error().message()));
}

} // namespace nuvor_desktop::push_channels
