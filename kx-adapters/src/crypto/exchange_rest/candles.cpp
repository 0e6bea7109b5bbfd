// Venue candles: one page request per venue family, the reading of OKX and Bitget rows with
// the OKX confirm flags, and the history walk backwards page by page with resampling of custom
// timeframes and the closed flags of their buckets.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "numbers.hpp"

#include "kx_adapters/crypto/binance_records.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_model/decimal.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kx_adapters::exchange_rest {

namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::Bar;
using kx_model::Timeframe;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The OKX and Bitget rows of one page; the first bad row fails the page.
HubResult<CandlePage> read_rows(Venue venue, const std::vector<std::vector<std::string>>& rows,
                                std::optional<std::int64_t> cursor) {
    const bool okx = family(venue) == Family::Okx;
    const auto bad = [&] {
        return kx_datahub::hub_error(
            DataHubError::parse(fmt::format("Invalid {} candle", spec(venue).exchange)));
    };
    CandlePage page;
    page.bars.reserve(rows.size());
    for (const auto& row : rows) {
        // Open time plus five OHLCV columns is the least a row can have.
        if (row.size() < 6)
            return bad();
        const auto time = signed_decimal(row[0]);
        if (!time)
            return bad();
        Bar b;
        b.time = *time;
        double* fields[] = {&b.open, &b.high, &b.low, &b.close, &b.volume};
        for (std::size_t i = 1; i <= 5; ++i) {
            const auto v = kx_model::read_decimal(row[i]);
            if (!v)
                return bad();
            *fields[i - 1] = *v;
        }
        if (!b.valid_ohlcv())
            return bad();
        // The cursor is exclusive: a bar at the cursor belongs to the page before. The row has
        // passed the checks above by now, so a malformed row fails the page even if it would be
        // skipped, but its confirm flag is not looked at.
        if (cursor && b.time >= *cursor)
            continue;
        if (okx) {
            // The flag is the ninth column, so OKX rows need nine; "1" means closed, and any text
            // but "0" or "1" fails the page. For Bitget the map stays empty, which means unknown
            // and not open.
            if (row.size() < 9 || (row[8] != "0" && row[8] != "1"))
                return bad();
            page.closed[b.time] = row[8] == "1";
        }
        page.bars.push_back(b);
    }
    // The order is part of the result: history_observation takes front() as the oldest bar and as
    // the next cursor.
    std::sort(page.bars.begin(), page.bars.end(), [](const Bar& a, const Bar& b) { return a.time < b.time; });
    page.bars.erase(std::unique(page.bars.begin(), page.bars.end(),
                                [](const Bar& a, const Bar& b) { return a.time == b.time; }),
                    page.bars.end());
    return page;
}

struct CandleRequest {
    std::string path;
    QueryPairs query;
};

// Turns one exclusive cursor into the parameter of each venue family: after for OKX, endTime for
// Bitget, and endTime less one millisecond for Binance futures.
CandleRequest candle_request(Venue venue, std::optional<std::int64_t> cursor, std::string instrument,
                             std::string_view interval_text, std::uint32_t limit) {
    const VenueSpec& s = spec(venue);
    CandleRequest r;
    r.query.emplace_back("limit", std::to_string(limit));
    switch (s.family) {
    case Family::Okx:
        // One-second bars use the history path even without a cursor.
        r.path =
            cursor || interval_text == "1s" ? "/api/v5/market/history-candles" : "/api/v5/market/candles";
        r.query.emplace_back("instId", std::move(instrument));
        r.query.emplace_back("bar", std::string(interval_text));
        if (cursor)
            r.query.emplace_back("after", std::to_string(*cursor));
        break;
    case Family::BitgetSpot:
    case Family::BitgetFutures: {
        const bool spot = s.family == Family::BitgetSpot;
        // A spot request with a cursor gives /api/v2/spot/market/history-candles; futures have mix
        // in place of spot.
        r.path = fmt::format("/api/v2/{}/market/{}", spot ? "spot" : "mix",
                             cursor ? "history-candles" : "candles");
        r.query.emplace_back("symbol", std::move(instrument));
        r.query.emplace_back("granularity", std::string(interval_text));
        if (cursor)
            r.query.emplace_back("endTime", std::to_string(*cursor));
        if (!spot)
            r.query.emplace_back("productType", std::string(s.product));
        break;
    }
    case Family::BinanceFutures:
        // For this family product is the front part of the path, while for Bitget futures it is a
        // query value.
        r.path = fmt::format("{}/klines", s.product);
        r.query.emplace_back("symbol", std::move(instrument));
        r.query.emplace_back("interval", std::string(interval_text));
        // endTime includes a bar at that time, so an exclusive cursor of 120000 is sent as 119999.
        // The smallest value is sent unchanged, because subtracting from it would overflow.
        if (cursor)
            r.query.emplace_back(
                "endTime",
                std::to_string(*cursor == std::numeric_limits<std::int64_t>::min() ? *cursor : *cursor - 1));
        break;
    }
    return r;
}

