/*
 * Loads bars older than those a chart session holds and merges them in front, answering two
 * commands that differ in reply form and error shape. A request first snapshots its session under
 * the lock, then fetches a page without it, walking further back while the trading-hours filter
 * leaves nothing. The page is then given its VWAP seed and benchmarks, merged and encoded on the
 * blocking pool, and turned into the reply. Because the session can change during these waits, its
 * load id and first bar time travel with the work from snapshot to merge and reply. Cases with
 * nothing to add answer with an empty page and a reason code, not an error.
 */
#include "nuvor_desktop/chart_earlier.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/history/vwap_seed.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/co_try.hpp"
#include "kx_math/adjustment.hpp"
#include "nuvor_desktop/chart/earlier.hpp"
#include "nuvor_desktop/chart/load_error.hpp"
#include "nuvor_desktop/chart/session_filter.hpp"

namespace nuvor_desktop {

namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using EarlierReply = tl::expected<kx_model::PacketBytes, std::string>;

// What the request reads of its session before any network work.
struct SessionSnapshot {
    // Bar count at snapshot time; it limits the page size, the look-ahead and the benchmark loads.
    std::size_t held = 0;
    std::int64_t before = 0; // the session's first bar
    // Identifies the load the request belongs to, so that later steps can tell whether the session
    // was reloaded meanwhile.
    std::uint64_t load_id = 0;
    chart::SessionFilterMode filter;
    std::optional<std::string> source_key;
    // Keeps paging inside the store when the chart itself came from the cache; it takes effect
    // only together with source_key.
    bool cache_only = false;
    bool has_vwap = false; // the page's first bar needs a VWAP day seed
    // Taken from the raw bars, not the displayed ones; seed_bar anchors the daily reference at
    // this time.
    std::optional<std::int64_t> last_raw_time;
    // The benchmark of every relative-strength indicator that is not the chart symbol, with a
    // copy of the session's entry for it.
    chart::BenchmarkMap benchmarks;
    // Benchmarks the session has no entry for; earlier_bars loads them once the page's first bar
    // is known.
    std::vector<kx_model::SymbolId> benchmarks_missing;
};

// The snapshot, or the reason code of the empty reply.
std::variant<SessionSnapshot, std::uint32_t> snapshot_session(const chart::ChartSessionHandle& handle,
                                                              const kx_model::SymbolId& symbol,
                                                              kx_model::Timeframe tf) {
    std::lock_guard lock(handle->mu);
    const chart::ChartSession& s = handle->session;
    if (s.bars.size() >= kMaxSessionBars)
        return kx_model::kPageReasonChartFull;
    // The emptiness test also guards the front() call below, so a snapshot always has a valid
    // first bar time.
    if (s.symbol != symbol || s.bars.empty() || s.timeframe != tf)
        return kx_model::kPageReasonNoSession;
    SessionSnapshot out;
    out.held = s.bars.size();
    out.before = s.bars.front().time;
    out.load_id = s.load_id;
    out.filter = s.session_filter;
    out.has_vwap = std::any_of(s.indicators.begin(), s.indicators.end(), [](const chart::ChartIndicator& i) {
        return i.session().spec().kind().tag == kx_math::IndicatorKindTag::Vwap;
    });
    if (!s.raw_bars.empty())
        out.last_raw_time = s.raw_bars.back().time;
    // Each benchmark lands in exactly one of the two collections: two relative-strength indicators
    // against the same symbol add it once, and the chart's own symbol is skipped.
    for (const auto& indicator : s.indicators) {
        const auto* rs = std::get_if<kx_math::spec::Rs>(&indicator.session().spec().variant());
        if (!rs || rs->benchmark == symbol || out.benchmarks.contains(rs->benchmark) ||
            std::find(out.benchmarks_missing.begin(), out.benchmarks_missing.end(), rs->benchmark) !=
                out.benchmarks_missing.end())
            continue;
        if (const auto it = s.benchmarks.find(rs->benchmark); it != s.benchmarks.end())
            out.benchmarks.emplace(rs->benchmark, it->second);
        else
            out.benchmarks_missing.push_back(rs->benchmark);
    }
    // Without fetch metadata the source stays unset, so the provider check on fetched pages does
    // not apply and paging goes through the hub.
    if (s.fetch_meta) {
        out.source_key = s.fetch_meta->source_key;
        out.cache_only = s.fetch_meta->cache_notice && s.fetch_meta->cache_notice->starts_with("cache:");
    }
    return out;
}

// A missing or unrecognized boundary falls back to the general reason that there are no older
// bars.
std::uint32_t boundary_reason(std::optional<std::string_view> boundary) {
    if (boundary == dh::history_boundary_start)
        return kx_model::kPageReasonHistoryStart;
    if (boundary == dh::history_boundary_retention)
        return kx_model::kPageReasonRetentionLimit;
    return kx_model::kPageReasonNoOlderBars;
}

// Fills the cache with the pages before `before` while the session still holds the load the
// request was made for. Everything it reads or fails with is dropped.
rt::Task<void> prefetch_earlier_pages(chart::ChartSessionHandle session,
                                      std::shared_ptr<dh::UnifiedDataHub> hub, kx_model::SymbolId symbol,
                                      kx_model::Timeframe tf, std::int64_t before, std::uint32_t size,
                                      kx_model::AdjustmentMode adjustment, std::uint64_t lookahead,
                                      std::uint64_t load_id) {
    {
        // The block releases the mutex before the co_await below, so the session is not locked
        // while pages load. The load id is tested once, at the start; a reload after that does not
        // stop the prefetch.
        std::lock_guard lock(session->mu);
        if (session->session.load_id != load_id)
            co_return;
    }
    // Capping before the cast keeps a large 64-bit look-ahead from wrapping: 5,000,000,000 becomes
    // 1000 pages.
    const auto pages = static_cast<std::uint32_t>(std::min<std::uint64_t>(lookahead, 1000));
    auto prefetch = hub->prefetch_history(std::move(symbol), tf, before, size, pages, adjustment);
    co_await std::move(prefetch);
}

// One page before `at`: from the store alone for a chart served from the cache, else through
// the hub's paging.
rt::Task<dh::HubResult<dh::history::HistoryPage>>
page_before(const std::shared_ptr<dh::UnifiedDataHub>& hub, const kx_model::SymbolId& symbol,
            const EarlierRequest& request, const SessionSnapshot& snap, std::int64_t at, std::uint32_t size) {
    // The page is marked local and given the session's own source as provider, so it passes the
    // caller's source check. Background requests through the hub run at idle priority, so they
    // yield to foreground ones.
    if (snap.cache_only && snap.source_key) {
        auto read = hub->cached_history_before(request.timeframe, *snap.source_key, symbol, at, size);
        KX_CO_TRY_ASSIGN(bars, co_await std::move(read));
        co_return dh::history::HistoryPage{std::move(bars), true, *snap.source_key};
    }
    const auto priority = request.background ? dh::RequestPriority::Idle : dh::RequestPriority::Foreground;
    auto read = hub->history_page_before(symbol, request.timeframe, at, size, request.adjustment, priority);
    co_return co_await std::move(read);
}

// The page's first bar in the chart's price basis: through the daily reference when there is
// one, else through the corporate actions over the page and the session's raw bars, else raw.
rt::Task<kx_model::Bar> seed_bar(std::shared_ptr<AppState> state, const kx_model::SymbolId& symbol,
                                 kx_model::Timeframe tf, const EarlierRequest& request,
                                 const SessionSnapshot& snap, std::vector<kx_model::Bar> page) {
    // The page must not be empty. The bar is copied here because the page is moved into the
    // blocking task, and it is also the fallback if that task fails.
    const kx_model::Bar raw = page.front();
    const kx_model::Market market = symbol.market();
    if (request.adjustment == kx_model::AdjustmentMode::None || market == kx_model::Market::Crypto)
        co_return raw;
    const std::shared_ptr<dh::UnifiedDataHub> hub = state->hub;
    auto adjusting = rt::spawn_blocking([state, hub, symbol, tf, adjustment = request.adjustment, snap, raw,
                                         key = request.session_key, page = std::move(page)]() mutable {
        // The anchor is the session's last raw bar, so the seed shares the basis of the chart
        // already shown; without raw bars, the page's first bar serves.
        if (const auto reference = hub->current_reference(symbol)) {
            const auto anchor =
                reference->anchor(snap.last_raw_time.value_or(raw.time), tf, symbol.market(), adjustment);
            return reference->adjusted_bar(raw, tf, symbol.market(), anchor);
        }
        const auto actions = hub->load_corporate_actions(symbol);
        if (actions.empty())
            return raw;
        // The held bars go after the page, so front() of the adjusted list is still the page's
        // first bar. The lock covers only the copy and is released before the adjustment runs. If
        // the pane is gone, the page alone is adjusted.
        if (auto handle = state->chart_sessions.pane_handle(key)) {
            std::lock_guard lock((*handle)->mu);
            const auto& held = (*handle)->session.raw_bars;
            page.insert(page.end(), held.begin(), held.end());
        }
        return kx_math::apply_adjustment(page, actions, adjustment).front();
    });
    auto adjusted = co_await std::move(adjusting);
    co_return adjusted ? *adjusted : raw;
}

} // namespace

