// The Finnhub trade stream on the reconnecting stream loop: trades folded per ticker and
// message, turned into ticks for the hybrid live bars and into quotes for the watchlists; the
// live-bar and ticker subscriptions built on it.

#include "kx_adapters/finnhub/adapter.hpp"

#include "kx_adapters/polled_bars.hpp"
#include "kx_adapters/ws/stream_loop.hpp"

#include "yahoo/text.hpp"

#include "kx_datahub/rt/oneshot.hpp"
#include "kx_math/session.hpp"
#include "kx_model/json.hpp"
#include "kx_model/text.hpp"

#include <cmath>
#include <limits>

#include <boost/asio/this_coro.hpp>

namespace kx_adapters::finnhub {

using kx_datahub::HubResult;
using kx_datahub::SubHandle;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;
using kx_model::SymbolId;
using yahoo::LivePriceTick;
namespace json = kx_model::json;
namespace rt = kx_datahub::rt;

// ---- messages -------------------------------------------------------------------------------

std::vector<FinnhubTrade> parse_finnhub_trades(const json::Value& message) {
    // Stays empty for messages that are not trades, which deliver then reports as ignored.
    std::vector<FinnhubTrade> out;
    const json::Value* type = message.find("type");
    const json::Value* data = message.find("data");
    if (!type || !type->is_string() || type->as_string() != "trade" || !data || !data->is_array())
        return out;
    for (const json::Value& trade : data->as_array()) {
        const json::Value* s = trade.find("s");
        const json::Value* p = trade.find("p");
        const json::Value* t = trade.find("t");
        // A malformed entry is skipped by itself and the rest of the array is still read. The time
        // must be a JSON integer; a fractional number is refused.
        if (!s || !s->is_string() || !p || !p->is_number() || !t || !t->is_integer())
            continue;
        const double price = p->as_number();
        if (!std::isfinite(price) || price <= 0.0)
            continue;
        std::int64_t time = 0;
        // The parser may hold an integer as signed or unsigned. An unsigned value beyond the
        // signed range leaves time at zero, and the check below then drops the trade instead of
        // letting it wrap to a negative time.
        if (t->type() == json::Value::Type::Int) {
            time = t->as_int();
        } else if (t->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            time = static_cast<std::int64_t>(t->as_uint());
        }
        if (time <= 0)
            continue;
        double volume = 0.0;
        if (const json::Value* v = trade.find("v"); v && v->is_number()) {
            volume = v->as_number();
            // An unusable volume costs only the volume; the trade's price still counts.
            if (!std::isfinite(volume) || volume < 0.0)
                volume = 0.0;
        }
        std::string symbol = yahoo::ascii_upper(kx_model::trim_unicode_space(s->as_string()));
        // A message names a few tickers: a linear look-up beats hashing here.
        auto kept =
            std::find_if(out.begin(), out.end(), [&](const FinnhubTrade& k) { return k.symbol == symbol; });
        if (kept == out.end()) {
            out.push_back(FinnhubTrade{std::move(symbol), price, time, volume});
            continue;
        }
        // The latest trade sets price and time, and on equal times the later entry wins. Volume is
        // summed even for a trade that arrives out of order: (price 10, time 5, volume 1), (11, 7,
        // 2), (12, 6, 3) fold into price 11, time 7, volume 6.
        if (time >= kept->time) {
            kept->price = price;
            kept->time = time;
        }
        kept->volume += volume;
    }
    return out;
}

// For the ticker ABC this gives {"symbol":"ABC","type":"subscribe"}; each frame carries one
// ticker.
std::string subscribe_frame(std::string_view ticker) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("symbol");
    w.string(ticker);
    w.key("type");
    w.string("subscribe");
    w.end_object();
    return out;
}

// ---- the stream -----------------------------------------------------------------------------

namespace {

// What the stream's decoder needs for as long as it runs. Live bars fill ticks and watchlists fill
// quotes; an empty sender is skipped, so both could be served by one stream.
struct TradeConsumers {
    // Keyed by us_ticker, and looked up with the trimmed, upper-cased symbol of a trade. Trades in
    // other tickers are passed over.
    std::unordered_map<std::string, SymbolId> tickers;
    UsPriceMaps prices;
    std::optional<kx_datahub::QuoteSender> quotes;
    std::optional<rt::Sender<LivePriceTick>> ticks;
    std::shared_ptr<const kx_datahub::Clock> clock;
};

// Turns one message into ticks and quotes and tells the loop the outcome: End once a receiver is
// gone, Delivered if at least one trade matched a wanted ticker, else Ignored. The consumers are
// held by reference, so they must outlive the task.
rt::Task<ws::Decoded> deliver(const TradeConsumers& c, proxy::WsMessage m) {
    if (m.binary)
        co_return ws::Decoded::Ignored; // a sign of life, already stamped by the loop
    auto doc = json::parse(m.data);
    if (!doc)
        co_return ws::Decoded::Ignored;
    bool delivered = false;
    for (const FinnhubTrade& t : parse_finnhub_trades(*doc)) {
        const auto symbol = c.tickers.find(t.symbol);
        if (symbol == c.tickers.end())
            continue;
        // Classified by the time of the trade in milliseconds, not by the clock, so a late message
        // still gets the session it was traded in.
        SessionKind session = kx_math::classify_session(kx_model::Market::Us, t.time);
        if (session == SessionKind::LunchBreak)
            session = SessionKind::Overnight; // outside the day's sessions, weekends included
        // Each send is awaited before the next trade is handled, which keeps the order. A false
        // result means nobody is receiving any more, so the stream ends instead of trading on for
        // no one.
        if (c.ticks) {
            auto sending = c.ticks->send(LivePriceTick{t.price, t.time, t.volume, session});
            if (!co_await std::move(sending))
                co_return ws::Decoded::End;
        }
        if (c.quotes) {
            auto sending = c.quotes->send(us_trade_quote(c.prices, symbol->second, t.symbol, t.price, t.time,
                                                         session, c.clock->now_utc_ms()));
            if (!co_await std::move(sending))
                co_return ws::Decoded::End;
        }
        delivered = true;
    }
    if (delivered)
        co_return ws::Decoded::Delivered;
    co_return ws::Decoded::Ignored;
}

} // namespace

