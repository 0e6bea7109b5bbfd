// Daily-link verification of both Eastmoney adapters: weekday gaps of daily bars proven against
// the provider's weekly volumes, in the market's own zone and week buckets.

#include "kx_adapters/eastmoney/daily_links.hpp"

#include "kx_adapters/eastmoney/klines.hpp"
#include "kx_adapters/eastmoney/us_klines.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_math/zones.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <date/date.h>

namespace kx_adapters::eastmoney {

using kx_model::Bar;
using kx_model::Market;
using kx_model::Timeframe;
namespace rt = kx_datahub::rt;

namespace {

constexpr std::int64_t kLinkDayMs = 86'400'000;
constexpr std::int64_t kWeekMs = 604'800'000;
// 09:30 as milliseconds after local midnight.
constexpr std::int64_t kOpenMinuteMs = (9 * 60 + 30) * 60'000;
constexpr std::int64_t kMaxRows = 5000;

const kx_math::TimeZone& zone_of(Market market) {
    return *kx_math::required_market_zones().of(market);
}

std::optional<std::int64_t> local_date(Market market, std::int64_t utc_ms) {
    const auto local = zone_of(market).to_local(utc_ms);
    if (!local)
        return std::nullopt;
    // Rounds down also for times before 1970: one millisecond before the epoch divides to 0, and
    // the correction makes it day -1.
    return *local / kLinkDayMs - (*local % kLinkDayMs < 0 ? 1 : 0);
}

// Takes days since 1970-01-01, a Thursday, so day 2 is the first Saturday.
bool weekend(std::int64_t day) {
    const date::weekday wd{date::sys_days{date::days{day}}};
    return wd == date::Saturday || wd == date::Sunday;
}

std::int64_t week_of(std::int64_t time, Market market) {
    return kx_datahub::equity_bucket(time, Timeframe::W1, market);
}

// The next week key: a fixed week in Shanghai, 09:30 New York a week of local dates later in the
// US, whose weeks change length with daylight saving.
std::int64_t next_week(std::int64_t week, Market market) {
    if (market == Market::Us) {
        if (const auto day = local_date(market, week)) {
            // Going through the local date keeps the key at 09:30. In the week the clocks go
            // forward, adding 168 hours would give 10:30, a key that no bar's week has.
            if (const auto next = zone_of(market).to_utc((*day + 7) * kLinkDayMs + kOpenMinuteMs))
                return *next;
        }
    }
    return kx_datahub::saturating_add(week, kWeekMs);
}

} // namespace

bool DailyLinkCache::contains(const kx_model::SymbolId& symbol, std::int64_t earlier,
                              std::int64_t later) const {
    std::lock_guard lock(mu_);
    const auto it = links_.find(symbol);
    return it != links_.end() && it->second.contains(DailyLink{earlier, later});
}

// True only if each link is already proven. A symbol with no entry gives false.
bool DailyLinkCache::holds_all(const kx_model::SymbolId& symbol, std::span<const DailyLink> links) const {
    std::lock_guard lock(mu_);
    const auto it = links_.find(symbol);
    return it != links_.end() && std::all_of(links.begin(), links.end(),
                                             [&](const DailyLink& l) { return it->second.contains(l); });
}

void DailyLinkCache::add(const kx_model::SymbolId& symbol, const std::set<DailyLink>& links) {
    std::lock_guard lock(mu_);
    links_[symbol].insert(links.begin(), links.end());
}

// Finds neighbouring bars with at least one weekday missing between them and returns each pair as
// daily bucket times, so intraday and daily bars give links of the same form. The bars must be in
// ascending time.
std::vector<DailyLink> weekday_gaps(std::span<const Bar> bars, Market market) {
    std::vector<DailyLink> out;
    for (std::size_t i = 1; i < bars.size(); ++i) {
        const Bar& x = bars[i - 1];
        const Bar& y = bars[i];
        if (y.time - x.time <= kLinkDayMs)
            continue;
        const auto d = local_date(market, x.time);
        const auto e = local_date(market, y.time);
        if (!d || !e)
            continue;
        // n becomes the first weekday after the earlier bar. From Friday to Monday it reaches
        // Monday, which is not before the later bar, so there is no gap; from Friday to Tuesday,
        // Monday is missing and the pair is reported.
        std::int64_t n = *d + 1;
        while (weekend(n))
            ++n;
        if (n < *e)
            out.emplace_back(kx_datahub::equity_bucket(x.time, Timeframe::D1, market),
                             kx_datahub::equity_bucket(y.time, Timeframe::D1, market));
    }
    return out;
}

// A gap is proven when the daily volumes add up to the weekly volume in each week it touches: a
// missed trading day would leave the sum short.
std::set<DailyLink> matching_daily_links(std::span<const Bar> daily, std::span<const Bar> weekly,
                                         std::span<const DailyLink> gaps, Market market) {
    std::set<DailyLink> proven;
    if (gaps.empty())
        return proven;
    std::map<std::int64_t, double> sums;
    for (const Bar& b : daily)
        sums[week_of(b.time, market)] += b.volume;
    std::map<std::int64_t, double> volumes;
    for (const Bar& b : weekly)
        volumes[week_of(b.time, market)] = b.volume;
    for (const DailyLink& gap : gaps) {
        const std::int64_t wa = week_of(gap.first, market);
        const std::int64_t wb = week_of(gap.second, market);
        // Both end weeks hold a daily bar of the gap, so without their weekly volumes there is
        // nothing to compare.
        if (!volumes.contains(wa) || !volumes.contains(wb))
            continue;
        bool ok = true;
        for (std::int64_t w = wa; ok && w <= wb;) {
            const auto sum = sums.find(w);
            const auto volume = volumes.find(w);
            if (sum != sums.end()) {
                // Sums may differ by less than half a unit, which absorbs rounding: 1000.4 matches
                // 1000, 1001 does not. A weekly volume of zero proves nothing.
                ok = volume != volumes.end() && volume->second > 0.0 &&
                     std::fabs(volume->second - sum->second) < 0.5;
            } else {
                // A week without daily bars is a true break only if the provider has no weekly bar
                // for it either.
                ok = volume == volumes.end();
            }
            const std::int64_t next = next_week(w, market);
            // Saturated addition can return the same week at the top of the range, and the walk
            // would then never end.
            if (next <= w)
                break;
            w = next;
        }
        if (ok)
            proven.insert(gap);
    }
    return proven;
}

rt::Task<void> verify_daily_links(std::shared_ptr<DailyLinkCache> cache, kx_model::SymbolId symbol,
                                  std::vector<Bar> daily, Market market, KlineFetch fetch) {
    const std::vector<DailyLink> gaps = weekday_gaps(daily, market);
    // One unproven gap is enough to request the weekly bars, and all gaps are then checked again.
    if (gaps.empty() || cache->holds_all(symbol, gaps))
        co_return;
    const std::int64_t wa = week_of(gaps.front().first, market);
    const std::int64_t wb = week_of(gaps.back().second, market);
    // Gaps ending two weeks after they start ask for 2 + 3 = 5 rows. The spare rows also cover a
    // division rounded down by a week shortened by daylight saving.
    const auto limit = static_cast<std::uint32_t>(std::min<std::int64_t>((wb - wa) / kWeekMs + 3, kMaxRows));
    // The end lies almost a week past the start of the last week, so that a weekly bar dated late
    // in it is not cut off.
    auto fetching = fetch(local_yyyymmdd(market, kx_datahub::saturating_add(wb, kWeekMs - 1)), limit,
                          eastmoney_cn::kKltWeek);
    auto weekly = co_await std::move(fetching);
    if (!weekly)
        co_return; // the gaps stay unproven; the hub treats them as breaks
    cache->add(symbol, matching_daily_links(daily, *weekly, gaps, market));
}

// Daily bars are checked directly, intraday bars through daily bars fetched for the purpose, and
// klt values from 100 up that are not daily are not checked. The bars are held by reference and
// must outlive the awaited task.
rt::Task<void> verify_fetched_bars(std::shared_ptr<DailyLinkCache> cache, kx_model::SymbolId symbol,
                                   const std::vector<Bar>& bars, std::uint32_t klt, bool daily, Market market,
                                   KlineFetch fetch) {
    if (daily) {
        auto verifying =
            verify_daily_links(std::move(cache), std::move(symbol), bars, market, std::move(fetch));
        co_await std::move(verifying);
        co_return;
    }
    if (klt >= 100)
        co_return;
    // The gaps of intraday bars not proven yet, covered by the daily bars from the first to a
    // week after the last.
    std::vector<DailyLink> gaps = weekday_gaps(bars, market);
    std::erase_if(gaps, [&](const DailyLink& g) { return cache->contains(symbol, g.first, g.second); });
    if (gaps.empty())
        co_return;
    const std::int64_t first = gaps.front().first;
    const std::int64_t last = gaps.back().second;
    // Whole days between the first and last gap, never negative: a last day before the first
    // counts as zero.
    const std::int64_t span_days = last - first < -(kLinkDayMs - 1) ? 0 : (last - first) / kLinkDayMs;
    auto fetching = fetch(local_yyyymmdd(market, kx_datahub::saturating_add(last, 7 * kLinkDayMs)),
                          static_cast<std::uint32_t>(std::min<std::int64_t>(span_days + 20, kMaxRows)),
                          eastmoney_cn::kKltDay);
    auto days = co_await std::move(fetching);
    if (!days)
        co_return; // unproven gaps only cost the hub a new fetch
    // The gaps are worked out again from the fetched daily bars, so links are proven from daily
    // volumes and not from the intraday ones. The fetch function is moved only now, as the daily
    // request above needed it first.
    auto verifying =
        verify_daily_links(std::move(cache), std::move(symbol), std::move(*days), market, std::move(fetch));
    co_await std::move(verifying);
}

// Uses New York dates for the US market and Shanghai dates for any other.
std::string local_yyyymmdd(Market market, std::int64_t utc_ms) {
    return market == Market::Us ? eastmoney_us::utc_ms_to_ny_yyyymmdd(utc_ms)
                                : eastmoney_cn::utc_ms_to_shanghai_yyyymmdd(utc_ms);
}

} // namespace kx_adapters::eastmoney
