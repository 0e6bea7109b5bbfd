// Yahoo chart decoding against nlohmann-json on the same document, in the same run.
//
// The figure that matters: reading a 5,000-row one-minute chart document into the chart
// records and decoding its bars on the session grid, beside nlohmann's parse alone of the same
// text. The document comes compact as Yahoo sends it (about 0.56 MB: BM_YahooDecodeChart,
// BM_NlohmannParseChart) and indented by two spaces, one value a line (about 1.1 MB:
// the ...Indented pair).

#include <cmath>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kx_adapters/yahoo/decode.hpp"
#include "kx_adapters/yahoo/records.hpp"

namespace {

namespace y = kx_adapters::yahoo;

constexpr int kRows = 5000;

// One-minute rows over 13 trading days of 390 minutes from Monday 2024-06-03 09:30 New York
// (13:30 UTC), prices at full double precision as Yahoo sends them, a few null rows, the
// adjusted close and the trading periods of every day.
const std::string& chart_text() {
    static const std::string text = [] {
        const std::int64_t first_open = 1717421400; // 2024-06-03 09:30 New York
        std::string ts, o, h, l, c, v, adj, periods;
        double price = 187.31;
        int day = 0;
        int minute = 0;
        std::int64_t day_open = first_open;
        for (int i = 0; i < kRows; ++i) {
            if (minute == 390) {
                minute = 0;
                ++day;
                day_open += 86400 * ((day % 5 == 0) ? 3 : 1);
            }
            const char* sep = i == 0 ? "" : ",";
            ts += fmt::format("{}{}", sep, day_open + minute * 60);
            ++minute;
            if (i % 997 == 500) {
                o += fmt::format("{}null", sep);
                h += fmt::format("{}null", sep);
                l += fmt::format("{}null", sep);
                c += fmt::format("{}null", sep);
                v += fmt::format("{}null", sep);
                adj += fmt::format("{}null", sep);
                continue;
            }
            const double step = ((i * 7919) % 201 - 100) / 1000.0 + std::sin(i * 0.37) * 0.0123456789;
            const double open = price;
            price = std::max(1.0, price + step);
            const double close = price;
            const double high = std::max(open, close) + 0.0317 * (i % 4);
            const double low = std::min(open, close) - 0.0213 * (i % 3);
            o += fmt::format("{}{:.17g}", sep, open);
            h += fmt::format("{}{:.17g}", sep, high);
            l += fmt::format("{}{:.17g}", sep, low);
            c += fmt::format("{}{:.17g}", sep, close);
            v += fmt::format("{}{}", sep, 10000 + (i * 37) % 90000);
            adj += fmt::format("{}{:.17g}", sep, close * 0.99731);
        }
        std::int64_t open_s = first_open;
        for (int d = 0; d <= day; ++d) {
            periods += fmt::format(R"({}[{{"timezone":"EDT","start":{},"end":{},"gmtoffset":-14400}}])",
                                   d == 0 ? "" : ",", open_s, open_s + 23400);
            open_s += 86400 * (((d + 1) % 5 == 0) ? 3 : 1);
        }
        return fmt::format(
            R"({{"chart":{{"result":[{{"meta":{{"currency":"USD","symbol":"AAPL","exchangeName":"NMS",)"
            R"("instrumentType":"EQUITY","firstTradeDate":345479400,"regularMarketTime":{},"gmtoffset":-14400,)"
            R"("timezone":"EDT","exchangeTimezoneName":"America/New_York","regularMarketPrice":{:.17g},)"
            R"("chartPreviousClose":187.1,"previousClose":187.1,"scale":3,"priceHint":2,)"
            R"("currentTradingPeriod":{{"pre":{{"timezone":"EDT","start":{},"end":{},"gmtoffset":-14400}},)"
            R"("regular":{{"timezone":"EDT","start":{},"end":{},"gmtoffset":-14400}},)"
            R"("post":{{"timezone":"EDT","start":{},"end":{},"gmtoffset":-14400}}}},)"
            R"("tradingPeriods":[{}],"dataGranularity":"1m","range":"",)"
            R"("validRanges":["1d","5d","1mo","3mo","6mo","1y","2y","5y","10y","ytd","max"]}},)"
            R"("timestamp":[{}],"indicators":{{"quote":[{{"open":[{}],"high":[{}],"low":[{}],"close":[{}],)"
            R"("volume":[{}]}}],"adjclose":[{{"adjclose":[{}]}}]}}}}],)"
            R"("error":null}}}})",
            day_open + 23400, price, day_open - 19800, day_open, day_open, day_open + 23400, day_open + 23400,
            day_open + 37800, periods, ts, o, h, l, c, v, adj);
    }();
    return text;
}

// The same document indented by two spaces, one value a line.
const std::string& indented_text() {
    static const std::string text = nlohmann::json::parse(chart_text()).dump(2);
    return text;
}

void decode_chart(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto doc = y::read_chart(text);
        if (!doc) {
            state.SkipWithError(doc.error().to_string().c_str());
            break;
        }
        auto bars = y::parse_yahoo_bars(*doc, "1m");
        if (!bars || bars->size() < kRows - 10) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(bars);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}

void parse_nlohmann(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_YahooDecodeChart(benchmark::State& state) {
    decode_chart(state, chart_text());
}
BENCHMARK(BM_YahooDecodeChart)->Unit(benchmark::kMillisecond);

void BM_YahooDecodeChartIndented(benchmark::State& state) {
    decode_chart(state, indented_text());
}
BENCHMARK(BM_YahooDecodeChartIndented)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseChartIndented(benchmark::State& state) {
    parse_nlohmann(state, indented_text());
}
BENCHMARK(BM_NlohmannParseChartIndented)->Unit(benchmark::kMillisecond);

// The reader alone, without the bar decoding.
void BM_YahooReadChart(benchmark::State& state) {
    const std::string& text = chart_text();
    for (auto _ : state) {
        auto doc = y::read_chart(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_YahooReadChart)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseChart(benchmark::State& state) {
    parse_nlohmann(state, chart_text());
}
BENCHMARK(BM_NlohmannParseChart)->Unit(benchmark::kMillisecond);

} // namespace

// ---- paging back through one-minute history ------------------------------------------------
//
// The hub pages a one-minute chart backwards, each page ending just before the oldest bar it
// has. BM_YahooMinutePaging asks pages of 1,000 bars (the minute-page path: one 7-day chart
// answers every page inside it); BM_YahooMinuteWindowPaging, the baseline, asks pages of 389
// bars, which take one intraday window request each. Both page back 7 days from a Friday
// evening against a loopback server and report chart requests per 10,000 bars of those 7 days
// (1,950 regular minutes).

#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"

namespace {

constexpr std::int64_t kFridayEvening = 1718409600000; // 2024-06-14 20:00 New York
constexpr std::int64_t kSevenDaysMs = 604'800'000;

std::int64_t query_number(const std::string& target, std::string_view key) {
    const auto at = target.find(key);
    return at == std::string::npos ? 0 : std::stoll(target.substr(at + key.size()));
}

// One-minute bars of every regular minute (09:30 to 16:00 New York, EDT) in period1..period2.
testkit::HttpReply minute_reply(const testkit::RecordedRequest& r) {
    if (r.target.find("interval=1d") != std::string::npos) {
        return testkit::HttpReply::json(
            R"({"chart":{"result":[{"meta":{"dataGranularity":"1d"},"timestamp":[1718285400,1718371800],)"
            R"("indicators":{"quote":[{"open":[10,10],"high":[11,11],"low":[9,9],"close":[10,10],)"
            R"("volume":[5,5]}]}}],"error":null}})");
    }
    const std::int64_t p1 = query_number(r.target, "period1=");
    const std::int64_t p2 = query_number(r.target, "period2=");
    std::string ts, o, v;
    for (std::int64_t s = (p1 / 60) * 60; s < p2; s += 60) {
        const std::int64_t local = ((s - 4 * 3600) % 86400 + 86400) % 86400; // EDT
        const std::int64_t weekday = ((s - 4 * 3600) / 86400 + 4) % 7;       // 0 = Sunday
        if (local < 34'200 || local >= 57'600 || weekday == 0 || weekday == 6)
            continue;
        const char* sep = ts.empty() ? "" : ",";
        ts += fmt::format("{}{}", sep, s);
        o += fmt::format("{}10", sep);
        v += fmt::format("{}5", sep);
    }
    return testkit::HttpReply::json(fmt::format(
        R"({{"chart":{{"result":[{{"meta":{{"dataGranularity":"1m"}},"timestamp":[{}],)"
        R"("indicators":{{"quote":[{{"open":[{}],"high":[{}],"low":[{}],"close":[{}],"volume":[{}]}}]}}}}],)"
        R"("error":null}}}})",
        ts, o, o, o, o, v));
}

void page_back(benchmark::State& state, std::uint32_t page) {
    testkit::HttpServer server;
    server.set_handler(minute_reply);
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{.workers = 1}};
    const auto id = kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "AAPL").value();
    double requests = 0;
    double bars = 0;
    for (auto _ : state) {
        const auto clock = std::make_shared<testkit::FakeClock>(kFridayEvening);
        const auto base =
            y::YahooUsAdapter::create(y::YahooEndpoints{server.base_url(), "ws://127.0.0.1:1/"}, clock)
                .value();
        const auto adapter = base->with_config(std::nullopt, server.base_url() + "/custom").value();
        const std::size_t before = server.request_count();
        std::optional<std::int64_t> to;
        std::size_t got = 0;
        while (!to || *to > kFridayEvening - kSevenDaysMs) {
            auto result =
                kx_datahub::rt::block_on(runtime, adapter->fetch_observed_bars(kx_datahub::BarRequest{
                                                      id, kx_model::Timeframe::M1, page, {}, to}));
            if (!result || result->bars.empty())
                break;
            for (const auto& b : result->bars)
                got += b.time > kFridayEvening - kSevenDaysMs ? 1 : 0;
            to = result->bars.front().time - 1;
        }
        // The daily reference's own request is not a chart page.
        requests += static_cast<double>(server.request_count() - before - 1);
        bars += static_cast<double>(got);
    }
    state.counters["requests_per_10k_bars"] = requests / bars * 10'000.0;
    state.counters["bars_per_run"] = bars / static_cast<double>(state.iterations());
}

void BM_YahooMinutePaging(benchmark::State& state) {
    page_back(state, 1000);
}
BENCHMARK(BM_YahooMinutePaging)->Unit(benchmark::kMillisecond);

void BM_YahooMinuteWindowPaging(benchmark::State& state) {
    page_back(state, 389);
}
BENCHMARK(BM_YahooMinuteWindowPaging)->Unit(benchmark::kMillisecond);

} // namespace
