// The Finnhub REST side: candle history with the embedded Yahoo adapter as its fallback, symbol
// search over the seed catalog and the provider, and quote snapshots a few at a time.

#include "kx_adapters/finnhub/adapter.hpp"

#include "kx_adapters/url.hpp"
#include "kx_adapters/yahoo/sessions.hpp"

#include "yahoo/text.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/session.hpp"
#include "kx_model/json.hpp"
#include "kx_model/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/this_coro.hpp>

namespace kx_adapters::finnhub {

// The replies, as the provider writes them (every member optional unless said).
struct FinnhubCandles {
    // A status other than "ok" is read by candle_bars as no data, not as an error, the same as a
    // missing array.
    std::optional<std::string> s;
    std::optional<std::vector<std::int64_t>> t;
    // Parallel arrays: index i in each of them, and in t, describes one bar. The lengths are not
    // checked against each other while decoding, so candle_bars reads only up to the shortest.
    std::optional<std::vector<double>> o, h, l, c, v;
};

// Only symbol is a plain string; the search falls back to the code when description is missing and
// lets an item without a type through its type filter.
struct FinnhubSearchItem {
    std::string symbol;
    std::optional<std::string> description;
    std::optional<std::string> type;
};

struct FinnhubSearchResp {
    std::vector<FinnhubSearchItem> result;
};

// A quote counts only if c is finite and above zero. dp is the change in percent and is preferred
// to one computed from pc, the previous close; t is in seconds.
struct FinnhubQuote {
    std::optional<double> c;
    std::optional<double> dp;
    std::optional<double> pc;
    std::optional<std::int64_t> t;
};

} // namespace kx_adapters::finnhub

namespace kx_model::json {
namespace fh = kx_adapters::finnhub;
// These tables tie JSON keys to struct members. The Codec specialisations must be declared before
// the first from_text or read_json that uses them, which is why the adapter's namespace is closed
// here and opened again below.
inline constexpr Member<fh::FinnhubCandles> finnhub_candles_members[] = {
    field<&fh::FinnhubCandles::s>("s"), field<&fh::FinnhubCandles::t>("t"),
    field<&fh::FinnhubCandles::o>("o"), field<&fh::FinnhubCandles::h>("h"),
    field<&fh::FinnhubCandles::l>("l"), field<&fh::FinnhubCandles::c>("c"),
    field<&fh::FinnhubCandles::v>("v"),
};
inline constexpr RecordDesc<fh::FinnhubCandles> finnhub_candles_desc{"FinnhubCandles",
                                                                     finnhub_candles_members};
template <>
struct Codec<fh::FinnhubCandles> : RecordCodec<fh::FinnhubCandles, finnhub_candles_desc> {};

inline constexpr Member<fh::FinnhubSearchItem> finnhub_search_item_members[] = {
    field<&fh::FinnhubSearchItem::symbol>("symbol"),
    field<&fh::FinnhubSearchItem::description>("description"),
    field<&fh::FinnhubSearchItem::type>("type"),
};
inline constexpr RecordDesc<fh::FinnhubSearchItem> finnhub_search_item_desc{"FinnhubSearchItem",
                                                                            finnhub_search_item_members};
template <>
struct Codec<fh::FinnhubSearchItem> : RecordCodec<fh::FinnhubSearchItem, finnhub_search_item_desc> {};

// The member is a bare vector and not a std::optional, so it has to be marked optional by hand for
// a reply without "result" to be accepted.
inline constexpr Member<fh::FinnhubSearchResp> finnhub_search_members[] = {
    field<&fh::FinnhubSearchResp::result>("result").optional(),
};
inline constexpr RecordDesc<fh::FinnhubSearchResp> finnhub_search_desc{"FinnhubSearchResp",
                                                                       finnhub_search_members};
template <>
struct Codec<fh::FinnhubSearchResp> : RecordCodec<fh::FinnhubSearchResp, finnhub_search_desc> {};

inline constexpr Member<fh::FinnhubQuote> finnhub_quote_members[] = {
    field<&fh::FinnhubQuote::c>("c"),
    field<&fh::FinnhubQuote::dp>("dp"),
    field<&fh::FinnhubQuote::pc>("pc"),
    field<&fh::FinnhubQuote::t>("t"),
};
inline constexpr RecordDesc<fh::FinnhubQuote> finnhub_quote_desc{"FinnhubQuote", finnhub_quote_members};
template <>
struct Codec<fh::FinnhubQuote> : RecordCodec<fh::FinnhubQuote, finnhub_quote_desc> {};
} // namespace kx_model::json

