/*
 * Packs indicator columns into one byte buffer and reads such a buffer back. The layout is a
 * 24-byte header, the columns' metadata as a JSON array, padding to a multiple of 8, and then each
 * column's values as little-endian doubles, in the order of the metadata. The encoder checks that
 * all sizes fit before it allocates, and the decoder checks that the length matches the header
 * exactly before it reads metadata or values.
 */
#include "kx_math/indicators/snapshot.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "kx_model/json.hpp"

namespace kx_model::json {
// These JSON names are written by the encoder, while the decoder looks them up by its own
// literals, so a change here has to be made there too.
inline constexpr Member<kx_math::IndicatorSeriesColumnMeta> column_meta_members[] = {
    field<&kx_math::IndicatorSeriesColumnMeta::spec_hash>("specHash"),
    field<&kx_math::IndicatorSeriesColumnMeta::output_key>("outputKey"),
    field<&kx_math::IndicatorSeriesColumnMeta::value_ref>("valueRef"),
};
inline constexpr RecordDesc<kx_math::IndicatorSeriesColumnMeta> column_meta_desc{"IndicatorSeriesColumnMeta",
                                                                                 column_meta_members};
template <>
struct Codec<kx_math::IndicatorSeriesColumnMeta>
    : RecordCodec<kx_math::IndicatorSeriesColumnMeta, column_meta_desc> {};
} // namespace kx_model::json

namespace kx_math {

namespace {

// The largest count or length that the header's 32-bit fields can hold.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Four magic bytes and five 32-bit fields: version, bar count, column count, metadata length and
// market revision.
constexpr std::size_t kHeader = 24;
// Missing values are written with this one bit pattern, so equal inputs give equal bytes.
constexpr std::uint64_t kQuietNaNBits = 0x7FF8000000000000ULL;

static_assert(sizeof(double) == 8);

// 8·B·C with 32-bit B and C needs 67 bits.
__extension__ typedef unsigned __int128 U128;

// Shifting the bytes out one by one gives little-endian order on any host, and needs no alignment
// of the target.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    // Starts at the last byte, which is the highest, and shifts it up as the lower ones follow.
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

std::uint64_t padded(std::uint64_t n) {
    // Rounds up to a multiple of 8: 125 becomes 128, and 128 stays. The callers pass at most the
    // header plus a 32-bit length, so adding 7 cannot overflow.
    return (n + 7) & ~std::uint64_t{7};
}

// Writes `n` little-endian doubles. An empty column may have no storage at all.
void put_values(std::uint8_t* out, const double* values, std::size_t n) {
    // memcpy must not be given a null pointer, even for a length of 0.
    if (n == 0) {
        return;
    }
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, values, n * 8);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            put_u64(out + i * 8, std::bit_cast<std::uint64_t>(values[i]));
        }
    }
}

IndicatorError wire(std::string detail) {
    return IndicatorError::wire_error(std::move(detail));
}

} // namespace

// Columns need not match the bar count: a shorter one is filled up with NaN and a longer one is
// cut off. The metadata text is produced first, because its length decides where the values begin.
IndicatorResult<std::vector<std::uint8_t>>
encode_indicator_snapshot(std::uint64_t bar_count, std::span<const IndicatorSeriesColumn> columns,
                          std::uint32_t market_revision) {
    std::string meta;
    meta.reserve(128);
    kx_model::json::Writer w(meta);
    w.begin_array();
    for (const auto& c : columns) {
        kx_model::json::Codec<IndicatorSeriesColumnMeta>::write(w, c.meta);
    }
    w.end_array();

    if (bar_count > kU32Max) {
        return tl::make_unexpected(wire("bar count exceeds u32"));
    }
    if (columns.size() > kU32Max) {
        return tl::make_unexpected(wire("series count exceeds u32"));
    }
    if (meta.size() > kU32Max) {
        return tl::make_unexpected(wire("meta json exceeds u32"));
    }
    const std::uint64_t b = bar_count;
    const std::uint64_t c = columns.size();
    std::uint64_t payload = 0;
    // The product of two 32-bit counts fits 64 bits, but the factor of 8 can still overflow it, so
    // both steps are checked.
    if (__builtin_mul_overflow(b, c, &payload) ||
        __builtin_mul_overflow(payload, std::uint64_t{8}, &payload)) {
        return tl::make_unexpected(wire("series payload overflow"));
    }
    const std::uint64_t head = padded(kHeader + meta.size());
    std::uint64_t total = 0;
    if (__builtin_add_overflow(head, payload, &total) || total > std::numeric_limits<std::size_t>::max()) {
        return tl::make_unexpected(wire("total size overflow"));
    }

    // The vector starts zeroed, so the padding after the metadata needs no writing of its own.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(total));
    std::memcpy(out.data(), "KXI1", 4);
    put_u32(out.data() + 4, 1);
    put_u32(out.data() + 8, static_cast<std::uint32_t>(b));
    put_u32(out.data() + 12, static_cast<std::uint32_t>(c));
    put_u32(out.data() + 16, static_cast<std::uint32_t>(meta.size()));
    put_u32(out.data() + 20, market_revision);
    std::memcpy(out.data() + kHeader, meta.data(), meta.size());
    std::uint8_t* col = out.data() + head;
    for (const auto& column : columns) {
        const std::size_t n = std::min<std::size_t>(column.values.size(), static_cast<std::size_t>(b));
        put_values(col, column.values.data(), n);
        for (std::size_t j = n; j < b; ++j) {
            put_u64(col + j * 8, kQuietNaNBits);
        }
        // Advances by a full column whatever the number of values copied, so every column starts
        // where the decoder looks for it.
        col += b * 8;
    }
    return out;
}

