#pragma once

// Where the key that seals the push channels' configurations is kept: the Secret Service of the
// desktop when one answers, otherwise a key file in the user's configuration folder. The place
// chosen when the key is made is recorded in the setting "push_channel_key_store", and later runs
// use only that place, so a run without the Secret Service never makes a second key.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "kx_storage/channel_store.hpp"
#include "kx_storage/sqlite_store.hpp"

namespace nuvor_desktop::push_channels {

using kx_storage::ChannelKey;

inline constexpr std::string_view kKeyStoreSetting = "push_channel_key_store";
inline constexpr std::string_view kSecretServicePlace = "secret-service";
inline constexpr std::string_view kKeyFilePlace = "key-file";
inline constexpr std::string_view kKeyFileName = "push-channels.key";

// The key as an item of the Secret Service (libsecret), its attributes naming the application.
// Each call waits for the service at most `bound`.
class SecretServiceKeys {
public:
    virtual ~SecretServiceKeys() = default;
    // Whether a Secret Service answers on the session bus.
    virtual bool reachable() = 0;
    // The stored key; none when the service holds none.
    virtual tl::expected<std::optional<ChannelKey>, std::string> lookup() = 0;
    virtual tl::expected<void, std::string> store(const ChannelKey& key) = 0;
};

std::unique_ptr<SecretServiceKeys> libsecret_keys(std::chrono::milliseconds bound = std::chrono::seconds(5));

// The key file: used only when it is a regular file of this user without group or other
// permissions and exactly 32 bytes long; none when there is no file.
tl::expected<std::optional<ChannelKey>, std::string> read_key_file(const std::filesystem::path& file);
// Makes the folder (0700) and a new file (0600) with a fresh key; never replaces a file.
tl::expected<ChannelKey, std::string> create_key_file(const std::filesystem::path& file);

// The store's key source: finds or makes the key once, and keeps it in memory for the run.
class ChannelKeyStore final : public kx_storage::ChannelKeySource {
public:
    // `settings` is the store that records the place (held weakly: the store holds this source);
    // `key_folder` is the application's folder in the user's configuration folder.
    ChannelKeyStore(std::weak_ptr<kx_storage::SqliteStore> settings, std::filesystem::path key_folder,
                    std::unique_ptr<SecretServiceKeys> secret_service);

    tl::expected<ChannelKey, std::string> channel_key() override;

private:
    tl::expected<ChannelKey, std::string> find_or_make();
    tl::expected<ChannelKey, std::string> from_secret_service(bool may_make);
    tl::expected<ChannelKey, std::string> from_key_file(bool record);
    void record_place(std::string_view place);

    std::weak_ptr<kx_storage::SqliteStore> settings_;
    std::filesystem::path key_file_;
    std::unique_ptr<SecretServiceKeys> secret_service_;
    std::mutex mu_;
    std::optional<ChannelKey> key_; // guarded by mu_
};

} // namespace nuvor_desktop::push_channels
