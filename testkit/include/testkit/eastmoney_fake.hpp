#pragma once
// A loopback Eastmoney service: the kline ("/api/qt/stock/kline/get"), suggest
// ("/api/suggest/get") and quote-list ("/api/qt/ulist.np/get") paths over scripted series,
// answering as the provider does: the newest `lmt` rows of the series of (secid, klt, fqt) up to
// the `end` date. Failures (429 with Retry-After, 503, HTML bodies, hangs) are queued per path.

#include "testkit/http_server.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace testkit {

class EastmoneyFake {
public:
    static constexpr std::string_view kKlinePath = "/api/qt/stock/kline/get";
    static constexpr std::string_view kSuggestPath = "/api/suggest/get";
    static constexpr std::string_view kQuotePath = "/api/qt/ulist.np/get";

    EastmoneyFake();
    EastmoneyFake(const EastmoneyFake&) = delete;
    EastmoneyFake& operator=(const EastmoneyFake&) = delete;

    std::string base_url() const { return server_.base_url(); }
    HttpServer& server() { return server_; }

    // The rows ("date,open,close,high,low,volume,amount") of one series, in any order; the reply
    // lists them oldest first. A series that is not set answers {"data":null}.
    void set_klines(std::string secid, std::uint32_t klt, std::uint32_t fqt, std::vector<std::string> rows,
                    std::optional<std::uint32_t> decimal = 2);
    // The reply body of a suggest request, by its decoded input; others answer no rows.
    void set_suggest(std::string input, std::string body);
    // The quote row (a JSON object) of a secid; a list request answers the rows of the secids it
    // names, in the order asked.
    void set_quote(std::string secid, std::string row);
    // Replies taken, in order, before the scripted service answers a request of that path.
    void fail_next(std::string_view path, HttpReply reply);

    // The requests of one path, in arrival order, and their decoded query values.
    std::vector<RecordedRequest> requests(std::string_view path) const;
    static std::map<std::string, std::string> query_of(const RecordedRequest& request);

    // Common failures.
    static HttpReply rate_limited(int retry_after_s);
    static HttpReply unavailable();
    static HttpReply html();
    static HttpReply hang();

private:
    HttpReply answer(const RecordedRequest& request);
    HttpReply klines(const std::map<std::string, std::string>& query) const;
    HttpReply quotes(const std::map<std::string, std::string>& query) const;

    mutable std::mutex mu_;
    std::map<std::tuple<std::string, std::uint32_t, std::uint32_t>,
             std::pair<std::vector<std::string>, std::optional<std::uint32_t>>>
        series_;
    std::map<std::string, std::string> suggest_;
    std::map<std::string, std::string> quotes_;
    std::vector<std::pair<std::string, HttpReply>> failures_;
    HttpServer server_;
};

} // namespace testkit
