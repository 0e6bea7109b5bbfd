/*
 * Tests the sliding-window aggregator TwoStackWindow and the monoids it folds, mostly by running
 * it beside a slower reference that does the same work. The first helper refolds a plain deque of
 * the last values after a push and compares the results, which covers push, clear and aggregate.
 * That push-by-push path then becomes the reference for run_known, which handles a whole series of
 * steps in one call. How strict a comparison is depends on the arithmetic: plain equality where
 * sums are exact, a tolerance where the grouping of operations may change the rounding, and bit
 * patterns where the same operations must run in the same order. Random input comes from fixed
 * seeds, so a failing run can be repeated.
 */
#include "kx_math/indicators/window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace indicators_window_test {

using namespace kx_math;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Folds from the oldest value at the front to the newest at the back, with the older side on the
// left of combine. That order matters to monoids that break ties by age. An empty deque gives the
// identity, which is also what a window of capacity zero has to report.
template <class M>
typename M::Value naive_fold(const std::deque<typename M::Value>& d) {
    auto acc = M::identity();
    for (const auto& v : d) {
        acc = M::combine(acc, v);
    }
    return acc;
}

// Pushes the same random values into a window and into a plain deque of the last
// `cap` values, and checks the aggregates after every push.
template <class M, class Gen, class Check>
void compare_with_deque(Gen gen, Check check, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    // Capacity 0 keeps nothing and capacity 1 evicts on every push after the first. The largest,
    // 33, is still far below the 400 pushes, so all the windows slide many times.
    for (std::size_t cap : {0u, 1u, 2u, 3u, 7u, 16u, 33u}) {
        TwoStackWindow<M> w(cap);
        std::deque<typename M::Value> d;
        for (std::uint64_t i = 0; i < 400; ++i) {
            auto v = gen(rng, i);
            w.push(v);
            // The deque has to skip capacity zero, so that it stays empty like the window. With
            // capacity 2, the third push makes the size 3 and the oldest value is dropped, leaving
            // the second and third.
            if (cap > 0) {
                d.push_back(v);
                if (d.size() > cap) {
                    d.pop_front();
                }
            }
            // A failed ASSERT only returns from the function it stands in. Here that ends the
            // helper, but inside the check lambdas it ends just that one check and the loop goes
            // on.
            ASSERT_EQ(w.size(), d.size());
            check(w.aggregate(), naive_fold<M>(d));
            // Clears at a point where even the window of 33 has long been sliding, then refills it
            // with the remaining 149 pushes, enough to make it evict again. The capacity must
            // survive the clear. The index i is not reset, so the indices given to the arg monoids
            // keep growing.
            if (i == 250) {
                w.clear();
                d.clear();
                check(w.aggregate(), M::identity());
                ASSERT_EQ(w.capacity(), cap);
            }
        }
    }
}

// Small whole numbers keep every sum exact, so the association order does not matter.
double small_int(std::mt19937_64& rng) {
    // Gives whole numbers from -20 to 20. The cast to int must come before the subtraction,
    // because rng() is unsigned: a remainder of 5 should become -15, not wrap to a huge number.
    return static_cast<double>(static_cast<int>(rng() % 41) - 20);
}

// NaN is unequal to itself under ==, so two NaN results need their own branch to count as a match.
// Zeros of different sign also match here, unlike in the bit comparisons further down.
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

} // namespace

