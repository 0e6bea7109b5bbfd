#include "channel_seal.hpp"

#include <algorithm>
#include <array>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "kx_model/base64.hpp"

namespace kx_storage::channel_seal {
namespace {

constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

const unsigned char* bytes(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The cipher, fetched from the library's providers once rather than at every use.
const EVP_CIPHER* aes_256_gcm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

} // namespace

// One context for each direction, each holding the expanded key; a message only sets its nonce.
struct Sealer::Contexts {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    bool ready = false;
    std::string box; // the decoded text of the last opened message, its room reused

    ~Contexts() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
};

bool is_sealed(std::string_view stored) noexcept {
    return stored.starts_with(kPrefix);
}

Sealer::Sealer(const ChannelKey& key) : ctx_(std::make_unique<Contexts>()) {
    const EVP_CIPHER* cipher = aes_256_gcm();
    ctx_->ready = cipher && ctx_->enc && ctx_->dec &&
                  EVP_EncryptInit_ex(ctx_->enc, cipher, nullptr, key.data(), nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx_->dec, cipher, nullptr, key.data(), nullptr) == 1;
}

Sealer::~Sealer() = default;

std::optional<std::string> Sealer::seal(std::string_view id, std::string_view plain) {
    unsigned char nonce[kNonceBytes];
    if (!ctx_->ready || RAND_bytes(nonce, kNonceBytes) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX* ctx = ctx_->enc;
    int n = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &n, bytes(id), static_cast<int>(id.size())) != 1)
        return std::nullopt;
    std::string box(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    std::copy(nonce, nonce + kNonceBytes, out);
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out + kNonceBytes, &written, bytes(plain), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx, out + kNonceBytes + written, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out + kNonceBytes + plain.size()) != 1)
        return std::nullopt;
    return std::string(kPrefix) + kx_model::base64_encode(box);
}

std::optional<std::string> Sealer::unseal(std::string_view id, std::string_view sealed) {
    if (!ctx_->ready || !is_sealed(sealed))
        return std::nullopt;
    std::string& box = ctx_->box;
    if (!kx_model::base64_decode_into(sealed.substr(kPrefix.size()), box) ||
        box.size() < kNonceBytes + kTagBytes)
        return std::nullopt;
    const std::string_view whole(box);
    const std::string_view body = whole.substr(kNonceBytes, whole.size() - kNonceBytes - kTagBytes);
    std::array<unsigned char, kTagBytes> tag;
    std::copy_n(bytes(whole) + whole.size() - kTagBytes, kTagBytes, tag.begin());
    EVP_CIPHER_CTX* ctx = ctx_->dec;
    int n = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, bytes(whole)) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &n, bytes(id), static_cast<int>(id.size())) != 1)
        return std::nullopt;
    std::string plain(body.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int written = 0;
    if (EVP_DecryptUpdate(ctx, out, &written, bytes(body), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx, out + written, &n) != 1)
        return std::nullopt;
    return plain;
}

} // namespace kx_storage::channel_seal
