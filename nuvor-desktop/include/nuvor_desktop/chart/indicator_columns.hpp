#pragma once

// The complete indicator columns of a chart session, computed without holding its lock.
//
// A request copies the session's bars under the lock and advances the session's indicator
// revision, runs every indicator over the copy with the lock released, then locks again: a
// request whose load or indicator revision is no longer the session's is superseded; bars that
// were appended or updated meanwhile are replayed onto the computed state; a history rewritten
// meanwhile makes the computation start over from the session's present bars. What installs
// becomes the session's indicators and columns, from which live updates continue.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "kx_math/indicators/registry.hpp"
#include "kx_math/indicators/spec_request.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_storage/custom_indicator_store.hpp"
#include "nuvor_desktop/chart/sessions.hpp"

namespace nuvor_desktop::chart {

inline constexpr std::string_view kIndicatorsSuperseded = "indicator computation superseded";
inline constexpr std::string_view kIndicatorsRestartedTooOften =
    "indicator computation restarted too often: the chart history kept changing while it ran";

// How many times one request computes before it gives up on a history that is rewritten
// during every computation. Each start after the first needs the held history to have been
// rewritten (an older page merged, a re-adjustment, a reordered or corrected closed bar)
// while the previous computation ran; appended and updated bars are replayed instead. A page
// merge recomputes the whole history itself before it installs, and the chart asks for older
// pages a few at a time, so a sound session sees a handful of restarts at most; sixteen in a
// row means the history changes faster than it can be computed, and no answer would be current.
inline constexpr unsigned kMaxIndicatorPasses = 16;

// The next indicator revision: one more, from the largest value back to 1; never 0.
constexpr std::uint64_t next_indicator_revision(std::uint64_t revision) noexcept {
    return revision == UINT64_MAX ? 1 : revision + 1;
}

// The one factory of a chart session's streaming indicators. Relative strength reads its
// benchmark from the chart's own bars when the benchmark is the chart symbol, else from the
// map's entry (an empty series without one), and shares the tail cell of (benchmark, source),
// which it gets or inserts in `tails`.
kx_math::IndicatorResult<std::unique_ptr<kx_math::StreamingIndicator>> build_indicator_for_session(
    const kx_math::IndicatorSpec& spec, kx_model::Market market, const std::optional<kx_math::VwapSeed>& seed,
    const std::optional<kx_model::SymbolId>& chart_symbol, std::span<const kx_model::Bar> chart_bars,
    const BenchmarkMap& benchmarks, BenchmarkTails& tails);

// The running formulas of a request's custom specs, by spec hash.
using CustomEngines = std::map<std::string, std::unique_ptr<kx_math::StreamingIndicator>, std::less<>>;

// What a request asks for: its specs in request order, one per spec hash (the first occurrence
// wins), and the engine of each custom spec among them.
struct RequestedIndicators {
    std::vector<kx_math::IndicatorSpec> specs;
    CustomEngines custom_engines;
};

// Reads a request's specs. A custom kind is resolved through `store`: skipped without a word when
// there is no store or no formula of its id; the store's or the formula's error fails the request
// with its text, as a built-in the engine refuses does with the engine's.
tl::expected<RequestedIndicators, std::string>
read_indicator_specs(std::span<const kx_math::IndicatorSpecRequest> requests,
                     kx_storage::CustomIndicatorStore* store);

// A kind of a request that this build cannot compute, with the engine's refusal text.
struct RefusedKind {
    std::string kind;    // its wire text: "MACD", "CUSTOM:<id>"
    std::string message; // "unsupported indicator kind '…'"
    friend bool operator==(const RefusedKind&, const RefusedKind&) = default;
};

// Every built-in kind of the request that the computation would refuse as not available in this
// build, each kind once, in request order. Custom kinds are resolved, never refused as kinds;
// specs refused for another reason (a parameter out of range) are not listed.
std::vector<RefusedKind> refused_indicator_kinds(std::span<const kx_math::IndicatorSpecRequest> requests);

// What a request copied from its session under the lock.
struct IndicatorSnapshot {
    std::vector<kx_model::Bar> bars;
    std::uint64_t load_id = 0;
    std::uint64_t history_revision = 0;
    std::uint64_t indicator_revision = 0; // the session's, after this request advanced it
    std::optional<kx_model::SymbolId> symbol;
    std::optional<kx_model::Timeframe> timeframe;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    BenchmarkMap benchmarks; // a copy; loads replace its entries before the computation

    // The market the indicators run in: the symbol's, CRYPTO without a symbol.
    kx_model::Market market() const noexcept;
};

// Copies the key's session and advances its indicator revision. "chart session closed" when
// the key has no session.
tl::expected<IndicatorSnapshot, std::string> take_indicator_snapshot(const ChartSessions& sessions,
                                                                     std::string_view key);

struct IndicatorComputeHooks {
    // Called on the computing thread after each computation, before the session is locked
    // again; the argument counts the computations from 1.
    std::function<void(unsigned)> computed;
};

// Computes, installs and encodes the columns of the requested specs over the snapshot: the KXI1 packet of
// the installed columns over the session's bars at installation, tagged with its market
// revision. Blocks; the session lock is never held while the indicators run over the history.
tl::expected<std::vector<std::uint8_t>, std::string>
compute_indicator_columns(const ChartSessions& sessions, std::string_view key,
                          const RequestedIndicators& requested, IndicatorSnapshot snapshot,
                          std::optional<kx_math::VwapSeed> seed, const IndicatorComputeHooks& hooks = {});

} // namespace nuvor_desktop::chart
