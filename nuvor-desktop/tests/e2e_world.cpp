#include "e2e_world.hpp"

#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "../../kx-adapters/tests/eastmoney_test_util.hpp"
#include "kx_math/session.hpp"

namespace nuvor_desktop::e2e {

namespace {

namespace chr = std::chrono;

constexpr std::int64_t kMinuteMs = 60'000;

std::int64_t ny_time(date::local_days day, int hour, int minute, int second = 0) {
    const auto utc = date::locate_zone("America/New_York")
                         ->to_sys(day + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second},
                                  date::choose::earliest);
    return chr::duration_cast<chr::milliseconds>(utc.time_since_epoch()).count();
}

// The weekdays of the last 200 days up to the last one whose session has opened (09:30 in
// Shanghai), as the provider stamps them: before the open the provider has no row for the day,
// so a walk in the small hours of Shanghai meets the day before as the latest.
std::vector<std::string> cn_weekdays(std::int64_t now) {
    const auto today = chr::floor<date::days>(chr::sys_time<chr::milliseconds>(chr::milliseconds(now)) +
                                              chr::hours(8) - chr::hours(9) - chr::minutes(30));
    std::vector<std::string> out;
    for (date::sys_days d = today - date::days{200}; d <= today; d += date::days{1}) {
        const date::weekday wd{d};
        if (wd != date::Saturday && wd != date::Sunday)
            out.push_back(date::format("%F", d));
    }
    return out;
}

} // namespace

std::int64_t us_session_moment(std::int64_t now) {
    const auto zone = date::locate_zone("America/New_York");
    auto day =
        chr::floor<date::days>(zone->to_local(chr::sys_time<chr::milliseconds>(chr::milliseconds(now))));
    for (;; day -= date::days{1}) {
        // The day's regular session as the program's own US calendar holds it: the end of its
        // last regular minute, none on a day the calendar keeps closed.
        std::optional<std::int64_t> close;
        for (std::int64_t m = ny_time(day, 20, 0) - kMinuteMs; m >= ny_time(day, 9, 30); m -= kMinuteMs) {
            if (kx_math::classify_session(kx_model::Market::Us, m) == kx_model::SessionKind::Regular) {
                close = m + kMinuteMs;
                break;
            }
        }
        if (!close)
            continue;
        // Two and a half minutes before the close, or three minutes ago; never in the session's
        // first minutes, which have no bar before them to close.
        const std::int64_t t = std::min(*close - 2 * kMinuteMs - 30'000, now - 3 * kMinuteMs);
        if (t >= ny_time(day, 9, 35))
            return t;
    }
}

CnSeries cn_series(const std::vector<std::string>& days, const std::vector<Dividend>& dividends) {
    CnSeries out;
    for (std::size_t i = 0; i < days.size(); ++i) {
        // A close around 1500 that swings, a body of about 8 on either side of it: a pointer on a
        // close lands far from the open.
        const long close = 150000 + std::lround(3000 * std::sin(static_cast<double>(i) / 9.0));
        const long body = (i % 2 == 0 ? 1 : -1) * (700 + static_cast<long>(i % 5) * 40);
        const em_test::Cents raw{close + body, close, std::max(close, close + body) + 300,
                                 std::min(close, close + body) - 300};
        long before = 0; // the dividends still to go ex after this bar
        long since = 0;  // the dividends gone ex on or before it
        for (const Dividend& d : dividends)
            (i < d.ex ? before : since) += d.cents;
        const auto shifted = [&](long by) {
            return em_test::row(days[i], {raw.open + by, raw.close + by, raw.high + by, raw.low + by}, 1000);
        };
        out.raw.push_back(shifted(0));
        out.qfq.push_back(shifted(-before));
        out.hfq.push_back(shifted(since));
    }
    return out;
}

double row_close(const std::string& row) {
    // The day, the open, then the close.
    const auto open = row.find(',');
    const auto close = row.find(',', open + 1);
    return std::strtod(row.c_str() + close + 1, nullptr);
}

std::vector<kx_model::Bar> flat_minutes(std::int64_t minute, double base) {
    std::vector<kx_model::Bar> out;
    for (std::int64_t i = 59; i >= 0; --i)
        out.push_back({minute - i * kMinuteMs, base - 5, base + 5, base - 15, base, 1.5});
    return out;
}

World::World(std::int64_t now)
    : started(now), us_moment(us_session_moment(now)), cn_days(cn_weekdays(now)),
      yahoo(us_moment, "127.0.0.2") {
    serve_btcusdt(binance, btc_days(now), now);
    const std::int64_t minute = now - now % kMinuteMs;
    minutes_["BTCUSDT"] = flat_minutes(minute, 40105);
    binance.set_klines("BTCUSDT", "1m", minutes_["BTCUSDT"]);
    std::vector<kx_model::Bar> eth_days;
    for (const kx_model::Bar& b : btc_days(now))
        eth_days.push_back({b.time, b.open / 20, b.high / 20, b.low / 20, b.close / 20, b.volume * 10});
    binance.set_klines("ETHUSDT", "1d", eth_days);
    minutes_["ETHUSDT"] = flat_minutes(minute, 2005);
    binance.set_klines("ETHUSDT", "1m", minutes_["ETHUSDT"]);
    binance.set_exchange_info(
        R"({"symbols":[{"symbol":"BTCUSDT","status":"TRADING","baseAsset":"BTC","quoteAsset":"USDT"},)"
        R"({"symbol":"ETHUSDT","status":"TRADING","baseAsset":"ETH","quoteAsset":"USDT"}]})");
    // One dividend of 25 a share, 60 bars ago.
    serve_cn({{cn_days.size() - 60, 2500}});
}

double World::serve_minutes_before(const std::string& code, std::int64_t minute) {
    auto& served = minutes_[code];
    const double last = served.back().close;
    for (std::int64_t t = served.back().time + kMinuteMs; t < minute; t += kMinuteMs)
        served.push_back({t, last, last, last, last, 0.5});
    binance.set_klines(code, "1m", served);
    return last;
}

void World::closed_on_stream(const std::string& code, const kx_model::Bar& bar) {
    auto& served = minutes_[code];
    while (!served.empty() && served.back().time >= bar.time)
        served.pop_back();
    served.push_back(bar);
    binance.set_klines(code, "1m", served);
}

void World::serve_cn(const std::vector<Dividend>& dividends) {
    cn_dividends = dividends;
    cn = cn_series(cn_days, dividends);
    eastmoney.set_klines("1.600519", 101, 0, cn.raw);
    eastmoney.set_klines("1.600519", 101, 1, cn.qfq);
    eastmoney.set_klines("1.600519", 101, 2, cn.hfq);
}

void World::add_cn_dividend(const Dividend& dividend) {
    std::vector<Dividend> all = cn_dividends;
    all.push_back(dividend);
    serve_cn(all);
}

std::vector<std::pair<std::string, std::string>> World::environment() const {
    const std::string venue = venues.base_url();
    return source_environment({yahoo.base_url(), streamer.url(), binance.rest_url(), binance.stream_url(),
                               eastmoney.base_url(), venue, venue, venue, venue});
}

} // namespace nuvor_desktop::e2e