TEST(IndicatorWindow, ExactMonoidsMatchNaiveDeque) {
    compare_with_deque<SumMonoid>(
        [](auto& r, auto) {
            return SumMonoid::Value{1, small_int(r)};
        },
        [](auto a, auto b) { ASSERT_EQ(a, b); }, 1);
    compare_with_deque<WeightedSumMonoid>(
        [](auto& r, auto) {
            // Drawn once because both fields need the same number: a value alone in the window has
            // weight 1, so its weighted sum equals its plain sum.
            double x = small_int(r);
            return WeightedSumMonoid::Value{1, x, x};
        },
        [](auto a, auto b) { ASSERT_EQ(a, b); }, 2);
    compare_with_deque<BoolCountMonoid>(
        [](auto& r, auto) {
            return BoolCountMonoid::Value{1, r() % 3 == 0 ? 1u : 0u};
        },
        [](auto a, auto b) { ASSERT_EQ(a, b); }, 3);
    compare_with_deque<FiniteSumMonoid>(
        [](auto& r, auto) {
            // About one value in four fills a slot but leaves the other fields at zero, so the
            // first two counts drift apart and must be evicted separately.
            return r() % 4 == 0 ? FiniteSumMonoid::Value{1, 0, 0.0}
                                : FiniteSumMonoid::Value{1, 1, small_int(r)};
        },
        [](auto a, auto b) { ASSERT_EQ(a, b); }, 4);
    compare_with_deque<FiniteWeightedSumMonoid>(
        [](auto& r, auto) {
            if (r() % 4 == 0) {
                return FiniteWeightedSumMonoid::Value{1, 0, 0.0, 0.0};
            }
            double x = small_int(r);
            return FiniteWeightedSumMonoid::Value{1, 1, x, x};
        },
        [](auto a, auto b) { ASSERT_EQ(a, b); }, 5);
}

TEST(IndicatorWindow, ExtremaMonoidsMatchNaiveDequeWithTiesAndNaN) {
    // Few distinct values make ties common; ties must go to the newer index.
    compare_with_deque<ArgMaxMonoid>(
        [](auto& r, auto i) {
            // An identity pushed as a value still takes up a slot. It cannot win, but it pushes
            // older values out, so the extreme can vanish without a new one replacing it.
            if (r() % 5 == 0) {
                return ArgMaxMonoid::identity();
            }
            return ArgMaxMonoid::Value{static_cast<double>(r() % 4), i, true};
        },
        [](auto a, auto b) { ASSERT_EQ(a, b); }, 6);
    compare_with_deque<ArgMinMonoid>(
        [](auto& r, auto i) {
            if (r() % 5 == 0) {
                return ArgMinMonoid::identity();
            }
            return ArgMinMonoid::Value{static_cast<double>(r() % 4), i, true};
        },
        [](auto a, auto b) { ASSERT_EQ(a, b); }, 7);
    compare_with_deque<MinMaxMonoid>(
        [](auto& r, auto) {
            // The two ends turn NaN independently, so a value may have a usable max beside a NaN
            // min, and the monoid has to treat the ends separately.
            double lo = r() % 6 == 0 ? kNaN : small_int(r);
            double hi = r() % 6 == 0 ? kNaN : small_int(r);
            return MinMaxMonoid::Value{1, lo, hi};
        },
        [](auto a, auto b) {
            ASSERT_EQ(a.count, b.count);
            ASSERT_TRUE(same(a.min, b.min)) << a.min << " vs " << b.min;
            ASSERT_TRUE(same(a.max, b.max)) << a.max << " vs " << b.max;
        },
        8);
}

TEST(IndicatorWindow, FiniteRangeCombinesAsStdMinAndMaxOfOlderThenNewer) {
    // Bit for bit, so that of −0 and +0 the older one stays; the identity's infinities yield.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, double>> pairs = {
        {-0.0, 0.0}, {0.0, -0.0},  {1.5, 2.5},   {2.5, 1.5},
        {3.0, 3.0},  {kInf, -7.0}, {-kInf, 7.0}, {-1e-310, 1e-310},
    };
    // Compares bit patterns because == would call -0 and +0 equal and hide which of the two was
    // kept.
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (const auto& [older, newer] : pairs) {
        // Turns each number into a range with equal ends, so one combine checks both. std::min and
        // std::max return their first argument on a tie, hence older goes first in the expected
        // values. The pair around 1e-310 is subnormal and would change if tiny values were flushed
        // to zero.
        const auto got = FiniteRangeMonoid::combine({older, older}, {newer, newer});
        EXPECT_EQ(bits(got.min), bits(std::min(older, newer))) << older << " then " << newer;
        EXPECT_EQ(bits(got.max), bits(std::max(older, newer))) << older << " then " << newer;
    }
    const auto with_identity = FiniteRangeMonoid::combine(FiniteRangeMonoid::identity(), {-0.0, 0.0});
    EXPECT_EQ(bits(with_identity.min), bits(-0.0));
    EXPECT_EQ(bits(with_identity.max), bits(0.0));
}

