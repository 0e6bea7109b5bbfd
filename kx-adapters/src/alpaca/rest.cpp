// The Alpaca REST replies: stock bars over one window per request, and snapshots in chunks of
// forty tickers that also fill the shared price maps.
#include "kx_adapters/alpaca/adapter.hpp"

#include "kx_adapters/url.hpp"
#include "yahoo/text.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_math/session.hpp"
#include "kx_model/json_define.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace kx_adapters::alpaca_us {

// The time stays text while the body is decoded, so one unreadable time costs observed_bars that
// single bar and not the whole reply.
struct AlpacaBar {
    std::string t;
    double o = 0.0;
    double h = 0.0;
    double l = 0.0;
    double c = 0.0;
    double v = 0.0;
};

struct AlpacaBarsResp {
    std::vector<AlpacaBar> bars; // missing: none; null: an invalid body
};

// The time is parsed later, in snapshot_quote; if that fails the price still counts, but the quote
// has no time and no session.
struct AlpacaLatestTrade {
    double p = 0.0;
    std::string t;
};

// Serves both the current and the previous day. The volume is optional because the close is useful
// without it.
struct AlpacaDailyBar {
    double c = 0.0;
    std::optional<double> v;
};

// Each part may be absent, and snapshot_quote tests each before use.
struct AlpacaSnapshot {
    std::optional<AlpacaLatestTrade> latest_trade;
    std::optional<AlpacaDailyBar> daily_bar;
    std::optional<AlpacaDailyBar> prev_daily_bar;
};

} // namespace kx_adapters::alpaca_us

namespace kx_model::json {
namespace {
namespace al = kx_adapters::alpaca_us;

// These names are the JSON keys of the reply; the member pointers tie them to the fields, so a
// renamed field needs no change to the key.
constexpr Member<al::AlpacaBar> bar_members[] = {
    field<&al::AlpacaBar::t>("t"), field<&al::AlpacaBar::o>("o"), field<&al::AlpacaBar::h>("h"),
    field<&al::AlpacaBar::l>("l"), field<&al::AlpacaBar::c>("c"), field<&al::AlpacaBar::v>("v"),
};
constexpr RecordDesc<al::AlpacaBar> bar_desc{"AlpacaBar", bar_members};

constexpr Member<al::AlpacaBarsResp> bars_resp_members[] = {
    field<&al::AlpacaBarsResp::bars>("bars").optional(),
};
constexpr RecordDesc<al::AlpacaBarsResp> bars_resp_desc{"AlpacaBarsResp", bars_resp_members};

constexpr Member<al::AlpacaLatestTrade> latest_trade_members[] = {
    field<&al::AlpacaLatestTrade::p>("p"),
    field<&al::AlpacaLatestTrade::t>("t"),
};
constexpr RecordDesc<al::AlpacaLatestTrade> latest_trade_desc{"AlpacaLatestTrade", latest_trade_members};

constexpr Member<al::AlpacaDailyBar> daily_bar_members[] = {
    field<&al::AlpacaDailyBar::c>("c"),
    field<&al::AlpacaDailyBar::v>("v"),
};
constexpr RecordDesc<al::AlpacaDailyBar> daily_bar_desc{"AlpacaDailyBar", daily_bar_members};

constexpr Member<al::AlpacaSnapshot> snapshot_members[] = {
    field<&al::AlpacaSnapshot::latest_trade>("latestTrade"),
    field<&al::AlpacaSnapshot::daily_bar>("dailyBar"),
    field<&al::AlpacaSnapshot::prev_daily_bar>("prevDailyBar"),
};
constexpr RecordDesc<al::AlpacaSnapshot> snapshot_desc{"AlpacaSnapshot", snapshot_members};
} // namespace

// read_json finds the decoders through these specialisations. They have to stay above the request
// functions, since C++ requires a specialisation to be declared before the first use that would
// instantiate the general template.
template <>
struct Codec<al::AlpacaBar> : RecordCodec<al::AlpacaBar, bar_desc> {};
template <>
struct Codec<al::AlpacaBarsResp> : RecordCodec<al::AlpacaBarsResp, bars_resp_desc> {};
template <>
struct Codec<al::AlpacaLatestTrade> : RecordCodec<al::AlpacaLatestTrade, latest_trade_desc> {};
template <>
struct Codec<al::AlpacaDailyBar> : RecordCodec<al::AlpacaDailyBar, daily_bar_desc> {};
template <>
struct Codec<al::AlpacaSnapshot> : RecordCodec<al::AlpacaSnapshot, snapshot_desc> {};

} // namespace kx_model::json

