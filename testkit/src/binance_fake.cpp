/*
 * Answers Binance spot REST requests and WebSocket subscriptions from data stored beforehand
 * through the setters. A request enters serve, which asks the optional override first and then
 * picks an endpoint by path, reading the stored klines, tickers and exchange info. Setters and
 * serve share that state under mu_, because requests may arrive while a test is still changing it.
 * The stream side is separate: set_stream hands ws_ a script that acknowledges a SUBSCRIBE and
 * then sends prepared pushes. The static frame builders produce message text in the matching
 * format and touch no shared state.
 */
#include "testkit/binance_fake.hpp"

#include "numbers.hpp"

#include "testkit/venue_fake.hpp"

#include "kx_model/json.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace testkit {

using detail::to_int;

namespace {

std::string number_text(double v) {
    return fmt::format("{}", v);
}

} // namespace

// Both servers are set up before any test data exists. The set_stream call installs a script at
// once, so a SUBSCRIBE is acknowledged even if the test never scripts the stream.
BinanceFake::BinanceFake(WsServer::Tls stream_tls) : ws_(stream_tls) {
    // The handler keeps a plain this, so the object must stay at the same address while http_ can
    // call it.
    http_.set_handler([this](const RecordedRequest& r) { return serve(r); });
    set_stream();
}

// Bars must be sorted by ascending time, because serve finds the range by binary search. A second
// call for the same pair replaces the first. An empty list is still a known pair and yields "[]",
// while a pair never set yields a 400.
void BinanceFake::set_klines(const std::string& symbol, const std::string& interval,
                             std::vector<kx_model::Bar> bars) {
    std::lock_guard lock(mu_);
    // The key must be built exactly as in serve, for example "BTCUSDT 1m".
    klines_[symbol + " " + interval] = std::move(bars);
}

void BinanceFake::set_exchange_info(std::string body) {
    std::lock_guard lock(mu_);
    exchange_info_ = std::move(body);
}

// The text is spliced into the reply array without parsing, so it must be one complete JSON value.
void BinanceFake::set_ticker(const std::string& code, std::string ticker_json) {
    std::lock_guard lock(mu_);
    tickers_[code] = std::move(ticker_json);
}

// A single rejected code makes the whole batch fail with a 400, unlike a code with no ticker,
// which is just left out. Adding a code twice changes nothing.
void BinanceFake::reject_ticker_code(const std::string& code) {
    std::lock_guard lock(mu_);
    rejected_.push_back(code);
}

namespace {
// The codes of a ticker request's "symbols" JSON array.
std::vector<std::string> ticker_codes(const std::string& target) {
    std::vector<std::string> out;
    for (const auto& [key, value] : VenueFake::query_pairs(target)) {
        if (key != "symbols")
            continue;
        // Text that is not a JSON array adds no codes, and elements that are not strings are
        // skipped, so malformed input ends as an empty list instead of an error.
        auto parsed = kx_model::json::parse(value);
        if (parsed && parsed->is_array())
            for (const auto& v : parsed->as_array())
                if (v.is_string())
                    out.push_back(v.as_string());
    }
    return out;
}
} // namespace

// Rebuilt from the recorded requests on each call, with one inner list per ticker request in their
// recorded order. Requests that were answered with an error count too, and one without symbols
// gives an empty list.
std::vector<std::vector<std::string>> BinanceFake::ticker_batches() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : http_.requests())
        if (r.target.rfind("/api/v3/ticker/24hr", 0) == 0)
            out.push_back(ticker_codes(r.target));
    return out;
}

// The override sees each request before the built-in endpoints. Returning nullopt lets the normal
// answer through, and setting an empty function turns the override off.
void BinanceFake::set_override(
    std::function<std::optional<HttpReply>(const RecordedRequest&)> override_reply) {
    std::lock_guard lock(mu_);
    override_ = std::move(override_reply);
}

void BinanceFake::set_stream(std::vector<WsPush> after_subscribe,
                             std::optional<std::chrono::milliseconds> lifetime) {
    WsScript script;
    if (lifetime)
        script.pushes = {WsPush::of(WsPush::Kind::Close, {}, *lifetime)};
    // The pushes are captured by value because the script outlives this call. Each further
    // SUBSCRIBE gets the acknowledgement and the same pushes again; other messages get no reply.
    script.reply = [after_subscribe](const std::string& message) {
        std::vector<WsPush> out;
        auto parsed = kx_model::json::parse(message);
        if (!parsed)
            return out;
        const auto* method = parsed->find("method");
        const auto* id = parsed->find("id");
        if (!method || !method->is_string() || method->as_string() != "SUBSCRIBE")
            return out;
        // The id is echoed as JSON text, so a number stays a number and a string keeps its quotes:
        // id 7 gives {"result":null,"id":7}. The acknowledgement goes in ahead of the scripted
        // pushes.
        out.push_back(WsPush::text(fmt::format(R"({{"result":null,"id":{}}})",
                                               id ? kx_model::json::to_text(*id) : std::string("null"))));
        out.insert(out.end(), after_subscribe.begin(), after_subscribe.end());
        return out;
    };
    ws_.set_script(std::move(script));
}

