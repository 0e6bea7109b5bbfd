#pragma once
// The Yahoo streamer's pricing messages: the text frame's bytes, the protobuf message read
// from them, and the quote snapshot made of one message.

#include "kx_model/quote.hpp"
#include "kx_model/symbol.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kx_adapters::yahoo {

// One decoded pricing message.
struct YahooPricingTick {
    std::string id; // trimmed, ASCII upper-cased; never empty
    double price = 0.0;
    std::int64_t time = 0; // UTC ms
    std::optional<double> change_percent;
    std::optional<double> change;
    std::optional<double> day_volume;
    std::optional<std::uint32_t> market_hours;

    // The snapshot reported for `symbol`; none unless the price is finite and above 0.
    // `received_at` is the wall clock in ms when the frame was taken.
    std::optional<kx_model::QuoteSnapshot> to_quote_snapshot(const kx_model::SymbolId& symbol,
                                                             std::int64_t received_at) const;
};

// The bytes a text frame carries: its whole text is Base64 (either alphabet, blanks and "="
// skipped). Kept as one step so that another framing can replace it.
std::optional<std::string> yahoo_frame_bytes(std::string_view text);

// A protobuf base-128 varint at `pos`, which moves past the bytes read.
std::optional<std::uint64_t> read_varint(std::string_view buf, std::size_t& pos);
// A little-endian IEEE-754 single at `pos`, widened through its shortest decimal text (0.1f
// reads as 0.1); `pos` moves by 4 on success only.
std::optional<double> read_f32_le(std::string_view buf, std::size_t& pos);

// One pricing message; none for an invalid or incomplete one. A missing or small time is
// taken as `now_ms`.
std::optional<YahooPricingTick> decode_yahoo_pricing_bytes(std::string_view buf, std::int64_t now_ms);

} // namespace kx_adapters::yahoo
