/*
 * Turns indicator specs into lowercase text keys and reads such keys back into specs. Writing runs
 * from IndicatorSpec::spec_hash through the HashWriter visitor. Reading runs from from_spec_hash,
 * which lowercases and splits the text, into read_pieces, or into read_rs_key when the text begins
 * with rs_. Both directions share the name tables and the order of the pieces, so a change to a
 * format string needs the matching change in its reader. Reading also accepts short forms and
 * aliases that writing does not produce: ma_20 is written back as sma_20_close.
 */
#include "kx_math/indicators/spec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "indicators/result_try.hpp"
#include "indicators/text_util.hpp"
#include "kx_model/decimal.hpp"

namespace kx_math {

using detail::ascii_lower;

std::string IndicatorError::message() const {
    switch (kind_) {
    case Kind::InvalidSpecHash:
        return fmt::format("invalid indicator spec hash '{}'", first_);
    case Kind::UnsupportedKind:
        return fmt::format("unsupported indicator kind '{}'", first_);
    case Kind::InvalidParameter:
        return fmt::format("invalid indicator parameter '{}': {}", first_, second_);
    case Kind::UnknownOutputKey:
        // Here first_ holds the indicator and second_ the output key, the reverse of the order in
        // which they are printed.
        return fmt::format("unknown output key '{}' for indicator '{}'", second_, first_);
    case Kind::NotIndicatorReference:
        return fmt::format("ValueRef '{}' is not an indicator reference", first_);
    case Kind::WireError:
        return fmt::format("KXI1 binary wire error: {}", first_);
    }
    // Reached only when kind_ holds a value outside the cases above; the text is then empty.
    return {};
}

namespace {

// Position is meaning here: builtin_wire_name casts a tag to an index and from_wire_text casts the
// index back to a tag. The order must therefore follow IndicatorKindTag, or kinds would silently
// swap names.
constexpr std::array<std::string_view, kBuiltinKindCount> kWireNames = {
    "SMA", "EMA", "WMA", "BOLL",       "VWAP",       "VOL",        "MACD",     "RSI", "RS",  "KDJ",
    "ATR", "OBV", "ADX", "SUPERTREND", "EMA_RIBBON", "SESSION_HL", "DONCHIAN", "FVG", "SMC",
};

// Accepts 1 to 64 characters. The explicit ranges keep the answer independent of the locale, and
// they leave out '~', which custom_spec_hash uses as its separator.
bool valid_custom_id(std::string_view id) {
    if (id.empty() || id.size() > 64) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

} // namespace

std::string_view builtin_wire_name(IndicatorKindTag tag) noexcept {
    const auto i = static_cast<std::size_t>(tag);
    // A tag beyond the table gives an empty view instead of an out-of-range read.
    return i < kWireNames.size() ? kWireNames[i] : std::string_view{};
}

std::string IndicatorKind::as_wire_string() const {
    // The table has no entry for custom kinds, so they are spelled with a prefix and their id, for
    // example CUSTOM:my_id.
    if (tag == IndicatorKindTag::Custom) {
        return "CUSTOM:" + custom_id;
    }
    return std::string(builtin_wire_name(tag));
}

// Surrounding whitespace is trimmed, but case must match exactly: SMA is accepted and sma is not.
// The id after CUSTOM: is trimmed once more, so "CUSTOM: abc" yields the id abc.
tl::expected<IndicatorKind, std::string> IndicatorKind::from_wire_text(std::string_view text) {
    const std::string_view t = detail::trim_unicode(text);
    constexpr std::string_view prefix = "CUSTOM:";
    // substr clamps to the text's length, so a text shorter than the prefix simply compares
    // unequal.
    if (t.substr(0, prefix.size()) == prefix) {
        const std::string_view id = detail::trim_unicode(t.substr(prefix.size()));
        if (!valid_custom_id(id)) {
            return tl::make_unexpected(fmt::format("invalid custom indicator id '{}'", id));
        }
        return IndicatorKind::custom(std::string(id));
    }
    for (std::size_t i = 0; i < kWireNames.size(); ++i) {
        if (kWireNames[i] == t) {
            return IndicatorKind{static_cast<IndicatorKindTag>(i), {}};
        }
    }
    return tl::make_unexpected(fmt::format("unknown indicator kind '{}'", t));
}

// For a custom spec the kind carries the formula id but not the formula hash, so two versions of
// one formula have the same kind and differ only in spec_hash.
IndicatorKind IndicatorSpec::kind() const {
    if (const auto* c = get_if<spec::Custom>()) {
        return IndicatorKind::custom(c->formula_id);
    }
    return IndicatorKind{tag(), {}};
}

namespace {
// These tables are indexed by enum value when writing and searched when reading, so their order
// has to follow the enumerators. Entries must stay lowercase, because the text to match is
// lowercased first.
constexpr std::array<std::string_view, 7> kSourceNames = {"close", "open", "high", "low",
                                                          "hl2",   "hlc3", "ohlc4"};
constexpr std::array<std::string_view, 3> kFvgNames = {"fill", "close", "touch"};
constexpr std::array<std::string_view, 2> kSmcNames = {"wick", "close"};

// Finds the name and casts its index to E. The caller must pass text that is already lowercase;
// param names the parameter in the error, and what describes the kind of value expected.
template <class E, std::size_t N>
IndicatorResult<E> enum_from_text(const std::array<std::string_view, N>& names, const std::string& lowered,
                                  std::string_view param, std::string_view what) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == lowered) {
            return static_cast<E>(i);
        }
    }
    return tl::make_unexpected(
        IndicatorError::invalid_parameter(std::string(param), fmt::format("unknown {} '{}'", what, lowered)));
}
} // namespace

