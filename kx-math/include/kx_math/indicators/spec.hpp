#pragma once

// Indicator kinds, price sources, the typed parameter sets of every kind and the
// indicator engine's error type.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "kx_model/symbol.hpp"

namespace kx_math {

namespace formula {
struct CompiledFormula;
}

// The single error type of the indicator engine; each variant has one message.
class IndicatorError {
public:
    enum class Kind : std::uint8_t {
        InvalidSpecHash,
        UnsupportedKind,
        InvalidParameter,
        UnknownOutputKey,
        NotIndicatorReference,
        WireError,
    };

    static IndicatorError invalid_spec_hash(std::string text) {
        return {Kind::InvalidSpecHash, std::move(text), {}};
    }
    static IndicatorError unsupported_kind(std::string text) {
        return {Kind::UnsupportedKind, std::move(text), {}};
    }
    static IndicatorError invalid_parameter(std::string name, std::string message) {
        return {Kind::InvalidParameter, std::move(name), std::move(message)};
    }
    static IndicatorError unknown_output_key(std::string spec_hash, std::string output_key) {
        return {Kind::UnknownOutputKey, std::move(spec_hash), std::move(output_key)};
    }
    static IndicatorError not_indicator_reference(std::string text) {
        return {Kind::NotIndicatorReference, std::move(text), {}};
    }
    static IndicatorError wire_error(std::string text) { return {Kind::WireError, std::move(text), {}}; }

    Kind kind() const noexcept { return kind_; }
    // The carried text; for InvalidParameter the parameter name, for UnknownOutputKey the spec hash.
    const std::string& text() const noexcept { return first_; }
    // For InvalidParameter the message, for UnknownOutputKey the output key; empty otherwise.
    const std::string& detail() const noexcept { return second_; }

    std::string message() const;

    friend bool operator==(const IndicatorError&, const IndicatorError&) = default;

private:
    IndicatorError(Kind kind, std::string first, std::string second)
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
    Kind kind_;
    std::string first_;
    std::string second_;
};

template <class T>
using IndicatorResult = tl::expected<T, IndicatorError>;

// Built-in kinds in declaration order, then the custom formula kind.
enum class IndicatorKindTag : std::uint8_t {
    Sma,
    Ema,
    Wma,
    Boll,
    Vwap,
    Vol,
    Macd,
    Rsi,
    Rs,
    Kdj,
    Atr,
    Obv,
    Adx,
    Supertrend,
    EmaRibbon,
    SessionHl,
    Donchian,
    Fvg,
    Smc,
    Custom,
};

inline constexpr std::size_t kBuiltinKindCount = 19;

// The wire name of a built-in kind ("SMA", "EMA_RIBBON", ...); empty for Custom.
std::string_view builtin_wire_name(IndicatorKindTag tag) noexcept;

// An indicator kind: a built-in tag, or Custom with its formula id.
struct IndicatorKind {
    IndicatorKindTag tag = IndicatorKindTag::Sma;
    std::string custom_id; // only for Custom

    static IndicatorKind custom(std::string id) { return {IndicatorKindTag::Custom, std::move(id)}; }

    // "SMA", ... or "CUSTOM:{id}".
    std::string as_wire_string() const;
    // Reads a wire name the way the interface sends it: surrounding white space removed,
    // built-in names matched exactly, "CUSTOM:" ids checked. The error is the reader's message.
    static tl::expected<IndicatorKind, std::string> from_wire_text(std::string_view text);

