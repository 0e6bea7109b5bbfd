/*
 * Words storage errors for display and turns clock times into whole milliseconds since the Unix
 * epoch.
 */
#include "kx_storage/error.hpp"

#include "kx_storage/clock.hpp"

namespace kx_storage {

std::string StorageError::message() const {
    switch (kind_) {
    case Kind::Sqlite:
        return "sqlite error: " + detail_;
    case Kind::Serialization:
        return "serialization error: " + detail_;
    case Kind::InvalidInput:
        return "invalid storage input: " + detail_;
    case Kind::RevisionConflict:
        return "drawing revision conflict: " + detail_;
    // Has no detail to add, so it shares the fixed text after the switch.
    case Kind::LockPoisoned:
        break;
    }
    return "storage lock poisoned";
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point at) noexcept {
    const auto since = at.time_since_epoch();
    // Times before 1970 become 0, so stamps are never negative.
    if (since.count() < 0) {
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_ms() noexcept {
    return epoch_ms(std::chrono::system_clock::now());
}

std::int64_t now_utc_ms() noexcept {
    return epoch_ms(std::chrono::system_clock::now());
}

} // namespace kx_storage
