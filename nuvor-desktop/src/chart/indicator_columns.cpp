/*
 * Computes the indicator columns a chart asks for and installs them in its session, without
 * holding the session's lock during the computation. The specs from read_indicator_specs and the
 * copy from take_indicator_snapshot go into compute_indicator_columns, which computes over the
 * copied bars, takes the lock again, replays the bars that came in since and puts the result into
 * the session. Three session numbers decide whether the work still counts: a changed load_id or
 * indicator_revision ends the request, a changed history_revision makes it start again.
 * Relative-strength indicators also share tail cells that hold the newest benchmark price.
 */
#include "nuvor_desktop/chart/indicator_columns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "kx_math/indicators/snapshot.hpp"
#include "nuvor_desktop/custom_indicators.hpp"

namespace nuvor_desktop::chart {

using kx_model::Bar;

namespace {

// Stands in a column for a bar at which an indicator gives no point, so that the column still
// grows by one value per bar.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// The indicators of one computation with their columns, output by output in spec order, and
// the benchmark tail cells their relative-strength indicators read.
struct ComputedColumns {
    std::vector<ChartIndicator> indicators;
    // Flat across the indicators: after a first indicator with two outputs, the column of the
    // second is at index 2. replay counts through them in the same order.
    std::vector<kx_math::IndicatorSeriesColumn> columns;
    BenchmarkTails tails;
};

// A fresh copy of the custom IndicatorSpec's engine; without one, the registry's indicator for it.
kx_math::IndicatorResult<std::unique_ptr<kx_math::StreamingIndicator>>
fresh_custom_engine(const kx_math::IndicatorSpec& spec, const CustomEngines& engines) {
    std::unique_ptr<kx_math::StreamingIndicator> engine;
    if (const auto it = engines.find(spec.spec_hash()); it != engines.end()) {
        // The map's own engine is left for later passes, as one request may be computed several
        // times.
        engine = it->second->checkpoint();
    } else {
        auto created = kx_math::IndicatorRegistry::create(spec);
        if (!created)
            return tl::make_unexpected(std::move(created.error()));
        engine = std::move(*created);
    }
    // The copy may carry state from its source, so it is emptied before it sees the first bar.
    engine->reset();
    return engine;
}

// Every indicator over the whole of `bars`, the newest bar still forming.
kx_math::IndicatorResult<ComputedColumns> compute_over(const RequestedIndicators& requested,
                                                       const IndicatorSnapshot& snapshot,
                                                       const std::optional<kx_math::VwapSeed>& seed,
                                                       std::span<const Bar> bars) {
    ComputedColumns out;
    out.indicators.reserve(requested.specs.size());
    for (const auto& spec : requested.specs) {
        // Tail cells gather in out.tails over the whole loop, so two relative-strength specs with
        // the same benchmark and source read one cell.
        auto built = spec.kind().tag == kx_math::IndicatorKindTag::Custom
                         ? fresh_custom_engine(spec, requested.custom_engines)
                         : build_indicator_for_session(spec, snapshot.market(), seed, snapshot.symbol, bars,
                                                       snapshot.benchmarks, out.tails);
        if (!built)
            return tl::make_unexpected(std::move(built.error()));
        ChartIndicator& indicator = out.indicators.emplace_back(std::move(*built));
        // The column form of init_from_bars: the same values bit for bit, the same end state.
        auto values = indicator.session().init_columns_from_bars(bars, false);
        for (std::size_t k = 0; k < indicator.output_count(); ++k)
            out.columns.push_back({*indicator.name(k), std::move(values[k])});
    }
    return out;
}

// Where the session's bars continue the snapshot: the index of the snapshot's newest bar among
// them (0 for an empty snapshot). None when the history was rewritten since, or the session's
// bars do not start with as many bars before that time as the snapshot held.
std::optional<std::size_t> continuation(const ChartSession& session, const IndicatorSnapshot& snapshot) {
    if (session.history_revision != snapshot.history_revision)
        return std::nullopt;
    // The computation saw no bars, so replay has to feed the session's bars from the first on.
    if (snapshot.bars.empty())
        return std::size_t{0};
    const std::int64_t last = snapshot.bars.back().time;
    // The search needs bars in ascending time, the order upsert_sorted_bar keeps.
    const auto it = std::lower_bound(session.bars.begin(), session.bars.end(), last,
                                     [](const Bar& b, std::int64_t t) { return b.time < t; });
    const auto before = static_cast<std::size_t>(it - session.bars.begin());
    // With 100 bars in the snapshot, its newest must now be at index 99, so that before + 1 is
    // 100. One bar more or fewer ahead of it means the computed state belongs to another history.
    if (before + 1 != snapshot.bars.size() || it == session.bars.end() || it->time != last)
        return std::nullopt;
    return before;
}

// Feeds the session's bars from `from` on into the computed indicators and their columns:
// every bar but the newest is committed; the newest is committed only when the session records
// it as closed. The snapshot's newest bar overwrites its column values; later bars append.
void replay(const ChartSession& session, std::size_t from, std::optional<std::int64_t> snapshot_last,
            ComputedColumns& computed) {
    const std::size_t n = session.bars.size();
    // Starts at the snapshot's newest bar itself: it was computed as still forming, so it can be
    // fed again with the values it has now.
    for (std::size_t i = from; i < n; ++i) {
        const Bar& bar = session.bars[i];
        // Relative strength against the chart's own symbol follows the replayed bars.
        if (session.symbol) {
            // The cell has to hold this bar's price before the indicators below are fed, because
            // they read it.
            for (const auto& [key, cell] : computed.tails) {
                const double price = kx_math::source_price(key.source, bar);
                if (key.symbol == *session.symbol && std::isfinite(price) && price > 0.0) {
                    std::lock_guard lock(cell->mu);
                    cell->value = std::pair{bar.time, price};
                }
            }
        }
        // With from = 3 and n = 5, bar 3 is committed because bar 4 follows it; bar 4 is committed
        // only if last_closed_time equals its time. An unset last_closed_time equals no time.
        const bool commit = i + 1 < n || session.last_closed_time == bar.time;
        // False throughout for an empty snapshot, whose newest time is unset, so then the values
        // append.
        const bool overwrite = snapshot_last == bar.time;
        // Runs on across the indicators and advances even for one without a point, which keeps
        // later outputs on their own columns.
        std::size_t column = 0;
        for (auto& indicator : computed.indicators) {
            const auto point =
                commit ? indicator.session().on_bar_closed(bar) : indicator.session().on_bar_updated(bar);
            for (std::size_t k = 0; k < indicator.output_count(); ++k, ++column) {
                const double value = point ? point->values[k] : kNoValue;
                auto& values = computed.columns[column].values;
                if (overwrite && !values.empty())
                    values.back() = value;
                else
                    values.push_back(value);
            }
        }
    }
}

} // namespace

// Relative strength needs a benchmark series; other kinds get by with the market and the VWAP
// seed. The tail cell is shared between the indicator and the tails map, so a price written later
// through the map reaches the indicator without building it again.
kx_math::IndicatorResult<std::unique_ptr<kx_math::StreamingIndicator>> build_indicator_for_session(
    const kx_math::IndicatorSpec& spec, kx_model::Market market, const std::optional<kx_math::VwapSeed>& seed,
    const std::optional<kx_model::SymbolId>& chart_symbol, std::span<const Bar> chart_bars,
    const BenchmarkMap& benchmarks, BenchmarkTails& tails) {
    const auto* rs = std::get_if<kx_math::spec::Rs>(&spec.variant());
    if (!rs)
        return kx_math::IndicatorRegistry::with_vwap_seed(spec, market, seed);
    // operator[] puts in an empty pointer for a new key; a key seen before gives back the cell
    // already in use.
    std::shared_ptr<BenchmarkTail>& cell = tails[BenchmarkTailKey{rs->benchmark, rs->source}];
    if (!cell)
        cell = std::make_shared<BenchmarkTail>();
    std::span<const Bar> bars;
    // A chart compared with its own symbol uses the bars being computed and needs no entry in the
    // benchmark map.
    if (chart_symbol && *chart_symbol == rs->benchmark) {
        bars = chart_bars;
    } else if (const auto it = benchmarks.find(rs->benchmark); it != benchmarks.end()) {
        bars = it->second.bars;
    }
    // A benchmark without bars is no error: the indicator starts from an empty series and has just
    // the tail cell to read.
    auto series = bars.empty() ? kx_math::BenchmarkSeries::empty()
                               : kx_math::BenchmarkSeries::from_bars(bars, rs->source);
    return kx_math::IndicatorRegistry::with_context(
        spec, market, seed, kx_math::BenchmarkSeries::with_live_tail(std::move(series), cell));
}

// Turns requests into specs in the order asked, keeping the first of those with the same hash;
// custom and built-in specs share one set of hashes. The first request that fails ends the call
// with its message.
tl::expected<RequestedIndicators, std::string>
read_indicator_specs(std::span<const kx_math::IndicatorSpecRequest> requests,
                     kx_storage::CustomIndicatorStore* store) {
    RequestedIndicators out;
    std::unordered_set<std::string> seen;
    for (const auto& request : requests) {
        if (request.kind.tag == kx_math::IndicatorKindTag::Custom) {
            // Without a store, custom requests are dropped without an error and the others still
            // go through.
            if (!store)
                continue;
            auto resolved = custom_indicators::resolve_custom_spec_and_engine(*store, request.kind.custom_id,
                                                                              request.params);
            if (!resolved)
                return tl::make_unexpected(std::move(resolved.error()));
            if (!*resolved)
                continue; // no formula of that id
            std::string hash = (*resolved)->spec.spec_hash();
            // insert gets a copy, since the hash itself is moved into the engine map next.
            // fresh_custom_engine later looks the engine up by this same hash.
            if (!seen.insert(hash).second)
                continue;
            out.custom_engines.emplace(std::move(hash), std::move((*resolved)->engine));
            out.specs.push_back(std::move((*resolved)->spec));
            continue;
        }
        auto spec = kx_math::IndicatorSpec::from_request(request);
        if (!spec)
            return tl::make_unexpected(spec.error().message());
        if (seen.insert(spec->spec_hash()).second)
            out.specs.push_back(std::move(*spec));
    }
    return out;
}

// Tries a built-in request by making its spec and then its indicator, and keeps only failures of
// kind UnsupportedKind; other errors are passed over here. A kind is listed once, with the message
// of its first such failure.
std::vector<RefusedKind> refused_indicator_kinds(std::span<const kx_math::IndicatorSpecRequest> requests) {
    std::vector<RefusedKind> refused;
    for (const auto& request : requests) {
        if (request.kind.tag == kx_math::IndicatorKindTag::Custom)
            continue;
        std::optional<kx_math::IndicatorError> error;
        if (auto spec = kx_math::IndicatorSpec::from_request(request); !spec) {
            error = std::move(spec.error());
        } else if (auto built = kx_math::IndicatorRegistry::create(*spec); !built) {
            error = std::move(built.error());
        }
        if (!error || error->kind() != kx_math::IndicatorError::Kind::UnsupportedKind)
            continue;
        std::string kind = request.kind.as_wire_string();
        if (std::none_of(refused.begin(), refused.end(),
                         [&](const RefusedKind& r) { return r.kind == kind; }))
            refused.push_back({std::move(kind), error->message()});
    }
    return refused;
}

// A chart without a symbol counts as Crypto.
kx_model::Market IndicatorSnapshot::market() const noexcept {
    return symbol ? symbol->market() : kx_model::Market::Crypto;
}

// Copies what the computation needs while the session is locked, and marks this request as the
// newest.
tl::expected<IndicatorSnapshot, std::string> take_indicator_snapshot(const ChartSessions& sessions,
                                                                     std::string_view key) {
    auto handle = sessions.pane_handle(key);
    if (!handle)
        return tl::make_unexpected(std::move(handle.error()));
    IndicatorSnapshot snapshot;
    std::lock_guard lock((*handle)->mu);
    ChartSession& session = (*handle)->session;
    // Changed before the copy, so the snapshot carries the new number. A request still computing
    // under the previous number sees the difference in compute_indicator_columns and gives up
    // instead of overwriting a newer one.
    session.indicator_revision = next_indicator_revision(session.indicator_revision);
    snapshot.bars = session.bars;
    snapshot.load_id = session.load_id;
    snapshot.history_revision = session.history_revision;
    snapshot.indicator_revision = session.indicator_revision;
    snapshot.symbol = session.symbol;
    snapshot.timeframe = session.timeframe;
    snapshot.adjustment = session.adjustment;
    snapshot.benchmarks = session.benchmarks;
    return snapshot;
}

// Repeats compute, lock and compare until the session's bars continue the snapshot, at most
// kMaxIndicatorPasses times. The snapshot comes by value because a restart overwrites its bars and
// the installation moves its benchmarks out.
tl::expected<std::vector<std::uint8_t>, std::string>
compute_indicator_columns(const ChartSessions& sessions, std::string_view key,
                          const RequestedIndicators& requested, IndicatorSnapshot snapshot,
                          std::optional<kx_math::VwapSeed> seed, const IndicatorComputeHooks& hooks) {
    for (unsigned pass = 1;; ++pass) {
        // Runs without the session's lock, so market events can reach the session meanwhile;
        // replay makes up for them.
        auto computed = compute_over(requested, snapshot, seed, snapshot.bars);
        if (!computed)
            return tl::make_unexpected(computed.error().message());
        if (hooks.computed)
            hooks.computed(pass);

        // Looked up anew on each pass, because the pane may have gone while nothing was locked.
        auto handle = sessions.pane_handle(key);
        if (!handle)
            return tl::make_unexpected(std::move(handle.error()));
        std::unique_lock lock((*handle)->mu);
        ChartSession& session = (*handle)->session;
        // Suppose this request holds number 7 and a later snapshot moved the session to 8: the
        // numbers differ, so the request ends here with nothing installed.
        if (session.load_id != snapshot.load_id || session.indicator_revision != snapshot.indicator_revision)
            return tl::make_unexpected(std::string(kIndicatorsSuperseded));
        const auto from = continuation(session, snapshot);
        if (!from) {
            // Rewritten meanwhile: start over from the present bars. The seed stays the one
            // this request began with.
            if (pass == kMaxIndicatorPasses)
                return tl::make_unexpected(std::string(kIndicatorsRestartedTooOften));
            // Only the bars and their revision are refreshed. indicator_revision stays as it was
            // taken, so a newer request still overtakes this one on the next pass.
            snapshot.bars = session.bars;
            snapshot.history_revision = session.history_revision;
            continue;
        }
        const std::optional<std::int64_t> snapshot_last =
            snapshot.bars.empty() ? std::nullopt : std::optional<std::int64_t>(snapshot.bars.back().time);
        // Catching up and installing happen under one lock, so no event can fall between the
        // replayed bars and the new indicators.
        replay(session, *from, snapshot_last, *computed);

        session.vwap_seed = seed;
        // The request's copy of the map, with what it loaded, becomes the session's: entries of
        // benchmarks no longer named stay, their tail cells do not.
        session.benchmarks = std::move(snapshot.benchmarks);
        // apply_market_event writes live prices into these cells, which the installed indicators
        // share.
        session.benchmark_tails = std::move(computed->tails);
        // What they replace is freed after the lock is released.
        auto replaced_columns = std::exchange(session.indicator_columns, computed->columns);
        auto replaced_indicators = std::exchange(session.indicators, std::move(computed->indicators));
        session.indicator_revision = next_indicator_revision(session.indicator_revision);
        // Read before the unlock: afterwards the session may gain a bar that the columns encoded
        // below do not have.
        const std::size_t bar_count = session.bars.size();
        const std::uint32_t tag = session.market_revision;
        lock.unlock();

        // Works on this request's own columns, which is why the session was given a copy of them
        // while the indicators were moved.
        auto bytes = kx_math::encode_indicator_snapshot(bar_count, computed->columns, tag);
        if (!bytes)
            return tl::make_unexpected(bytes.error().message());
        return std::move(*bytes);
    }
}

} // namespace nuvor_desktop::chart