// Returns a snapshot with its own copies of the data, or a message naming the first check that
// failed. The checks run in an order that lets each one rely on those before it.
tl::expected<IndicatorSnapshot, std::string> decode_indicator_snapshot(std::span<const std::uint8_t> bytes) {
    const std::size_t len = bytes.size();
    // Has to come first, as the magic and all header fields are read without further length
    // checks.
    if (len < kHeader) {
        return tl::make_unexpected(fmt::format("KXI1 payload too short: {} bytes", len));
    }
    if (std::memcmp(bytes.data(), "KXI1", 4) != 0) {
        return tl::make_unexpected(std::string("Invalid KXI1 magic header"));
    }
    const std::uint32_t version = get_u32(bytes.data() + 4);
    if (version != 1) {
        return tl::make_unexpected(fmt::format("Unsupported KXI1 version: {}", version));
    }
    // The fields are widened to 64 bits so that adding the header size to the metadata length
    // cannot wrap.
    const std::uint64_t b = get_u32(bytes.data() + 8);
    const std::uint64_t c = get_u32(bytes.data() + 12);
    const std::uint64_t m = get_u32(bytes.data() + 16);
    if (kHeader + m > len) {
        return tl::make_unexpected(
            fmt::format("KXI1 metadata exceeds payload length: {} > {}", kHeader + m, len));
    }
    const std::uint64_t head = padded(kHeader + m);
    // 8·B·C fits 67 bits: compare without overflow.
    const U128 expected = static_cast<U128>(head) + static_cast<U128>(b) * c * 8;
    // Both missing and surplus bytes are refused. After this, the value reads below stay inside
    // the buffer, and the memory reserved for values is bounded by the input's length.
    if (expected != len) {
        std::string digits;
        U128 e = expected;
        do {
            // Digits come off the low end and go in at the front: 120 is built as "0", "20",
            // "120".
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(e % 10)));
            e /= 10;
        } while (e != 0);
        return tl::make_unexpected(fmt::format("KXI1 length mismatch: got {}, expected {}", len, digits));
    }
    // The length is the unpadded one, so the parser does not see the padding bytes.
    const std::string_view meta_text(reinterpret_cast<const char*>(bytes.data() + kHeader), m);
    auto meta = kx_model::json::parse(meta_text);
    // Text that does not parse is reported in the same way as JSON that is not an array.
    if (!meta || !meta->is_array()) {
        return tl::make_unexpected(
            fmt::format("KXI1 metadata count mismatch: expected {}, got non-array", c));
    }
    const auto& entries = meta->as_array();
    // The number of entries has to equal the header's column count, since the loop below takes one
    // block of values for each entry.
    if (entries.size() != c) {
        return tl::make_unexpected(
            fmt::format("KXI1 metadata count mismatch: expected {}, got {}", c, entries.size()));
    }
    IndicatorSnapshot snap;
    snap.bar_count = static_cast<std::uint32_t>(b);
    snap.market_revision = get_u32(bytes.data() + 20);
    snap.columns.reserve(entries.size());
    const std::uint8_t* col = bytes.data() + head;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const auto* spec_hash = e.find("specHash");
        const auto* output_key = e.find("outputKey");
        const auto* value_ref = e.find("valueRef");
        // All three fields must be present and be strings; one bad entry fails the whole decode.
        if (!e.is_object() || spec_hash == nullptr || !spec_hash->is_string() || output_key == nullptr ||
            !output_key->is_string() || value_ref == nullptr || !value_ref->is_string()) {
            return tl::make_unexpected(fmt::format("KXI1 metadata entry {} is malformed", i));
        }
        IndicatorSeriesColumn column{
            {spec_hash->as_string(), output_key->as_string(), value_ref->as_string()}, {}};
        column.values.resize(static_cast<std::size_t>(b));
        for (std::size_t j = 0; j < b; ++j) {
            // The bits are carried over unchanged, so NaN values come back as they were written.
            column.values[j] = std::bit_cast<double>(get_u64(col + j * 8));
        }
        col += b * 8;
        snap.columns.push_back(std::move(column));
    }
    return snap;
}

} // namespace kx_math