namespace kx_adapters::finnhub {

using kx_datahub::BarRequest;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_datahub::ObservedBars;
using kx_model::Bar;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;
using kx_model::SymbolInfo;
using kx_model::Timeframe;
namespace rt = kx_datahub::rt;

namespace {

// Seven days of 86,400 seconds, the shortest span candle_window asks for when the request gives no
// start.
constexpr std::int64_t kWeekSeconds = 604'800;
// Compared exactly, case included, with the provider's type text. Items with a missing or empty
// type are not held to this list.
constexpr std::string_view kSearchTypes[] = {"Common Stock", "ETP", "ETF", "ADR"};

// With resample set, the fetched bars may be finer than the timeframe and are merged by
// resample_equity_bars before the limit is applied.
struct Resolution {
    std::string_view code;
    bool resample = false;
};

// The candle resolution of a timeframe; none for seconds.
std::optional<Resolution> resolution_of(Timeframe tf) {
    using K = Timeframe::Kind;
    using U = kx_model::CustomTimeframeUnit;
    // The fixed kinds come first: those with a resolution of their own are taken as they are,
    // while 3 minutes, 2 hours and 4 hours are built from 1-minute or 60-minute candles. Only
    // Custom leaves this switch for the next one.
    switch (tf.kind()) {
    case K::S1:
        return std::nullopt;
    case K::M1:
        return Resolution{"1"};
    case K::M3:
        return Resolution{"1", true};
    case K::M5:
        return Resolution{"5"};
    case K::M15:
        return Resolution{"15"};
    case K::M30:
        return Resolution{"30"};
    case K::H1:
        return Resolution{"60"};
    case K::H2:
    case K::H4:
        return Resolution{"60", true};
    case K::D1:
        return Resolution{"D"};
    case K::W1:
        return Resolution{"W"};
    case K::Mo1:
        return Resolution{"M"};
    case K::Custom:
        break;
    }
    switch (tf.unit()) {
    case U::Second:
        return std::nullopt;
    case U::Minute:
        // The coarsest base that divides the count is tried first, since a multiple of 30 is also
        // one of 15 and 5. So 90 minutes uses 30, 45 uses 15, 10 uses 5 and 7 uses 1; whole base
        // candles then fill each bar.
        if (tf.count() % 30 == 0)
            return Resolution{"30", true};
        if (tf.count() % 15 == 0)
            return Resolution{"15", true};
        if (tf.count() % 5 == 0)
            return Resolution{"5", true};
        return Resolution{"1", true};
    case U::Hour:
        return Resolution{"60", true};
    case U::Day:
        // Custom days, weeks and months are marked for resampling whatever their count, even a
        // count of one.
        return Resolution{"D", true};
    case U::Week:
        return Resolution{"W", true};
    case U::Month:
        return Resolution{"M", true};
    }
    return std::nullopt;
}

// Multiplies without signed overflow, which would be undefined behaviour. A product out of range
// is pinned to the limit its sign points to, so an oversized span or timestamp stays at the
// extreme instead of wrapping round.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
    return out;
}

// The candle window [from, to] in seconds: the request's bounds, else four times the bars asked
// for (at least a minute each) and at least seven days back from now.
std::pair<std::int64_t, std::int64_t> candle_window(const BarRequest& q, std::int64_t now_ms) {
    // A clock before the epoch counts as zero, so the default end of the window is never negative.
    const std::int64_t now = now_ms < 0 ? 0 : now_ms / 1000;
    std::int64_t to = now;
    // The division drops the part of a second, and the extra 60 seconds move the end past the
    // requested moment; the result is still capped at now. An end of 1,700,000,030,500 ms becomes
    // 1,700,000,090 s if now is later.
    if (q.to_ms)
        to = std::min(now, *q.to_ms / 1000 + 60);
    const std::int64_t step = std::max<std::int64_t>(q.timeframe.duration_ms() / 1000, 60);
    // A limit of zero is sized as one bar here, and kBarLimit caps large ones. This only shapes
    // the window; the true limit is applied to the finished bars in fetch_native_candles.
    const std::int64_t n = q.limit == 0 ? 1 : std::min<std::int64_t>(q.limit, kBarLimit);
    // The factor of four leaves room for hours and days without trading. For 100 bars of 300 s the
    // product is 120,000 s, so the week of 604,800 s wins; for 100 bars of 3,600 s it is 1,440,000
    // s, which is used.
    const std::int64_t span = std::max(saturating_mul(saturating_mul(n, step), 4), kWeekSeconds);
    // An explicit start replaces the computed span altogether. The limit still holds afterwards,
    // so a long range returns just its newest bars.
    if (q.from_ms)
        return {*q.from_ms / 1000, to};
    std::int64_t from = 0;
    // A span reaching back past the epoch, or a subtraction that overflows, starts the window at
    // zero.
    if (__builtin_sub_overflow(to, span, &from) || from < 1)
        from = 0;
    return {from, to};
}

// Bars of the parallel arrays, cleaned, ascending and unique by time; none without data.
std::optional<std::vector<Bar>> candle_bars(const FinnhubCandles& doc) {
    if (!doc.s || *doc.s != "ok" || !doc.t || !doc.o || !doc.h || !doc.l || !doc.c || !doc.v)
        return std::nullopt;
    // Reading stops at the shortest array, so an unequal reply loses its tail instead of being
    // read out of bounds.
    const std::size_t n =
        std::min({doc.t->size(), doc.o->size(), doc.h->size(), doc.l->size(), doc.c->size(), doc.v->size()});
    std::vector<Bar> bars;
    bars.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = (*doc.v)[i];
        // Times arrive in seconds and bars carry milliseconds. The volume test is written as v >
        // 0.0 so that NaN, which fails every comparison, becomes zero along with negative values.
        Bar b{saturating_mul((*doc.t)[i], 1000),
              (*doc.o)[i],
              (*doc.h)[i],
              (*doc.l)[i],
              (*doc.c)[i],
              v > 0.0 ? v : 0.0};
        if (b.valid_ohlcv())
            bars.push_back(b);
    }
    // Sorting must come before unique, which compares neighbours only. Because the sort is stable,
    // the first of several bars with one time in the reply is kept: times 3, 1, 3 become 1, 3, 3
    // and then 1, 3 with the earlier 3.
    std::stable_sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time < b.time; });
    bars.erase(
        std::unique(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time == b.time; }),
        bars.end());
    return bars;
}

