#pragma once

// The interface every indicator implements, the per-bar point it returns and the
// market context of day-based indicators.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx_math/indicators/spec.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"

namespace kx_math {

namespace detail {
class ZoneTable;
}
class MarketZones;

inline constexpr std::size_t kIndicatorPointSlots = 12;

// The values of one indicator for one bar. Slot i holds output i; unused slots are NaN.
struct IndicatorPoint {
    std::int64_t time = 0;
    std::array<double, kIndicatorPointSlots> values;
    std::uint8_t count = 0;

    IndicatorPoint() { values.fill(std::numeric_limits<double>::quiet_NaN()); }
    IndicatorPoint(std::int64_t t, std::uint8_t n) : time(t), count(n) {
        values.fill(std::numeric_limits<double>::quiet_NaN());
    }
};

// Running VWAP sums of the market day before the first loaded bar.
struct VwapSeed {
    std::int64_t time = 0; // an instant inside that day, ms UTC
    double price_volume = 0.0;
    double volume = 0.0;
    friend bool operator==(const VwapSeed&, const VwapSeed&) = default;
};

// Where a market's trading day starts: midnight in Asia/Shanghai for CN, in
// America/New_York for US, and UTC midnight for CRYPTO.
class DailyResetZone {
public:
    // UTC days.
    DailyResetZone() = default;
    // Over the program's zones (`required_market_zones`), which the program checks at start-up.
    static DailyResetZone for_market(kx_model::Market market);
    // Over `zones`, which must outlive the result.
    static DailyResetZone for_market(kx_model::Market market, const MarketZones& zones);

    // Days from 1970-01-01 to the local calendar date of `time_ms`.
    std::int64_t day_key(std::int64_t time_ms) const noexcept;
    // That day key, and a time after `time_ms` before which later times keep it (the next
    // local midnight, or sooner where the zone's offset may change).
    struct DaySpan {
        std::int64_t key = 0;
        std::int64_t until = 0;
    };
    DaySpan day_span(std::int64_t time_ms) const noexcept;
    bool is_utc() const noexcept { return zone_ == nullptr; }

private:
    explicit DailyResetZone(const detail::ZoneTable* zone) : zone_(zone) {}
    const detail::ZoneTable* zone_ = nullptr; // owned by the zones it came from
};

// The day keys of times in order, asking the zone once per span of times that share a key.
class DayKeyCache {
public:
    std::int64_t key(const DailyResetZone& zone, std::int64_t time_ms) noexcept {
        if (time_ms < from_ || time_ms >= until_) {
            const DailyResetZone::DaySpan span = zone.day_span(time_ms);
            from_ = time_ms;
            until_ = span.until;
            key_ = span.key;
        }
        return key_;
    }

private:
    // The times [from_, until_) have the day key key_; none at first.
    std::int64_t from_ = 0;
    std::int64_t until_ = 0;
    std::int64_t key_ = 0;
};

class StreamingIndicator;

class IndicatorCheckpoint {
public:
    virtual ~IndicatorCheckpoint() = default;
    // An independent deep copy with the same spec and accumulated state.
    virtual std::unique_ptr<StreamingIndicator> checkpoint() const = 0;
};

// An incremental calculator: initialised from history, committed bar by bar and asked
// for provisional values of the forming bar. Exclusively owned; movable between threads.
class StreamingIndicator : public IndicatorCheckpoint {
public:
    // The indicator spec as normalised at construction.
    virtual const IndicatorSpec& spec() const = 0;
    // The fixed output keys in output order; empty when keys are only known at run time.
    virtual std::span<const std::string_view> output_keys() const = 0;
    virtual std::size_t output_count() const { return output_keys().size(); }
    // Requires index < output_count().
    virtual std::string_view output_key_at(std::size_t index) const { return output_keys()[index]; }
    // Back to the state right after construction.
    virtual void reset() = 0;
    virtual std::string spec_hash() const { return spec().spec_hash(); }
    // reset, then one commit per bar; one point per bar.
    virtual std::vector<IndicatorPoint> init(std::span<const kx_model::Bar> bars);
    // The point the bar would give if it closed now. Changes nothing.
    virtual IndicatorPoint update_live(const kx_model::Bar& bar) const = 0;
    // The point update_live would return for this bar, then advances by it.
    virtual IndicatorPoint commit_bar(const kx_model::Bar& bar) = 0;
    // After the ten operations above, which keep their order in the dispatch table: the
    // same as init, written as columns. Output k of bar i goes to columns[k][i], and the
    // indicator ends in the state init leaves. Requires one column per output, each at
    // least as long as `bars`. The built-ins run it as one tight loop per indicator; the
    // values are bit for bit those of init.
    virtual void init_columns(std::span<const kx_model::Bar> bars,
                              std::span<const std::span<double>> columns);
};

} // namespace kx_math
