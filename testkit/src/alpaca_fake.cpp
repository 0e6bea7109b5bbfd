/*
 * Serves scripted market data over two loopback servers: a REST side for bars, snapshots and the
 * latest trade, and a WebSocket side for sign-in and trade subscriptions. Setters store JSON text
 * under a mutex, and the REST handler takes the same mutex to build each reply, so a test may
 * change the data while requests arrive. Queued failures come before stored data. The stream works
 * from a script that is rebuilt whenever the sign-in mode changes.
 */
#include "testkit/alpaca_fake.hpp"

#include "testkit/eastmoney_fake.hpp"

#include "kx_model/json.hpp"

#include <algorithm>
#include <charconv>

namespace testkit {

namespace {

std::string path_of(const RecordedRequest& r) {
    return r.target.substr(0, r.target.find('?'));
}

std::string number(double v) {
    return kx_model::json::to_text(v);
}

// The result carries its own quotation marks, so callers splice it into JSON without adding any.
std::string quoted(std::string_view s) {
    return kx_model::json::to_text(std::string(s));
}

// The text member `key` of a parsed message, or "".
std::string member(const kx_model::json::Value& v, std::string_view key) {
    // A missing member and one that is not a string both give "", so callers compare the result
    // without checking the type first.
    const auto* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string();
}

} // namespace

AlpacaFake::AlpacaFake(std::string key_id, std::string secret)
    : key_id_(std::move(key_id)), secret_(std::move(secret)),
      latest_trade_(
          R"({"symbol":"AAPL","trade":{"t":"2024-06-03T14:30:00.123456Z","x":"V","p":187.5,"s":100,"i":1}})") {
    // Both this handler and the stream's reply function capture this, so the object must stay at
    // one address while its servers run.
    rest_.set_handler([this](const RecordedRequest& r) { return answer(r); });
    script_stream();
}

void AlpacaFake::set_bars(std::string ticker, std::vector<std::string> bars, std::string timeframe) {
    std::lock_guard lock(mu_);
    // Bars set without a timeframe are stored under the bare ticker and act as the fallback for
    // every timeframe; with "1Day" the key becomes "AAPL|1Day".
    bars_[timeframe.empty() ? ticker : ticker + "|" + timeframe] = std::move(bars);
}

void AlpacaFake::set_snapshot(std::string ticker, std::string snapshot, std::optional<std::string> name) {
    std::lock_guard lock(mu_);
    // The name is copied from the ticker before the ticker is moved into the map key. A different
    // name makes the reply label the snapshot with something other than the symbol asked for.
    std::string m = name.value_or(ticker);
    snapshots_[std::move(ticker)] = {std::move(m), std::move(snapshot)};
}

void AlpacaFake::set_latest_trade(std::string body) {
    std::lock_guard lock(mu_);
    latest_trade_ = std::move(body);
}

void AlpacaFake::fail_next(std::string path, HttpReply reply) {
    std::lock_guard lock(mu_);
    failures_.emplace_back(std::move(path), std::move(reply));
}

void AlpacaFake::set_auth(Auth auth) {
    {
        // The inner scope releases the mutex before script_stream(), which locks it again.
        std::lock_guard lock(mu_);
        auth_ = auth;
    }
    script_stream();
}

std::vector<RecordedRequest> AlpacaFake::requests(std::string_view path, bool prefix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : rest_.requests()) {
        const std::string p = path_of(r);
        if (prefix ? p.starts_with(path) : p == path)
            out.push_back(std::move(r));
    }
    return out;
}

std::string AlpacaFake::bar(std::string_view t, double o, double h, double l, double c, double v) {
    // The trade count is fixed at 12 and "vw" repeats the close, so tests should not read meaning
    // into either.
    return "{\"t\":" + quoted(t) + ",\"o\":" + number(o) + ",\"h\":" + number(h) + ",\"l\":" + number(l) +
           ",\"c\":" + number(c) + ",\"v\":" + number(v) + ",\"n\":12,\"vw\":" + number(c) + "}";
}

std::string AlpacaFake::trades(const std::vector<Trade>& trades) {
    std::string out = "[";
    for (const Trade& t : trades) {
        // The opening bracket is already one character, so a longer text means a trade precedes
        // this one and needs a comma.
        if (out.size() > 1)
            out += ',';
        out += R"({"T":"t","S":)" + quoted(t.symbol) + R"(,"i":52983525029461,"x":"V","p":)" +
               number(t.price) + ",\"s\":" + number(t.size) + ",\"t\":" + quoted(t.time) +
               R"(,"c":["@"],"z":"C"})";
    }
    return out + "]";
}

HttpReply AlpacaFake::rate_limited(int retry_after_s) {
    HttpReply r = HttpReply::json(R"({"message":"too many requests."})", 429);
    r.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
    return r;
}

