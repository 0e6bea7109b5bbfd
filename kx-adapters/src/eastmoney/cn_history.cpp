// The kline requests of the China adapter and the bar history built on them: the series in the
// adapter's basis, adjusted one-minute bars through the day's price scale, the observed-through
// time and the resampling into the requested timeframe.

#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_adapters/eastmoney/records.hpp"
#include "kx_adapters/url.hpp"

#include "kx_datahub/aggregator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace kx_adapters::eastmoney_cn {

using kx_datahub::BarRequest;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_datahub::ObservedBars;
using kx_model::Bar;
using kx_model::SymbolId;
using kx_model::Timeframe;
namespace rt = kx_datahub::rt;

namespace {

// Age in whole seconds up to which, inclusive, a stored price scale may be reused.
constexpr std::int64_t kScaleLifetimeSec = 59;
// A quote time fetched less than this long ago is reused even if it lies before the close of the
// bar in question.
constexpr std::int64_t kQuoteReuseMs = 3000;
// One full trading day of five-minute bars: 240 minutes / 5 = 48.
constexpr std::uint32_t kFiveMinuteBars = 48;

// A failed series of a joined request, carried out of the operator that joins them.
struct SeriesFailure {
    DataHubError error;
};

// A series that fails ends the join by throwing; one that the join cancelled after another
// failed is dropped quietly, so that only failures of their own are reported.
rt::Task<KlineSeries> series_or_throw(const EastMoneyCnAdapter* self, KlineQuery q) {
    auto op = self->klines(std::move(q));
    auto r = co_await std::move(op);
    if (r)
        co_return std::move(*r);
    // Reached only with a failed result, so a series that completed before the cancellation still
    // hands over its bars.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
        co_return KlineSeries{};
    throw SeriesFailure{std::move(r.error())};
}

// The failure of the first series (by position) among several that failed together.
DataHubError failure_of(std::exception_ptr e) {
    // A bundle of several exceptions is unwrapped by calling this again on its first one. An
    // exception of another type is not caught here and passes on to the caller.
    try {
        std::rethrow_exception(e);
    } catch (const SeriesFailure& f) {
        return f.error;
    } catch (const boost::asio::multiple_exceptions& m) {
        return failure_of(m.first_exception());
    }
}

// Minute bars of one trading day in Shanghai: the extra of a request with an end bound.
constexpr std::uint32_t kDayMinutes = 240;

// Keeps a row count within 1 and kMaxKlines. The comparison is done in 64 bits before narrowing,
// so a huge count becomes kMaxKlines instead of wrapping; zero becomes 1.
std::uint32_t capped(std::uint64_t n) noexcept {
    return n == 0 ? 1u : static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxKlines));
}

} // namespace

// ---- kline requests -------------------------------------------------------------------------

HubResult<http::Request> EastMoneyCnAdapter::kline_request(const KlineQuery& q) const {
    auto req = kline_api_.get(kline_path(q.secid, q.klt, q.fqt, q.end, capped(q.limit)));
    // The longer timeout is chosen by the limit as asked for, while the path carries the capped
    // one.
    if (req && q.limit >= kLargeRequest)
        req->timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLargeRequestTimeout);
    return req;
}

// Reads one series. A reply without data is a success with no bars, so callers must expect an
// empty series; transport and parse failures come back as errors.
rt::Task<HubResult<KlineSeries>> EastMoneyCnAdapter::klines(KlineQuery q) const {
    auto req = kline_request(q);
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    auto reading = kline_api_.read_json<eastmoney::EmKlineResponse>(std::move(*req));
    auto doc = co_await std::move(reading);
    if (!doc)
        co_return kx_datahub::hub_error(std::move(doc.error()));
    KlineSeries out;
    if (!doc->data)
        co_return out;
    auto bars = parse_em_klines(doc->data->klines, q.klt);
    if (!bars)
        co_return kx_datahub::hub_error(std::move(bars.error()));
    out.bars = std::move(*bars);
    // Decimals are held to at most 8, and a reply that names none counts as 2.
    out.decimals = doc->data->decimal ? std::min<std::uint32_t>(*doc->data->decimal, 8) : 2;
    co_return out;
}

