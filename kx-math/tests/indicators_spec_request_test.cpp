/*
 * Pins how a JSON request for an indicator becomes a validated spec. Text goes first through the
 * JSON reader, which settles the kind and the overall shape, and then through from_request, which
 * fills in defaults, converts and range-checks the parameters. Results are compared as spec keys
 * and failures as messages, so one table of strings covers both steps. The last test looks at the
 * kind on its own, and at requests read from a list or from an already parsed value.
 */
#include "kx_math/indicators/spec_request.hpp"

#include <gtest/gtest.h>

using namespace kx_math;
namespace json = kx_model::json;

namespace {

// Reads a request from JSON text and validates it; the message of whichever step failed.
std::string outcome(std::string_view text) {
    auto req = json::from_text<IndicatorSpecRequest>(text);
    if (!req) {
        // The prefix separates a failure of the JSON step from one of the validation step, whose
        // message is returned bare.
        return "json: " + req.error().message;
    }
    auto spec = IndicatorSpec::from_request(*req);
    return spec ? spec->spec_hash() : spec.error().message();
}

} // namespace

// Fractions are rounded to the nearest integer with halves going up: 20.5 gives 21 and 2.5 gives
// 3, where rounding halves to even would give 2. For maPeriod, 0.4 becomes 0, which is in its
// range.
TEST(IndicatorSpecRequest, DefaultsAndRounding) {
    // A missing parameter and a null one both take the default. Names are matched exactly and
    // those the kind does not use are ignored, so "Period" leaves the 20 in place and a bad stdDev
    // does no harm to an SMA. A request may also be an array holding the kind and then the
    // parameters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"kind":"SMA"})", "sma_20_close"},
        {R"({"kind":"SMA","params":{}})", "sma_20_close"},
        {R"({"kind":"SMA","params":{"period":null,"source":null}})", "sma_20_close"},
        {R"(["SMA"])", "sma_20_close"},
        {R"(["EMA",{"period":5}])", "ema_5_close"},
        {R"({"kind":" SMA ","params":{"period":20.5}})", "sma_21_close"},
        {R"({"kind":"SMA","params":{"period":2.5}})", "sma_3_close"},
        {R"({"kind":"SMA","params":{"period":1999.5}})", "sma_2000_close"},
        {R"({"kind":"SMA","params":{"period":2000}})", "sma_2000_close"},
        {R"({"kind":"SMA","params":{"Period":5}})", "sma_20_close"},
        {R"({"kind":"SMA","params":{"period":5,"stdDev":"x","source":"HL2"}})", "sma_5_hl2"},
        {R"({"kind":"BOLL","params":{"stdDev":0}})", "boll_20_0_close"},
        {R"({"kind":"BOLL","params":{"stdDev":2.5,"period":10}})", "boll_10_2.5_close"},
        {R"({"kind":"VWAP","params":{"source":5}})", "vwap_day"},
        {R"({"kind":"MACD","params":{"fast":30,"slow":10}})", "macd_30_10_9"},
        {R"({"kind":"MACD","params":{"source":"open"}})", "macd_12_26_9_open"},
        {R"({"kind":"RS"})", "rs_us~arca~spy_20_close"},
        {R"({"kind":"RS","params":{"maPeriod":0,"benchmark":"  CRYPTO:binance:btc_usdt "}})",
         "rs_crypto~binance~btc_usdt_0_close"},
        {R"({"kind":"RS","params":{"maPeriod":0.4}})", "rs_us~arca~spy_0_close"},
        {R"({"kind":"KDJ"})", "kdj_9_3_3"},
        {R"({"kind":"VOL"})", "vol_20"},
        {R"({"kind":"ATR"})", "atr_14"},
        {R"({"kind":"ADX"})", "adx_14"},
        {R"({"kind":"OBV"})", "obv"},
        {R"({"kind":"SUPERTREND"})", "supertrend_10_3"},
        {R"({"kind":"EMA_RIBBON"})", "ema_ribbon_8_13_21_55_close"},
        {R"({"kind":"SESSION_HL"})", "session_hl"},
        {R"({"kind":"DONCHIAN"})", "donchian_20"},
        {R"({"kind":"FVG"})", "fvg_0_fill_0_1_12"},
        {R"({"kind":"FVG","params":{"mitigation":" Touch ","showMidline":" TRUE ","showMitigated":0.5}})",
         "fvg_0_touch_1_1_12"},
        {R"({"kind":"FVG","params":{"showMidline":0,"showMitigated":"1"}})", "fvg_0_fill_1_0_12"},
        {R"({"kind":"SMC"})", "smc_5_1_1_wick_6_1"},
        {R"({"kind":"SMC","params":{"maxOrderBlocks":29.5,"showSwings":false,"obMitigation":"CLOSE"}})",
         "smc_5_1_1_close_30_0"},
    };
    // For flags, numbers count as true unless zero, and strings are trimmed and compared without
    // case. In the FVG row with Touch, 0.5 and " TRUE " therefore both end up as 1 in the key.
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(outcome(text), want) << text;
    }
}

