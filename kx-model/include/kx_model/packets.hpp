#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "kx_model/bar.hpp"
#include "kx_model/model_error.hpp"

// Little-endian binary packets that carry bulk chart data to the interface:
//   KXB1  columnar bars: 16-byte header, then the time, open, high, low, close and volume
//         columns as f64, each a contiguous run over all bars;
//   KXP1  chart page: 32-byte header, a KXB1 block, an indicator block and a meta JSON text;
//   KXC1  indicator page bundle: a count and length-prefixed KXI1 snapshots.
// Every encoder builds its packet in one buffer of exactly the final size. Values are not
// checked: NaN and infinite prices pass through. A length or count that does not fit its
// 32-bit header field is refused with ModelError PacketTooLarge rather than truncated.
namespace kx_model {

namespace detail {
void* packet_allocate(std::size_t bytes);
void packet_deallocate(void* p, std::size_t bytes) noexcept;
} // namespace detail

// Allocator of packet buffers. Elements are default-initialised, so a buffer sized with
// `PacketBytes(n)` or `resize(n)` holds unspecified bytes until written (the encoders write
// every byte once). Buffers of 2 MiB and more are aligned to 2 MiB and offered to the kernel
// for transparent huge pages, which spares most page faults of a large fresh buffer.
template <typename T>
struct PacketAllocator {
    using value_type = T;

    PacketAllocator() noexcept = default;
    template <typename U>
    PacketAllocator(const PacketAllocator<U>&) noexcept {} // NOLINT(google-explicit-constructor)

    T* allocate(std::size_t n) { return static_cast<T*>(detail::packet_allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { detail::packet_deallocate(p, n * sizeof(T)); }

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    friend bool operator==(const PacketAllocator&, const PacketAllocator<U>&) noexcept {
        return true;
    }
};

using PacketBytes = std::vector<std::uint8_t, PacketAllocator<std::uint8_t>>;

inline constexpr std::size_t kColumnarHeaderBytes = 16;
inline constexpr std::size_t kChartPageHeaderBytes = 32;
inline constexpr std::size_t kBundleHeaderBytes = 8;

// KXP1 page flags.
inline constexpr std::uint32_t kPageFlagPrefix = 1;     // bars go in front of the chart's first bar
inline constexpr std::uint32_t kPageFlagCompressed = 2; // indicator block is zlib-compressed

// KXP1 reason codes, read by the interface only when a page holds no bars.
inline constexpr std::uint32_t kPageReasonOrdinary = 0;
inline constexpr std::uint32_t kPageReasonHistoryStart = 1;
inline constexpr std::uint32_t kPageReasonRetentionLimit = 2;
inline constexpr std::uint32_t kPageReasonChartFull = 3;
inline constexpr std::uint32_t kPageReasonNoSession = 4;
inline constexpr std::uint32_t kPageReasonNoOlderBars = 5;

// The check behind every 32-bit header field: the value, or PacketTooLarge naming `field`.
tl::expected<std::uint32_t, ModelError> packet_u32_field(std::size_t value, std::string_view field);

// KXB1 block with flags 1.
tl::expected<PacketBytes, ModelError> encode_columnar_bars(std::span<const Bar> bars);

// KXB1 block whose flags word carries the market revision: 3 + 4 * revision in 32-bit
// arithmetic, so only the low 30 bits of the revision survive.
tl::expected<PacketBytes, ModelError> encode_bar_snapshot(std::span<const Bar> bars, std::uint32_t revision);

// KXP1 page: the header, then the three blocks copied as they are.
tl::expected<PacketBytes, ModelError> encode_chart_page_packet(std::span<const std::uint8_t> bars_block,
                                                               std::span<const std::uint8_t> indicator_block,
                                                               std::uint32_t flags, std::int64_t before,
                                                               std::uint32_t reason, std::string_view meta);

// KXC1 bundle of KXI1 snapshots; an empty list gives an empty buffer.
tl::expected<PacketBytes, ModelError> encode_indicator_page_bundle(std::span<const PacketBytes> items);

} // namespace kx_model
