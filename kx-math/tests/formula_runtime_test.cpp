// The formula runtime: each op on hand-built IR, the streaming contract (live equals
// commit, reset, checkpoint), the built-in indicators it must agree with, the registry and
// the allocation-free live update.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "indicators_test_bars.hpp"
#include "kx_math/formula/custom.hpp"
#include "kx_math/formula/runtime.hpp"
#include "kx_math/indicators/registry.hpp"
#include "testkit/paths.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Declared by hand and only in address or thread sanitizer builds, whose runtime supplies the
// function. The macro below turns on both the hooks near the end of the file and the real body of
// the allocation test; without it that test skips.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#define FORMULA_TEST_SEES_ALLOCATIONS 1
#endif

namespace formula_runtime_test {

using namespace kx_math::formula;
using kx_math::IndicatorPoint;
using kx_model::Bar;
using kx_test::kNaN;
using K = IrOp::Kind;

// A failed compile is reported with EXPECT_TRUE, since ASSERT cannot be used in a function that
// returns a value. The caller then gets an empty formula rather than a null pointer, so it can
// dereference the result either way.
std::shared_ptr<const CompiledFormula> formula_of(std::string_view source) {
    auto r = compile_formula(source);
    EXPECT_TRUE(r) << source << ": " << (r ? "" : r.error().to_string());
    return std::make_shared<const CompiledFormula>(r ? std::move(*r) : CompiledFormula{});
}

// The same compiled formula goes in twice, once inside the spec and once as the program to run,
// and both share ownership of it. Two indicators made from one formula therefore share the program
// but not the running state.
FormulaStreamingIndicator indicator(std::shared_ptr<const CompiledFormula> f) {
    return FormulaStreamingIndicator(kx_math::spec::Custom{"t", f->formula_hash, {}, 0, f}, f);
}

// NaN matches NaN, which a plain comparison would reject. Otherwise the tolerance is 1e-12
// absolute for expected values up to 1 and relative above that: for 1024 it is about 1e-9. An
// infinite result never matches a finite expectation, nor does a number match an expected NaN.
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) <= 1e-12 * std::max(1.0, std::abs(b));
}

std::string series_text(const std::vector<double>& v) {
    std::string out;
    for (double x : v) {
        out += fmt::format("{} ", x);
    }
    return out;
}

// Output 0 of a hand-built program over bars whose every price is the given close; slot 0
// is always the close.
std::vector<double> run_ops(std::vector<IrOp> ops, const std::vector<double>& closes) {
    auto f = std::make_shared<CompiledFormula>();
    f->ops = std::move(ops);
    // Inserting at the front moves the caller's ops up by one, so their first op lands in slot 1.
    // Slot numbers inside the ops must already allow for this.
    f->ops.insert(f->ops.begin(), IrOp::series(SeriesField::Close));
    // An op writes the slot with its own index, so the last op in the list is the one under test.
    // With three constants and one op the list has five entries and the output is slot 4.
    f->output_slots = {static_cast<Slot>(f->ops.size() - 1)};
    f->outputs.resize(1);
    auto ind = indicator(f);
    std::vector<double> out;
    std::int64_t t = 0;
    for (double c : closes) {
        // The time advances before each commit, so the bars are 60000 apart and strictly
        // increasing, starting at 60000.
        out.push_back(ind.commit_bar(kx_test::flat(t += 60000, c)).values[0]);
    }
    return out;
}

