// The built-in indicator catalog: the settings form and default look of each built-in.

#include "kx_math/indicators/metadata.hpp"
#include "kx_math/indicators/registry.hpp"

namespace kx_math {

namespace {

using Cat = IndicatorCategory;
using Place = IndicatorPlacement;
using Plot = IndicatorPlotType;
using Type = IndicatorParamType;

// The fields are filled by position: key, label, type, default, then minimum, maximum, step and
// options. The four empty optionals at the end mean that the form gets no range and no list of
// choices for a source, only the default "close".
IndicatorParamSchema source_param() {
    return {"source",     "Source",     Type::Source, "close",
            std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// The default goes in as a 64-bit integer while the bounds are doubles, because integer and float
// parameters share the same minimum, maximum and step fields. The step is fixed at 1.
IndicatorParamSchema int_param(std::string key, std::string label, std::int64_t value, double min,
                               double max) {
    return {std::move(key), std::move(label), Type::Int, value, min, max, 1.0, std::nullopt};
}

// The caller picks the step, as the useful grain differs: 0.1 for a multiplier, 0.05 for a gap
// percentage. The default is passed on as a double even when it is whole, which keeps it apart
// from the integers of int_param.
IndicatorParamSchema float_param(std::string key, std::string label, double value, double min, double max,
                                 double step) {
    return {std::move(key), std::move(label), Type::Float, value, min, max, step, std::nullopt};
}

IndicatorParamSchema bool_param(std::string key, std::string label, bool value) {
    return {std::move(key), std::move(label), Type::Bool,   value,
            std::nullopt,   std::nullopt,     std::nullopt, std::nullopt};
}

// The default must be the value of one of the options, not its label. "fill", for example, selects
// the option shown as "Full Wick Fill". Nothing here compares the two, so renaming an option's
// value means changing the default with it.
IndicatorParamSchema select_param(std::string key, std::string label, std::string value,
                                  std::vector<IndicatorParamOption> options) {
    return {std::move(key), std::move(label), Type::Select, std::move(value),
            std::nullopt,   std::nullopt,     std::nullopt, std::move(options)};
}

// Without a dash argument the optional stays empty, and the JSON then has no lineDash member at
// all. The colour, key and label are moved into the result, so callers pass temporaries or strings
// they no longer need.
IndicatorOutputSchema line_output(std::string key, std::string label, std::string color, float width,
                                  std::optional<std::vector<float>> dash = std::nullopt) {
    return {std::move(key), std::move(label), Plot::Line, std::move(color), width, std::move(dash)};
}

IndicatorOutputSchema structure_output(std::string key, std::string label, std::string color, float width) {
    return {std::move(key), std::move(label), Plot::Structure, std::move(color), width, std::nullopt};
}

// Sets just the seven fields that a built-in needs. The band fill, reference lines, reference band
// and scale hint keep the defaults of IndicatorMetadata unless the result is passed through
// with().
IndicatorMetadata entry(IndicatorKindTag tag, std::string name, std::string short_name, Cat category,
                        Place placement, std::vector<IndicatorParamSchema> params,
                        std::vector<IndicatorOutputSchema> outputs) {
    IndicatorMetadata m;
    m.kind = IndicatorKind{tag, {}};
    m.name = std::move(name);
    m.short_name = std::move(short_name);
    m.category = category;
    m.placement = placement;
    m.params = std::move(params);
    m.outputs = std::move(outputs);
    return m;
}

// The trailing true sets the line's dashed flag.
IndicatorReferenceLine dashed(double value, std::string color) {
    return {value, std::move(color), true};
}

// Takes the entry by value and hands it back, so a call can wrap entry() directly. All four
// decorations are overwritten, including those passed as none. A second with() around the first
// would therefore erase what the first had set, so give everything in one call, in the order fill,
// lines, band, hint.
IndicatorMetadata with(IndicatorMetadata m, std::optional<IndicatorBandFillSchema> fill,
                       std::optional<std::vector<IndicatorReferenceLine>> lines,
                       std::optional<IndicatorReferenceBand> band, std::optional<IndicatorScaleHint> hint) {
    m.band_fill = std::move(fill);
    m.reference_lines = std::move(lines);
    m.reference_band = std::move(band);
    m.scale_hint = hint;
    return m;
}

// Gives the simple, exponential and weighted averages the same form and a single "value" line, so
// a change to the period range or line width here reaches all three. They differ only in tag,
// names and colour.
IndicatorMetadata moving_average(IndicatorKindTag tag, std::string name, std::string short_name,
                                 std::string color) {
    // The copy has to be made before the call below. That call moves short_name away in one
    // argument and builds the output's label in another, and C++ does not fix the order in which
    // arguments are evaluated.
    std::string label = short_name;
    return entry(tag, std::move(name), std::move(short_name), Cat::Trend, Place::Main,
                 {int_param("period", "Period", 20, 1, 2000), source_param()},
                 {line_output("value", std::move(label), std::move(color), 1.5f)});
}

} // namespace

// Builds a fresh vector on every call and returns it by value, so callers own their copy. The
// entries come out in the order of the push_back calls.
std::vector<IndicatorMetadata> IndicatorRegistry::catalog() {
    using K = IndicatorKindTag;
    // One empty value that converts to whichever optional a position needs, both in with() and
    // inside the brace-initialised schemas and scale hints below.
    const auto none = std::nullopt;
    std::vector<IndicatorMetadata> out;
    // This only sets capacity. The size comes from the nineteen push_back calls, so adding a kind
    // means adding its entry below as well.
    out.reserve(kBuiltinKindCount);
    out.push_back(moving_average(K::Sma, "Simple Moving Average", "SMA", "#f59e0b"));
    out.push_back(moving_average(K::Ema, "Exponential Moving Average", "EMA", "#38bdf8"));
    out.push_back(moving_average(K::Wma, "Weighted Moving Average", "WMA", "#a78bfa"));
    // The fill finds its edges by output key, so "upper" and "lower" must match the keys of two
    // lines above it. The outputs are listed as upper, middle, lower, the same order in which
    // BollIndicator::column_blocks emits its values. The period starts at 2: a single value has
    // zero deviation, and the three lines would coincide.
    out.push_back(with(entry(K::Boll, "Bollinger Bands", "BOLL", Cat::Volatility, Place::Main,
                             {int_param("period", "Period", 20, 2, 500),
                              float_param("stdDev", "StdDev", 2.0, 0.1, 10, 0.1), source_param()},
                             {line_output("upper", "UP", "#38bdf8", 1.2f),
                              line_output("middle", "MID", "#f59e0b", 1.2f, std::vector<float>{4, 3}),
                              line_output("lower", "DN", "#38bdf8", 1.2f)}),
                       IndicatorBandFillSchema{"upper", "lower", "rgba(56, 189, 248, 0.065)"}, none, none,
                       none));
    // The empty braces mean no settings. The JSON still carries params as an empty array.
    out.push_back(entry(K::Vwap, "Volume Weighted Average Price", "VWAP", Cat::Volume, Place::Main, {},
                        {line_output("value", "VWAP", "#ec4899", 1.5f)}));
    // The "value" line is thin, faint and dashed, while "up" and "down" are solid, wider and
    // coloured.
    out.push_back(
        entry(K::Supertrend, "SuperTrend", "ST", Cat::Trend, Place::Main,
              {int_param("period", "ATR Period", 10, 1, 500),
               float_param("multiplier", "Multiplier", 3.0, 0.1, 20, 0.1)},
              {line_output("value", "ST", "rgba(148, 163, 184, 0.35)", 1.0f, std::vector<float>{2, 3}),
               line_output("up", "UP", "#26a69a", 1.8f), line_output("down", "DN", "#ef5350", 1.8f)}));
    // The fill runs between the first and the last line by key, and the two middle lines play no
    // part in it. The default periods rise from 8 to 55, but all four have the same range of 1 to
    // 500, so the ranges alone do not keep them in that order.
    out.push_back(
        with(entry(K::EmaRibbon, "EMA Ribbon (4-Line)", "RIBBON", Cat::Trend, Place::Main,
                   {int_param("fast", "Fast EMA", 8, 1, 500), int_param("mid1", "Mid 1 EMA", 13, 1, 500),
                    int_param("mid2", "Mid 2 EMA", 21, 1, 500), int_param("slow", "Slow EMA", 55, 1, 500),
                    source_param()},
                   {line_output("e1", "E1", "#38bdf8", 1.3f), line_output("e2", "E2", "#60a5fa", 1.3f),
                    line_output("e3", "E3", "#f59e0b", 1.4f), line_output("e4", "E4", "#ef5350", 1.5f)}),
             IndicatorBandFillSchema{"e1", "e4", "rgba(56, 189, 248, 0.06)"}, none, none, none));
    // All three levels are dashed. The open has shorter dashes, 2 on and 3 off against 5 and 3,
    // which tells it apart from the high and low.
    out.push_back(entry(K::SessionHl, "Previous Day High / Low & Open", "PDH/PDL", Cat::Trend, Place::Main,
                        {},
                        {line_output("pdh", "PDH", "#26a69a", 1.2f, std::vector<float>{5, 3}),
                         line_output("pdl", "PDL", "#ef5350", 1.2f, std::vector<float>{5, 3}),
                         line_output("dopen", "DO", "#f59e0b", 1.1f, std::vector<float>{2, 3})}));
    out.push_back(with(entry(K::Donchian, "Donchian Channels", "DC", Cat::Volatility, Place::Main,
                             {int_param("period", "Period", 20, 2, 500)},
                             {line_output("upper", "UP", "#2dd4bf", 1.2f),
                              line_output("middle", "MID", "#94a3b8", 1.1f, std::vector<float>{4, 3}),
                              line_output("lower", "DN", "#fb7185", 1.2f)}),
                       IndicatorBandFillSchema{"upper", "lower", "rgba(45, 212, 191, 0.055)"}, none, none,
                       none));
    // The default gap of 0.0 sits at the bottom of its range. Both outputs are structures instead
    // of lines, and their keys "bull" and "bear" are used again by the next entry, so an output
    // key is unique only within its own indicator.
    out.push_back(
        entry(K::Fvg, "Fair Value Gap (FVG)", "FVG", Cat::Structure, Place::Main,
              {float_param("minGapPct", "Min Gap %", 0.0, 0, 10, 0.05),
               select_param("mitigation", "Mitigation", "fill",
                            {{"fill", "Full Wick Fill"}, {"close", "Close Fill"}, {"touch", "First Touch"}}),
               bool_param("showMitigated", "Show Mitigated", false),
               bool_param("showMidline", "Show 50% CE Midline", true),
               int_param("maxZones", "Max Zones", 12, 1, 100)},
              {structure_output("bull", "Bull FVG", "#26a69a", 1.0f),
               structure_output("bear", "Bear FVG", "#ef5350", 1.0f)}));
    out.push_back(entry(K::Smc, "Smart Money Concepts (BOS/CHoCH + OB)", "SMC", Cat::Structure, Place::Main,
                        {int_param("swingLength", "Swing Length", 5, 2, 50),
                         bool_param("showStructure", "BOS / CHoCH", true),
                         bool_param("showOrderBlocks", "Order Blocks", true),
                         select_param("obMitigation", "OB Mitigation", "wick",
                                      {{"wick", "Wick Break"}, {"close", "Close Break"}}),
                         int_param("maxOrderBlocks", "Max Order Blocks", 6, 1, 30),
                         bool_param("showSwings", "Swing Labels (HH/HL/LH/LL)", true)},
                        {structure_output("bull", "Bull / SH", "#26a69a", 1.2f),
                         structure_output("bear", "Bear / SL", "#ef5350", 1.2f)}));
    // The bar output is written out in braces because the helpers above cover only line and
    // structure plots. The scale hint is positional too: include zero, pin the bottom at zero,
    // soft minimum, soft maximum, compact axis, precision. Here it sets both zero flags, the
    // compact axis and a precision of 2.
    out.push_back(with(entry(K::Vol, "Volume + MA", "VOL", Cat::Volume, Place::SubPane,
                             {int_param("maPeriod", "MA Period", 20, 1, 500)},
                             {{"volume", "VOL", Plot::VolumeBar, "#26a69a", 1.0f, std::nullopt},
                              line_output("ma", "MA", "#f59e0b", 1.3f)}),
                       none, none, none, IndicatorScaleHint{true, true, none, none, true, 2}));
    // The numbers in the name are fixed text that repeats the default periods 12, 26 and 9. They
    // do not follow the user's settings, and a changed default needs a changed name.
    out.push_back(with(entry(K::Macd, "MACD (12, 26, 9)", "MACD", Cat::Momentum, Place::SubPane,
                             {int_param("fast", "Fast", 12, 1, 500), int_param("slow", "Slow", 26, 1, 500),
                              int_param("signal", "Signal", 9, 1, 500), source_param()},
                             {{"hist", "HIST", Plot::Histogram, "#26a69a", 1.0f, std::nullopt},
                              line_output("dif", "DIF", "#38bdf8", 1.4f),
                              line_output("dea", "DEA", "#f59e0b", 1.4f)}),
                       none, std::vector{dashed(0, "rgba(148, 163, 184, 0.35)")}, none,
                       IndicatorScaleHint{true, none, none, none, none, 4}));
    // The reference band's edges, 30 and 70, repeat the outer dashed lines, so move them together.
    // The soft range of 15 to 85 leaves 15 points beyond the band on either side.
    out.push_back(
        with(entry(K::Rsi, "Relative Strength Index", "RSI", Cat::Momentum, Place::SubPane,
                   {int_param("period", "Period", 14, 1, 500), source_param()},
                   {line_output("value", "RSI", "#a78bfa", 1.5f)}),
             none,
             std::vector{dashed(70, "rgba(239, 83, 80, 0.45)"), dashed(50, "rgba(148, 163, 184, 0.22)"),
                         dashed(30, "rgba(38, 166, 154, 0.45)")},
             IndicatorReferenceBand{30, 70, "rgba(167, 139, 250, 0.055)"},
             IndicatorScaleHint{none, none, 15.0, 85.0, none, 2}));
    // The benchmark is written out in braces since no helper makes a Symbol parameter. The moving
    // average period may go down to 0 here, while every other integer parameter in the catalog
    // starts at 1 or 2.
    out.push_back(
        with(entry(K::Rs, "Relative Strength Line", "RS", Cat::Momentum, Place::SubPane,
                   {{"benchmark", "Benchmark", Type::Symbol, "US:ARCA:SPY", none, none, none, none},
                    int_param("maPeriod", "MA Period", 20, 0, 500),
                    source_param()},
                   {line_output("value", "RS", "#38bdf8", 1.5f), line_output("ma", "MA", "#f59e0b", 1.2f)}),
             none, none, none, IndicatorScaleHint{none, none, none, none, none, 4}));
    // The soft range is 0 to 100, yet J, conventionally 3K − 2D, can leave it: K at 90 with D at
    // 70 gives 130.
    out.push_back(
        with(entry(K::Kdj, "Stochastic KDJ", "KDJ", Cat::Momentum, Place::SubPane,
                   {int_param("period", "Period", 9, 1, 500), int_param("kSmooth", "K Smooth", 3, 1, 100),
                    int_param("dSmooth", "D Smooth", 3, 1, 100)},
                   {line_output("k", "K", "#38bdf8", 1.3f), line_output("d", "D", "#f59e0b", 1.3f),
                    line_output("j", "J", "#ec4899", 1.3f)}),
             none, std::vector{dashed(80, "rgba(239, 83, 80, 0.4)"), dashed(20, "rgba(38, 166, 154, 0.4)")},
             none, IndicatorScaleHint{none, none, 0.0, 100.0, none, 2}));
    // A true range is never negative, so pinning the bottom of the scale at zero cuts nothing off.
    out.push_back(with(entry(K::Atr, "Average True Range", "ATR", Cat::Volatility, Place::SubPane,
                             {int_param("period", "Period", 14, 1, 500)},
                             {line_output("value", "ATR", "#fb923c", 1.5f)}),
                       none, none, none, IndicatorScaleHint{none, true, none, none, none, 4}));
    // The running total can fall below zero, so the hint does not pin the bottom there. It leaves
    // the include-zero flag unset as well, unlike MACD, although both draw a line at 0.
    out.push_back(with(entry(K::Obv, "On-Balance Volume", "OBV", Cat::Volume, Place::SubPane, {},
                             {line_output("value", "OBV", "#2dd4bf", 1.5f)}),
                       none, std::vector{dashed(0, "rgba(148, 163, 184, 0.3)")}, none,
                       IndicatorScaleHint{none, none, none, none, true, 2}));
    // The soft maximum is 60, though the index itself can reach 100. The dashed line at 25 lies
    // inside that range.
    out.push_back(with(
        entry(K::Adx, "Average Directional Index", "ADX", Cat::Trend, Place::SubPane,
              {int_param("period", "Period", 14, 1, 500)},
              {line_output("adx", "ADX", "#f8fafc", 1.6f), line_output("plus_di", "+DI", "#26a69a", 1.2f),
               line_output("minus_di", "-DI", "#ef5350", 1.2f)}),
        none, std::vector{dashed(25, "rgba(245, 158, 11, 0.45)")}, none,
        IndicatorScaleHint{true, true, 0.0, 60.0, none, 2}));
    return out;
}

} // namespace kx_math
