// The exchange feeds without a connection: endpoints, channels, subscribe messages, the
// product test, value readers and the candle and ticker handlers.
#include "kx_adapters/crypto/exchange_ws/feed.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_model/decimal.hpp"
#include "kx_model/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kx_adapters::exchange_ws {

using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;
using kx_model::Timeframe;
using kx_model::unicode_lower;

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
    return v.find(key);
}

// A null pointer, a value of another type and a different text all give false, so callers pass the
// result of a lookup straight in without testing it first.
bool is_string(const json::Value* v, std::string_view text) {
    return v && v->is_string() && v->as_string() == text;
}

// A decimal integer text with an optional sign that fits 64 signed bits.
std::optional<std::int64_t> decimal_integer(std::string_view s) {
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts no plus, and the digits are then
    // read unsigned so that the magnitude of the lowest int64 still fits.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // With the sign gone only digits may remain, so "", "+", "+-5", " 7" and "1.5" give no value.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // A digit run too large for 64 unsigned bits sets ec and is refused instead of being cut
    // short.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative)
        return magnitude <= max ? std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude))
                                : std::nullopt;
    // The negative side reaches one further than the positive one: "-9223372036854775808" is
    // accepted while the same digits without the minus are not.
    if (magnitude > max + 1)
        return std::nullopt;
    // The lowest value is returned as a constant because its magnitude does not fit int64, so it
    // cannot be made by casting first and negating afterwards.
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
}

// An integer value, as a JSON integer or a decimal text.
std::optional<std::int64_t> integer_of(const json::Value* v) {
    if (!v)
        return std::nullopt;
    if (v->type() == json::Value::Type::Int)
        return v->as_int();
    // An unsigned value above the int64 maximum gives no value, where a plain cast would turn it
    // into a negative number.
    if (v->type() == json::Value::Type::UInt)
        return v->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::optional<std::int64_t>(static_cast<std::int64_t>(v->as_uint()))
                   : std::nullopt;
    if (v->is_string())
        return decimal_integer(v->as_string());
    // Floating-point numbers end here as well, so a time or a code written as 1.0 is not taken for
    // an integer.
    return std::nullopt;
}

// Gives the interval part of the channel name for OKX and for Bitget too, since Feed::channel
// calls it for both. Hours take a capital H, days and longer take the utc ending, and shorter
// timeframes fall through to their own text.
std::string okx_interval(Timeframe tf) {
    if (tf == Timeframe::H1)
        return "1H";
    if (tf == Timeframe::H2)
        return "2H";
    if (tf == Timeframe::H4)
        return "4H";
    if (tf == Timeframe::D1)
        return "1Dutc";
    if (tf == Timeframe::W1)
        return "1Wutc";
    if (tf == Timeframe::Mo1)
        return "1Mutc";
    return tf.as_str();
}

// The product type goes out only for Bitget; matches_product later compares the instType of
// incoming messages with this same value.
json::Value symbol_arg(const Feed& feed, std::string_view channel, const SymbolId& s) {
    json::Value arg = json::Object{};
    arg.set("channel", channel);
    arg.set("instId", s.code());
    if (feed.kind() == Feed::Kind::Bitget)
        arg.set("instType", feed.product_type());
    return arg;
}

// Has static lifetime because item() hands out its address for a position past the end of a row.
const json::Value kNull;

// Never returns a null pointer, so a short candle row needs no length check by the caller and its
// missing fields go through the same readers as present ones.
const json::Value* item(const json::Array& row, std::size_t i) {
    return i < row.size() ? &row[i] : &kNull;
}

} // namespace

// ---- the feed ------------------------------------------------------------------------------

std::string Feed::debug() const {
    switch (kind_) {
    case Kind::BinanceSpot:
        return "BinanceSpot";
    case Kind::BinanceUsd:
        return "BinanceUsd";
    case Kind::BinanceCoin:
        return "BinanceCoin";
    case Kind::Okx:
        return "Okx";
    case Kind::Bitget:
        // Bitget leaves the switch so that the function ends in a return on every path; its text
        // also carries the product type, which tells its feeds apart in the diagnostic events.
        break;
    }
    return fmt::format("Bitget(\"{}\")", product_type_);
}

std::string Feed::candle_endpoint(const crypto::CryptoEndpoints& e) const {
    switch (kind_) {
    case Kind::BinanceSpot:
        return e.binance_spot_stream;
    case Kind::BinanceUsd:
        return e.binance_usd_stream;
    case Kind::BinanceCoin:
        return e.binance_coin_stream;
    case Kind::Okx:
        return e.okx_business_stream;
    case Kind::Bitget:
        break;
    }
    return e.bitget_stream;
}

