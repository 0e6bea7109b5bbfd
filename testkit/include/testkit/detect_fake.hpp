#pragma once
// One loopback service that answers endpoint detection's probe requests as the real services
// would: Yahoo chart and search, Eastmoney kline and suggest, the Binance, OKX and Bitget spot and
// derivative catalogs, the Finnhub quote and the Alpaca latest trade (both only with their key
// headers), and a local bridge's symbol list. Each API answers only once it is served; every
// other request is a 404. Any route can be scripted instead (another status, a body, a hang),
// and every request is recorded with its headers.

#include "testkit/http_server.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class DetectFake {
public:
    enum class Api { Yahoo, Eastmoney, Binance, Okx, Bitget, Finnhub, Alpaca, Bridge };

    DetectFake();
    DetectFake(const DetectFake&) = delete;
    DetectFake& operator=(const DetectFake&) = delete;

    // "http://127.0.0.1:<port>".
    std::string base_url() const { return server_.base_url(); }
    HttpServer& server() { return server_; }

    // From now on the probes of `api` get its real answer shape.
    void serve(Api api);
    // The reply of every later request to `route`: a whole target ("/api/v5/public/instruments?
    // instType=SWAP") is looked up first, then the path alone ("/symbols").
    void set(std::string_view route, HttpReply reply);
    void set(std::string_view route, std::string json_body) {
        set(route, HttpReply::json(std::move(json_body)));
    }
    // A reply that never comes.
    static HttpReply hang();
    static HttpReply status(int code);

    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // The requests whose path (the query left out) is `path`.
    std::vector<RecordedRequest> requests(std::string_view path) const;
    static std::string_view path_of(const RecordedRequest& request);
    // The value of one query parameter as sent ("" when absent).
    static std::string query_param(const RecordedRequest& request, std::string_view name);

private:
    HttpReply answer(const RecordedRequest& request);
    HttpReply fixture(const RecordedRequest& request) const;

    mutable std::mutex mu_;
    std::set<Api> served_;
    std::map<std::string, HttpReply, std::less<>> scripted_;
    // Last, so that it stops (and its handler with it) before the rest goes.
    HttpServer server_;
};

} // namespace testkit
