// The maintained exchange streams: the subscribe text and handlers of one stream on the
// reconnecting WebSocket loop, the rejection rules, the diagnostic events and the latency
// probe.

#include "kx_adapters/crypto/exchange_ws/feed.hpp"

#include "kx_datahub/rt/oneshot.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kx_adapters::exchange_ws {

namespace rt = kx_datahub::rt;
using kx_datahub::DataHubError;
using kx_datahub::Duration;
using kx_datahub::HubResult;
using kx_model::InternalMarketEvent;
using kx_model::SymbolId;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The probe payload of the Binance family: 12 ASCII bytes used for nothing else.
constexpr std::string_view kProbePayload = "nuvor-probe1";
// Codes are compared as text, after code_text has made the number 429 and the string "429" equal.
// They lead to a new connection, whatever the tolerated flag says.
constexpr std::array<std::string_view, 3> kRetryableCodes{"50011", "30006", "429"};

// Guards g_hook, which may be replaced while streams on other threads record events.
std::mutex g_hook_mu;
StreamEventHook g_hook;

void record(StreamEvent::Level level, std::string message,
            std::vector<std::pair<std::string, std::string>> fields) {
    StreamEventHook hook;
    {
        // The hook is copied under the lock and called outside it, so a slow hook blocks nobody
        // and a hook may itself call set_stream_event_hook without deadlock. A hook just replaced
        // can therefore still receive an event already under way.
        std::lock_guard lock(g_hook_mu);
        hook = g_hook;
    }
    if (hook)
        hook(StreamEvent{.level = level, .message = std::move(message), .fields = std::move(fields)});
}

// A rejection code as text: a string as it is, a number by its decimal text.
std::string code_text(const json::Value& code) {
    if (code.is_string())
        return code.as_string();
    return json::to_text(code);
}

// What one stream keeps across connections, and the handler of the current one.
template <class Handler, class Item>
struct StreamState {
    // The handler is empty until the first subscribe and is rebuilt from make_handler after that.
    // With tolerated set, a rejection that is not retryable leaves the stream running, since the
    // other symbols of the request may still be served.
    Feed feed;
    std::function<Handler()> make_handler;
    std::optional<Handler> handler;
    rt::Sender<Item> sink;
    bool tolerated = false;
};

template <class Handler, class Item>
rt::Task<ws::Decoded> on_message(std::shared_ptr<StreamState<Handler, Item>> st, proxy::WsMessage m) {
    if (m.binary)
        co_return ws::Decoded::Ignored;
    auto parsed = json::parse(m.data);
    // Text that is not JSON is passed over; this includes the bare "pong" that answers the text
    // heartbeat.
    if (!parsed)
        co_return ws::Decoded::Ignored;
    const json::Value& message = *parsed;
    const json::Value* event = message.find("event");
    const json::Value* code = message.find("code");
    // For the Binance family a code field alone marks a rejection. The others need the event
    // "error", so a message of theirs that merely carries a code is handled as usual.
    const bool rejection =
        (event && event->is_string() && event->as_string() == "error") || (st->feed.binance_family() && code);
    if (rejection) {
        std::vector<std::pair<std::string, std::string>> fields{{"feed", st->feed.debug()}};
        std::optional<std::string> text;
        if (code) {
            text = code_text(*code);
            fields.emplace_back("code", *text);
        }
        // Recorded before the outcome is chosen, so tolerated and retried rejections are reported
        // too.
        record(StreamEvent::Level::Warning, "Market stream subscription rejected", std::move(fields));
        // The retryable codes are tested first: "50011" reconnects even a stream with several
        // symbols. Any other code, or none, is ignored for several symbols and ends the stream for
        // a single one.
        if (text && std::find(kRetryableCodes.begin(), kRetryableCodes.end(), *text) != kRetryableCodes.end())
            co_return ws::Decoded::Reconnect;
        co_return st->tolerated ? ws::Decoded::Ignored : ws::Decoded::End;
    }
    // Checked before decoding, so a stream whose consumer has gone ends at the next message even
    // if that message would yield no items.
    if (st->sink.is_closed())
        co_return ws::Decoded::End;
    if (!st->feed.matches_product(message) || !st->handler)
        co_return ws::Decoded::Ignored;
    auto items = (*st->handler)(message);
    for (auto& item : items) {
        auto send = st->sink.send(std::move(item));
        // Each send is awaited before the next, which keeps the order of the handler, such as a
        // closed bar ahead of its successor. A refused send means that the consumer is gone.
        if (!co_await std::move(send))
            co_return ws::Decoded::End;
    }
    // Moving the items out does not shrink the vector, so empty() still tells whether the message
    // produced anything.
    co_return items.empty() ? ws::Decoded::Ignored : ws::Decoded::Delivered;
}