// The index is not range-checked, so the argument must be one of the declared enumerators. The
// same holds for the two overloads below.
std::string_view as_str(PriceSource s) noexcept {
    return kSourceNames[static_cast<std::size_t>(s)];
}
std::string_view as_str(FvgMitigationMode m) noexcept {
    return kFvgNames[static_cast<std::size_t>(m)];
}
std::string_view as_str(SmcObMitigationMode m) noexcept {
    return kSmcNames[static_cast<std::size_t>(m)];
}

// Ignores case but does not trim, so " close" is rejected; the two mitigation parsers below trim
// as well.
IndicatorResult<PriceSource> price_source_from_str(std::string_view text) {
    return enum_from_text<PriceSource>(kSourceNames, ascii_lower(text), "source", "price source");
}
IndicatorResult<FvgMitigationMode> fvg_mitigation_from_str(std::string_view text) {
    return enum_from_text<FvgMitigationMode>(kFvgNames, ascii_lower(detail::trim_unicode(text)), "mitigation",
                                             "FVG mitigation mode");
}
IndicatorResult<SmcObMitigationMode> smc_ob_mitigation_from_str(std::string_view text) {
    return enum_from_text<SmcObMitigationMode>(kSmcNames, ascii_lower(detail::trim_unicode(text)),
                                               "obMitigation", "SMC OB mitigation mode");
}

kx_model::SymbolId default_rs_benchmark() {
    // The result is dereferenced without a check, which relies on this literal being one that
    // from_str accepts. extract_benchmark in spec_request.cpp repeats the same literal as its own
    // default, so the two should change together.
    return *kx_model::SymbolId::from_str("US:ARCA:SPY");
}

// Gives the shortest digits that read back as the same double, without an exponent: 20.0 becomes
// 20 and 0.1 stays 0.1.
std::string format_plain_number(double x) {
    // Fixed notation can need over 300 characters, for very large values as well as for tiny ones
    // with many leading zeros. At 400 the buffer holds any double, so the error code is not
    // consulted.
    std::array<char, 400> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
}

