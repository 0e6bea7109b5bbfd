/*
 * Upper-cases ASCII letters in a copy; every other byte, UTF-8 sequences included, stays
 * unchanged.
 */
#include "text.hpp"

namespace kx_adapters::yahoo {

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

} // namespace kx_adapters::yahoo