// Saturation lets the minimum with kMaxBaseBars in history_observation cap an overflowing need
// instead of taking a wrapped one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The closed flags of the base bars combined per requested bucket: closed only when every base
// bar of the bucket was reported closed and all `ratio` of them were seen.
std::map<std::int64_t, bool> bucket_flags(const std::map<std::int64_t, bool>& base, Timeframe tf,
                                          std::uint64_t ratio) {
    // Per bucket: the number of base bars seen, and whether all of them so far were closed. With a
    // ratio of 3, three closed bars give true; two closed bars, or three with one still open, give
    // false.
    std::map<std::int64_t, std::pair<std::uint64_t, bool>> buckets;
    for (const auto& [time, closed] : base) {
        auto [it, fresh] = buckets.try_emplace(kx_datahub::bucket_start(time, tf), 0, true);
        ++it->second.first;
        it->second.second = it->second.second && closed;
    }
    std::map<std::int64_t, bool> out;
    for (const auto& [bucket, tally] : buckets)
        out.emplace(bucket, tally.second && tally.first == ratio);
    return out;
}

} // namespace

// Binance futures rows mix numbers and strings and share the spot parser; the other families send
// plain strings. The Binance page carries no closed flags and is not filtered by the cursor, so
// the caller checks for progress itself.
rt::Task<HubResult<CandlePage>> ExchangeRest::candles(std::optional<std::int64_t> cursor,
                                                      std::string instrument, std::string_view interval_text,
                                                      std::uint32_t limit) const {
    CandleRequest r = candle_request(venue_, cursor, std::move(instrument), interval_text, limit);
    if (family(venue_) == Family::BinanceFutures) {
        auto read = get<std::vector<std::vector<json::Value>>>(std::move(r.path), std::move(r.query));
        auto rows = co_await std::move(read);
        if (!rows)
            co_return kx_datahub::hub_error(std::move(rows.error()));
        auto bars = binance::parse_klines(*rows);
        if (!bars)
            co_return kx_datahub::hub_error(std::move(bars.error()));
        co_return CandlePage{std::move(*bars), {}};
    }
    auto read = get<std::vector<std::vector<std::string>>>(std::move(r.path), std::move(r.query));
    auto rows = co_await std::move(read);
    if (!rows)
        co_return kx_datahub::hub_error(std::move(rows.error()));
    co_return read_rows(venue_, *rows, cursor);
}

