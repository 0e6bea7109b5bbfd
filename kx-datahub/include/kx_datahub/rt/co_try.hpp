#pragma once

// Early return of a failed result from a coroutine whose result is a tl::expected, so that a
// step and its error return are one line. `expr` may itself await:
//
//     KX_CO_TRY_ASSIGN(stream, co_await tcp_connect(host, port));  // co_returns the error
//     KX_CO_TRY(co_await open_tunnel(*stream, request));            // an expected<void> step
//
// The error is handed on as it is; the coroutine's error type must be constructible from it.

#include <tl/expected.hpp>

#include <utility>

// Co-returns the error of a failed expected expression from the enclosing coroutine.
#define KX_CO_TRY(expr)                                                                                      \
    do {                                                                                                     \
        if (auto kx_co_try_result_ = (expr); !kx_co_try_result_) {                                           \
            co_return tl::make_unexpected(std::move(kx_co_try_result_.error()));                             \
        }                                                                                                    \
    } while (false)

// Declares `var` as (a reference to) the value of a successful expected expression, or
// co-returns its error from the enclosing coroutine.
#define KX_CO_TRY_ASSIGN(var, expr)                                                                          \
    auto var##_co_result_ = (expr);                                                                          \
    if (!var##_co_result_) {                                                                                 \
        co_return tl::make_unexpected(std::move(var##_co_result_.error()));                                  \
    }                                                                                                        \
    auto& var = *var##_co_result_
