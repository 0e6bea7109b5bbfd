/*
 * Holds what a running formula remembers from one bar to the next, as one variant value per op.
 * The evaluator in the runtime header takes a state by const reference, so computing a bar's value
 * and advancing the state are separate steps. Ring is the only type here with methods of its own;
 * the others are plain records whose default members mean that no bar has been seen.
 */
#pragma once

// The private state of each op of a running formula: circular buffers, sliding windows
// and running values, built from the op alone.

#include <cstdint>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "kx_math/formula/ir.hpp"
#include "kx_math/indicators/divisor.hpp"
#include "kx_math/indicators/window.hpp"

namespace kx_math::formula {

namespace state {

// NaN compares unequal even to itself, so a test with == cannot find it; several records carry a
// flag or count beside such a value.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A fixed-capacity ring of the most recent values, oldest first.
class Ring {
public:
    // With capacity 0 the ring counts as full from the start and drops each push.
    explicit Ring(std::size_t capacity = 0) : buf_(capacity) {}
    std::size_t capacity() const { return buf_.size(); }
    std::size_t size() const { return size_; }
    bool full() const { return size_ == buf_.size(); }
    double front() const { return buf_[head_]; }
    // i counts from the oldest value and must be below size(). With capacity 3, pushing 1, 2, 3, 4
    // leaves 4, 2, 3 in the buffer and head_ at 1, so at(0) is 2 and at(2) wraps to slot 0, which
    // holds 4.
    double at(std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
    void push(double v) {
        // Without this return the modulo below would divide by zero.
        if (buf_.empty()) {
            return;
        }
        // Once full, head_ marks the oldest value, so overwriting it and moving on keeps the
        // order.
        if (size_ == buf_.size()) {
            buf_[head_] = v;
            head_ = (head_ + 1) % buf_.size();
        } else {
            buf_[(head_ + size_) % buf_.size()] = v;
            ++size_;
        }
    }

private:
    std::vector<double> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// As the variant's first alternative, this is what a default-constructed OpState holds.
struct None {};
struct PrevClose {
    bool present = false;
    double close = 0.0;
};
struct Obv {
    double obv = 0.0;
    bool present = false;
    double close = 0.0;
};
struct History {
    Ring ring;
};
struct SumWindow {
    std::uint64_t period = 0;
    TwoStackWindow<FiniteSumMonoid> window;
    WholeDivisor divisor{std::uint64_t{1}}; // the period, for the average
    double running = 0.0;
    bool seeded = false;
};
struct Smooth {
    double alpha = 0.0;
    double prev = kNaN;
    bool seeded = false;
};
struct Wilder {
    std::uint64_t period = 0;
    std::uint64_t count = 0;
    double seed_sum = 0.0;
    double prev = kNaN;
};
struct WeightedWindow {
    std::uint64_t period = 0;
    TwoStackWindow<FiniteWeightedSumMonoid> window;
};
struct Dma {
    double prev = kNaN;
    bool seeded = false;
};
struct StatsWindow {
    std::uint64_t period = 0;
    TwoStackWindow<WelfordMonoid> window;
};
struct MaxWindow {
    std::uint64_t period = 0;
    TwoStackWindow<ArgMaxMonoid> window;
    ArgMaxMonoid::Value best;
};
struct MinWindow {
    std::uint64_t period = 0;
    TwoStackWindow<ArgMinMonoid> window;
    ArgMinMonoid::Value best;
};
struct Cross {
    double prev_a = kNaN;
    double prev_b = kNaN;
    bool seeded = false;
};
struct CountWindow {
    std::uint64_t period = 0;
    TwoStackWindow<BoolCountMonoid> window;
    std::uint64_t running = 0;
};
// Index 0 can be a real bar, so present tells it from no match yet.
struct LastTrue {
    bool present = false;
    std::uint64_t index = 0;
};
struct FirstTrue {
    bool present = false;
    std::uint64_t index = 0;
};
struct LastValue {
    double value = kNaN;
    bool seeded = false;
};
// True range needs the previous close, hence the pairing with the smoothing state.
struct Atr {
    Wilder wilder;
    PrevClose prev;
};
struct Rsi {
    std::uint64_t period = 0;
    std::uint64_t count = 0;
    double gain_sum = 0.0;
    double loss_sum = 0.0;
    double avg_gain = kNaN;
    double avg_loss = kNaN;
    bool present = false;
    double prev = 0.0;
};

} // namespace state

using OpState =
    std::variant<state::None, state::PrevClose, state::Obv, state::History, state::SumWindow, state::Smooth,
                 state::Wilder, state::WeightedWindow, state::Dma, state::StatsWindow, state::MaxWindow,
                 state::MinWindow, state::Cross, state::CountWindow, state::LastTrue, state::FirstTrue,
                 state::LastValue, state::Atr, state::Rsi>;

// A fresh state for each op.
std::vector<OpState> build_states(std::span<const IrOp> ops);

} // namespace kx_math::formula