TEST(FormulaRuntime, StatelessOps) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        IrOp op; // over slots 1, 2, 3 holding a, b, c
        // Operands an op does not read are left at 0 in the table.
        double a, b, c, expected;
    };
    // Binary ops read slots 1 and 2 only, so c has no effect on those rows.
    const auto bin = [](BinOp op) { return IrOp::binary(op, 1, 2); };
    // Arithmetic that would give an infinity gives NaN instead, and a divisor as small as 1e-19
    // counts as zero although 1 / 1e-19 is finite. Comparisons pass NaN on, while And, Or, Not and
    // If take a non-finite operand as false, so "not nan" is 1 and "if nan" picks the third
    // operand. Eq has a tolerance between 1e-13 and 1e-11. Mod keeps the sign of the dividend, and
    // Round takes halves away from zero. Between and Clamp get the larger bound first here.
    const Case cases[] = {
        {"add", bin(BinOp::Add), 2, 3, 0, 5},
        {"add nan", bin(BinOp::Add), kNaN, 3, 0, kNaN},
        {"sub inf", bin(BinOp::Sub), inf, 3, 0, kNaN},
        {"mul", bin(BinOp::Mul), 2, 3, 0, 6},
        {"div", bin(BinOp::Div), 1, 4, 0, 0.25},
        {"div tiny", bin(BinOp::Div), 1, 1e-19, 0, kNaN},
        {"div overflow", bin(BinOp::Div), 1e300, 1e-17, 0, kNaN},
        {"mod", bin(BinOp::Mod), -7, 3, 0, -1},
        {"mod zero", bin(BinOp::Mod), 7, 0, 0, kNaN},
        {"pow", bin(BinOp::Pow), 2, 10, 0, 1024},
        {"pow overflow", bin(BinOp::Pow), 10, 400, 0, kNaN},
        {"pow nan", bin(BinOp::Pow), -8, 1.0 / 3.0, 0, kNaN},
        {"eq near", bin(BinOp::Eq), 1, 1 + 1e-13, 0, 1},
        {"eq far", bin(BinOp::Eq), 1, 1 + 1e-11, 0, 0},
        {"eq nan", bin(BinOp::Eq), kNaN, kNaN, 0, kNaN},
        {"ne", bin(BinOp::Ne), 1, 2, 0, 1},
        {"lt", bin(BinOp::Lt), 1, 2, 0, 1},
        {"le", bin(BinOp::Le), 2, 2, 0, 1},
        {"gt", bin(BinOp::Gt), 1, 2, 0, 0},
        {"ge nan", bin(BinOp::Ge), kNaN, 2, 0, kNaN},
        {"and", bin(BinOp::And), 2, 3, 0, 1},
        {"and nan", bin(BinOp::And), kNaN, 3, 0, 0},
        {"or inf", bin(BinOp::Or), inf, 0, 0, 0},
        {"or", bin(BinOp::Or), 0, -1, 0, 1},
        {"neg", IrOp::unary(UnaryOp::Neg, 1), 2, 0, 0, -2},
        {"not nan", IrOp::unary(UnaryOp::Not, 1), kNaN, 0, 0, 1},
        {"not 2", IrOp::unary(UnaryOp::Not, 1), 2, 0, 0, 0},
        {"abs", IrOp::math(MathFn::Abs, 1), -2, 0, 0, 2},
        {"sqrt neg", IrOp::math(MathFn::Sqrt, 1), -1, 0, 0, kNaN},
        {"ln 0", IrOp::math(MathFn::Ln, 1), 0, 0, 0, kNaN},
        {"log10", IrOp::math(MathFn::Log10, 1), 1000, 0, 0, 3},
        {"exp overflow", IrOp::math(MathFn::Exp, 1), 1000, 0, 0, kNaN},
        {"sign -0", IrOp::math(MathFn::Sign, 1), -0.0, 0, 0, 0},
        {"sign", IrOp::math(MathFn::Sign, 1), -3, 0, 0, -1},
        {"floor", IrOp::math(MathFn::Floor, 1), -1.5, 0, 0, -2},
        {"ceil", IrOp::math(MathFn::Ceil, 1), -1.5, 0, 0, -1},
        {"round half", IrOp::math(MathFn::Round, 1), -2.5, 0, 0, -3},
        {"round inf", IrOp::math(MathFn::Round, 1), inf, 0, 0, kNaN},
        {"isnan", IrOp::math(MathFn::IsNan, 1), kNaN, 0, 0, 1},
        {"isfinite inf", IrOp::math(MathFn::IsFinite, 1), inf, 0, 0, 0},
        {"max", IrOp::of(K::Max, 1, 2), 1, 2, 0, 2},
        {"max nan", IrOp::of(K::Max, 1, 2), 1, kNaN, 0, kNaN},
        {"min", IrOp::of(K::Min, 1, 2), 1, 2, 0, 1},
        {"nz", IrOp::of(K::Nz, 1, 2), kNaN, 7, 0, 7},
        {"nz finite", IrOp::of(K::Nz, 1, 2), 3, 7, 0, 3},
        {"nz nan fallback", IrOp::of(K::Nz, 1, 2), inf, kNaN, 0, kNaN},
        {"if", IrOp::of(K::If, 1, 2, 3), 1, 5, 6, 5},
        {"if nan", IrOp::of(K::If, 1, 2, 3), kNaN, 5, 6, 6},
        {"between", IrOp::of(K::Between, 1, 2, 3), 2, 3, 1, 1},
        {"between out", IrOp::of(K::Between, 1, 2, 3), 4, 3, 1, 0},
        {"between nan", IrOp::of(K::Between, 1, 2, 3), 2, kNaN, 1, kNaN},
        {"clamp", IrOp::of(K::Clamp, 1, 2, 3), 5, 3, 1, 3},
        {"clamp low", IrOp::of(K::Clamp, 1, 2, 3), -5, 3, 1, 1},
        {"marker", IrOp::of(K::Marker, 1, 2), 1, 9, 0, 9},
        {"marker off", IrOp::of(K::Marker, 1, 2), 0, 9, 0, kNaN},
        {"marker inf", IrOp::of(K::Marker, 1, 2), 1, inf, 0, kNaN},
    };
    for (const Case& c : cases) {
        // One bar is enough because these ops keep nothing between bars. Its close of 1.0 sits in
        // slot 0, which none of the ops read.
        const auto out =
            run_ops({IrOp::constant(c.a), IrOp::constant(c.b), IrOp::constant(c.c), c.op}, {1.0});
        EXPECT_TRUE(same(out[0], c.expected)) << c.name << ": " << out[0];
    }
}