TEST(IndicatorWindow, WelfordMatchesNaiveDequeClosely) {
    compare_with_deque<WelfordMonoid>(
        [](auto& r, auto) {
            std::uniform_real_distribution<double> u(-100.0, 100.0);
            return WelfordMonoid::Value{1, u(r), 0.0};
        },
        [](auto a, auto b) {
            // The window may group its combines differently from the left-to-right fold, and
            // rounding then differs slightly, so only the count is compared exactly. The m2
            // tolerance grows with its size: 33 values within 100 of zero give at most 330000,
            // which allows about 0.33, while near zero it stays about 1e-6.
            ASSERT_EQ(a.count, b.count);
            ASSERT_NEAR(a.mean, b.mean, 1e-9);
            ASSERT_NEAR(a.m2, b.m2, 1e-6 * (1.0 + std::abs(b.m2)));
        },
        9);
}

TEST(IndicatorWindow, DocumentedExamples) {
    TwoStackWindow<SumMonoid> zero(0);
    zero.push({1, 5.0});
    EXPECT_EQ(zero.aggregate(), SumMonoid::identity());

    TwoStackWindow<SumMonoid> sum(3);
    // Four pushes into three slots drop the 1, which leaves 2 + 3 + 4 = 9 with a count of 3.
    for (double x : {1.0, 2.0, 3.0, 4.0}) {
        sum.push({1, x});
    }
    EXPECT_EQ(sum.aggregate(), (SumMonoid::Value{3, 9.0}));

    TwoStackWindow<WelfordMonoid> wf(8);
    // The eight values add up to 40, so the mean is 5. Their squared distances from it are 9, 1,
    // 1, 1, 0, 0, 4 and 16, which add up to 32.
    for (double x : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) {
        wf.push({1, x, 0.0});
    }
    EXPECT_EQ(wf.aggregate().count, 8u);
    EXPECT_DOUBLE_EQ(wf.aggregate().mean, 5.0);
    EXPECT_DOUBLE_EQ(wf.aggregate().m2, 32.0);

    TwoStackWindow<WeightedSumMonoid> ws(3);
    // Weights run from 1 for the oldest to 3 for the newest: 1*1 + 2*2 + 3*3 = 14. After the 4
    // evicts the 1, the remaining values move down one weight: 1*2 + 2*3 + 3*4 = 20.
    for (double x : {1.0, 2.0, 3.0}) {
        ws.push({1, x, x});
    }
    EXPECT_EQ(ws.aggregate().weighted, 14.0);
    ws.push({1, 4.0, 4.0});
    EXPECT_EQ(ws.aggregate().weighted, 20.0);

    TwoStackWindow<ArgMaxMonoid> amax(4);
    // The value 3.0 occurs at indices 5 and 7, and the newer one must win. The minimum below
    // repeats this with 1.0.
    amax.push({3.0, 5, true});
    amax.push({1.0, 6, true});
    amax.push({3.0, 7, true});
    EXPECT_EQ(amax.aggregate().index, 7u);
    TwoStackWindow<ArgMinMonoid> amin(4);
    amin.push({1.0, 5, true});
    amin.push({3.0, 6, true});
    amin.push({1.0, 7, true});
    EXPECT_EQ(amin.aggregate().index, 7u);

    TwoStackWindow<MinMaxMonoid> mm(3);
    mm.push({1, 4.0, 9.0});
    // The NaN min is passed over, leaving 4 and 2 to compare, while the same value's max of 8
    // still takes part against 9 and 7.
    mm.push({1, kNaN, 8.0});
    mm.push({1, 2.0, 7.0});
    EXPECT_EQ(mm.aggregate().min, 2.0);
    EXPECT_EQ(mm.aggregate().max, 9.0);
}

