#pragma once

// Rolling aggregates over the last n pushed values in amortised constant time.
//
// A TwoStackWindow keeps two stacks of running aggregates. New values go onto the
// newer stack; when the window overflows and the older stack is empty, the newer
// stack is flipped onto the older one so that its top is the oldest value.
// `combine` is only required to be associative: the older part is always passed
// first.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kx_math {

namespace window_detail {

// A count as a float. Counts stay far below 2^63, where the signed conversion (one
// instruction) gives the same value as the unsigned one.
[[gnu::always_inline]] inline double count_f(std::uint64_t n) {
    return static_cast<double>(static_cast<std::int64_t>(n));
}

// 1 / n and (n − 1) / n for every count of a window up to the longest period, as the
// division gives them: IEEE division is correctly rounded, at compile time as at run time,
// so a table entry and the division it replaces are the same number.
inline constexpr std::uint64_t kQuotientCounts = 2002;
struct Quotients {
    double inv[kQuotientCounts];
    double prev[kQuotientCounts];
};
inline constexpr Quotients kQuotients = [] {
    Quotients q{};
    for (std::uint64_t n = 1; n < kQuotientCounts; ++n) {
        q.inv[n] = 1.0 / static_cast<double>(n);
        q.prev[n] = static_cast<double>(n - 1) / static_cast<double>(n);
    }
    return q;
}();

// 1 / n for n ≥ 1.
[[gnu::always_inline]] inline double inv(std::uint64_t n) {
    return n < kQuotientCounts ? kQuotients.inv[n] : 1.0 / count_f(n);
}
// (n − 1) / n for n ≥ 1.
[[gnu::always_inline]] inline double prev_over(std::uint64_t n) {
    return n < kQuotientCounts ? kQuotients.prev[n] : count_f(n - 1) / count_f(n);
}

} // namespace window_detail

struct SumMonoid {
    struct Value {
        std::uint64_t count = 0;
        double sum = 0.0;
        friend bool operator==(const Value&, const Value&) = default;
    };
    static Value identity() { return {}; }
    static Value combine(const Value& a, const Value& b) { return {a.count + b.count, a.sum + b.sum}; }
};

struct WelfordMonoid {
    struct Value {
        std::uint64_t count = 0;
        double mean = 0.0;
        double m2 = 0.0;
        friend bool operator==(const Value&, const Value&) = default;
    };
    // The two quotients a combination of a values with b values uses: b / n and a · b / n,
    // n = a + b. When one side is a single value they are 1 / n or (n − 1) / n, which come
    // from the table.
    struct Split {
        double qb;
        double qab;
    };
    // A flip is a long chain of dependent operations; see run_known.
    static constexpr bool kBuildAhead = true;
    [[gnu::always_inline]] static Split split(std::uint64_t a, std::uint64_t b) {
        const std::uint64_t n = a + b;
        if (a == 1 || b == 1) {
            return {b == 1 ? window_detail::inv(n) : window_detail::prev_over(n),
                    window_detail::prev_over(n)};
        }
        const double nf = window_detail::count_f(n);
        return {window_detail::count_f(b) / nf, window_detail::count_f(a) * window_detail::count_f(b) / nf};
    }
    static Value identity() { return {}; }
    // combine, with the quotients of split(a.count, b.count) given; both sides non-empty.
    [[gnu::always_inline]] static Value combine_split(const Value& a, const Value& b, const Split& q) {
        const double d = b.mean - a.mean;
        return {a.count + b.count, a.mean + d * q.qb, (a.m2 + b.m2) + d * d * q.qab};
    }
    static Value combine(const Value& a, const Value& b) {
        if (a.count == 0) {
            return b;
        }
        if (b.count == 0) {
            return a;
        }
        return combine_split(a, b, split(a.count, b.count));
    }
};

// The count is held as a double, exact for every count below 2^53: it only ever scales a
// sum, and a conversion per combination would be much of what a window costs.
struct WeightedSumMonoid {
    struct Value {
        double count = 0.0;
        double sum = 0.0;
        double weighted = 0.0;
        friend bool operator==(const Value&, const Value&) = default;
    };
    static Value identity() { return {}; }
    // A flip is a chain of dependent additions as long as the window; see run_known.
    static constexpr bool kBuildAhead = true;
    static Value combine(const Value& a, const Value& b) {
        return {a.count + b.count, a.sum + b.sum, a.weighted + b.weighted + a.count * b.sum};
    }
};