namespace kx_adapters::alpaca_us {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::Bar;
using kx_model::QuoteBasis;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;
using kx_model::SymbolId;
using kx_model::Timeframe;
namespace rt = kx_datahub::rt;

namespace {

// Lower bound for the window looked back over when the request has no start. Ten one-minute bars
// would otherwise span only 40 minutes, which on a Sunday holds no trading at all.
constexpr std::int64_t kMinWindowMs = 1'209'600'000; // fourteen days
// An absolute difference in price, not a ratio.
constexpr double kCloseTolerance = 0.000001;

// The timeframe to ask for, and whether observed_bars must still combine the received bars into
// the requested timeframe.
struct BarsTimeframe {
    std::string_view text;
    bool resample = false;
};

// Maps a requested timeframe to one the request can name, choosing a finer one plus resampling
// where there is no direct match. None means unsupported, which bars_path turns into an error.
std::optional<BarsTimeframe> bars_timeframe(Timeframe tf) {
    using K = Timeframe::Kind;
    using U = kx_model::CustomTimeframeUnit;
    switch (tf.kind()) {
    case K::S1:
        return std::nullopt;
    case K::M1:
        return BarsTimeframe{"1Min"};
    case K::M3:
        return BarsTimeframe{"1Min", true};
    case K::M5:
        return BarsTimeframe{"5Min"};
    case K::M15:
        return BarsTimeframe{"15Min"};
    case K::M30:
        return BarsTimeframe{"30Min"};
    case K::H1:
        return BarsTimeframe{"1Hour"};
    case K::H2:
    case K::H4:
        return BarsTimeframe{"1Hour", true};
    case K::D1:
        return BarsTimeframe{"1Day"};
    case K::W1:
        return BarsTimeframe{"1Week"};
    case K::Mo1:
        return BarsTimeframe{"1Month"};
    case K::Custom:
        break;
    }
    // Only custom timeframes get this far; the fixed kinds have all returned above.
    const std::uint32_t n = tf.count();
    switch (tf.unit()) {
    case U::Second:
        return std::nullopt;
    case U::Minute:
        // Tests the coarsest size first, because a multiple of 30 also divides by 15 and 5. A
        // count of 45 takes "15Min", three bars for each result, while 7 falls to "1Min". Coarser
        // source bars mean fewer to fetch.
        return BarsTimeframe{n % 30 == 0   ? "30Min"
                             : n % 15 == 0 ? "15Min"
                             : n % 5 == 0  ? "5Min"
                                           : "1Min",
                             true};
    case U::Hour:
        return BarsTimeframe{"1Hour", true};
    case U::Day:
        return BarsTimeframe{"1Day", true};
    case U::Week:
        return BarsTimeframe{"1Week", true};
    case U::Month:
        return BarsTimeframe{"1Month", true};
    }
    return std::nullopt;
}

// On overflow the result stops at the bound that matches the sign of the true product. bars_path
// multiplies positive values only, so a huge window becomes the largest number instead of wrapping
// to a negative span.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
    return out;
}

bool valid_price(double p) {
    return std::isfinite(p) && p > 0.0;
}

// A ticker that can stand as one path segment: "." and ".." would move the path.
bool path_ticker(std::string_view ticker) {
    return !ticker.empty() && ticker != "." && ticker != "..";
}

// Takes the client and the request by value, so the coroutine itself owns both for as long as the
// wait lasts.
rt::Task<HubResult<AlpacaBarsResp>> request_bars(UserMarketApi api, http::Request req) {
    co_return co_await api.read_json<AlpacaBarsResp>(std::move(req));
}

rt::Task<HubResult<std::map<std::string, AlpacaSnapshot>>> request_snapshots(UserMarketApi api,
                                                                             http::Request req) {
    co_return co_await api.read_json<std::map<std::string, AlpacaSnapshot>>(std::move(req));
}

// One reply member as a quote; none without a usable price. Records the member's closes.
std::optional<QuoteSnapshot> snapshot_quote(const SymbolId& symbol, const std::string& ticker,
                                            const AlpacaSnapshot& s, const UsPriceMaps& maps,
                                            std::int64_t now_ms) {
    double last = 0.0;
    std::optional<std::int64_t> time;
    // The latest trade comes first; the day's close stands in only when the trade has no usable
    // price. That close brings no time, so such a quote has neither time nor session.
    if (s.latest_trade && valid_price(s.latest_trade->p)) {
        last = s.latest_trade->p;
        if (auto t = parse_rfc3339_ms(s.latest_trade->t); t && *t > 0)
            time = *t;
    } else if (s.daily_bar && valid_price(s.daily_bar->c)) {
        last = s.daily_bar->c;
    } else {
        return std::nullopt;
    }
    const bool day_ok = s.daily_bar && valid_price(s.daily_bar->c);
    const bool prev_ok = s.prev_daily_bar && valid_price(s.prev_daily_bar->c);
    // Reached only when the member has a usable price, so a rejected one leaves the maps as they
    // were. Both closes are stored under the upper-cased ticker that the caller passes.
    if (prev_ok)
        maps.previous_closes->store(ticker, s.prev_daily_bar->c);
    if (day_ok)
        maps.regular_prices->store(ticker, s.daily_bar->c);

    // The day's own close is preferred and the previous close is the fallback. It therefore has a
    // value whenever `prev_ok` holds, which the change calculation below relies on.
    const std::optional<double> basis_price = day_ok    ? std::optional(s.daily_bar->c)
                                              : prev_ok ? std::optional(s.prev_daily_bar->c)
                                                        : std::nullopt;
    const std::optional<QuoteBasis> reference = QuoteBasis::make(basis_price, std::nullopt);

    std::optional<SessionKind> session;
    bool from_reference = false;
    // The session is that of the trade, not of the present moment, and remains unset when the
    // trade's time is unknown.
    if (time) {
        const SessionKind k = kx_math::classify_session(kx_model::Market::Us, *time);
        switch (k) {
        case SessionKind::Pre:
        case SessionKind::Post:
        case SessionKind::Overnight:
            session = k;
            from_reference = true;
            break;
        // For this market the classifier's LunchBreak stands for closed hours. With a day close of
        // 190.00, a last price of 190.50 is marked Overnight, while 190.00 is marked Regular.
        case SessionKind::LunchBreak:
            // Closed hours: a price away from the day's close traded overnight.
            from_reference = day_ok && std::abs(last - s.daily_bar->c) > kCloseTolerance;
            session = from_reference ? SessionKind::Overnight : SessionKind::Regular;
            break;
        default:
            session = k;
            break;
        }
    }

    QuoteSnapshot q;
    q.symbol = symbol;
    q.last = last;
    // Outside regular hours the change is that of the regular session, not of the extended price.
    // With a previous close of 100, a day close of 102 and a post-market trade at 105, the result
    // is 2 percent; in regular hours a trade at 101 gives 1 percent.
    if (prev_ok) {
        const double base = from_reference ? *basis_price : last;
        q.change_pct = (base / s.prev_daily_bar->c - 1.0) * 100.0;
    }
    // Zero is a valid volume and is kept; a negative or non-finite one leaves the field unset.
    if (s.daily_bar && s.daily_bar->v && std::isfinite(*s.daily_bar->v) && *s.daily_bar->v >= 0.0)
        q.volume = s.daily_bar->v;
    q.ts = time;
    q.received_at = QuoteSnapshot::received_now();
    q.source = kx_model::QuoteSource::Ticker;
    q.facts.session = session;
    // Judged by the current time, unlike the session above, so a quote can carry a Regular session
    // while the market is closed.
    q.facts.market_closed =
        kx_math::classify_session(kx_model::Market::Us, now_ms) == SessionKind::LunchBreak;
    // The reference close is attached only when the last price is an extended-hours one, giving
    // readers the regular price to compare it with.
    if (from_reference) {
        q.facts.regular = reference;
        q.facts.extended_base = reference;
    }
    q.facts.day_base =
        QuoteBasis::make(prev_ok ? std::optional(s.prev_daily_bar->c) : std::nullopt, std::nullopt);
    return q;
}

} // namespace

