#include "kx_model/quote.hpp"

#include "kx_model/json_define.hpp"

#include <chrono>
#include <cmath>

namespace kx_model {

constexpr json::Member<QuoteBasis> quote_basis_members[] = {
    json::field<&QuoteBasis::price>("price"),
    json::field<&QuoteBasis::time>("time"),
};

constexpr json::Member<Volume24h> volume24h_members[] = {
    json::field<&Volume24h::base>("base"),
    json::field<&Volume24h::quote>("quote"),
    json::field<&Volume24h::contracts>("contracts"),
};

constexpr json::Member<QuoteFacts> quote_facts_members[] = {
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

constexpr json::Member<QuoteSnapshot> quote_snapshot_members[] = {
    json::field<&QuoteSnapshot::facts>("facts"),
    json::field<&QuoteSnapshot::symbol>("symbol"),
    json::field<&QuoteSnapshot::last>("last"),
    json::field<&QuoteSnapshot::change_pct>("changePct"),
    json::field<&QuoteSnapshot::volume>("volume"),
    json::field<&QuoteSnapshot::ts>("ts"),
    json::field<&QuoteSnapshot::received_at>("receivedAt"),
    json::field<&QuoteSnapshot::source>("source"),
};

constexpr json::RecordDesc<QuoteBasis> quote_basis_desc{"QuoteBasis", quote_basis_members};

constexpr json::RecordDesc<Volume24h> volume24h_desc{"Volume24h", volume24h_members};

constexpr json::RecordDesc<QuoteFacts> quote_facts_desc{"QuoteFacts", quote_facts_members};

constexpr json::RecordDesc<QuoteSnapshot> quote_snapshot_desc{"QuoteSnapshot", quote_snapshot_members};

template <>
struct json::Definition<QuoteBasis> : json::RecordCodec<QuoteBasis, quote_basis_desc> {};
template <>
struct json::Definition<Volume24h> : json::RecordCodec<Volume24h, volume24h_desc> {};
template <>
struct json::Definition<QuoteFacts> : json::RecordCodec<QuoteFacts, quote_facts_desc> {};
template <>
struct json::Definition<QuoteSnapshot> : json::RecordCodec<QuoteSnapshot, quote_snapshot_desc> {};
template struct json::DeclaredCodec<QuoteBasis>;
template struct json::DeclaredCodec<Volume24h>;
template struct json::DeclaredCodec<QuoteFacts>;
template struct json::DeclaredCodec<QuoteSnapshot>;

std::optional<QuoteBasis> QuoteBasis::make(std::optional<double> price, std::optional<std::int64_t> time) {
    if (!price || !std::isfinite(*price) || !(*price > 0.0)) {
        return std::nullopt;
    }
    return QuoteBasis{*price, time};
}

QuoteFacts QuoteFacts::crypto(std::optional<double> rolling_open,
                              std::optional<std::int64_t> rolling_open_time,
                              std::optional<double> utc_day_open, std::optional<std::int64_t> quote_time) {
    QuoteFacts f;
    f.session = SessionKind::Continuous;
    f.market_closed = false;
    f.rolling_base = QuoteBasis::make(rolling_open, rolling_open_time);
    if (utc_day_open && std::isfinite(*utc_day_open) && *utc_day_open > 0.0 && quote_time) {
        constexpr std::int64_t day = 86'400'000;
        const std::int64_t q = *quote_time;
        std::int64_t floored = (q / day) * day;
        // A time before the earliest representable UTC midnight has no day to start from:
        // such a quote gets no day base.
        const bool representable = q % day == 0 || q >= 0 || !__builtin_sub_overflow(floored, day, &floored);
        if (representable) {
            f.day_base = QuoteBasis{*utc_day_open, floored};
        }
    }
    return f;
}

std::int64_t QuoteSnapshot::received_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) {
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace kx_model
