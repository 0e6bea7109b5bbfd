/*
 * Plays a token-protected market data service over a local HTTP server. Tests store ready-made
 * bodies through the setters, often built by the static JSON helpers, and the handler installed in
 * the constructor looks them up by path and query for each request. A queued failure is used
 * first, then the token is checked, then the stored data is searched. The setters, the handler and
 * max_in_flight share their state under mu_; each answered request also leaves its arrival time
 * and delay there, from which overlap is worked out.
 */
#include "testkit/finnhub_fake.hpp"

#include "testkit/eastmoney_fake.hpp"

#include "numbers.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace testkit {

namespace {

std::string path_of(const RecordedRequest& r) {
    // Without a '?' find gives npos, so substr keeps the whole target.
    return r.target.substr(0, r.target.find('?'));
}

std::string value_of(const std::map<std::string, std::string>& query, const std::string& key) {
    const auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
}

} // namespace

FinnhubFake::FinnhubFake(std::string token) : token_(std::move(token)) {
    // The handler holds a plain this, so the object must stay where it is for as long as the
    // server can call it.
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

void FinnhubFake::set_candles(std::string ticker, std::string resolution, std::string body) {
    std::lock_guard lock(mu_);
    candles_[{std::move(ticker), std::move(resolution)}] = std::move(body);
}

void FinnhubFake::set_quote(std::string ticker, HttpReply reply) {
    std::lock_guard lock(mu_);
    quotes_[std::move(ticker)] = std::move(reply);
}

void FinnhubFake::set_search(std::string query, std::string body) {
    std::lock_guard lock(mu_);
    searches_[std::move(query)] = std::move(body);
}

// Failures add up rather than replace each other: two for one path spoil the next two requests to
// it, in the order added.
void FinnhubFake::fail_next(std::string_view path, HttpReply reply) {
    std::lock_guard lock(mu_);
    failures_.emplace_back(std::string(path), std::move(reply));
}

std::vector<RecordedRequest> FinnhubFake::requests(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
        if (path_of(r) == path)
            out.push_back(std::move(r));
    return out;
}

// Counts, for each arrival, itself and the earlier ones whose reply delay is still running, and
// keeps the highest count. With 100 ms delays and arrivals at 0, 50 and 120 ms the counts are 1, 2
// and 2, so the result is 2. Only the configured delay counts as being in flight, not the time
// spent sending.
std::size_t FinnhubFake::max_in_flight(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::size_t most = 0;
    for (std::size_t i = 0; i < arrivals_.size(); ++i) {
        if (arrivals_[i].path != path)
            continue;
        std::size_t together = 1;
        for (std::size_t j = 0; j < i; ++j)
            if (arrivals_[j].path == path && arrivals_[j].at + arrivals_[j].delay > arrivals_[i].at)
                ++together;
        most = std::max(most, together);
    }
    return most;
}

std::string FinnhubFake::candles(const std::vector<Candle>& rows) {
    std::string t, o, h, l, c, v;
    for (const Candle& r : rows) {
        // Each row adds a timestamp, so t is empty only before the first row and can decide the
        // separator for all six columns.
        const char* sep = t.empty() ? "" : ",";
        t += fmt::format("{}{}", sep, r.t);
        o += sep + detail::num(r.o);
        h += sep + detail::num(r.h);
        l += sep + detail::num(r.l);
        c += sep + detail::num(r.c);
        v += sep + detail::num(r.v);
    }
    return fmt::format(R"({{"c":[{}],"h":[{}],"l":[{}],"o":[{}],"s":"ok","t":[{}],"v":[{}]}})", c, h, l, o, t,
                       v);
}

std::string FinnhubFake::quote(double c, double pc, std::optional<double> dp, std::int64_t t) {
    // Only the price and the previous close are given, so the rest is derived: c 11 and pc 10 give
    // a change of 1, high and low 11 and open 10. A missing dp is written as JSON null.
    return fmt::format(R"({{"c":{},"d":{},"dp":{},"h":{},"l":{},"o":{},"pc":{},"t":{}}})", detail::num(c),
                       detail::num(c - pc), dp ? detail::num(*dp) : "null", detail::num(c), detail::num(c),
                       detail::num(pc), detail::num(pc), t);
}

HttpReply FinnhubFake::status(int code, std::optional<int> retry_after_s) {
    HttpReply r = HttpReply::json(code == 429 ? R"({"error":"API limit reached. Please try again later."})"
                                              : R"({"error":"You don't have access to this resource."})",
                                  code);
    if (retry_after_s)
        r.headers.emplace_back("Retry-After", std::to_string(*retry_after_s));
    return r;
}

std::string FinnhubFake::trades(const std::vector<Trade>& data) {
    std::string items;
    for (const Trade& d : data) {
        if (!items.empty())
            items += ',';
        items += fmt::format(R"({{"c":null,"p":{},"s":"{}","t":{},"v":{}}})", detail::num(d.p), d.s, d.t,
                             detail::num(d.v));
    }
    return fmt::format(R"({{"data":[{}],"type":"trade"}})", items);
}

HttpReply FinnhubFake::answer(const RecordedRequest& request) {
    const std::string path = path_of(request);
    const auto query = EastmoneyFake::query_of(request);
    // Taken before the arrival is stamped, so arrivals_ stays in time order; max_in_flight relies
    // on that when it compares an entry only with those before it.
    std::lock_guard lock(mu_);
    Arrival arrival{path, std::chrono::steady_clock::now(), {}};
    // The lambda lets each case return early while the arrival is still recorded below with the
    // delay of whichever reply was chosen.
    HttpReply reply = [&] {
        const auto failing =
            std::find_if(failures_.begin(), failures_.end(), [&](const auto& f) { return f.first == path; });
        if (failing != failures_.end()) {
            // Moved out before the erase, which destroys the entry. Erasing makes the failure
            // count once.
            HttpReply r = std::move(failing->second);
            failures_.erase(failing);
            return r;
        }
        // A request without the header yields an empty optional, which equals no token and so gets
        // the 401 too.
        if (request.header("X-Finnhub-Token") != token_)
            return HttpReply::json(R"({"error":"Invalid API key"})", 401);
        if (path == kCandlePath) {
            const auto it = candles_.find({value_of(query, "symbol"), value_of(query, "resolution")});
            return HttpReply::json(it != candles_.end() ? it->second : R"({"s":"no_data"})");
        }
        if (path == kQuotePath) {
            const auto it = quotes_.find(value_of(query, "symbol"));
            // An unknown symbol is answered with a zero quote, not with the 404 that unknown paths
            // get.
            if (it == quotes_.end())
                return HttpReply::json(R"({"c":0,"d":null,"dp":null,"h":0,"l":0,"o":0,"pc":0,"t":0})");
            return it->second;
        }
        if (path == kSearchPath) {
            const auto it = searches_.find(value_of(query, "q"));
            return HttpReply::json(it != searches_.end() ? it->second : R"({"count":0,"result":[]})");
        }
        return HttpReply::json(R"({"error":"Not found"})", 404);
    }();
    arrival.delay = reply.delay;
    arrivals_.push_back(std::move(arrival));
    return reply;
}

} // namespace testkit
