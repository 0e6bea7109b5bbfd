#pragma once

// Helpers of the formula tests: trees as text, a thread with a small stack, compiling
// with the error as text.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "kx_math/formula/compile.hpp"
#include "kx_math/formula/parser.hpp"

namespace kx_test {

// An expression tree as prefix text: (+ a 1), (neg x), (call MA C 5), 2.5, "text", #abc.
inline std::string sexpr(const kx_math::formula::ExprArena& arena, kx_math::formula::ExprId id) {
    using kx_math::formula::Expr;
    static constexpr const char* kBin[] = {
        "+", "-", "*", "/", "%", "^", "==", "!=", "<", "<=", ">", ">=", "and", "or"};
    const Expr& e = arena[id];
    switch (e.kind) {
    case Expr::Kind::Number:
        return fmt::format("{}", e.number);
    case Expr::Kind::Str:
        return fmt::format("\"{}\"", e.text);
    case Expr::Kind::Color:
    case Expr::Kind::Var:
        return e.text;
    case Expr::Kind::Unary:
        return fmt::format("({} {})", e.unary == kx_math::formula::UnaryOp::Neg ? "neg" : "not",
                           sexpr(arena, e.lhs));
    case Expr::Kind::Binary:
        return fmt::format("({} {} {})", kBin[static_cast<int>(e.binary)], sexpr(arena, e.lhs),
                           sexpr(arena, e.rhs));
    case Expr::Kind::Call: {
        std::string out = "(call " + e.text;
        for (const auto a : e.args) {
            out += " " + sexpr(arena, a);
        }
        return out + ")";
    }
    }
    return "?";
}

// Runs `f` on a thread with a stack of `bytes`: a sixteenth of a thread's usual 8 MiB, which the
// nesting limit must keep the parser within even unoptimised and under AddressSanitizer, whose
// frames there are large enough that a quarter of a MiB runs out at the limit.
inline void on_small_stack(std::function<void()> f, std::size_t bytes = 512 * 1024) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    auto* task = new std::function<void()>(std::move(f));
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* fn = static_cast<std::function<void()>*>(p);
            (*fn)();
            delete fn;
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete task;
        throw std::runtime_error("pthread_create failed");
    }
    pthread_join(thread, nullptr);
}

// "ok" or the error's text.
inline std::string compile_error(std::string_view source, const kx_math::formula::FormulaOverrides& o = {}) {
    auto r = kx_math::formula::compile_formula(source, o);
    return r ? std::string("ok") : r.error().to_string();
}

} // namespace kx_test