TEST(IndicatorWindow, WelfordCombineIsTheDivisionFormulaBitForBit) {
    // Combining with a single value takes its quotients from a table; for every count, up
    // to past the table's end, the result must be exactly that of the divisions.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1e3, 1e3);
    volatile std::uint64_t last = 2100; // keeps the reference divisions at run time
    for (std::uint64_t big = 1; big <= last; ++big) {
        // The first two pairs put a single value on the right and on the left. The other two
        // combine larger groups, except at the smallest counts, where they too hold a single
        // value.
        const std::pair<std::uint64_t, std::uint64_t> counts[] = {{big, 1}, {1, big}, {big, 7}, {3, big}};
        for (const auto& [ca, cb] : counts) {
            const WelfordMonoid::Value a{ca, u(rng), std::abs(u(rng))};
            // A single value on the right has no spread, so its m2 is zero. On the left a count of
            // one still gets a random m2, so the result must include a.m2 even there.
            const WelfordMonoid::Value b{cb, u(rng), cb == 1 ? 0.0 : std::abs(u(rng))};
            const double nf = static_cast<double>(ca + cb);
            const double d = b.mean - a.mean;
            // The parentheses are part of the expectation: dividing before multiplying by d can
            // round differently from the other way round. For two single values 2 and 4 with no
            // spread, d is 2, the mean 2 + 2 * (1/2) = 3 and m2 is 4 * (1/2) = 2.
            const double mean = a.mean + d * (static_cast<double>(cb) / nf);
            const double m2 =
                (a.m2 + b.m2) + d * d * (static_cast<double>(ca) * static_cast<double>(cb) / nf);
            const auto got = WelfordMonoid::combine(a, b);
            ASSERT_EQ(got.count, ca + cb);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got.mean), std::bit_cast<std::uint64_t>(mean))
                << ca << "+" << cb;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got.m2), std::bit_cast<std::uint64_t>(m2))
                << ca << "+" << cb;
        }
    }
}

