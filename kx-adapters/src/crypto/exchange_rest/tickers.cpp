// Venue quotes: one ticker list per instrument type on the OKX and Bitget venues, filtered
// through an index of the requested instruments; one 24-hour ticker request per symbol on the
// Binance futures venues, all at once; and the ticker stream on the official endpoint.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "numbers.hpp"

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/decimal.hpp"

#include <cmath>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

namespace kx_adapters::exchange_rest {

namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;

namespace {

constexpr std::string_view kInvalidFuturesTicker = "Invalid Binance futures ticker";

// Keeps a finite value; NaN, infinity and an empty input all come out empty.
std::optional<double> finite(std::optional<double> v) {
    return v && std::isfinite(*v) ? v : std::nullopt;
}

std::optional<double> decimal(const std::optional<std::string>& text) {
    return text ? kx_model::read_decimal(*text) : std::nullopt;
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> integer(const json::Value* v) {
    if (!v)
        return std::nullopt;
    if (v->type() == json::Value::Type::Int)
        return v->as_int();
    // The bound is tested before the cast, so 9223372036854775808 comes out empty instead of
    // turning negative.
    if (v->type() == json::Value::Type::UInt && v->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->as_uint());
    return std::nullopt;
}

// A JSON string holding a finite decimal number.
std::optional<double> text_number(const json::Value* v) {
    if (!v || !v->is_string())
        return std::nullopt;
    return finite(kx_model::read_decimal(v->as_string()));
}

// Turns one list row into a quote, or into nothing when the instrument was not asked for or a
// price is unusable. The lookup comes first because the list covers a whole instrument type and
// may hold many rows nobody requested.
std::optional<QuoteSnapshot> list_row(const Ticker& row, const exchange_ws::Feed& feed,
                                      const std::unordered_map<std::string, SymbolId>& index) {
    const auto found = index.find(row.symbol);
    if (found == index.end())
        return std::nullopt;
    const auto last = kx_model::read_decimal(row.last);
    const auto open = kx_model::read_decimal(row.open);
    if (!last || !open)
        return std::nullopt;
    const auto volume = feed.volume24h(found->second, decimal(row.base_volume), decimal(row.quote_volume));
    // The open price is the divisor of the change below, so zero has to be refused here along with
    // negative and non-finite prices.
    if (!std::isfinite(*last) || !(*last > 0.0) || !std::isfinite(*open) || !(*open > 0.0))
        return std::nullopt;
    const auto day_open = decimal(row.sod_utc0);
    const auto time = signed_decimal(row.ts);
    QuoteSnapshot q;
    // The second argument is the open time, which symbol_quote can fill in but a list row does not
    // carry.
    q.facts = kx_model::QuoteFacts::crypto(*open, std::nullopt, day_open, time);
    q.facts.volume24h = volume;
    q.symbol = found->second;
    q.last = *last;
    // The change is computed from the two prices: last 105 and open 100 give (1.05 - 1) * 100 = 5
    // percent.
    q.change_pct = (*last / *open - 1.0) * 100.0;
    q.volume = volume.base;
    // A missing or non-positive time leaves q.ts at its default, while the facts above receive the
    // time just as it was parsed.
    if (time && *time > 0)
        q.ts = *time;
    q.received_at = QuoteSnapshot::received_now();
    q.source = kx_model::QuoteSource::Ticker;
    return q;
}

// Aborts the per-symbol requests still running when the call ends early (it was dropped).
struct AbortOnExit {
    // A reference, so that handles added after the guard was made are covered too.
    std::vector<rt::JoinHandle<HubResult<QuoteSnapshot>>>& handles;
    ~AbortOnExit() {
        for (const auto& h : handles)
            if (!h.is_finished())
                h.abort();
    }
};

} // namespace

// The result follows the order of the rows, not of the request, and a requested symbol without a
// usable row is simply absent.
std::vector<QuoteSnapshot> list_snapshots(Venue venue, const std::vector<Ticker>& rows,
                                          std::vector<SymbolId> symbols) {
    std::unordered_map<std::string, SymbolId> index;
    // The key is the code alone. If the same code is requested twice, the later id replaces the
    // earlier one and a single quote comes back.
    for (auto& s : symbols)
        index.insert_or_assign(s.code(), std::move(s));
    const exchange_ws::Feed feed = feed_of(venue);
    std::vector<QuoteSnapshot> out;
    for (const Ticker& row : rows)
        if (auto q = list_row(row, feed, index))
            out.push_back(std::move(*q));
    return out;
}

rt::Task<HubResult<std::vector<QuoteSnapshot>>>
ExchangeRest::fetch_quote_snapshots(std::vector<SymbolId> symbols) {
    // Nothing requested is an empty success, without a request to the venue.
    if (symbols.empty())
        co_return std::vector<QuoteSnapshot>{};
    if (family(venue_) != Family::BinanceFutures) {
        auto list = list_quotes(std::move(symbols));
        co_return co_await std::move(list);
    }
    // One request per symbol, all in flight together; every one is awaited before the first
    // failure in request order decides.
    rt::Executor ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::JoinHandle<HubResult<QuoteSnapshot>>> running;
    running.reserve(symbols.size());
    // Must be declared after running: locals are destroyed in reverse order, so the guard still
    // finds the vector alive. On the normal path every handle has finished and it does nothing.
    AbortOnExit guard{running};
    // symbol_quote is a member coroutine, so the spawned requests use this adapter while they run.
    for (auto& symbol : symbols)
        running.push_back(rt::spawn(ex, symbol_quote(std::move(symbol))));
    std::vector<HubResult<QuoteSnapshot>> results;
    results.reserve(running.size());
    // Joining in request order keeps each result at the position of its symbol, whichever request
    // finishes first.
    for (const auto& h : running) {
        auto join = h.join();
        results.push_back(co_await std::move(join));
    }
    std::vector<QuoteSnapshot> out;
    out.reserve(results.size());
    // There is no partial answer: one failed symbol fails the call and the quotes that succeeded
    // are dropped. If the second and third both fail, the error of the second is returned.
    for (auto& r : results) {
        if (!r)
            co_return kx_datahub::hub_error(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    co_return out;
}

rt::Task<HubResult<std::vector<QuoteSnapshot>>>
ExchangeRest::list_quotes(std::vector<SymbolId> symbols) const {
    const VenueSpec& s = spec(venue_);
    std::string path;
    QueryPairs query;
    // Binance futures were branched off in fetch_quote_snapshots, so the last branch stands for
    // the Bitget futures venues.
    if (s.family == Family::Okx) {
        path = "/api/v5/market/tickers";
        query.emplace_back("instType", std::string(s.product));
    } else if (s.family == Family::BitgetSpot) {
        path = "/api/v2/spot/market/tickers";
    } else {
        path = "/api/v2/mix/market/tickers";
        query.emplace_back("productType", std::string(s.product));
    }
    auto read = get<std::vector<Ticker>>(std::move(path), std::move(query));
    auto rows = co_await std::move(read);
    if (!rows)
        co_return kx_datahub::hub_error(std::move(rows.error()));
    co_return list_snapshots(venue_, *rows, std::move(symbols));
}

rt::Task<HubResult<QuoteSnapshot>> ExchangeRest::symbol_quote(SymbolId symbol) const {
    // For Binance the product field is a path prefix, which gives "/fapi/v1/ticker/24hr" on
    // USDⓈ-M.
    auto read =
        get<json::Value>(std::string(spec(venue_).product) + "/ticker/24hr", {{"symbol", symbol.code()}});
    auto body = co_await std::move(read);
    if (!body)
        co_return kx_datahub::hub_error(std::move(body.error()));
    // Accepts a bare object or an array, of which the first element is used. An empty array stands
    // for itself and is refused by the object check below. The reference points into body, which
    // must stay alive while row is read.
    const json::Value& row = body->is_array() && !body->as_array().empty() ? body->as_array().front() : *body;
    const auto invalid = [] {
        return kx_datahub::hub_error(DataHubError::parse(std::string(kInvalidFuturesTicker)));
    };
    if (!row.is_object())
        co_return invalid();
    const json::Value* code = row.find("symbol");
    const auto last = text_number(row.find("lastPrice"));
    const auto change = text_number(row.find("priceChangePercent"));
    const auto close_time = integer(row.find("closeTime"));
    // The code in the answer must equal the requested one, or the quote would carry another
    // instrument's prices.
    if (!code || !code->is_string() || code->as_string() != symbol.code() || !last || !change ||
        !close_time || !(*last > 0.0))
        co_return invalid();
    const bool usdm = venue_ == Venue::BinanceUsdm;
    const auto volume = text_number(row.find("volume"));
    const auto second = text_number(row.find(usdm ? "quoteVolume" : "baseVolume"));
    const exchange_ws::Feed feed = feed_of(venue_);
    // The feed places the figures: on COIN-M "volume" counts contracts and "baseVolume" coins.
    const auto volumes = feed.volume24h(symbol, volume, second);
    // The open price is optional here, unlike in list_row, because the venue sends the change
    // itself and nothing is divided by it.
    const auto open = text_number(row.find("openPrice"));
    const auto open_time = integer(row.find("openTime"));
    QuoteSnapshot q;
    // An open time without an open price is left out.
    q.facts = kx_model::QuoteFacts::crypto(open, open ? open_time : std::nullopt, std::nullopt, std::nullopt);
    q.facts.volume24h = volumes;
    // The symbol is moved only now, after the code comparison and the volume lookup have used it.
    q.symbol = std::move(symbol);
    q.last = *last;
    q.change_pct = *change;
    q.volume = volumes.base;
    q.ts = *close_time;
    q.received_at = QuoteSnapshot::received_now();
    q.source = kx_model::QuoteSource::Ticker;
    co_return q;
}

std::optional<kx_datahub::SubHandle> ExchangeRest::subscribe_tickers(std::vector<SymbolId> symbols,
                                                                     kx_datahub::QuoteSender sender) {
    // The callback captures by reference and moves the symbol list out, so it can serve one call
    // only, and that call has to happen before this function returns.
    return start_ticker_stream(options_->ticker_executor, official_endpoint(), std::move(sender),
                               [&](const rt::Executor& ex, kx_datahub::QuoteSender s) {
                                   return feed_of(venue_).tickers(ex, options_->streams, std::move(symbols),
                                                                  std::move(s));
                               });
}

} // namespace kx_adapters::exchange_rest
