/*
 * Pins the text keys that identify an indicator and its parameters. Built-in specs are written
 * with spec_hash and read back with from_spec_hash, which must restore an equal spec for canonical
 * keys. The reader also takes looser spellings, and for bad text it reports either an unusable key
 * or the parameter at fault. The last two tests cover the number formatting used inside keys and
 * the keys of custom indicators, which are written but refused by the reader.
 */
#include "kx_math/indicators/spec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kx_math;

namespace {

// Dereferences the result without a check, so pass text that is known to parse.
kx_model::SymbolId sym(const char* text) {
    return *kx_model::SymbolId::from_str(text);
}

std::string hash_error(std::string_view text) {
    auto r = IndicatorSpec::from_spec_hash(text);
    // An accepted text returns "ok: " and its key, so a case that should have failed shows what it
    // was read as.
    return r ? std::string("ok: ") + r->spec_hash() : r.error().message();
}

} // namespace

TEST(IndicatorSpecHash, DefaultSpecsWriteTheCanonicalKeys) {
    // Fields are joined by underscores, so the benchmark's colons become tildes and its letters
    // lower case. MACD leaves out a close source but writes any other, as the two MACD rows show.
    // Flags are written as 0 or 1.
    const std::vector<std::pair<IndicatorSpec, std::string>> cases = {
        {spec::Sma{}, "sma_20_close"},
        {spec::Ema{}, "ema_20_close"},
        {spec::Wma{}, "wma_20_close"},
        {spec::Boll{}, "boll_20_2_close"},
        {spec::Vwap{}, "vwap_day"},
        {spec::Vol{}, "vol_20"},
        {spec::Macd{}, "macd_12_26_9"},
        {spec::Macd{12, 26, 9, PriceSource::Hl2}, "macd_12_26_9_hl2"},
        {spec::Rsi{}, "rsi_14_close"},
        {spec::Rs{sym("US:ARCA:SPY"), 20, PriceSource::Close}, "rs_us~arca~spy_20_close"},
        {spec::Kdj{}, "kdj_9_3_3"},
        {spec::Atr{}, "atr_14"},
        {spec::Obv{}, "obv"},
        {spec::Adx{}, "adx_14"},
        {spec::Supertrend{}, "supertrend_10_3"},
        {spec::EmaRibbon{}, "ema_ribbon_8_13_21_55_close"},
        {spec::SessionHl{}, "session_hl"},
        {spec::Donchian{}, "donchian_20"},
        {spec::Fvg{}, "fvg_0_fill_0_1_12"},
        {spec::Smc{}, "smc_5_1_1_wick_6_1"},
    };
    for (const auto& [s, key] : cases) {
        EXPECT_EQ(s.spec_hash(), key);
        auto back = IndicatorSpec::from_spec_hash(key);
        // Stops before the dereference below, which needs a value.
        ASSERT_TRUE(back) << key << ": " << back.error().message();
        EXPECT_EQ(*back, s) << key;
    }
}

TEST(IndicatorSpecHash, NonDefaultSpecsRoundTrip) {
    // Values at the edges of the ranges, such as periods 1 and 2000, maPeriod 0 and a six-decimal
    // multiplier. BTC_USDT holds an underscore, which is also the field separator, so the reader
    // cannot simply end the benchmark at the first one. A MACD with fast 30 and slow 10 is legal:
    // no order between the two is enforced.
    const std::vector<IndicatorSpec> specs = {
        spec::Sma{1, PriceSource::Ohlc4},
        spec::Ema{2000, PriceSource::Hlc3},
        spec::Boll{7, 0.0, PriceSource::Low},
        spec::Boll{7, 2.125, PriceSource::High},
        spec::Macd{30, 10, 5, PriceSource::Open},
        spec::Rs{sym("CRYPTO:BINANCE:BTC_USDT"), 0, PriceSource::Open},
        spec::Rs{sym("CN:SSE:600000"), 2000, PriceSource::Hl2},
        spec::Kdj{5, 1, 2000},
        spec::Supertrend{3, 0.1},
        spec::Supertrend{3, 19.999999},
        spec::EmaRibbon{55, 21, 13, 8, PriceSource::Open},
        spec::Fvg{9.5, FvgMitigationMode::Touch, true, false, 100},
        spec::Smc{50, false, true, SmcObMitigationMode::Close, 30, false},
        spec::Vol{1},
    };
    for (const auto& s : specs) {
        auto back = IndicatorSpec::from_spec_hash(s.spec_hash());
        ASSERT_TRUE(back) << s.spec_hash() << ": " << back.error().message();
        EXPECT_EQ(*back, s) << s.spec_hash();
    }
    // Seven decimals round away; the key then reads back as the rounded value.
    EXPECT_EQ(IndicatorSpec(spec::Boll{20, 2.0000001, PriceSource::Close}).spec_hash(), "boll_20_2_close");
    // The key is lossy beyond six decimals: 2.0000001 and 2 share it, and reading it gives the
    // default Boll rather than the spec that was written.
    EXPECT_EQ(*IndicatorSpec::from_spec_hash("boll_20_2_close"), IndicatorSpec(spec::Boll{}));
}

