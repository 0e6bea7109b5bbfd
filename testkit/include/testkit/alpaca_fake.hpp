#pragma once
// A loopback Alpaca market-data service: the REST paths of stock bars (scripted rows answered in
// the order given, at most `limit` of them, with a paging token when more remain), snapshots (the
// scripted members of the tickers asked for) and the latest trade; and the IEX trade stream on
// "/v2/iex", which greets, answers the authentication frame by the scripted key pair and each
// subscription with its acknowledgement, and pushes trade arrays on demand. Failures are queued
// per REST path.

#include "testkit/http_server.hpp"
#include "testkit/ws_server.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class AlpacaFake {
public:
    static constexpr std::string_view kStreamPath = "/v2/iex";
    static constexpr std::string_view kSnapshotsPath = "/v2/stocks/snapshots";

    // How the stream answers an authentication frame.
    enum class Auth {
        Accept,     // [{"T":"success","msg":"authenticated"}] for the scripted key pair, else an error
        Reject,     // [{"T":"error","code":402,"msg":"auth failed"}] whatever was sent
        CloseFirst, // closes the connection after its greeting
        Silent,     // greets, then never answers
    };

    AlpacaFake(std::string key_id = "PKTEST1", std::string secret = "s3cret/key");
    AlpacaFake(const AlpacaFake&) = delete;
    AlpacaFake& operator=(const AlpacaFake&) = delete;

    std::string base_url() const { return rest_.base_url(); }
    std::string stream_url() const { return stream_.url(std::string(kStreamPath)); }
    // The key text the adapter is configured with: "ID:SECRET".
    std::string key_text() const { return key_id_ + ":" + secret_; }
    const std::string& key_id() const { return key_id_; }
    const std::string& secret() const { return secret_; }
    HttpServer& rest() { return rest_; }
    WsServer& stream() { return stream_; }

    // The bar objects ({"t":..,"o":..}) of a ticker, answered in this order: those set for the
    // requested timeframe ("1Day"), else those set for every timeframe.
    void set_bars(std::string ticker, std::vector<std::string> bars, std::string timeframe = {});
    // The snapshot object of a ticker, under the member name `member` (the ticker by default).
    void set_snapshot(std::string ticker, std::string snapshot,
                      std::optional<std::string> member = std::nullopt);
    // The whole body of latest-trade replies.
    void set_latest_trade(std::string body);
    // Replies taken, in order, before the scripted service answers a request of that path.
    void fail_next(std::string path, HttpReply reply);
    void set_auth(Auth auth);

    // The REST requests whose path (without query) is `path`, or starts with it when `prefix`.
    std::vector<RecordedRequest> requests(std::string_view path, bool prefix = false) const;

    // A bar object, a trade array frame and one trade of it.
    static std::string bar(std::string_view t, double o, double h, double l, double c, double v);
    struct Trade {
        std::string symbol;
        double price = 0.0;
        double size = 0.0;
        std::string time; // RFC 3339
    };
    static std::string trades(const std::vector<Trade>& trades);
    static HttpReply rate_limited(int retry_after_s);

private:
    HttpReply answer(const RecordedRequest& request);
    void script_stream();

    std::string key_id_;
    std::string secret_;
    mutable std::mutex mu_;
    std::map<std::string, std::vector<std::string>> bars_;
    std::map<std::string, std::pair<std::string, std::string>> snapshots_; // ticker -> (member, object)
    std::string latest_trade_;
    std::vector<std::pair<std::string, HttpReply>> failures_;
    Auth auth_ = Auth::Accept;
    // Last: they stop serving before what they serve from goes.
    HttpServer rest_;
    WsServer stream_;
};

} // namespace testkit
