/*
 * Fetches the latest quotes for a list of symbols in batches and turns the reply rows into quote
 * snapshots. fetch_quote_list joins the secids of a batch into one request, decodes the body
 * through the side's own decoder and matches rows to symbols by market and code. Both decoders end
 * in the same QuoteRow, so the later steps depend on the market only through QuoteListSide. Rows
 * without a usable price or a known symbol are dropped, while a failed request or decode ends the
 * whole call.
 */
#include "kx_adapters/eastmoney/quote_list.hpp"

#include "kx_adapters/eastmoney/records.hpp"
#include "kx_adapters/url.hpp"

#include "kx_math/session.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

namespace kx_adapters::eastmoney {

using kx_datahub::HubResult;
using kx_model::QuoteSnapshot;
using kx_model::json::Value;
namespace rt = kx_datahub::rt;

namespace {

constexpr std::string_view kQuotePath =
    "/api/qt/ulist.np/get?fltt=2&secids={}&fields=f12,f14,f2,f3,f5,f13,f124,f18";

std::optional<double> finite_number(const Value& v) {
    if (!v.is_number())
        return std::nullopt;
    const double d = v.as_number();
    return std::isfinite(d) ? std::optional(d) : std::nullopt;
}

// Whole seconds from 1 up, as milliseconds that fit 64 bits.
std::optional<std::int64_t> quote_time(const Value& v) {
    if (!v.is_integer())
        return std::nullopt;
    std::int64_t seconds = 0;
    if (v.type() == Value::Type::UInt) {
        // The unsigned value is checked before the cast, which could otherwise turn a huge time
        // into a negative one.
        if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        seconds = static_cast<std::int64_t>(v.as_uint());
    } else {
        seconds = v.as_int();
    }
    std::int64_t ms = 0;
    if (seconds < 1 || __builtin_mul_overflow(seconds, std::int64_t{1000}, &ms))
        return std::nullopt;
    return ms;
}

// The key must equal the secid the caller passed, such as 1.600000 from market 1 and code 600000.
// Only the reply's code is raised to capitals, so with upper set the caller's secids must be in
// capitals already.
std::string row_key(const QuoteRow& row, bool upper) {
    std::string code = row.code;
    if (upper) {
        for (char& c : code) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return fmt::format("{}.{}", row.market, code);
}

// The rows of a reply record of either side, in reply order.
template <class Response>
kx_model::json::Result<std::optional<std::vector<QuoteRow>>> decode_rows(std::string_view body) {
    auto doc = kx_model::json::from_text<Response>(body);
    if (!doc)
        return tl::unexpected(std::move(doc.error()));
    // A reply without data is not an error: the empty optional lets the caller skip the batch.
    if (!doc->data || !doc->data->diff)
        return std::optional<std::vector<QuoteRow>>{};
    std::vector<QuoteRow> rows;
    rows.reserve(doc->data->diff->size());
    for (auto& r : *doc->data->diff) {
        rows.push_back(QuoteRow{.code = std::move(r.f12),
                                .market = r.f13,
                                .last = std::move(r.f2),
                                .change_pct = std::move(r.f3),
                                .volume = std::move(r.f5),
                                .day_base = std::move(r.f18),
                                .time = std::move(r.f124)});
    }
    return std::optional(std::move(rows));
}

} // namespace

kx_model::json::Result<std::optional<std::vector<QuoteRow>>> decode_cn_quote_rows(std::string_view body) {
    return decode_rows<EmQuoteListResponse>(body);
}

kx_model::json::Result<std::optional<std::vector<QuoteRow>>> decode_us_quote_rows(std::string_view body) {
    return decode_rows<EmUsQuoteResp>(body);
}

std::optional<QuoteSnapshot> quote_snapshot_of(const QuoteRow& row, const kx_model::SymbolId& symbol,
                                               const QuoteListSide& side, std::int64_t now_utc_ms) {
    const auto last = finite_number(row.last);
    if (!last || *last <= 0.0)
        return std::nullopt;
    const auto volume = finite_number(row.volume);
    QuoteSnapshot q{.facts = {},
                    .symbol = symbol,
                    .last = *last,
                    .change_pct = finite_number(row.change_pct),
                    .volume =
                        (volume && (side.keep_negative_volume || *volume >= 0.0)) ? volume : std::nullopt,
                    .ts = quote_time(row.time),
                    .received_at = now_utc_ms,
                    .source = kx_model::QuoteSource::Ticker};
    auto& f = q.facts;
    f.session = kx_model::SessionKind::Regular;
    // The session is judged by the time of receipt, not by the row's own time, and a side without
    // the flag never reports a closed market.
    f.market_closed =
        side.closed_outside_us_session &&
        kx_math::classify_session(kx_model::Market::Us, now_utc_ms) != kx_model::SessionKind::Regular;
    if (side.regular_basis)
        f.regular = kx_model::QuoteBasis::make(q.last, q.ts);
    if (row.day_base.is_number())
        f.day_base = kx_model::QuoteBasis::make(row.day_base.as_number(), std::nullopt);
    // Lots need a volume of 0 or more, even on a side that keeps negative volumes above.
    if (side.day_lots && volume && *volume >= 0.0)
        f.day_lots = volume;
    return q;
}

// The parameters are taken by value because the coroutine still uses them after it has been
// suspended. Snapshots follow reply order within a batch, not the order of symbols, and there can
// be fewer of them.
rt::Task<HubResult<std::vector<QuoteSnapshot>>>
fetch_quote_list(UserMarketApi api, std::vector<std::pair<kx_model::SymbolId, std::string>> symbols,
                 QuoteListSide side) {
    std::vector<QuoteSnapshot> out;
    if (symbols.empty())
        co_return out;
    out.reserve(symbols.size());
    for (std::size_t first = 0; first < symbols.size(); first += kQuoteBatch) {
        const std::size_t end = std::min(symbols.size(), first + kQuoteBatch);
        std::vector<std::string> secids;
        secids.reserve(end - first);
        std::unordered_map<std::string, kx_model::SymbolId> by_secid;
        by_secid.reserve(end - first);
        std::string joined;
        for (std::size_t i = first; i < end; ++i) {
            const auto& [symbol, secid] = symbols[i];
            // A secid repeated within a batch is sent once and its first symbol wins; a repeat in
            // a later batch is asked for again.
            if (!by_secid.emplace(secid, symbol).second)
                continue;
            if (!secids.empty())
                joined.push_back(',');
            // Only the URL gets the encoded form; by_secid keeps the plain secid, which row_key
            // has to match.
            joined += url::percent_encode_unreserved(secid);
            secids.push_back(secid);
        }
        auto req = api.get(fmt::format(kQuotePath, joined));
        if (!req)
            co_return kx_datahub::hub_error(std::move(req.error()));
        auto reading = api.read_body(std::move(*req));
        auto body = co_await std::move(reading);
        // A failed batch also discards the quotes collected from earlier ones.
        if (!body)
            co_return kx_datahub::hub_error(std::move(body.error()));
        auto rows = side.decode(*body);
        if (!rows)
            co_return kx_datahub::hub_error(UserMarketApi::parse_error(rows.error()));
        if (!*rows)
            continue;
        // One receive time serves all rows of the batch, so their sessions are judged alike.
        const std::int64_t now = QuoteSnapshot::received_now();
        for (const QuoteRow& row : **rows) {
            const auto hit = by_secid.find(row_key(row, side.upper_case_code));
            if (hit == by_secid.end())
                continue;
            if (auto q = quote_snapshot_of(row, hit->second, side, now))
                out.push_back(std::move(*q));
        }
    }
    co_return out;
}

} // namespace kx_adapters::eastmoney