// ---- bars -----------------------------------------------------------------------------------

HubResult<std::string> AlpacaUsAdapter::bars_path(const kx_datahub::BarRequest& request,
                                                  std::int64_t now_ms) const {
    const auto tf = bars_timeframe(request.timeframe);
    if (!tf)
        return kx_datahub::hub_error(
            DataHubError::unsupported_timeframe(std::string(kProviderId), request.timeframe));
    // The ticker becomes part of the path, so it is checked before anything is formatted.
    const std::string ticker = us_ticker(request.symbol);
    if (!path_ticker(ticker))
        return kx_datahub::hub_error(
            DataHubError::invalid_config(fmt::format("\"{}\" is not a ticker Alpaca serves.", ticker)));

    const std::uint64_t limit = request.limit;
    // Resampling uses up several source bars for each result, so four times the limit is asked
    // for, and at least 50: a limit of 100 asks for 400 and a limit of 5 for 50, if the upper cap
    // allows. std::clamp needs kResampledBarLimit to be no less than 50. Without resampling a
    // limit of 0 still asks for 1, and observed_bars trims that away.
    const std::uint64_t sent = tf->resample ? std::clamp<std::uint64_t>(limit * 4, 50, kResampledBarLimit)
                               : limit == 0 ? 1
                                            : std::min<std::uint64_t>(limit, kBarLimit);
    const std::int64_t now = std::max<std::int64_t>(now_ms, 0);
    // An end in the future is pulled back to now.
    const std::int64_t end = request.to_ms && *request.to_ms < now ? *request.to_ms : now;
    const std::int64_t step = std::max<std::int64_t>(request.timeframe.duration_ms(), 60'000);
    // The factor of 4 leaves room for closed hours. For 300 bars with a step of 86,400,000 ms the
    // span is 1,200 days; for 100 bars of 300,000 ms it would be under two days, so the
    // fourteen-day minimum applies.
    const std::int64_t span =
        std::max(sat_mul(sat_mul(static_cast<std::int64_t>(sent), step), 4), kMinWindowMs);
    std::int64_t start = 0;
    if (request.from_ms) {
        start = *request.from_ms;
    } else {
        start = kx_datahub::saturating_add(end, -span); // span is never negative
        if (start < 1)
            start = 0;
    }
    // An instant whose year cannot be written falls back to now, and to the epoch if now cannot be
    // written either, so the query has a time in both places.
    const auto text = [&](std::int64_t ms) {
        return format_rfc3339_seconds(ms).value_or(
            format_rfc3339_seconds(now).value_or("1970-01-01T00:00:00Z"));
    };
    // Descending order matters together with the limit: when the window holds more bars than were
    // asked for, the newest are returned and not the oldest.
    return fmt::format(
        "/v2/stocks/{}/bars?timeframe={}&start={}&end={}&limit={}&adjustment=raw&feed=iex&sort=desc",
        url::percent_encode_unreserved(ticker), tf->text, text(start), text(end), sent);
}

rt::Task<HubResult<kx_datahub::ObservedBars>>
AlpacaUsAdapter::observed_bars(kx_datahub::BarRequest request) const {
    // Translates the request, fetches, cleans, sorts, resamples and finally trims. Both public
    // fetch methods go through here. After the wait only locals and parameters are read, not the
    // adapter.
    auto path = bars_path(request, clock_->now_utc_ms());
    if (!path)
        co_return kx_datahub::hub_error(std::move(path.error()));
    auto req = get_authed(*path);
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    auto resp = co_await request_bars(api_, std::move(*req));
    if (!resp)
        co_return kx_datahub::hub_error(std::move(resp.error()));

    // Asked newest first: walked from the end, oldest first.
    std::vector<Bar> bars;
    bars.reserve(resp->bars.size());
    for (auto it = resp->bars.rbegin(); it != resp->bars.rend(); ++it) {
        const auto time = parse_rfc3339_ms(it->t);
        // Bars with an unreadable time, or one at or before the epoch, are skipped without failing
        // the rest.
        if (!time || *time <= 0)
            continue;
        // A negative volume becomes 0 before the validity test, so it alone does not cost the bar.
        Bar b{*time, it->o, it->h, it->l, it->c, it->v > 0.0 ? it->v : 0.0};
        if (b.valid_ohlcv())
            bars.push_back(b);
    }
    // The provider's order is not trusted: ascending, the first of equal times kept.
    std::stable_sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time < b.time; });
    // std::unique removes only neighbours, hence the sort first. As the reply was walked backwards
    // and the sort is stable, the bar kept of two with equal times is the one listed later in the
    // reply.
    bars.erase(
        std::unique(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time == b.time; }),
        bars.end());
    // The value is certain to be there, because bars_path has already refused timeframes without a
    // translation.
    if (bars_timeframe(request.timeframe)->resample)
        bars = kx_datahub::resample_equity_bars(bars, request.timeframe, kx_model::Market::Us);
    // Trimming comes after resampling, since cutting earlier would remove source bars still
    // needed. It drops from the front, keeping the newest; a limit of 0 leaves no bars.
    if (bars.size() > request.limit)
        bars.erase(bars.begin(), bars.end() - request.limit);

    kx_datahub::ObservedBars out;
    // With no bars left the field stays unset.
    if (!bars.empty())
        out.observed_through = bars.back().time;
    out.bars = std::move(bars);
    co_return out;
}