// Returns the raw value without percent-decoding. The first match wins, so "limit=5&limit=9" gives
// 5. A name without "=" gives an empty string, which callers can tell from the nullopt of a
// missing name.
std::optional<std::string> BinanceFake::query(const std::string& target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return std::string(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

HttpReply BinanceFake::serve(const RecordedRequest& r) {
    std::function<std::optional<HttpReply>(const RecordedRequest&)> override_reply;
    {
        // The override is copied under the lock but called after its release, so it may itself use
        // setters that take mu_ without deadlocking.
        std::lock_guard lock(mu_);
        override_reply = override_;
    }
    if (override_reply)
        if (auto reply = override_reply(r))
            return *reply;
    const std::string path = r.target.substr(0, r.target.find('?'));
    // Held until the reply is built, since the code below works on references into the stored
    // maps.
    std::lock_guard lock(mu_);
    if (path == "/api/v3/exchangeInfo")
        return HttpReply::json(exchange_info_);
    if (path == "/api/v3/ticker/24hr") {
        const auto codes = ticker_codes(r.target);
        std::string body = "[";
        for (const auto& c : codes) {
            // Returning here drops whatever was already collected, so the position of the rejected
            // code in the batch does not matter.
            if (std::find(rejected_.begin(), rejected_.end(), c) != rejected_.end())
                return HttpReply::json(R"({"code":-1121,"msg":"Invalid symbol."})", 400);
            const auto found = tickers_.find(c);
            if (found == tickers_.end())
                continue;
            if (body.size() > 1)
                body += ',';
            body += found->second;
        }
        return HttpReply::json(body + "]");
    }
    if (path == "/api/v3/time")
        return HttpReply::json(fmt::format(R"({{"serverTime":{}}})", kServerTime));
    if (path != "/api/v3/klines")
        return HttpReply::json(R"({"code":-1,"msg":"not found"})", 404);
    const auto symbol = query(r.target, "symbol").value_or("");
    const auto interval = query(r.target, "interval").value_or("");
    const auto found = klines_.find(symbol + " " + interval);
    if (found == klines_.end())
        return HttpReply::json(R"({"code":-1121,"msg":"Invalid symbol."})", 400);
    const auto& bars = found->second;
    // A missing limit counts as 500, and the rest is clamped: 0 becomes 1 and 5000 becomes 1000.
    const auto limit =
        static_cast<std::size_t>(std::clamp<std::int64_t>(to_int(query(r.target, "limit"), 500), 1, 1000));
    // Both bounds are inclusive, and an absent one leaves its side open. With bars at 0, 60000 and
    // 120000, a start and end of 60000 select just the middle bar.
    const std::int64_t start = to_int(query(r.target, "startTime"), std::numeric_limits<std::int64_t>::min());
    const std::int64_t end = to_int(query(r.target, "endTime"), std::numeric_limits<std::int64_t>::max());
    auto first = std::lower_bound(bars.begin(), bars.end(), start,
                                  [](const kx_model::Bar& b, std::int64_t t) { return b.time < t; });
    auto last = std::upper_bound(bars.begin(), bars.end(), end,
                                 [](std::int64_t t, const kx_model::Bar& b) { return t < b.time; });
    // A start after the end can put first beyond last; the check below then leaves the page empty,
    // where the subtraction would otherwise wrap to a huge size. With five matching bars and limit
    // 2, a startTime gives the two oldest and its absence the two newest, in ascending order
    // either way.
    std::vector<kx_model::Bar> page;
    if (first < last) {
        // From the start when one is given, else the newest bars up to the end.
        if (query(r.target, "startTime"))
            page.assign(first,
                        first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(limit, last - first)));
        else
            page.assign(last - static_cast<std::ptrdiff_t>(std::min<std::size_t>(limit, last - first)), last);
    }
    return HttpReply::json(kline_rows(page));
}

// Prices and volume are written as strings and times as numbers. The close time is the open time
// plus 59999, so 60000 gives 119999. The remaining columns are constants.
std::string BinanceFake::kline_rows(const std::vector<kx_model::Bar>& bars) {
    std::string out = "[";
    for (const auto& b : bars) {
        if (out.size() > 1)
            out += ',';
        out += fmt::format(R"([{},"{}","{}","{}","{}","{}",{},"0",10,"0","0","0"])", b.time,
                           number_text(b.open), number_text(b.high), number_text(b.low), number_text(b.close),
                           number_text(b.volume), b.time + 59999);
    }
    return out + "]";
}

// The symbol goes in twice, unescaped and with its case unchanged. The event time is one past the
// bar's open time, and closed becomes the "x" flag.
std::string BinanceFake::kline_frame(const std::string& symbol, const std::string& interval,
                                     const kx_model::Bar& b, bool closed) {
    return fmt::format(
        R"({{"e":"kline","E":{},"s":"{}","k":{{"t":{},"T":{},"s":"{}","i":"{}","o":"{}","h":"{}",)"
        R"("l":"{}","c":"{}","v":"{}","x":{},"q":"0","n":3}}}})",
        b.time + 1, symbol, b.time, b.time + 59999, symbol, interval, number_text(b.open),
        number_text(b.high), number_text(b.low), number_text(b.close), number_text(b.volume),
        closed ? "true" : "false");
}

// The open price is worked back from the last price and the change: 150 after a 50 percent rise
// gives 150 / 1.5 = 100. A change of -100 would make the divisor zero. The open time lies 86400000
// ms, one day, before the event.
std::string BinanceFake::ticker_frame(const std::string& symbol, double last, double change_pct,
                                      std::int64_t event_time) {
    return fmt::format(R"({{"e":"24hrTicker","E":{},"s":"{}","P":"{}","c":"{}","o":"{}","O":{},"v":"12.5",)"
                       R"("q":"1000.25"}})",
                       event_time, symbol, number_text(change_pct), number_text(last),
                       number_text(last / (1 + change_pct / 100)), event_time - 86400000);
}

} // namespace testkit