namespace {

// Looks at which fields the value type has, so one template serves all the monoids passed to
// compare_run_known. Bits are compared, so a NaN matches a NaN with the same payload, and -0
// differs from +0. A type with mean must also have m2, and one with min must also have max.
template <class V>
bool same_value(const V& a, const V& b) {
    if constexpr (requires { a.sum; }) {
        if (std::bit_cast<std::uint64_t>(a.sum) != std::bit_cast<std::uint64_t>(b.sum)) {
            return false;
        }
    }
    if constexpr (requires { a.weighted; }) {
        if (std::bit_cast<std::uint64_t>(a.weighted) != std::bit_cast<std::uint64_t>(b.weighted)) {
            return false;
        }
    }
    if constexpr (requires { a.mean; }) {
        if (std::bit_cast<std::uint64_t>(a.mean) != std::bit_cast<std::uint64_t>(b.mean) ||
            std::bit_cast<std::uint64_t>(a.m2) != std::bit_cast<std::uint64_t>(b.m2)) {
            return false;
        }
    }
    if constexpr (requires { a.min; }) {
        if (std::bit_cast<std::uint64_t>(a.min) != std::bit_cast<std::uint64_t>(b.min) ||
            std::bit_cast<std::uint64_t>(a.max) != std::bit_cast<std::uint64_t>(b.max)) {
            return false;
        }
    }
    return a.count == b.count;
}

// Runs the same steps through run_known and through push and aggregate, one at a time, and
// checks every aggregate bit for bit, then that both windows go on alike. Values of count
// above one and steps that push nothing put the counts out of step with the positions.
template <class M, class Gen>
void compare_run_known(Gen gen, std::uint32_t seed) {
    using V = typename M::Value;
    std::mt19937_64 rng(seed);
    for (std::size_t cap : {0u, 1u, 2u, 3u, 7u, 19u, 33u}) {
        for (const double skip : {0.0, 0.3}) {
            // The lengths stop before the first step, at exactly cap steps, just past that, and
            // after two rounds: for capacity 7 these are 0, 7, 8, 16 and 300. With a skip of 0.3,
            // about three steps in ten push nothing, so fewer values than steps arrive.
            for (std::size_t steps : {std::size_t{0}, cap, cap + 1, 2 * cap + 2, std::size_t{300}}) {
                // Fixed before the run, since run_known may ask for values ahead of the step that
                // pushes them. Both callbacks must then tell the same story, and nullopt marks a
                // step without a push.
                std::vector<std::optional<V>> pushes;
                for (std::size_t i = 0; i < steps; ++i) {
                    pushes.push_back(std::uniform_real_distribution<double>(0, 1)(rng) < skip
                                         ? std::nullopt
                                         : std::optional<V>(gen(rng, i)));
                }
                TwoStackWindow<M> stepped(cap);
                TwoStackWindow<M> run(cap);
                // A window left by an earlier run: run_known starts from empty.
                for (std::size_t i = 0; i < 5; ++i) {
                    run.push(gen(rng, i));
                }
                std::size_t read_from = 0;
                run.run_known(
                    steps,
                    [&](V* out, std::size_t most) {
                        // Hands over the pushed values in step order, leaving out empty steps, and
                        // remembers its place in read_from between calls. For the steps a, none, b
                        // and room for two, it writes a and b and returns 2. It returns fewer than
                        // asked for only when the steps have run out.
                        std::size_t n = 0;
                        for (; n < most && read_from < steps; ++read_from) {
                            if (pushes[read_from]) {
                                out[n++] = *pushes[read_from];
                            }
                        }
                        return n;
                    },
                    [&](std::size_t i, const V& agg, V& v) {
                        // The aggregate passed in is the one before this step's value, so it has
                        // to be compared before stepped.push. Returning false means nothing is
                        // pushed. EXPECT is used because ASSERT needs a function that returns
                        // void.
                        EXPECT_TRUE(same_value(agg, stepped.aggregate())) << "cap " << cap << " step " << i;
                        if (!pushes[i]) {
                            return false;
                        }
                        v = *pushes[i];
                        stepped.push(v);
                        return true;
                    });
                ASSERT_EQ(run.size(), stepped.size());
                // More than twice the capacity is pushed, so the values left by the run slide out
                // completely while the two windows are still being compared.
                for (std::size_t i = 0; i < 2 * cap + 3; ++i) {
                    const V v = gen(rng, i);
                    run.push(v);
                    stepped.push(v);
                    ASSERT_TRUE(same_value(run.aggregate(), stepped.aggregate()))
                        << "cap " << cap << " after " << i;
                }
            }
        }
    }
}

} // namespace

TEST(IndicatorWindow, RunOfKnownStepsIsPushByPushBitForBit) {
    // Values whose sums round differently in another order, counts of one (as the
    // indicators push) and larger, NaN extremes.
    std::uniform_real_distribution<double> u(-1e3, 1e3);
    // Mostly 1. One draw in four picks evenly from 1 to 3, so about one count in six is above one.
    const auto count = [](std::mt19937_64& rng) -> std::uint64_t {
        return rng() % 4 == 0 ? 1 + rng() % 3 : 1;
    };
    compare_run_known<SumMonoid>(
        [&](std::mt19937_64& rng, std::uint64_t) {
            return SumMonoid::Value{count(rng), u(rng)};
        },
        1);
    compare_run_known<WeightedSumMonoid>(
        [&](std::mt19937_64& rng, std::uint64_t) {
            const double x = u(rng);
            return WeightedSumMonoid::Value{1, x, x};
        },
        2);
    compare_run_known<WelfordMonoid>(
        [&](std::mt19937_64& rng, std::uint64_t) {
            const std::uint64_t c = count(rng);
            // As with a real single value, a count of one carries no spread; larger counts get a
            // random non-negative m2. Braces evaluate left to right, so the random draws keep a
            // fixed order.
            return WelfordMonoid::Value{c, u(rng), c == 1 ? 0.0 : std::abs(u(rng))};
        },
        3);
    compare_run_known<MinMaxMonoid>(
        [&](std::mt19937_64& rng, std::uint64_t) {
            return MinMaxMonoid::Value{1, rng() % 5 == 0 ? kNaN : u(rng), rng() % 5 == 0 ? kNaN : u(rng)};
        },
        4);
}

} // namespace indicators_window_test
