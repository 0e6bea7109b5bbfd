// The Alpaca trade stream on the one reconnecting WebSocket loop: trades to ticks for the hybrid
// bars and to quotes for the watchlist, the live operations built on it, and the stream probe.
#include "kx_adapters/alpaca/stream.hpp"

#include "kx_adapters/polled_bars.hpp"
#include "kx_adapters/ws/stream_loop.hpp"
#include "yahoo/text.hpp"

#include "kx_datahub/rt/oneshot.hpp"
#include "kx_math/session.hpp"
#include "kx_model/json.hpp"
#include "kx_model/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace kx_adapters::alpaca_us {

// Turns a set of US symbols into one WebSocket subscription and feeds each matching trade to
// whichever consumers the caller supplied. subscribe and subscribe_tickers both go through
// spawn_ws_trades, which builds a TradeSink and a venue description and hands them to
// ws::start_stream. Incoming messages then reach deliver, which parses them, looks up the ticker
// and sends a tick, a quote or both. The decode callback shares ownership of the sink, so the
// senders live as long as the stream needs them. websocket_latency takes a separate path: probe
// opens its own connection, authenticates, times the reply and closes.
struct AuthMessage {
    std::string action;
    std::string key;
    std::string secret;
};

struct SubscribeMessage {
    std::string action;
    std::vector<std::string> trades;
};

} // namespace kx_adapters::alpaca_us

namespace kx_model::json {
namespace {
namespace al = kx_adapters::alpaca_us;
// The quoted names are the JSON keys that go on the wire. Renaming a C++ member leaves the message
// unchanged, while editing a quoted name changes what the server receives.
constexpr Member<al::AuthMessage> auth_members[] = {
    field<&al::AuthMessage::action>("action"),
    field<&al::AuthMessage::key>("key"),
    field<&al::AuthMessage::secret>("secret"),
};
constexpr RecordDesc<al::AuthMessage> auth_desc{"AuthMessage", auth_members};
constexpr Member<al::SubscribeMessage> subscribe_members[] = {
    field<&al::SubscribeMessage::action>("action"),
    field<&al::SubscribeMessage::trades>("trades"),
};
constexpr RecordDesc<al::SubscribeMessage> subscribe_desc{"SubscribeMessage", subscribe_members};
} // namespace
// These specializations let json::to_text accept the two messages. They must sit in the namespace
// of Codec and come before auth_frame and subscribe_frame, whose calls use them.
template <>
struct Codec<al::AuthMessage> : RecordCodec<al::AuthMessage, auth_desc> {};
template <>
struct Codec<al::SubscribeMessage> : RecordCodec<al::SubscribeMessage, subscribe_desc> {};
} // namespace kx_model::json

