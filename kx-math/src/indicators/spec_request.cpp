/*
 * Builds an IndicatorSpec from a request's kind and JSON parameters, filling in a default for a
 * parameter that is absent or null. from_request switches on the kind and calls the typed extract
 * functions, which check type and range; the first failure ends the call with an error naming that
 * parameter. Name parsing and number formatting come from spec.cpp, and the limits are the same as
 * those used for reading keys. Parameters that a kind does not ask for are ignored, so a misspelt
 * name leaves the default in place.
 */
#include "kx_math/indicators/spec_request.hpp"

#include <cmath>

#include "indicators/result_try.hpp"
#include "indicators/text_util.hpp"

namespace kx_math {

using kx_model::json::Value;

namespace {

// The value under `name`, or null when it is absent or JSON null.
const Value* lookup(const IndicatorParams& params, std::string_view name) {
    const auto it = params.find(name);
    if (it == params.end() || it->second.is_null()) {
        return nullptr;
    }
    return &it->second;
}

IndicatorError param_error(std::string_view name, std::string message) {
    return IndicatorError::invalid_parameter(std::string(name), std::move(message));
}

} // namespace

// Uses 1 to 2000, the same limits as parse_period, so a period accepted here can be read back from
// a key.
IndicatorResult<std::uint64_t> extract_int(const IndicatorParams& params, std::string_view name,
                                           std::uint64_t default_value) {
    return extract_int_range(params, name, default_value, 1, 2000);
}

// Returns the default without checking it against the range, so callers must pass one that lies
// inside. Numbers sent as strings are refused, unlike in extract_bool.
IndicatorResult<double> extract_f64(const IndicatorParams& params, std::string_view name,
                                    double default_value, double min, double max) {
    const Value* v = lookup(params, name);
    if (v == nullptr) {
        return default_value;
    }
    if (!v->is_number()) {
        return tl::make_unexpected(param_error(name, "expected numeric value"));
    }
    const double x = v->as_number();
    // NaN would slip through the two comparisons, hence the separate finite test. Both bounds are
    // accepted.
    if (!std::isfinite(x) || x < min || x > max) {
        // format_plain_number prints whole bounds without a decimal part: 25 against 0.1 and 20
        // gives "must be in 0.1..=20, got 25".
        return tl::make_unexpected(
            param_error(name, fmt::format("must be in {}..={}, got {}", format_plain_number(min),
                                          format_plain_number(max), format_plain_number(x))));
    }
    return x;
}

// Fractions are accepted: 19.6 becomes 20 and 20.5 becomes 21. With limits of 1 and 2000, however,
// 0.6 and 2000.4 are refused even though they would round into range. Since min is unsigned, an
// accepted value cannot be negative and the cast is well defined. Limits and default pass through
// double, which is exact up to 2^53.
IndicatorResult<std::uint64_t> extract_int_range(const IndicatorParams& params, std::string_view name,
                                                 std::uint64_t default_value, std::uint64_t min,
                                                 std::uint64_t max) {
    // The range is checked on the value as sent; only an accepted value is rounded, halves
    // away from zero. Whole bounds print the same as integers.
    return extract_f64(params, name, static_cast<double>(default_value), static_cast<double>(min),
                       static_cast<double>(max))
        .map([](double x) { return static_cast<std::uint64_t>(std::round(x)); });
}

// More lenient than the other extractors: it takes booleans, numbers and a few strings. Arrays and
// objects reach the error at the end.
IndicatorResult<bool> extract_bool(const IndicatorParams& params, std::string_view name, bool default_value) {
    const Value* v = lookup(params, name);
    if (v == nullptr) {
        return default_value;
    }
    if (v->is_bool()) {
        return v->as_bool();
    }
    if (v->is_number()) {
        // Any non-zero number counts as true, 0.5 and -1 included. Strings are stricter: "2" is an
        // error although the number 2 is true.
        return v->as_number() != 0.0;
    }
    if (v->is_string()) {
        // Trimmed and lowercased before comparing, so " True " is accepted; the error text quotes
        // this cleaned form.
        const std::string t = detail::ascii_lower(detail::trim_unicode(v->as_string()));
        if (t == "1" || t == "true") {
            return true;
        }
        if (t == "0" || t == "false") {
            return false;
        }
        return tl::make_unexpected(param_error(name, fmt::format("expected bool, got '{}'", t)));
    }
    return tl::make_unexpected(param_error(name, "expected boolean value"));
}

IndicatorResult<PriceSource> extract_source(const IndicatorParams& params) {
    const Value* v = lookup(params, "source");
    if (v == nullptr) {
        return PriceSource::Close;
    }
    if (!v->is_string()) {
        return tl::make_unexpected(param_error("source", "expected source string"));
    }
    // Case is ignored but spaces are not trimmed, so HLC3 works and " hlc3" does not.
    return price_source_from_str(v->as_string());
}

namespace {

// Shared by the two mitigation settings, with parse supplying the names. The parser reports its
// own fixed parameter name, so name must be the same one for errors to agree.
template <class E>
IndicatorResult<E> extract_mode(const IndicatorParams& params, std::string_view name, E default_value,
                                IndicatorResult<E> (*parse)(std::string_view)) {
    const Value* v = lookup(params, name);
    if (v == nullptr) {
        return default_value;
    }
    if (!v->is_string()) {
        return tl::make_unexpected(param_error(name, "expected string"));
    }
    return parse(v->as_string());
}

IndicatorResult<kx_model::SymbolId> extract_benchmark(const IndicatorParams& params) {
    const Value* v = lookup(params, "benchmark");
    // The view points at either this literal or the string inside params; both outlive its use
    // below.
    std::string_view text = "US:ARCA:SPY";
    if (v != nullptr) {
        if (!v->is_string()) {
            return tl::make_unexpected(param_error("benchmark", "expected symbol id string"));
        }
        text = v->as_string();
    }
    // Only trims; letter case goes to from_str as sent, whereas read_rs_key uppercases first.
    auto id = kx_model::SymbolId::from_str(detail::trim_unicode(text));
    if (!id) {
        return tl::make_unexpected(param_error("benchmark", id.error().message()));
    }
    return std::move(*id);
}

// S is built by position, period before source, so it suits specs with exactly that layout. The
// period is checked first and its error wins if both are bad.
template <class S>
IndicatorResult<IndicatorSpec> period_and_source(const IndicatorParams& p, std::uint64_t default_period) {
    KX_TRY(period, extract_int(p, "period", default_period));
    KX_TRY(source, extract_source(p));
    return IndicatorSpec(S{period, source});
}

template <class S>
IndicatorResult<IndicatorSpec> period_only_of(const IndicatorParams& p, std::uint64_t default_period) {
    KX_TRY(period, extract_int(p, "period", default_period));
    return IndicatorSpec(S{period});
}

} // namespace

// With no parameters, Boll becomes boll_20_2_close as a key and Macd becomes macd_12_26_9. Vwap,
// Obv and SessionHl read no parameters at all.
IndicatorResult<IndicatorSpec> IndicatorSpec::from_request(const IndicatorSpecRequest& request) {
    const IndicatorParams& p = request.params;
    switch (request.kind.tag) {
    case IndicatorKindTag::Sma:
        return period_and_source<spec::Sma>(p, 20);
    case IndicatorKindTag::Ema:
        return period_and_source<spec::Ema>(p, 20);
    case IndicatorKindTag::Wma:
        return period_and_source<spec::Wma>(p, 20);
    case IndicatorKindTag::Rsi:
        return period_and_source<spec::Rsi>(p, 14);
    case IndicatorKindTag::Boll: {
        KX_TRY(period, extract_int(p, "period", 20));
        KX_TRY(sd, extract_f64(p, "stdDev", 2.0, 0.0, 20.0));
        KX_TRY(source, extract_source(p));
        return IndicatorSpec(spec::Boll{period, sd, source});
    }
    case IndicatorKindTag::Vwap:
        return IndicatorSpec(spec::Vwap{});
    case IndicatorKindTag::Vol: {
        KX_TRY(period, extract_int(p, "maPeriod", 20));
        return IndicatorSpec(spec::Vol{period});
    }
    case IndicatorKindTag::Macd: {
        KX_TRY(fast, extract_int(p, "fast", 12));
        KX_TRY(slow, extract_int(p, "slow", 26));
        KX_TRY(signal, extract_int(p, "signal", 9));
        KX_TRY(source, extract_source(p));
        return IndicatorSpec(spec::Macd{fast, slow, signal, source});
    }
    case IndicatorKindTag::Rs: {
        KX_TRY(benchmark, extract_benchmark(p));
        // The lower limit is 0 instead of the usual 1, matching read_rs_key, so extract_int cannot
        // be used.
        KX_TRY(period, extract_int_range(p, "maPeriod", 20, 0, 2000));
        KX_TRY(source, extract_source(p));
        return IndicatorSpec(spec::Rs{std::move(benchmark), period, source});
    }
    case IndicatorKindTag::Kdj: {
        KX_TRY(period, extract_int(p, "period", 9));
        KX_TRY(k, extract_int(p, "kSmooth", 3));
        KX_TRY(d, extract_int(p, "dSmooth", 3));
        return IndicatorSpec(spec::Kdj{period, k, d});
    }
    case IndicatorKindTag::Atr:
        return period_only_of<spec::Atr>(p, 14);
    case IndicatorKindTag::Obv:
        return IndicatorSpec(spec::Obv{});
    case IndicatorKindTag::Adx:
        return period_only_of<spec::Adx>(p, 14);
    case IndicatorKindTag::Supertrend: {
        KX_TRY(period, extract_int(p, "period", 10));
        // The lower limit of 0.1 rules out a zero or negative multiplier.
        KX_TRY(m, extract_f64(p, "multiplier", 3.0, 0.1, 20.0));
        return IndicatorSpec(spec::Supertrend{period, m});
    }
    case IndicatorKindTag::EmaRibbon: {
        KX_TRY(fast, extract_int(p, "fast", 8));
        KX_TRY(mid1, extract_int(p, "mid1", 13));
        KX_TRY(mid2, extract_int(p, "mid2", 21));
        KX_TRY(slow, extract_int(p, "slow", 55));
        KX_TRY(source, extract_source(p));
        return IndicatorSpec(spec::EmaRibbon{fast, mid1, mid2, slow, source});
    }
    case IndicatorKindTag::SessionHl:
        return IndicatorSpec(spec::SessionHl{});
    case IndicatorKindTag::Donchian:
        return period_only_of<spec::Donchian>(p, 20);
    case IndicatorKindTag::Fvg: {
        // Extraction order decides which error is reported first and need not follow the
        // constructor order, where gap comes before mit. The defaults give the key
        // fvg_0_fill_0_1_12.
        KX_TRY(mit, extract_mode<FvgMitigationMode>(p, "mitigation", FvgMitigationMode::Fill,
                                                    fvg_mitigation_from_str));
        KX_TRY(gap, extract_f64(p, "minGapPct", 0.0, 0.0, 10.0));
        KX_TRY(show_mit, extract_bool(p, "showMitigated", false));
        KX_TRY(show_mid, extract_bool(p, "showMidline", true));
        KX_TRY(zones, extract_int_range(p, "maxZones", 12, 1, 100));
        return IndicatorSpec(spec::Fvg{gap, mit, show_mit, show_mid, zones});
    }
    case IndicatorKindTag::Smc: {
        KX_TRY(mit, extract_mode<SmcObMitigationMode>(p, "obMitigation", SmcObMitigationMode::Wick,
                                                      smc_ob_mitigation_from_str));
        KX_TRY(swing, extract_int_range(p, "swingLength", 5, 2, 50));
        KX_TRY(structure, extract_bool(p, "showStructure", true));
        KX_TRY(blocks, extract_bool(p, "showOrderBlocks", true));
        KX_TRY(max_blocks, extract_int_range(p, "maxOrderBlocks", 6, 1, 30));
        KX_TRY(swings, extract_bool(p, "showSwings", true));
        // Arguments go by position, and three of them are flags, so swapping two would still
        // compile. The defaults give smc_5_1_1_wick_6_1.
        return IndicatorSpec(spec::Smc{swing, structure, blocks, mit, max_blocks, swings});
    }
    // Leaves the switch for the error below: a custom spec also needs a formula hash, and this
    // function takes none from the request.
    case IndicatorKindTag::Custom:
        break;
    }
    return tl::make_unexpected(IndicatorError::unsupported_kind(
        fmt::format("CUSTOM:{} must be resolved via custom formula storage", request.kind.custom_id)));
}

} // namespace kx_math
