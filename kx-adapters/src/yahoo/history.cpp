// History of the Yahoo adapter: the daily reference and its cache, intraday windows with the
// extended-hours gap fill, minute pages and the planning of every history request.

#include "kx_adapters/yahoo/history.hpp"

#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_adapters/yahoo/decode.hpp"
#include "kx_adapters/yahoo/sessions.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/request_priority.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include "kx_datahub/rt/notify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kx_adapters::yahoo {

using kx_datahub::BarRequest;
using kx_datahub::DailyReference;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_datahub::ObservedBars;
using kx_model::Bar;
using kx_model::CorporateAction;
using kx_model::SessionKind;
using kx_model::SymbolId;
using kx_model::Timeframe;
namespace rt = kx_datahub::rt;

namespace {

__extension__ typedef __int128 I128;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLocalDayMs = 86'400'000;
constexpr std::int64_t kMinuteHistory = 2'592'000; // 30 days, seconds
constexpr std::int64_t kWeek = 604'800;            // seconds
constexpr std::int64_t kWeekMs = 604'800'000;
constexpr std::int64_t kHourlyCutoff = 5'011'200; // 58 days, seconds
constexpr std::int64_t kPreMarketOffset = 14'400; // 04:00 local, seconds
constexpr std::int64_t kRegularSpan = 23'400;     // 6.5 hours, seconds
// Bounds the bar count used to size a window without a start, whatever limit the request carries.
constexpr std::int64_t kSpanBarsCap = 5000;
constexpr std::int64_t kSpanBarSecondsMin = 60;
constexpr std::uint32_t kMinutePageThreshold = 389;
constexpr std::size_t kMinutePagesKept = 8;
// Compared with the age rounded down to whole seconds, so a page is usable until it is 300 seconds
// old.
constexpr auto kPageMaxAge = std::chrono::seconds(299);
constexpr auto kFreshReuse = std::chrono::seconds(3);
constexpr std::int64_t kStaleMinutes = 4;

constexpr std::string_view kFiveDayQuery = "interval=1d&range=5d&events=div%2Csplits";

// On overflow the result sticks to the limit with the sign of the true product, so extreme times
// stay ordered instead of wrapping round.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) == (b < 0) ? kI64Max : kI64Min;
    return r;
}

// The earliest second Yahoo serves one-minute bars for, a whole minute.
std::int64_t earliest_minute(std::int64_t now) noexcept {
    // The result lies after the instant 30 days ago even when that is a whole minute itself: 125
    // and 120 seconds both give 180.
    return ((now - kMinuteHistory) / 60) * 60 + 60;
}

std::optional<std::int64_t> ny_date(std::int64_t utc_ms) noexcept {
    const auto local = ny::to_local(utc_ms);
    if (!local)
        return std::nullopt;
    // Rounds down for times before 1970 too: local time -1 ms belongs to day -1, where plain
    // division would give day 0.
    return *local >= 0 ? *local / kLocalDayMs : -((-*local + kLocalDayMs - 1) / kLocalDayMs);
}

bool by_time(const Bar& b, std::int64_t t) {
    return b.time < t;
}

// Bars with from <= time < to (sorted input).
void keep_between(std::vector<Bar>& bars, std::int64_t from, std::int64_t to) {
    std::erase_if(bars, [&](const Bar& b) { return b.time < from || b.time >= to; });
}

// Both ends are inclusive here, unlike in keep_between, because to_ms names the last bar wanted.
void keep_request_range(std::vector<Bar>& bars, const BarRequest& q) {
    std::erase_if(bars, [&](const Bar& b) {
        return (q.from_ms && b.time < *q.from_ms) || (q.to_ms && b.time > *q.to_ms);
    });
}

// Keeps `limit` bars: the first ones when the request has a start, else the last ones.
void cut_to_limit(std::vector<Bar>& bars, const BarRequest& q) {
    if (bars.size() <= q.limit)
        return;
    if (q.from_ms)
        bars.resize(q.limit);
    else
        bars.erase(bars.begin(), bars.end() - q.limit);
}

// Completes with the chart's failure; a chart that succeeds leaves it waiting until cancelled.
rt::Task<DataHubError> chart_failure(const rt::JoinHandle<HubResult<YahooChartResponse>>& chart) {
    auto joined = chart.join();
    auto doc = co_await std::move(joined);
    if (!doc)
        co_return std::move(doc.error());
    // Nothing signals this local Notify, so a successful chart can't win the race against the
    // daily reference in minute_chart_page.
    const rt::Notify never;
    co_await never.notified();
    co_return DataHubError::parse("chart wait ended without a failure");
}

// Only the ratio matters: 2 to 2 changes no units and is not a split.
bool is_split(const CorporateAction& a) {
    return !(a.split_numerator == a.split_denominator);
}

// Any step other than 15 minutes is read as 5, so callers may pass only 300'000 or 900'000.
Timeframe step_timeframe(std::int64_t step) {
    return step == 900'000 ? Timeframe::M15 : Timeframe::M5;
}

} // namespace

// ---- daily reference ------------------------------------------------------------------------

