// Binance kline history: the three paging plans of a fetch, the kline page request and the
// kline rows.

#include "kx_adapters/crypto/binance_adapter.hpp"
#include "kx_adapters/crypto/binance_catalog.hpp"
#include "kx_adapters/crypto/binance_records.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_model/decimal.hpp"
#include "kx_model/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace kx_adapters::binance {

namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::Bar;
using kx_model::Timeframe;
using kx_model::unicode_upper;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// One wave sends this many requests. concurrent() spells out five page() calls and five std::get
// lines, so a change here needs the same change there.
constexpr std::size_t kWave = 5;

using Page = HubResult<std::vector<Bar>>;

std::int64_t timeframe_ms(Timeframe tf) {
    return tf.duration_ms(); // saturating; 1M counts 30 days
}

// Counts the base bars that go into one requested bar by whole division: a 10-minute timeframe on
// a 5-minute plan gives 600000 / 300000 = 2. A quotient below 2 becomes 1, and the floor of 1 on
// the divisor keeps an interval of 0 from dividing by zero.
std::uint64_t aggregation_factor(Timeframe tf, const IntervalPlan& plan) {
    const std::int64_t q = timeframe_ms(tf) / std::max<std::int64_t>(plan.interval_ms, 1);
    return q < 2 ? 1 : static_cast<std::uint64_t>(q);
}

// An overflowing product becomes the largest value, so the clamp in fetch_bars turns it into
// kMaxBaseBars; a wrapped product could come out small and cut the fetch short.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Any overflow returns the minimum, which is right only for a b of zero or more. Both callers keep
// to that: one subtracts 1, the other a window offset that is not negative.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    return __builtin_sub_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::min() : out;
}

// Ascending by time; of bars with equal times the first stays.
void sort_unique(std::vector<Bar>& bars) {
    if (bars.size() < 2)
        return;
    // The sort has to be stable: bars of equal time keep the order in which they were appended,
    // and that order decides which of them std::unique leaves in place.
    std::stable_sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time < b.time; });
    bars.erase(
        std::unique(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time == b.time; }),
        bars.end());
}

// Cuts from the front, so the bars must already be ascending for the newest n to survive. A
// shorter list stays as it is.
void keep_last(std::vector<Bar>& bars, std::size_t n) {
    if (bars.size() > n)
        bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(n));
}

// Completes with an empty page and sends nothing. It fills the places of a wave that has fewer
// windows left than kWave.
rt::Task<Page> no_page() {
    co_return std::vector<Bar>{};
}

// The result is a view into the argument, so the text behind s must outlive it.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The values fetch_bars works out once and hands by value to the paging plan it picks, so the
// plan's coroutine holds its own copy.
struct Prepared {
    IntervalPlan plan;
    // Timeframe of the fetched bars, the source side of the resampling when the plan aggregates.
    Timeframe base;
    std::int64_t now = 0;
    // Inclusive upper bound on bar times. Empty means the caller set no end; forward() and
    // concurrent() then measure against now.
    std::optional<std::int64_t> end;
    // Counted in base bars, not in requested bars, and kept between 1 and kMaxBaseBars.
    std::uint64_t needed = 0;
};

} // namespace

// ---- page size -------------------------------------------------------------------------------

std::uint32_t BinanceAdapter::history_page_size_for(Timeframe tf) {
    const IntervalPlan plan = binance_interval_plan(tf);
    // An aggregating plan gives up one bar of the page because fetch_bars asks for one bar more
    // than the limit. With size = kPageBars / factor - 1, the need (size + 1) * factor still fits
    // into a single page.
    std::uint64_t size = kPageBars / aggregation_factor(tf, plan);
    if (plan.aggregate && size > 0)
        --size;
    // A factor above kPageBars divides to 0; the answer is still at least one bar.
    return size == 0 ? 1 : static_cast<std::uint32_t>(size);
}

// ---- one page ------------------------------------------------------------------------------

