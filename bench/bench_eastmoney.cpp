// Eastmoney: reading kline rows, building the drawing basis history and proving daily links,
// each beside its baseline in the same run.
//
// BM_ParseEmKlines reads a 5,000-row one-minute reply into bars in Shanghai time; its baseline,
// BM_SplitAndFromChars, splits the same rows at their commas and reads the five numbers with
// std::from_chars, no time and no checks. BM_DrawingBasisHistory builds the history of 8,000
// trading days (the three series already fetched) with five dividends and one split; its
// baseline, BM_OneFitOverAllPairs, is one fit of all its unadjusted pairs.
//
// BM_ParseEmUsKlines reads the same 5,000 one-minute rows as the US adapter does (beside
// BM_ParseEmKlines: the zone work is the difference). BM_MatchDailyLinks finds the weekday gaps of
// 20 years of US daily bars with 200 missing days and proves them against the weekly bars (the
// work of a verification, its request excluded); its baseline, BM_SumDailyBarsPerWeek, is a plain
// loop summing the same bars per week of fixed length.

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <date/date.h>
#include <fmt/format.h>

#include "kx_adapters/eastmoney/daily_links.hpp"
#include "kx_adapters/eastmoney/drawing_history.hpp"
#include "kx_adapters/eastmoney/klines.hpp"
#include "kx_adapters/eastmoney/us_klines.hpp"
#include "kx_datahub/aggregator.hpp"

#include <map>

