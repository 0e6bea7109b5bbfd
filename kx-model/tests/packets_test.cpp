#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "kx_model/packets.hpp"

namespace packets_test {

using kx_model::Bar;
using kx_model::PacketBytes;

namespace {

PacketBytes golden(const std::string& name) {
    std::ifstream in(std::string(NUVOR_TESTDATA_DIR) + "/packets/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return PacketBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T>
T read_le(const PacketBytes& bytes, std::size_t offset) {
    T value{};
    EXPECT_LE(offset + sizeof(T), bytes.size());
    std::memcpy(&value, bytes.data() + offset, sizeof(T)); // the test host is little-endian
    return value;
}

PacketBytes slice(const PacketBytes& bytes, std::size_t offset, std::size_t length) {
    return PacketBytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

const std::vector<Bar> kBars = {
    {-1, 1.0, 2.0, 0.5, 1.5, 10.0},
    {1'700'000'000'000, 100.25, 101.5, 99.75, 100.5, 12345.5},
    {1'700'000'060'000, 100.5, 100.5, 100.5, 100.5, std::numeric_limits<double>::quiet_NaN()},
};

constexpr std::string_view kMeta =
    R"({"extendedVolumeIncomplete":false,"reportedVolumes":[],"sessionBands":[],"supportsExtendedHours":false,)"
    R"("fromCache":true,"deltaPending":false,"cacheNotice":null,"providerId":"yahoo","supportsWebsocket":false})";

TEST(Packets, BarBlocksMatchGoldenFiles) {
    EXPECT_EQ(kx_model::encode_columnar_bars({}).value(), golden("bars_empty.bin"));
    EXPECT_EQ(kx_model::encode_columnar_bars(kBars).value(), golden("bars_columnar.bin"));
    EXPECT_EQ(kx_model::encode_bar_snapshot(kBars, 5).value(), golden("bars_snapshot_rev5.bin"));
    EXPECT_EQ(kx_model::encode_bar_snapshot(kBars, 1u << 30).value(), golden("bars_snapshot_rev2p30.bin"));
}

TEST(Packets, PagesAndBundlesMatchGoldenFiles) {
    const PacketBytes empty_bars = kx_model::encode_columnar_bars({}).value();
    EXPECT_EQ(kx_model::encode_chart_page_packet(empty_bars, {}, 1, 0, kx_model::kPageReasonHistoryStart, {})
                  .value(),
              golden("page_empty.bin"));

    EXPECT_EQ(kx_model::encode_indicator_page_bundle({}).value(), golden("bundle_empty.bin"));
    const std::vector<PacketBytes> items = {golden("indicator_sma.bin"), golden("indicator_ema.bin")};
    const PacketBytes bundle = kx_model::encode_indicator_page_bundle(items).value();
    EXPECT_EQ(bundle, golden("bundle_two.bin"));

    const auto bars = std::span<const Bar>(kBars).subspan(1);
    const PacketBytes page =
        kx_model::encode_chart_page_packet(kx_model::encode_columnar_bars(bars).value(), bundle,
                                           kx_model::kPageFlagPrefix, 1'700'000'120'000, 0, kMeta)
            .value();
    EXPECT_EQ(page, golden("page_prefix.bin"));
}

TEST(Packets, ColumnarLayout) {
    const PacketBytes block = kx_model::encode_columnar_bars(kBars).value();
    ASSERT_EQ(block.size(), 16u + 48u * 3u);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "KXB1");
    EXPECT_EQ(read_le<std::uint32_t>(block, 4), 1u);
    EXPECT_EQ(read_le<std::uint32_t>(block, 8), 3u);
    EXPECT_EQ(read_le<std::uint32_t>(block, 12), 1u);
    // Column c of bar i lies at 16 + 8 * (c * n + i).
    EXPECT_EQ(read_le<double>(block, 16), -1.0);
    EXPECT_EQ(read_le<double>(block, 24), 1'700'000'000'000.0);
    for (std::size_t i = 0; i < kBars.size(); ++i) {
        EXPECT_EQ(read_le<double>(block, 16 + 8 * (3 + i)), kBars[i].open);
        EXPECT_EQ(read_le<double>(block, 16 + 8 * (6 + i)), kBars[i].high);
        EXPECT_EQ(read_le<double>(block, 16 + 8 * (9 + i)), kBars[i].low);
        EXPECT_EQ(read_le<double>(block, 16 + 8 * (12 + i)), kBars[i].close);
    }
    EXPECT_EQ(read_le<double>(block, 16 + 8 * 15), 10.0);
    EXPECT_TRUE(std::isnan(read_le<double>(block, 16 + 8 * 17)));

    const PacketBytes none = kx_model::encode_columnar_bars({}).value();
    EXPECT_EQ(none.size(), 16u);
    EXPECT_EQ(read_le<std::uint32_t>(none, 8), 0u);
    EXPECT_EQ(read_le<std::uint32_t>(none, 12), 1u);
}

TEST(Packets, SnapshotFlagsCarryTheLow30BitsOfTheRevision) {
    struct Case {
        std::uint32_t revision;
        std::uint32_t flags;
    };
    for (const Case c : {Case{0, 3}, Case{5, 23}, Case{1'073'741'823, 0xFFFF'FFFFu}, Case{1u << 30, 3},
                         Case{(1u << 30) + 7, 31}, Case{0xFFFF'FFFFu, 0xFFFF'FFFFu}}) {
        const PacketBytes block = kx_model::encode_bar_snapshot(kBars, c.revision).value();
        const auto flags = read_le<std::uint32_t>(block, 12);
        EXPECT_EQ(flags, c.flags) << c.revision;
        // How the interface reads it back: bit 1 set, revision in bits 2 to 31.
        EXPECT_TRUE(flags & 2u);
        EXPECT_EQ(flags >> 2, c.revision & 0x3FFF'FFFFu);
        // Everything but the flags word equals the plain block.
        PacketBytes plain = kx_model::encode_columnar_bars(kBars).value();
        std::memcpy(plain.data() + 12, block.data() + 12, 4);
        EXPECT_EQ(plain, block);
    }
}

TEST(Packets, PageHeaderAndBlocks) {
    const PacketBytes empty_bars = kx_model::encode_columnar_bars({}).value();
    const PacketBytes page =
        kx_model::encode_chart_page_packet(empty_bars, {}, 1, 0, kx_model::kPageReasonNoOlderBars, {})
            .value();
    ASSERT_EQ(page.size(), 48u);
    EXPECT_EQ(read_le<std::uint32_t>(page, 4), 16u);
    EXPECT_EQ(read_le<std::uint32_t>(page, 8), 0u);
    EXPECT_EQ(read_le<std::uint32_t>(page, 12), 1u);
    EXPECT_EQ(read_le<std::int64_t>(page, 16), 0);
    EXPECT_EQ(read_le<std::uint32_t>(page, 24), 0u);
    EXPECT_EQ(read_le<std::uint32_t>(page, 28), 5u);
    EXPECT_EQ(slice(page, 32, 16), empty_bars);

    // Indicator block and meta without bars: the lengths still add up; values pass unchanged.
    const PacketBytes indicators = {9, 8, 7};
    const PacketBytes full =
        kx_model::encode_chart_page_packet(empty_bars, indicators, 0xDEAD'BEEFu, -42, 0xFFFF'FFFFu, "{}")
            .value();
    ASSERT_EQ(full.size(), 32u + 16u + 3u + 2u);
    EXPECT_EQ(read_le<std::uint32_t>(full, 4), 16u);
    EXPECT_EQ(read_le<std::uint32_t>(full, 8), 3u);
    EXPECT_EQ(read_le<std::uint32_t>(full, 12), 0xDEAD'BEEFu);
    EXPECT_EQ(read_le<std::int64_t>(full, 16), -42);
    EXPECT_EQ(read_le<std::uint32_t>(full, 24), 2u);
    EXPECT_EQ(read_le<std::uint32_t>(full, 28), 0xFFFF'FFFFu);
    EXPECT_EQ(slice(full, 48, 3), indicators);
    EXPECT_EQ(std::string(full.end() - 2, full.end()), "{}");
}

TEST(Packets, BundleLayout) {
    const PacketBytes item = {1, 2, 3, 4, 5};
    const std::vector<PacketBytes> one = {item};
    const PacketBytes bundle = kx_model::encode_indicator_page_bundle(one).value();
    ASSERT_EQ(bundle.size(), 16u + item.size());
    EXPECT_EQ(std::string(bundle.begin(), bundle.begin() + 4), "KXC1");
    EXPECT_EQ(read_le<std::uint32_t>(bundle, 4), 1u);
    EXPECT_EQ(read_le<std::uint64_t>(bundle, 8), item.size());
    EXPECT_EQ(slice(bundle, 16, item.size()), item);

    // Empty items are kept with length 0.
    const std::vector<PacketBytes> with_empty = {{}, item, {}};
    const PacketBytes b2 = kx_model::encode_indicator_page_bundle(with_empty).value();
    ASSERT_EQ(b2.size(), 8u + 3u * 8u + item.size());
    EXPECT_EQ(read_le<std::uint32_t>(b2, 4), 3u);
    EXPECT_EQ(read_le<std::uint64_t>(b2, 8), 0u);
    EXPECT_EQ(read_le<std::uint64_t>(b2, 16), item.size());
    EXPECT_EQ(read_le<std::uint64_t>(b2, 24 + item.size()), 0u);
}

TEST(Packets, LargeBlocksSpanManyChunksAndHugePages) {
    // 50 000 bars: 2.4 MB, past the huge-page threshold and many encoding chunks.
    std::vector<Bar> bars(50'000);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const auto x = static_cast<double>(i);
        bars[i] = {static_cast<std::int64_t>(i) * 60'000 - 30'000, x, x + 3, x - 2, x + 1, x * 10};
    }
    const PacketBytes block = kx_model::encode_columnar_bars(bars).value();
    const std::size_t n = bars.size();
    ASSERT_EQ(block.size(), 16 + 48 * n);
    for (const std::size_t i : {std::size_t{0}, std::size_t{1023}, std::size_t{1024}, n / 2, n - 1}) {
        EXPECT_EQ(read_le<double>(block, 16 + 8 * i), static_cast<double>(bars[i].time)) << i;
        EXPECT_EQ(read_le<double>(block, 16 + 8 * (n + i)), bars[i].open) << i;
        EXPECT_EQ(read_le<double>(block, 16 + 8 * (2 * n + i)), bars[i].high) << i;
        EXPECT_EQ(read_le<double>(block, 16 + 8 * (3 * n + i)), bars[i].low) << i;
        EXPECT_EQ(read_le<double>(block, 16 + 8 * (4 * n + i)), bars[i].close) << i;
        EXPECT_EQ(read_le<double>(block, 16 + 8 * (5 * n + i)), bars[i].volume) << i;
    }
    // Copies and moves of a large buffer keep their bytes.
    PacketBytes copy = block;
    const PacketBytes moved = std::move(copy);
    EXPECT_EQ(moved, block);
}

TEST(Packets, LengthsBeyond32BitsAreRefusedNotTruncated) {
    EXPECT_EQ(kx_model::packet_u32_field(0, "x").value(), 0u);
    EXPECT_EQ(kx_model::packet_u32_field(0xFFFF'FFFFu, "x").value(), 0xFFFF'FFFFu);
    const auto over = kx_model::packet_u32_field(std::size_t{1} << 32, "KXP1 bars length");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind(), kx_model::ModelError::Kind::PacketTooLarge);
    EXPECT_EQ(over.error().message(), "packet too large: KXP1 bars length 4294967296 exceeds 4294967295");
}

// A 4 GiB + 1 read-only region that is reserved but never touched, so a block of that length
// can be handed to the encoder without using the memory.
class HugeRegion {
public:
    static constexpr std::size_t kSize = (std::size_t{1} << 32) + 1;
    HugeRegion() {
        void* p = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
    }
    ~HugeRegion() {
        if (data_ != nullptr) {
            munmap(const_cast<std::uint8_t*>(data_), kSize);
        }
    }
    HugeRegion(const HugeRegion&) = delete;
    HugeRegion& operator=(const HugeRegion&) = delete;
    const std::uint8_t* data() const { return data_; }

private:
    const std::uint8_t* data_ = nullptr;
};

TEST(Packets, PageWithABlockBeyond32BitsIsRefused) {
    const HugeRegion huge;
    if (huge.data() == nullptr) {
        GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    }
    const std::span<const std::uint8_t> block(huge.data(), HugeRegion::kSize);
    const std::string_view meta(reinterpret_cast<const char*>(huge.data()), HugeRegion::kSize);
    const PacketBytes bars = kx_model::encode_columnar_bars({}).value();
    struct Case {
        std::span<const std::uint8_t> bars, indicators;
        std::string_view meta;
        const char* field;
    };
    for (const Case& c :
         {Case{block, {}, {}, "KXP1 bars length"}, Case{bars, block, {}, "KXP1 indicator length"},
          Case{bars, {}, meta, "KXP1 meta length"}}) {
        const auto page = kx_model::encode_chart_page_packet(c.bars, c.indicators, 1, 0, 0, c.meta);
        ASSERT_FALSE(page.has_value()) << c.field;
        EXPECT_EQ(page.error().message(),
                  fmt::format("packet too large: {} 4294967297 exceeds 4294967295", c.field));
    }
}

} // namespace

} // namespace packets_test
