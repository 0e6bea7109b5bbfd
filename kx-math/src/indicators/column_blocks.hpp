#pragma once

// The column loops' whole blocks of the windowed built-ins that run them four at a time (see
// TwoStackWindow::run_known and lanes.hpp). Only builtins.cpp includes it; relative
// strength's are beside its step.

#include <cstddef>
#include <span>
#include <vector>

#include "kx_math/indicators/builtins.hpp"

#if defined(__x86_64__)
#include "lanes.hpp"

namespace kx_math {

using kx_model::Bar;

// The moving average's blocks: the window's sums of each lane (see lanes::window_sums)
// divided by the period.
template <class Src, class Emit>
[[gnu::target("fma")]] std::size_t SmaIndicator::column_blocks(std::span<const Bar> bars, std::size_t from,
                                                               Element* older, State&, const Src& price,
                                                               Emit& emit) const {
    using namespace lanes;
    const std::size_t p = period_;
    Rows x(p), s(p), before(p);
    for (std::size_t k = 0; k < p; ++k) {
        before.set(k, all(older[k].sum));
    }
    const std::size_t done = run_groups(
        bars, from, p, price,
        x, [&](std::size_t g, const Rows& x, const Bar* next) __attribute__((target("fma"))) {
            window_sums(
                x, p, s, before, [&](std::size_t j, __m256d sum) __attribute__((target("fma"))) {
                    ask_ahead(next, p, j);
                    alignas(32) double q[kLanes];
                    divide_fused(by_period_, sum, q);
                    for (std::size_t b = 0; b < kLanes; ++b) {
                        emit(g + b * p + j, Outputs{q[b]});
                    }
                });
        });
    if (done != 0) {
        for (std::size_t k = 0; k < p; ++k) {
            older[k] = {k + 1, before.last(k)};
        }
    }
    return done;
}

// Lane b runs block b of four in a row as the window's run does (the newer stack's running
// aggregate, the older stack built from the block's end, and the step's combination of the
// older stack the block before left with the newer one), and each lane computes what the
// window and the step compute, operation for operation. The counts are those of the
// positions: the blocks are whole and every bar pushes.
template <class Src, class Emit>
[[gnu::target("fma")]] std::size_t WmaIndicator::column_blocks(std::span<const Bar> bars, std::size_t from,
                                                               Element* older, State&, const Src& price,
                                                               Emit& emit) const {
    using namespace lanes;
    const std::size_t p = period_;
    const std::size_t cap = p - 1;
    // The prices x[j] of the four blocks; the older stack each block flips to (its sums s[k] and
    // weighted sums w[k]); the weighted sums of the older stacks of the group before.
    Rows x(p), s(p), w(p), before(p);
    for (std::size_t k = 0; k < p; ++k) {
        before.set(k, all(older[k].weighted));
    }
    const __m256d full = all(static_cast<double>(cap));
    const std::size_t done = run_groups(
        bars, from, p, price,
        x, [&](std::size_t g, const Rows& x, const Bar* next) __attribute__((target("fma"))) {
            __m256d sum = x[cap];
            __m256d weighted = sum;
            s.set(0, sum);
            w.set(0, weighted);
            for (std::size_t k = 1; k <= cap; ++k) {
                const __m256d u = x[cap - k];
                weighted = add(add(u, weighted), sum);
                sum = add(u, sum);
                s.set(k, sum);
                w.set(k, weighted);
            }
            __m256d newer_sum = x[0];
            __m256d newer_weighted = newer_sum;
            for (std::size_t j = 0; j < p; ++j) {
                ask_ahead(next, p, j);
                const __m256d xj = x[j];
                __m256d a = newer_weighted;
                if (j == 0) {
                    a = after(w[cap - 1], before[cap - 1]);
                } else if (j < cap) {
                    a = add(add(after(w[cap - 1 - j], before[cap - 1 - j]), newer_weighted),
                            mul(all(static_cast<double>(cap - j)), newer_sum));
                }
                alignas(32) double q[kLanes];
                divide_fused(by_weight_sum_, add(mul(full, xj), add(a, xj)), q);
                for (std::size_t b = 0; b < kLanes; ++b) {
                    emit(g + b * p + j, Outputs{q[b]});
                }
                if (j > 0) {
                    newer_weighted = add(add(newer_weighted, xj), mul(all(static_cast<double>(j)), xj));
                    newer_sum = add(newer_sum, xj);
                }
            }
            before.swap(w);
        });
    if (done != 0) {
        for (std::size_t k = 0; k < p; ++k) {
            older[k] = {static_cast<double>(k + 1), s.last(k), before.last(k)};
        }
    }
    return done;
}

// As WMA's, with Welford's combinations: each with the quotients the window's run takes from
// its tables, of the same counts. The sums of two m2 terms where one side is a single value's
// 0 are left out: an m2 is never −0, so adding +0 leaves it as it is.
template <class Src, class Emit>
[[gnu::target("fma")]] std::size_t BollIndicator::column_blocks(std::span<const Bar> bars, std::size_t from,
                                                                Element* older, State&, const Src& price,
                                                                Emit& emit) const {
    using namespace lanes;
    const std::size_t p = period_;
    const std::size_t cap = p - 1;
    // The quotients of the older stack with the newer (cap − j with j values), of j values
    // with one more, and of one more with j values.
    std::vector<WelfordMonoid::Split> with_newer(p), then_one(p), one_then(p);
    for (std::size_t j = 1; j <= cap; ++j) {
        with_newer[j] = WelfordMonoid::split(cap - j, j);
        then_one[j] = WelfordMonoid::split(j, 1);
        one_then[j] = WelfordMonoid::split(1, j);
    }
    // A bar's own combination with the cap values before it.
    const __m256d prev = all(window_detail::prev_over(p));
    const __m256d inv = all(window_detail::inv(p));
    const __m256d k = all(std_dev_);
    // The prices; the older stack each block flips to (means and m2s); those of the group before.
    Rows x(p), mean(p), m2(p), before_mean(p), before_m2(p);
    for (std::size_t j = 0; j < p; ++j) {
        before_mean.set(j, all(older[j].mean));
        before_m2.set(j, all(older[j].m2));
    }
    // combine_split of (am, aq) with (bm, bq) by q, into (am, aq); bq absent: a single value's 0.
    const auto combine = [](__m256d & am, __m256d & aq, __m256d bm, const __m256d* bq,
                            const WelfordMonoid::Split& q) __attribute__((target("fma"), always_inline)) {
        const __m256d d = sub(bm, am);
        am = add(am, mul(d, all(q.qb)));
        aq = add(bq ? add(aq, *bq) : aq, mul(mul(d, d), all(q.qab)));
    };
    const std::size_t done = run_groups(
        bars, from, p, price,
        x, [&](std::size_t g, const Rows& x, const Bar* next) __attribute__((target("fma"))) {
            // The older stack, built from the block's end: one value, then one more before it.
            __m256d bm = x[cap];
            __m256d bq = all(0.0);
            mean.set(0, bm);
            m2.set(0, bq);
            for (std::size_t j = 1; j <= cap; ++j) {
                __m256d um = x[cap - j];
                const __m256d d = sub(bm, um);
                um = add(um, mul(d, all(one_then[j].qb)));
                bq = add(bq, mul(mul(d, d), all(one_then[j].qab)));
                bm = um;
                mean.set(j, bm);
                m2.set(j, bq);
            }
            __m256d nm = x[0];
            __m256d nq = all(0.0);
            for (std::size_t j = 0; j < p; ++j) {
                ask_ahead(next, p, j);
                const __m256d xj = x[j];
                __m256d am = nm;
                __m256d aq = nq;
                if (j < cap) {
                    am = after(mean[cap - 1 - j], before_mean[cap - 1 - j]);
                    aq = after(m2[cap - 1 - j], before_m2[cap - 1 - j]);
                    if (j > 0) {
                        combine(am, aq, nm, &nq, with_newer[j]);
                    }
                }
                const __m256d d = sub(xj, am);
                const __m256d m22 = add(mul(prev, mul(d, d)), aq);
                const __m256d middle = add(mul(inv, d), am);
                alignas(32) double v[kLanes];
                divide_fused(by_period_, m22, v);
                const __m256d sd = mul(_mm256_sqrt_pd(_mm256_max_pd(all(0.0), _mm256_loadu_pd(v))), k);
                alignas(32) double up[kLanes], mid[kLanes], low[kLanes];
                _mm256_store_pd(up, add(middle, sd));
                _mm256_store_pd(mid, middle);
                _mm256_store_pd(low, sub(middle, sd));
                for (std::size_t b = 0; b < kLanes; ++b) {
                    emit(g + b * p + j, Outputs{up[b], mid[b], low[b]});
                }
                if (j > 0) {
                    combine(nm, nq, xj, nullptr, then_one[j]);
                }
            }
            before_mean.swap(mean);
            before_m2.swap(m2);
        });
    if (done != 0) {
        for (std::size_t j = 0; j < p; ++j) {
            older[j] = {j + 1, before_mean.last(j), before_m2.last(j)};
        }
    }
    return done;
}

} // namespace kx_math
#endif
