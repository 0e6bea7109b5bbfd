#pragma once

// The KXP1 chart page that answers an older-history request: its bars block, an optional
// KXC1 bundle of KXI1 indicator columns (zlib-compressed when the interface accepts it and
// that makes it smaller), the session's fetch metadata and a reason code for empty pages.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kx_math/indicators/snapshot.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/packets.hpp"
#include "nuvor_desktop/chart/load_error.hpp"

namespace nuvor_desktop::chart_page {

// Indicator blocks up to this size are sent as they are.
inline constexpr std::size_t kCompressAbove = 8192;

// What merging an older page into a session gives the reply.
struct Page {
    // Prefix mode: the bars put in front of the session's bars; otherwise all of them.
    std::vector<kx_model::Bar> bars;
    // A KXC1 bundle, or empty.
    kx_model::PacketBytes indicators;
    std::uint32_t market_revision = 0;
    std::uint32_t flags = 0; // kPageFlagPrefix in prefix mode
};

// A page without bars: with the page flag a KXP1 page (flags 1, before 0, the reason, no
// meta) around an empty KXB1 block; without it the empty KXB1 block alone.
kx_model::PacketBytes empty(bool page_flag, std::uint32_t reason);

// A KXP1 page; the meta, when given, as compact JSON.
tl::expected<kx_model::PacketBytes, std::string>
packet(std::span<const std::uint8_t> bars_block, std::span<const std::uint8_t> indicator_block,
       std::uint32_t flags, std::int64_t before, std::uint32_t reason, const chart::BarFetchMeta* meta);

// The KXC1 bundle of the new columns after `prepended` bars went in front of a series of
// `bar_count` bars. Outside prefix mode every column is sent whole. In prefix mode a column
// that replaces an old one of the same names and length is cut after the last value that
// differs bit for bit from the old value of the same bar; a column without such an old one
// is sent whole. Empty when there are no new columns.
tl::expected<kx_model::PacketBytes, std::string>
indicator_patch(std::span<const kx_math::IndicatorSeriesColumn> old_columns,
                std::span<const kx_math::IndicatorSeriesColumn> new_columns, std::size_t prepended,
                std::size_t bar_count, bool prefix, std::uint32_t market_revision);

// The bytes as one zlib-format stream at the fastest level.
tl::expected<kx_model::PacketBytes, std::string> compress(std::span<const std::uint8_t> bytes);

} // namespace nuvor_desktop::chart_page