// The smaller of the limit and the room left, at least 1 and at most kMaxEarlierPageBars. With
// room for 200 bars, a limit of 500 asks for 200 unless the page cap is lower; a limit of 0 asks
// for 1. A session over its maximum counts as having no room, which avoids unsigned wrap-around in
// the subtraction.
std::uint32_t earlier_page_size(std::uint64_t limit, std::size_t held) noexcept {
    const std::uint64_t room = held > kMaxSessionBars ? 0 : kMaxSessionBars - held;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(std::min(limit, room), 1), kMaxEarlierPageBars));
}

// Errors come back as text for the command to wrap. The order matters: the page must be final,
// filtered and non-empty, before the prefetch, the seed and the benchmarks read its first bar, and
// it is moved away when the merge is built.
rt::Task<EarlierReply> earlier_bars(std::shared_ptr<AppState> state, EarlierRequest request) {
    auto parsed = kx_model::SymbolId::from_str(request.symbol);
    if (!parsed)
        co_return tl::unexpected(parsed.error().message());
    const kx_model::SymbolId symbol = std::move(*parsed);
    const kx_model::Timeframe tf = request.timeframe;
    const bool page_flag = request.page_flag;
    const std::shared_ptr<dh::UnifiedDataHub> hub = state->hub;

    SessionSnapshot snap;
    {
        // The handle lives only in this block; the steps after it work from the snapshot and look
        // the pane up again when they need it.
        auto handle = state->chart_sessions.pane_handle(request.session_key);
        if (!handle)
            co_return chart_page::empty(page_flag, kx_model::kPageReasonNoSession);
        auto taken = snapshot_session(*handle, symbol, tf);
        if (const auto* reason = std::get_if<std::uint32_t>(&taken))
            co_return chart_page::empty(page_flag, *reason);
        snap = std::move(std::get<SessionSnapshot>(taken));
    }
    const std::uint32_t size = earlier_page_size(request.limit, snap.held);

    // Pages that the session's trading hours empty are walked over, each fetch moving the
    // request time back to the first bar of the page before, up to the walk's limit.
    std::int64_t at = snap.before;
    dh::history::HistoryPage page;
    for (;;) {
        auto reading = page_before(hub, symbol, request, snap, at, size);
        auto read = co_await std::move(reading);
        if (!read)
            co_return tl::unexpected(read.error().message());
        page = std::move(*read);
        // Bars of two providers must not be joined in one chart, so a page from another source
        // ends the request with the source-changed code.
        if (snap.source_key && page.provider != *snap.source_key)
            co_return tl::unexpected(std::string(chart::kSourceChanged));
        if (snap.filter.keeps_all() || page.bars.empty())
            break;
        // Read before filtering, which may remove this bar. It is the point the next fetch starts
        // from.
        const std::int64_t first = page.bars.front().time;
        chart::ChartSessionFilter::build(*hub, symbol, tf, snap.filter, page.bars).filter(page.bars);
        // A page that did not reach further back than the request time also ends the loop, since
        // repeating the fetch would make no progress. Otherwise each round strictly lowers the
        // request time, so the walk ends.
        if (!page.bars.empty() || first >= at)
            break;
        // The distance is measured from the session's first bar, not from the last step, so the
        // limit covers the whole walk. A subtraction that overflows is treated as past the limit.
        // The message divides by 86,400,000, the milliseconds in a day.
        std::int64_t walked = 0;
        if (__builtin_sub_overflow(snap.before, first, &walked) || walked > kFilteredWalkLimitMs)
            co_return tl::unexpected(
                fmt::format("no bar of the chart's trading hours in the {} days before {}",
                            kFilteredWalkLimitMs / 86'400'000, snap.before));
        at = first;
    }
    // The boundary is looked up at the last request time, which may lie well before the session's
    // first bar if pages were walked over.
    if (page.bars.empty())
        co_return chart_page::empty(
            page_flag, boundary_reason(hub->history_boundary(symbol, tf, at, request.adjustment)));

    // Look-ahead is for the page form of a chart not limited to the cache, and only while the
    // session would still have room after this page: a sum equal to the maximum starts none.
    if (!snap.cache_only && page_flag && request.lookahead > 0 &&
        snap.held + page.bars.size() < kMaxSessionBars) {
        KX_CO_TRY_ASSIGN(handle, state->chart_sessions.pane_handle(request.session_key));
        const rt::Executor executor = co_await boost::asio::this_coro::executor;
        // Detached, so the reply does not wait for it. It starts from the first bar of this page,
        // where the next request would continue.
        rt::spawn_detached(executor,
                           prefetch_earlier_pages(handle, hub, symbol, tf, page.bars.front().time, size,
                                                  request.adjustment, request.lookahead, snap.load_id));
    }

    // Corporate actions, the daily reference and the volume boundary read the store: they run
    // with the merge and the page's encoding on the blocking pool.
    std::optional<kx_math::VwapSeed> seed;
    // The seed is computed from the page's first bar in both forms: in the chart's price basis and
    // as it was fetched.
    if (snap.has_vwap) {
        auto fixing = seed_bar(state, symbol, tf, request, snap, page.bars);
        const kx_model::Bar first = co_await std::move(fixing);
        auto seeding =
            dh::history::vwap_seed(hub->history_service(), symbol, tf, first, page.bars.front(),
                                   request.adjustment, chart::seed_bar_filter(hub, symbol, tf, snap.filter));
        seed = co_await std::move(seeding);
    }
    // Benchmarks reach back to the page's first bar: held entries are extended, missing ones
    // loaded; what cannot be had is left out.
    for (auto& [benchmark, entry] : snap.benchmarks) {
        // Entries that are empty, already reach the page's first bar or have no older history are
        // left alone. The snapshot's copies are extended, not the session's entries, so no lock is
        // needed.
        if (!entry.bars.empty() && entry.bars.front().time > page.bars.front().time &&
            !entry.history_exhausted) {
            auto extending = chart::extend_benchmark_earlier(hub, benchmark, entry, page.bars.front().time);
            co_await std::move(extending);
        }
    }
    for (const auto& benchmark : snap.benchmarks_missing) {
        auto loading = chart::load_benchmark_entry(
            hub, benchmark, tf, chart::benchmark_adjustment(benchmark, symbol.market(), request.adjustment),
            std::nullopt, page.bars.front().time, snap.before, snap.held + page.bars.size());
        // A failed load adds no entry and does not fail the request.
        if (auto entry = co_await std::move(loading))
            snap.benchmarks.insert_or_assign(benchmark, std::move(*entry));
    }
    const std::string provider = page.provider;
    const bool from_cache = page.local;
    // The lambda is mutable because it moves the page and the benchmarks out of its captures, so
    // it can run once. It copies the shared pointers, which keeps the state and the hub alive
    // while it runs on the pool.
    auto build = [state, hub, symbol, tf, snap, request, provider, seed,
                  page = std::move(
                      page.bars)]() mutable -> tl::expected<std::optional<chart::FinishedPage>, std::string> {
        chart::EarlierMerge merge;
        merge.key = request.session_key;
        merge.load_id = snap.load_id;
        merge.before = snap.before;
        merge.page_flag = request.page_flag;
        merge.adjustment = request.adjustment;
        merge.market = symbol.market();
        if (request.adjustment != kx_model::AdjustmentMode::None &&
            symbol.market() != kx_model::Market::Crypto)
            merge.corporate_actions = hub->load_corporate_actions(symbol);
        merge.daily_reference = hub->current_reference(symbol);
        // Needs the page's bars, so it must run before the next line moves them into the merge.
        merge.boundary = hub->volume_boundary_after_prepend(symbol, tf, provider, snap.before, page);
        merge.page = std::move(page);
        merge.vwap_seed = seed;
        merge.benchmarks = std::move(snap.benchmarks);
        merge.held = snap.held;
        auto merged = chart::merge_earlier_page(state->chart_sessions, std::move(merge));
        if (!merged)
            return tl::make_unexpected(std::move(merged.error()));
        // A merge without a result is not an error: it passes through as an empty optional and is
        // answered below as a missing session.
        if (!*merged)
            return std::optional<chart::FinishedPage>();
        return chart::finish_earlier_page(std::move(**merged), *hub, symbol, tf, request.accept_compression);
    };
    auto blocking = rt::spawn_blocking(std::move(build));
    // Two layers are unwrapped: first a failure of the blocking task itself, then the error text
    // that the merge or the encoding returned.
    KX_CO_TRY_ASSIGN(built, co_await std::move(blocking));
    KX_CO_TRY_ASSIGN(finished, std::move(built));
    if (!finished)
        co_return chart_page::empty(page_flag, kx_model::kPageReasonNoSession);

    chart::ReportSource reports;
    reports.minute_volume_verified = hub->verifies_minute_volume(symbol, tf);
    // The callback holds its own reference to the hub, so it does not depend on this coroutine's
    // locals.
    reports.closed_minutes = [hub](std::string_view key, const kx_model::SymbolId& s, std::int64_t lo,
                                   std::int64_t end) {
        return hub->reported_closed_minutes(key, s, lo, end);
    };
    co_return chart::reply_earlier_page(state->chart_sessions, request.session_key, snap.load_id, snap.before,
                                        page_flag, provider, from_cache, std::move(*finished), reports);
}

