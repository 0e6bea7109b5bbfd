/*
 * Keeps the raw bars of one scope and turns them into the adjusted series that plan rules read. A
 * window is created from fetched bars plus the corporate actions and daily bars loaded on the
 * pool; a series is then built from it by adjusting, cutting and filtering a copy. Single bars are
 * merged into the raw window by one method and passed, adjusted, to a series by another. The bars
 * must stay in ascending time order, because they are found by binary search.
 */
#include "nuvor_desktop/plan_monitor/market_window.hpp"
#include "plan_monitor/blocking.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/history/vwap_seed.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/adjustment.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/plan_monitor/monitor.hpp"

namespace nuvor_desktop {

namespace rt = kx_datahub::rt;
using kx_model::AdjustmentMode;
using kx_model::Bar;

namespace {

bool same_values(const Bar& a, const Bar& b) {
    // A NaN on either side counts as a difference.
    return a.open == b.open && a.high == b.high && a.low == b.low && a.close == b.close &&
           a.volume == b.volume;
}

// Finds the first bar at or after t, or the end; the caller must still compare the time to know
// whether it is an exact match.
template <class Bars>
auto by_time(Bars& bars, std::int64_t t) {
    return std::lower_bound(bars.begin(), bars.end(), t,
                            [](const Bar& b, std::int64_t x) { return b.time < x; });
}

// Replaces a zero, negative, tiny or non-finite factor with 1, so dividing by the result cannot
// fail.
double norm(double x) {
    return std::isfinite(x) && x > 1e-12 ? x : 1.0;
}

} // namespace

// Inserts or replaces a bar and returns true when something behind the newest bar changed. With
// bars at 1, 2 and 4, replacing 4 or appending 5 returns false; inserting 3, or giving 2 another
// close, returns true.
bool MarketWindow::upsert(const Bar& bar) {
    auto it = by_time(bars, bar.time);
    if (it != bars.end() && it->time == bar.time) {
        const bool last = std::next(it) == bars.end();
        // Must be worked out before the assignment, which overwrites the old values. Resending an
        // older bar with equal values is not a rewrite.
        const bool rewritten = !last && !same_values(*it, bar);
        *it = bar;
        return rewritten;
    }
    // Read before the insertion, which invalidates the iterator.
    const bool before_end = it != bars.end();
    bars.insert(it, bar);
    // The oldest bars go in one block, so the costly shift of the vector does not happen on each
    // insertion at the limit. The return value does not report this trimming.
    if (bars.size() > kMaxBars)
        bars.erase(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(kTrimBars));
    return before_end;
}

// Without a session restriction every time passes and the hub is not asked.
bool MarketWindow::in_session(std::int64_t time) const {
    return !session || hub->includes_session(symbol, timeframe, time, session);
}

std::optional<std::int64_t> MarketWindow::last_time() const {
    if (bars.empty())
        return std::nullopt;
    return bars.back().time;
}

// Adjusts one raw bar and passes it to the series; a bar outside the session yields nothing and
// leaves the series alone. The window itself is not changed.
std::optional<kx_rules::series::Samples> MarketWindow::observe(kx_rules::MarketSeries& series, const Bar& bar,
                                                               bool closed) const {
    if (!in_session(bar.time))
        return std::nullopt;
    if (adjustment == AdjustmentMode::None)
        return series.observe(bar, closed);
    if (reference) {
        // Hfq is anchored at the oldest bar held and the other mode at the newest, so the content
        // of the window at the time of the call affects the adjustment. An empty window anchors on
        // the bar itself.
        const std::int64_t anchor_time = bars.empty()                        ? bar.time
                                         : adjustment == AdjustmentMode::Hfq ? bars.front().time
                                                                             : bars.back().time;
        const auto market = symbol.market();
        const auto pair = reference->anchor(anchor_time, timeframe, market, adjustment);
        return series.observe(reference->adjusted_bar(bar, timeframe, market, pair), closed);
    }
    // Factors of practically 1 would change nothing, so the copy and the scaling are skipped.
    if (std::abs(price_factor - 1.0) < 1e-12 && std::abs(volume_factor - 1.0) < 1e-12)
        return series.observe(bar, closed);
    // The scaling works on a copy, so the caller's bar stays raw. Volume has a factor of its own.
    Bar scaled = bar;
    scaled.open *= price_factor;
    scaled.high *= price_factor;
    scaled.low *= price_factor;
    scaled.close *= price_factor;
    scaled.volume *= volume_factor;
    return series.observe(scaled, closed);
}

namespace {

struct WindowParts {
    std::vector<kx_model::CorporateAction> actions;
    std::vector<Bar> daily_bars;
};

} // namespace

// Creates a window for the scope. The blocking loads run on the pool, and a failure there becomes
// the error text of the result.
rt::Task<WindowResult> new_market_window(kx_datahub::history::FetchBarsOutcome outcome, kx_rules::Scope scope,
                                         std::shared_ptr<PlanMonitor> monitor) {
    // The job owns copies and shared pointers, so it does not depend on the coroutine's variables
    // while it runs on another thread.
    auto load = [symbol = scope.symbol, cache_id = outcome.cache_id, store = monitor->store(),
                 hub = monitor->hub(), adjusted = scope.adjustment != AdjustmentMode::None,
                 has_reference = outcome.reference != nullptr]() -> tl::expected<WindowParts, std::string> {
        WindowParts parts;
        parts.actions = hub->load_corporate_actions(symbol);
        // Daily bars are needed only for an adjusted scope that has corporate actions and no daily
        // reference. In other cases they stay empty and are not read from the store.
        if (adjusted && !parts.actions.empty() && !has_reference) {
            auto daily = store->load_bars(cache_id, symbol, kx_model::Timeframe::D1, 10'000);
            if (!daily)
                return tl::unexpected(daily.error().message());
            parts.daily_bars = std::move(*daily);
        }
        return parts;
    };
    auto job = plan_monitor::on_pool(std::move(load));
    auto loaded = co_await std::move(job);
    if (!loaded)
        co_return tl::unexpected(std::move(loaded.error()));
    WindowParts parts = std::move(*loaded);
    MarketWindow w;
    // Has to run before raw_bars is moved into the window a few lines below.
    const auto [price, volume] =
        kx_math::latest_adjustment_factor(outcome.raw_bars, parts.actions, scope.adjustment);
    w.price_factor = price;
    w.volume_factor = volume;
    w.bars = std::move(outcome.raw_bars);
    w.cache_id = std::move(outcome.cache_id);
    w.reference = std::move(outcome.reference);
    w.actions = std::move(parts.actions);
    w.daily_bars = std::move(parts.daily_bars);
    w.symbol = scope.symbol;
    w.timeframe = scope.timeframe;
    w.adjustment = scope.adjustment;
    w.session = scope.session;
    w.hub = monitor->hub();
    co_return w;
}

namespace {

// Gives the factor passed on with the drawings when a series is built, or nothing for an
// unadjusted scope.
std::optional<double> drawing_factor(const MarketWindow& w) {
    const std::vector<Bar>* source = w.reference ? &w.reference->bars() : &w.daily_bars;
    // The daily bars come from the reference or the store; when there are none, the window's own
    // bars stand in.
    if (source->empty())
        source = &w.bars;
    if (w.reference && w.adjustment == AdjustmentMode::Hfq)
        return 1.0;
    const double total = norm(kx_math::compute_total_symbol_qfq_factor(*source, w.actions));
    const double window = norm(kx_math::compute_window_qfq_factor(w.bars, w.actions));
    switch (w.adjustment) {
    case AdjustmentMode::None:
        return std::nullopt;
    case AdjustmentMode::Qfq:
        return total;
    case AdjustmentMode::Hfq:
        // Divides out the part that falls within the window: a total of 0.5 and a window factor of
        // 0.8 give 0.625.
        return total / window;
    }
    return std::nullopt;
}

bool references_drawing(const std::unordered_set<kx_rules::ValueRef>& refs, const std::string& id) {
    return std::any_of(refs.begin(), refs.end(), [&](const kx_rules::ValueRef& r) {
        return r.kind() == kx_rules::ValueRef::Kind::Drawing && r.drawing_id() == id;
    });
}

// Whether a referenced drawing has an anchor before the window's first bar.
bool reaches_back(const MarketWindow& w, const std::vector<kx_model::DrawingObject>& drawings,
                  const std::unordered_set<kx_rules::ValueRef>& refs) {
    // Each of these cases means there is nothing to reach back for, and front() needs at least one
    // bar.
    if (w.bars.empty() || drawings.empty() || refs.empty())
        return false;
    const std::int64_t first = w.bars.front().time;
    for (const auto& d : drawings) {
        if (!references_drawing(refs, d.id))
            continue;
        if (std::any_of(d.anchors.begin(), d.anchors.end(),
                        [&](const kx_model::LogicalAnchor& a) { return a.utc_ms < first; }))
            return true;
    }
    return false;
}

} // namespace

// Builds the series the plans are evaluated on. Window, plans and drawings are taken by reference
// and used after suspensions, so the caller must keep them alive and unchanged until the task has
// finished.
rt::Task<SeriesResult> build_series(const MarketWindow& window,
                                    const std::vector<kx_storage::PlanRecord>& plans,
                                    const std::vector<kx_model::DrawingObject>& drawings,
                                    std::size_t bar_count, std::shared_ptr<PlanMonitor> monitor) {
    // A set, so a value that several plans refer to is requested once.
    std::unordered_set<kx_rules::ValueRef> refs;
    for (const auto& r : plans)
        for (auto& v : r.plan.references())
            refs.insert(std::move(v));
    const auto market = window.symbol.market();
    // The whole window is adjusted before the cut to bar_count, so the cut has no influence on the
    // adjustment.
    std::vector<Bar> history =
        window.reference
            ? window.reference->adjusted(window.bars, window.timeframe, market, window.adjustment)
            : kx_math::apply_adjustment(window.bars, window.actions, window.adjustment);
    const std::optional<double> factor = drawing_factor(window);

    std::vector<std::int64_t> older;
    // Older history is read only when a referenced drawing starts before the window. Just the bar
    // times are kept from it.
    if (reaches_back(window, drawings, refs)) {
        auto load = [store = monitor->store(), cache_id = window.cache_id, symbol = window.symbol,
                     tf = window.timeframe, before = window.bars.front().time]() {
            return plan_monitor::store_text(store->load_history_before(cache_id, symbol, tf, before, 50'000));
        };
        auto job = plan_monitor::on_pool(std::move(load));
        auto loaded = co_await std::move(job);
        if (!loaded)
            co_return tl::unexpected(std::move(loaded.error()));
        older.reserve(loaded->size());
        for (const auto& b : *loaded)
            older.push_back(b.time);
    }

    // Keeps the oldest bar_count bars: 480 out of 500 drops the newest 20. The count refers to
    // bars of the window, so the cut must come before the session filter, which would shift the
    // positions.
    history.resize(std::min(bar_count, history.size()));
    if (window.session)
        std::erase_if(history, [&](const Bar& b) { return !window.in_session(b.time); });

    std::optional<kx_math::VwapSeed> seed;
    const bool reads_vwap_day = std::any_of(refs.begin(), refs.end(), [](const kx_rules::ValueRef& r) {
        return r.kind() == kx_rules::ValueRef::Kind::Indicator && r.spec_hash() == "vwap_day";
    });
    // The seed is computed from the first bar of the filtered history, so it needs at least one
    // bar and must wait until the filter has run.
    if (reads_vwap_day && !history.empty()) {
        const Bar first = history.front();
        const auto raw_it = by_time(window.bars, first.time);
        // The history is already adjusted, so the raw counterpart is looked up by time; if there
        // is none, the adjusted bar serves as both.
        const Bar raw = raw_it != window.bars.end() && raw_it->time == first.time ? *raw_it : first;
        kx_datahub::history::SeedBarFilter filter;
        // Seed pages get the same session filter as the history, otherwise bars outside the
        // session would enter the seed. The filter holds copies of what it needs and does not
        // refer to the window.
        if (window.session)
            filter = [hub = window.hub, symbol = window.symbol, tf = window.timeframe,
                      session = window.session](std::vector<Bar>& page) {
                std::erase_if(
                    page, [&](const Bar& b) { return !hub->includes_session(symbol, tf, b.time, session); });
            };
        auto seeding =
            kx_datahub::history::vwap_seed(window.hub->history_service(), window.symbol, window.timeframe,
                                           first, raw, window.adjustment, std::move(filter));
        seed = co_await std::move(seeding);
    }
    auto series = kx_rules::MarketSeries::with_vwap_seed(refs, drawings, window.timeframe, factor, history,
                                                         older, market, seed);
    if (!series)
        co_return tl::unexpected(std::move(series.error()));
    co_return std::move(*series);
}

namespace plan_monitor {

// Rebuilds the arming times for the current plans. With 7 armed at 1000 and plans 7 and 9 at time
// 5000, 7 keeps 1000 and 9 gets its evaluated bar, or 5000 if it has none.
void sync_arming_times(std::unordered_map<std::int64_t, std::int64_t>& arming,
                       const std::vector<kx_storage::PlanRecord>& plans, std::int64_t now_ms) {
    // Starting from an empty map drops the revisions that are no longer listed.
    auto old = std::exchange(arming, {});
    for (const auto& r : plans) {
        const auto it = old.find(r.revision);
        arming[r.revision] = it != old.end() ? it->second : r.evaluated_bar.value_or(now_ms);
    }
}

} // namespace plan_monitor
} // namespace nuvor_desktop
