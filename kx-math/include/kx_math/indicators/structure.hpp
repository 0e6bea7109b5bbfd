#pragma once

// Built-in indicators of price structure: open fair-value gaps and confirmed swing points.
//
// Each evaluates a bar in one const function that both `update_live` and `commit_bar` use;
// the commit then applies what the evaluation found, so the two cannot disagree.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kx_math/indicators/spec.hpp"
#include "kx_math/indicators/streaming.hpp"

namespace kx_math {

// One open gap; bottom < top, mid is the midline.
struct ActiveFvgZone {
    double bottom = 0.0;
    double top = 0.0;
    double mid = 0.0;
    friend bool operator==(const ActiveFvgZone&, const ActiveFvgZone&) = default;
};

// The most zones of one direction an FVG indicator keeps; the oldest go first.
inline constexpr std::size_t kMaxFvgZones = 256;

// A shared base of the two: its indicator spec, the two output keys "bull" and "bear", and the
// init loops over a final `evaluate`/`commit` pair of D.
template <class D>
class StructureIndicator : public StreamingIndicator {
public:
    const IndicatorSpec& spec() const final { return spec_; }
    std::span<const std::string_view> output_keys() const final;
    std::unique_ptr<StreamingIndicator> checkpoint() const final;
    IndicatorPoint update_live(const kx_model::Bar& bar) const final;
    IndicatorPoint commit_bar(const kx_model::Bar& bar) final;
    std::vector<IndicatorPoint> init(std::span<const kx_model::Bar> bars) final;
    void init_columns(std::span<const kx_model::Bar> bars, std::span<const std::span<double>> columns) final;

protected:
    explicit StructureIndicator(IndicatorSpec spec) : spec_(std::move(spec)) {}
    IndicatorSpec spec_;
};

class FvgIndicator final : public StructureIndicator<FvgIndicator> {
public:
    explicit FvgIndicator(const spec::Fvg& s);
    FvgIndicator(const FvgIndicator& other);
    FvgIndicator& operator=(const FvgIndicator&) = delete;
    void reset() override;

    // Open zones, oldest first.
    std::span<const ActiveFvgZone> bull_zones() const noexcept { return bull_; }
    std::span<const ActiveFvgZone> bear_zones() const noexcept { return bear_; }

    struct Evaluation {
        std::array<double, 2> out;
        bool usable = false; // high, low and close finite: the bar mitigates and may open
        std::optional<ActiveFvgZone> new_bull;
        std::optional<ActiveFvgZone> new_bear;
    };
    Evaluation evaluate(const kx_model::Bar& bar) const noexcept;
    std::array<double, 2> commit(const kx_model::Bar& bar);

private:
    // The zone the bar opens, if any, and whether it may mitigate; no levels.
    Evaluation opened(const kx_model::Bar& bar) const noexcept;
    template <FvgMitigationMode Mode>
    void drop_mitigated(const kx_model::Bar& bar);
    bool mitigates_bull(const kx_model::Bar& bar, const ActiveFvgZone& z) const noexcept;
    bool mitigates_bear(const kx_model::Bar& bar, const ActiveFvgZone& z) const noexcept;

    std::optional<kx_model::Bar> bar_before_prev_;
    std::optional<kx_model::Bar> prev_bar_;
    std::vector<ActiveFvgZone> bull_;
    std::vector<ActiveFvgZone> bear_;
    double min_gap_pct_;
    FvgMitigationMode mitigation_;
};

class SmcIndicator final : public StructureIndicator<SmcIndicator> {
public:
    explicit SmcIndicator(const spec::Smc& s);
    void reset() override;

    struct Evaluation {
        std::array<double, 2> out;
    };
    Evaluation evaluate(const kx_model::Bar& bar) const noexcept;
    std::array<double, 2> commit(const kx_model::Bar& bar);

private:
    static constexpr std::size_t kMaxSwingLength = 50;
    struct HighLow {
        double high;
        double low;
    };
    // recent[i], counting from 0 at the oldest.
    const HighLow& recent(std::size_t i) const noexcept {
        const std::size_t at = head_ + i;
        return ring_[at < cap_ ? at : at - cap_];
    }

    std::size_t length_; // L
    std::size_t cap_;    // 2L
    std::array<HighLow, 2 * kMaxSwingLength> ring_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    double swing_high_ = std::numeric_limits<double>::quiet_NaN();
    double swing_low_ = std::numeric_limits<double>::quiet_NaN();
};

extern template class StructureIndicator<FvgIndicator>;
extern template class StructureIndicator<SmcIndicator>;

} // namespace kx_math