namespace {

// The arguments of both commands; the page form adds its look-ahead and compression.
struct EarlierBarsArgs {
    std::shared_ptr<AppState> state;
    std::string symbol;
    kx_model::Timeframe timeframe;
    std::uint64_t limit = 0;
    std::optional<kx_model::AdjustmentMode> adjustment;
    std::optional<std::string> session_key;
    std::optional<bool> background;

    // Moves the symbol out of the arguments, so it may be called once per instance. Missing
    // options become no adjustment, the default session and foreground priority.
    EarlierRequest request(bool page_flag) {
        EarlierRequest r;
        r.page_flag = page_flag;
        r.symbol = std::move(symbol);
        r.timeframe = timeframe;
        r.limit = limit;
        r.adjustment = adjustment.value_or(kx_model::AdjustmentMode::None);
        r.session_key = session_key.value_or(std::string(chart::kDefaultSessionKey));
        r.background = background.value_or(false);
        return r;
    }
};

struct EarlierPageArgs : EarlierBarsArgs {
    std::optional<std::uint64_t> lookahead;
    std::optional<bool> accept_compression;
};

} // namespace

// The argument tables stand between the unnamed namespaces because a specialization belongs in its
// template's own namespace. This one must come first, as the page form's table is built from it.
template <>
inline constexpr auto args_table<EarlierBarsArgs> = std::tuple{
    needs("state", &EarlierBarsArgs::state),         arg("symbolId", &EarlierBarsArgs::symbol),
    arg("timeframe", &EarlierBarsArgs::timeframe),   arg("limit", &EarlierBarsArgs::limit),
    opt("adjustment", &EarlierBarsArgs::adjustment), session_key("sessionKey", &EarlierBarsArgs::session_key),
    opt("background", &EarlierBarsArgs::background)};

