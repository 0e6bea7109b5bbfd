#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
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

using PacketBytes = std::vector<std::uint8_t>;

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