TEST(IndicatorSpecHash, ReaderAcceptsAliasesAndShortForms) {
    // Letter case and surrounding whitespace are ignored, including whitespace outside ASCII. A
    // left-out source means close, a bare vol means period 20, and ma is read as sma. Numbers may
    // have a plus sign or an exponent, so 1e1 is 10, and a flag may be spelled true.
    const std::vector<std::pair<std::string, IndicatorSpec>> cases = {
        {"  SMA_20_CLOSE \t", spec::Sma{}},
        {"ma_20", spec::Sma{}},
        {"sma_+20_close", spec::Sma{}},
        {"vol", spec::Vol{20}},
        {"vol_5", spec::Vol{5}},
        {"vwap", spec::Vwap{}},
        {"vwap_session", spec::Vwap{}},
        {"VWAP_DAY", spec::Vwap{}},
        {"boll_20_2", spec::Boll{}},
        {"boll_20_1e1_close", spec::Boll{20, 10.0, PriceSource::Close}},
        {"macd_12_26_9_hl2", spec::Macd{12, 26, 9, PriceSource::Hl2}},
        {"macd_12_26_9_close", spec::Macd{}},
        {"ema_ribbon_8_13_21_55", spec::EmaRibbon{}},
        {"fvg_0_fill_true_1_12", spec::Fvg{0.0, FvgMitigationMode::Fill, true, true, 12}},
        {"rs_crypto~binance~btc_usdt_20_close",
         spec::Rs{sym("CRYPTO:BINANCE:BTC_USDT"), 20, PriceSource::Close}},
        {"rs_us~arca~spy_0_open", spec::Rs{sym("US:ARCA:SPY"), 0, PriceSource::Open}},
        {"\xE3\x80\x80obv\xC2\xA0", spec::Obv{}},
    };
    for (const auto& [text, want] : cases) {
        auto got = IndicatorSpec::from_spec_hash(text);
        ASSERT_TRUE(got) << text << ": " << got.error().message();
        EXPECT_EQ(*got, want) << text;
    }
}

TEST(IndicatorSpecHash, ReaderErrors) {
    // A key with an unknown name or the wrong number of fields is refused whole, and the message
    // quotes the text as given, spaces included. Once the shape fits, the message names the
    // parameter instead and quotes the lower-cased field, so SMA_20_X complains about 'x'. An
    // empty field still counts as a field, which is why sma__close fails on its period. Digits too
    // long for an integer are reported as unreadable, not as out of range, and nan and inf are
    // refused although they can be read as doubles.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rs_20_close", "invalid indicator spec hash 'rs_20_close'"},
        {"rs_us~arca~spy_2001_close",
         "invalid indicator parameter 'maPeriod': must be in 0..=2000, got 2001"},
        {"rs_us~arca~spy_-1_close",
         "invalid indicator parameter 'maPeriod': expected non-negative int, got '-1'"},
        {"rs_us~arca~spy_20_mid", "invalid indicator parameter 'source': unknown price source 'mid'"},
        {"rs_xx~arca~spy_20_close", "invalid indicator parameter 'benchmark': unsupported market 'XX'"},
        {"sma_0_close", "invalid indicator parameter 'period': must be in 1..=2000, got 0"},
        {"sma_2001", "invalid indicator parameter 'period': must be in 1..=2000, got 2001"},
        {"sma_abc", "invalid indicator parameter 'period': expected positive int, got 'abc'"},
        {"sma__close", "invalid indicator parameter 'period': expected positive int, got ''"},
        {"sma_99999999999999999999", "invalid indicator parameter 'period': expected positive int, got "
                                     "'99999999999999999999'"},
        {"sma_20_close_x", "invalid indicator spec hash 'sma_20_close_x'"},
        {"", "invalid indicator spec hash ''"},
        {" foo ", "invalid indicator spec hash ' foo '"},
        {"SMA_20_X", "invalid indicator parameter 'source': unknown price source 'x'"},
        {"boll_20_nan_close", "invalid indicator parameter 'stdDev': nan"},
        {"boll_20_inf_close", "invalid indicator parameter 'stdDev': inf"},
        {"boll_20_21_close", "invalid indicator parameter 'stdDev': 21"},
        {"boll_20_x_close", "invalid indicator parameter 'stdDev': x"},
        {"supertrend_10_0.05", "invalid indicator parameter 'multiplier': 0.05"},
        {"fvg_0_fill_yes_1_12", "invalid indicator parameter 'showMitigated': expected 0 or 1, got 'yes'"},
        {"fvg_0_fill_0_1_101", "invalid indicator parameter 'maxZones': must be in 1..=100, got 101"},
        {"fvg_11_fill_0_1_12", "invalid indicator parameter 'minGapPct': 11"},
        {"fvg_0_wick_0_1_12", "invalid indicator parameter 'mitigation': unknown FVG mitigation mode 'wick'"},
        {"smc_1_1_1_wick_6_1", "invalid indicator parameter 'swingLength': must be in 2..=50, got 1"},
        {"smc_x_1_1_wick_6_1", "invalid indicator parameter 'swingLength': expected int, got 'x'"},
        {"smc_5_1_1_fill_6_1",
         "invalid indicator parameter 'obMitigation': unknown SMC OB mitigation mode 'fill'"},
        {"kdj_9_0_3", "invalid indicator parameter 'kSmooth': must be in 1..=2000, got 0"},
        {"macd_12_26_x", "invalid indicator parameter 'signal': expected positive int, got 'x'"},
        {"ema_ribbon_8_13_21_0", "invalid indicator parameter 'slow': must be in 1..=2000, got 0"},
        {"session", "invalid indicator spec hash 'session'"},
        {"custom~myosc~1a2b3c4d", "invalid indicator spec hash 'custom~myosc~1a2b3c4d'"},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(hash_error(text), want) << text;
    }
}