namespace window_detail {
// b when b < a, else a; and b when b > a, else a: std::min(a, b) and std::max(a, b) of two
// numbers that are not NaN, the first kept on a tie (−0 and +0). Written as the processor's
// minimum and maximum, which select exactly so, because a compiler may otherwise branch on
// the comparison, and whether a bar sets a new low or high of a window is as good as
// unpredictable.
[[gnu::always_inline]] inline double lower_of(double a, double b) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(b), _mm_set_sd(a)));
#else
    return b < a ? b : a;
#endif
}
[[gnu::always_inline]] inline double higher_of(double a, double b) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(b), _mm_set_sd(a)));
#else
    return b > a ? b : a;
#endif
}

// The smaller / larger of two numbers where a NaN on one side yields the other side.
inline double nan_min(double a, double b) {
    if (a != a) {
        return b;
    }
    if (b != b) {
        return a;
    }
    return b < a ? b : a;
}
inline double nan_max(double a, double b) {
    if (a != a) {
        return b;
    }
    if (b != b) {
        return a;
    }
    return b > a ? b : a;
}
} // namespace window_detail

struct MinMaxMonoid {
    struct Value {
        std::uint64_t count = 0;
        double min = std::numeric_limits<double>::quiet_NaN();
        double max = std::numeric_limits<double>::quiet_NaN();
    };
    static Value identity() { return {}; }
    static Value combine(const Value& a, const Value& b) {
        if (a.count == 0) {
            return b;
        }
        if (b.count == 0) {
            return a;
        }
        return {a.count + b.count, window_detail::nan_min(a.min, b.min),
                window_detail::nan_max(a.max, b.max)};
    }
};

// The lowest and highest of finite values, with no count and no NaN to test for: the
// identity is (+∞, −∞), which every finite value replaces. Of equal values (−0 and +0) the
// older one stays, as MinMaxMonoid keeps it and as std::min and std::max do.
struct FiniteRangeMonoid {
    struct Value {
        double min = std::numeric_limits<double>::infinity();
        double max = -std::numeric_limits<double>::infinity();
        friend bool operator==(const Value&, const Value&) = default;
    };
    static Value identity() { return {}; }
    [[gnu::always_inline]] static Value combine(const Value& a, const Value& b) {
        return {window_detail::lower_of(a.min, b.min), window_detail::higher_of(a.max, b.max)};
    }
};

struct ArgMaxMonoid {
    struct Value {
        double value = -std::numeric_limits<double>::infinity();
        std::uint64_t index = 0;
        bool present = false;
        friend bool operator==(const Value&, const Value&) = default;
    };
    static Value identity() { return {}; }
    static Value combine(const Value& a, const Value& b) {
        if (!a.present) {
            return b;
        }
        if (!b.present) {
            return a;
        }
        return a.value <= b.value ? b : a;
    }
};

struct ArgMinMonoid {
    struct Value {
        double value = std::numeric_limits<double>::infinity();
        std::uint64_t index = 0;
        bool present = false;
        friend bool operator==(const Value&, const Value&) = default;
    };
    static Value identity() { return {}; }
    static Value combine(const Value& a, const Value& b) {
        if (!a.present) {
            return b;
        }
        if (!b.present) {
            return a;
        }
        return a.value >= b.value ? b : a;
    }
};

struct BoolCountMonoid {
    struct Value {
        std::uint64_t count = 0;
        std::uint64_t true_count = 0;
        friend bool operator==(const Value&, const Value&) = default;
    };
    static Value identity() { return {}; }
    static Value combine(const Value& a, const Value& b) {
        return {a.count + b.count, a.true_count + b.true_count};
    }
};

