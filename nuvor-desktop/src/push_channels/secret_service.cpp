// The push channel key as an item of the desktop's Secret Service, through libsecret.

#include <condition_variable>
#include <thread>

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "kx_model/base64.hpp"
#include "nuvor_desktop/push_channels/channel_keys.hpp"

namespace nuvor_desktop::push_channels {
namespace {

// Lookup and store share this schema and the same two attributes, which is how one finds what the
// other saved. Changing the schema name or an attribute would leave keys already stored unfound.
// The entry with a null name ends the attribute list.
const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "app.nuvor.PushChannelKey",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

constexpr const char* kApplication = "nuvor";
constexpr const char* kPurpose = "push-channel-key";

// A cancellable that cancels itself when the call it guards has not returned within the bound.
class Bounded {
public:
    // The watchdog thread sleeps until the destructor sets `done_` or the bound passes. Cancelling
    // makes the blocked libsecret call return with an error, so the calling thread gets control
    // back.
    explicit Bounded(std::chrono::milliseconds bound) : cancellable_(g_cancellable_new()) {
        watchdog_ = std::thread([this, bound] {
            std::unique_lock lock(mu_);
            if (!cv_.wait_for(lock, bound, [this] { return done_; }))
                g_cancellable_cancel(cancellable_);
        });
    }
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;
    ~Bounded() {
        {
            // Setting the flag under the mutex means the watchdog either sees it in its predicate
            // or is already waiting for the notification, so the wake-up cannot be missed.
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_one();
        // Joined before the unref, because the watchdog may still be cancelling the object.
        watchdog_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watchdog_;
};

// Takes ownership of `error` and frees it, after its message has been copied into the text. A null
// error is allowed and reads as "failed", for example "Secret Service store: failed".
std::string take_error(GError* error, std::string_view doing) {
    std::string text = fmt::format("Secret Service {}: {}", doing, error ? error->message : "failed");
    if (error)
        g_error_free(error);
    return text;
}

class LibsecretKeys final : public SecretServiceKeys {
public:
    explicit LibsecretKeys(std::chrono::milliseconds bound) : bound_(bound) {}

    bool reachable() override {
        // One bound covers both calls below, not one each.
        const Bounded bounded(bound_);
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, bounded.get(), &error);
        if (service == nullptr) {
            if (error)
                g_error_free(error);
            return false;
        }
        // Getting the proxy does not reach the service: ask it for its collections.
        const bool answered = secret_service_load_collections_sync(service, bounded.get(), &error) != FALSE;
        // `error` is still null after a successful first call, so it can be reused for the second
        // and is freed here if that one set it.
        if (error)
            g_error_free(error);
        g_object_unref(service);
        return answered;
    }

    tl::expected<std::optional<ChannelKey>, std::string> lookup() override {
        const Bounded bounded(bound_);
        GError* error = nullptr;
        // The attribute names and values form a variadic list that must end with a null pointer.
        gchar* text = secret_password_lookup_sync(key_schema(), bounded.get(), &error, "application",
                                                  kApplication, "purpose", kPurpose, nullptr);
        if (error)
            return tl::make_unexpected(take_error(error, "lookup"));
        // Null without an error means that no such item exists, which callers can tell apart from
        // a failed lookup.
        if (text == nullptr)
            return std::nullopt;
        const auto bytes = kx_model::base64_decode(text);
        secret_password_free(text);
        // The size must match exactly, since the copy below fills a key of fixed size from
        // whatever was decoded. A damaged item is reported as an error rather than as absent, so
        // it is not mistaken for a first start.
        if (!bytes || bytes->size() != sizeof(ChannelKey))
            return tl::make_unexpected(std::string("the Secret Service holds a damaged push channel key"));
        ChannelKey key{};
        std::copy(bytes->begin(), bytes->end(), key.begin());
        return key;
    }

    tl::expected<void, std::string> store(const ChannelKey& key) override {
        const Bounded bounded(bound_);
        GError* error = nullptr;
        // The secret is stored as a text password, so the raw key bytes, which may include zeros,
        // are carried as base64.
        const std::string text =
            kx_model::base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        // Storing again with the same attributes replaces the item in the default collection
        // instead of adding a second one.
        const gboolean stored = secret_password_store_sync(
            key_schema(), SECRET_COLLECTION_DEFAULT, "Nuvor push channel key", text.c_str(), bounded.get(),
            &error, "application", kApplication, "purpose", kPurpose, nullptr);
        if (!stored || error)
            return tl::make_unexpected(take_error(error, "store"));
        return {};
    }

private:
    std::chrono::milliseconds bound_;
};

} // namespace

// The bound applies to each operation on the returned object separately, as every method starts
// its own watchdog.
std::unique_ptr<SecretServiceKeys> libsecret_keys(std::chrono::milliseconds bound) {
    return std::make_unique<LibsecretKeys>(bound);
}

} // namespace nuvor_desktop::push_channels
