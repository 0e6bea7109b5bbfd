#include "kx_model/base64.hpp"

#include <array>
#include <cstdint>

namespace kx_model {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The decoder's view of every byte: its value (both alphabets), kSkip for blanks, line breaks and
// "=", kBad for anything else.
constexpr std::uint8_t kSkip = 64;
constexpr std::uint8_t kBad = 65;
constexpr auto kDecode = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kBad);
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    table['-'] = 62;
    table['_'] = 63;
    for (const char c : {'\t', '\n', '\r', ' ', '='})
        table[static_cast<unsigned char>(c)] = kSkip;
    return table;
}();

} // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    if (!base64_decode_into(text, out))
        return std::nullopt;
    return out;
}

bool base64_decode_into(std::string_view text, std::string& out) {
    out.resize(text.size() / 4 * 3 + 3);
    std::size_t n = 0;
    std::uint32_t acc = 0;
    int held = 0; // characters in `acc`
    for (const char ch : text) {
        const std::uint8_t v = kDecode[static_cast<unsigned char>(ch)];
        if (v >= kSkip) {
            if (v == kSkip)
                continue;
            return false;
        }
        acc = (acc << 6) | v;
        if (++held == 4) {
            out[n] = static_cast<char>(acc >> 16);
            out[n + 1] = static_cast<char>(acc >> 8);
            out[n + 2] = static_cast<char>(acc);
            n += 3;
            acc = 0;
            held = 0;
        }
    }
    // A trailing group of 2 or 3 characters gives 1 or 2 bytes; a lone character gives none.
    if (held == 2) {
        out[n++] = static_cast<char>(acc >> 4);
    } else if (held == 3) {
        out[n] = static_cast<char>(acc >> 10);
        out[n + 1] = static_cast<char>(acc >> 2);
        n += 2;
    }
    out.resize(n);
    return true;
}

} // namespace kx_model