struct FiniteSumMonoid {
    struct Value {
        std::uint64_t count = 0;
        std::uint64_t finite_count = 0;
        double sum = 0.0;
        friend bool operator==(const Value&, const Value&) = default;
    };
    static Value identity() { return {}; }
    static Value combine(const Value& a, const Value& b) {
        return {a.count + b.count, a.finite_count + b.finite_count, a.sum + b.sum};
    }
};

struct FiniteWeightedSumMonoid {
    struct Value {
        std::uint64_t count = 0;
        std::uint64_t finite_count = 0;
        double sum = 0.0;
        double weighted = 0.0;
        friend bool operator==(const Value&, const Value&) = default;
    };
    static Value identity() { return {}; }
    static Value combine(const Value& a, const Value& b) {
        return {a.count + b.count, a.finite_count + b.finite_count, a.sum + b.sum,
                a.weighted + b.weighted + window_detail::count_f(a.count) * b.sum};
    }
};

namespace window_detail {
template <class M>
concept HasSplit = requires(std::uint64_t n) {
    M::split(n, n);
};
template <class M>
struct SplitOf {
    using type = char;
};
template <HasSplit M>
struct SplitOf<M> {
    using type = typename M::Split;
};
} // namespace window_detail

template <class M>
inline constexpr bool has_split = window_detail::HasSplit<M>;
template <class M>
inline constexpr bool builds_ahead = requires {
    requires M::kBuildAhead;
};
template <class M>
using split_of_t = typename window_detail::SplitOf<M>::type;

template <class M>
class TwoStackWindow {
public:
    using Monoid = M;
    using Value = typename M::Value;

    // The window's working state, taken out by `scan` so that a loop pushing many values
    // keeps the counts and the newer stack's aggregate in locals, and put back by `keep`.
    // The window itself pushes and aggregates through one too.
    class Scan {
    public:
        [[gnu::always_inline]] void push(const Value& v) {
            if (capacity_ == 0) {
                return;
            }
            newer_top_ = n_newer_ == 0 ? v : M::combine(newer_top_, v);
            newer_[n_newer_] = v;
            ++n_newer_;
            if (n_older_ + n_newer_ <= capacity_) {
                return;
            }
            if (n_older_ == 0) {
                flip();
            }
            --n_older_;
        }

        [[gnu::always_inline]] Value aggregate() const {
            return aggregate_of(older_, n_older_, n_newer_, newer_top_);
        }

    private:
        friend class TwoStackWindow;
        Scan(Value* older, Value* newer, std::size_t n_older, std::size_t n_newer, const Value& newer_top,
             std::size_t capacity)
            : older_(older), newer_(newer), n_older_(n_older), n_newer_(n_newer), newer_top_(newer_top),
              capacity_(capacity) {}

        // Moves the values of the newer stack onto the empty older stack, newest first, so
        // that the oldest ends on top; each older entry's aggregate covers it and every
        // entry below it.
        void flip() {
            Value agg = newer_[n_newer_ - 1];
            older_[0] = agg;
            for (std::size_t j = 1; j < n_newer_; ++j) {
                agg = M::combine(newer_[n_newer_ - 1 - j], agg);
                older_[j] = agg;
            }
            n_older_ = n_newer_;
            n_newer_ = 0;
        }

        Value* older_;
        Value* newer_;
        std::size_t n_older_;
        std::size_t n_newer_;
        Value newer_top_;
        std::size_t capacity_;
    };