HubResult<DailyReference> parse_daily_reference(const YahooChartResponse& doc, const SymbolId& symbol) {
    // Builds a reference whose bars and dividends are in the share units of their own day. Rows
    // are first moved to their trading open and merged, events are gathered by date, and two
    // backward passes then undo the split adjustment. The passes rely on both lists being in
    // ascending order.
    auto parsed = parse_yahoo_bars(doc, "1d");
    if (!parsed)
        return kx_datahub::hub_error(std::move(parsed.error()));
    std::vector<Bar> bars;
    bars.reserve(parsed->size());
    for (Bar b : *parsed) {
        const auto open = us_open(b.time);
        if (!open)
            return kx_datahub::hub_error(DataHubError::parse("invalid Yahoo date"));
        b.time = *open;
        if (!bars.empty() && bars.back().time == b.time) {
            // Two rows of one trading day describe the same day, so the volume is the larger of
            // the two and not their sum: 10 and 12 give 12. The first row's open and the later
            // row's close are kept.
            Bar& kept = bars.back();
            kept.high = std::max(kept.high, b.high);
            kept.low = std::min(kept.low, b.low);
            kept.close = b.close;
            kept.volume = std::max(kept.volume, b.volume);
            continue;
        }
        bars.push_back(b);
    }

    std::map<std::int64_t, CorporateAction> by_date;
    // A split and a dividend of the same date share one action. The map also leaves the dates in
    // ascending order.
    const auto action_at = [&](std::int64_t date) -> CorporateAction& {
        auto [it, fresh] = by_date.try_emplace(date);
        if (fresh) {
            it->second.symbol_id = symbol;
            it->second.ex_date_utc_ms = seconds_to_ms(date);
        }
        return it->second;
    };
    // parse_yahoo_bars has already failed on a missing or empty result list, so front() exists
    // here. Moving this above that call would lose the guarantee.
    const auto& result = doc.chart.result->front();
    if (result.events) {
        if (result.events->splits) {
            for (const auto& [key, split] : *result.events->splits) {
                // Written as negated comparisons so that NaN is rejected along with zero and
                // negative values.
                if (!(split.numerator > 0.0) || !(split.denominator > 0.0))
                    return kx_datahub::hub_error(DataHubError::parse("invalid Yahoo split"));
                auto& a = action_at(split.date);
                a.split_numerator *= split.numerator;
                a.split_denominator *= split.denominator;
            }
        }
        if (result.events->dividends) {
            for (const auto& [key, dividend] : *result.events->dividends) {
                if (!std::isfinite(dividend.amount) || dividend.amount < 0.0)
                    return kx_datahub::hub_error(DataHubError::parse("invalid Yahoo dividend"));
                action_at(dividend.date).dividend_per_share += dividend.amount;
            }
        }
    }
    std::vector<CorporateAction> actions;
    actions.reserve(by_date.size());
    for (auto& [date, a] : by_date)
        actions.push_back(std::move(a));

    // A dividend counts every split on or after its own date.
    double j = 1.0;
    // The ratio is updated before it is used, so a split on the dividend's own date counts. A
    // dividend of 0.25 followed by a 4-for-1 split becomes 1.00.
    for (auto a = actions.rbegin(); a != actions.rend(); ++a) {
        j = j * a->split_numerator / a->split_denominator;
        a->dividend_per_share *= j;
    }
    // A bar counts every split dated after it.
    double k = 1.0;
    std::size_t uncounted = actions.size();
    for (auto b = bars.rbegin(); b != bars.rend(); ++b) {
        // The comparison is strict: a bar on the split date already trades in new shares. The
        // cursor only moves back, so each split enters the ratio once for all earlier bars.
        while (uncounted > 0 && actions[uncounted - 1].ex_date_utc_ms > b->time) {
            --uncounted;
            k = k * actions[uncounted].split_numerator / actions[uncounted].split_denominator;
        }
        b->open *= k;
        b->high *= k;
        b->low *= k;
        b->close *= k;
        // Volume moves opposite to price: at ratio 4, a price of 50 with 800 shares becomes 200
        // with 200 shares, and the traded value is unchanged.
        b->volume /= k;
    }
    return DailyReference::make(std::move(bars), std::move(actions));
}

std::int64_t YahooUsAdapter::now_seconds() const noexcept {
    // A clock before 1970 reads as zero, so the windows computed from it don't start from a
    // negative time.
    return std::max<std::int64_t>(clock_->now_utc_ms(), 0) / 1000;
}