// Walks back from the newest bar wanted until the target, the lower bound or the end of the data
// is reached, then sorts, cuts and resamples. Bars and closed flags are gathered side by side, and
// both end up keyed by the requested timeframe.
rt::Task<HubResult<kx_datahub::ObservedHistory>>
ExchangeRest::history_observation(kx_datahub::BarRequest request) {
    auto mapped = interval(venue_, request.timeframe);
    if (!mapped)
        co_return kx_datahub::hub_error(std::move(mapped.error()));
    const Timeframe tf = request.timeframe;
    const Timeframe base = mapped->base;
    const bool aggregated = base != tf;
    const std::int64_t now = now_ms();
    // An end in the future counts as now.
    const std::int64_t end = request.to_ms && *request.to_ms < now ? *request.to_ms : now;
    std::int64_t upper = end;
    // The fetch reaches to the end of the last bucket, so that it is built from all its base bars:
    // with 10-minute bars an end at 12:03 becomes 12:09:59.999, or now if that is earlier.
    if (aggregated)
        upper = std::min(kx_datahub::next_bar_time(kx_datahub::bucket_start(end, tf), tf) - 1, now);
    const std::int64_t lower = request.from_ms.value_or(0);
    const std::uint64_t ratio = aggregation_ratio(tf, base);
    // Counted in base bars, with one bucket to spare when resampling: a limit of 100 at ratio 3
    // asks for 101 * 3 = 303, capped at kMaxBaseBars.
    const std::uint64_t target =
        std::min(saturating_mul(std::uint64_t{request.limit} + (aggregated ? 1 : 0), ratio), kMaxBaseBars);
    const std::uint64_t per_request = spec(venue_).bars_per_request;
    std::optional<std::int64_t> cursor;
    // Without a cursor the venue is asked for its latest bars, which is right when the range
    // reaches into the base bar now forming. An older range starts at upper + 1, because the
    // cursor is exclusive and a bar at upper must be included.
    if (upper < kx_datahub::bucket_start(now, base))
        cursor = upper == kMax ? kMax : upper + 1;

    std::vector<Bar> bars;
    std::map<std::int64_t, bool> flags;
    while (bars.size() < target) {
        const auto limit =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(target - bars.size(), per_request));
        auto fetch = candles(cursor, request.symbol.code(), mapped->text, limit);
        auto page = co_await std::move(fetch);
        if (!page)
            co_return kx_datahub::hub_error(std::move(page.error()));
        // A page whose oldest bar is not older than the cursor makes no progress; it is ignored,
        // and the walk ends.
        if (page->bars.empty() || (cursor && page->bars.front().time >= *cursor))
            break;
        for (const auto& [time, closed] : page->closed)
            flags.insert_or_assign(time, closed);
        const std::int64_t first = page->bars.front().time;
        // A page shorter than its limit is taken as the end of the venue's history.
        const bool full = page->bars.size() >= limit;
        bars.insert(bars.end(), page->bars.begin(), page->bars.end());
        if (!full || first <= lower)
            break;
        cursor = first;
    }
    // Pages were appended newest first, so the order has to be restored before resampling.
    std::sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time < b.time; });
    // The first page may be fetched without an upper bound; later bars must go before they are
    // resampled.
    std::erase_if(bars, [&](const Bar& b) { return b.time > upper; });
    if (aggregated) {
        // An empty map means the venue reports no flags and stays empty; entries of false would
        // claim that the buckets are open.
        if (!flags.empty())
            flags = bucket_flags(flags, tf, ratio);
        bars = kx_datahub::resample_continuous(bars, base, tf, now);
    }
    // The second cut uses the caller's own end, since upper was widened only to fill the last
    // bucket.
    std::erase_if(bars, [&](const Bar& b) { return b.time < lower || b.time > end; });
    // Keeps the newest bars, which also removes the spare bucket at the old end.
    if (bars.size() > request.limit)
        bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(request.limit));
    kx_datahub::ObservedHistory out;
    // Stays unset when no bar is left.
    if (!bars.empty())
        out.observed_through = bars.back().time;
    out.bars = std::move(bars);
    // The flags are not cut along with the bars and may hold times that are not in the list, so
    // they have to be looked up by bar time.
    out.complete_flags = std::move(flags);
    co_return out;
}

// Same walk as history_observation, with the closed flags dropped.
rt::Task<HubResult<std::vector<Bar>>> ExchangeRest::fetch_bars(kx_datahub::BarRequest request) {
    auto observe = history_observation(std::move(request));
    auto observed = co_await std::move(observe);
    if (!observed)
        co_return kx_datahub::hub_error(std::move(observed.error()));
    co_return std::move(observed->bars);
}

} // namespace kx_adapters::exchange_rest
