#pragma once
// A loopback Finnhub REST service: the candle ("/api/v1/stock/candle"), quote ("/api/v1/quote")
// and search ("/api/v1/search") paths over scripted replies, answering a request without the
// right "X-Finnhub-Token" with 401 as the provider does. Failures (401, 403, 429 with
// Retry-After, hangs) are queued per path; quote replies may be held back for a while, and the
// overlap of the requests in flight is measured. The trade stream's messages are built here for
// the loopback WebSocket server.

#include "testkit/http_server.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

class FinnhubFake {
public:
    static constexpr std::string_view kCandlePath = "/api/v1/stock/candle";
    static constexpr std::string_view kQuotePath = "/api/v1/quote";
    static constexpr std::string_view kSearchPath = "/api/v1/search";

    explicit FinnhubFake(std::string token = "fh-test-token");
    FinnhubFake(const FinnhubFake&) = delete;
    FinnhubFake& operator=(const FinnhubFake&) = delete;

    std::string base_url() const { return server_.base_url(); }
    HttpServer& server() { return server_; }
    const std::string& token() const { return token_; }

    // The candle body of a ticker at a resolution ("1", "5", "D", ...); others answer
    // {"s":"no_data"}.
    void set_candles(std::string ticker, std::string resolution, std::string body);
    // The quote reply of a ticker (its delay holds it back); others answer the provider's empty
    // quote (every price 0).
    void set_quote(std::string ticker, HttpReply reply);
    void set_quote(std::string ticker, std::string body) {
        set_quote(std::move(ticker), HttpReply::json(std::move(body)));
    }
    // The search body of a query (as decoded); others answer no result.
    void set_search(std::string query, std::string body);
    // Replies taken, in order, before the scripted service answers a request of that path.
    void fail_next(std::string_view path, HttpReply reply);

    // The requests of one path, in arrival order.
    std::vector<RecordedRequest> requests(std::string_view path) const;
    // The most requests of a path that were in flight together: each counted from its arrival to
    // the end of its reply's delay.
    std::size_t max_in_flight(std::string_view path) const;

    struct Candle {
        std::int64_t t = 0; // seconds
        double o = 0, h = 0, l = 0, c = 0, v = 0;
    };
    // {"c":[...],"h":[...],"l":[...],"o":[...],"s":"ok","t":[...],"v":[...]}
    static std::string candles(const std::vector<Candle>& rows);
    // {"c":..,"d":..,"dp":..,"h":..,"l":..,"o":..,"pc":..,"t":..}
    static std::string quote(double c, double pc, std::optional<double> dp, std::int64_t t);
    static HttpReply status(int code, std::optional<int> retry_after_s = std::nullopt);

    struct Trade {
        std::string s;
        double p = 0;
        std::int64_t t = 0; // ms
        double v = 0;
    };
    // {"data":[{"c":null,"p":..,"s":"..","t":..,"v":..},...],"type":"trade"}
    static std::string trades(const std::vector<Trade>& data);

private:
    HttpReply answer(const RecordedRequest& request);

    struct Arrival {
        std::string path;
        std::chrono::steady_clock::time_point at;
        std::chrono::milliseconds delay{};
    };

    std::string token_;
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::string> candles_;
    std::map<std::string, HttpReply> quotes_;
    std::map<std::string, std::string> searches_;
    std::vector<std::pair<std::string, HttpReply>> failures_;
    std::vector<Arrival> arrivals_;
    HttpServer server_;
};

} // namespace testkit
