/*
 * Builds indicator objects from specs, finds the output a value reference names, and runs one
 * indicator over a stream of bars. The creating functions all lead to one dispatch on the spec's
 * type. A session separates committed bars from one pending bar that may still change: the pending
 * bar is shown through a live update, and is committed only when a bar with a later time arrives.
 * Bars are therefore expected in time order, and one at or before the last committed time is
 * refused.
 */
#include "kx_math/indicators/registry.hpp"

#include <type_traits>

#include "kx_math/formula/runtime.hpp"
#include "kx_math/indicators/builtins.hpp"
#include "kx_math/indicators/oscillators.hpp"
#include "kx_math/indicators/relative_strength.hpp"
#include "kx_math/indicators/structure.hpp"

namespace kx_math {

// The market given here matters only to the VWAP and session high/low indicators, the two that
// receive it. Callers for which it matters should use one of the functions that take a market.
IndicatorResult<std::unique_ptr<StreamingIndicator>> IndicatorRegistry::create(const IndicatorSpec& spec) {
    return with_context(spec, kx_model::Market::Crypto, std::nullopt);
}

IndicatorResult<std::unique_ptr<StreamingIndicator>>
IndicatorRegistry::with_vwap_seed(const IndicatorSpec& spec, kx_model::Market market,
                                  std::optional<VwapSeed> seed) {
    return with_context(spec, market, seed);
}

IndicatorResult<std::unique_ptr<StreamingIndicator>>
IndicatorRegistry::with_context(const IndicatorSpec& spec, kx_model::Market market,
                                std::optional<VwapSeed> seed, std::optional<BenchmarkSeries> benchmark) {
    using Out = IndicatorResult<std::unique_ptr<StreamingIndicator>>;
    // The branches are chosen at compile time for each spec type, so each one can use the fields
    // and constructor of its own kind only.
    return std::visit(
        [&](const auto& s) -> Out {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, spec::Sma>) {
                return std::make_unique<SmaIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Ema>) {
                return std::make_unique<EmaIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Wma>) {
                return std::make_unique<WmaIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Boll>) {
                return std::make_unique<BollIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Vwap>) {
                // VWAP is built from the market and the seed instead of its spec; the seed reaches
                // no other kind.
                return std::make_unique<VwapIndicator>(market, seed);
            } else if constexpr (std::is_same_v<T, spec::Vol>) {
                return std::make_unique<VolIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Obv>) {
                return std::make_unique<ObvIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Macd>) {
                return std::make_unique<MacdIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Rsi>) {
                return std::make_unique<RsiIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Kdj>) {
                return std::make_unique<KdjIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Adx>) {
                return std::make_unique<AdxIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Atr>) {
                return std::make_unique<AtrIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Supertrend>) {
                return std::make_unique<SupertrendIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::EmaRibbon>) {
                return std::make_unique<EmaRibbonIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::SessionHl>) {
                return std::make_unique<SessionHlIndicator>(market);
            } else if constexpr (std::is_same_v<T, spec::Donchian>) {
                return std::make_unique<DonchianIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Rs>) {
                // Without a benchmark the indicator gets an empty series, so it is still created
                // and the call does not fail. The benchmark is this function's own copy and the
                // visitor runs once, so moving from it is fine.
                return std::make_unique<RsIndicator>(s, benchmark ? std::move(*benchmark)
                                                                  : BenchmarkSeries::empty());
            } else if constexpr (std::is_same_v<T, spec::Fvg>) {
                return std::make_unique<FvgIndicator>(s);
            } else if constexpr (std::is_same_v<T, spec::Smc>) {
                return std::make_unique<SmcIndicator>(s);
            } else {
                // A new spec type without a branch above ends up here and stops the build, instead
                // of being treated as a custom formula.
                static_assert(std::is_same_v<T, spec::Custom>);
                // A custom spec that carries no compiled formula gives a placeholder indicator,
                // not an error. Both custom kinds take the whole spec rather than this alternative
                // alone.
                if (s.compiled) {
                    return std::make_unique<formula::FormulaStreamingIndicator>(spec, s.compiled);
                }
                return std::make_unique<EmptyCustomIndicator>(spec);
            }
        },
        spec.variant());
}

// Builds a new indicator on each call and hands its ownership to the caller. Errors from parsing
// the hash or from creation are passed on unchanged.
IndicatorResult<ResolvedIndicator> IndicatorRegistry::resolve_for_market(const kx_model::ValueRef& ref,
                                                                         kx_model::Market market) {
    if (!ref.is_indicator()) {
        return tl::make_unexpected(IndicatorError::not_indicator_reference(ref.to_string()));
    }
    auto spec = IndicatorSpec::from_spec_hash(ref.spec_hash());
    if (!spec) {
        return tl::make_unexpected(std::move(spec.error()));
    }
    auto indicator = with_context(*spec, market, std::nullopt);
    if (!indicator) {
        return tl::make_unexpected(std::move(indicator.error()));
    }
    const auto keys = (*indicator)->output_keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The index is the position in the key list: asking for "ma" among "volume" and "ma" gives
        // 1. Moving the pointer into the result leaves the indicator itself in place, so the key
        // can still be copied after it.
        if (keys[i] == ref.output_key()) {
            return ResolvedIndicator{std::move(*indicator), i, std::string(keys[i])};
        }
    }
    return tl::make_unexpected(IndicatorError::unknown_output_key(ref.spec_hash(), ref.output_key()));
}