TEST(IndicatorSpecRequest, ParameterErrors) {
    // Leading text shared by the parameter errors; the custom kind in the last row fails with a
    // message of its own.
    const std::string p = "invalid indicator parameter ";
    // The range is tested on the number as sent, before rounding. So 2000.4 is refused although it
    // would round to 2000, and so is a maPeriod of -0.4, while 1999.5 passes and becomes 2000.
    // Numbers in quotes and booleans are not converted to numbers. When two parameters are bad,
    // one is reported: period before stdDev, and mitigation before minGapPct. A source is
    // lower-cased but not trimmed, unlike a mitigation mode, so " close" fails. The market part of
    // a benchmark must be in capitals, though the exchange and code need not be.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"kind":"SMA","params":{"period":0.4}})", p + "'period': must be in 1..=2000, got 0.4"},
        {R"({"kind":"SMA","params":{"period":0}})", p + "'period': must be in 1..=2000, got 0"},
        {R"({"kind":"SMA","params":{"period":-3}})", p + "'period': must be in 1..=2000, got -3"},
        {R"({"kind":"SMA","params":{"period":2000.4}})", p + "'period': must be in 1..=2000, got 2000.4"},
        {R"({"kind":"SMA","params":{"period":"20"}})", p + "'period': expected numeric value"},
        {R"({"kind":"SMA","params":{"period":true}})", p + "'period': expected numeric value"},
        {R"({"kind":"BOLL","params":{"stdDev":20.5}})", p + "'stdDev': must be in 0..=20, got 20.5"},
        {R"({"kind":"BOLL","params":{"period":0,"stdDev":99}})", p + "'period': must be in 1..=2000, got 0"},
        {R"({"kind":"SUPERTREND","params":{"multiplier":0.05}})",
         p + "'multiplier': must be in 0.1..=20, got 0.05"},
        {R"({"kind":"SUPERTREND","params":{"multiplier":[]}})", p + "'multiplier': expected numeric value"},
        {R"({"kind":"FVG","params":{"showMidline":"yes"}})", p + "'showMidline': expected bool, got 'yes'"},
        {R"({"kind":"FVG","params":{"showMidline":[]}})", p + "'showMidline': expected boolean value"},
        {R"({"kind":"FVG","params":{"showMitigated":{}}})", p + "'showMitigated': expected boolean value"},
        {R"({"kind":"SMA","params":{"source":" close"}})", p + "'source': unknown price source ' close'"},
        {R"({"kind":"SMA","params":{"source":"Mid"}})", p + "'source': unknown price source 'mid'"},
        {R"({"kind":"SMA","params":{"source":1}})", p + "'source': expected source string"},
        {R"({"kind":"FVG","params":{"mitigation":"wick"}})",
         p + "'mitigation': unknown FVG mitigation mode 'wick'"},
        {R"({"kind":"FVG","params":{"mitigation":"x","minGapPct":99}})",
         p + "'mitigation': unknown FVG mitigation mode 'x'"},
        {R"({"kind":"SMC","params":{"obMitigation":5}})", p + "'obMitigation': expected string"},
        {R"({"kind":"SMC","params":{"obMitigation":"fill"}})",
         p + "'obMitigation': unknown SMC OB mitigation mode 'fill'"},
        {R"({"kind":"FVG","params":{"maxZones":0}})", p + "'maxZones': must be in 1..=100, got 0"},
        {R"({"kind":"FVG","params":{"minGapPct":10.5}})", p + "'minGapPct': must be in 0..=10, got 10.5"},
        {R"({"kind":"SMC","params":{"swingLength":1}})", p + "'swingLength': must be in 2..=50, got 1"},
        {R"({"kind":"SMC","params":{"maxOrderBlocks":30.4}})",
         p + "'maxOrderBlocks': must be in 1..=30, got 30.4"},
        {R"({"kind":"RS","params":{"benchmark":"us:arca:spy"}})", p + "'benchmark': unsupported market 'us'"},
        {R"({"kind":"RS","params":{"benchmark":5}})", p + "'benchmark': expected symbol id string"},
        {R"({"kind":"RS","params":{"benchmark":""}})",
         p + "'benchmark': invalid canonical SymbolId '', expected MARKET:EXCHANGE:CODE"},
        {R"({"kind":"RS","params":{"maPeriod":-0.4}})", p + "'maPeriod': must be in 0..=2000, got -0.4"},
        {R"({"kind":"RS","params":{"maPeriod":2001}})", p + "'maPeriod': must be in 0..=2000, got 2001"},
        {R"({"kind":"CUSTOM:abc"})",
         "unsupported indicator kind 'CUSTOM:abc must be resolved via custom formula storage'"},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(outcome(text), want) << text;
    }
}

