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
#include <vector>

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
    static Value identity() { return {}; }
    static Value combine(const Value& a, const Value& b) {
        if (a.count == 0) {
            return b;
        }
        if (b.count == 0) {
            return a;
        }
        const std::uint64_t n = a.count + b.count;
        const double d = b.mean - a.mean;
        // b.count / n and a.count · b.count / n; when one side is a single value these
        // are 1 / n or (n − 1) / n, which come from the table.
        double qb;
        double qab;
        if (a.count == 1 || b.count == 1) {
            qb = b.count == 1 ? window_detail::inv(n) : window_detail::prev_over(n);
            qab = window_detail::prev_over(n);
        } else {
            const double nf = window_detail::count_f(n);
            qb = window_detail::count_f(b.count) / nf;
            qab = window_detail::count_f(a.count) * window_detail::count_f(b.count) / nf;
        }
        return {n, a.mean + d * qb, (a.m2 + b.m2) + d * d * qab};
    }
};

struct WeightedSumMonoid {
    struct Value {
        std::uint64_t count = 0;
        double sum = 0.0;
        double weighted = 0.0;
        friend bool operator==(const Value&, const Value&) = default;
    };
    static Value identity() { return {}; }
    static Value combine(const Value& a, const Value& b) {
        return {a.count + b.count, a.sum + b.sum,
                a.weighted + b.weighted + window_detail::count_f(a.count) * b.sum};
    }
};

namespace window_detail {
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
    Value newer_top_{};
    std::size_t n_older_ = 0;
    std::size_t n_newer_ = 0;
    std::size_t capacity_;
};

} // namespace kx_math