rt::Task<Page> BinanceAdapter::fetch_klines_page(std::string raw_code, std::string_view interval,
                                                 std::uint32_t limit, std::optional<std::int64_t> start,
                                                 std::optional<std::int64_t> end) const {
    // trim returns a view into raw_code, which is taken by value and so lives in the coroutine
    // frame. The code is checked before a request is built, so an invalid one costs no call.
    const std::string code = unicode_upper(trim(raw_code));
    if (!valid_spot_code(code))
        co_return kx_datahub::hub_error(
            DataHubError::parse(fmt::format("invalid Binance symbol code: {}", code)));
    auto req = api_.get("/api/v3/klines");
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    req->query("symbol", code);
    req->query("interval", interval);
    // A larger limit is cut silently, so a caller that compares the page size with its own limit
    // must not ask for more than kPageBars.
    req->query("limit", std::to_string(std::min(limit, kPageBars)));
    if (start)
        req->query("startTime", std::to_string(*start));
    if (end)
        req->query("endTime", std::to_string(*end));
    // The rows are read as untyped values because a kline mixes a numeric open time with prices in
    // strings; parse_klines checks the type of each field it uses.
    auto read = api_.read_json<std::vector<std::vector<json::Value>>>(std::move(*req));
    auto rows = co_await std::move(read);
    if (!rows)
        co_return kx_datahub::hub_error(std::move(rows.error()));
    co_return parse_klines(*rows);
}

// ---- the fetch -----------------------------------------------------------------------------

namespace {

// Pages upwards in time from from_ms, one request after the other, as the start of a page depends
// on the last bar of the page before. from_ms must be set, since it is read without a test;
// fetch_bars picks this plan only then.
rt::Task<Page> forward(const BinanceAdapter& a, kx_datahub::BarRequest r, Prepared p) {
    std::vector<Bar> bars;
    std::int64_t cursor = *r.from_ms;
    while (bars.size() < p.needed) {
        // Past the end, or past now when no end is set, there is nothing left to ask for, and the
        // loop stops without another request.
        if (cursor > (p.end ? *p.end : p.now))
            break;
        const auto limit =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(p.needed - bars.size(), kPageBars));
        auto op = a.fetch_klines_page(r.symbol.code(), p.plan.interval, limit, cursor, p.end);
        auto page = co_await std::move(op);
        if (!page)
            co_return page;
        // A page that ends before the cursor did not honour the start time. It is dropped, as
        // going on from it would move the cursor backwards.
        if (page->empty() || page->back().time < cursor)
            break;
        // One millisecond past the last bar keeps that bar out of the next page: a last bar at
        // 60000 gives a cursor of 60001. At kMax the addition would overflow, so the cursor stays
        // there.
        cursor = page->back().time == kMax ? kMax : page->back().time + 1;
        // Fewer bars than asked for is taken as the end of the data; the bars of the short page
        // still count.
        const bool short_page = page->size() < limit;
        bars.insert(bars.end(), page->begin(), page->end());
        if (short_page)
            break;
    }
    // The pages of a sound server follow each other; a server that overlaps them must not
    // give the caller bars out of order or twice.
    sort_unique(bars);
    if (p.plan.aggregate)
        bars = kx_datahub::resample_continuous(bars, p.base, r.timeframe, p.now);
    // Trims at the new end, because a fetch with a start owes the caller the bars nearest to that
    // start. The other two plans keep the newest bars instead.
    if (bars.size() > r.limit)
        bars.resize(r.limit);
    co_return bars;
}

// Pages downwards in time from the end. The next page ends just before the oldest bar received, so
// the walk relies on no fixed bar length and also suits months.
rt::Task<Page> backward(const BinanceAdapter& a, kx_datahub::BarRequest r, Prepared p) {
    std::vector<std::vector<Bar>> pages;
    std::uint64_t remaining = p.needed;
    // Starts at the maximum so that the progress test below lets the first page through.
    std::int64_t oldest = kMax;
    std::optional<std::int64_t> page_end = p.end;
    while (remaining > 0) {
        const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, kPageBars));
        auto op = a.fetch_klines_page(r.symbol.code(), p.plan.interval, limit, std::nullopt, page_end);
        auto page = co_await std::move(op);
        if (!page)
            co_return page;
        if (page->empty())
            break;
        // Both values are read before the page is moved into the list; afterwards the page must
        // not be used for them.
        const std::int64_t first = page->front().time;
        const std::size_t count = page->size();
        pages.push_back(std::move(*page));
        // Stops on a short page, or on one that reaches no further back than the page before. That
        // page has already been stored, and sort_unique removes what it repeats.
        if (count < limit || first >= oldest)
            break;
        oldest = first;
        remaining -= std::min<std::uint64_t>(remaining, count);
        // The end is inclusive, so it goes one millisecond below the oldest bar: 120000 gives
        // 119999.
        page_end = saturating_sub(oldest, 1);
    }
    std::vector<Bar> bars;
    // The pages were stored newest first; appending them in reverse yields ascending bars. Where
    // two pages overlap, the bar of the page fetched later comes first and is the one that stays.
    for (auto it = pages.rbegin(); it != pages.rend(); ++it)
        bars.insert(bars.end(), it->begin(), it->end());
    sort_unique(bars);
    if (p.plan.aggregate) {
        bars = kx_datahub::resample_continuous(bars, p.base, r.timeframe, p.now);
        // The extra bar added to the need in fetch_bars falls away here, at the old end, where the
        // first bucket may hold only part of its base bars.
        keep_last(bars, r.limit);
    }
    co_return bars;
}