rt::Task<HubResult<kx_datahub::ObservedBars>>
AlpacaUsAdapter::fetch_observed_bars(kx_datahub::BarRequest request) {
    return observed_bars(std::move(request));
}

rt::Task<HubResult<std::vector<Bar>>> AlpacaUsAdapter::fetch_bars(kx_datahub::BarRequest request) {
    return kx_datahub::bars_of(observed_bars(std::move(request)));
}

// ---- snapshots ------------------------------------------------------------------------------

rt::Task<HubResult<std::vector<QuoteSnapshot>>>
AlpacaUsAdapter::fetch_quote_snapshots(std::vector<SymbolId> symbols) {
    // Copied before the first wait: the adapter may be replaced while this runs.
    const auto self = clone();
    std::vector<QuoteSnapshot> out;
    for (std::size_t from = 0; from < symbols.size(); from += kSnapshotChunk) {
        const std::size_t to = std::min(symbols.size(), from + kSnapshotChunk);
        // Maps each ticker to the symbol it was asked for, so replies can be matched back. If two
        // symbols in a chunk share a ticker, the first one gets the quote; repeats in different
        // chunks are not merged.
        std::map<std::string, SymbolId> chunk;
        std::string list;
        for (std::size_t i = from; i < to; ++i) {
            std::string ticker = us_ticker(symbols[i]);
            if (ticker.empty() || chunk.contains(ticker))
                continue;
            chunk.emplace(ticker, symbols[i]);
            list += list.empty() ? "" : ",";
            list += url::percent_encode_unreserved(ticker);
        }
        // A chunk without a single ticker sends no request.
        if (list.empty())
            continue;
        auto req = self->get_authed(fmt::format("/v2/stocks/snapshots?symbols={}&feed=iex", list));
        if (!req)
            co_return kx_datahub::hub_error(std::move(req.error()));
        auto reply = co_await request_snapshots(self->api_, std::move(*req));
        // One failed chunk fails the whole call and discards the quotes gathered so far, though
        // closes already stored in the maps remain.
        if (!reply)
            co_return kx_datahub::hub_error(std::move(reply.error()));
        // Read anew after each reply, so the closed-market flag reflects the moment that chunk
        // arrived.
        const std::int64_t now = std::max<std::int64_t>(self->clock_->now_utc_ms(), 0);
        // Quotes come out in the name order of the map within each chunk, not in the order
        // requested. Names that were not asked for, and members without a usable price, are left
        // out, so callers must match by symbol and not by position.
        for (const auto& [name, snapshot] : *reply) {
            const std::string key = yahoo::ascii_upper(name);
            const auto symbol = chunk.find(key);
            if (symbol == chunk.end())
                continue;
            if (auto q = snapshot_quote(symbol->second, key, snapshot, self->maps_, now))
                out.push_back(std::move(*q));
        }
    }
    co_return out;
}

} // namespace kx_adapters::alpaca_us
