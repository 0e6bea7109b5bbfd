#pragma once

// The latest quote of a symbol, with its facts. Written as JSON only; never read.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "kx_model/json.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"

namespace kx_model {

enum class QuoteSource : std::uint8_t { Ticker = 0, Candle = 1, Cache = 2 };

inline constexpr std::pair<QuoteSource, std::string_view> quote_source_names[] = {
    {QuoteSource::Ticker, "ticker"}, {QuoteSource::Candle, "candle"}, {QuoteSource::Cache, "cache"}};

struct QuoteBasis {
    double price = 0.0;
    std::optional<std::int64_t> time;

    // A basis only for a present, finite price above 0.
    static std::optional<QuoteBasis> make(std::optional<double> price, std::optional<std::int64_t> time);

    friend bool operator==(const QuoteBasis&, const QuoteBasis&) = default;
};

struct Volume24h {
    std::optional<double> base;
    std::optional<double> quote;
    std::optional<double> contracts;

    friend bool operator==(const Volume24h&, const Volume24h&) = default;
};

struct QuoteFacts {
    std::string provider;
    std::optional<SessionKind> session;
    bool market_closed = false;
    std::optional<QuoteBasis> regular;
    std::optional<QuoteBasis> day_base;
    std::optional<QuoteBasis> extended_base;
    std::optional<QuoteBasis> rolling_base;
    std::optional<Volume24h> volume24h;
    std::optional<double> day_lots;
    std::optional<std::uint32_t> delay_minutes;
    std::optional<std::uint64_t> request_ms;
    std::optional<std::string> error;

    // The facts of a crypto quote: continuous session, rolling and UTC-day bases.
    static QuoteFacts crypto(std::optional<double> rolling_open,
                             std::optional<std::int64_t> rolling_open_time,
                             std::optional<double> utc_day_open, std::optional<std::int64_t> quote_time);

    friend bool operator==(const QuoteFacts&, const QuoteFacts&) = default;
};

struct QuoteSnapshot {
    QuoteFacts facts;
    SymbolId symbol;
    double last = 0.0;
    std::optional<double> change_pct;
    std::optional<double> volume;
    std::optional<std::int64_t> ts;
    std::int64_t received_at = 0;
    QuoteSource source = QuoteSource::Ticker;

    // The system clock in ms since the Unix epoch; 0 before the epoch.
    static std::int64_t received_now();

    friend bool operator==(const QuoteSnapshot&, const QuoteSnapshot&) = default;
};

// Per-symbol quote results collected into one: the first error in list order, or every
// snapshot in order.
template <class E>
tl::expected<std::vector<QuoteSnapshot>, E>
collect_quotes(std::vector<tl::expected<QuoteSnapshot, E>> results) {
    std::vector<QuoteSnapshot> out;
    out.reserve(results.size());
    for (auto& r : results) {
        if (!r) {
            return tl::unexpected<E>(std::move(r.error()));
        }
        out.push_back(std::move(*r));
    }
    return out;
}

template <>
struct json::Codec<QuoteSource> : json::EnumCodec<QuoteSource, quote_source_names> {};

template <>
struct json::Codec<QuoteBasis> : json::DeclaredCodec<QuoteBasis> {};
extern template struct json::DeclaredCodec<QuoteBasis>;

template <>
struct json::Codec<Volume24h> : json::DeclaredCodec<Volume24h> {};
extern template struct json::DeclaredCodec<Volume24h>;

template <>
struct json::Codec<QuoteFacts> : json::DeclaredCodec<QuoteFacts> {};
extern template struct json::DeclaredCodec<QuoteFacts>;

template <>
struct json::Codec<QuoteSnapshot> : json::DeclaredCodec<QuoteSnapshot> {};
extern template struct json::DeclaredCodec<QuoteSnapshot>;

} // namespace kx_model