// Works out the end of each page beforehand from the bar length, so pages need not wait for each
// other. This holds only for bars of fixed length, which is why fetch_bars sends months to
// backward().
rt::Task<Page> concurrent(const BinanceAdapter& a, kx_datahub::BarRequest r, Prepared p) {
    const std::int64_t anchor = p.end ? *p.end : p.now;
    // Milliseconds covered by one full page, with the bar length taken as at least one second.
    const std::int64_t step = kPageBars * std::max<std::int64_t>(p.plan.interval_ms, 1000);
    struct Window {
        std::int64_t end;
        std::uint32_t limit;
    };
    std::vector<Window> windows;
    // Windows run from the newest to the oldest. A need of two and a half pages gives k = 0, 1 and
    // 2, and the last window asks for the remaining half page.
    for (std::uint64_t k = 0; kPageBars * k < p.needed; ++k) {
        std::int64_t offset = 0;
        const bool overflow = __builtin_mul_overflow(static_cast<std::int64_t>(k), step, &offset);
        // An offset too large for the type becomes the minimum, so the test below ends the loop
        // instead of using a wrapped time.
        const std::int64_t end =
            overflow ? std::numeric_limits<std::int64_t>::min() : saturating_sub(anchor, offset);
        // This window ends at or before the epoch, and later ones would end earlier still.
        if (end <= 0)
            break;
        windows.push_back(
            {end, static_cast<std::uint32_t>(std::min<std::uint64_t>(kPageBars, p.needed - kPageBars * k))});
    }
    std::vector<Bar> bars;
    // The clamp in fetch_bars bounds this reservation even for a huge limit.
    bars.reserve(p.needed);
    const std::string code = r.symbol.code();
    for (std::size_t w = 0; w < windows.size(); w += kWave) {
        // The && chain has a fixed number of operands, so an index past the last window gets an
        // empty page in place of a request.
        const auto page = [&](std::size_t i) {
            return w + i < windows.size() ? a.fetch_klines_page(code, p.plan.interval, windows[w + i].limit,
                                                                std::nullopt, windows[w + i].end)
                                          : no_page();
        };
        // The requests of one wave go out together; every one of them is awaited.
        auto together = page(0) && page(1) && page(2) && page(3) && page(4);
        // A failed page comes back as a value and not as an exception, so it does not cancel its
        // neighbours; the loop below looks for it.
        auto wave = co_await std::move(together);
        // A tuple cannot be indexed at run time. The pointers refer into wave, which has to stay
        // alive while they are used.
        std::array<Page*, kWave> results{&std::get<0>(wave), &std::get<1>(wave), &std::get<2>(wave),
                                         &std::get<3>(wave), &std::get<4>(wave)};
        bool short_wave = false;
        for (std::size_t i = 0; i < kWave && w + i < windows.size(); ++i) {
            Page& res = *results[i];
            // One failed page fails the whole fetch; bars from earlier waves are not returned.
            if (!res)
                co_return kx_datahub::hub_error(std::move(res.error()));
            // A short page suggests that history ends there. The rest of its wave is already here
            // and is still appended, but the next wave would lie further back and is not sent.
            short_wave = short_wave || res->size() < windows[w + i].limit;
            bars.insert(bars.end(), res->begin(), res->end());
        }
        if (short_wave)
            break;
    }
    if (p.end)
        std::erase_if(bars, [&](const Bar& b) { return b.time > *p.end; });
    // Needed even when no pages overlap: the windows were appended newest first, and resampling
    // and keep_last work on ascending bars.
    sort_unique(bars);
    if (p.plan.aggregate) {
        bars = kx_datahub::resample_continuous(bars, p.base, r.timeframe, p.now);
        keep_last(bars, r.limit);
    }
    co_return bars;
}

} // namespace