// Takes the senders by value and, once there is something to stream, moves them into the shared
// consumers. The returned handle controls the subscription.
SubHandle spawn_ws_trades(const rt::Executor& ex, const TradeStreamTarget& target,
                          const std::vector<SymbolId>& symbols, UsPriceMaps prices,
                          std::optional<kx_datahub::QuoteSender> quotes,
                          std::optional<rt::Sender<LivePriceTick>> ticks) {
    auto consumers = std::make_shared<TradeConsumers>();
    for (const SymbolId& s : symbols)
        consumers->tickers.insert_or_assign(us_ticker(s), s); // the later symbol stands
    if (consumers->tickers.empty()) {
        // Nothing to stream: the senders go now, so their receivers see the channels closed.
        auto [stop_tx, stop_rx] = rt::oneshot<rt::Unit>();
        return SubHandle(std::move(stop_tx), target.clock);
    }
    // Built from the map and not from symbols, so each distinct ticker is subscribed once, even
    // when several symbols share it.
    std::vector<std::string> frames;
    frames.reserve(consumers->tickers.size());
    for (const auto& [ticker, symbol] : consumers->tickers)
        frames.push_back(subscribe_frame(ticker));
    consumers->prices = std::move(prices);
    consumers->quotes = std::move(quotes);
    consumers->ticks = std::move(ticks);
    consumers->clock = target.clock;

    ws::StreamVenue venue;
    venue.url = target.url;
    venue.options.ca_file = target.ca_file;
    // Returns a copy of the frames on each call, so the full set can be sent again after a
    // reconnect.
    venue.subscribe = [frames = std::move(frames)] { return frames; };
    // The closure's shared pointer keeps the consumers alive, since deliver itself only borrows
    // them.
    venue.decode = [consumers](proxy::WsMessage m) { return deliver(*consumers, std::move(m)); };
    venue.heartbeat = ws::KeepAlive::ping_frame();
    venue.leave = ws::StreamVenue::Leave::Close; // the provider is told when we go
    return ws::start_stream(ex, std::move(venue), yahoo::us_stream_timing(target.timings), target.clock);
}

// ---- subscriptions --------------------------------------------------------------------------

TradeStreamTarget FinnhubUsAdapter::stream_target(std::string url) const {
    return TradeStreamTarget{std::move(url), endpoints_->stream_ca_file, endpoints_->timings, clock_};
}

rt::Task<HubResult<SubHandle>> FinnhubUsAdapter::subscribe(SymbolId symbol, kx_model::Timeframe tf,
                                                           kx_datahub::EventSender sender) {
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    const auto& timings = endpoints_->timings;
    // The subscription gets a shared copy of the adapter, so it does not depend on how long this
    // object lives.
    auto self = std::make_shared<FinnhubUsAdapter>(*this);
    auto url = ws_url();
    // With no stream URL the bars are polled instead. The timeframe check that follows applies to
    // the streaming path only.
    if (!url)
        co_return subscribe_polled_bars(ex, std::move(self), SeriesKey{std::move(symbol), tf},
                                        std::move(sender), timings.polled, clock_);
    // Refused before the stream starts.
    if (auto supported = validate_timeframe(tf); !supported)
        co_return kx_datahub::hub_error(std::move(supported.error()));
    // The stream writes ticks into this bounded channel and the relay reads them.
    auto [tick_tx, tick_rx] = rt::channel<LivePriceTick>(yahoo::kTickCapacity);
    // The symbol is copied into the list here, before it is moved into the relay below. The
    // stream's handle is then handed over with the receiver, so whoever reads the ticks also owns
    // the stream behind them.
    auto stream = spawn_ws_trades(ex, stream_target(std::move(*url)), {symbol}, prices_, std::nullopt,
                                  std::move(tick_tx));
    co_return yahoo::subscribe_relayed_us_bars(
        ex, std::move(self), yahoo_, std::move(symbol), tf, std::move(sender),
        yahoo::RelayedTicks{std::move(tick_rx), std::move(stream), timings.fast_poll, timings.slow_poll},
        clock_);
}

std::optional<SubHandle> FinnhubUsAdapter::subscribe_tickers(std::vector<SymbolId> symbols,
                                                             kx_datahub::QuoteSender sender) {
    auto url = ws_url();
    // The lambda refers to url and symbols on this stack frame, so it must be run before the call
    // returns, and at most once because it moves the URL out. The flag says whether there is a URL
    // to dereference.
    return start_ticker_stream(endpoints_->ticker_executor, url.has_value(), std::move(sender),
                               [&](const rt::Executor& ex, kx_datahub::QuoteSender s) {
                                   // Quotes only: the tick sender is left empty, the reverse of
                                   // what subscribe passes.
                                   return spawn_ws_trades(ex, stream_target(std::move(*url)), symbols,
                                                          prices_, std::move(s), std::nullopt);
                               });
}

} // namespace kx_adapters::finnhub
