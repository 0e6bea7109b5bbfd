#pragma once

// KXI1: indicator output columns over one run of bars, one little-endian binary64 per bar
// per column after a JSON header naming each column. Layout:
//
//   0   "KXI1"
//   4   u32 version (1)
//   8   u32 bar count B
//   12  u32 column count C
//   16  u32 meta length M
//   20  u32 market revision
//   24  meta: compact JSON array of {"specHash","outputKey","valueRef"}, one per column
//   ..  zero padding up to H, the next multiple of 8
//   H   column i at H + 8·B·i: B values, value j for bar j
//
// Columns start 8-byte aligned so that a reader can view them in place.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kx_math/indicators/spec.hpp"

namespace kx_math {

struct IndicatorSeriesColumnMeta {
    std::string spec_hash;
    std::string output_key;
    std::string value_ref; // "indicator:{specHash}:{outputKey}"
    friend bool operator==(const IndicatorSeriesColumnMeta&, const IndicatorSeriesColumnMeta&) = default;
};

struct IndicatorSeriesColumn {
    IndicatorSeriesColumnMeta meta;
    std::vector<double> values; // one per bar, oldest first; NaN where there is no value
};

// The packet for `bar_count` bars. A column shorter than the bar count is padded with quiet
// NaN, a longer one cut. Fails only with WireError when a count or the meta does not fit
// its 32-bit field.
IndicatorResult<std::vector<std::uint8_t>>
encode_indicator_snapshot(std::uint64_t bar_count, std::span<const IndicatorSeriesColumn> columns,
                          std::uint32_t market_revision);

struct IndicatorSnapshot {
    std::uint32_t bar_count = 0;
    std::uint32_t market_revision = 0;
    std::vector<IndicatorSeriesColumn> columns;
};

// Reads a packet with the checks every reader makes; the error is the reader's message.
tl::expected<IndicatorSnapshot, std::string> decode_indicator_snapshot(std::span<const std::uint8_t> bytes);

} // namespace kx_math
