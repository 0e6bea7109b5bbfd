#include "channel_seal.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "kx_model/base64.hpp"

namespace kx_storage::channel_seal {
namespace {

constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

bool is_sealed(std::string_view stored) noexcept {
    return stored.starts_with(kPrefix);
}

std::optional<std::string> seal(const ChannelKey& key, std::string_view id, std::string_view plain) {
    unsigned char nonce[kNonceBytes];
    if (RAND_bytes(nonce, kNonceBytes) != 1)
        return std::nullopt;
    Cipher ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(id), static_cast<int>(id.size())) != 1)
        return std::nullopt;
    std::string box(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    std::copy(nonce, nonce + kNonceBytes, out);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &written, bytes(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + written, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + kNonceBytes + plain.size()) !=
            1)
        return std::nullopt;
    return std::string(kPrefix) + kx_model::base64_encode(box);
}

std::optional<std::string> unseal(const ChannelKey& key, std::string_view id, std::string_view sealed) {
    if (!is_sealed(sealed))
        return std::nullopt;
    const auto box = kx_model::base64_decode(sealed.substr(kPrefix.size()));
    if (!box || box->size() < kNonceBytes + kTagBytes)
        return std::nullopt;
    const std::string_view whole(*box);
    const std::string_view nonce = whole.substr(0, kNonceBytes);
    const std::string_view body = whole.substr(kNonceBytes, whole.size() - kNonceBytes - kTagBytes);
    std::string tag(whole.substr(whole.size() - kTagBytes));
    Cipher ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(id), static_cast<int>(id.size())) != 1)
        return std::nullopt;
    std::string plain(body.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out, &written, bytes(body), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + written, &n) != 1)
        return std::nullopt;
    return plain;
}

} // namespace kx_storage::channel_seal
