// Feeds arbitrary bytes to the formula compiler on a 256 KiB stack, the stack a small
// interface thread may have. Every failure must be an error with a message and a position of
// at least 1:1; a formula that compiles must be well formed (operands before their op, at
// most 12 outputs, no more than 512 ops) and must run a few hundred bars with every live
// evaluation equal, bit for bit, to the commit that follows it.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kx_math/formula/custom.hpp"
#include "kx_math/formula/runtime.hpp"

namespace formula = kx_math::formula;

namespace {

constexpr std::size_t kStackBytes = 256 * 1024;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Bars drawn from the input's bytes: a random walk with NaN fields, zero volumes and gaps.
std::vector<kx_model::Bar> bars_for(std::string_view seed_bytes, std::size_t n) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (unsigned char c : seed_bytes.substr(0, 64)) {
        state = (state ^ c) * 0x100000001B3ull;
    }
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<kx_model::Bar> bars;
    double price = 100.0;
    std::int64_t t = 1700000000000;
    for (std::size_t i = 0; i < n; ++i) {
        price *= 1.0 + (next() - 0.5) * 0.04;
        kx_model::Bar b{t,
                        price * (1.0 + (next() - 0.5) * 0.01),
                        price * 1.01,
                        price * 0.99,
                        price,
                        static_cast<double>(static_cast<int>(next() * 1000.0))};
        const double r = next();
        if (r < 0.03) {
            b.close = nan;
        } else if (r < 0.05) {
            b = {t, nan, nan, nan, nan, nan};
        } else if (r < 0.07) {
            b.volume = 0.0;
        } else if (r < 0.08) {
            b.low = -std::numeric_limits<double>::infinity();
        }
        bars.push_back(b);
        t += 60000;
    }
    return bars;
}

bool same_bits(const kx_math::IndicatorPoint& a, const kx_math::IndicatorPoint& b) {
    return a.time == b.time && a.count == b.count &&
           std::memcmp(a.values.data(), b.values.data(), sizeof(a.values)) == 0;
}

void run_one(std::string_view source) {
    auto compiled = formula::compile_formula(source);
    const auto validation = formula::validate_formula(source);
    check(validation.valid == compiled.has_value());
    check(validation.formula_hash == formula::formula_hash(source));
    if (!compiled) {
        const auto& e = compiled.error();
        check(!e.message.empty() && e.line >= 1 && e.column >= 1);
        check(e == *validation.error);
        return;
    }
    const auto& f = *compiled;
    check(!f.ops.empty() && f.ops.size() <= formula::kMaxOps);
    check(!f.outputs.empty() && f.outputs.size() <= formula::kMaxOutputs);
    check(f.output_slots.size() == f.outputs.size());
    check(f.params.size() <= formula::kMaxInputs && f.reference_lines.size() <= formula::kMaxGuides);
    for (std::size_t i = 0; i < f.ops.size(); ++i) {
        const auto& op = f.ops[i];
        check(op.a < f.ops.size() && op.b < f.ops.size() && op.c < f.ops.size());
        check(i == 0 || (op.a < i && op.b < i && op.c < i));
    }
    for (const auto slot : f.output_slots) {
        check(slot < f.ops.size());
    }
    auto shared = std::make_shared<const formula::CompiledFormula>(std::move(*compiled));
    formula::FormulaStreamingIndicator ind(kx_math::spec::Custom{"fuzz", shared->formula_hash, {}, 0, shared},
                                           shared);
    const auto bars = bars_for(source, 300);
    for (const auto& bar : bars) {
        const auto live = ind.update_live(bar);
        check(same_bits(live, ind.commit_bar(bar)));
    }
}

void* on_thread(void* arg) {
    run_one(*static_cast<std::string_view*>(arg));
    return nullptr;
}

// Runs one input on a thread with the small stack.
void run_on_small_stack(std::string_view source) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    pthread_t thread;
    check(pthread_create(&thread, &attr, on_thread, &source) == 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

} // namespace

// The largest inputs are longer than the fuzzer's default input length: run them once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string sum = "C";
    for (int i = 1; i < 16000; ++i) {
        sum += "+C";
    }
    // Calls nested as deep as the limit allows, through the largest shapes.
    std::string rsi = "C";
    std::string sma = "C";
    for (int i = 0; i < 47; ++i) {
        rsi = "RSI(" + rsi + ", 2)";
        sma = "SMA(" + sma + ", 5, 1)";
    }
    for (const std::string& big :
         {std::string(32000, '-') + "1", std::string(32000, '('), sum, std::string(32768, 'x'),
          "X : " + std::string(20000, '!') + "C", "X : " + rsi, "X : " + sma}) {
        run_on_small_stack(big);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run_on_small_stack(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