// Formats a number for use in a key, rounded to six decimals and without trailing zeros: 2.0 gives
// 2, and 0.1234567 gives 0.123457. Values that differ only beyond the sixth decimal share a key,
// so 2.0000001 also gives 2. NaN and infinite arguments give 0.
std::string format_param_f64(double x) {
    if (!std::isfinite(x)) {
        return "0";
    }
    const double r = std::round(x * 1000000.0) / 1000000.0;
    const double whole = std::trunc(r);
    // Whole results go through an integer, which also drops the sign of a negative zero:
    // -0.0000001 rounds to -0.0 and prints as 0.
    if (std::abs(r - whole) < 1e-9) {
        std::int64_t i = 0;
        // Casting a double outside the int64 range is undefined, so such values are clamped first.
        // The literal itself rounds up to 2^63, which is why the test is >= and not >. For
        // example, 1e20 prints as 9223372036854775807.
        if (whole >= 9223372036854775807.0) {
            i = std::numeric_limits<std::int64_t>::max();
        } else if (whole <= -9223372036854775808.0) {
            i = std::numeric_limits<std::int64_t>::min();
        } else {
            i = static_cast<std::int64_t>(whole);
        }
        return std::to_string(i);
    }
    std::string s = format_plain_number(r);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') {
            s.pop_back();
        }
        if (!s.empty() && s.back() == '.') {
            s.pop_back();
        }
    }
    return s;
}

// Builds custom~id~hash followed by ~name=value for each parameter. With id abc, hash 1f and
// parameters b=2 and a=1.5, the result is custom~abc~1f~a=1.5~b=2, whatever order the parameters
// came in.
std::string custom_spec_hash(std::string_view formula_id, std::string_view formula_hash,
                             const std::vector<std::pair<std::string, double>>& params) {
    std::string out = fmt::format("custom~{}~{}", ascii_lower(detail::trim_unicode(formula_id)),
                                  ascii_lower(detail::trim_unicode(formula_hash)));
    // Sorting pointers leaves the caller's vector untouched and avoids copying the strings; they
    // stay valid because params outlives this call.
    std::vector<const std::pair<std::string, double>*> sorted;
    sorted.reserve(params.size());
    for (const auto& p : params) {
        sorted.push_back(&p);
    }
    // Names are compared as given, case included, and lowercased only when written. Entries with
    // equal names are both kept, in the order they were passed.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* p : sorted) {
        out += '~';
        out += ascii_lower(p->first);
        out += '=';
        out += format_param_f64(p->second);
    }
    return out;
}

namespace {

// An optional leading "+", then one or more digits, without overflowing 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // from_chars does not accept a plus sign, so one is removed here. A second plus or a minus
    // sign still fails, since neither is a digit.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    // The pointer check rejects trailing characters such as the x in 20x, which from_chars would
    // otherwise leave unread without an error.
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

IndicatorResult<double> parse_number_piece(std::string_view text, std::string_view name, double min,
                                           double max) {
    const auto v = kx_model::read_decimal(text);
    // Both bounds are inclusive. The finite test is needed because NaN compares false with min and
    // max and would otherwise pass.
    if (!v || !std::isfinite(*v) || *v < min || *v > max) {
        return tl::make_unexpected(IndicatorError::invalid_parameter(std::string(name), std::string(text)));
    }
    return *v;
}

} // namespace

// Text that is not a number and a number outside 1 to 2000 give different messages: abc is
// reported as not a positive int, while 0 and 2001 are reported as out of range.
IndicatorResult<std::uint64_t> parse_period(std::string_view text, std::string_view name) {
    const auto v = parse_unsigned(text);
    if (!v) {
        return tl::make_unexpected(IndicatorError::invalid_parameter(
            std::string(name), fmt::format("expected positive int, got '{}'", text)));
    }
    if (*v < 1 || *v > 2000) {
        return tl::make_unexpected(IndicatorError::invalid_parameter(
            std::string(name), fmt::format("must be in 1..=2000, got {}", *v)));
    }
    return *v;
}