namespace {

namespace cn = kx_adapters::eastmoney_cn;
using kx_model::Bar;

constexpr int kRows = 5000;
constexpr int kDays = 8000;

std::string cents(long c) {
    return fmt::format("{}.{:02}", c / 100, c % 100);
}

// 5,000 one-minute rows over 21 trading days from 2024-06-03, stamped with each bar's end.
const std::vector<std::string>& minute_rows() {
    static const std::vector<std::string> rows = [] {
        std::vector<std::string> out;
        out.reserve(kRows);
        date::sys_days day = date::sys_days(date::year{2024} / 6 / 3);
        long price = 168'000;
        int i = 0;
        while (static_cast<int>(out.size()) < kRows) {
            for (int m = 9 * 60 + 31; m <= 15 * 60 && static_cast<int>(out.size()) < kRows; ++m) {
                if (m > 11 * 60 + 30 && m <= 13 * 60)
                    continue;
                const long open = price;
                price += ((i * 7919) % 41) - 20;
                const long close = price;
                const long high = std::max(open, close) + (i % 7);
                const long low = std::min(open, close) - (i % 5);
                out.push_back(fmt::format("{} {:02}:{:02},{},{},{},{},{},{}.5", date::format("%F", day),
                                          m / 60, m % 60, cents(open), cents(close), cents(high), cents(low),
                                          100 + i % 977, (100 + i % 977) * 1680));
                ++i;
            }
            do {
                day += date::days{1};
            } while (date::weekday{day} == date::Saturday || date::weekday{day} == date::Sunday);
        }
        return out;
    }();
    return rows;
}

void BM_ParseEmKlines(benchmark::State& state) {
    const auto& rows = minute_rows();
    for (auto _ : state) {
        auto bars = cn::parse_em_klines(rows, 1);
        benchmark::DoNotOptimize(bars);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ParseEmKlines);

void BM_ParseEmUsKlines(benchmark::State& state) {
    const auto& rows = minute_rows();
    for (auto _ : state) {
        auto bars = kx_adapters::eastmoney_us::parse_em_us_klines(rows, 1);
        benchmark::DoNotOptimize(bars);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ParseEmUsKlines);

void BM_SplitAndFromChars(benchmark::State& state) {
    const auto& rows = minute_rows();
    for (auto _ : state) {
        std::vector<Bar> bars;
        bars.reserve(rows.size());
        for (const std::string& row : rows) {
            std::string_view rest(row);
            std::string_view cols[7];
            for (auto& col : cols) {
                const auto comma = rest.find(',');
                col = rest.substr(0, comma);
                rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
            }
            Bar b;
            double* out[] = {&b.open, &b.close, &b.high, &b.low, &b.volume};
            for (int k = 0; k < 5; ++k)
                std::from_chars(cols[k + 1].data(), cols[k + 1].data() + cols[k + 1].size(), *out[k]);
            bars.push_back(b);
        }
        benchmark::DoNotOptimize(bars);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SplitAndFromChars);

// 8,000 trading days: back-adjusted = factor × unadjusted + cumulative dividends; a dividend
// every 1,500 days and a 2-for-1 split at day 4,000; forward = (back-adjusted − last offset) /
// last factor, rounded half up to the cent.
const std::vector<cn::ReferenceDay>& reference_days() {
    static const std::vector<cn::ReferenceDay> days = [] {
        std::vector<long> raw_open(kDays), factor(kDays), shift(kDays);
        long price = 2'000;
        long f = 1;
        long dividends = 0;
        for (int i = 0; i < kDays; ++i) {
            if (i == 4000) {
                f = 2;
                price /= 2;
            }
            if (i % 1500 == 1499)
                dividends += 35;
            price = std::max(200L, price + ((i * 7919) % 61) - 30);
            raw_open[i] = price;
            factor[i] = f;
            shift[i] = dividends;
        }
        std::vector<cn::ReferenceDay> out;
        out.reserve(kDays);
        const auto time = [](int i) { return 631'157'400'000 + static_cast<std::int64_t>(i) * 86'400'000; };
        const auto qfq = [&](long hfq) {
            const long num = hfq - shift.back();
            return static_cast<double>((2 * num + factor.back()) / (2 * factor.back())) / 100.0;
        };
        for (int i = 0; i < kDays; ++i) {
            const long o = raw_open[i];
            const long c = o + ((i * 31) % 23) - 11;
            const long h = std::max(o, c) + 7;
            const long l = std::min(o, c) - 5;
            const auto hf = [&](long p) { return factor[i] * p + shift[i]; };
            const Bar raw{time(i), o / 100.0, h / 100.0, l / 100.0, c / 100.0, 1000};
            const Bar hfq{time(i), hf(o) / 100.0, hf(h) / 100.0, hf(l) / 100.0, hf(c) / 100.0, 1000};
            const Bar fwd{time(i), qfq(hf(o)), qfq(hf(h)), qfq(hf(l)), qfq(hf(c)), 1000};
            out.push_back({raw, hfq, fwd});
        }
        return out;
    }();
    return days;
}

void BM_DrawingBasisHistory(benchmark::State& state) {
    const auto& days = reference_days();
    for (auto _ : state) {
        auto h = cn::build_drawing_history(days, 2);
        if (!h)
            state.SkipWithError(h.error().message().c_str());
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations() * kDays);
}
BENCHMARK(BM_DrawingBasisHistory)->Unit(benchmark::kMillisecond);

void BM_OneFitOverAllPairs(benchmark::State& state) {
    std::vector<cn::PricePair> pairs;
    for (const auto& d : reference_days()) {
        for (const auto& [x, y] : {std::pair{d.raw.open, d.hfq.open}, std::pair{d.raw.high, d.hfq.high},
                                   std::pair{d.raw.low, d.hfq.low}, std::pair{d.raw.close, d.hfq.close}})
            pairs.emplace_back(x, y);
    }
    for (auto _ : state) {
        auto f = cn::fit_rounded_prices(pairs, 0.01);
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(state.iterations() * kDays);
}
BENCHMARK(BM_OneFitOverAllPairs)->Unit(benchmark::kMillisecond);

// 20 years of US daily bars from 2004-01-05, every weekday but 200 spread over them (gaps of one
// missing day), and their weekly bars, each trading the sum of its days.
struct LinkHistory {
    std::vector<Bar> daily;
    std::vector<Bar> weekly;
};
const LinkHistory& link_history() {
    static const LinkHistory history = [] {
        LinkHistory out;
        const auto first = date::sys_days(date::year{2004} / 1 / 5);
        const auto last = date::sys_days(date::year{2023} / 12 / 29);
        int weekday_index = 0;
        std::map<std::int64_t, double> weeks;
        for (auto d = first; d <= last; d += date::days{1}) {
            const date::weekday wd{d};
            if (wd == date::Saturday || wd == date::Sunday)
                continue;
            // Every 26th weekday from the 13th on is missing: 200 gaps.
            const bool missing = weekday_index % 26 == 13 && weekday_index / 26 < 200;
            ++weekday_index;
            if (missing)
                continue;
            // 09:30 New York: 14:30 UTC in winter, 13:30 in summer (close enough for the bench's weeks).
            const std::int64_t noon =
                d.time_since_epoch().count() * 86'400'000LL + 14 * 3'600'000LL + 1'800'000;
            const std::int64_t open =
                kx_datahub::equity_bucket(noon, kx_model::Timeframe::D1, kx_model::Market::Us);
            out.daily.push_back(Bar{open, 10, 11, 9, 10, 1000});
            weeks[kx_datahub::equity_bucket(open, kx_model::Timeframe::W1, kx_model::Market::Us)] += 1000;
        }
        for (const auto& [week, volume] : weeks)
            out.weekly.push_back(Bar{week, 10, 11, 9, 10, volume});
        return out;
    }();
    return history;
}

void BM_MatchDailyLinks(benchmark::State& state) {
    const auto& h = link_history();
    std::size_t proven = 0;
    std::size_t gaps = 0;
    for (auto _ : state) {
        const auto found = kx_adapters::eastmoney::weekday_gaps(h.daily, kx_model::Market::Us);
        const auto links =
            kx_adapters::eastmoney::matching_daily_links(h.daily, h.weekly, found, kx_model::Market::Us);
        gaps = found.size();
        proven = links.size();
        benchmark::DoNotOptimize(links);
    }
    state.counters["gaps"] = static_cast<double>(gaps);
    state.counters["proven"] = static_cast<double>(proven);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(h.daily.size()));
}
BENCHMARK(BM_MatchDailyLinks)->Unit(benchmark::kMillisecond);

void BM_SumDailyBarsPerWeek(benchmark::State& state) {
    const auto& h = link_history();
    for (auto _ : state) {
        std::map<std::int64_t, double> sums;
        for (const Bar& b : h.daily)
            sums[b.time / 604'800'000] += b.volume;
        benchmark::DoNotOptimize(sums);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(h.daily.size()));
}
BENCHMARK(BM_SumDailyBarsPerWeek)->Unit(benchmark::kMillisecond);

} // namespace