// Clears the session and splits the bars into committed ones, which are returned as a view of the
// caller's memory, and an open last one. Five bars with the last one open give four to commit, the
// fifth as pending, and the fourth's time as the last committed.
std::span<const kx_model::Bar> StreamingIndicatorSession::begin_init(std::span<const kx_model::Bar> bars,
                                                                     bool last_bar_closed) {
    indicator_->reset();
    last_committed_.reset();
    pending_.reset();
    if (bars.empty()) {
        return bars;
    }
    if (!last_bar_closed) {
        pending_ = bars.back();
        bars = bars.first(bars.size() - 1);
    }
    // A single open bar leaves nothing committed, so the last committed time stays empty and any
    // later bar passes that check.
    if (!bars.empty()) {
        last_committed_ = bars.back().time;
    }
    return bars;
}

std::vector<IndicatorPoint> StreamingIndicatorSession::init_from_bars(std::span<const kx_model::Bar> bars,
                                                                      bool last_bar_closed) {
    const auto committed = begin_init(bars, last_bar_closed);
    if (committed.empty() && !pending_) {
        return {};
    }
    // init resets again, which changes nothing after begin_init's reset.
    std::vector<IndicatorPoint> points = indicator_->init(committed);
    if (pending_) {
        points.reserve(bars.size());
        // The open bar's point comes last, because its live value builds on the state left by the
        // committed bars.
        points.push_back(indicator_->update_live(*pending_));
    }
    return points;
}

std::vector<std::vector<double>>
StreamingIndicatorSession::init_columns_from_bars(std::span<const kx_model::Bar> bars, bool last_bar_closed) {
    const auto committed = begin_init(bars, last_bar_closed);
    const std::size_t outputs = indicator_->output_count();
    std::vector<std::vector<double>> columns(outputs);
    std::vector<std::span<double>> views;
    views.reserve(outputs);
    for (auto& column : columns) {
        // Each column is sized before its view is taken, as a later resize could move the storage.
        // It has a row for every bar given, so with an open bar it is one row longer than the
        // committed span.
        column.resize(bars.size());
        views.emplace_back(column);
    }
    indicator_->init_columns(committed, views);
    if (pending_) {
        const IndicatorPoint live = indicator_->update_live(*pending_);
        // The last row belongs to the open bar and is filled from the live point. A pending bar
        // implies at least one input bar, so the columns are not empty here.
        for (std::size_t k = 0; k < outputs; ++k) {
            columns[k].back() = live.values[k];
        }
    }
    return columns;
}

// Makes room for a bar at the given time. With a pending bar at 100, a time of 160 commits it as
// last seen, a time of 100 drops it because the caller's bar replaces it, and a time of 40 returns
// false and changes nothing.
bool StreamingIndicatorSession::settle_pending(std::int64_t time) {
    if (!pending_) {
        return true;
    }
    if (time < pending_->time) {
        return false;
    }
    if (pending_->time < time) {
        indicator_->commit_bar(*pending_);
        last_committed_ = pending_->time;
    }
    pending_.reset();
    return true;
}

// Repeated or late bars give no point and leave the indicator as it was. A bar that closes the
// pending one is committed with its own final values, not those of the last update.
std::optional<IndicatorPoint> StreamingIndicatorSession::on_bar_closed(const kx_model::Bar& bar) {
    if (last_committed_ && bar.time <= *last_committed_) {
        return std::nullopt;
    }
    if (!settle_pending(bar.time)) {
        return std::nullopt;
    }
    IndicatorPoint point = indicator_->commit_bar(bar);
    last_committed_ = bar.time;
    return point;
}

std::optional<IndicatorPoint> StreamingIndicatorSession::on_bar_updated(const kx_model::Bar& bar) {
    if (last_committed_ && bar.time <= *last_committed_) {
        return std::nullopt;
    }
    if (!settle_pending(bar.time)) {
        return std::nullopt;
    }
    // The bar is kept so that it can be committed if the next one arrives without a closing call.
    // The last committed time does not move, so further updates with the same time are accepted.
    pending_ = bar;
    return indicator_->update_live(bar);
}

// Gives an independent indicator with the same settings and no bars taken in; the reset acts on
// the copy, and the session goes on undisturbed.
std::unique_ptr<StreamingIndicator> StreamingIndicatorSession::checkpoint_fresh() const {
    auto copy = indicator_->checkpoint();
    copy->reset();
    return copy;
}

} // namespace kx_math
