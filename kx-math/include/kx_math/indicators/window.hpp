#pragma once

// Rolling aggregates over the last n pushed values in amortised constant time.
//
// A TwoStackWindow keeps two stacks of (value, running aggregate). New values go
// onto the newer stack; when the window overflows and the older stack is empty,
// the newer stack is flipped onto the older one so that its top is the oldest
// value. `combine` is only required to be associative: the older part is always
// passed first.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kx_math {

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
        const double nf = static_cast<double>(n);
        const double d = b.mean - a.mean;
        return {n, a.mean + d * (static_cast<double>(b.count) / nf),
                (a.m2 + b.m2) + d * d * (static_cast<double>(a.count) * static_cast<double>(b.count) / nf)};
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
                a.weighted + b.weighted + static_cast<double>(a.count) * b.sum};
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
                a.weighted + b.weighted + static_cast<double>(a.count) * b.sum};
    }
};

template <class M>
class TwoStackWindow {
public:
    using Monoid = M;
    using Value = typename M::Value;

    // Both stacks are sized once: each holds at most capacity + 1 entries (around an eviction).
    explicit TwoStackWindow(std::size_t capacity = 0)
        : older_(capacity == 0 ? 0 : capacity + 1), newer_(capacity == 0 ? 0 : capacity + 1),
          capacity_(capacity) {}

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return n_older_ + n_newer_; }
    bool empty() const { return n_older_ == 0 && n_newer_ == 0; }

    void push(const Value& v) {
        if (capacity_ == 0) {
            return;
        }
        newer_[n_newer_] = {v, n_newer_ == 0 ? v : M::combine(newer_[n_newer_ - 1].agg, v)};
        ++n_newer_;
        if (n_older_ + n_newer_ <= capacity_) {
            return;
        }
        if (n_older_ == 0) {
            // Flip: the newest value goes to the bottom, the oldest ends on top.
            while (n_newer_ != 0) {
                const Value u = newer_[--n_newer_].value;
                older_[n_older_] = {u, n_older_ == 0 ? u : M::combine(u, older_[n_older_ - 1].agg)};
                ++n_older_;
            }
        }
        --n_older_;
    }

    Value aggregate() const {
        if (n_older_ == 0) {
            return n_newer_ == 0 ? M::identity() : newer_[n_newer_ - 1].agg;
        }
        if (n_newer_ == 0) {
            return older_[n_older_ - 1].agg;
        }
        return M::combine(older_[n_older_ - 1].agg, newer_[n_newer_ - 1].agg);
    }

    void clear() {
        n_older_ = 0;
        n_newer_ = 0;
    }

private:
    struct Entry {
        Value value;
        Value agg;
    };
    std::vector<Entry> older_;
    std::vector<Entry> newer_;
    std::size_t n_older_ = 0;
    std::size_t n_newer_ = 0;
    std::size_t capacity_;
};

} // namespace kx_math
