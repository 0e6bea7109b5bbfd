#include "kx_model/packets.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <fmt/format.h>

namespace kx_model {

namespace {

static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

template <typename T>
void put_le(std::uint8_t* out, T value) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        std::uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            out[i] = bytes[sizeof(T) - 1 - i];
        }
    } else {
        std::memcpy(out, &value, sizeof(T));
    }
}

tl::expected<PacketBytes, ModelError> encode_bars(std::span<const Bar> bars, std::uint32_t flags) {
    const auto count = packet_u32_field(bars.size(), "KXB1 bar count");
    if (!count) {
        return tl::unexpected(count.error());
    }
    // The buffer size itself cannot overflow: a span of Bar already spans 48 bytes per bar.
    PacketBytes out(kColumnarHeaderBytes + 48 * bars.size());
    std::uint8_t* p = out.data();
    std::memcpy(p, "KXB1", 4);
    put_le<std::uint32_t>(p + 4, 1);
    put_le<std::uint32_t>(p + 8, *count);
    put_le<std::uint32_t>(p + 12, flags);
    p += kColumnarHeaderBytes;
    // Bars go out in chunks that stay in the cache, column by column, so every bar is read
    // from memory once and every column is written in long sequential runs.
    constexpr std::size_t kChunk = 1024;
    const std::size_t n = bars.size();
    for (std::size_t begin = 0; begin < n; begin += kChunk) {
        const std::size_t end = std::min(n, begin + kChunk);
        std::uint8_t* col = p;
        const auto column = [&](auto get) {
            for (std::size_t i = begin; i < end; ++i) {
                put_le<double>(col + 8 * i, get(bars[i]));
            }
            col += 8 * n;
        };
        column([](const Bar& b) { return static_cast<double>(b.time); });
        column([](const Bar& b) { return b.open; });
        column([](const Bar& b) { return b.high; });
        column([](const Bar& b) { return b.low; });
        column([](const Bar& b) { return b.close; });
        column([](const Bar& b) { return b.volume; });
    }
    return out;
}

} // namespace

namespace detail {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t round_to_huge(std::size_t bytes) {
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}
} // namespace

void* packet_allocate(std::size_t bytes) {
    if (bytes < kHugePage) {
        return ::operator new(bytes);
    }
    if (bytes > std::numeric_limits<std::size_t>::max() - kHugePage) {
        throw std::bad_alloc();
    }
    const std::size_t size = round_to_huge(bytes);
    void* p = std::aligned_alloc(kHugePage, size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
#if defined(MADV_HUGEPAGE)
    // Advice only: without huge pages the buffer works the same, just with more faults.
    (void)::madvise(p, size, MADV_HUGEPAGE);
#endif
    return p;
}

void packet_deallocate(void* p, std::size_t bytes) noexcept {
    if (bytes < kHugePage) {
        ::operator delete(p);
    } else {
        std::free(p);
    }
}

} // namespace detail

tl::expected<std::uint32_t, ModelError> packet_u32_field(std::size_t value, std::string_view field) {
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return tl::unexpected(ModelError::packet_too_large(
            fmt::format("{} {} exceeds {}", field, value, std::numeric_limits<std::uint32_t>::max())));
    }
    return static_cast<std::uint32_t>(value);
}

tl::expected<PacketBytes, ModelError> encode_columnar_bars(std::span<const Bar> bars) {
    return encode_bars(bars, 1);
}

tl::expected<PacketBytes, ModelError> encode_bar_snapshot(std::span<const Bar> bars, std::uint32_t revision) {
    // Unsigned arithmetic wraps: the revision keeps its low 30 bits.
    return encode_bars(bars, 3u + 4u * revision);
}

tl::expected<PacketBytes, ModelError> encode_chart_page_packet(std::span<const std::uint8_t> bars_block,
                                                               std::span<const std::uint8_t> indicator_block,
                                                               std::uint32_t flags, std::int64_t before,
                                                               std::uint32_t reason, std::string_view meta) {
    const auto b = packet_u32_field(bars_block.size(), "KXP1 bars length");
    const auto i = packet_u32_field(indicator_block.size(), "KXP1 indicator length");
    const auto m = packet_u32_field(meta.size(), "KXP1 meta length");
    for (const auto* field : {&b, &i, &m}) {
        if (!*field) {
            return tl::unexpected(field->error());
        }
    }
    PacketBytes out(kChartPageHeaderBytes + bars_block.size() + indicator_block.size() + meta.size());
    std::uint8_t* p = out.data();
    std::memcpy(p, "KXP1", 4);
    put_le<std::uint32_t>(p + 4, *b);
    put_le<std::uint32_t>(p + 8, *i);
    put_le<std::uint32_t>(p + 12, flags);
    put_le<std::int64_t>(p + 16, before);
    put_le<std::uint32_t>(p + 24, *m);
    put_le<std::uint32_t>(p + 28, reason);
    p += kChartPageHeaderBytes;
    if (!bars_block.empty()) {
        std::memcpy(p, bars_block.data(), bars_block.size());
        p += bars_block.size();
    }
    if (!indicator_block.empty()) {
        std::memcpy(p, indicator_block.data(), indicator_block.size());
        p += indicator_block.size();
    }
    if (!meta.empty()) {
        std::memcpy(p, meta.data(), meta.size());
    }
    return out;
}

tl::expected<PacketBytes, ModelError> encode_indicator_page_bundle(std::span<const PacketBytes> items) {
    if (items.empty()) {
        return PacketBytes{};
    }
    const auto count = packet_u32_field(items.size(), "KXC1 item count");
    if (!count) {
        return tl::unexpected(count.error());
    }
    std::size_t total = kBundleHeaderBytes;
    for (const auto& item : items) {
        total += 8 + item.size();
    }
    PacketBytes out(total);
    std::uint8_t* p = out.data();
    std::memcpy(p, "KXC1", 4);
    put_le<std::uint32_t>(p + 4, *count);
    p += kBundleHeaderBytes;
    for (const auto& item : items) {
        put_le<std::uint64_t>(p, item.size());
        p += 8;
        if (!item.empty()) {
            std::memcpy(p, item.data(), item.size());
            p += item.size();
        }
    }
    return out;
}

} // namespace kx_model