// The smoothed ops need a seed before they run. Rma(3) takes the mean of its first three finite
// closes, (1 + 2 + 3) / 3 = 2, then gives (2 * 2 + 6) / 3 = 10 / 3. Rsi(2) over 1, 2, 1, 3 seeds
// the average gain and loss at 0.5 each, hence 50; the rise of 2 makes them 1.25 and 0.25, a ratio
// of 5, hence 100 - 100 / 6. With no losses it is 100, and with no movement at all 50.
TEST(FormulaRuntime, StatefulOpsOverCloses) {
    struct Case {
        const char* name;
        std::vector<IrOp> ops; // slot 0 is the close
        std::vector<double> closes;
        // One value is expected per close, including the warm-up bars.
        std::vector<double> expected;
    };
    // The op reads the close in slot 0 with window n. A window of 0 means the whole history, as
    // the "all" rows show.
    const auto w = [](K k, std::uint64_t n) { return IrOp::windowed(k, 0, n); };
    // The weighted average of 1, 2, 3 with the newest weighted most: (1 * 1 + 2 * 2 + 3 * 3) / (1
    // + 2 + 3).
    const double third = 14.0 / 6.0;
    // NaN is treated differently by family. Ma, StdDev and AveDev stay NaN until the bad close has
    // left the window: Ma(3) recovers only at 5, 6, 7. Ema gives NaN on that bar but keeps its
    // state, so 2, NaN, 4 goes on to 3. Highest, Lowest and Count skip NaN and also answer before
    // the window is full, whereas Every needs a full window. On a tie HighestBars picks the newest
    // bar. BarsLast counts from the latest true bar, BarsSince from the first.
    const Case cases[] = {
        {"ref", {w(K::Ref, 1)}, {1, 2, 3}, {kNaN, 1, 2}},
        {"ref nan kept", {w(K::Ref, 1)}, {1, kNaN, 3}, {kNaN, 1, kNaN}},
        {"diff", {w(K::Diff, 2)}, {1, 2, 4, 7}, {kNaN, kNaN, 3, 5}},
        {"roc", {w(K::Roc, 1)}, {2, 3, 0, 5}, {kNaN, 50, -100, kNaN}},
        {"ma", {w(K::Ma, 3)}, {1, 2, 3, kNaN, 5, 6, 7}, {kNaN, kNaN, 2, kNaN, kNaN, kNaN, 6}},
        {"ma 1", {w(K::Ma, 1)}, {4, kNaN, 5}, {4, kNaN, 5}},
        {"sum", {w(K::Sum, 2)}, {1, 2, 3}, {kNaN, 3, 5}},
        {"sum all", {w(K::Sum, 0)}, {kNaN, 1, kNaN, 2}, {kNaN, 1, 1, 3}},
        {"ema", {w(K::Ema, 3)}, {2, kNaN, 4, 6}, {2, kNaN, 3, 4.5}},
        {"expsmooth",
         {[] {
             IrOp op = IrOp::windowed(K::ExpSmooth, 0, 4);
             // The value is the weight of the new close out of the window length: with 1 out of 4,
             // a state of 4 and a close of 8 give (1 * 8 + 3 * 4) / 4 = 5.
             op.value = 1;
             return op;
         }()},
         {4, 8},
         {4, 5}},
        {"rma", {w(K::Rma, 3)}, {1, 2, kNaN, 3, 6}, {kNaN, kNaN, kNaN, 2, 2 + 4.0 / 3.0}},
        {"wma", {w(K::Wma, 3)}, {1, 2, 3, 4}, {kNaN, kNaN, third, 20.0 / 6.0}},
        {"slope", {w(K::Slope, 3)}, {1, 3, 2}, {kNaN, kNaN, 0.5}},
        {"linreg", {w(K::LinReg, 3)}, {1, 3, 2}, {kNaN, kNaN, 2.5}},
        {"dma", {IrOp::constant(0.5), IrOp::of(K::Dma, 0, 1)}, {2, 4, kNaN, 8}, {2, 3, kNaN, 5.5}},
        {"dma clamped", {IrOp::constant(7), IrOp::of(K::Dma, 0, 1)}, {2, 4}, {2, 4}},
        {"std",
         {[] {
             IrOp op = IrOp::windowed(K::StdDev, 0, 2);
             // Code 1 divides by n - 1. Closes 1 and 3 lie 1 away from their mean, so the squares
             // sum to 2 and the result is sqrt(2 / 1). The "stdp" row leaves the code alone,
             // divides by 2 and gets 1.
             op.code = 1;
             return op;
         }()},
         {1, 3, kNaN, 5},
         {kNaN, std::sqrt(2.0), kNaN, kNaN}},
        {"stdp", {w(K::StdDev, 2)}, {1, 3}, {kNaN, 1}},
        {"stdp 1", {w(K::StdDev, 1)}, {1, kNaN}, {0, kNaN}},
        {"var", {w(K::Variance, 2)}, {1, 3}, {kNaN, 2}},
        {"avedev", {w(K::AveDev, 3)}, {1, 2, 3, kNaN, 1, 1, 1}, {kNaN, kNaN, 2.0 / 3.0, kNaN, kNaN, kNaN, 0}},
        {"avedev 1", {w(K::AveDev, 1)}, {5, kNaN}, {0, kNaN}},
        {"hhv", {w(K::Highest, 3)}, {1, 3, 2, 1, 0}, {1, 3, 3, 3, 2}},
        {"hhv nan", {w(K::Highest, 2)}, {kNaN, kNaN, 2}, {kNaN, kNaN, 2}},
        {"hhv all", {w(K::Highest, 0)}, {kNaN, 2, kNaN, 1, 3}, {kNaN, 2, 2, 2, 3}},
        {"hhvbars", {w(K::HighestBars, 3)}, {1, 3, 2, 1, 0, 3}, {0, 0, 1, 2, 2, 0}},
        {"hhvbars tie", {w(K::HighestBars, 5)}, {3, 1, 3, 2}, {0, 1, 0, 1}},
        {"hhvbars all", {w(K::HighestBars, 0)}, {2, 1, kNaN, 2}, {0, 1, 2, 0}},
        {"llv", {w(K::Lowest, 2)}, {3, 1, 2, 5}, {3, 1, 1, 2}},
        {"llvbars", {w(K::LowestBars, 2)}, {3, 1, 2, 5}, {0, 0, 1, 1}},
        {"llv all", {w(K::Lowest, 0)}, {3, kNaN, 1}, {3, 3, 1}},
        {"cross over",
         {IrOp::constant(2), IrOp::of(K::CrossOver, 0, 1)},
         {1, 3, 3, 1, 3, kNaN, 3},
         {0, 1, 0, 0, 1, 0, 0}},
        {"cross under", {IrOp::constant(2), IrOp::of(K::CrossUnder, 0, 1)}, {3, 1, 1, 3, 1}, {0, 1, 0, 0, 1}},
        {"count", {w(K::Count, 3)}, {1, 0, 1, 1, kNaN}, {1, 1, 2, 2, 2}},
        {"count all", {w(K::Count, 0)}, {1, 0, 1}, {1, 1, 2}},
        {"exist", {w(K::Exist, 2)}, {0, 1, 0, 0}, {0, 1, 1, 0}},
        {"every", {w(K::Every, 2)}, {1, 1, 0, 1, 1}, {0, 1, 0, 0, 1}},
        {"barslast", {IrOp::of(K::BarsLast, 0)}, {0, 1, 0, 0, 1}, {kNaN, 0, 1, 2, 0}},
        {"barssince", {IrOp::of(K::BarsSince, 0)}, {0, 1, 0, 1}, {kNaN, 0, 1, 2}},
        {"valuewhen", {IrOp::of(K::ValueWhen, 0, 0)}, {0, 2, 0, 3}, {kNaN, 2, 2, 3}},
        {"rsi", {w(K::Rsi, 2)}, {1, 2, 1, 3}, {kNaN, kNaN, 50, 100 - 100 / 6.0}},
        {"rsi rising", {w(K::Rsi, 2)}, {1, 2, 3, 4}, {kNaN, kNaN, 100, 100}},
        {"rsi flat", {w(K::Rsi, 2)}, {1, 1, 1}, {kNaN, kNaN, 50}},
        {"bar index", {IrOp::series(SeriesField::BarIndex)}, {5, 5, 5}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        const auto out = run_ops(c.ops, c.closes);
        // The loop below indexes both vectors with one counter, so a row with a wrong number of
        // expectations must stop here.
        ASSERT_EQ(out.size(), c.expected.size());
        // The verdict is gathered over the whole row, so a failure prints both full series once
        // instead of one message per bar.
        bool ok = true;
        for (std::size_t i = 0; i < out.size(); ++i) {
            ok = ok && same(out[i], c.expected[i]);
        }
        EXPECT_TRUE(ok) << c.name << ": got " << series_text(out) << "want " << series_text(c.expected);
    }
}

TEST(FormulaRuntime, BarOps) {
    // The arguments after the time are open, high, low, close and volume. Bar 4 closes level with
    // bar 3, and bar 5 is all NaN so that bar 6 shows how each op carries on after a gap: ATR
    // resumes from its last value, (3 + 2) / 2 = 2.5, and OBV stays at -20 because its previous
    // close is NaN.
    const std::vector<Bar> bars = {
        kx_test::bar(1, 10, 12, 9, 11, 100),
        kx_test::bar(2, 11, 15, 10, 14, 50),
        kx_test::bar(3, 14, 14, 8, 9, 70),
        kx_test::bar(4, 9, 10, 9, 9, 30),
        kx_test::bar(5, kNaN, kNaN, kNaN, kNaN, kNaN),
        kx_test::bar(6, 9, 11, 9, 10, 20),
    };
    auto ind = indicator(formula_of("T : TR; B : OBV; A : ATR(2); P : HL2 + HLC3 + OHLC4"));
    const auto points = ind.init(bars);
    const std::vector<std::vector<double>> expected = {
        {3, 5, 6, 1, kNaN, 2},       // TR: high - low first, then with the previous close
        {0, 50, -20, -20, -20, -20}, // OBV: a NaN close compares as neither
        {kNaN, 4, 5, 3, kNaN, 2.5},  // ATR(2): seed (3 + 5) / 2, then Wilder
        {10.5 + 32.0 / 3 + 10.5, 12.5 + 13 + 12.5, 11 + 31.0 / 3 + 11.25, 9.5 + 28.0 / 3 + 9.25, kNaN,
         10 + 10 + 9.75},
    };
    // The expectations are grouped by output and then bar, while the points are grouped by bar and
    // then output, so the indexes swap.
    for (std::size_t k = 0; k < expected.size(); ++k) {
        for (std::size_t i = 0; i < bars.size(); ++i) {
            EXPECT_TRUE(same(points[i].values[k], expected[k][i]))
                << "output " << k << " bar " << i << ": " << points[i].values[k];
        }
    }
}

TEST(FormulaRuntime, PointsAndNaNFreeEdges) {
    // Covers both sources of NaN, a zero divisor and the NAN literal, next to an ordinary value. C
    // = C is 1 for a finite close, but NAN = NAN is NaN rather than 0 or 1.
    auto ind = indicator(formula_of("A : C; B : 1/0; C2 : MOD(C, 0); D : C = C; E : NAN = NAN"));
    const IndicatorPoint p = ind.commit_bar(kx_test::flat(42, 3.0));
    EXPECT_EQ(p.time, 42);
    EXPECT_EQ(p.count, 5u);
    EXPECT_EQ(p.values[0], 3.0);
    EXPECT_TRUE(std::isnan(p.values[1]));
    EXPECT_TRUE(std::isnan(p.values[2]));
    EXPECT_EQ(p.values[3], 1.0);
    EXPECT_TRUE(std::isnan(p.values[4]));
    // The values array is larger than the output count, and its unused tail must hold NaN rather
    // than stale or zero numbers.
    for (std::size_t j = 5; j < p.values.size(); ++j) {
        EXPECT_TRUE(std::isnan(p.values[j]));
    }
    EXPECT_EQ(ind.output_count(), 5u);
    // Keys are the output names in lower case, so C2 is looked up as "c2".
    EXPECT_EQ(ind.output_key_at(2), "c2");
    // Names of formula outputs come one at a time from output_key_at; the list accessor stays
    // empty even with five outputs.
    EXPECT_TRUE(ind.output_keys().empty());
}

// Every seed of the fuzz corpus that compiles.
std::vector<std::string> corpus_formulas() {
    std::vector<std::string> out;
    for (const auto& entry :
         std::filesystem::directory_iterator(nuvor_testing::source_path("fuzz/corpus/formula"))) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // Compiled only as a filter: seeds the compiler rejects are skipped without a failure.
        if (compile_formula(text.str())) {
            out.push_back(text.str());
        }
    }
    // Guards against an empty or mostly rejected corpus, with which the stream test below would
    // pass while checking next to nothing.
    EXPECT_GE(out.size(), 8u);
    return out;
}