std::string Feed::ticker_endpoint(const crypto::CryptoEndpoints& e) const {
    // Only OKX splits its channels over two addresses, business for candles and public for
    // tickers. That is why websocket_latency probes both for OKX and just the candle address for
    // the rest.
    return kind_ == Kind::Okx ? e.okx_public_stream : candle_endpoint(e);
}

// With a timeframe this names a candle channel, without one the ticker channel.
// CandleHandler::read cuts the six characters of "kline_" off the Binance name to get the interval
// back, so the prefix and that offset must change together.
std::string Feed::channel(std::optional<Timeframe> tf) const {
    if (binance_family())
        return tf ? "kline_" + tf->as_str() : "ticker";
    if (!tf)
        return kind_ == Kind::Okx ? "tickers" : "ticker";
    return "candle" + okx_interval(*tf);
}

json::Value Feed::subscription(const std::vector<SymbolId>& symbols, std::string_view channel) const {
    json::Value message = json::Object{};
    if (binance_family()) {
        json::Array params;
        // Binance stream names carry the symbol in lower case: code BTCUSDT with channel kline_1m
        // becomes "btcusdt@kline_1m". Incoming messages are still compared with the code as it
        // stands.
        for (const auto& s : symbols)
            params.emplace_back(fmt::format("{}@{}", unicode_lower(s.code()), channel));
        message.set("id", 1);
        message.set("method", "SUBSCRIBE");
        message.set("params", std::move(params));
        return message;
    }
    // The list key differs by family, "params" above and "args" here, and names_several_symbols
    // looks for exactly these two.
    json::Array args;
    for (const auto& s : symbols)
        args.push_back(symbol_arg(*this, channel, s));
    message.set("args", std::move(args));
    message.set("op", "subscribe");
    return message;
}

// Runs before a handler sees the message. Bitget messages must name the subscribed instType; OKX
// and Binance spot messages all pass.
bool Feed::matches_product(const json::Value& message) const {
    if (kind_ == Kind::Bitget) {
        const json::Value* arg = member(message, "arg");
        return arg && is_string(arg->find("instType"), product_type_);
    }
    if (kind_ == Kind::BinanceUsd || kind_ == Kind::BinanceCoin) {
        const json::Value* st = member(message, "st");
        // A message without the marker is accepted; only a marker that is present and different
        // excludes it.
        if (!st || st->is_null())
            return true;
        if (!st->is_integer() && !st->is_string())
            return false;
        // The marker may come as a number or as text, so 1 and "1" both match BinanceUsd, and 2
        // and "2" both match BinanceCoin.
        const auto n = integer_of(st);
        return n && *n == (kind_ == Kind::BinanceUsd ? 1 : 2);
    }
    return true;
}

// Sorts the two reported figures into base, quote and contract volume. Where the first figure
// counts contracts, it moves to the third field and the second figure becomes the base volume:
// base 500 and quote 2.5 give {2.5, none, 500}, while elsewhere they give {500, 2.5, none}.
kx_model::Volume24h Feed::volume24h(const SymbolId& symbol, std::optional<double> base,
                                    std::optional<double> quote) const {
    const auto counts = [](std::optional<double> f) -> std::optional<double> {
        // Zero is a real volume and is kept; a negative or non-finite figure becomes an empty
        // field without rejecting the quote.
        if (f && std::isfinite(*f) && !(*f < 0.0))
            return f;
        return std::nullopt;
    };
    const bool contracts =
        kind_ == Kind::BinanceCoin || (kind_ == Kind::Okx && symbol.exchange() != std::string_view("OKX"));
    if (contracts)
        return kx_model::Volume24h{counts(quote), std::nullopt, counts(base)};
    return kx_model::Volume24h{counts(base), counts(quote), std::nullopt};
}

