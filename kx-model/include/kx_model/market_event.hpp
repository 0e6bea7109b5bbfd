#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kx_model/bar.hpp"
#include "kx_model/json.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "kx_model/variant_record.hpp"

namespace kx_model {

// What a live market feed yields: a changed forming bar, a closed bar, a quote tick, or the
// news that the stream was interrupted. Written as JSON whose member "type" names the variant.
struct InternalMarketEvent : VariantRecord<InternalMarketEvent> {
    struct StreamInterrupted {
        friend bool operator==(const StreamInterrupted&, const StreamInterrupted&) = default;
    };
    // The current state of a bar that is still forming.
    struct BarUpdated {
        SymbolId symbol;
        Timeframe timeframe;
        Bar bar;
        friend bool operator==(const BarUpdated&, const BarUpdated&) = default;
    };
    // A bar that is final.
    struct BarClosed {
        SymbolId symbol;
        Timeframe timeframe;
        Bar bar;
        friend bool operator==(const BarClosed&, const BarClosed&) = default;
    };
    struct QuoteSnap {
        SymbolId symbol;
        double last = 0.0;
        double change_pct = 0.0;
        double volume = 0.0;
        std::int64_t ts = 0; // ms since the Unix epoch
        friend bool operator==(const QuoteSnap&, const QuoteSnap&) = default;
    };

    using Variant = std::variant<StreamInterrupted, BarUpdated, BarClosed, QuoteSnap>;

    Variant value;

    InternalMarketEvent() = default;
    template <AlternativeOf<InternalMarketEvent> T>
    InternalMarketEvent(T&& v) : value(std::forward<T>(v)) {} // NOLINT(google-explicit-constructor)

    // The variant name written in "type": "StreamInterrupted", "BarUpdated", "BarClosed" or "QuoteSnap".
    std::string_view type() const noexcept;

    friend bool operator==(const InternalMarketEvent&, const InternalMarketEvent&) = default;
};

// JSON: an object whose first member "type" names the variant, followed by the variant's
// members: "symbol", "timeframe", "bar" for the bar events; "symbol", "last", "changePct",
// "volume", "ts" for a quote snap. Non-finite floats are written as null. Read back by the rules
// of tagged variants (kx_model/json_tagged.hpp).
template <>
struct json::Codec<InternalMarketEvent> : json::DeclaredCodec<InternalMarketEvent> {};
extern template struct json::DeclaredCodec<InternalMarketEvent>;

} // namespace kx_model