    // Both stacks are sized once: each holds at most capacity + 1 entries (around an eviction).
    explicit TwoStackWindow(std::size_t capacity = 0)
        : older_(capacity == 0 ? 0 : capacity + 1), newer_(capacity == 0 ? 0 : capacity + 1),
          capacity_(capacity) {}

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return n_older_ + n_newer_; }
    bool empty() const { return n_older_ == 0 && n_newer_ == 0; }

    [[gnu::always_inline]] void push(const Value& v) {
        Scan s = scan();
        s.push(v);
        keep(s);
    }

    [[gnu::always_inline]] Value aggregate() const {
        return aggregate_of(older_.data(), n_older_, n_newer_, newer_top_);
    }

    void clear() {
        n_older_ = 0;
        n_newer_ = 0;
    }

    // Valid until `keep`; nothing else may change the window in between.
    [[gnu::always_inline]] Scan scan() {
        return Scan(older_.data(), newer_.data(), n_older_, n_newer_, newer_top_, capacity_);
    }
    [[gnu::always_inline]] void keep(const Scan& s) {
        n_older_ = s.n_older_;
        n_newer_ = s.n_newer_;
        newer_top_ = s.newer_top_;
    }

    // Runs `steps` steps from an empty window, as a commit of a whole history does: step i
    // gets the window's aggregate before it from `step(i, aggregate, v)`, which returns true
    // with v set to the value the step pushes, or false when it pushes none. The aggregates,
    // and the window left behind, are those of `aggregate` and `push` bit for bit: the same
    // combinations in the same order.
    //
    // From an empty window the newer stack flips after every capacity + 1 pushes, so the
    // values flip in blocks of that length, and the counts on both stacks follow from the
    // position in the block alone. For a monoid with `kBuildAhead` (one whose flip is a long
    // chain of dependent operations: Welford's, the weighted sum), the values must be known
    // before the steps run: `read(values, n)` reads the next (at most n) of the values the
    // steps push, in order, and returns how many it read. Each block is then read when it
    // begins, and its older-stack aggregates are built one per push, beside the newer
    // stack's running aggregate, so that the two chains overlap instead of the flip's
    // following the block's. Other monoids flip as `push` does.
    template <class Read, class Step>
    [[gnu::always_inline]] void run_known(std::size_t steps, Read read, Step step) {
        run_known(steps, read, step, [](std::size_t, Value*) { return std::size_t{0}; });
    }

    // The same, where the caller may run whole blocks itself: at the start of each block
    // after the first flip, `blocks(i, older)` may run steps i, i + 1, … in blocks of
    // capacity + 1 steps that each push one value, and returns how many steps it ran (0, or a
    // multiple of capacity + 1). It reads the flipped older stack's capacity + 1 aggregates
    // from `older` and leaves there the ones its last block flips to, as the steps above
    // would build them; `read` then goes on after its last step.
    template <class Read, class Step, class Blocks>
    [[gnu::always_inline]] void run_known(std::size_t steps, Read read, Step step, Blocks blocks) {
        clear();
        const std::size_t cap = capacity_;
        if (cap == 0) {
            Value v;
            for (std::size_t i = 0; i < steps; ++i) {
                step(i, M::identity(), v);
            }
            return;
        }
        constexpr bool ahead = builds_ahead<M>;
        if constexpr (ahead) {
            spare_.resize(older_.size());
        }
        Value* older = older_.data();
        Value* building = ahead ? spare_.data() : older; // where the next older stack is built
        Value* const newer = newer_.data();
        // A monoid whose combination divides by the counts (Welford's) takes the quotients of
        // its combinations from tables: of the older stack with the newer (once a block has
        // flipped the two hold cap values together), and of b values with one more on either
        // side (a push of a single value onto the newer stack, and the older stack built
        // ahead from single values).
        [[maybe_unused]] std::vector<split_of_t<M>> splits, then_one, one_then;
        if constexpr (has_split<M>) {
            splits.resize(cap);
            then_one.resize(cap + 1);
            one_then.resize(cap + 1);
            for (std::size_t b = 1; b <= cap; ++b) {
                if (b < cap) {
                    splits[b] = M::split(cap - b, b);
                }
                then_one[b] = M::split(b, 1);
                one_then[b] = M::split(1, b);
            }
        }
        const auto older_with_newer = [&](const Value& a, const Value& b) __attribute__((always_inline)) {
            if constexpr (has_split<M>) {
                if (a.count != 0 && b.count != 0 && b.count < cap && a.count + b.count == cap) {
                    return M::combine_split(a, b, splits[b.count]);
                }
            }
            return M::combine(a, b);
        };
        // (1 ≤ n ≤ cap as one unsigned comparison.)
        const auto in_tables = [cap](std::uint64_t n) { return n - 1 < cap; };
        const auto with_one_more = [&](const Value& a, const Value& b) __attribute__((always_inline)) {
            if constexpr (has_split<M>) {
                if (b.count == 1 && in_tables(a.count)) {
                    return M::combine_split(a, b, then_one[a.count]);
                }
            }
            return M::combine(a, b);
        };
        const auto one_more_with = [&](const Value& a, const Value& b) __attribute__((always_inline)) {
            if constexpr (has_split<M>) {
                if (a.count == 1 && in_tables(b.count)) {
                    return M::combine_split(a, b, one_then[b.count]);
                }
            }
            return M::combine(a, b);
        };
        std::size_t i = 0; // steps run
        std::size_t j = 0; // values pushed in the current block
        Value newer_top{};
        Value building_top{};
        // Runs the steps of one block (flipped: one has flipped before it; whole: with
        // `kBuildAhead`, the block was read whole, so its older-stack aggregates are built)
        // until the block is full, which it returns true for, or the steps run out.
        // (Inlined, as everything here is, so that a caller compiled for other instructions
        // keeps the whole run.)
        const auto run_block = [&](auto flipped, bool whole) __attribute__((always_inline)) {
            while (i < steps) {
                // Once a block has flipped, the older stack holds cap − j values, the newer j.
                Value agg;
                if constexpr (!decltype(flipped)::value) {
                    agg = j == 0 ? M::identity() : newer_top;
                } else if (j == 0) {
                    agg = older[cap - 1];
                } else if (j == cap) {
                    agg = newer_top;
                } else {
                    agg = older_with_newer(older[cap - 1 - j], newer_top);
                }
                Value v;
                const bool pushed = step(i, static_cast<const Value&>(agg), v);
                ++i;
                if (!pushed) {
                    continue;
                }
                newer_top = j == 0 ? v : with_one_more(newer_top, v);
                if constexpr (ahead) {
                    // v is newer[j], read when the block began. The block's j-th older-stack
                    // aggregate, as the flip would build it:
                    if (whole) {
                        const Value& u = newer[cap - j];
                        building_top = j == 0 ? u : one_more_with(u, building_top);
                        building[j] = building_top;
                    }
                } else {
                    newer[j] = v;
                }
                if (j == cap) {
                    return true;
                }
                ++j;
            }
            return false;
        };
        bool flipped = false;
        for (;;) {
            if (flipped) {
                i += blocks(i, older);
            }
            // With `kBuildAhead`, the block that begins is read into the (empty) newer stack;
            // one cut short by the end of the run never fills, nor flips.
            bool whole = false;
            if constexpr (ahead) {
                whole = read(newer, cap + 1) == cap + 1;
            }
            const bool full =
                flipped ? run_block(std::true_type{}, whole) : run_block(std::false_type{}, whole);
            if (!full) {
                break;
            }
            // The flip (and the pop that follows it: the block's first value leaves).
            if constexpr (ahead) {
                std::swap(older, building);
            } else {
                Value agg = newer[cap];
                older[0] = agg;
                for (std::size_t k = 1; k <= cap; ++k) {
                    agg = M::combine(newer[cap - k], agg);
                    older[k] = agg;
                }
            }
            j = 0;
            flipped = true;
        }
        n_older_ = flipped ? cap - j : 0;
        n_newer_ = j;
        newer_top_ = newer_top;
        if (older != older_.data()) {
            std::swap(older_, spare_);
        }
    }

private:
    [[gnu::always_inline]] static Value aggregate_of(const Value* older, std::size_t n_older,
                                                     std::size_t n_newer, const Value& newer_top) {
        if (n_older == 0) {
            return n_newer == 0 ? M::identity() : newer_top;
        }
        if (n_newer == 0) {
            return older[n_older - 1];
        }
        return M::combine(older[n_older - 1], newer_top);
    }

    // Of the older stack only the running aggregates are kept (its values leave by
    // popping); of the newer stack the values (for the flip) and the top's aggregate.
    std::vector<Value> older_;
    std::vector<Value> newer_;
    // Where run_known builds the older stack of the next block ahead; sized by its first run.
    std::vector<Value> spare_;
    Value newer_top_{};
    std::size_t n_older_ = 0;
    std::size_t n_newer_ = 0;
    std::size_t capacity_;
};

} // namespace kx_math