// Returns a quote only when the price, the change, the instrument and the event time can all be
// read. Volumes and the day open are optional and stay empty when they cannot.
std::optional<QuoteSnapshot> Feed::ticker(const json::Value& p, const SymbolIndex& index) const {
    struct Keys {
        std::string_view instrument, last, base, quote, day_open;
    };
    const Keys keys = binance_family()     ? Keys{"s", "c", "v", "q", "openUtc"}
                      : kind_ == Kind::Okx ? Keys{"instId", "last", "vol24h", "volCcy24h", "sodUtc0"}
                                           : Keys{"instId", "lastPr", "baseVolume", "quoteVolume", "openUtc"};
    if (binance_family() && !is_string(member(p, "e"), "24hrTicker"))
        return std::nullopt;
    // For Binance this open is only a fact to pass on, but for the others it is also the divisor
    // of the change, so there a missing or non-positive open rejects the ticker.
    const auto rolling_open = number(member(p, binance_family() ? "o" : "open24h"));
    const auto last = number(member(p, keys.last));
    if (!last)
        return std::nullopt;
    std::optional<double> change;
    if (binance_family()) {
        change = number(member(p, "P"));
    } else {
        if (!rolling_open || !(*rolling_open > 0.0))
            return std::nullopt;
        // The change is in percent: last 105 against an open of 100 gives (1.05 - 1) * 100 = 5.
        change = (*last / *rolling_open - 1.0) * 100.0;
    }
    // The finite test also covers the quotient above, which can overflow when the open is
    // extremely small.
    if (!(*last > 0.0) || !change || !std::isfinite(*change))
        return std::nullopt;
    const json::Value* instrument = member(p, keys.instrument);
    const auto ts = timestamp(member(p, binance_family() ? "E" : "ts"));
    if (!instrument || !instrument->is_string() || !ts)
        return std::nullopt;
    // The index holds the subscribed symbols by code, so an instrument nobody asked for yields no
    // quote, and the quote carries the full SymbolId rather than the text received.
    const auto found = index.find(instrument->as_string());
    if (found == index.end())
        return std::nullopt;

    QuoteSnapshot q;
    q.symbol = found->second;
    // The symbol must be set before this call, because volume24h decides by its exchange whether
    // OKX figures count contracts.
    const auto vol = volume24h(q.symbol, number(member(p, keys.base)), number(member(p, keys.quote)));
    q.facts = kx_model::QuoteFacts::crypto(rolling_open, timestamp(member(p, "O")),
                                           number(member(p, keys.day_open)), ts);
    q.facts.volume24h = vol;
    q.last = *last;
    q.change_pct = change;
    q.volume = vol.base;
    q.ts = ts;
    q.received_at = QuoteSnapshot::received_now();
    q.source = kx_model::QuoteSource::Ticker;
    return q;
}

// ---- readers -------------------------------------------------------------------------------

std::optional<double> number(const json::Value* v) {
    if (!v)
        return std::nullopt;
    std::optional<double> out;
    if (v->is_number())
        out = v->as_number();
    else if (v->is_string())
        out = kx_model::read_decimal(v->as_string());
    // Both numbers and decimal texts pass this test, so callers never receive infinity or NaN.
    if (!out || !std::isfinite(*out))
        return std::nullopt;
    return out;
}

// Accepts an integer or a decimal integer text above zero and passes it on in the unit received,
// with no conversion.
std::optional<std::int64_t> timestamp(const json::Value* v) {
    if (!v || !(v->is_integer() || v->is_string()))
        return std::nullopt;
    auto t = integer_of(v);
    if (!t || *t <= 0)
        return std::nullopt;
    return t;
}

std::optional<Bar> bar(const json::Value* time, const json::Value* open, const json::Value* high,
                       const json::Value* low, const json::Value* close, const json::Value* volume) {
    const auto t = timestamp(time);
    const auto o = number(open), h = number(high), l = number(low), c = number(close), v = number(volume);
    // A candle is read whole or not at all: one unreadable field, volume included, drops it, as
    // does a failed valid_ohlcv.
    if (!t || !o || !h || !l || !c || !v)
        return std::nullopt;
    Bar b{*t, *o, *h, *l, *c, *v};
    if (!b.valid_ohlcv())
        return std::nullopt;
    return b;
}

std::string subscription_text(const json::Value& message) {
    return json::to_text(message);
}

// Counts the entries of the finished subscribe message. The answer becomes the tolerated flag of a
// stream, which decides whether a rejection ends it.
bool names_several_symbols(const json::Value& message) {
    const json::Value* list = message.find("params");
    if (!list)
        list = message.find("args");
    return list && list->is_array() && list->as_array().size() > 1;
}

// ---- candles -------------------------------------------------------------------------------

std::vector<CandleHandler::Candle> CandleHandler::read(const json::Value& m) const {
    std::vector<Candle> out;
    const std::string& code = symbol_.code();
    if (feed_.binance_family()) {
        const json::Value* k = member(m, "k");
        // Symbol and interval are compared with those subscribed; substr(6) turns "kline_1m" into
        // "1m". It relies on channel_ coming from Feed::channel, as substr throws on a text
        // shorter than six characters.
        if (!is_string(member(m, "e"), "kline") || !is_string(member(m, "s"), code) || !k ||
            !is_string(k->find("s"), code) || !is_string(k->find("i"), std::string_view(channel_).substr(6)))
            return out;
        const auto b =
            bar(k->find("t"), k->find("o"), k->find("h"), k->find("l"), k->find("c"), k->find("v"));
        const json::Value* x = k->find("x");
        // Without a boolean x it is unknown whether the bar is finished, so the candle is dropped
        // rather than guessed to be open.
        if (b && x && x->is_bool())
            out.push_back({*b, x->as_bool()});
        return out;
    }
    const json::Value* arg = member(m, "arg");
    const json::Value* data = member(m, "data");
    if (!arg || !is_string(arg->find("channel"), channel_) || !is_string(arg->find("instId"), code) ||
        !data || !data->is_array())
        return out;
    // An unreadable row is skipped alone and the other rows of the message still count.
    for (const auto& row : data->as_array()) {
        if (!row.is_array())
            continue;
        const auto& r = row.as_array();
        const auto b = bar(item(r, 0), item(r, 1), item(r, 2), item(r, 3), item(r, 4), item(r, 5));
        if (!b)
            continue;
        // Only OKX rows say whether the bar is finished, "1" or "0" in the ninth position, and any
        // other content drops the row. Bitget rows always stay open here; operator() closes them
        // when a later bar arrives.
        bool closed = false;
        if (feed_.kind() == Feed::Kind::Okx) {
            const json::Value* confirm = item(r, 8);
            if (is_string(confirm, "1"))
                closed = true;
            else if (!is_string(confirm, "0"))
                continue;
        }
        out.push_back({*b, closed});
    }
    return out;
}

