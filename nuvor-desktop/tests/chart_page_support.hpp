/*
 * Decodes chart pages for the tests, independently of the code that writes them. The fixed header
 * is read field by field at byte offsets, and an indicator bundle is walked item by item into
 * snapshots. Values are compared by bit pattern where ordinary equality is too weak.
 */
#pragma once

// Readers of the KXP1 page and its KXC1 bundle for the chart page tests.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kx_math/indicators/snapshot.hpp"

namespace pagetest {

struct Header {
    std::uint32_t bars_length = 0;
    std::uint32_t indicator_length = 0;
    std::uint32_t flags = 0;
    std::int64_t before = 0;
    std::uint32_t meta_length = 0;
    std::uint32_t reason = 0;
};

// Copying avoids unaligned access. Bytes are not swapped, so the host must be little-endian, and
// the caller must ensure that the value lies inside the span.
template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t at) {
    T v{};
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

inline Header header(std::span<const std::uint8_t> page) {
    return {read_le<std::uint32_t>(page, 4),  read_le<std::uint32_t>(page, 8),
            read_le<std::uint32_t>(page, 12), read_le<std::int64_t>(page, 16),
            read_le<std::uint32_t>(page, 24), read_le<std::uint32_t>(page, 28)};
}

// The KXI1 items of a KXC1 bundle, decoded; a failed check fails the test.
inline std::vector<kx_math::IndicatorSnapshot> split_bundle(std::span<const std::uint8_t> bundle) {
    std::vector<kx_math::IndicatorSnapshot> out;
    if (bundle.empty())
        return out;
    EXPECT_EQ(std::string(bundle.begin(), bundle.begin() + 4), "KXC1");
    const auto count = read_le<std::uint32_t>(bundle, 4);
    std::size_t at = 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each item is preceded by its length in 8 bytes, and the first length sits at offset 8,
        // after the magic and the count.
        const auto length = static_cast<std::size_t>(read_le<std::uint64_t>(bundle, at));
        at += 8;
        auto item = kx_math::decode_indicator_snapshot(bundle.subspan(at, length));
        EXPECT_TRUE(item) << (item ? "" : item.error());
        // An item that fails to decode is left out, but its length is still stepped over so the
        // next one can be read.
        if (item)
            out.push_back(std::move(*item));
        at += length;
    }
    // Bytes left over after the last item count as an error.
    EXPECT_EQ(at, bundle.size());
    return out;
}

// Unlike ==, this tells -0.0 from 0.0 and accepts two NaNs with the same bits.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i]))
            return false;
    }
    return true;
}

} // namespace pagetest
