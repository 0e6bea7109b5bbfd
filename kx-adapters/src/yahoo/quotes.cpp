// Quote snapshots: the quote endpoint with the five-minute spark behind it on a custom
// endpoint, the one-minute spark on the public one.
#include "kx_adapters/yahoo/quotes.hpp"

#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_adapters/yahoo/decode.hpp"
#include "kx_adapters/yahoo/sessions.hpp"

#include "text.hpp"

#include "kx_model/text.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace kx_adapters::yahoo {

namespace rt = kx_datahub::rt;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::QuoteBasis;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;
using kx_model::SymbolId;

namespace {

// Upper limit on the tickers put into one request.
constexpr std::size_t kBatch = 20;
// How long, in seconds, the quote endpoint is left alone after a failure that is not a rate limit.
constexpr std::int64_t kQuotePauseS = 300;
constexpr std::int64_t kFiveMinutesMs = 300'000;
// Absolute difference in price below which the full-day price counts as a repeat of the last
// candle's close.
constexpr double kOvernightTolerance = 1e-6;

using TickerMap = std::map<std::string, SymbolId>;

// A Yahoo time in ms; none when absent, not positive or too large.
std::optional<std::int64_t> ms_of(std::optional<std::int64_t> seconds) {
    if (!seconds || *seconds <= 0)
        return std::nullopt;
    return checked_seconds_to_ms(*seconds);
}

std::optional<QuoteBasis> basis(bool allowed, std::optional<std::int64_t> time, std::optional<double> price) {
    if (!allowed)
        return std::nullopt;
    return QuoteBasis::make(price, time);
}

// The previous close of a spark answer: the chart's previous close when present (even when
// unusable), else the plain previous close.
std::optional<QuoteBasis> previous_of(std::optional<double> chart_previous, std::optional<double> previous) {
    return QuoteBasis::make(chart_previous ? chart_previous : previous, std::nullopt);
}

QuoteSnapshot snapshot(const SymbolId& symbol, double last, std::optional<std::int64_t> ts,
                       std::int64_t now) {
    QuoteSnapshot q;
    q.symbol = symbol;
    q.last = last;
    q.ts = ts;
    q.received_at = now;
    return q;
}

// The tickers must already be percent-encoded, so that a comma in the result can only be a
// separator.
std::string join(const std::vector<std::string>& tickers) {
    return fmt::format("{}", fmt::join(tickers, ","));
}

} // namespace

// ---- conversions ------------------------------------------------------------------------------