// Returns the series in the order of the queries, which callers rely on when they index the
// result. Two or three queries run at the same time; any other number runs one after another. One
// failure fails the whole call, so a partial result is never returned.
rt::Task<HubResult<std::vector<KlineSeries>>>
EastMoneyCnAdapter::klines_joined(std::vector<KlineQuery> qs) const {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<KlineSeries> out;
    try {
        if (qs.size() == 2) {
            // The && operator waits for both series and cancels the one still running when the
            // other throws, which is why failures travel as exceptions up to the handlers below.
            auto both = series_or_throw(this, std::move(qs[0])) && series_or_throw(this, std::move(qs[1]));
            auto [a, b] = co_await std::move(both);
            out.push_back(std::move(a));
            out.push_back(std::move(b));
        } else if (qs.size() == 3) {
            auto all = series_or_throw(this, std::move(qs[0])) && series_or_throw(this, std::move(qs[1])) &&
                       series_or_throw(this, std::move(qs[2]));
            auto [a, b, c] = co_await std::move(all);
            out.push_back(std::move(a));
            out.push_back(std::move(b));
            out.push_back(std::move(c));
        } else {
            for (auto& q : qs)
                out.push_back(co_await series_or_throw(this, std::move(q)));
        }
    } catch (const SeriesFailure& f) {
        co_return kx_datahub::hub_error(f.error);
    } catch (const boost::asio::multiple_exceptions& m) {
        co_return kx_datahub::hub_error(failure_of(m.first_exception()));
    }
    co_return out;
}

// ---- series in the adapter's basis ----------------------------------------------------------

rt::Task<HubResult<std::vector<Bar>>> EastMoneyCnAdapter::fetch_klines_raw(std::string secid, std::string end,
                                                                           std::uint32_t limit,
                                                                           std::uint32_t klt) const {
    // The adjustment mode goes out as fqt: 0 is unadjusted, 1 forward-adjusted and 2
    // back-adjusted. Without a pinned basis the series is unadjusted.
    const std::uint8_t mode = pinned_ ? pinned_->mode : 0;
    if (klt != 1 || mode == 0) {
        auto op = klines(KlineQuery{secid, klt, mode, std::move(end), limit});
        auto series = co_await std::move(op);
        if (!series)
            co_return kx_datahub::hub_error(std::move(series.error()));
        co_return std::move(series->bars);
    }
    // Adjusted minutes are never asked for: raw minutes go through each day's scale.
    auto op = klines(KlineQuery{secid, 1, 0, std::move(end), limit});
    auto raw = co_await std::move(op);
    if (!raw)
        co_return kx_datahub::hub_error(std::move(raw.error()));
    std::vector<Bar>& bars = raw->bars;
    std::size_t first = 0;
    while (first < bars.size()) {
        // The bars must be in ascending time, since each pass takes one run of neighbours that
        // fall in the same Shanghai day. The first bar lies in its own day, so last moves at least
        // one step and the loop ends.
        const std::int64_t day =
            kx_datahub::equity_bucket(bars[first].time, Timeframe::D1, kx_model::Market::Cn);
        std::size_t last = first;
        while (last < bars.size() && bars[last].time < kx_datahub::saturating_add(day, kDayMs))
            ++last;
        // The scale gets its own copy of the day's raw bars, because it checks their lows and
        // highs against its range before the originals are rescaled in place.
        auto scaling = minute_scale(secid, mode, day, raw->decimals,
                                    std::vector<Bar>(bars.begin() + static_cast<std::ptrdiff_t>(first),
                                                     bars.begin() + static_cast<std::ptrdiff_t>(last)));
        auto scale = co_await std::move(scaling);
        if (!scale)
            co_return kx_datahub::hub_error(std::move(scale.error()));
        for (std::size_t i = first; i < last; ++i) {
            // One price that cannot be scaled fails the whole request, so raw and adjusted bars
            // are never returned side by side.
            if (auto ok = (*scale)->apply(bars[i]); !ok)
                co_return kx_datahub::hub_error(std::move(ok.error()));
        }
        first = last;
    }
    co_return std::move(bars);
}