// Rejects a missing value, NaN, infinity, zero and negatives, so a previous close that passes can
// be used as a divisor.
bool finite_positive(const std::optional<double>& v) {
    return v && std::isfinite(*v) && *v > 0.0;
}

// Stops the tasks still running when fetch_quote_snapshots leaves a chunk early, for instance when
// its own coroutine is destroyed while waiting on a join. After a normal pass all of them have
// finished and nothing is aborted.
struct AbortOnExit {
    // A reference, so tasks pushed after the guard was made are covered too. The vector must
    // outlive the guard.
    std::vector<rt::JoinHandle<HubResult<std::optional<QuoteSnapshot>>>>& handles;
    ~AbortOnExit() {
        for (const auto& h : handles)
            if (!h.is_finished())
                h.abort();
    }
};

// One quote of a chunk, run as a task of its own that keeps the adapter alive until it ends.
rt::Task<HubResult<std::optional<QuoteSnapshot>>> held_quote(std::shared_ptr<const FinnhubUsAdapter> adapter,
                                                             SymbolId symbol) {
    auto op = adapter->fetch_single_quote(std::move(symbol));
    co_return co_await std::move(op);
}

} // namespace

// ---- candles --------------------------------------------------------------------------------

rt::Task<HubResult<std::optional<ObservedBars>>> FinnhubUsAdapter::fetch_native_candles(BarRequest q) const {
    // Timeframes without a resolution are refused before a request is built. When called through
    // observed_bars, the error leads to the fallback.
    const auto resolution = resolution_of(q.timeframe);
    if (!resolution)
        co_return kx_datahub::hub_error(
            DataHubError::unsupported_timeframe(std::string(kProviderId), q.timeframe));
    const auto [from, to] = candle_window(q, clock_->now_utc_ms());
    auto req = get_authed(fmt::format("/api/v1/stock/candle?symbol={}&resolution={}&from={}&to={}",
                                      url::percent_encode_unreserved(us_ticker(q.symbol)), resolution->code,
                                      from, to));
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    auto sending = api_.send(std::move(*req));
    auto reply = co_await std::move(sending);
    if (!reply)
        co_return kx_datahub::hub_error(user_api::request_error(reply.error()));
    // Tested before the general status check, which would otherwise turn a rate limit into plain
    // "no data".
    if (reply->status == 429)
        co_return kx_datahub::hub_error(DataHubError::rate_limited(std::string(kProviderId)));
    // Other statuses outside 200 to 299 are reported as an empty optional and not as an error; the
    // body is not parsed.
    if (reply->status < 200 || reply->status > 299)
        co_return std::optional<ObservedBars>{};
    auto doc = kx_model::json::from_text<FinnhubCandles>(reply->body);
    if (!doc)
        co_return kx_datahub::hub_error(UserMarketApi::parse_error(doc.error()));
    auto bars = candle_bars(*doc);
    if (!bars)
        co_return std::optional<ObservedBars>{};
    // Resampling has to precede the cut below, because the limit counts bars of the requested
    // timeframe. Cutting first would leave 10 hourly candles, about three 4-hour bars, where 10
    // were asked for.
    if (resolution->resample)
        *bars = kx_datahub::resample_equity_bars(*bars, q.timeframe, kx_model::Market::Us);
    // The bars are ascending, so erasing from the front keeps the newest. A limit of zero erases
    // them all and ends in the no-data answer below.
    if (bars->size() > q.limit)
        bars->erase(bars->begin(), bars->end() - q.limit);
    if (bars->empty())
        co_return std::optional<ObservedBars>{};
    // Read before the vector is moved into the result, since back() on a moved-from vector could
    // find it empty.
    const std::int64_t newest = bars->back().time;
    co_return std::optional(ObservedBars{std::move(*bars), newest});
}

