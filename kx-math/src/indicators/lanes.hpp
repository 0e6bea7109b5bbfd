#pragma once

// Four whole blocks of bars at a time, one a lane, for a column loop compiled for fused
// multiply-adds (which every such processor pairs with 256-bit vectors): the rows of values
// the blocks' arithmetic runs on, and the loop that reads the blocks' prices into them. Each
// lane does exactly the floating-point operations of the scalar code it stands for, in the
// same order, so the lanes' results are that code's bit for bit. Only the built-ins' sources
// include it, and only for x86-64.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include <immintrin.h>

#include "kx_math/indicators/divisor.hpp"
#include "kx_model/bar.hpp"

namespace kx_math::lanes {

constexpr std::size_t kLanes = 4;

#define KX_LANES [[gnu::target("fma"), gnu::always_inline]] inline

KX_LANES __m256d all(double x) {
    return _mm256_set1_pd(x);
}
KX_LANES __m256d add(__m256d a, __m256d b) {
    return _mm256_add_pd(a, b);
}
KX_LANES __m256d sub(__m256d a, __m256d b) {
    return _mm256_sub_pd(a, b);
}
KX_LANES __m256d mul(__m256d a, __m256d b) {
    return _mm256_mul_pd(a, b);
}
// Lane b of v in lane b + 1, and the last lane of `before` in the first: what each block
// reads of the block before it.
KX_LANES __m256d after(__m256d v, __m256d before) {
    return _mm256_shuffle_pd(_mm256_permute2f128_pd(before, v, 0x21), v, 0b0101);
}
// |v|, and the lanes of |v| ≤ m (all bits set where it holds).
KX_LANES __m256d size_of(__m256d v) {
    return _mm256_andnot_pd(all(-0.0), v);
}
KX_LANES __m256d at_most(__m256d v, __m256d m) {
    return _mm256_cmp_pd(size_of(v), m, _CMP_LE_OQ);
}

// Rows of four doubles, one a lane.
class Rows {
public:
    explicit Rows(std::size_t rows) : values_(rows * kLanes) {}
    KX_LANES __m256d operator[](std::size_t row) const { return _mm256_loadu_pd(&values_[row * kLanes]); }
    KX_LANES void set(std::size_t row, __m256d v) { _mm256_storeu_pd(&values_[row * kLanes], v); }
    double& at(std::size_t row, std::size_t lane) { return values_[row * kLanes + lane]; }
    double last(std::size_t row) const { return values_[row * kLanes + kLanes - 1]; }
    void swap(Rows& other) noexcept { values_.swap(other.values_); }

private:
    std::vector<double> values_;
};

// WholeDivisor::divide_fused of each lane of y, into q.
KX_LANES void divide_fused(const WholeDivisor& by, __m256d y, double* q) {
    const WholeDivisor::FusedForm form = by.fused_form();
    _mm256_storeu_pd(q, _mm256_fmadd_pd(y, all(form.h), mul(y, all(form.l))));
    const __m256d size = size_of(y);
    const int fused = _mm256_movemask_pd(
        _mm256_and_pd(_mm256_cmp_pd(size, all(form.from), _CMP_GE_OQ),
                      _mm256_cmp_pd(size, all(std::numeric_limits<double>::max()), _CMP_LE_OQ)));
    if (fused != 0xF) [[unlikely]] {
        alignas(32) double ys[kLanes];
        _mm256_store_pd(ys, y);
        for (std::size_t b = 0; b < kLanes; ++b) {
            if ((fused >> b & 1) == 0) {
                q[b] = by.divide(ys[b]);
            }
        }
    }
}

// Asks for the bars of lane position j of the group that begins at `next`, so that a group's
// arithmetic fetches the next one's bars a few at a time.
KX_LANES void ask_ahead(const kx_model::Bar* next, std::size_t p, std::size_t j) {
    for (std::size_t b = 0; b < kLanes; ++b) {
        __builtin_prefetch(next + b * p + j);
    }
}

// Runs groups of four blocks of p bars from bar `from` while the bars last and `load(g)`
// takes the group that begins at bar g (it reads the group's values into the rows its
// `group` works on and returns whether every one of them is a value the blocks take), and
// calls group(g, next) for it, `next` the bars of the group after (or, for the last, of this
// one). Returns the bars the groups took.
template <class Load, class Group>
KX_LANES std::size_t run_loaded_groups(std::span<const kx_model::Bar> bars, std::size_t from, std::size_t p,
                                       Load&& load, Group&& group) {
    const std::size_t size = kLanes * p;
    std::size_t done = 0;
    while (bars.size() - from - done >= size) {
        const std::size_t g = from + done;
        // (The group before asked for these bars.)
        if (!load(g)) {
            break;
        }
        group(g, bars.data() + std::min(g + size, bars.size() - size));
        done += size;
    }
    return done;
}

// The same, for blocks of a price every bar of which must be finite: reads the group's
// prices into x (row j: position j of each block) and calls group(g, x, next).
template <class Src, class Group>
KX_LANES std::size_t run_groups(std::span<const kx_model::Bar> bars, std::size_t from, std::size_t p,
                                const Src& price, Rows& x, Group&& group) {
    const __m256d largest = all(std::numeric_limits<double>::max());
    return run_loaded_groups(
        bars, from, p,
        [&](std::size_t g) __attribute__((target("fma"), always_inline)) {
            for (std::size_t b = 0; b < kLanes; ++b) {
                for (std::size_t j = 0; j < p; ++j) {
                    x.at(j, b) = price(bars[g + b * p + j]);
                }
            }
            __m256d finite = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
            for (std::size_t j = 0; j < p; ++j) {
                finite = _mm256_and_pd(finite, at_most(x[j], largest));
            }
            return _mm256_movemask_pd(finite) == 0xF;
        },
        [&](std::size_t g, const kx_model::Bar* next)
            __attribute__((target("fma"), always_inline)) { group(g, x, next); });
}

// The sums a window of p − 1 values (SumMonoid's, as TwoStackWindow::run_known combines
// them) gives a step at each position j of four whole blocks of p values in a row, one a
// lane: the window's sum before the step (the older stack the block before flipped to, with
// the newer stack's running sum) plus x[j], passed to each(j, sum). `s` gets the older stack
// each block flips to; `before` holds those of the group before, and then this group's.
template <class Each>
KX_LANES void window_sums(const Rows& x, std::size_t p, Rows& s, Rows& before, Each&& each) {
    const std::size_t cap = p - 1;
    __m256d sum = x[cap];
    s.set(0, sum);
    for (std::size_t k = 1; k <= cap; ++k) {
        sum = add(x[cap - k], sum);
        s.set(k, sum);
    }
    __m256d newer = x[0];
    for (std::size_t j = 0; j < p; ++j) {
        __m256d a = newer;
        if (j < cap) {
            a = after(s[cap - 1 - j], before[cap - 1 - j]);
            if (j > 0) {
                a = add(a, newer);
            }
        }
        each(j, add(a, x[j]));
        if (j > 0) {
            newer = add(newer, x[j]);
        }
    }
    before.swap(s);
}

#undef KX_LANES

} // namespace kx_math::lanes