// Three indicators run side by side: one that gets live updates before each commit, one that only
// gets commits, and a checkpoint taken midway. All must agree bit for bit, so a live update that
// leaks into the committed state shows up as a difference.
TEST(FormulaRuntime, LiveEqualsCommitOverRandomStreams) {
    for (const std::string& source : corpus_formulas()) {
        auto f = formula_of(source);
        for (std::uint64_t seed : {1u, 2u, 3u}) {
            const auto bars = kx_test::random_bars(seed, 400, 1700000000000, 60000);
            auto ind = indicator(f);
            auto fresh = indicator(f);
            std::unique_ptr<kx_math::StreamingIndicator> copy;
            for (std::size_t i = 0; i < bars.size(); ++i) {
                // Two provisional versions of the forming bar, then the final one.
                Bar early = bars[i];
                // Only the close changes, to the open, as when a bar has just begun; the high and
                // low are already final.
                early.close = bars[i].open;
                (void)ind.update_live(early);
                (void)ind.update_live(bars[(i * 7) % bars.size()]);
                // The last live update sees exactly the bar that is committed next, so the two
                // points must be identical whatever the earlier provisional bars held.
                const IndicatorPoint live = ind.update_live(bars[i]);
                const IndicatorPoint committed = ind.commit_bar(bars[i]);
                ASSERT_TRUE(kx_test::same_bits(live, committed))
                    << source << " seed " << seed << " bar " << i;
                // The other indicator never saw a live update. Comparing with it catches state
                // damage that live and commit would share and so hide from the check above.
                ASSERT_TRUE(kx_test::same_bits(committed, fresh.commit_bar(bars[i]))) << source;
                if (i == 150) {
                    // Taken after bar 150 is committed, so the copy's first own bar is 151. From
                    // there it must advance by itself while the original keeps receiving live
                    // updates.
                    copy = ind.checkpoint();
                }
                if (i > 150) {
                    ASSERT_TRUE(kx_test::same_bits(copy->commit_bar(bars[i]), committed)) << source;
                }
            }
            // After a reset, a replay gives what a fresh indicator gives, and so do the columns
            // (which take the fused path where the processor has one).
            const auto replay = ind.init(bars);
            auto other = indicator(f);
            std::vector<std::vector<double>> columns(ind.output_count(), std::vector<double>(bars.size()));
            // The spans point into the columns, which are sized beforehand and must not be resized
            // while the indicator writes through the views.
            std::vector<std::span<double>> views(columns.begin(), columns.end());
            ind.init_columns(bars, views);
            for (std::size_t i = 0; i < bars.size(); ++i) {
                ASSERT_TRUE(kx_test::same_bits(replay[i], other.commit_bar(bars[i])));
                for (std::size_t k = 0; k < columns.size(); ++k) {
                    // Compared as bytes because NaN is not equal to itself, and so that even a
                    // last-digit difference between the two paths fails.
                    ASSERT_EQ(std::memcmp(&columns[k][i], &replay[i].values[k], sizeof(double)), 0) << source;
                }
            }
            // The columns leave the indicator where the commits do.
            EXPECT_TRUE(kx_test::same_bits(ind.update_live(bars[0]), other.update_live(bars[0])));
        }
    }
}

