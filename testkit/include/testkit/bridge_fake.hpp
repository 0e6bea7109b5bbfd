#pragma once
// A loopback local bridge: the user's own data service that Nuvor may read bars ("/bars"),
// symbols ("/symbols"), corporate actions ("/actions") and drawn studies ("/studies") from.
// Each path answers its scripted reply (a body, another status, a redirect, a hang, an oversized
// body); a path without one answers 404. Every request is recorded with its headers, so a test
// sees the exact query and the Authorization header that arrived.

#include "testkit/http_server.hpp"

#include "kx_model/bar.hpp"
#include "kx_model/market_records.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class BridgeFake {
public:
    static constexpr std::string_view kBarsPath = "/bars";
    static constexpr std::string_view kSymbolsPath = "/symbols";
    static constexpr std::string_view kActionsPath = "/actions";
    static constexpr std::string_view kStudiesPath = "/studies";

    // On 127.0.0.1, or on another loopback address such as 127.0.0.2 or ::1.
    BridgeFake();
    explicit BridgeFake(const std::string& address);
    BridgeFake(const BridgeFake&) = delete;
    BridgeFake& operator=(const BridgeFake&) = delete;

    // "http://127.0.0.1:<port>".
    std::string base_url() const { return server_.base_url(); }
    HttpServer& server() { return server_; }

    // The reply of every later request of a path (its path alone, the query not compared).
    void set(std::string_view path, HttpReply reply);
    void set(std::string_view path, std::string json_body) {
        set(path, HttpReply::json(std::move(json_body)));
    }
    // Replies taken, in order, before the path's own reply answers.
    void fail_next(std::string_view path, HttpReply reply);

    // The requests of one path, in arrival order.
    std::vector<RecordedRequest> requests(std::string_view path) const;
    // The query of a recorded request as sent ("" when none).
    static std::string query_of(const RecordedRequest& request);

    // A reply of that status; 3xx replies carry a Location to another loopback port, 429 a
    // Retry-After when given.
    static HttpReply status(int code, int retry_after_s = -1);
    // A 200 JSON reply of `bytes` bytes (a valid JSON string literal that long).
    static HttpReply oversized(std::size_t bytes);

    // The model's JSON forms of the replies: bars as objects or as positional arrays, symbol
    // entries (a plain meta of the symbol's market) and corporate actions.
    enum class BarForm { Objects, Arrays };
    static std::string bars_json(const std::vector<kx_model::Bar>& bars, BarForm form = BarForm::Objects);
    static kx_model::SymbolInfo entry(std::string_view canonical_id, std::string display_name = "Listed");
    static std::string symbols_json(const std::vector<kx_model::SymbolInfo>& entries);
    static std::string actions_json(const std::vector<kx_model::CorporateAction>& actions);

private:
    HttpReply answer(const RecordedRequest& request);

    static HttpServer listen(const std::string& address);

    mutable std::mutex mu_;
    std::map<std::string, HttpReply, std::less<>> replies_;
    std::map<std::string, std::vector<HttpReply>, std::less<>> failures_;
    // Last, so that it stops (and its handler with it) before the replies go.
    HttpServer server_;
};

} // namespace testkit
