// The nine OKX, Bitget and Binance futures venues in the contract suite, one fixture each: their
// candle protocol (enveloped on OKX and Bitget), their empty catalogs and their ticker pushes.

#include "provider_fixture.hpp"

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "testkit/venue_fake.hpp"

#include "venue_test_util.hpp"

#include <fmt/format.h>

namespace contract {
namespace {

namespace er = kx_adapters::exchange_rest;
using er::Venue;
using kx_datahub::AdapterPtr;
using kx_datahub::HubResult;
using testkit::VenueFake;

// Registers one contract-suite fixture per row of a venue table during static initialisation. Each
// row becomes a fixture whose callbacks build an adapter against loopback addresses, request bars
// through it and script the server's replies. Ticker frames are chosen by the venue's family and
// candle replies by its dialect, so related venues share one code path and differ only in their
// row and spec.
struct VenueCase {
    Venue venue;
    const char* name;
    // Written in the venue's own spelling, because ticker frames send the symbol's code back as
    // the instrument id.
    const char* code;
};

constexpr VenueCase kVenues[] = {
    {Venue::OkxSpot, "OkxSpot", "BTC-USDT"},
    {Venue::OkxSwap, "OkxSwap", "BTC-USDT-SWAP"},
    {Venue::OkxFutures, "OkxFutures", "BTC-USD-250627"},
    {Venue::BitgetSpot, "BitgetSpot", "BTCUSDT"},
    {Venue::BitgetUsdtFutures, "BitgetUsdtFutures", "BTCUSDT"},
    {Venue::BitgetUsdcFutures, "BitgetUsdcFutures", "BTCPERP"},
    {Venue::BitgetCoinFutures, "BitgetCoinFutures", "BTCUSD"},
    {Venue::BinanceUsdm, "BinanceUsdm", "BTCUSDT"},
    {Venue::BinanceCoinm, "BinanceCoinm", "BTCUSD_PERP"},
};

kx_model::SymbolId symbol_of(const VenueCase& c) {
    return kx_model::SymbolId::make(kx_model::Market::Crypto, er::spec(c.venue).exchange, c.code).value();
}

// Every REST base and the venue's streams at the given addresses.
er::VenueOptions at(const std::string& endpoint, const std::string& stream_url) {
    er::VenueOptions o = venue_test::options_at(endpoint);
    auto& e = o.streams.endpoints;
    // All the stream addresses get the same URL, so whichever one a venue picks, it connects to
    // the loopback server.
    e.okx_public_stream = e.okx_business_stream = e.bitget_stream = e.binance_usd_stream =
        e.binance_coin_stream = stream_url;
    return o;
}

// A pushed ticker of the venue's stream.
std::string ticker_frame(Venue v, const kx_model::SymbolId& s, double last) {
    const auto product = er::spec(v).product;
    switch (er::family(v)) {
    case er::Family::Okx:
        // Doubled braces are fmt escapes for literal ones. The last price also fills the 24-hour
        // open, so the frame describes an unchanged price.
        return fmt::format(R"({{"arg":{{"channel":"tickers","instId":"{0}"}},"data":[{{"instId":"{0}",)"
                           R"("last":"{1}","open24h":"{1}","ts":"1700000000000"}}]}})",
                           s.code(), last);
    case er::Family::BitgetSpot:
    case er::Family::BitgetFutures:
        // Both Bitget families share this shape; the spec's product, sent as instType, tells them
        // apart.
        return fmt::format(
            R"({{"action":"snapshot","arg":{{"instType":"{0}","channel":"ticker","instId":"{1}"}},)"
            R"("data":[{{"instId":"{1}","lastPr":"{2}","open24h":"{2}","ts":"1700000000000"}}]}})",
            product, s.code(), last);
    case er::Family::BinanceFutures:
        break;
    }
    // Reached only by the break for Binance futures. The window open O is 86,400,000 ms before the
    // event time E, exactly 24 hours, and the zero change P agrees with c and o being equal.
    return fmt::format(R"({{"e":"24hrTicker","E":1700000000000,"s":"{0}","P":"0","c":"{1}","o":"{1}",)"
                       R"("O":1699913600000,"v":"1","q":"1"}})",
                       s.code(), last);
}

// Five one-minute candles of the venue, whatever was asked.
testkit::HttpReply five_candles(Venue v) {
    std::vector<kx_model::Bar> bars;
    // The first time is a whole minute (28,333,334 x 60,000 ms) and each step adds one more, so
    // the bars sit on M1 boundaries, ending at 1,700,000,280,000.
    for (std::int64_t i = 0; i < 5; ++i)
        bars.push_back({1'700'000'040'000 + i * 60'000, 10, 11, 9, 10.5, 2});
    const auto d = venue_test::dialect_of(v);
    return testkit::HttpReply::json(VenueFake::wrap(d, VenueFake::candle_rows(d, bars)));
}

ProviderFixture fixture_of(const VenueCase& c) {
    const Venue v = c.venue;
    // The callbacks outlive this call and the reference to the row, so they capture the symbol and
    // venue by value.
    const kx_model::SymbolId symbol = symbol_of(c);
    ProviderFixture f{
        .name = c.name,
        .provider_id = std::string(er::spec(v).id),
        .make = [v](std::string endpoint, std::optional<std::string> key) -> HubResult<AdapterPtr> {
            auto made = er::ExchangeRest::make(v);
            if (!made)
                return kx_datahub::hub_error(std::move(made.error()));
            return (*made)->with_config(std::move(key), std::move(endpoint));
        },
        .call = [symbol](kx_datahub::ProviderAdapter& a) -> kx_datahub::rt::Task<HubResult<std::size_t>> {
            // This lambda is a coroutine and reads the symbol from its closure, so the stored
            // callback and the adapter must outlive the task.
            auto op = a.fetch_bars(kx_datahub::BarRequest{symbol, kx_model::Timeframe::M1, 5});
            auto bars = co_await std::move(op);
            if (!bars)
                co_return kx_datahub::hub_error(std::move(bars.error()));
            co_return bars->size();
        },
        .good_reply = [v](const testkit::RecordedRequest&) { return five_candles(v); },
        .good_records = 5,
        .key_header = "authorization",
        .teapot_is_rate_limit = true,
        .empty_catalog =
            [v](const testkit::RecordedRequest&) {
                // An enveloped venue needs its empty list inside the usual wrapper; the others get
                // a bare object with an empty symbols array.
                return testkit::HttpReply::json(er::enveloped(v)
                                                    ? VenueFake::wrap(venue_test::dialect_of(v), "[]")
                                                    : R"({"symbols":[]})");
            },
        .with_tickers = [v](std::string endpoint, std::string stream_url,
                            std::optional<kx_datahub::rt::Executor> ex) -> HubResult<AdapterPtr> {
            // Stream addresses and the executor go in through the options at construction, so
            // with_config is not called and no key is passed.
            er::VenueOptions o = at(endpoint, stream_url);
            o.ticker_executor = std::move(ex);
            auto made = er::ExchangeRest::make(v, std::move(o));
            if (!made)
                return kx_datahub::hub_error(std::move(made.error()));
            return AdapterPtr(std::move(*made));
        },
        .ticker_symbol = symbol,
        .ticker_frame = [v](const kx_model::SymbolId& s, double last) { return ticker_frame(v, s, last); },
    };
    // The OKX stream probe opens both OKX endpoints (its own tests cover it); the others probe
    // one stream.
    if (er::family(v) != er::Family::Okx) {
        // For the OKX venues this callback stays empty, and so does the error prefix.
        f.with_stream = [v](std::string endpoint, std::string stream_url) -> HubResult<AdapterPtr> {
            auto made = er::ExchangeRest::make(v, at(endpoint, stream_url));
            if (!made)
                return kx_datahub::hub_error(std::move(made.error()));
            return AdapterPtr(std::move(*made));
        };
        f.stream_error_prefix = "WebSocket: ";
    }
    return f;
}

// The lambda runs once at start-up and its result only gives the constant an initialiser. The
// venue table is constexpr, so it is ready by then.
const bool joined = [] {
    for (const auto& c : kVenues)
        join(fixture_of(c));
    return true;
}();

} // namespace
} // namespace contract