    friend bool operator==(const IndicatorKind&, const IndicatorKind&) = default;
};

enum class PriceSource : std::uint8_t { Close, Open, High, Low, Hl2, Hlc3, Ohlc4 };
enum class FvgMitigationMode : std::uint8_t { Fill, Close, Touch };
enum class SmcObMitigationMode : std::uint8_t { Wick, Close };

std::string_view as_str(PriceSource s) noexcept;
std::string_view as_str(FvgMitigationMode m) noexcept;
std::string_view as_str(SmcObMitigationMode m) noexcept;

// Lower-cases (ASCII) and requires an exact name; the text is not trimmed.
IndicatorResult<PriceSource> price_source_from_str(std::string_view text);
// Trims, lower-cases (ASCII) and requires an exact name.
IndicatorResult<FvgMitigationMode> fvg_mitigation_from_str(std::string_view text);
IndicatorResult<SmcObMitigationMode> smc_ob_mitigation_from_str(std::string_view text);

namespace spec {
struct Sma {
    std::uint64_t period = 20;
    PriceSource source = PriceSource::Close;
    friend bool operator==(const Sma&, const Sma&) = default;
};
struct Ema {
    std::uint64_t period = 20;
    PriceSource source = PriceSource::Close;
    friend bool operator==(const Ema&, const Ema&) = default;
};
struct Wma {
    std::uint64_t period = 20;
    PriceSource source = PriceSource::Close;
    friend bool operator==(const Wma&, const Wma&) = default;
};
struct Boll {
    std::uint64_t period = 20;
    double std_dev = 2.0;
    PriceSource source = PriceSource::Close;
    friend bool operator==(const Boll&, const Boll&) = default;
};
struct Vwap {
    friend bool operator==(const Vwap&, const Vwap&) = default;
};
struct Vol {
    std::uint64_t ma_period = 20;
    friend bool operator==(const Vol&, const Vol&) = default;
};
struct Macd {
    std::uint64_t fast = 12;
    std::uint64_t slow = 26;
    std::uint64_t signal = 9;
    PriceSource source = PriceSource::Close;
    friend bool operator==(const Macd&, const Macd&) = default;
};
struct Rsi {
    std::uint64_t period = 14;
    PriceSource source = PriceSource::Close;
    friend bool operator==(const Rsi&, const Rsi&) = default;
};
struct Rs {
    kx_model::SymbolId benchmark;
    std::uint64_t ma_period = 20;
    PriceSource source = PriceSource::Close;
    friend bool operator==(const Rs&, const Rs&) = default;
};
struct Kdj {
    std::uint64_t period = 9;
    std::uint64_t k_smooth = 3;
    std::uint64_t d_smooth = 3;
    friend bool operator==(const Kdj&, const Kdj&) = default;
};
struct Atr {
    std::uint64_t period = 14;
    friend bool operator==(const Atr&, const Atr&) = default;
};
struct Obv {
    friend bool operator==(const Obv&, const Obv&) = default;
};
struct Adx {
    std::uint64_t period = 14;
    friend bool operator==(const Adx&, const Adx&) = default;
};
struct Supertrend {
    std::uint64_t period = 10;
    double multiplier = 3.0;
    friend bool operator==(const Supertrend&, const Supertrend&) = default;
};
struct EmaRibbon {
    std::uint64_t fast = 8;
    std::uint64_t mid1 = 13;
    std::uint64_t mid2 = 21;
    std::uint64_t slow = 55;
    PriceSource source = PriceSource::Close;
    friend bool operator==(const EmaRibbon&, const EmaRibbon&) = default;
};
struct SessionHl {
    friend bool operator==(const SessionHl&, const SessionHl&) = default;
};
struct Donchian {
    std::uint64_t period = 20;
    friend bool operator==(const Donchian&, const Donchian&) = default;
};
struct Fvg {
    double min_gap_pct = 0.0;
    FvgMitigationMode mitigation = FvgMitigationMode::Fill;
    bool show_mitigated = false;
    bool show_midline = true;
    std::uint64_t max_zones = 12;
    friend bool operator==(const Fvg&, const Fvg&) = default;
};
struct Smc {
    std::uint64_t swing_length = 5;
    bool show_structure = true;
    bool show_order_blocks = true;
    SmcObMitigationMode ob_mitigation = SmcObMitigationMode::Wick;
    std::uint64_t max_order_blocks = 6;
    bool show_swings = true;
    friend bool operator==(const Smc&, const Smc&) = default;
};
struct Custom {
    std::string formula_id;
    std::string formula_hash;
    std::vector<std::pair<std::string, double>> params;
    std::uint64_t recommended_warmup = 0;
    // The formula compiled with these parameters, which the registry runs; absent in an
    // IndicatorSpec that only names the instance. Not part of its identity.
    std::shared_ptr<const formula::CompiledFormula> compiled;
    friend bool operator==(const Custom& a, const Custom& b) {
        return a.formula_id == b.formula_id && a.formula_hash == b.formula_hash && a.params == b.params &&
               a.recommended_warmup == b.recommended_warmup;
    }
};
} // namespace spec

struct IndicatorSpecRequest;

// A validated indicator instance description: its kind plus typed parameters. The
// alternatives are in the order of IndicatorKindTag.
class IndicatorSpec {
public:
    using Variant =
        std::variant<spec::Sma, spec::Ema, spec::Wma, spec::Boll, spec::Vwap, spec::Vol, spec::Macd,
                     spec::Rsi, spec::Rs, spec::Kdj, spec::Atr, spec::Obv, spec::Adx, spec::Supertrend,
                     spec::EmaRibbon, spec::SessionHl, spec::Donchian, spec::Fvg, spec::Smc, spec::Custom>;

    template <class T>
    IndicatorSpec(T value) : v_(std::move(value)) {}

    const Variant& variant() const noexcept { return v_; }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&v_);
    }
    IndicatorKindTag tag() const noexcept { return static_cast<IndicatorKindTag>(v_.index()); }
    IndicatorKind kind() const;

    // The canonical key text, e.g. "sma_20_close".
    std::string spec_hash() const;
    // Reads a built-in key back into a spec.
    static IndicatorResult<IndicatorSpec> from_spec_hash(std::string_view text);
    // Validates the interface's loose request into a spec.
    static IndicatorResult<IndicatorSpec> from_request(const IndicatorSpecRequest& request);

    friend bool operator==(const IndicatorSpec&, const IndicatorSpec&) = default;

private:
    Variant v_;
};

// The default RS benchmark.
kx_model::SymbolId default_rs_benchmark();

// The text of a number parameter in keys: rounded to six decimals, whole numbers
// without a point, non-finite values as "0".
std::string format_param_f64(double x);
// The key of a custom formula instance.
std::string custom_spec_hash(std::string_view formula_id, std::string_view formula_hash,
                             const std::vector<std::pair<std::string, double>>& params);

// Key-piece readers; `name` is the parameter named in errors.
IndicatorResult<std::uint64_t> parse_period(std::string_view text, std::string_view name);
IndicatorResult<std::uint64_t> parse_int_range(std::string_view text, std::string_view name,
                                               std::uint64_t min, std::uint64_t max);
IndicatorResult<bool> parse_bool_flag(std::string_view text, std::string_view name);

// A number in its shortest round-trip decimal form without exponent, with no fraction
// when whole (0.1, 20, -3, 2000.4).
std::string format_plain_number(double x);

} // namespace kx_math

template <>
struct fmt::formatter<kx_math::IndicatorError> : fmt::formatter<std::string_view> {
    auto format(const kx_math::IndicatorError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