// Finds the scale that maps raw prices of one day to adjusted ones, first in the shared store,
// then from pairs of raw and adjusted five-minute bars, with the daily pair added when those do
// not reach far enough.
rt::Task<HubResult<std::shared_ptr<const PriceScale>>>
EastMoneyCnAdapter::minute_scale(std::string secid, std::uint8_t mode, std::int64_t day_start,
                                 std::uint32_t decimals, std::vector<Bar> day_bars) const {
    const std::int64_t now_ms = clock_->now_utc_ms();
    // Today's date is part of the key as well as the day being scaled, so a scale stored before
    // midnight in Shanghai is not used after it.
    MinuteScaleKey key{secid, mode, day_start, shanghai_day(now_ms)};
    const std::int64_t now = now_ms / 1000;
    {
        // The lock ends with this block, before the first co_await, so the mutex is never held
        // while the coroutine is suspended. Two callers may therefore build the same scale at
        // once; the later one simply replaces the stored entry.
        std::lock_guard lock(minute_scales_->mu);
        const auto hit = minute_scales_->value.find(key);
        if (hit != minute_scales_->value.end() && now - hit->second.first <= kScaleLifetimeSec) {
            const PriceScale& s = *hit->second.second;
            // A fresh entry is used only if it can price the low and high of each minute bar. A
            // day still trading can move past the range the scale was built from, and then it is
            // built again.
            const bool covers = std::all_of(day_bars.begin(), day_bars.end(), [&](const Bar& b) {
                return s.price(b.low).has_value() && s.price(b.high).has_value();
            });
            if (covers)
                co_return hit->second.second;
        }
    }
    const std::string end = utc_ms_to_shanghai_yyyymmdd(day_start);
    auto fives_op = klines_joined(
        {KlineQuery{secid, 5, 0, end, kFiveMinuteBars}, KlineQuery{secid, 5, mode, end, kFiveMinuteBars}});
    auto fives = co_await std::move(fives_op);
    if (!fives)
        co_return kx_datahub::hub_error(std::move(fives.error()));
    const std::vector<Bar>& raw5 = (*fives)[0].bars;
    const std::vector<Bar>& adj5 = (*fives)[1].bars;
    const auto in_day = [&](const Bar& b) {
        return b.time >= day_start && b.time < kx_datahub::saturating_add(day_start, kDayMs);
    };

    // Both start as NaN because a comparison with NaN is false: with no five-minute bar in the
    // day, beyond stays false and the count below three is what asks for the daily pair.
    double lowest = std::numeric_limits<double>::quiet_NaN();
    double highest = std::numeric_limits<double>::quiet_NaN();
    std::size_t inside = 0;
    for (const Bar& b : raw5) {
        if (!in_day(b))
            continue;
        ++inside;
        lowest = kx_datahub::nan_min(lowest, b.low);
        highest = kx_datahub::nan_max(highest, b.high);
    }
    // Minute bars can reach outside the five-minute range. With five-minute prices from 10.00 to
    // 10.50, a minute low of 9.98 makes this true.
    const bool beyond = std::any_of(day_bars.begin(), day_bars.end(),
                                    [&](const Bar& b) { return b.low < lowest || b.high > highest; });
    std::optional<std::pair<Bar, Bar>> daily;
    if (inside < 3 || beyond) {
        auto days_op =
            klines_joined({KlineQuery{secid, kKltDay, 0, end, 1}, KlineQuery{secid, kKltDay, mode, end, 1}});
        auto days = co_await std::move(days_op);
        if (!days)
            co_return kx_datahub::hub_error(std::move(days.error()));
        const auto& r = (*days)[0].bars;
        const auto& a = (*days)[1].bars;
        for (std::size_t i = 0; i < std::min(r.size(), a.size()); ++i) {
            // Both bars must belong to the day being scaled; a bar of another day would bring in a
            // different adjustment, so it is left out and the five-minute pairs stand alone.
            if (r[i].time == day_start && a[i].time == day_start) {
                daily.emplace(r[i], a[i]);
                break;
            }
        }
    }

    std::vector<std::pair<Bar, Bar>> pairs;
    for (const Bar& r : raw5) {
        if (!in_day(r))
            continue;
        // The binary search needs the adjusted bars in ascending time. A raw bar without an
        // adjusted one at exactly the same time gives no pair.
        const auto it = std::lower_bound(adj5.begin(), adj5.end(), r.time,
                                         [](const Bar& b, std::int64_t t) { return b.time < t; });
        if (it != adj5.end() && it->time == r.time)
            pairs.emplace_back(r, *it);
    }
    if (daily)
        pairs.push_back(*daily);
    auto scale = PriceScale::from_native(pairs, decimals);
    if (!scale)
        co_return kx_datahub::hub_error(std::move(scale.error()));
    {
        std::lock_guard lock(minute_scales_->mu);
        // Expired entries of all symbols are dropped on each store, which keeps the map from
        // growing with every day ever viewed.
        std::erase_if(minute_scales_->value,
                      [now](const auto& e) { return now - e.second.first > kScaleLifetimeSec; });
        // The entry is stamped with the time read before the requests, so its age includes the
        // time they took.
        minute_scales_->value.insert_or_assign(std::move(key), std::pair{now, *scale});
    }
    co_return std::move(*scale);
}

// ---- bar history ----------------------------------------------------------------------------

rt::Task<HubResult<std::vector<Bar>>> EastMoneyCnAdapter::fetch_bars(BarRequest request) {
    return kx_datahub::bars_of(fetch_observed_bars(std::move(request)));
}