namespace {

// Starts from the regular price and lets a newer pre-market or post-market price take over. A row
// for a ticker that was not asked for, or without a usable regular price, gives no snapshot.
std::optional<QuoteSnapshot> from_quote_row(const YahooQuote& row, const TickerMap& tickers,
                                            std::int64_t now) {
    auto mapped = tickers.find(row.symbol);
    if (mapped == tickers.end())
        return std::nullopt;
    const auto regular =
        basis(row.regular_market_price.has_value(), ms_of(row.regular_market_time), row.regular_market_price);
    if (!regular)
        return std::nullopt;
    const auto pre =
        basis(row.pre_market_price.has_value(), ms_of(row.pre_market_time), row.pre_market_price);
    const auto post =
        basis(row.post_market_price.has_value(), ms_of(row.post_market_time), row.post_market_price);
    const auto previous = QuoteBasis::make(row.regular_market_previous_close, std::nullopt);

    double last = regular->price;
    std::optional<std::int64_t> ts = regular->time;
    SessionKind session = SessionKind::Regular;
    // Without a regular time there is nothing to compare the extended times with, so the regular
    // price stands.
    if (regular->time) {
        if (pre && pre->time && *pre->time > *ts) {
            last = pre->price;
            ts = pre->time;
            session = SessionKind::Pre;
        }
        // ts may already be the pre-market time, so post must be newer than both. In the morning,
        // yesterday evening's post price therefore loses to today's pre-market price.
        if (post && post->time && *post->time > *ts) {
            last = post->price;
            ts = post->time;
            session = SessionKind::Post;
        }
    }
    QuoteSnapshot q = snapshot(mapped->second, last, ts, now);
    // The change is that of the regular price even when last is an extended one: with previous
    // 100, regular 102 and post 103 it is 2 percent. The extended move is left to extended_base,
    // set below.
    if (previous)
        q.change_pct = (regular->price / previous->price - 1.0) * 100.0;
    q.source = kx_model::QuoteSource::Ticker;
    q.facts.session = session;
    q.facts.market_closed = row.market_state && *row.market_state == "CLOSED";
    q.facts.delay_minutes = row.exchange_data_delayed_by;
    q.facts.regular = regular;
    q.facts.day_base = previous;
    if (session != SessionKind::Regular)
        q.facts.extended_base = regular;
    return q;
}

// The close of the day's last five-minute regular candle in a custom spark item.
std::optional<QuoteBasis> spark_regular_close(const YahooUsAdapter& a, const SymbolId& symbol,
                                              const YahooSparkItem& item, std::int64_t t) {
    std::optional<QuoteBasis> found;
    if (!item.timestamp || !item.close)
        return found;
    const auto day = us_open(t);
    // The two arrays may differ in length; only indexes present in both form a candle.
    const std::size_t n = std::min(item.timestamp->size(), item.close->size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& v = (*item.close)[i];
        if (!v)
            continue;
        const std::int64_t u = seconds_to_ms((*item.timestamp)[i]);
        const auto open = us_open(u);
        // Keeps candles of the same trading day as t that start in the regular session; the rest
        // of the series is before or after hours, or another day.
        if (open != day || a.session_kind(symbol, u) != SessionKind::Regular)
            continue;
        const auto close = a.candle_close_time(symbol, kx_model::Timeframe::D1, open.value_or(u));
        // The candle must end exactly at the daily candle's close: for a 16:00 close that is the
        // one starting at 15:55. If that candle is missing, no earlier one is used in its place.
        if (!close || *close != u + kFiveMinutesMs)
            continue;
        // The basis is stamped with the end of the candle, the moment its close price was reached.
        found = QuoteBasis::make(*v, u + kFiveMinutesMs);
    }
    return found;
}

std::optional<QuoteSnapshot> from_spark_item(const YahooUsAdapter& a, const std::string& key,
                                             const YahooSparkItem& item, const TickerMap& tickers,
                                             std::int64_t now) {
    // The map's keys were upper-cased with unicode_upper, so the reply's key has to go through the
    // same function to match.
    auto mapped = tickers.find(unicode_upper(key));
    if (mapped == tickers.end() || !item.close)
        return std::nullopt;
    const auto& closes = *item.close;
    std::size_t i = closes.size();
    // i stays one past the candidate, so the unsigned index cannot wrap on an empty array. For
    // closes 10, 11, null it stops at 2, and the decrement below picks index 1, the 11.
    while (i > 0 && !(closes[i - 1] && std::isfinite(*closes[i - 1]) && *closes[i - 1] > 0.0))
        --i;
    if (i == 0)
        return std::nullopt;
    --i;
    const double c = *closes[i];
    std::optional<std::int64_t> t;
    // Timestamps can be absent or fewer than the closes; the price is then still used, with no
    // time and no session.
    if (item.timestamp && i < item.timestamp->size())
        t = ms_of((*item.timestamp)[i]);
    const SymbolId& symbol = mapped->second;
    std::optional<SessionKind> session;
    if (t)
        session = a.session_kind(symbol, *t);
    const auto previous = previous_of(item.chart_previous_close, item.previous_close);

    QuoteSnapshot q = snapshot(symbol, c, t, now);
    q.source = kx_model::QuoteSource::Candle;
    q.facts.session = session;
    // An absent session equals neither Post nor Pre and so is treated like a regular one below. A
    // session exists only when t does, which is what makes reading *t valid here.
    if (session == SessionKind::Post) {
        q.facts.day_base = previous;
        q.facts.regular = spark_regular_close(a, symbol, item, *t);
        q.facts.extended_base = q.facts.regular;
    } else if (session == SessionKind::Pre) {
        // Before the open the previous close is what the extended price is measured against, so it
        // is not set as the day's base.
        q.facts.extended_base = previous;
    } else {
        q.facts.day_base = previous;
    }
    // Here the change is taken from the last close in every session, extended ones included: 99
    // against a previous 100 gives -1 percent.
    if (previous)
        q.change_pct = (c - previous->price) / previous->price * 100.0;
    return q;
}

// `wall_ms` is the adapter clock's wall time, which decides the overnight price.
std::optional<QuoteSnapshot> from_spark_series(const YahooSparkSeries& series, const TickerMap& tickers,
                                               std::int64_t now, std::int64_t wall_ms) {
    // Only the first response of a series is read. Each check below that fails drops the series
    // rather than reporting an error.
    auto mapped = tickers.find(ascii_upper(series.symbol));
    if (mapped == tickers.end() || series.response.empty())
        return std::nullopt;
    const SymbolId& symbol = mapped->second;
    const YahooChartResult& r = series.response.front();
    const YahooChartMeta& meta = r.meta;
    std::int64_t step = 0;
    // The candle length is taken from the reply, not from the request, since the rounding below
    // depends on it. Any other granularity is refused.
    if (meta.data_granularity == "1m")
        step = kMinuteMs;
    else if (meta.data_granularity == "5m")
        step = kFiveMinutesMs;
    else
        return std::nullopt;
    // The chart must name the very symbol it was looked up for, so that a price cannot be filed
    // under another ticker.
    if (!meta.symbol || ascii_upper(*meta.symbol) != ascii_upper(symbol.code()))
        return std::nullopt;
    if (r.indicators.quote.empty() || !r.timestamp)
        return std::nullopt;
    const auto& closes = r.indicators.quote.front().close;
    std::optional<std::int64_t> t;
    double c = 0.0;
    // Finds the newest bar with both a valid time and a positive close. The condition tests i
    // before lowering it, so the loop visits n-1 down to 0 and does not run at all for empty
    // arrays.
    for (std::size_t i = std::min(r.timestamp->size(), closes.size()); i-- > 0;) {
        const auto ms = ms_of((*r.timestamp)[i]);
        const auto& v = closes[i];
        if (ms && v && std::isfinite(*v) && *v > 0.0) {
            t = ms;
            c = *v;
            break;
        }
    }
    if (!t)
        return std::nullopt;
    // The bar has to fall within one of the chart's own trading periods, because the session and
    // the bar boundaries are both taken from that period.
    const auto period = session_at(meta.sessions(), *t);
    if (!period)
        return std::nullopt;
    // Rounds the bar's time down to a step counted from the start of the period: 97 seconds in
    // with one-minute bars leaves 37'000, so the bar starts at 60 seconds. Adding step before the
    // second remainder keeps it non-negative if the time were ahead of the start.
    const std::int64_t rem = ((*t - period->start) % step + step) % step;
    const std::int64_t bar_start = *t - rem;
    const auto previous = previous_of(meta.chart_previous_close, meta.previous_close);
    const auto day = us_open(*t);
    if (!day)
        return std::nullopt;
    std::optional<QuoteBasis> meta_regular;
    if (auto rt_ms = ms_of(meta.regular_market_time))
        meta_regular = QuoteBasis::make(meta.regular_market_price, rt_ms);

    // The price, its time, session and source: first match wins.
    double last = c;
    // The rounded start is the default time; the branches below replace it where a better one
    // applies.
    std::int64_t time = bar_start;
    SessionKind session = period->kind;
    auto source = kx_model::QuoteSource::Candle;
    const auto window = us_overnight_window(wall_ms);
    // The full-day price counts as an overnight trade only if there is an overnight window for the
    // wall clock, the last bar is older than that window, and the price differs from that bar's
    // close. Otherwise the candle is at least as informative.
    if (meta.fullday_price && std::isfinite(*meta.fullday_price) && *meta.fullday_price > 0.0 && window &&
        window->first > *t && std::abs(*meta.fullday_price - c) > kOvernightTolerance) {
        last = *meta.fullday_price;
        // This price is stamped with the wall clock, not with a time from the reply.
        time = wall_ms;
        session = SessionKind::Overnight;
        source = kx_model::QuoteSource::Ticker;
    } else if (period->kind == SessionKind::Regular && step == kMinuteMs) {
        // With one-minute bars, a market price no older than the start of the last bar is
        // preferred to that bar's close.
        if (meta_regular && meta_regular->time && *meta_regular->time >= bar_start) {
            last = meta_regular->price;
            time = *meta_regular->time;
            source = kx_model::QuoteSource::Ticker;
        } else {
            time = *t;
        }
    }

    // The regular close kept for the chosen session.
    std::optional<QuoteBasis> kept = meta_regular;
    std::optional<std::int64_t> kept_day;
    // A regular price more than a minute newer than the quote cannot be its base, so it gets no
    // day and is dropped below.
    if (kept && kept->time && *kept->time - time <= kMinuteMs)
        kept_day = us_open(*kept->time);
    // After hours the regular close must be from the bar's own day, before the open from an
    // earlier day, and overnight from either. In the regular session none is kept. The day is that
    // of the last bar, not of the wall clock.
    const bool keep = kept_day && ((session == SessionKind::Post && *kept_day == *day) ||
                                   (session == SessionKind::Pre && *kept_day < *day) ||
                                   (session == SessionKind::Overnight && *kept_day <= *day));
    if (!keep)
        kept.reset();

    QuoteSnapshot q = snapshot(symbol, last, time, now);
    q.source = source;
    q.facts.session = session;
    q.facts.regular = kept;
    const auto pct = [](const QuoteBasis& a, const QuoteBasis& b) {
        return (a.price / b.price - 1.0) * 100.0;
    };
    switch (session) {
    case SessionKind::Regular:
        q.facts.day_base = previous;
        if (previous)
            q.change_pct = (last / previous->price - 1.0) * 100.0;
        break;
    case SessionKind::Pre:
        // Without a kept regular close, the previous close takes its place as the base. No
        // change_pct is set before the open.
        q.facts.extended_base = kept ? kept : previous;
        break;
    case SessionKind::Post:
        q.facts.day_base = previous;
        q.facts.extended_base = kept;
        // The day's change ends at the regular close: previous 100, close 102 and last 103 give 2
        // percent, with 102 as the extended base.
        if (kept && previous)
            q.change_pct = pct(*kept, *previous);
        break;
    case SessionKind::Overnight:
        // If the regular close is from the last bar's day, the night continues that day and is
        // filled in as after hours. Otherwise it is filled in as before the open. Reading
        // kept->time is valid because a close without a time was dropped above.
        if (kept && us_open(*kept->time) == day) {
            q.facts.day_base = previous;
            q.facts.extended_base = kept;
            if (previous)
                q.change_pct = pct(*kept, *previous);
        } else {
            q.facts.extended_base = kept ? kept : previous;
        }
        break;
    default:
        break;
    }
    return q;
}

} // namespace

