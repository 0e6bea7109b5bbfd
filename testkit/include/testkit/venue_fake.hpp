#pragma once
// A loopback REST service for the OKX, Bitget and Binance futures venues: candles over a
// scripted history that honour limit and the venue's cursor ("after" on OKX, "endTime" on
// Bitget and Binance futures; or a fake that ignores the cursor), instrument lists, ticker
// lists and 24-hour tickers, the time request, and scripted failures through an override. The
// OKX and Bitget answers come in their envelope.

#include "testkit/http_server.hpp"

#include "kx_model/bar.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class VenueFake {
public:
    enum class Dialect { Okx, Bitget, BinanceUsdm, BinanceCoinm };
    // The time every time request gives.
    static constexpr std::int64_t kServerTime = 1'700'000'000'000;

    explicit VenueFake(Dialect dialect);

    std::string rest_url() const { return http_.base_url(); }

    // The bars of an instrument at an interval text (ascending). On OKX the bars at or after
    // `forming_from` are sent with confirm "0", the others with "1".
    void set_candles(const std::string& instrument, const std::string& interval,
                     std::vector<kx_model::Bar> bars,
                     std::optional<std::int64_t> forming_from = std::nullopt);
    // Serve every candle page as if no cursor had been sent.
    void ignore_cursor(bool ignore = true);
    // The payload a path (with its query text, or without: the path alone) answers; wrapped in
    // the envelope on OKX and Bitget.
    void set_payload(const std::string& target, std::string payload_json);
    // Asked first for every request: a reply given here replaces the served one.
    void set_override(std::function<std::optional<HttpReply>(const RecordedRequest&)> override_reply);

    HttpServer& http() { return http_; }
    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    // The query pairs of a recorded target in their order, percent-decoded.
    static std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& target);
    static std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

    // The venue's envelope around a payload: code "0" (OKX) or "00000" (Bitget); Binance
    // futures answer with the payload itself.
    std::string wrap(const std::string& payload_json) const { return wrap(dialect_, payload_json); }
    static std::string wrap(Dialect dialect, const std::string& payload_json);
    // Candle rows in the dialect's shape and order (OKX newest first, with confirm "0" from
    // `forming_from` on; Bitget and Binance oldest first).
    static std::string candle_rows(Dialect dialect, const std::vector<kx_model::Bar>& bars,
                                   std::optional<std::int64_t> forming_from = std::nullopt);
    static std::string envelope(std::string_view code, std::string_view msg, std::string_view data_json);

private:
    HttpReply serve(const RecordedRequest& r);
    HttpReply serve_candles(const RecordedRequest& r);

    Dialect dialect_;
    mutable std::mutex mu_;
    struct Series {
        std::vector<kx_model::Bar> bars;
        std::optional<std::int64_t> forming_from;
    };
    std::map<std::string, Series> candles_; // "instrument interval"
    std::map<std::string, std::string> payloads_;
    bool ignore_cursor_ = false;
    std::function<std::optional<HttpReply>(const RecordedRequest&)> override_;
    HttpServer http_; // last: stops serving before what it serves from goes
};

} // namespace testkit
