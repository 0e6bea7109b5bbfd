#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace kx_storage {

// The one error type of the store. Each kind has one display message.
class StorageError {
public:
    enum class Kind {
        Sqlite,           // the database library failed
        Serialization,    // JSON could not be read or written
        InvalidInput,     // a caller gave a bad value
        RevisionConflict, // a stale drawing revision
        LockPoisoned,     // an earlier operation died holding the lock
    };

    static StorageError sqlite(std::string text) { return {Kind::Sqlite, std::move(text)}; }
    static StorageError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
    static StorageError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
    static StorageError revision_conflict(std::string text) {
        return {Kind::RevisionConflict, std::move(text)};
    }
    static StorageError lock_poisoned() { return {Kind::LockPoisoned, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The carried text (the library's message, the JSON error, the bad value); empty for LockPoisoned.
    const std::string& detail() const noexcept { return detail_; }
    // The display message.
    std::string message() const;

    friend bool operator==(const StorageError&, const StorageError&) = default;

private:
    StorageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

template <class T>
using StorageResult = tl::expected<T, StorageError>;

} // namespace kx_storage
