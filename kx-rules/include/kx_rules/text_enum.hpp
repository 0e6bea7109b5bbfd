#pragma once

// Enumerations of the plan records, read from their text only (an enumeration given as an
// object is refused: nothing writes that form) and written as their text.

#include <cstddef>
#include <string_view>

#include "kx_model/json.hpp"

namespace kx_rules {

template <class E, const auto& Names>
struct TextEnumCodec : kx_model::json::EnumCodec<E, Names> {
    using Base = kx_model::json::EnumCodec<E, Names>;

    template <class Src>
    static void read(Src& s, E& out) {
        const std::string_view text = s.read_str("a string");
        for (std::size_t i = 0; i < Base::count; ++i) {
            if (Base::names[i] == text) {
                out = Names[i].first;
                return;
            }
        }
        s.fail_here(kx_model::json::detail::unknown_variant_message(text, Base::names));
    }
};

} // namespace kx_rules
