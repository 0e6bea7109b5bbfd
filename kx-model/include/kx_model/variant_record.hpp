#pragma once

// A record that holds one alternative of a std::variant in its member `value` (the model's
// event records), written as a tagged variant by its codec (kx_model/json_tagged.hpp):
//
//     struct Event : VariantRecord<Event> {
//         struct Moved { ... };
//         struct Cleared { ... };
//         using Variant = std::variant<Moved, Cleared>;
//         Variant value;
//
//         Event() = default;
//         template <AlternativeOf<Event> T>
//         Event(T&& v) : value(std::forward<T>(v)) {} // NOLINT(google-explicit-constructor)
//         friend bool operator==(const Event&, const Event&) = default;
//     };
//
// An alternative converts to the record implicitly; `is<T>()` and `get_if<T>()` ask which one it
// holds.

#include <type_traits>
#include <variant>

namespace kx_model {

// What converts to the record `Self`: anything its variant is made from, other than the record.
template <class T, class Self>
concept AlternativeOf =
    !std::is_same_v<std::remove_cvref_t<T>, Self> && std::is_constructible_v<typename Self::Variant, T&&>;

template <class Self>
class VariantRecord {
public:
    template <typename T>
    bool is() const noexcept {
        return std::holds_alternative<T>(self().value);
    }
    template <typename T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&self().value);
    }

    friend bool operator==(const VariantRecord&, const VariantRecord&) = default;

private:
    const Self& self() const noexcept { return static_cast<const Self&>(*this); }
};

} // namespace kx_model