// Settles the interval, the clock, the end and the number of base bars first, then hands over to
// one paging plan. A start leads to forward(), a need of one page or a month timeframe to
// backward(), and the rest to concurrent().
rt::Task<Page> BinanceAdapter::fetch_bars(kx_datahub::BarRequest r) {
    Prepared p;
    p.plan = binance_interval_plan(r.timeframe);
    if (p.plan.interval == "1M") {
        p.base = Timeframe::Mo1;
    } else {
        auto base = Timeframe::from_str(p.plan.interval);
        if (!base)
            co_return kx_datahub::hub_error(
                DataHubError::parse(fmt::format("invalid Binance interval {}", p.plan.interval)));
        p.base = *base;
    }
    // Read once, so that the end, the windows and the resampling refer to the same moment.
    p.now = now_ms();
    // When resampling, the end moves to the last millisecond of the bucket that holds to_ms, so
    // the bucket gets its later base bars too. With 10-minute bars a to_ms of 700000 lies in the
    // bucket from 600000 and gives 1199999, or now if that is earlier.
    if (r.to_ms && p.plan.aggregate) {
        const std::int64_t bucket = kx_datahub::bucket_start(*r.to_ms, r.timeframe);
        p.end = std::min(kx_datahub::next_bar_time(bucket, r.timeframe) - 1, p.now);
    } else {
        p.end = r.to_ms;
    }
    const std::uint64_t factor = aggregation_factor(r.timeframe, p.plan);
    // An aggregating plan asks for one requested bar more than the limit: a limit of 100 with
    // factor 2 needs 101 * 2 = 202 base bars.
    p.needed = saturating_mul(std::uint64_t{r.limit} + (p.plan.aggregate ? 1 : 0), factor);
    // A need above kMaxBaseBars is cut without an error, so a large request can return fewer bars
    // than its limit.
    p.needed = std::clamp<std::uint64_t>(p.needed, 1, kMaxBaseBars);

    // Months differ in length, while the window step in concurrent() assumes equal bars; custom
    // month timeframes are caught here as well.
    const bool months =
        r.timeframe == Timeframe::Mo1 ||
        (r.timeframe.is_custom() && r.timeframe.unit() == kx_model::CustomTimeframeUnit::Month);
    // The condition is evaluated before either branch moves r, so testing from_ms here is in
    // order. r must not be read after this statement.
    auto plan = r.from_ms                         ? forward(*this, std::move(r), p)
                : p.needed <= kPageBars || months ? backward(*this, std::move(r), p)
                                                  : concurrent(*this, std::move(r), p);
    co_return co_await std::move(plan);
}

// ---- kline rows ------------------------------------------------------------------------------

HubResult<std::vector<Bar>> parse_klines(const std::vector<std::vector<json::Value>>& rows) {
    // One bad row fails the whole list, so a caller never gets a history with silent gaps. Columns
    // after the sixth are ignored.
    std::vector<Bar> out;
    out.reserve(rows.size());
    const auto fail = [](std::string text) {
        return kx_datahub::hub_error(DataHubError::parse(std::move(text)));
    };
    for (const auto& row : rows) {
        if (row.size() < 6)
            return fail("incomplete Binance kline");
        const json::Value& t = row[0];
        // An unsigned time is accepted only up to kMax; the cast below would otherwise make it
        // negative.
        const bool fits =
            t.type() == json::Value::Type::Int ||
            (t.type() == json::Value::Type::UInt && t.as_uint() <= static_cast<std::uint64_t>(kMax));
        if (!fits)
            return fail("missing kline open time");
        Bar b;
        b.time = t.type() == json::Value::Type::Int ? t.as_int() : static_cast<std::int64_t>(t.as_uint());
        // The order follows the columns: column i of the row lands in fields[i - 1], so column 1
        // is the open and column 5 the volume.
        double* fields[] = {&b.open, &b.high, &b.low, &b.close, &b.volume};
        for (std::size_t i = 1; i <= 5; ++i) {
            if (!row[i].is_string())
                return fail(fmt::format("kline field {} not string", i));
            const auto v = kx_model::read_decimal(row[i].as_string());
            if (!v)
                return fail("invalid float literal");
            if (!std::isfinite(*v))
                return fail(fmt::format("non-finite kline field {}", i));
            *fields[i - 1] = *v;
        }
        if (!b.valid_ohlcv())
            return fail(fmt::format("invalid Binance OHLCV at {}", b.time));
        out.push_back(b);
    }
    return out;
}

} // namespace kx_adapters::binance
