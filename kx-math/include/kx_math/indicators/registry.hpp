#pragma once

// Building indicators from specs, resolving value references to an indicator output,
// and the per-indicator event bookkeeping of a chart or plan series.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kx_math/indicators/metadata.hpp"
#include "kx_math/indicators/relative_strength.hpp"
#include "kx_math/indicators/spec.hpp"
#include "kx_math/indicators/streaming.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/value_ref.hpp"

namespace kx_math {

// A custom spec that carries no compiled formula (one that only names the instance) has
// nothing to compute: no outputs, every point carries only the bar time. A spec with its
// compiled formula runs as a formula indicator.
class EmptyCustomIndicator final : public StreamingIndicator {
public:
    explicit EmptyCustomIndicator(IndicatorSpec spec) : spec_(std::move(spec)) {}
    std::unique_ptr<StreamingIndicator> checkpoint() const override {
        return std::make_unique<EmptyCustomIndicator>(spec_);
    }
    const IndicatorSpec& spec() const override { return spec_; }
    std::span<const std::string_view> output_keys() const override { return {}; }
    void reset() override {}
    IndicatorPoint update_live(const kx_model::Bar& bar) const override {
        return IndicatorPoint(bar.time, 0);
    }
    IndicatorPoint commit_bar(const kx_model::Bar& bar) override { return IndicatorPoint(bar.time, 0); }

private:
    IndicatorSpec spec_;
};

// One indicator output a value reference names.
struct ResolvedIndicator {
    std::unique_ptr<StreamingIndicator> indicator;
    std::size_t output_index = 0;
    std::string output_key;
};

// Stateless factory of indicators. Out-of-range parameters are normalised, never refused;
// every spec yields an indicator.
class IndicatorRegistry {
public:
    // Market CRYPTO, no seed: days end at UTC midnight.
    static IndicatorResult<std::unique_ptr<StreamingIndicator>> create(const IndicatorSpec& spec);
    static IndicatorResult<std::unique_ptr<StreamingIndicator>>
    with_vwap_seed(const IndicatorSpec& spec, kx_model::Market market, std::optional<VwapSeed> seed);
    // The seed is only read by VWAP, the benchmark only by RS (which gets an empty series
    // without one); the other kinds drop them.
    static IndicatorResult<std::unique_ptr<StreamingIndicator>>
    with_context(const IndicatorSpec& spec, kx_model::Market market, std::optional<VwapSeed> seed,
                 std::optional<BenchmarkSeries> benchmark = std::nullopt);
    // The 19 built-in indicators as the interface offers them, in catalog order; a new list
    // on every call.
    static std::vector<IndicatorMetadata> catalog();
    // Builds the indicator an indicator reference names and finds its output.
    static IndicatorResult<ResolvedIndicator> resolve_for_market(const kx_model::ValueRef& ref,
                                                                 kx_model::Market market);
};

// One indicator with the bookkeeping that turns closed and forming bar events into
// exactly one commit per bar, in time order.
class StreamingIndicatorSession {
public:
    explicit StreamingIndicatorSession(std::unique_ptr<StreamingIndicator> indicator)
        : indicator_(std::move(indicator)) {}

    // One point per bar. With `last_bar_closed` false the newest bar stays pending and
    // its point is a live evaluation.
    std::vector<IndicatorPoint> init_from_bars(std::span<const kx_model::Bar> bars, bool last_bar_closed);
    // The same as init_from_bars, as one column per output of one value per bar (the
    // columns of a KXI1 snapshot); the session ends in the same state.
    std::vector<std::vector<double>> init_columns_from_bars(std::span<const kx_model::Bar> bars,
                                                            bool last_bar_closed);
    // Absent when the event is late and ignored.
    std::optional<IndicatorPoint> on_bar_closed(const kx_model::Bar& bar);
    std::optional<IndicatorPoint> on_bar_updated(const kx_model::Bar& bar);

    // A copy with the same spec and context but no accumulated state.
    std::unique_ptr<StreamingIndicator> checkpoint_fresh() const;

    std::size_t output_count() const { return indicator_->output_count(); }
    std::string_view output_key_at(std::size_t index) const { return indicator_->output_key_at(index); }
    const IndicatorSpec& spec() const { return indicator_->spec(); }
    std::string spec_hash() const { return indicator_->spec_hash(); }

    std::optional<std::int64_t> last_committed_time() const { return last_committed_; }
    const std::optional<kx_model::Bar>& pending_bar() const { return pending_; }

private:
    // Commits the pending bar when it is older than `time`; drops it when it has the same
    // time. Returns false when the event at `time` is older than the pending bar.
    bool settle_pending(std::int64_t time);
    // Steps 1 to 3 of a rebuild: reset; with the flag false the newest bar is taken off
    // `bars` and kept as the pending bar. Returns the bars to commit.
    std::span<const kx_model::Bar> begin_init(std::span<const kx_model::Bar> bars, bool last_bar_closed);

    std::optional<std::int64_t> last_committed_;
    std::optional<kx_model::Bar> pending_;
    std::unique_ptr<StreamingIndicator> indicator_;
};

} // namespace kx_math