IndicatorResult<std::uint64_t> parse_int_range(std::string_view text, std::string_view name,
                                               std::uint64_t min, std::uint64_t max) {
    const auto v = parse_unsigned(text);
    if (!v) {
        return tl::make_unexpected(IndicatorError::invalid_parameter(
            std::string(name), fmt::format("expected int, got '{}'", text)));
    }
    if (*v < min || *v > max) {
        return tl::make_unexpected(IndicatorError::invalid_parameter(
            std::string(name), fmt::format("must be in {}..={}, got {}", min, max, *v)));
    }
    return *v;
}

// Compares exactly, without trimming or folding case. Keys reach it already lowercased by
// from_spec_hash, so TRUE in a key still works there.
IndicatorResult<bool> parse_bool_flag(std::string_view text, std::string_view name) {
    if (text == "true" || text == "1") {
        return true;
    }
    if (text == "false" || text == "0") {
        return false;
    }
    return tl::make_unexpected(
        IndicatorError::invalid_parameter(std::string(name), fmt::format("expected 0 or 1, got '{}'", text)));
}

// ---------------------------------------------------------------------------------------
// Writing keys

namespace {

// Replaces ':' with '~' and lowercases, so US:ARCA:SPY becomes us~arca~spy. read_rs_key undoes
// both steps.
std::string benchmark_key(const kx_model::SymbolId& id) {
    std::string s = id.canonical();
    std::replace(s.begin(), s.end(), ':', '~');
    return ascii_lower(s);
}

// Keys write flags as 0 or 1; passing the bool straight to fmt would print true or false.
int flag(bool b) {
    return b ? 1 : 0;
}

// Visitor with one overload per spec type; std::visit does not compile if an alternative has no
// matching overload. Changing a format here changes the keys of existing specs, so keys stored
// elsewhere would no longer compare equal.
struct HashWriter {
    std::string operator()(const spec::Sma& s) const {
        return fmt::format("sma_{}_{}", s.period, as_str(s.source));
    }
    std::string operator()(const spec::Ema& s) const {
        return fmt::format("ema_{}_{}", s.period, as_str(s.source));
    }
    std::string operator()(const spec::Wma& s) const {
        return fmt::format("wma_{}_{}", s.period, as_str(s.source));
    }
    std::string operator()(const spec::Boll& s) const {
        return fmt::format("boll_{}_{}_{}", s.period, format_param_f64(s.std_dev), as_str(s.source));
    }
    std::string operator()(const spec::Vwap&) const { return "vwap_day"; }
    std::string operator()(const spec::Vol& s) const { return fmt::format("vol_{}", s.ma_period); }
    std::string operator()(const spec::Macd& s) const {
        // A close source is left out: 12, 26, 9 on close gives macd_12_26_9, and on open gives
        // macd_12_26_9_open. read_pieces fills in close when the fifth piece is absent, so both
        // forms survive a round trip.
        if (s.source == PriceSource::Close) {
            return fmt::format("macd_{}_{}_{}", s.fast, s.slow, s.signal);
        }
        return fmt::format("macd_{}_{}_{}_{}", s.fast, s.slow, s.signal, as_str(s.source));
    }
    std::string operator()(const spec::Rsi& s) const {
        return fmt::format("rsi_{}_{}", s.period, as_str(s.source));
    }
    std::string operator()(const spec::Rs& s) const {
        return fmt::format("rs_{}_{}_{}", benchmark_key(s.benchmark), s.ma_period, as_str(s.source));
    }
    std::string operator()(const spec::Kdj& s) const {
        return fmt::format("kdj_{}_{}_{}", s.period, s.k_smooth, s.d_smooth);
    }
    std::string operator()(const spec::Atr& s) const { return fmt::format("atr_{}", s.period); }
    std::string operator()(const spec::Obv&) const { return "obv"; }
    std::string operator()(const spec::Adx& s) const { return fmt::format("adx_{}", s.period); }
    std::string operator()(const spec::Supertrend& s) const {
        return fmt::format("supertrend_{}_{}", s.period, format_param_f64(s.multiplier));
    }
    std::string operator()(const spec::EmaRibbon& s) const {
        return fmt::format("ema_ribbon_{}_{}_{}_{}_{}", s.fast, s.mid1, s.mid2, s.slow, as_str(s.source));
    }
    std::string operator()(const spec::SessionHl&) const { return "session_hl"; }
    std::string operator()(const spec::Donchian& s) const { return fmt::format("donchian_{}", s.period); }
    std::string operator()(const spec::Fvg& s) const {
        return fmt::format("fvg_{}_{}_{}_{}_{}", format_param_f64(s.min_gap_pct), as_str(s.mitigation),
                           flag(s.show_mitigated), flag(s.show_midline), s.max_zones);
    }
    std::string operator()(const spec::Smc& s) const {
        return fmt::format("smc_{}_{}_{}_{}_{}_{}", s.swing_length, flag(s.show_structure),
                           flag(s.show_order_blocks), as_str(s.ob_mitigation), s.max_order_blocks,
                           flag(s.show_swings));
    }
    std::string operator()(const spec::Custom& s) const {
        return custom_spec_hash(s.formula_id, s.formula_hash, s.params);
    }
};

} // namespace