// Tells how far the bars are known to be complete: the time of the last bar, or a later quote time
// once that bar's period has closed. The result is never before last.
rt::Task<std::int64_t> EastMoneyCnAdapter::observed_through(SymbolId symbol, std::int64_t last,
                                                            Timeframe native) const {
    const std::int64_t now = clock_->now_utc_ms();
    const std::int64_t close =
        kx_datahub::equity_close_time(last, native, kx_model::Market::Cn, std::nullopt);
    // A bar still in progress needs no quote, so no request is made for it.
    if (now < close)
        co_return last;
    std::optional<std::int64_t> quoted;
    {
        std::lock_guard lock(quote_times_->mu);
        const auto hit = quote_times_->value.find(symbol);
        // Each entry holds the time it was fetched and then the quote time. For a close at 15:00,
        // a quote stamped 15:00 answers at any age, but one stamped 14:59 only within 3000 ms of
        // its fetch, because a newer quote may have passed the close.
        if (hit != quote_times_->value.end() &&
            (hit->second.second >= close || now - hit->second.first < kQuoteReuseMs))
            quoted = hit->second.second;
    }
    if (!quoted) {
        // A quote that cannot be had leaves the bars' own time; its error is dropped.
        auto op = quote_snapshots({symbol});
        auto quotes = co_await std::move(op);
        if (quotes && !quotes->empty() && quotes->front().ts)
            quoted = quotes->front().ts;
    }
    if (!quoted)
        co_return last;
    {
        std::lock_guard lock(quote_times_->mu);
        quote_times_->value.insert_or_assign(symbol, std::pair{now, *quoted});
    }
    co_return std::max(last, *quoted);
}

// The order matters: gaps are verified and the observed time is found on the bars as fetched, and
// only then are they resampled and cut to the request.
rt::Task<HubResult<ObservedBars>> EastMoneyCnAdapter::fetch_observed_bars(BarRequest q) {
    const std::string secid = secid_for(q.symbol);
    const std::int64_t now = clock_->now_utc_ms();
    const auto mapped = map_timeframe(q.timeframe);
    if (!mapped)
        co_return kx_datahub::hub_error(mapped.error());
    const auto [klt, resample] = *mapped;
    const bool daily = q.timeframe == Timeframe::D1;

    // Without an upper bound the request asks for the newest bars.
    std::string end(kNewestEnd);
    if (q.to_ms)
        end = history_end_date(q.timeframe, klt, *q.to_ms, now, kx_model::Market::Cn);
    const std::uint32_t size =
        history_request_size(q.timeframe, klt, resample, q.limit, q.to_ms.has_value(), kDayMinutes);

    auto fetching = fetch_klines_raw(secid, std::move(end), size, klt);
    auto fetched = co_await std::move(fetching);
    if (!fetched)
        co_return kx_datahub::hub_error(std::move(fetched.error()));
    std::vector<Bar> bars = std::move(*fetched);
    // Klines in the adapter's basis: a pinned copy asks for its own, whose volumes are the same.
    eastmoney::KlineFetch more = [this, secid](std::string end, std::uint32_t limit, std::uint32_t period) {
        return fetch_klines_raw(secid, std::move(end), limit, period);
    };
    // The bars are passed by reference, so they must stay alive and unmoved until this has been
    // awaited. Its findings go to daily_links_ and leave the bars as they are; a failed check does
    // not fail the fetch.
    auto verifying = eastmoney::verify_fetched_bars(daily_links_, q.symbol, bars, klt, daily,
                                                    kx_model::Market::Cn, std::move(more));
    co_await std::move(verifying);

    std::optional<std::int64_t> observed;
    if (!bars.empty()) {
        // The close must be worked out for the period of the fetched bars, not of the resampled
        // ones. A klt of 5 becomes "5m", one that names no timeframe falls back to one minute, and
        // other values from 100 up keep the requested timeframe.
        Timeframe native = q.timeframe;
        if (klt == kKltDay)
            native = Timeframe::D1;
        else if (klt < 100)
            native = Timeframe::from_str(fmt::format("{}m", klt)).value_or(Timeframe::M1);
        auto through = observed_through(q.symbol, bars.back().time, native);
        observed = co_await std::move(through);
    }

    // The bars are moved out here, so anything that reads the native ones has to come before this.
    bars = shape_history(std::move(bars), HistoryShape{q.timeframe, klt, resample, kx_model::Market::Cn,
                                                       observed, q.from_ms, q.to_ms, q.limit});
    co_return ObservedBars{std::move(bars), observed};
}

} // namespace kx_adapters::eastmoney_cn