TEST(IndicatorSpecRequest, KindReading) {
    // Without a kind the request fails in the JSON step, so from_request is not reached.
    EXPECT_EQ(outcome(R"({"params":{}})"), "json: missing field `kind`");
    // Kinds are case-sensitive here, although the spec key reader accepts either case.
    EXPECT_EQ(outcome(R"({"kind":"sma"})"), "json: unknown indicator kind 'sma'");
    EXPECT_EQ(outcome(R"({"kind":"CUSTOM:"})"), "json: invalid custom indicator id ''");
    EXPECT_EQ(outcome(R"({"kind":"CUSTOM:a b"})"), "json: invalid custom indicator id 'a b'");
    // Only a fragment is compared, which leaves the rest of the wording open.
    EXPECT_NE(outcome(R"({"kind":5})").find("invalid type"), std::string::npos);
    EXPECT_NE(outcome(R"({"kind":"SMA","params":[1]})").find("invalid type"), std::string::npos);

    // Spaces around the whole text and after the colon are dropped, while the hyphen, digit and
    // underscore of the id are kept.
    auto custom = IndicatorKind::from_wire_text(" CUSTOM:  my-ind_1 ");
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->tag, IndicatorKindTag::Custom);
    EXPECT_EQ(custom->custom_id, "my-ind_1");
    EXPECT_EQ(custom->as_wire_string(), "CUSTOM:my-ind_1");
    // An id may have 64 characters; the next check shows that 65 is refused, with the id quoted in
    // full.
    EXPECT_TRUE(IndicatorKind::from_wire_text("CUSTOM:" + std::string(64, 'a')));
    EXPECT_EQ(IndicatorKind::from_wire_text("CUSTOM:" + std::string(65, 'a')).error(),
              "invalid custom indicator id '" + std::string(65, 'a') + "'");
    EXPECT_EQ(json::to_text(*custom), "\"CUSTOM:my-ind_1\"");
    // Goes through the built-in kinds by number, which relies on their tags running from 0 to
    // kBuiltinKindCount - 1 without gaps. Each must survive the trip to its wire name and back.
    for (std::size_t i = 0; i < kBuiltinKindCount; ++i) {
        const auto tag = static_cast<IndicatorKindTag>(i);
        auto k = IndicatorKind::from_wire_text(builtin_wire_name(tag));
        ASSERT_TRUE(k);
        EXPECT_EQ(k->tag, tag);
    }

    // A list of requests fails as a whole at its first bad element.
    auto list = json::from_text<std::vector<IndicatorSpecRequest>>(R"([{"kind":"SMA"},{"kind":"nope"}])");
    ASSERT_FALSE(list);
    // The element's own message comes through unchanged, without its position in the list.
    EXPECT_EQ(list.error().message, "unknown indicator kind 'nope'");
    // From an already parsed value the same readers apply.
    auto v = json::parse(R"({"kind":"EMA","params":{"period":7}})");
    // The parse result is dereferenced unchecked, which is acceptable because the text above is a
    // fixed, valid literal.
    auto from_value = json::from_value<IndicatorSpecRequest>(*v);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(IndicatorSpec::from_request(*from_value)->spec_hash(), "ema_7_close");
}