TEST(FormulaRuntime, LiveSeesTheNextBarIndex) {
    auto ind = indicator(formula_of("I : BAR_INDEX"));
    (void)ind.commit_bar(kx_test::flat(1, 1));
    (void)ind.commit_bar(kx_test::flat(2, 1));
    // Two bars are committed with indexes 0 and 1, so the forming bar is 2. Repeating the live
    // update must not advance the index, and the commit then takes the same 2.
    EXPECT_EQ(ind.update_live(kx_test::flat(3, 1)).values[0], 2.0);
    EXPECT_EQ(ind.update_live(kx_test::flat(3, 1)).values[0], 2.0);
    EXPECT_EQ(ind.commit_bar(kx_test::flat(3, 1)).values[0], 2.0);
}

// Replaces each bar that has a non-finite price with one around the last good close, 1% up and
// down, keeping its time. The start value of 100 serves if the very first bar is bad. The volume
// is not checked.
std::vector<Bar> nan_free_bars(std::size_t n) {
    std::vector<Bar> bars = kx_test::random_bars(11, n, 1700000000000, 60000);
    double last = 100.0;
    for (Bar& b : bars) {
        if (!std::isfinite(b.open) || !std::isfinite(b.close) || !std::isfinite(b.high) ||
            !std::isfinite(b.low)) {
            b = kx_test::bar(b.time, last, last * 1.01, last * 0.99, last, 10);
        }
        last = b.close;
    }
    return bars;
}