HttpReply AlpacaFake::answer(const RecordedRequest& request) {
    const std::string path = path_of(request);
    const auto query = EastmoneyFake::query_of(request);
    std::lock_guard lock(mu_);
    // Takes the oldest failure queued for exactly this path, query left out, and uses it once;
    // failures for other paths keep their place.
    const auto failure =
        std::find_if(failures_.begin(), failures_.end(), [&](const auto& f) { return f.first == path; });
    if (failure != failures_.end()) {
        HttpReply r = std::move(failure->second);
        failures_.erase(failure);
        return r;
    }
    if (path == kSnapshotsPath) {
        std::string body = "{";
        std::string_view asked = query.count("symbols") ? std::string_view(query.at("symbols")) : "";
        while (!asked.empty()) {
            const auto comma = asked.find(',');
            // Tickers without a stored snapshot are left out of the reply, so asking for
            // "AAPL,XXXX" with only AAPL stored returns one entry. When no comma is left, substr
            // takes the rest and the loop ends below.
            const auto it = snapshots_.find(std::string(asked.substr(0, comma)));
            if (it != snapshots_.end())
                body += (body.size() > 1 ? "," : "") + quoted(it->second.first) + ":" + it->second.second;
            if (comma == std::string_view::npos)
                break;
            asked.remove_prefix(comma + 1);
        }
        return HttpReply::json(body + "}");
    }
    constexpr std::string_view stocks = "/v2/stocks/";
    if (path.starts_with(stocks) && path.ends_with("/trades/latest"))
        return HttpReply::json(latest_trade_);
    if (path.starts_with(stocks) && path.ends_with("/bars")) {
        // The 5 is the length of "/bars": "/v2/stocks/AAPL/bars" has 20 characters, less 11 and 5
        // leaves the 4 of "AAPL".
        const std::string ticker = path.substr(stocks.size(), path.size() - stocks.size() - 5);
        auto it = bars_.find(ticker + "|" + (query.count("timeframe") ? query.at("timeframe") : ""));
        if (it == bars_.end())
            it = bars_.find(ticker);
        // from_chars leaves the value alone when it cannot parse the text, so a malformed limit
        // also means 1000.
        std::size_t limit = 1000;
        if (query.count("limit"))
            std::from_chars(query.at("limit").data(), query.at("limit").data() + query.at("limit").size(),
                            limit);
        std::string body = R"({"bars":[)";
        std::size_t sent = 0;
        if (it != bars_.end()) {
            for (; sent < it->second.size() && sent < limit; ++sent)
                body += (sent ? "," : "") + it->second[sent];
        }
        // A token is sent only when the limit cut the list short: three bars with limit 2 give
        // "AAPL|2", while an unknown ticker gives an empty list and null.
        const bool more = it != bars_.end() && sent < it->second.size();
        body += R"(],"symbol":)" + quoted(ticker) + R"(,"next_page_token":)" +
                (more ? quoted(ticker + "|" + std::to_string(sent)) : "null") + "}";
        return HttpReply::json(body);
    }
    return HttpReply::json(R"({"message":"Not Found"})", 404);
}

void AlpacaFake::script_stream() {
    Auth auth{};
    {
        // The mode is copied under the lock and captured by value, so a connection keeps the mode
        // its script was built with.
        std::lock_guard lock(mu_);
        auth = auth_;
    }
    WsScript s;
    s.frames = {R"([{"T":"success","msg":"connected"}])"};
    if (auth == Auth::CloseFirst)
        s.then = WsScript::Then::Close;
    if (auth == Auth::Silent)
        s.then = WsScript::Then::Silent;
    // Runs for each message received while the connection stays open; the closing and silent modes
    // never reach it.
    s.reply = [this, auth](const std::string& text) -> std::vector<WsPush> {
        const auto msg = kx_model::json::parse(text);
        if (!msg)
            return {WsPush::text(R"([{"T":"error","code":400,"msg":"invalid syntax"}])")};
        const std::string action = member(*msg, "action");
        if (action == "auth") {
            // Any mode other than Accept refuses even the right key and secret.
            const bool ok =
                auth == Auth::Accept && member(*msg, "key") == key_id_ && member(*msg, "secret") == secret_;
            return {WsPush::text(ok ? R"([{"T":"success","msg":"authenticated"}])"
                                    : R"([{"T":"error","code":402,"msg":"auth failed"}])")};
        }
        if (action == "subscribe") {
            std::string trades;
            // The client's own list is echoed back as the confirmed subscription, or an empty list
            // when it named no trades.
            if (const auto* t = msg->find("trades"))
                trades = kx_model::json::to_text(*t);
            return {WsPush::text(R"([{"T":"subscription","trades":)" + (trades.empty() ? "[]" : trades) +
                                 R"(,"quotes":[],"bars":[]}])")};
        }
        return {};
    };
    stream_.set_script(std::move(s));
}

} // namespace testkit