rt::Task<HubResult<ObservedBars>> FinnhubUsAdapter::observed_bars(BarRequest request) const {
    // Without a key the provider is not asked at all. The request is passed as a copy here because
    // the fallback may still need it; the fallback's own error is the one a caller sees.
    if (api_.api_key) {
        auto native = fetch_native_candles(request);
        auto got = co_await std::move(native);
        // Any Finnhub failure, and no data, is answered by Yahoo instead.
        if (got && *got)
            co_return std::move(**got);
    }
    auto fallback = yahoo_->fetch_observed_bars(std::move(request));
    co_return co_await std::move(fallback);
}

rt::Task<HubResult<ObservedBars>> FinnhubUsAdapter::fetch_observed_bars(BarRequest request) {
    return observed_bars(std::move(request));
}

// Built on the same observed_bars as fetch_observed_bars, so both have the same source order and
// fallback.
rt::Task<HubResult<std::vector<Bar>>> FinnhubUsAdapter::fetch_bars(BarRequest request) {
    return kx_datahub::bars_of(observed_bars(std::move(request)));
}

// ---- search ---------------------------------------------------------------------------------

rt::Task<std::vector<SymbolInfo>> FinnhubUsAdapter::search(std::string query,
                                                           std::optional<kx_model::Market> market) const {
    // No market given means the search goes ahead; a market other than the US gets an empty list
    // without a request.
    if (market && *market != kx_model::Market::Us)
        co_return std::vector<SymbolInfo>{};
    const auto& catalog = yahoo_->seed_catalog();
    const std::string_view trimmed = kx_model::trim_unicode_space(query);
    // A blank query returns the whole seed catalog, without a request and without the kSearchCap
    // cut.
    if (trimmed.empty())
        co_return catalog;
    // Upper-casing the query and the display names makes the match ignore ASCII case. Catalog
    // codes are compared as they stand.
    const std::string q = yahoo::ascii_upper(trimmed);
    std::vector<SymbolInfo> out;
    for (const SymbolInfo& entry : catalog)
        if (entry.id.code().find(q) != std::string::npos ||
            yahoo::ascii_upper(entry.display_name).find(q) != std::string::npos)
            out.push_back(entry);

    auto req = get_authed(fmt::format("/api/v1/search?q={}", url::percent_encode_unreserved(q)));
    if (req) {
        auto reading = api_.read_json<FinnhubSearchResp>(std::move(*req));
        auto resp = co_await std::move(reading);
        // Whatever went wrong with the provider, the local matches stand.
        if (resp) {
            for (const FinnhubSearchItem& item : resp->result) {
                const std::string code = yahoo::ascii_upper(kx_model::trim_unicode_space(item.symbol));
                // Codes with a dot or colon are left out, so a hit such as "ABC.TO" is skipped, as
                // is one that is blank after trimming.
                if (code.empty() || code.find_first_of(".:") != std::string::npos)
                    continue;
                if (item.type && !item.type->empty() &&
                    std::find(std::begin(kSearchTypes), std::end(kSearchTypes), *item.type) ==
                        std::end(kSearchTypes))
                    continue;
                // The catalog matches are already in out, so a catalog entry wins over the
                // provider's version of the same code. Repeats within the reply are dropped the
                // same way.
                if (std::any_of(out.begin(), out.end(),
                                [&](const SymbolInfo& e) { return e.id.code() == code; }))
                    continue;
                // The decoded item names no exchange, so the id is made with a fixed one. A code
                // that SymbolId::make refuses just drops its item.
                auto id = SymbolId::make(kx_model::Market::Us, "NASDAQ", code);
                if (!id)
                    continue;
                out.push_back(SymbolInfo{std::move(*id), item.description.value_or(code), code, "USD",
                                         yahoo::us_meta()});
            }
        }
    }
    // Catalog matches stand first, so the cut takes provider hits from the end before it reaches
    // them.
    if (out.size() > kSearchCap)
        out.resize(kSearchCap);
    co_return out;
}

