#pragma once
// One loopback world for the walk through the whole product: the Yahoo chart service on
// 127.0.0.2 with its TLS price streamer, the Binance spot service (BTCUSDT and ETHUSDT) and its
// stream, the Eastmoney service with 600519's unadjusted, forward- and back-adjusted daily rows,
// and a service standing in for the other crypto venues that onboarding switches on. Their
// prices agree: a chart of a symbol shows the same numbers from every path that serves it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "kx_model/bar.hpp"
#include "testkit/binance_fake.hpp"
#include "testkit/eastmoney_fake.hpp"
#include "testkit/http_server.hpp"
#include "testkit/yahoo_streamer.hpp"

namespace nuvor_desktop::e2e {

// The moment the US services of the walk stand at: a regular session a few minutes before its
// close (the last one that has passed, as the program's own US calendar holds sessions), or a
// few minutes ago when a session is open now, so that the walk meets a trading AAPL on any day
// and at any hour. UTC ms.
std::int64_t us_session_moment(std::int64_t now);

// A cash dividend of 600519: `cents` a share, going ex on the daily bar `ex` (an index of the
// unadjusted rows).
struct Dividend {
    std::size_t ex;
    long cents;
};

// 600519's daily rows in the three bases for `dividends`: forward adjustment takes each
// dividend off the bars before its day, back adjustment adds it to the bars from that day on.
struct CnSeries {
    std::vector<std::string> raw, qfq, hfq;
};
CnSeries cn_series(const std::vector<std::string>& days, const std::vector<Dividend>& dividends);
// The close of a provider row.
double row_close(const std::string& row);

class World {
public:
    explicit World(std::int64_t now);

    // The program's environment for the world's services.
    std::vector<std::pair<std::string, std::string>> environment() const;
    // Serves 600519 with `dividends`.
    void serve_cn(const std::vector<Dividend>& dividends);
    // Serves 600519 with one more dividend beside those it has: every basis's rows change as the
    // provider's do once a dividend is announced, and the forward basis moves.
    void add_cn_dividend(const Dividend& dividend);
    // Serves the REST minutes of the Binance symbol `code` up to the one before `minute`, as
    // the exchange does once a minute has ended: the closed bars the stream carried as they
    // closed, flat minutes at the last close for the others. Returns that close.
    double serve_minutes_before(const std::string& code, std::int64_t minute);
    // Records a bar the stream closed, for the REST minutes from then on.
    void closed_on_stream(const std::string& code, const kx_model::Bar& bar);

    const std::int64_t started;         // the walk's wall clock at its start
    const std::int64_t us_moment;       // the US services' now
    std::vector<std::string> cn_days;   // the weekdays of 600519's rows, oldest first
    std::vector<Dividend> cn_dividends; // those served
    CnSeries cn;

    YahooService yahoo;
    testkit::YahooStreamer streamer{testkit::YahooStreamer::Tls::On};
    testkit::BinanceFake binance;
    testkit::EastmoneyFake eastmoney;
    testkit::HttpServer venues;

private:
    std::map<std::string, std::vector<kx_model::Bar>> minutes_; // by Binance code, oldest first
};

// The crypto minutes of the world: an hour of `base` up to `minute`.
std::vector<kx_model::Bar> flat_minutes(std::int64_t minute, double base);

} // namespace nuvor_desktop::e2e