template <class Handler, class Item>
ws::StreamVenue venue_of(std::shared_ptr<StreamState<Handler, Item>> st, std::string url, std::string text,
                         const StreamEnv& env) {
    ws::StreamVenue v;
    v.url = std::move(url);
    v.options = env.options;
    // Each connection starts with a fresh handler, so a candle remembered before an interruption
    // neither suppresses nor closes bars received after it.
    v.subscribe = [st, text = std::move(text)] {
        st->handler.emplace(st->make_handler());
        return std::vector<std::string>{text};
    };
    v.decode = [st](proxy::WsMessage m) { return on_message(st, std::move(m)); };
    // The Binance family is kept alive with ping control frames, the others with the plain text
    // "ping"; Feed::ping makes the same distinction.
    v.heartbeat = st->feed.binance_family() ? ws::KeepAlive::ping_frame() : ws::KeepAlive::text("ping");
    v.denied_statuses = {401, 403, 451};
    // A refusal that ends the stream is a warning with its status, while a failure that will be
    // tried again is recorded only at debug level.
    v.connect_failed = [feed = st->feed](int status, bool ends) {
        if (ends)
            record(StreamEvent::Level::Warning, "Market stream access denied",
                   {{"feed", feed.debug()}, {"status", std::to_string(status)}});
        else
            record(StreamEvent::Level::Debug, "Market stream handshake failed", {{"feed", feed.debug()}});
    };
    return v;
}

// The sink is taken by value so that the coroutine owns its copy while it is suspended in the
// send.
rt::Task<bool> tell_interrupted(rt::Sender<InternalMarketEvent> sink) {
    auto send = sink.send(InternalMarketEvent::StreamInterrupted{});
    co_return co_await std::move(send);
}

// Wraps a known answer in a task, because the interrupted callback has to return one.
rt::Task<bool> still_wanted(bool open) {
    co_return open;
}

HubResult<Duration> probe_failure(std::string text) {
    return kx_datahub::hub_error(DataHubError::network(std::move(text)));
}

} // namespace

// An empty hook switches reporting off, as record() tests it before the call.
void set_stream_event_hook(StreamEventHook hook) {
    std::lock_guard lock(g_hook_mu);
    g_hook = std::move(hook);
}

kx_datahub::SubHandle Feed::candles(const rt::Executor& ex, const StreamEnv& env, SymbolId symbol,
                                    kx_model::Timeframe tf, kx_datahub::EventSender sender) const {
    // The same channel text goes into the subscribe message and into the handler, which uses it to
    // filter replies, so both must come from this one value.
    const std::string ch = channel(tf);
    const json::Value message = subscription({symbol}, ch);
    auto st = std::make_shared<StreamState<CandleHandler, InternalMarketEvent>>();
    st->feed = *this;
    // Everything is captured by value because the factory runs again on later connections, when
    // this Feed may no longer exist.
    st->make_handler = [feed = *this, symbol, tf, ch, clock = env.clock] {
        return CandleHandler(feed, symbol, tf, ch, clock);
    };
    st->sink = std::move(sender);
    // The message names one symbol, so this is false here and a rejection that is not retryable
    // ends a candle stream.
    st->tolerated = names_several_symbols(message);
    auto venue = venue_of(st, candle_endpoint(env.endpoints), subscription_text(message), env);
    venue.interrupted = [st] { return tell_interrupted(st->sink); };
    return ws::start_stream(ex, std::move(venue), env.timing, env.clock);
}