rt::Task<HubResult<std::vector<SymbolInfo>>>
FinnhubUsAdapter::search_symbols(std::string query, std::optional<kx_model::Market> market) {
    auto op = search(std::move(query), market);
    co_return co_await std::move(op);
}

// ---- quotes ---------------------------------------------------------------------------------

rt::Task<HubResult<std::optional<QuoteSnapshot>>>
FinnhubUsAdapter::fetch_single_quote(SymbolId symbol) const {
    // Taken before symbol is moved into the snapshot. It is also the key under which the price
    // maps are filled below.
    const std::string ticker = us_ticker(symbol);
    auto req = get_authed(fmt::format("/api/v1/quote?symbol={}", url::percent_encode_unreserved(ticker)));
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    auto reading = api_.read_json<FinnhubQuote>(std::move(*req));
    auto quote = co_await std::move(reading);
    if (!quote)
        co_return kx_datahub::hub_error(std::move(quote.error()));
    // A missing or unusable price means there is no quote, not a failure, and the price maps stay
    // untouched.
    if (!finite_positive(quote->c))
        co_return std::optional<QuoteSnapshot>{};
    const double c = *quote->c;
    const bool has_previous = finite_positive(quote->pc);
    // Stored only when valid, so a reply without a previous close does not overwrite one already
    // known. The trade stream is handed these same maps for building its quotes.
    if (has_previous)
        prices_.previous_closes->store(ticker, *quote->pc);
    prices_.regular_prices->store(ticker, c);

    std::optional<std::int64_t> ts;
    std::int64_t ms = 0;
    // The seconds become milliseconds. A missing, zero, negative or overflowing time leaves ts
    // empty, and the quote is still delivered.
    if (quote->t && *quote->t > 0 && !__builtin_mul_overflow(*quote->t, std::int64_t{1000}, &ms))
        ts = ms;
    const std::int64_t now = std::max<std::int64_t>(clock_->now_utc_ms(), 0);

    QuoteSnapshot snap;
    snap.symbol = std::move(symbol);
    snap.last = c;
    // The provider's figure goes first. Otherwise the change is computed: a price of 105 on a
    // previous close of 100 gives (1.05 - 1) * 100 = 5 percent. With neither, the field is left as
    // it was.
    if (quote->dp && std::isfinite(*quote->dp))
        snap.change_pct = *quote->dp;
    else if (has_previous)
        snap.change_pct = (c / *quote->pc - 1.0) * 100.0;
    snap.ts = ts;
    snap.received_at = clock_->now_utc_ms();
    snap.source = kx_model::QuoteSource::Ticker;
    // The quote's own session is not reported: it stays REGULAR, and the market's state says
    // whether it is the closing price.
    snap.facts.session = kx_model::SessionKind::Regular;
    // Judged by the clock at the time of the reply and not by the quote's own timestamp.
    snap.facts.market_closed =
        kx_math::classify_session(kx_model::Market::Us, now) != kx_model::SessionKind::Regular;
    snap.facts.regular = kx_model::QuoteBasis::make(c, ts);
    if (has_previous)
        snap.facts.day_base = kx_model::QuoteBasis::make(quote->pc, std::nullopt);
    co_return std::optional(std::move(snap));
}