// MA, RSI and ATR as formulas follow the built-in SMA, RSI and ATR.
TEST(FormulaRuntime, AgreesWithTheBuiltIns) {
    const auto bars = nan_free_bars(3000);
    struct Case {
        std::string_view source;
        kx_math::IndicatorSpec builtin;
    };
    const Case cases[] = {
        {"X : MA(C, 20)", kx_math::spec::Sma{20, kx_math::PriceSource::Close}},
        {"X : RSI(C, 14)", kx_math::spec::Rsi{14, kx_math::PriceSource::Close}},
        {"X : ATR(14)", kx_math::spec::Atr{14}},
    };
    for (const Case& c : cases) {
        auto mine = indicator(formula_of(c.source));
        auto theirs = *kx_math::IndicatorRegistry::create(c.builtin);
        const auto a = mine.init(bars);
        const auto b = theirs->init(bars);
        std::size_t compared = 0;
        for (std::size_t i = 0; i < bars.size(); ++i) {
            const double x = a[i].values[0];
            const double y = b[i].values[0];
            // Both must also become defined on the same bar, so a warm-up that is one bar off
            // fails even where the later values agree.
            ASSERT_EQ(std::isnan(x), std::isnan(y)) << c.source << " bar " << i;
            if (!std::isnan(x)) {
                ASSERT_NEAR(x, y, 1e-12 * std::max(1.0, std::abs(y))) << c.source << " bar " << i;
                ++compared;
            }
        }
        // Two all-NaN series would agree too, so nearly all bars must have been compared. MA(20)
        // has the longest warm-up of the three, 19 bars, leaving 2981 of 3000 against a limit of
        // 2970.
        EXPECT_GT(compared, bars.size() - 30) << c.source;
    }
}

