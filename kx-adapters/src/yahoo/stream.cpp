// The Yahoo price stream: one reconnecting WebSocket per subscription, pricing frames turned
// into quote snapshots, and the ticks of one symbol for the hybrid engine.
#include "kx_adapters/yahoo/live.hpp"

#include "kx_adapters/ws/stream_loop.hpp"
#include "kx_adapters/yahoo/pricing.hpp"

#include "text.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/rt/oneshot.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "kx_model/text.hpp"

#include <unordered_map>

namespace kx_adapters::yahoo {

namespace rt = kx_datahub::rt;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;

namespace {

// The message sent after connecting: a JSON object with one member, the list of tickers.
struct SubscribeFrame {
    std::vector<std::string> subscribe;
};

using StreamTickers = std::unordered_map<std::string, SymbolId>;

// The subscription key of a symbol: its code trimmed, ASCII letters upper-cased.
std::string ticker_key(const SymbolId& s) {
    // Built the same way for every symbol, so differently cased spellings of one ticker meet in
    // one map entry. The id of an incoming tick is looked up exactly as decoded.
    return ascii_upper(kx_model::trim_unicode_space(s.code()));
}

// One text frame: a snapshot for a subscribed ticker, or nothing.
rt::Task<ws::Decoded> deliver(const StreamTickers& tickers, const kx_datahub::QuoteSender& out,
                              const kx_datahub::Clock& clock, std::atomic<std::uint64_t>& future_ticks,
                              proxy::WsMessage m) {
    if (m.binary)
        co_return ws::Decoded::Ignored; // a sign of life, already stamped by the loop
    auto bytes = yahoo_frame_bytes(m.data);
    if (!bytes)
        co_return ws::Decoded::Ignored;
    const std::int64_t now = clock.now_utc_ms();
    auto tick = decode_yahoo_pricing_bytes(*bytes, now);
    if (!tick)
        co_return ws::Decoded::Ignored;
    if (tick->time > kx_datahub::latest_live_tick_time(now)) {
        // It would move the forming bar, the overnight bars and the quote past every later price.
        ++future_ticks;
        co_return ws::Decoded::Ignored;
    }
    auto symbol = tickers.find(tick->id);
    if (symbol == tickers.end())
        co_return ws::Decoded::Ignored;
    auto snapshot = tick->to_quote_snapshot(symbol->second, clock.now_utc_ms());
    if (!snapshot)
        co_return ws::Decoded::Ignored;
    auto send = out.send(std::move(*snapshot));
    // A send that reports failure becomes End rather than Ignored, which tells the loop that
    // quotes no longer have a taker.
    co_return co_await std::move(send) ? ws::Decoded::Delivered : ws::Decoded::End;
}

// Both channel ends and the clock are taken by value, so they live as long as the coroutine. It
// returns when the quote channel closes or a tick cannot be sent, and returning destroys both
// ends, which passes the shutdown on in either direction.
rt::Task<void> forward_ticks(rt::Receiver<QuoteSnapshot> quotes, rt::Sender<LivePriceTick> ticks,
                             std::shared_ptr<const kx_datahub::Clock> clock) {
    for (;;) {
        auto next = quotes.recv();
        auto q = co_await std::move(next);
        if (!q)
            co_return;
        // A quote without its own time is stamped with the clock's present time, and one without a
        // session counts as regular.
        LivePriceTick t{q->last, q->ts.value_or(clock->now_utc_ms()), 0.0,
                        q->facts.session.value_or(kx_model::SessionKind::Regular)};
        auto send = ticks.send(t);
        if (!co_await std::move(send))
            co_return;
    }
}

} // namespace

} // namespace kx_adapters::yahoo

namespace kx_model::json {
inline constexpr Member<kx_adapters::yahoo::SubscribeFrame> subscribe_frame_members[] = {
    field<&kx_adapters::yahoo::SubscribeFrame::subscribe>("subscribe"),
};
inline constexpr RecordDesc<kx_adapters::yahoo::SubscribeFrame> subscribe_frame_desc{"SubscribeFrame",
                                                                                     subscribe_frame_members};
template <>
struct Codec<kx_adapters::yahoo::SubscribeFrame>
    : RecordCodec<kx_adapters::yahoo::SubscribeFrame, subscribe_frame_desc> {};
} // namespace kx_model::json