// Unusable series are skipped, so the result can be shorter than the reply and must be matched by
// symbol, not by position. received_at only stamps the quotes, while wall_ms also takes part in
// choosing the price.
std::vector<QuoteSnapshot> spark_series_snapshots(const YahooSparkResponse& doc,
                                                  const std::map<std::string, SymbolId>& tickers,
                                                  std::int64_t received_at, std::int64_t wall_ms) {
    std::vector<QuoteSnapshot> out;
    out.reserve(doc.spark.result.size());
    for (const auto& series : doc.spark.result)
        if (auto q = from_spark_series(series, tickers, received_at, wall_ms))
            out.push_back(std::move(*q));
    return out;
}

// ---- the operation ----------------------------------------------------------------------------

rt::Task<HubResult<std::vector<QuoteSnapshot>>>
YahooUsAdapter::fetch_quote_snapshots(std::vector<SymbolId> symbols) {
    // The symbols are taken by value so that they live in the coroutine frame across the awaits.
    // Wherever an error is returned below, the quotes gathered so far are given up with it.
    std::vector<QuoteSnapshot> out;
    if (symbols.empty())
        co_return out;
    out.reserve(symbols.size());
    const bool on_public = uses_public_endpoint();
    for (std::size_t from = 0; from < symbols.size(); from += kBatch) {
        TickerMap tickers;
        std::vector<std::string> list;
        for (std::size_t i = from; i < std::min(symbols.size(), from + kBatch); ++i) {
            std::string ticker = unicode_upper(kx_model::trim_unicode_space(symbols[i].code()));
            // Duplicates are dropped within a batch only, as the map is new for each batch.
            if (ticker.empty() || tickers.contains(ticker))
                continue;
            // The encoded copy must be made before the emplace, which moves the ticker away. The
            // list holds encoded tickers for the URL, the map plain ones for matching replies.
            list.push_back(pct_encode(ticker));
            tickers.emplace(std::move(ticker), symbols[i]);
        }
        if (list.empty())
            continue;

        if (on_public) {
            auto req = api_.get(fmt::format(
                "/v7/finance/spark?symbols={}&range=1d&interval=1m&includePrePost=true", join(list)));
            if (!req)
                co_return kx_datahub::hub_error(std::move(req.error()));
            auto read = api_.read_json<YahooSparkResponse>(std::move(*req));
            auto doc = co_await std::move(read);
            if (!doc)
                co_return kx_datahub::hub_error(std::move(doc.error()));
            for (auto& q :
                 spark_series_snapshots(*doc, tickers, QuoteSnapshot::received_now(), clock_->now_utc_ms()))
                out.push_back(std::move(q));
            // The public endpoint has no second source: a ticker absent from its reply simply gets
            // no quote.
            continue;
        }

        const std::int64_t now_s = clock_->now_utc_ms() / 1000;
        // Checked anew for each batch, so a failure in one batch also sends the following ones
        // straight to the spark request until the pause is over.
        if (now_s >= quote_blocked_until_->load()) {
            auto req = api_.get(fmt::format("/v7/finance/quote?symbols={}", join(list)));
            // A placeholder, since the result needs some value first; both branches below
            // overwrite it.
            HubResult<YahooQuotes> doc = kx_datahub::hub_error(DataHubError::invalid_config(""));
            if (req) {
                auto read = api_.read_json<YahooQuotes>(std::move(*req));
                doc = co_await std::move(read);
            } else
                doc = kx_datahub::hub_error(std::move(req.error()));
            if (doc) {
                for (const auto& row : doc->quote_response.result)
                    if (auto q = from_quote_row(row, tickers, QuoteSnapshot::received_now()))
                        out.push_back(std::move(*q));
            } else if (doc.error().kind() == DataHubError::Kind::RateLimited) {
                // A rate limit ends the operation at once instead of adding a spark request to the
                // load.
                co_return kx_datahub::hub_error(std::move(doc.error()));
            } else {
                // Other failures are not reported; they start the pause and let spark answer the
                // batch. A failure at second 1'700'000'000 blocks the endpoint until
                // 1'700'000'300.
                quote_blocked_until_->store(clock_->now_utc_ms() / 1000 + kQuotePauseS);
            }
        }
        // Leaves only the tickers still without a quote. Codes are encoded for the comparison
        // because the list holds encoded text, and out spans all batches, so a symbol answered in
        // an earlier one is not asked for again.
        std::erase_if(list, [&](const std::string& ticker) {
            return std::any_of(out.begin(), out.end(),
                               [&](const QuoteSnapshot& q) { return pct_encode(q.symbol.code()) == ticker; });
        });
        if (list.empty())
            continue;
        auto req = api_.get(
            fmt::format("/v8/finance/spark?symbols={}&range=1d&interval=5m&includePrePost=true", join(list)));
        // Unlike a failed quote request, a failed spark request is returned as an error, because
        // nothing stands behind it.
        if (!req)
            co_return kx_datahub::hub_error(std::move(req.error()));
        auto read = api_.read_json<YahooSparkMap>(std::move(*req));
        auto items = co_await std::move(read);
        if (!items)
            co_return kx_datahub::hub_error(std::move(items.error()));
        for (const auto& [key, item] : *items)
            if (auto q = from_spark_item(*this, key, item, tickers, QuoteSnapshot::received_now()))
                out.push_back(std::move(*q));
    }
    co_return out;
}

} // namespace kx_adapters::yahoo