std::string IndicatorSpec::spec_hash() const {
    return std::visit(HashWriter{}, v_);
}

// ---------------------------------------------------------------------------------------
// Reading keys

namespace {

// Splits from the right, because the benchmark comes first and may itself contain underscores. For
// us~arca~spy_20_close the last underscore is at 14 and the one before it at 11, giving source
// close, period 20 and benchmark us~arca~spy. The source is mandatory here, and original is used
// only in error texts.
IndicatorResult<IndicatorSpec> read_rs_key(std::string_view rest, std::string_view original) {
    const auto last = rest.rfind('_');
    // Position 0 is rejected too, since last - 1 would wrap around and make the next search cover
    // the whole text.
    if (last == std::string_view::npos || last == 0) {
        return tl::make_unexpected(IndicatorError::invalid_spec_hash(std::string(original)));
    }
    const auto prev = rest.rfind('_', last - 1);
    if (prev == std::string_view::npos) {
        return tl::make_unexpected(IndicatorError::invalid_spec_hash(std::string(original)));
    }
    KX_TRY(source, price_source_from_str(rest.substr(last + 1)));
    const std::string_view period_text = rest.substr(prev + 1, last - prev - 1);
    const auto period = parse_unsigned(period_text);
    if (!period) {
        return tl::make_unexpected(IndicatorError::invalid_parameter(
            "maPeriod", fmt::format("expected non-negative int, got '{}'", period_text)));
    }
    // Zero is allowed for this period, unlike those read by parse_period, so parse_unsigned is
    // called directly.
    if (*period > 2000) {
        return tl::make_unexpected(IndicatorError::invalid_parameter(
            "maPeriod", fmt::format("must be in 0..=2000, got {}", *period)));
    }
    std::string bench(rest.substr(0, prev));
    // Reverses benchmark_key. The uppercase step is needed because from_spec_hash has already
    // lowercased the whole key.
    std::replace(bench.begin(), bench.end(), '~', ':');
    auto sym = kx_model::SymbolId::from_str(detail::ascii_upper(bench));
    if (!sym) {
        return tl::make_unexpected(IndicatorError::invalid_parameter("benchmark", sym.error().message()));
    }
    return IndicatorSpec(spec::Rs{std::move(*sym), *period, source});
}

// Expects two or three pieces, which the caller has checked; a missing third piece means close. S
// must take its period first and its source second.
template <class S>
IndicatorResult<IndicatorSpec> period_source(const std::vector<std::string_view>& p) {
    KX_TRY(period, parse_period(p[1], "period"));
    PriceSource source = PriceSource::Close;
    if (p.size() == 3) {
        KX_TRY(s, price_source_from_str(p[2]));
        source = s;
    }
    return IndicatorSpec(S{period, source});
}

template <class S>
IndicatorResult<IndicatorSpec> period_only(std::string_view piece) {
    KX_TRY(period, parse_period(piece, "period"));
    return IndicatorSpec(S{period});
}

// Chooses the spec by keyword and number of pieces. The matched flag separates an unknown shape
// from a known shape with a bad value: foo_1 leaves it false, while sma_0 leaves it true and
// returns an error about the period. p must hold at least one piece.
IndicatorResult<IndicatorSpec> read_pieces(const std::vector<std::string_view>& p, bool& matched) {
    matched = true;
    const std::size_t n = p.size();
    const std::string_view k = p[0];
    if (n == 1) {
        // A bare vol means a period of 20, the same default that from_request uses.
        if (k == "vol") {
            return IndicatorSpec(spec::Vol{20});
        }
        if (k == "obv") {
            return IndicatorSpec(spec::Obv{});
        }
        if (k == "vwap") {
            return IndicatorSpec(spec::Vwap{});
        }
    }
    // ema also starts the ribbon keys, but those have six or seven pieces and so do not land here.
    if (n == 2 || n == 3) {
        if (k == "ma" || k == "sma") {
            return period_source<spec::Sma>(p);
        }
        if (k == "ema") {
            return period_source<spec::Ema>(p);
        }
        if (k == "wma") {
            return period_source<spec::Wma>(p);
        }
        if (k == "rsi") {
            return period_source<spec::Rsi>(p);
        }
    }
    if (n == 2) {
        if (k == "vol") {
            KX_TRY(period, parse_period(p[1], "maPeriod"));
            return IndicatorSpec(spec::Vol{period});
        }
        if (k == "atr") {
            return period_only<spec::Atr>(p[1]);
        }
        if (k == "adx") {
            return period_only<spec::Adx>(p[1]);
        }
        if (k == "donchian") {
            return period_only<spec::Donchian>(p[1]);
        }
        // Both spellings give the same spec, which is written back as vwap_day.
        if (k == "vwap" && (p[1] == "day" || p[1] == "session")) {
            return IndicatorSpec(spec::Vwap{});
        }
        // The key session_hl contains an underscore, so it arrives as two pieces.
        if (k == "session" && p[1] == "hl") {
            return IndicatorSpec(spec::SessionHl{});
        }
    }
    if ((n == 3 || n == 4) && k == "boll") {
        // The deviation is read before the period, so when both are bad the error names stdDev.
        // The supertrend branch below likewise reads its second number first.
        KX_TRY(sd, parse_number_piece(p[2], "stdDev", 0.0, 20.0));
        KX_TRY(period, parse_period(p[1], "period"));
        PriceSource source = PriceSource::Close;
        if (n == 4) {
            KX_TRY(s, price_source_from_str(p[3]));
            source = s;
        }
        return IndicatorSpec(spec::Boll{period, sd, source});
    }
    if (n == 3 && k == "supertrend") {
        KX_TRY(m, parse_number_piece(p[2], "multiplier", 0.1, 20.0));
        KX_TRY(period, parse_period(p[1], "period"));
        return IndicatorSpec(spec::Supertrend{period, m});
    }
    if (n == 4 && k == "kdj") {
        KX_TRY(period, parse_period(p[1], "period"));
        KX_TRY(ks, parse_period(p[2], "kSmooth"));
        KX_TRY(ds, parse_period(p[3], "dSmooth"));
        return IndicatorSpec(spec::Kdj{period, ks, ds});
    }
    if ((n == 4 || n == 5) && k == "macd") {
        KX_TRY(fast, parse_period(p[1], "fast"));
        KX_TRY(slow, parse_period(p[2], "slow"));
        KX_TRY(signal, parse_period(p[3], "signal"));
        PriceSource source = PriceSource::Close;
        if (n == 5) {
            KX_TRY(s, price_source_from_str(p[4]));
            source = s;
        }
        return IndicatorSpec(spec::Macd{fast, slow, signal, source});
    }
    // ema_ribbon_8_13_21_55 splits into six pieces because the name itself takes two; a seventh
    // piece is the source.
    if ((n == 6 || n == 7) && k == "ema" && p[1] == "ribbon") {
        KX_TRY(fast, parse_period(p[2], "fast"));
        KX_TRY(mid1, parse_period(p[3], "mid1"));
        KX_TRY(mid2, parse_period(p[4], "mid2"));
        KX_TRY(slow, parse_period(p[5], "slow"));
        PriceSource source = PriceSource::Close;
        if (n == 7) {
            KX_TRY(s, price_source_from_str(p[6]));
            source = s;
        }
        return IndicatorSpec(spec::EmaRibbon{fast, mid1, mid2, slow, source});
    }
    // The limits here and in the smc branch match those in from_request. If they drifted apart, a
    // spec built from a request could write a key that this reader refuses.
    if (n == 6 && k == "fvg") {
        KX_TRY(gap, parse_number_piece(p[1], "minGapPct", 0.0, 10.0));
        KX_TRY(mit, fvg_mitigation_from_str(p[2]));
        KX_TRY(show_mit, parse_bool_flag(p[3], "showMitigated"));
        KX_TRY(show_mid, parse_bool_flag(p[4], "showMidline"));
        KX_TRY(zones, parse_int_range(p[5], "maxZones", 1, 100));
        return IndicatorSpec(spec::Fvg{gap, mit, show_mit, show_mid, zones});
    }
    if (n == 7 && k == "smc") {
        KX_TRY(swing, parse_int_range(p[1], "swingLength", 2, 50));
        KX_TRY(structure, parse_bool_flag(p[2], "showStructure"));
        KX_TRY(obs, parse_bool_flag(p[3], "showOrderBlocks"));
        KX_TRY(mit, smc_ob_mitigation_from_str(p[4]));
        KX_TRY(max_obs, parse_int_range(p[5], "maxOrderBlocks", 1, 30));
        KX_TRY(swings, parse_bool_flag(p[6], "showSwings"));
        return IndicatorSpec(spec::Smc{swing, structure, obs, mit, max_obs, swings});
    }
    // The error carries no text because from_spec_hash replaces it with one that quotes the
    // caller's input. Keys from custom_spec_hash end up here as well: they use '~' and match no
    // keyword.
    matched = false;
    return tl::make_unexpected(IndicatorError::invalid_spec_hash({}));
}

} // namespace

IndicatorResult<IndicatorSpec> IndicatorSpec::from_spec_hash(std::string_view text) {
    // The pieces are views into this string, so it has to outlive the call to read_pieces.
    const std::string lowered = ascii_lower(detail::trim_unicode(text));
    const std::string_view l = lowered;
    // Handled before splitting, since underscores in the benchmark would upset the piece count. An
    // rsi_ key does not match this prefix.
    if (l.substr(0, 3) == "rs_") {
        return read_rs_key(l.substr(3), text);
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Adds one piece even for empty text, so p[0] exists in read_pieces. Adjacent underscores give
    // an empty piece: sma__20 fails because its period is empty.
    while (true) {
        const auto pos = l.find('_', start);
        pieces.push_back(
            l.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) {
            break;
        }
        start = pos + 1;
    }
    bool matched = false;
    auto result = read_pieces(pieces, matched);
    if (!matched) {
        return tl::make_unexpected(IndicatorError::invalid_spec_hash(std::string(text)));
    }
    return result;
}

} // namespace kx_math