TEST(IndicatorSpecHash, FormatParam) {
    const double inf = std::numeric_limits<double>::infinity();
    // Values are rounded to six decimals and trailing zeros dropped: 1.9999996 becomes 2,
    // 0.1234567 becomes 0.123457 and 2.5e-7 vanishes to 0. Infinities, NaN and negative zero are
    // all written as 0, so a key never holds "inf" or "-0". Huge values stop at the limits of a
    // signed 64-bit integer.
    const std::vector<std::pair<double, std::string>> cases = {
        {inf, "0"},
        {-inf, "0"},
        {std::nan(""), "0"},
        {3.0, "3"},
        {0.1, "0.1"},
        {2.5e-7, "0"},
        {1.9999996, "2"},
        {2.5, "2.5"},
        {0.05, "0.05"},
        {1.0000004, "1"},
        {0.1234567, "0.123457"},
        {-0.0, "0"},
        {-2.5, "-2.5"},
        {1e30, "9223372036854775807"},
        {-1e30, "-9223372036854775808"},
    };
    for (const auto& [x, want] : cases) {
        EXPECT_EQ(format_param_f64(x), want) << x;
    }
}

TEST(IndicatorSpecHash, CustomKeys) {
    // The name is trimmed, name and hash are lower-cased, and the parameters are sorted, so length
    // comes before mult whatever order they were given in.
    EXPECT_EQ(custom_spec_hash(" MyOsc ", "1A2B3C4D", {{"mult", 2.5}, {"length", 14.0}}),
              "custom~myosc~1a2b3c4d~length=14~mult=2.5");
    EXPECT_EQ(custom_spec_hash("a", "h", {}), "custom~a~h");
    EXPECT_EQ(custom_spec_hash("a", "h", {{"x", std::nan("")}}), "custom~a~h~x=0");
    // Sorting uses the original spelling and lower-casing comes after it. Capitals sort first,
    // giving Len, le, len, which are then written as len, le, len. Swapping the two steps would
    // change existing keys.
    EXPECT_EQ(custom_spec_hash("a", "h", {{"len", 1.0}, {"Len", 2.0}, {"le", 3.0}}),
              "custom~a~h~len=2~le=3~len=1");
    // The last field, 10, leaves no trace in the key.
    IndicatorSpec c = spec::Custom{"MyOsc", "1A2B3C4D", {{"mult", 2.5}}, 10};
    EXPECT_EQ(c.spec_hash(), "custom~myosc~1a2b3c4d~mult=2.5");
    // Unlike the key, the wire name keeps the capitals of the id.
    EXPECT_EQ(c.kind().as_wire_string(), "CUSTOM:MyOsc");
}
