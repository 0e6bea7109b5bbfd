#pragma once

// The streaming runtime of compiled formulas: the ops evaluated in slot order, bar by bar,
// behind the same interface as the built-in indicators.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kx_math/formula/ir.hpp"
#include "kx_math/formula/op_state.hpp"
#include "kx_math/indicators/streaming.hpp"

namespace kx_math::formula {

// The value of one op for a bar: reads the op, its own state and the values of earlier
// slots; writes nothing. `update_live` and `commit_bar` both evaluate through it.
double eval_op_immutable(const IrOp& op, const OpState& state, const double* values, const kx_model::Bar& bar,
                         std::uint64_t bar_index);

class FormulaStreamingIndicator final : public StreamingIndicator {
public:
    FormulaStreamingIndicator(IndicatorSpec spec, std::shared_ptr<const CompiledFormula> compiled);

    std::unique_ptr<StreamingIndicator> checkpoint() const override;
    const IndicatorSpec& spec() const override { return spec_; }
    // Formula outputs are named only through output_count and output_key_at.
    std::span<const std::string_view> output_keys() const override { return {}; }
    std::size_t output_count() const override { return keys_.size(); }
    std::string_view output_key_at(std::size_t index) const override { return keys_[index]; }
    void reset() override;
    IndicatorPoint update_live(const kx_model::Bar& bar) const override;
    IndicatorPoint commit_bar(const kx_model::Bar& bar) override;
    // init as columns: the same evaluation as commit_bar, without building a point per bar.
    void init_columns(std::span<const kx_model::Bar> bars,
                      std::span<const std::span<double>> columns) override;

    const CompiledFormula& compiled() const { return *compiled_; }
    std::uint64_t bar_count() const { return bar_counter_; }

private:
    IndicatorPoint point(std::int64_t time, const double* values) const;
    // Evaluates and advances every op for one bar into values_.
    void step(const kx_model::Bar& bar);

    std::vector<std::string> keys_;
    std::vector<OpState> states_;
    std::vector<double> values_;  // constants hold their value from construction on
    std::vector<Slot> evaluated_; // the slots of every op but the constants, in order
    IndicatorSpec spec_;
    std::shared_ptr<const CompiledFormula> compiled_;
    std::uint64_t bar_counter_ = 0;
};

} // namespace kx_math::formula