namespace kx_adapters::alpaca_us {

namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_datahub::SubHandle;
using kx_model::QuoteBasis;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;
using kx_model::SymbolId;
using yahoo::LivePriceTick;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Where a stream's trades go: the subscribed tickers and their symbols, the price maps, and
// the tick and quote consumers it has.
struct TradeSink {
    // Keyed by the ticker text that us_ticker gives. deliver looks trades up by the upper-case,
    // trimmed symbol, so the two forms have to agree or the trades are skipped.
    std::unordered_map<std::string, SymbolId> tickers;
    UsPriceMaps maps;
    // Either sender may be absent: subscribe_tickers passes only quotes, subscribe only ticks.
    std::optional<kx_datahub::QuoteSender> quotes;
    std::optional<rt::Sender<LivePriceTick>> ticks;
};

// One message: every trade of a subscribed ticker, in order, as a tick and a quote.
rt::Task<ws::Decoded> deliver(const TradeSink& sink, proxy::WsMessage m) {
    if (m.binary)
        co_return ws::Decoded::Ignored;
    // Text that does not parse is ignored rather than ending the stream, so one bad message costs
    // only itself.
    auto parsed = json::parse(m.data);
    if (!parsed)
        co_return ws::Decoded::Ignored;
    // Stays false for messages without a subscribed trade, such as an authentication reply, and
    // the stream loop is then told Ignored instead of Delivered.
    bool delivered = false;
    for (const AlpacaTradeEvent& t : parse_alpaca_ws_trades(*parsed)) {
        const auto symbol = sink.tickers.find(t.symbol);
        if (symbol == sink.tickers.end())
            continue;
        // The session comes from the trade's own time, not from the time it arrived, so a late
        // message is still filed under the session it traded in.
        SessionKind session = kx_math::classify_session(kx_model::Market::Us, t.time_ms);
        if (session == SessionKind::LunchBreak)
            session = SessionKind::Overnight; // every closed minute
        // The tick goes out before the quote. A failed send returns End at once, so the quote of
        // that trade and the remaining trades of the message are dropped.
        if (sink.ticks) {
            auto send = sink.ticks->send(LivePriceTick{t.price, t.time_ms, t.size, session});
            if (!co_await std::move(send))
                co_return ws::Decoded::End;
        }
        if (sink.quotes) {
            auto send = sink.quotes->send(us_trade_quote(sink.maps, symbol->second, t.symbol, t.price,
                                                         t.time_ms, session, QuoteSnapshot::received_now()));
            if (!co_await std::move(send))
                co_return ws::Decoded::End;
        }
        delivered = true;
    }
    co_return delivered ? ws::Decoded::Delivered : ws::Decoded::Ignored;
}

// The frame text with the key id and the secret taken out, plain or as JSON string content.
std::string without_credentials(std::string text, const AlpacaCredentials& c) {
    // Holds up to four forms: each credential as it is and as JSON would escape it. A key such as
    // a"b appears in a JSON reply as a\"b, which a search for the plain form would miss.
    std::vector<std::string> hidden;
    for (const std::string& v : {c.secret_key, c.key_id}) {
        hidden.push_back(v);
        std::string quoted = json::to_text(v);
        // to_text wraps the string in quotes; dropping the first and last character leaves only
        // the escaped content.
        hidden.push_back(quoted.substr(1, quoted.size() - 2));
    }
    // Longest first, because a short value may be part of a longer one. With abc and abcdef,
    // removing abc first would leave def behind.
    std::stable_sort(hidden.begin(), hidden.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // An empty value must be skipped: find would match it at once, erase nothing and loop forever.
    for (const std::string& h : hidden) {
        if (h.empty())
            continue;
        for (std::size_t at = text.find(h); at != std::string::npos; at = text.find(h, at))
            text.erase(at, h.size());
    }
    return text;
}

// Passed to probe by value, so the coroutine owns everything it uses across its suspensions.
struct ProbeSetup {
    std::string url;
    AlpacaCredentials credentials;
    proxy::WsOptions options;
    std::chrono::nanoseconds read_limit{};
    std::shared_ptr<const kx_datahub::Clock> clock;
};

// The measured time runs from before the connection attempt to the authentication reply, so it
// includes connecting, the handshake and the write, not just one round trip. A rejected login is a
// configuration error; the other failures here are network errors.
rt::Task<HubResult<kx_datahub::Duration>> probe(ProbeSetup p) {
    const auto started = p.clock->now_steady();
    auto connected = co_await proxy::connect_ws(p.url, p.options);
    if (!connected)
        co_return kx_datahub::hub_error(
            DataHubError::network(fmt::format("Alpaca WS: {}", connected.error().message)));
    proxy::WsStream& ws = *connected->stream;
    auto sent = co_await ws.write_text(auth_frame(p.credentials));
    if (!sent)
        co_return kx_datahub::hub_error(
            DataHubError::network(fmt::format("Alpaca WS auth: {}", sent.error().message)));
    std::optional<HubResult<kx_datahub::Duration>> outcome;
    // Reads at most four frames, since other text may come before the reply. Each read has its own
    // limit, so a server that keeps sending unrelated text can hold the loop for nearly four times
    // read_limit.
    for (int read = 0; read < 4 && !outcome; ++read) {
        // The two operations race and the loser is cancelled. Index 0 means a frame result
        // arrived, index 1 that the timer ran out first.
        auto race = ws.next_frame() || p.clock->sleep_for(p.read_limit);
        auto got = co_await std::move(race);
        if (got.index() == 1)
            break; // silence
        auto& frame = std::get<0>(got);
        if (!frame || frame->kind != proxy::WsFrame::Kind::Text)
            break;
        // The search includes the JSON quotes, so only the whole string "authenticated" counts,
        // not a longer word containing it. A frame with neither word uses up one read and the loop
        // goes on.
        if (frame->data.find("\"authenticated\"") != std::string::npos)
            outcome = std::chrono::duration_cast<kx_datahub::Duration>(p.clock->now_steady() - started);
        else if (frame->data.find("\"error\"") != std::string::npos)
            outcome = kx_datahub::hub_error(DataHubError::invalid_config(fmt::format(
                "Alpaca WS authentication rejected: {}", without_credentials(frame->data, p.credentials))));
    }
    // Reached after success, rejection and silence alike, because the loop leaves by break or by
    // its condition and not by returning.
    co_await ws.close();
    if (!outcome)
        co_return kx_datahub::hub_error(DataHubError::network("Alpaca WS: no authentication reply"));
    co_return std::move(*outcome);
}

} // namespace

// ---- messages -------------------------------------------------------------------------------

std::string auth_frame(const AlpacaCredentials& credentials) {
    // The result contains the secret in plain text, so treat it as a credential wherever it is
    // kept.
    return json::to_text(AuthMessage{"auth", credentials.key_id, credentials.secret_key});
}

std::string subscribe_frame(const std::vector<std::string>& tickers) {
    return json::to_text(SubscribeMessage{"subscribe", tickers});
}

// Trades keep their order in the message, and an unusable element is skipped without affecting its
// neighbours. A message that is not an array gives an empty list.
std::vector<AlpacaTradeEvent> parse_alpaca_ws_trades(const json::Value& message) {
    std::vector<AlpacaTradeEvent> out;
    if (!message.is_array())
        return out;
    for (const json::Value& e : message.as_array()) {
        // Case matters in these keys: T is the message type and t the time, S is the symbol and s
        // the size. Only elements whose type is exactly "t" are trades.
        const json::Value* type = e.find("T");
        const json::Value* symbol = e.find("S");
        const json::Value* price = e.find("p");
        const json::Value* time = e.find("t");
        if (!type || !type->is_string() || type->as_string() != "t" || !symbol || !symbol->is_string() ||
            !price || !price->is_number() || !time || !time->is_string())
            continue;
        const double p = price->as_number();
        if (!std::isfinite(p) || !(p > 0.0))
            continue;
        const auto ms = parse_rfc3339_ms(time->as_string());
        if (!ms || *ms <= 0)
            continue;
        // Size is optional, unlike price and time: a missing, negative or non-finite size becomes
        // 0 and the trade is kept.
        double size = 0.0;
        if (const json::Value* s = e.find("s");
            s && s->is_number() && std::isfinite(s->as_number()) && s->as_number() >= 0.0)
            size = s->as_number();
        out.push_back({yahoo::ascii_upper(kx_model::trim_unicode_space(symbol->as_string())), p, size, *ms});
    }
    return out;
}

// ---- the stream -----------------------------------------------------------------------------

SubHandle spawn_ws_trades(const rt::Executor& ex, TradeStreamTarget target,
                          const std::vector<SymbolId>& symbols, UsPriceMaps maps,
                          std::optional<kx_datahub::QuoteSender> quotes,
                          std::optional<rt::Sender<LivePriceTick>> ticks) {
    // Shared because the decode callback outlives this call.
    auto sink = std::make_shared<TradeSink>();
    for (const SymbolId& s : symbols)
        sink->tickers.insert_or_assign(us_ticker(s), s); // the later symbol of a ticker wins
    if (sink->tickers.empty()) {
        // Nothing to stream: the consumers' channels close now.
        auto [stop_tx, stop_rx] = rt::oneshot<rt::Unit>();
        return SubHandle(std::move(stop_tx), target.clock);
    }
    sink->maps = std::move(maps);
    sink->quotes = std::move(quotes);
    sink->ticks = std::move(ticks);
    // Listed from the map rather than from symbols, so two symbols with the same ticker are
    // subscribed once. The order is unspecified.
    std::vector<std::string> list;
    list.reserve(sink->tickers.size());
    for (const auto& [ticker, symbol] : sink->tickers)
        list.push_back(ticker);

    ws::StreamVenue venue;
    // Only url, ca_file and wrap are moved out of target; its credentials, timings and clock are
    // still read further down.
    venue.url = std::move(target.url);
    venue.options.ca_file = std::move(target.ca_file);
    // Authentication must precede the subscription. Both frames are built once here, so later
    // changes to the credentials do not reach a running stream.
    venue.subscribe = [auth = auth_frame(target.credentials), subscribe = subscribe_frame(list)] {
        return std::vector<std::string>{auth, subscribe};
    };
    // The task from deliver refers to the sink by reference; the shared pointer captured here
    // keeps it alive, so this callback must outlive the task.
    venue.decode = [sink](proxy::WsMessage m) { return deliver(*sink, std::move(m)); };
    venue.heartbeat = ws::KeepAlive::ping_frame();
    venue.leave = ws::StreamVenue::Leave::Close;
    venue.wrap = std::move(target.wrap);
    return ws::start_stream(ex, std::move(venue), yahoo::us_stream_timing(target.timings), target.clock);
}

// ---- the adapter's live operations ----------------------------------------------------------

std::string AlpacaUsAdapter::ws_url() const {
    const std::string& preset = options_->rest_base;
    const std::string base = api_.base_url.value_or(preset);
    if (base.starts_with(preset))
        return options_->stream;
    if (base.starts_with("https://"))
        return fmt::format("wss://{}/v2/iex", std::string_view(base).substr(8));
    if (base.starts_with("http://"))
        return fmt::format("ws://{}/v2/iex", std::string_view(base).substr(7));
    return options_->stream;
}

// Without credentials the bars come from polling alone. With them, a trade stream for the one
// symbol feeds ticks to the hybrid bars, which also receive the two polling intervals.
rt::Task<HubResult<SubHandle>> AlpacaUsAdapter::subscribe(SymbolId symbol, kx_model::Timeframe tf,
                                                          kx_datahub::EventSender sender) {
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    const auto& timings = options_->timings.live;
    const auto creds = credentials();
    if (!creds)
        co_return subscribe_polled_bars(ex, clone(), SeriesKey{std::move(symbol), tf}, std::move(sender),
                                        timings.polled, clock_);
    // Refused before the stream starts.
    if (auto ok = validate_timeframe(tf); !ok)
        co_return kx_datahub::hub_error(std::move(ok.error()));
    auto [tick_tx, tick_rx] = rt::channel<LivePriceTick>(yahoo::kTickCapacity);
    TradeStreamTarget target{ws_url(), *creds, options_->stream_ca_file, timings, clock_, options_->wrap};
    // symbol is copied into the list here because it is moved into the hybrid subscription below.
    auto stream = spawn_ws_trades(ex, std::move(target), {symbol}, maps_, std::nullopt, std::move(tick_tx));
    // The feed takes both the tick receiver and the stream's handle, so whoever holds the feed
    // controls the stream's life.
    yahoo::HybridFeed feed{std::move(tick_rx), std::move(stream), timings.fast_poll, timings.slow_poll};
    co_return yahoo::subscribe_hybrid_us_bars(ex, clone(), std::move(symbol), tf, std::move(sender),
                                              std::move(feed), clock_);
}

std::optional<SubHandle> AlpacaUsAdapter::subscribe_tickers(std::vector<SymbolId> symbols,
                                                            kx_datahub::QuoteSender sender) {
    const auto creds = credentials();
    // The callback dereferences creds, so it relies on being called only when the flag is true. It
    // also captures locals by reference and must run before this call returns.
    return start_ticker_stream(
        options_->ticker_executor, creds.has_value(), std::move(sender),
        [&](const rt::Executor& ex, kx_datahub::QuoteSender s) {
            TradeStreamTarget target{
                ws_url(), *creds, options_->stream_ca_file, options_->timings.live, clock_, options_->wrap};
            return spawn_ws_trades(ex, std::move(target), symbols, maps_, std::move(s), std::nullopt);
        });
}

rt::Task<HubResult<kx_datahub::Duration>> AlpacaUsAdapter::websocket_latency() {
    const auto creds = credentials();
    if (!creds)
        co_return kx_datahub::hub_error(DataHubError::invalid_config(std::string(kCredentialsMessage)));
    // Uses the same URL and CA file as the live stream, so the probe measures the endpoint that
    // subscriptions would use.
    ProbeSetup setup{ws_url(), *creds, {}, options_->timings.probe_read, clock_};
    setup.options.ca_file = options_->stream_ca_file;
    auto op = probe(std::move(setup));
    co_return co_await std::move(op);
}

} // namespace kx_adapters::alpaca_us