void CandleHandler::emit(std::vector<InternalMarketEvent>& out, const Bar& b, bool closed) const {
    if (closed)
        out.emplace_back(InternalMarketEvent::BarClosed{symbol_, tf_, b});
    else
        out.emplace_back(InternalMarketEvent::BarUpdated{symbol_, tf_, b});
}

std::vector<InternalMarketEvent> CandleHandler::operator()(const json::Value& message) {
    std::vector<Candle> candles = read(message);
    // The comparison with memory_ below expects ascending times. The stable sort keeps rows of
    // equal time in arrival order, so the last one received wins.
    std::stable_sort(candles.begin(), candles.end(),
                     [](const Candle& a, const Candle& b) { return a.bar.time < b.bar.time; });
    // A snapshot brings past bars along; only the newest is kept, so rows at 60000, 120000 and
    // 180000 leave just 180000 and the older ones cause no events.
    if (candles.size() >= 2 && is_string(member(message, "action"), "snapshot"))
        candles.erase(candles.begin(), candles.end() - 1);
    std::vector<InternalMarketEvent> out;
    const std::int64_t latest = kx_datahub::latest_live_bar_time(clock_->now_utc_ms(), tf_);
    for (const Candle& c : candles) {
        // A bar ahead of the latest live time is passed on but not remembered. Stored in memory_,
        // it would make the regular bars that follow look old, and they would be dropped.
        if (c.bar.time > latest) {
            emit(out, c.bar, c.closed);
            continue;
        }
        if (memory_) {
            const Candle& m = *memory_;
            // Time never runs backwards past the remembered bar, and once a bar was closed nothing
            // more is sent for it.
            if (c.bar.time < m.bar.time || (c.bar.time == m.bar.time && m.closed))
                continue;
            if (c.bar.time == m.bar.time) {
                const bool same = c.bar.open == m.bar.open && c.bar.high == m.bar.high &&
                                  c.bar.low == m.bar.low && c.bar.close == m.bar.close &&
                                  c.bar.volume == m.bar.volume;
                // Repeated values say nothing new unless they come with the closing flag, which
                // must still go out as BarClosed.
                if (same && !c.closed)
                    continue;
            } else if (feed_.kind() == Feed::Kind::Bitget && !m.closed) {
                // A later bar is the only sign that a Bitget bar ended. With 60000 remembered as
                // open, the arrival of 120000 sends BarClosed for 60000 with its last known
                // values, then BarUpdated for 120000. This must precede the assignment to memory_
                // below, because m refers to it.
                emit(out, m.bar, true);
            }
        }
        emit(out, c.bar, c.closed);
        memory_ = c;
    }
    return out;
}

// ---- tickers -------------------------------------------------------------------------------

std::vector<QuoteSnapshot> TickerHandler::operator()(const json::Value& message) const {
    std::vector<QuoteSnapshot> out;
    if (feed_.binance_family()) {
        if (auto q = feed_.ticker(message, *index_))
            out.push_back(std::move(*q));
        return out;
    }
    const json::Value* arg = member(message, "arg");
    const json::Value* data = member(message, "data");
    if (!arg || !is_string(arg->find("channel"), channel_) || !data || !data->is_array())
        return out;
    const json::Value* wanted = arg->find("instId");
    for (const auto& element : data->as_array()) {
        const json::Value* id = element.find("instId");
        // The row must name the same instrument as the envelope, or neither may name one; a row
        // with an id under an envelope without one is skipped.
        const bool same = (!wanted && !id) || (wanted && id && *wanted == *id);
        if (!same)
            continue;
        if (auto q = feed_.ticker(element, *index_))
            out.push_back(std::move(*q));
    }
    return out;
}

} // namespace kx_adapters::exchange_ws
