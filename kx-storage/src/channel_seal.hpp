#pragma once

// Sealing of push channel configurations: AES-256-GCM under the channel key, the channel's id as
// associated data, stored as "nvs1:" + Base64(12-byte nonce | ciphertext | 16-byte tag).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kx_storage/channel_store.hpp"

namespace kx_storage::channel_seal {

inline constexpr std::string_view kPrefix = "nvs1:";

// Whether a stored text is sealed; other texts are configurations stored before sealing.
bool is_sealed(std::string_view stored) noexcept;

// Seals and opens texts under one key, which is expanded once.
class Sealer {
public:
    explicit Sealer(const ChannelKey& key);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // The sealed form of `plain` for the channel `id`; none only when the cipher library fails.
    std::optional<std::string> seal(std::string_view id, std::string_view plain);
    // The configuration of a sealed text; none when it was sealed under another key or for another
    // id, or is damaged.
    std::optional<std::string> unseal(std::string_view id, std::string_view sealed);

private:
    struct Contexts;
    std::unique_ptr<Contexts> ctx_;
};

} // namespace kx_storage::channel_seal
