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

inline constexpr json::Member<QuoteBasis> quote_basis_members[] = {
    json::field<&QuoteBasis::price>("price"),
    json::field<&QuoteBasis::time>("time"),
};
inline constexpr json::RecordDesc<QuoteBasis> quote_basis_desc{"QuoteBasis", quote_basis_members};
template <>
struct json::Codec<QuoteBasis> : json::RecordCodec<QuoteBasis, quote_basis_desc> {};

inline constexpr json::Member<Volume24h> volume24h_members[] = {
    json::field<&Volume24h::base>("base"),
    json::field<&Volume24h::quote>("quote"),
    json::field<&Volume24h::contracts>("contracts"),
};
inline constexpr json::RecordDesc<Volume24h> volume24h_desc{"Volume24h", volume24h_members};
template <>
struct json::Codec<Volume24h> : json::RecordCodec<Volume24h, volume24h_desc> {};

inline constexpr json::Member<QuoteFacts> quote_facts_members[] = {
    json::field<&QuoteFacts::provider>("provider"),
    json::field<&QuoteFacts::session>("session"),
    json::field<&QuoteFacts::market_closed>("marketClosed"),
    json::field<&QuoteFacts::regular>("regular"),
    json::field<&QuoteFacts::day_base>("dayBase"),
    json::field<&QuoteFacts::extended_base>("extendedBase"),
    json::field<&QuoteFacts::rolling_base>("rollingBase"),
    json::field<&QuoteFacts::volume24h>("volume24h"),
    json::field<&QuoteFacts::day_lots>("dayLots"),
    json::field<&QuoteFacts::delay_minutes>("delayMinutes"),
    json::field<&QuoteFacts::request_ms>("requestMs"),
    json::field<&QuoteFacts::error>("error"),
};
inline constexpr json::RecordDesc<QuoteFacts> quote_facts_desc{"QuoteFacts", quote_facts_members};
template <>
struct json::Codec<QuoteFacts> : json::RecordCodec<QuoteFacts, quote_facts_desc> {};

inline constexpr json::Member<QuoteSnapshot> quote_snapshot_members[] = {
    json::field<&QuoteSnapshot::facts>("facts"),
    json::field<&QuoteSnapshot::symbol>("symbol"),
    json::field<&QuoteSnapshot::last>("last"),
    json::field<&QuoteSnapshot::change_pct>("changePct"),
    json::field<&QuoteSnapshot::volume>("volume"),
    json::field<&QuoteSnapshot::ts>("ts"),
    json::field<&QuoteSnapshot::received_at>("receivedAt"),
    json::field<&QuoteSnapshot::source>("source"),
};
inline constexpr json::RecordDesc<QuoteSnapshot> quote_snapshot_desc{"QuoteSnapshot", quote_snapshot_members};
template <>
struct json::Codec<QuoteSnapshot> : json::RecordCodec<QuoteSnapshot, quote_snapshot_desc> {};

} // namespace kx_model
