#pragma once
// A loopback Binance spot service for tests: "/api/v3/klines" over a scripted history that
// honours limit, startTime and endTime, "/api/v3/exchangeInfo", "/api/v3/time", scripted
// failures (429 or 418 with Retry-After, a 500 for one window), and the spot stream: SUBSCRIBE
// answered, kline and 24hrTicker frames, error frames, Pongs to Pings, declined handshakes,
// silence, a server Close or a reset.

#include "testkit/http_server.hpp"
#include "testkit/ws_server.hpp"

#include "kx_model/bar.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class BinanceFake {
public:
    // The time every "/api/v3/time" reply gives.
    static constexpr std::int64_t kServerTime = 1'700'000'000'000;

    explicit BinanceFake(WsServer::Tls stream_tls = WsServer::Tls::Off);

    std::string rest_url() const { return http_.base_url(); }
    // The spot stream endpoint, "/ws" on the stream server.
    std::string stream_url(const std::string& host = "127.0.0.1") const { return ws_.url("/ws", host); }

    // The bars of a symbol at an interval (ascending); every kline request of that pair is
    // served from them.
    void set_klines(const std::string& symbol, const std::string& interval, std::vector<kx_model::Bar> bars);
    void set_exchange_info(std::string body);
    // "/api/v3/ticker/24hr?symbols=[...]": the ticker object of each requested code that has
    // one, in request order; a batch holding a rejected code is answered with HTTP 400.
    void set_ticker(const std::string& code, std::string ticker_json);
    void reject_ticker_code(const std::string& code);
    // The codes of each ticker request so far, in order.
    std::vector<std::vector<std::string>> ticker_batches() const;
    // Asked first for every REST request: a reply given here replaces the served one.
    void set_override(std::function<std::optional<HttpReply>(const RecordedRequest&)> override_reply);

    // The stream answers every SUBSCRIBE with its result frame and then `after_subscribe`;
    // `lifetime` closes each connection from the server after that long (real time).
    void set_stream(std::vector<WsPush> after_subscribe = {},
                    std::optional<std::chrono::milliseconds> lifetime = std::nullopt);

    HttpServer& http() { return http_; }
    WsServer& ws() { return ws_; }
    std::vector<RecordedRequest> requests() const { return http_.requests(); }

    // The value of a query parameter of a recorded target.
    static std::optional<std::string> query(const std::string& target, std::string_view name);

    // Frames and bodies in the exchange's shapes.
    static std::string kline_frame(const std::string& symbol, const std::string& interval,
                                   const kx_model::Bar& bar, bool closed);
    static std::string ticker_frame(const std::string& symbol, double last, double change_pct,
                                    std::int64_t event_time);
    static std::string kline_rows(const std::vector<kx_model::Bar>& bars);

private:
    HttpReply serve(const RecordedRequest& r);

    mutable std::mutex mu_;
    std::map<std::string, std::vector<kx_model::Bar>> klines_; // "SYMBOL interval"
    std::string exchange_info_ = R"({"symbols":[]})";
    std::map<std::string, std::string> tickers_;
    std::vector<std::string> rejected_;
    std::function<std::optional<HttpReply>(const RecordedRequest&)> override_;
    // Last, so that they stop serving before what they serve from goes.
    HttpServer http_;
    WsServer ws_;
};

} // namespace testkit