rt::Task<HubResult<std::vector<QuoteSnapshot>>>
FinnhubUsAdapter::fetch_quote_snapshots(std::vector<SymbolId> symbols) {
    std::vector<QuoteSnapshot> out;
    if (symbols.empty())
        co_return out;
    // The chunk's requests run beside each other at the caller's priority.
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    // shared_from_this needs an adapter already owned by a shared_ptr and throws otherwise. Each
    // task gets a copy of this pointer.
    const auto self = std::static_pointer_cast<const FinnhubUsAdapter>(shared_from_this());
    // Chunks run one after another, so at most kQuoteChunk requests are in flight per call. With a
    // chunk of 4, ten symbols would go out as 4, 4 and 2.
    for (std::size_t at = 0; at < symbols.size(); at += kQuoteChunk) {
        std::vector<rt::JoinHandle<HubResult<std::optional<QuoteSnapshot>>>> running;
        // Declared after running and so destroyed before it, which keeps the guard's reference
        // valid in its destructor.
        AbortOnExit guard{running};
        const std::size_t end = std::min(symbols.size(), at + kQuoteChunk);
        for (std::size_t i = at; i < end; ++i)
            running.push_back(rt::spawn(ex, rt::with_priority(ex.priority(), held_quote(self, symbols[i]))));
        std::vector<HubResult<std::optional<QuoteSnapshot>>> results;
        results.reserve(running.size());
        // Joined in the order they were started, not the order they finish, so the snapshots keep
        // the order of symbols. The whole chunk is awaited before a result is examined.
        for (const auto& h : running) {
            auto join = h.join();
            results.push_back(co_await std::move(join));
        }
        for (auto& r : results) {
            if (!r) {
                // The caller must see a rate limit; other failures only leave their symbol out.
                if (r.error().kind() == DataHubError::Kind::RateLimited)
                    co_return kx_datahub::hub_error(std::move(r.error()));
                continue;
            }
            if (*r)
                out.push_back(std::move(**r));
        }
    }
    // May be shorter than symbols: those without a usable price or with a failed request are
    // missing, so callers must match by symbol and not by position.
    co_return out;
}

} // namespace kx_adapters::finnhub