rt::Task<HubResult<YahooUsAdapter::ReferencePtr>> YahooUsAdapter::reference(SymbolId symbol,
                                                                            bool fresh) const {
    // Each symbol has its own one-permit gate. Concurrent calls for a symbol queue up, and those
    // behind the first usually find its result in the cache instead of requesting it again. Other
    // symbols are not held up.
    std::shared_ptr<rt::Semaphore> gate;
    {
        // The mutex covers only the map lookup and is released before the wait below, so no thread
        // lock is held across a suspension.
        std::lock_guard lock(reference_locks_->mu);
        auto& slot = reference_locks_->value[symbol];
        if (!slot)
            slot = std::make_shared<rt::Semaphore>(1);
        gate = slot;
    }
    // Held until this call ends, whatever the outcome (a cancelled caller drops it too).
    const auto permit = co_await gate->acquire();

    // Read after the gate is passed, since the wait may have been long and the cache checks need
    // the current time.
    const std::int64_t now = now_seconds();
    const std::int64_t minute = now / 60;
    const auto stored_at = clock_->now_steady();
    std::optional<DailyReferenceEntry> cached;
    {
        std::lock_guard lock(daily_references_->mu);
        const auto it = daily_references_->value.find(symbol);
        if (it != daily_references_->value.end())
            cached = it->second;
    }
    // The entry carries the times read before the request, so its age includes the time the
    // download took.
    const auto store = [&](ReferencePtr r) {
        std::lock_guard lock(daily_references_->mu);
        daily_references_->value.insert_or_assign(symbol,
                                                  DailyReferenceEntry{minute, stored_at, std::move(r)});
    };

    // Without an entry, a reference the hub kept in the store is refreshed like a cached one,
    // when the five-day chart reaches back to its last day.
    ReferencePtr seeded;
    if (!cached) {
        std::lock_guard lock(stored_references_->mu);
        const auto it = stored_references_->value.find(symbol);
        if (it != stored_references_->value.end())
            seeded = it->second;
    }
    const ReferencePtr previous = cached ? cached->reference : seeded;

    bool whole = !previous;
    if (cached) {
        // A fresh caller accepts an entry under three seconds old; other callers accept one stored
        // in the same clock minute.
        if (fresh ? stored_at - cached->stored_at < kFreshReuse : cached->minute == minute)
            co_return cached->reference;
        // Once the New York date has changed, the entry is reloaded in full. Within the same date,
        // a caller that did not ask for fresh data accepts up to four minutes: an entry of minute
        // 100 serves minute 104, while minute 105 goes on to the five-day refresh.
        const bool same_date = ny_date(sat_mul(cached->minute, 60'000)) == ny_date(sat_mul(now, 1000));
        if (!same_date)
            whole = true;
        else if (!fresh && minute - cached->minute <= kStaleMinutes)
            co_return cached->reference;
    }

    if (!whole) {
        // A failure here ends the call with an error; it does not fall through to the full
        // download.
        auto doc = co_await fetch_chart_json(symbol.code(), std::string(kFiveDayQuery));
        if (!doc)
            co_return kx_datahub::hub_error(std::move(doc.error()));
        remember_sessions(symbol, *doc);
        auto recent = parse_daily_reference(*doc, symbol);
        if (!recent)
            co_return kx_datahub::hub_error(std::move(recent.error()));
        const DailyReference& old = *previous;
        // A seeded reference may end days ago: spliced only when nothing falls between.
        const bool joins =
            !recent->bars().empty() &&
            (cached || (!old.bars().empty() && old.bars().back().time >= recent->bars().front().time));
        if (joins) {
            const std::int64_t t0 = recent->bars().front().time;
            // A new or changed split alters the units of all older bars, so the old bars are
            // reused only if the actions from t0 onwards match exactly. Any difference, dividends
            // included, leads to the full download.
            const auto a = std::find_if(old.actions().begin(), old.actions().end(),
                                        [&](const CorporateAction& x) { return x.ex_date_utc_ms >= t0; });
            if (std::equal(a, old.actions().end(), recent->actions().begin(), recent->actions().end())) {
                const auto b = std::lower_bound(old.bars().begin(), old.bars().end(), t0, by_time);
                // Returning the same pointer matters: cached minute pages are matched by the
                // identity of their reference, and an equal copy would make them all unusable.
                if (std::equal(b, old.bars().end(), recent->bars().begin(), recent->bars().end())) {
                    store(previous);
                    co_return previous;
                }
                // Old bars before t0 are kept and everything from t0 on comes from the new chart,
                // so no day appears twice.
                std::vector<Bar> spliced(old.bars().begin(), b);
                spliced.insert(spliced.end(), recent->bars().begin(), recent->bars().end());
                auto next = std::make_shared<const DailyReference>(
                    DailyReference::make(std::move(spliced), old.actions()));
                store(next);
                co_return next;
            }
        }
    }

    auto doc = co_await fetch_chart_json(
        symbol.code(), fmt::format("interval=1d&period1=0&period2={}&events=div%2Csplits", now));
    if (!doc)
        co_return kx_datahub::hub_error(std::move(doc.error()));
    remember_sessions(symbol, *doc);
    auto full = parse_daily_reference(*doc, symbol);
    if (!full)
        co_return kx_datahub::hub_error(std::move(full.error()));
    // An empty history is an error and is not stored, so the next call asks again.
    if (full->bars().empty())
        co_return kx_datahub::hub_error(DataHubError::parse("empty Yahoo daily reference"));
    auto next = std::make_shared<const DailyReference>(std::move(*full));
    store(next);
    co_return next;
}

// A seed is consulted by reference() only while the symbol has no cached entry, and is refreshed
// there before use. Empty ones are ignored, and a later seed replaces an earlier one.
void YahooUsAdapter::seed_daily_reference(const SymbolId& symbol, ReferencePtr reference) const {
    if (!reference || reference->bars().empty())
        return;
    std::lock_guard lock(stored_references_->mu);
    stored_references_->value.insert_or_assign(symbol, std::move(reference));
}

// Served from the daily reference without asking for fresh data, so the actions may lag by the few
// minutes reference() tolerates.
rt::Task<HubResult<std::vector<CorporateAction>>> YahooUsAdapter::fetch_corporate_actions(SymbolId symbol) {
    auto r = co_await reference(std::move(symbol), false);
    if (!r)
        co_return kx_datahub::hub_error(std::move(r.error()));
    co_return (*r)->actions();
}

// ---- session resampling ---------------------------------------------------------------------

std::vector<Bar> resample_sessions(const std::vector<Bar>& bars, const PeriodMap& periods,
                                   std::int64_t base_step, Timeframe tf, std::int64_t lower_bound,
                                   std::int64_t completed_at) {
    // Groups sorted base bars into buckets of the target timeframe, session by session. The length
    // is at least 1 ms, because it is a divisor below.
    const std::int64_t m = std::max<std::int64_t>(tf.duration_ms(), 1);
    std::vector<Bar> out;
    std::size_t i = 0;
    while (i < bars.size()) {
        const Bar& f = bars[i];
        const auto p = session_at(periods, f.time);
        if (!p) {
            ++i;
            continue;
        }
        // Buckets are counted from the session start, not from the clock hour. In a session from
        // 09:30 to 16:00 with hourly buckets, a bar at 10:45 is 75 minutes in and belongs to
        // 10:30; the bucket at 15:30 is cut short at 16:00.
        const auto t = static_cast<std::int64_t>(p->start + (static_cast<I128>(f.time) - p->start) / m * m);
        const std::int64_t l = std::min(kx_datahub::saturating_add(t, m), p->end);
        auto stop = std::lower_bound(bars.begin() + static_cast<std::ptrdiff_t>(i), bars.end(), l, by_time);
        // Moves on by at least one bar even if the bucket end is not after the current bar, so the
        // loop ends for any input.
        const std::size_t j = std::max<std::size_t>(static_cast<std::size_t>(stop - bars.begin()), i + 1);
        const std::size_t first = i;
        i = j;
        // A bucket starting before the bound may lack its first bars, so it is dropped whole.
        if (t < lower_bound)
            continue;
        // A regular-session bucket needs its base bars in unbroken sequence from its start.
        // Outside regular hours gaps are accepted, and whatever bars exist form the bucket.
        if (p->kind == SessionKind::Regular) {
            bool whole = true;
            for (std::size_t k = first; k < j && whole; ++k)
                whole = bars[k].time == kx_datahub::saturating_add(
                                            t, sat_mul(static_cast<std::int64_t>(k - first), base_step));
            // A finished bucket must also reach its end. With 5m bars at 10:00 and 10:05, the
            // 10:00 bucket of 15 minutes is dropped once data is complete to 10:15, but is kept as
            // a forming bar while it is complete only to 10:08.
            if (whole && completed_at >= l)
                whole = kx_datahub::saturating_add(bars[j - 1].time, base_step) >= l;
            if (!whole)
                continue;
        }
        Bar b{t, bars[first].open, bars[first].high, bars[first].low, bars[j - 1].close, 0.0};
        for (std::size_t k = first; k < j; ++k) {
            b.high = std::fmax(b.high, bars[k].high);
            b.low = std::fmin(b.low, bars[k].low);
            b.volume += bars[k].volume;
        }
        out.push_back(b);
    }
    return out;
}

// ---- intraday windows -----------------------------------------------------------------------

rt::Task<std::vector<Bar>> YahooUsAdapter::fill_extended_gaps(SymbolId symbol, std::vector<Bar> bars,
                                                              PeriodMap periods, std::int64_t from,
                                                              std::int64_t to, std::int64_t step) const {
    // Works in three steps: list the grid points of pre- and post-market that have no bar, request
    // one-minute data covering them, and insert the resampled bars that land on them. The input
    // must be sorted, as it is searched by time.
    std::vector<std::int64_t> gaps;
    if (step <= 0)
        co_return bars;
    for (const auto& [start, entry] : periods) {
        const auto [end, kind] = entry;
        if ((kind != SessionKind::Pre && kind != SessionKind::Post) || end <= from || start >= to)
            continue;
        const std::int64_t stop = std::min(end, to);
        // The walk starts at the period's first grid point at or after `from`.
        I128 first = start;
        // Rounds up to the grid: for a session from 04:00 with a 5-minute step, a window from
        // 04:07 starts at 04:10.
        if (from > start)
            first += (static_cast<I128>(from) - start + step - 1) / step * step;
        for (I128 g = first; g < stop; g += step) {
            const auto at = static_cast<std::int64_t>(g);
            const auto it = std::lower_bound(bars.begin(), bars.end(), at, by_time);
            if (it == bars.end() || it->time != at)
                gaps.push_back(at);
        }
    }
    std::vector<Bar> found;
    std::size_t next = 0;
    while (next < gaps.size()) {
        const std::int64_t f = gaps[next];
        // One request spans at most a week from its first gap. A step is far shorter than that, so
        // the first gap fits and each round advances.
        const auto chunk_end_it = std::partition_point(
            gaps.begin() + static_cast<std::ptrdiff_t>(next), gaps.end(), [&](std::int64_t g) {
                return kx_datahub::saturating_add(g, step) <= kx_datahub::saturating_add(f, kWeekMs);
            });
        const auto chunk_first = gaps.begin() + static_cast<std::ptrdiff_t>(next);
        next = static_cast<std::size_t>(chunk_end_it - gaps.begin());
        const std::int64_t chunk_end = std::min(kx_datahub::saturating_add(*(chunk_end_it - 1), step), to);
        auto doc = co_await fetch_chart_json(
            symbol.code(),
            fmt::format("interval=1m&period1={}&period2={}&includePrePost=true", f / 1000, chunk_end / 1000));
        // Filling is best effort: a failed request or an unreadable answer leaves its gaps open
        // and the bars already held untouched.
        if (!doc)
            continue;
        auto minutes = parse_yahoo_bars(*doc, "1m");
        if (!minutes)
            continue;
        keep_between(*minutes, f, chunk_end);
        for (const Bar& b :
             resample_sessions(*minutes, periods, 60'000, step_timeframe(step), f, chunk_end)) {
            // Only listed gaps are accepted, so a resampled bar can't duplicate or replace one
            // that Yahoo sent at this step.
            if (std::binary_search(chunk_first, chunk_end_it, b.time))
                found.push_back(b);
        }
    }
    if (!found.empty()) {
        bars.insert(bars.end(), found.begin(), found.end());
        std::stable_sort(bars.begin(), bars.end(),
                         [](const Bar& a, const Bar& b) { return a.time < b.time; });
    }
    co_return bars;
}

rt::Task<HubResult<ObservedBars>> YahooUsAdapter::intraday_window(BarRequest q, ReferencePtr reference,
                                                                  std::string interval, std::int64_t period1,
                                                                  std::int64_t period2,
                                                                  std::int64_t visible_start,
                                                                  bool resample) const {
    // Loads one window and carries it through a fixed order: decode, trim, fill extended hours,
    // convert share units, resample, merge overnight bars and cut to the request. Each step relies
    // on the bars left by the one before it.
    auto doc = co_await fetch_chart_json(
        q.symbol.code(),
        fmt::format("interval={}&period1={}&period2={}&includePrePost=true&events=div%2Csplits", interval,
                    period1, period2));
    if (!doc)
        co_return kx_datahub::hub_error(std::move(doc.error()));
    auto decoded = decode_intraday(q.symbol, interval, *doc);
    if (!decoded)
        co_return kx_datahub::hub_error(std::move(decoded.error()));
    // These are references into the decoded result, so changes below write through to it.
    auto& bars = decoded->bars;
    auto& observed = decoded->observed_until;
    auto& periods = decoded->periods;
    keep_between(bars, seconds_to_ms(period1), seconds_to_ms(period2));

    const bool public_endpoint = uses_public_endpoint();
    if ((interval == "5m" || interval == "15m") && public_endpoint) {
        // Gaps are filled from one-minute data, so the walk starts no earlier than Yahoo serves
        // such bars, even if the window reaches further back.
        const std::int64_t from = seconds_to_ms(std::max(period1, earliest_minute(now_seconds())));
        bars = co_await fill_extended_gaps(q.symbol, std::move(bars), periods, from, seconds_to_ms(period2),
                                           interval == "5m" ? 300'000 : 900'000);
        // A filled bar may be newer than anything in the chart, so the observed time is raised to
        // cover it but not lowered.
        if (!bars.empty() && (!observed || bars.back().time > *observed))
            observed = bars.back().time;
    }
    // Done on the base bars before resampling drops anything below the visible start, because each
    // day is checked against its daily range with all the bars loaded for it.
    if (auto units = intraday_share_units(bars, *reference, periods); !units)
        co_return kx_datahub::hub_error(std::move(units.error()));

    const std::int64_t lower = seconds_to_ms(std::max(period1, visible_start));
    if (resample) {
        // Takes the step from the interval: "15m" becomes 15. All remaining characters must be
        // digits, so "1h" is refused here.
        std::string_view digits = interval;
        while (!digits.empty() && digits.back() == 'm')
            digits.remove_suffix(1);
        std::int64_t k = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
        if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size())
            co_return kx_datahub::hub_error(
                DataHubError::parse(fmt::format("invalid Yahoo minute interval {}", interval)));
        // Without an observed time no bucket counts as finished, so a short last bucket is kept as
        // still forming.
        bars = resample_sessions(bars, periods, sat_mul(k, 60'000), q.timeframe, lower,
                                 observed.value_or(kI64Min));
    }
    if (public_endpoint) {
        // Comes after resampling, when the bars are already in the requested timeframe.
        merge_overnight_bars_at(q.symbol, q.timeframe, *doc, bars, observed, periods, lower,
                                seconds_to_ms(period2), q.to_ms, sat_mul(now_seconds(), 1000));
    }
    // The planned window can be wider than the request at both ends, for a running bar or for
    // whole split days. The surplus is cut here.
    keep_request_range(bars, q);
    co_return ObservedBars{std::move(bars), observed};
}

rt::Task<HubResult<ObservedBars>> YahooUsAdapter::hourly_window(BarRequest q, ReferencePtr reference,
                                                                std::int64_t start, std::int64_t end,
                                                                std::int64_t floor, bool resample) const {
    // 04:00 New York on the date 58 days ago.
    const std::int64_t back = now_seconds() - kHourlyCutoff;
    std::int64_t cutoff = back;
    if (const auto date = ny_date(sat_mul(back, 1000))) {
        if (const auto utc =
                ny::to_utc(kx_datahub::saturating_add(sat_mul(*date, kLocalDayMs), kPreMarketOffset * 1000)))
            cutoff = *utc / 1000;
    }
    if (end <= cutoff)
        co_return co_await intraday_window(q, reference, "60m", start, end, floor, resample);

    // Resampling is forced on, as 15m bars must be combined whatever the mapping says about 60m
    // data.
    auto recent = co_await intraday_window(q, reference, "15m", std::max(start, cutoff), end, floor, true);
    if (!recent) {
        const DataHubError& e = recent.error();
        // These errors mean that the 15m series is not available for the window, so the whole
        // window is retried at 60m. The text "Yahoo returned " is the start of the granularity
        // error in parse_yahoo_bars; rewording it there would disable this fallback.
        const bool coarse =
            (e.kind() == DataHubError::Kind::Network && (e.text().find("HTTP 400") != std::string::npos ||
                                                         e.text().find("HTTP 404") != std::string::npos ||
                                                         e.text().find("HTTP 422") != std::string::npos)) ||
            (e.kind() == DataHubError::Kind::Parse && e.text().starts_with("Yahoo returned "));
        if (coarse)
            co_return co_await intraday_window(q, reference, "60m", start, end, floor, resample);
        co_return recent;
    }
    // With no start given, the older part is requested only if the recent bars fall short of the
    // limit.
    if (start < cutoff && (q.from_ms || recent->bars.size() < q.limit)) {
        auto older = co_await intraday_window(q, reference, "60m", start, cutoff, floor, resample);
        if (!older) {
            // Without a start, fewer bars are still a valid answer. With one, a missing older part
            // would leave a hole at the front, so the error is returned.
            if (!recent->bars.empty() && !q.from_ms)
                co_return recent;
            co_return older;
        }
        // The two requests meet at the cutoff, which the older one excludes, so appending the
        // recent bars keeps the time order.
        older->bars.insert(older->bars.end(), recent->bars.begin(), recent->bars.end());
        if (recent->observed_through &&
            (!older->observed_through || *recent->observed_through > *older->observed_through))
            older->observed_through = recent->observed_through;
        co_return older;
    }
    co_return recent;
}

// ---- minute pages ---------------------------------------------------------------------------

HubResult<std::vector<Bar>> MinutePage::tail_before(std::int64_t time, std::uint32_t count,
                                                    const DailyReference& reference) const {
    // Upper bound, so a bar at exactly the given time is part of the tail.
    const auto e =
        static_cast<std::size_t>(std::upper_bound(bars.begin(), bars.end(), time,
                                                  [](std::int64_t t, const Bar& b) { return t < b.time; }) -
                                 bars.begin());
    // Asking for more bars than exist starts at the first one and does not wrap below zero.
    const std::size_t s = e - std::min<std::size_t>(e, count);
    if (e == s)
        return std::vector<Bar>{};
    const auto d0 = kx_datahub::us_trading_open(bars[s].time);
    if (!d0)
        return kx_datahub::hub_error(DataHubError::parse("invalid trading day"));
    const auto& actions = reference.actions();
    // If no split follows the first wanted day, no bar in the tail needs converting and the slice
    // can be returned as stored.
    const bool split_after = std::any_of(actions.begin(), actions.end(), [&](const CorporateAction& a) {
        return a.ex_date_utc_ms > *d0 && is_split(a);
    });
    if (!split_after)
        return std::vector<Bar>(bars.begin() + static_cast<std::ptrdiff_t>(s),
                                bars.begin() + static_cast<std::ptrdiff_t>(e));
    const auto d1 = kx_datahub::us_trading_open(bars[e - 1].time);
    if (!d1)
        return kx_datahub::hub_error(DataHubError::parse("invalid trading day"));
    // The unit check judges a trading day by its bars, so the range grows to whole days at both
    // ends. If a day fills indexes 100 to 489 and the tail is 300 to 399, then lo is 100 and hi is
    // 490, and the tail is later cut out at offsets 200 to 300.
    std::size_t lo = s;
    while (lo > 0) {
        const auto o = kx_datahub::us_trading_open(bars[lo - 1].time);
        if (!o || *o < *d0)
            break;
        --lo;
    }
    std::size_t hi = e;
    while (hi < bars.size()) {
        const auto o = kx_datahub::us_trading_open(bars[hi].time);
        if (!o || *o > *d1)
            break;
        ++hi;
    }
    // The conversion works on a copy, because the page is shared through the cache and must keep
    // its bars as received.
    std::vector<Bar> copy(bars.begin() + static_cast<std::ptrdiff_t>(lo),
                          bars.begin() + static_cast<std::ptrdiff_t>(hi));
    if (auto units = intraday_share_units(copy, reference, periods); !units)
        return kx_datahub::hub_error(std::move(units.error()));
    return std::vector<Bar>(copy.begin() + static_cast<std::ptrdiff_t>(s - lo),
                            copy.begin() + static_cast<std::ptrdiff_t>(e - lo));
}

rt::Task<HubResult<ObservedBars>> YahooUsAdapter::minute_chart_page(BarRequest q) {
    // Answers a large minute request without a start from a week-long page, kept for later
    // requests that step further back. A target older than the minute history is an empty success.
    const std::int64_t now = now_seconds();
    const std::int64_t earliest = earliest_minute(now);
    const std::int64_t target = q.to_ms ? *q.to_ms : sat_mul(now, 1000);
    if (target < sat_mul(earliest, 1000))
        co_return ObservedBars{};

    // Only a request with an explicit end may use a kept page; one for the latest bars loads a new
    // page.
    if (q.to_ms) {
        if (const auto cached_ref = daily_reference(q.symbol)) {
            std::shared_ptr<const MinutePage> page;
            {
                const auto steady = clock_->now_steady();
                std::lock_guard lock(minute_pages_->mu);
                // Searches from the newest page, so of several that match the latest one wins.
                for (auto it = minute_pages_->value.rbegin(); it != minute_pages_->value.rend(); ++it) {
                    const auto& p = *it;
                    // The page must belong to the symbol, cover the target, be young enough and
                    // rest on the current daily reference. A reference that is gone locks to null
                    // and doesn't match.
                    if (p->symbol != q.symbol || target < p->start || target >= p->end ||
                        std::chrono::floor<std::chrono::seconds>(steady - p->fetched_at) > kPageMaxAge ||
                        p->reference.lock() != cached_ref)
                        continue;
                    // If the target lies before the page's first bar, older bars may exist outside
                    // it. The page can then answer only when it reaches the start of the history.
                    if (p->reaches_start || (!p->bars.empty() && p->bars.front().time <= target)) {
                        page = p;
                        break;
                    }
                }
            }
            if (page) {
                // The reference may be refreshed by this call. If another one comes back, the page
                // was checked against outdated data and a new page is loaded.
                auto r = co_await reference(q.symbol, false);
                if (!r)
                    co_return kx_datahub::hub_error(std::move(r.error()));
                if (*r == cached_ref) {
                    auto tail = page->tail_before(target, q.limit, **r);
                    if (tail)
                        co_return ObservedBars{std::move(*tail), page->observed_until};
                    discard_incomplete_history(q.symbol, Timeframe::M1);
                }
            }
        }
    }

    const auto open = kx_datahub::us_trading_open(target);
    // The window runs to the end of the target's regular session, or one second past a later
    // target because period2 is exclusive, but not beyond now. A target of 11:00 gives 16:00, and
    // one of 18:00 gives 18:00:01.
    const std::int64_t period2 =
        std::min(now, std::max(kx_datahub::saturating_add((open ? *open : target) / 1000, kRegularSpan),
                               kx_datahub::saturating_add(target / 1000, 1)));
    const std::int64_t period1 = std::max(earliest, period2 - kWeek);

    // The chart runs beside the daily reference, at this task's priority (the spawned task
    // holds its own request, never this adapter); the first failure of the two ends the wait,
    // and the chart is abandoned when the reference fails or this call is dropped.
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    auto chart_task = fetch_chart_json(
        q.symbol.code(),
        fmt::format("interval=1m&period1={}&period2={}&includePrePost=true&events=div%2Csplits", period1,
                    period2));
    auto prioritised = rt::with_priority(kx_datahub::http_priority(), std::move(chart_task));
    const auto chart = rt::spawn(ex, std::move(prioritised));
    // Declared after the chart handle, so it is destroyed first and can still use it. It covers
    // each early return below as well as cancellation.
    struct AbortUnlessDone {
        const rt::JoinHandle<HubResult<YahooChartResponse>>& handle;
        ~AbortUnlessDone() {
            if (!handle.is_finished())
                handle.abort();
        }
    } guard{chart};
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator finishes with whichever side completes first and cancels the other. Index 1 can
    // only be a chart failure, since a chart that succeeds keeps its side waiting.
    auto race = reference(q.symbol, false) || chart_failure(chart);
    auto first = co_await std::move(race);
    if (first.index() == 1)
        co_return kx_datahub::hub_error(std::get<1>(std::move(first)));
    auto r = std::get<0>(std::move(first));
    if (!r)
        co_return kx_datahub::hub_error(std::move(r.error()));
    // The reference came first, so the chart may still be running or may yet fail.
    auto joined = chart.join();
    auto doc = co_await std::move(joined);
    if (!doc)
        co_return kx_datahub::hub_error(std::move(doc.error()));
    auto decoded = decode_intraday(q.symbol, "1m", *doc);
    if (!decoded)
        co_return kx_datahub::hub_error(std::move(decoded.error()));
    keep_between(decoded->bars, seconds_to_ms(period1), seconds_to_ms(period2));

    // True only if nothing is missing between the start of the minute history and the first bar.
    // The earliest timestamp Yahoo sent must have survived decoding as the first bar; if there was
    // none, the bars must be empty. This has to be settled before overnight bars are merged, as
    // they could change the first bar.
    bool reaches = false;
    if (period1 == earliest) {
        std::optional<std::int64_t> first_inside;
        if (doc->chart.result && !doc->chart.result->empty() && doc->chart.result->front().timestamp) {
            for (const std::int64_t ts : *doc->chart.result->front().timestamp) {
                if (ts >= period1 && ts < period2 && (!first_inside || ts < *first_inside))
                    first_inside = ts;
            }
        }
        if (first_inside)
            reaches = !decoded->bars.empty() && *first_inside == decoded->bars.front().time / 1000;
        else
            reaches = decoded->bars.empty();
    }
    if (uses_public_endpoint()) {
        merge_overnight_bars_at(q.symbol, Timeframe::M1, *doc, decoded->bars, decoded->observed_until,
                                decoded->periods, seconds_to_ms(period1), seconds_to_ms(period2), q.to_ms,
                                sat_mul(now, 1000));
    }
    // The page holds bars without split conversion; tail_before converts on each read with the
    // reference it is given.
    auto page = std::make_shared<MinutePage>();
    page->observed_until = decoded->observed_until;
    page->symbol = q.symbol;
    page->bars = std::move(decoded->bars);
    page->fetched_at = clock_->now_steady();
    page->reference = *r;
    page->periods = std::move(decoded->periods);
    page->start = seconds_to_ms(period1);
    // The running minute is left out: at 12:34:56 the page ends at 12:34:00. A target inside that
    // minute doesn't match the page later, so its unfinished bar is not repeated from the cache.
    page->end = seconds_to_ms(std::min(period2, (now / 60) * 60));
    page->reaches_start = reaches;
    // Taken before the page is stored, so a page whose units can't be verified does not enter the
    // cache.
    auto tail = page->tail_before(target, q.limit, **r);
    if (!tail)
        co_return kx_datahub::hub_error(std::move(tail.error()));
    {
        std::lock_guard lock(minute_pages_->mu);
        // The oldest page makes room for the new one. Readers hold shared pointers, so a page in
        // use outlives its removal.
        if (minute_pages_->value.size() >= kMinutePagesKept)
            minute_pages_->value.pop_front();
        minute_pages_->value.push_back(page);
    }
    co_return ObservedBars{std::move(*tail), page->observed_until};
}

// ---- request planning -----------------------------------------------------------------------

rt::Task<HubResult<ObservedBars>> YahooUsAdapter::fetch_observed_bars(BarRequest q) {
    // Plans one request: choose the interval, bound the window by what Yahoo serves, load the
    // daily reference, size or widen the window and pass it to the matching loader. Times are in
    // seconds here, while the request and the bars use milliseconds.
    const auto mapping = map_timeframe(q.timeframe);
    if (!mapping)
        co_return kx_datahub::hub_error(mapping.error());
    if (q.timeframe == Timeframe::M1 && !q.from_ms && q.limit > kMinutePageThreshold)
        co_return co_await minute_chart_page(std::move(q));

    const std::int64_t d = q.timeframe.duration_ms();
    const bool daily = d >= kDayMs;
    const std::int64_t now = now_seconds();
    // to_ms is the start of the last bar, so its length is added, plus one second for the
    // exclusive end. An hourly bar at 15:00 gives 16:00:01.
    std::int64_t end =
        q.to_ms ? std::min(now, kx_datahub::saturating_add(kx_datahub::saturating_add(*q.to_ms, d) / 1000, 1))
                : now;
    const std::int64_t earliest = mapping->interval == "1m"
                                      ? earliest_minute(now)
                                      : std::max<std::int64_t>(now - mapping->max_lookback_s, 0);
    // A window Yahoo no longer serves is answered before anything is requested, the daily
    // reference included.
    if (!daily && end <= earliest)
        co_return ObservedBars{};

    // Daily bars come straight from the reference, so they ask for a fresh one; intraday requests
    // only need it for splits and trading days.
    auto loaded = co_await reference(q.symbol, daily);
    if (!loaded)
        co_return kx_datahub::hub_error(std::move(loaded.error()));
    const ReferencePtr r = std::move(*loaded);
    if (daily) {
        ObservedBars out{r->raw_window(q), std::nullopt};
        if (!r->bars().empty())
            out.observed_through = r->bars().back().time;
        co_return out;
    }

    std::int64_t start = 0;
    if (q.from_ms) {
        start = *q.from_ms / 1000;
    } else {
        // Allows four times the wanted length to make up for nights and gaps: 100 bars of 5
        // minutes give 120'000 seconds. A limit of zero is treated as one, and the span is at
        // least one regular session.
        const std::int64_t n = q.limit == 0 ? 1 : std::min<std::int64_t>(q.limit, kSpanBarsCap);
        const std::int64_t span = sat_mul(sat_mul(4, n), std::max(d / 1000, kSpanBarSecondsMin));
        std::int64_t c = end;
        const auto& days = r->bars();
        const auto after = std::partition_point(days.begin(), days.end(),
                                                [&](const Bar& b) { return b.time / 1000 <= end; });
        // Counts back from the close of the last trading day opened by the end, if that is
        // earlier. Otherwise a weekend would use up part of the span.
        if (after != days.begin())
            c = std::min(c, kx_datahub::saturating_add((after - 1)->time / 1000, kRegularSpan));
        start = kx_datahub::saturating_add(c, -std::max(span, kRegularSpan));
    }
    start = std::max(start, earliest);
    if (start >= end)
        co_return ObservedBars{};
    // Remembers the start before it is widened, so that resampling can drop the buckets added only
    // for the split check.
    const std::int64_t floor = start;

    const auto& actions = r->actions();
    const auto split = std::find_if(actions.begin(), actions.end(), [&](const CorporateAction& a) {
        return a.ex_date_utc_ms > sat_mul(start, 1000) && is_split(a);
    });
    // With a split after the start, the window is widened to full regular sessions at both ends,
    // because a day is checked against its daily high and low. A start at 11:00 moves to the
    // trading open and an end at 14:00 to 16:00, within the served history and now.
    if (split != actions.end()) {
        const auto o1 = kx_datahub::us_trading_open(sat_mul(start, 1000));
        const auto o2 = kx_datahub::us_trading_open(sat_mul(end, 1000));
        if (o1)
            start = std::max(earliest, std::min(*o1 / 1000, start));
        end = std::min(now, std::max(end, kx_datahub::saturating_add(o2 ? *o2 / 1000 : end, kRegularSpan)));
    }
    // Minute data is limited to a week per request. With a given start the first week is kept,
    // otherwise the last one.
    if (mapping->interval == "1m") {
        if (q.from_ms)
            end = std::min(end, kx_datahub::saturating_add(start, kWeek));
        else
            start = std::max(start, end - kWeek);
    }

    // (No co_await inside a conditional expression, and braced arms: GCC 12 miscompiles both.)
    HubResult<ObservedBars> got = kx_datahub::hub_error(DataHubError::parse(""));
    // Only the 60m mapping needs two sources; the other intervals load a single window.
    if (mapping->interval == "60m") {
        got = co_await hourly_window(q, r, start, end, floor, mapping->resample);
    } else {
        got = co_await intraday_window(q, r, std::string(mapping->interval), start, end, floor,
                                       mapping->resample);
    }
    if (!got)
        co_return got;
    // Cut last, because resampling and merging change the number of bars.
    cut_to_limit(got->bars, q);
    co_return got;
}

rt::Task<HubResult<std::vector<Bar>>> YahooUsAdapter::fetch_bars(BarRequest request) {
    // Runs the same plan as fetch_observed_bars and hands on the bars or the error without the
    // observed time.
    return kx_datahub::bars_of(fetch_observed_bars(std::move(request)));
}

} // namespace kx_adapters::yahoo