TEST(FormulaRuntime, RegistryRunsACompiledCustomSpec) {
    // The argument n = 10 overrides the default of 20 in the source, which the later comparison
    // with MA(C, 10) relies on.
    auto made = instantiate_custom_indicator("boll", "N := INPUT(20); M : MA(C, N); S : STD(C, N), HIDDEN",
                                             {{"n", kx_model::json::Value(10)}});
    ASSERT_TRUE(made) << made.error().to_string();
    const kx_math::IndicatorSpec spec = (*made)->spec();
    auto resolved = kx_math::IndicatorRegistry::create(spec);
    ASSERT_TRUE(resolved);
    // M and S count as outputs even though S is hidden; N is assigned with := and is not one.
    EXPECT_EQ((*resolved)->output_count(), 2u);
    // The hash includes the formula's own hash and the argument values, so the same source run
    // with another n is a different indicator.
    EXPECT_EQ((*resolved)->spec_hash(), "custom~boll~" + (*made)->compiled().formula_hash + "~n=10");
    const auto bars = kx_test::random_bars(5, 300, 1700000000000, 60000);
    kx_math::StreamingIndicatorSession by_points(std::move(*resolved));
    // A second instance from the same spec, because each session takes over its indicator and the
    // two runs must not share state.
    kx_math::StreamingIndicatorSession by_columns(*kx_math::IndicatorRegistry::create(spec));
    const auto points = by_points.init_from_bars(bars, true);
    const auto columns = by_columns.init_columns_from_bars(bars, true);
    ASSERT_EQ(columns.size(), 2u);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        for (std::size_t k = 0; k < 2; ++k) {
            ASSERT_EQ(std::memcmp(&points[i].values[k], &columns[k][i], sizeof(double)), 0);
        }
    }
    // The instance ran with n = 10: the average exists from the tenth finite close on.
    auto ten = indicator(formula_of("M : MA(C, 10)"));
    const auto expected = ten.init(bars);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        ASSERT_TRUE(same(points[i].values[0], expected[i].values[0]));
    }
}