template <>
inline constexpr auto args_table<EarlierPageArgs> = std::tuple_cat(
    args_table<EarlierBarsArgs>, std::tuple{opt("lookahead", &EarlierPageArgs::lookahead),
                                            opt("acceptCompression", &EarlierPageArgs::accept_compression)});

namespace {

// The string is built from the byte range, so its length is exact and zero bytes are kept.
IpcReply bytes_reply(const kx_model::PacketBytes& bytes) {
    return IpcReply::bytes(std::string(bytes.begin(), bytes.end()));
}

} // namespace

void register_earlier_chart_commands(Dispatcher& dispatcher) {
    // Rejects with a structured JSON error, which can carry a retry delay, while the binary form
    // below rejects with the plain message.
    dispatcher.add_async<EarlierPageArgs>(
        "fetch_earlier_chart_page",
        [](std::shared_ptr<Invocation>, EarlierPageArgs args) -> rt::Task<Outcome<IpcReply>> {
            EarlierRequest request = args.request(true);
            request.lookahead = args.lookahead.value_or(0);
            request.accept_compression = args.accept_compression.value_or(false);
            // Parsed from the request because args.request() has moved the symbol out of args. The
            // parsed symbol is needed for the back-off lookup, and parsing it here gives a bad
            // symbol a load error instead of a history error.
            auto symbol = kx_model::SymbolId::from_str(request.symbol);
            if (!symbol)
                co_return tl::unexpected(
                    IpcReply::reject_json(chart::ChartLoadError::load(symbol.error().message()).to_json()));
            // Copied before args.state is moved into the call, since the error path still asks the
            // hub for its back-off.
            const std::shared_ptr<dh::UnifiedDataHub> hub = args.state->hub;
            auto paging = earlier_bars(std::move(args.state), std::move(request));
            auto paged = co_await std::move(paging);
            if (paged)
                co_return bytes_reply(*paged);
            chart::ChartLoadError error{std::string(chart::kCodeHistory), std::move(paged.error()),
                                        std::nullopt};
            // The delay is set only when the hub reports a back-off for the symbol; a back-off of
            // 2 seconds is sent as 2000.
            if (const auto backoff = hub->retry_after(*symbol))
                error.retry_after_ms = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(*backoff).count());
            co_return tl::unexpected(IpcReply::reject_json(error.to_json()));
        });

    dispatcher.add_async<EarlierBarsArgs>(
        "fetch_earlier_bars_binary",
        [](std::shared_ptr<Invocation>, EarlierBarsArgs args) -> rt::Task<Outcome<IpcReply>> {
            // The two arguments touch different members, the state and the rest, so their
            // evaluation order does not matter. Look-ahead and compression keep the defaults of
            // EarlierRequest.
            auto paging = earlier_bars(std::move(args.state), args.request(false));
            auto paged = co_await std::move(paging);
            if (!paged)
                co_return rejection(paged.error());
            co_return bytes_reply(*paged);
        });
}

} // namespace nuvor_desktop