kx_datahub::SubHandle Feed::tickers(const rt::Executor& ex, const StreamEnv& env,
                                    std::vector<SymbolId> symbols, kx_datahub::QuoteSender sender) const {
    const std::string ch = channel(std::nullopt);
    const json::Value message = subscription(symbols, ch);
    auto index = std::make_shared<SymbolIndex>();
    // Keyed by code alone: if two symbols share a code, the later one receives the quotes.
    for (const auto& s : symbols)
        (*index)[s.code()] = s;
    auto st = std::make_shared<StreamState<TickerHandler, kx_model::QuoteSnapshot>>();
    st->feed = *this;
    // The handler gets a bare pointer to the index; the shared pointer captured here, and kept in
    // st beside the handler, is what keeps it alive.
    st->make_handler = [feed = *this, ch, index] { return TickerHandler(feed, ch, index.get()); };
    st->sink = std::move(sender);
    st->tolerated = names_several_symbols(message);
    auto venue = venue_of(st, ticker_endpoint(env.endpoints), subscription_text(message), env);
    // Nothing is told of a lost connection; a consumer that went away ends the stream.
    venue.interrupted = [st] { return still_wanted(!st->sink.is_closed()); };
    return ws::start_stream(ex, std::move(venue), env.timing, env.clock);
}

rt::Task<HubResult<Duration>> Feed::ping(std::string url, StreamEnv env) const {
    auto connect = proxy::connect_ws(std::move(url), env.options);
    auto connected = co_await std::move(connect);
    if (!connected)
        co_return probe_failure("WebSocket: " + connected.error().message);
    auto& stream = *connected->stream;
    // The clock starts after the handshake, so the result is the round trip of one probe and not
    // the time to connect.
    const auto started = env.clock->now_steady();
    auto probe = binance_family() ? stream.ping(std::string(kProbePayload)) : stream.write_text("ping");
    auto sent = co_await std::move(probe);
    if (!sent)
        co_return probe_failure("WebSocket: " + sent.error().message);
    for (;;) {
        auto read = stream.next_frame();
        auto frame = co_await std::move(read);
        if (!frame) {
            if (frame.error().kind == proxy::WsError::Kind::Ended)
                co_return probe_failure("WebSocket ended before pong");
            co_return probe_failure("WebSocket: " + frame.error().message);
        }
        using Kind = proxy::WsFrame::Kind;
        // A Binance pong must return the probe payload, so a pong that answers nothing of ours is
        // not taken for the reply.
        const bool reply = binance_family() ? frame->kind == Kind::Pong && frame->data == kProbePayload
                                            : frame->kind == Kind::Text && frame->data == "pong";
        if (frame->kind == Kind::Close)
            co_return probe_failure("WebSocket closed before pong");
        if (!reply)
            continue; // a Ping was answered by the read itself
        // Taken before the close below, which would otherwise be counted in the latency.
        const auto elapsed = std::chrono::duration_cast<Duration>(env.clock->now_steady() - started);
        auto close = stream.close();
        co_await std::move(close);
        co_return elapsed;
    }
}

namespace {

struct BothProbes {
    std::mutex mu;
    std::optional<Duration> first;
};

// Gives a failure at once; a success only once the other probe has succeeded too.
rt::Task<HubResult<Duration>> one_of_two(Feed feed, std::string url, StreamEnv env,
                                         std::shared_ptr<BothProbes> both) {
    auto probe = feed.ping(std::move(url), std::move(env));
    auto r = co_await std::move(probe);
    if (!r)
        co_return r;
    {
        // The lock lives in its own block so that it is released before the wait below; held
        // across that wait, it would block the other probe.
        std::lock_guard lock(both->mu);
        // The second success reports the slower of the two: 40 ms and 55 ms give 55 ms.
        if (both->first)
            co_return std::max(*both->first, *r);
        both->first = *r;
    }
    // The first success must not finish, or it would win the race before the other probe is known.
    // It waits on a channel that nobody sends to, with keep holding the sending end open, until
    // the race cancels it.
    auto [keep, never] = rt::oneshot<rt::Unit>();
    co_await never.recv();
    co_return *r;
}

} // namespace

rt::Task<HubResult<Duration>> Feed::websocket_latency(StreamEnv env) const {
    if (kind_ != Kind::Okx) {
        auto probe = ping(candle_endpoint(env.endpoints), env);
        co_return co_await std::move(probe);
    }
    auto both = std::make_shared<BothProbes>();
    // The || operator ends with the first task to finish and cancels the other. As one_of_two
    // holds back the first success, that is either a failure or the second success.
    auto race = one_of_two(*this, env.endpoints.okx_business_stream, env, both) ||
                one_of_two(*this, env.endpoints.okx_public_stream, env, both);
    auto r = co_await std::move(race);
    // The variant tells which task finished, and only that alternative holds a result.
    co_return r.index() == 0 ? std::move(std::get<0>(r)) : std::move(std::get<1>(r));
}

} // namespace kx_adapters::exchange_ws