namespace kx_adapters::yahoo {

// Limits and delays come from the caller's timings; the jitter, the reset rule and the immediate
// resend are fixed here for each stream that uses this function.
ws::StreamTiming us_stream_timing(const YahooLiveTimings& t) {
    ws::StreamTiming s;
    s.connect_limit = t.connect_limit;
    s.heartbeat_period = t.heartbeat;
    s.silence_limit = t.silence_limit;
    s.first_delay = t.first_delay;
    s.max_delay = t.max_delay;
    s.jitter = 0.0;
    s.reset = ws::StreamTiming::Reset::OnConnect;
    s.resend_at_once = true;
    return s;
}

std::string yahoo_subscribe_frame(const std::vector<std::string>& tickers) {
    return kx_model::json::to_text(SubscribeFrame{tickers});
}

kx_datahub::SubHandle subscribe_yahoo_tickers(const rt::Executor& ex, const YahooStreamTarget& target,
                                              const std::vector<SymbolId>& symbols,
                                              kx_datahub::QuoteSender sender) {
    // Shared because the decode callback outlives this function and keeps the map through its own
    // copy of the pointer. Nothing changes the map once the stream starts.
    auto tickers = std::make_shared<StreamTickers>();
    for (const SymbolId& s : symbols)
        (*tickers)[ticker_key(s)] = s; // a later symbol with the same ticker replaces the earlier
    if (tickers->empty()) {
        // Nothing to stream: the sender goes now, so the receiver sees the channel closed.
        auto [stop_tx, stop_rx] = rt::oneshot<rt::Unit>();
        kx_datahub::QuoteSender dropped = std::move(sender);
        return kx_datahub::SubHandle(std::move(stop_tx), target.clock);
    }
    std::vector<std::string> list;
    // The order of the list is that of the hash map, not of the symbols argument, so nothing may
    // depend on it.
    list.reserve(tickers->size());
    for (const auto& [ticker, symbol] : *tickers)
        list.push_back(ticker);

    ws::StreamVenue venue;
    venue.url = target.url;
    venue.options.ca_file = target.ca_file;
    venue.options.max_message_bytes = kMaxPricingFrameBytes;
    venue.subscribe = [frame = yahoo_subscribe_frame(list)] { return std::vector<std::string>{frame}; };
    // deliver takes the map, sender, clock and counter by reference, and they refer to what this
    // lambda captured. The lambda must therefore outlive each task it returns, and target.clock
    // and target.future_ticks must not be null.
    venue.decode = [tickers, out = std::move(sender), clock = target.clock,
                    future_ticks = target.future_ticks](proxy::WsMessage m) {
        return deliver(*tickers, out, *clock, *future_ticks, std::move(m));
    };
    venue.heartbeat = ws::KeepAlive::ping_frame();
    venue.leave = ws::StreamVenue::Leave::Close; // the streamer is told when we go
    venue.wrap = target.wrap;
    return ws::start_stream(ex, std::move(venue), us_stream_timing(target.timings), target.clock);
}

// Chains two channels: the stream writes quotes into the first, forward_ticks turns them into
// ticks for the second. The caller gets the tick receiver together with the handle of the
// underlying subscription.
std::pair<rt::Receiver<LivePriceTick>, kx_datahub::SubHandle>
spawn_yahoo_price_ticks(const rt::Executor& ex, const YahooStreamTarget& target, SymbolId symbol) {
    auto [tick_tx, tick_rx] = rt::channel<LivePriceTick>(kTickCapacity);
    auto [quote_tx, quote_rx] = rt::channel<QuoteSnapshot>(kTickCapacity);
    auto handle = subscribe_yahoo_tickers(ex, target, {std::move(symbol)}, std::move(quote_tx));
    // Nothing holds on to this task; it ends through its channels alone, when the stream drops the
    // quote sender or a tick send fails.
    rt::spawn_detached(ex, forward_ticks(std::move(quote_rx), std::move(tick_tx), target.clock));
    return {std::move(tick_rx), std::move(handle)};
}

} // namespace kx_adapters::yahoo