#ifdef FORMULA_TEST_SEES_ALLOCATIONS
// Limits the count to the measured stretch, since the hooks fire for allocations anywhere in the
// process. Both variables are atomic because any thread may allocate.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
// Runs inside the allocator, so it must not allocate itself; it touches nothing but the two
// atomics.
void note_block(const volatile void*, std::size_t) {
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}
// Does nothing, since only allocations are counted; the installer takes the hooks as a pair.
void note_release(const volatile void*) {}
#endif

TEST(FormulaRuntime, LiveUpdatesAllocateNothingUpTo64Ops) {
#ifndef FORMULA_TEST_SEES_ALLOCATIONS
    GTEST_SKIP() << "the allocations are seen only through a sanitizer's allocator";
#else
    // Static, so repeating the test in one process does not install the hooks again and count each
    // block twice. A result of 0 means the installation failed.
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(note_block, note_release) != 0;
    ASSERT_TRUE(hooked);
    std::string source = "X : MA(C, 20) + STD(C, 10) + HHV(H, 5) + RSI(14) + ATR(14) + REF(C, 3)";
    auto f = formula_of(source);
    // The promise of no allocation holds only up to 64 ops, so the formula must fit before the
    // count means anything.
    ASSERT_LE(f->ops.size(), 64u);
    auto ind = indicator(f);
    const auto bars = kx_test::random_bars(9, 100, 1700000000000, 60000);
    (void)ind.init(bars);
    counting = true;
    for (const Bar& b : bars) {
        (void)ind.update_live(b);
    }
    // Switched off before the checks, so that what the test framework allocates is not counted.
    counting = false;
    EXPECT_EQ(allocations.load(), 0u);
    // Past 64 ops the scratch values live on the heap: the count sees it.
    std::string long_source = "X : C";
    // As written the source has 41 reads of the close and 40 additions, 81 operations in all.
    for (int i = 0; i < 40; ++i) {
        long_source += "+C";
    }
    auto big = indicator(formula_of(long_source));
    (void)big.init(bars);
    counting = true;
    (void)big.update_live(bars.back());
    counting = false;
    // Also shows that the hooks really fire; otherwise the zero above could come from a counter
    // that never moves.
    EXPECT_GT(allocations.load(), 0u);
#endif
}

} // namespace formula_runtime_test
