/*
 * Builds the byte packets of chart pages: an empty page, a full page, a patch of indicator values
 * and the zlib form of a block. When older bars are put in front, indicator_patch sends for a
 * column just the leading values that are new or changed, and falls back to the full bar count
 * when it has no matching old column to compare with.
 */
#include "nuvor_desktop/chart/page.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <zlib.h>

namespace nuvor_desktop::chart_page {

using kx_model::PacketBytes;

kx_model::PacketBytes empty(bool page_flag, std::uint32_t reason) {
    // Neither encoding can fail: no bars, no indicator block, no meta.
    auto bars = kx_model::encode_columnar_bars({});
    // Without the page flag the caller gets the bare bars block, and reason is not used.
    if (!page_flag)
        return std::move(*bars);
    return std::move(
        *kx_model::encode_chart_page_packet(*bars, {}, kx_model::kPageFlagPrefix, 0, reason, {}));
}

tl::expected<PacketBytes, std::string> packet(std::span<const std::uint8_t> bars_block,
                                              std::span<const std::uint8_t> indicator_block,
                                              std::uint32_t flags, std::int64_t before, std::uint32_t reason,
                                              const chart::BarFetchMeta* meta) {
    const std::string json = meta ? meta->to_json() : std::string();
    auto bytes = kx_model::encode_chart_page_packet(bars_block, indicator_block, flags, before, reason, json);
    if (!bytes)
        return tl::make_unexpected(bytes.error().message());
    return std::move(*bytes);
}

namespace {

// The number of leading values of `column` a prefix patch must carry: the prepended ones,
// then up to the last old value that changed.
std::size_t patch_count(const kx_math::IndicatorSeriesColumn& column,
                        const kx_math::IndicatorSeriesColumn* old, std::size_t prepended,
                        std::size_t bar_count, bool prefix) {
    if (!prefix || !old)
        return bar_count;
    const auto& now = column.values;
    const auto& was = old->values;
    // The number of old values that have a counterpart behind the prepended ones. The size test
    // keeps the unsigned subtraction from wrapping.
    const std::size_t k = now.size() > prepended ? std::min(was.size(), now.size() - prepended) : 0;
    // Goes from the newest value back, so the first difference found is the last change. With 3
    // prepended, old values 5, 6, 7 and new ones 5, 9, 7, it stops at i = 2 and returns 5.
    for (std::size_t i = k; i >= 1; --i) {
        // Compares bits because NaN is unequal to itself: as doubles, unchanged gaps would count
        // as changes.
        if (std::bit_cast<std::uint64_t>(was[i - 1]) != std::bit_cast<std::uint64_t>(now[prepended + i - 1]))
            return prepended + i;
    }
    return prepended;
}

} // namespace

tl::expected<PacketBytes, std::string>
indicator_patch(std::span<const kx_math::IndicatorSeriesColumn> old_columns,
                std::span<const kx_math::IndicatorSeriesColumn> new_columns, std::size_t prepended,
                std::size_t bar_count, bool prefix, std::uint32_t market_revision) {
    if (new_columns.empty())
        return PacketBytes{};
    std::vector<PacketBytes> items;
    items.reserve(new_columns.size());
    for (const auto& column : new_columns) {
        // An old column serves only if its length fits: 100 old values and 20 prepended ones must
        // make 120 bars.
        const auto old = std::find_if(old_columns.begin(), old_columns.end(), [&](const auto& o) {
            return o.meta == column.meta && o.values.size() + prepended == bar_count;
        });
        const std::size_t count =
            patch_count(column, old == old_columns.end() ? nullptr : &*old, prepended, bar_count, prefix);
        // One block per column, since the counts can differ between columns.
        auto block = kx_math::encode_indicator_snapshot(count, std::span(&column, 1), market_revision);
        if (!block)
            return tl::make_unexpected(block.error().message());
        items.emplace_back(block->begin(), block->end());
    }
    auto bundle = kx_model::encode_indicator_page_bundle(items);
    if (!bundle)
        return tl::make_unexpected(bundle.error().message());
    return std::move(*bundle);
}

tl::expected<PacketBytes, std::string> compress(std::span<const std::uint8_t> bytes) {
    // zlib counts its input in uInt, so a larger size would be cut off in the cast below.
    if (bytes.size() > std::numeric_limits<uInt>::max())
        return tl::make_unexpected(std::string("zlib: block too large"));
    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK)
        return tl::make_unexpected(std::string("zlib: ") + (z.msg ? z.msg : "deflateInit failed"));
    // deflateBound gives the worst-case size, so that the single Z_FINISH call below has room to
    // complete. It needs the initialized stream.
    PacketBytes out(deflateBound(&z, static_cast<uLong>(bytes.size())));
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // The total and the message are read before deflateEnd releases the stream's state.
    const std::size_t written = z.total_out;
    const std::string message = z.msg ? z.msg : "deflate did not finish";
    deflateEnd(&z);
    // With Z_FINISH, only Z_STREAM_END says that the whole input was written out.
    if (rc != Z_STREAM_END)
        return tl::make_unexpected("zlib: " + message);
    out.resize(written);
    return out;
}

} // namespace nuvor_desktop::chart_page
