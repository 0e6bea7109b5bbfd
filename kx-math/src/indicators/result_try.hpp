#pragma once

// KX_TRY(var, expr): evaluates an IndicatorResult; returns its error from the enclosing
// function, else binds the value to `var`.
#define KX_TRY(var, expr)                                                                                    \
    auto var##_r = (expr);                                                                                   \
    if (!var##_r) {                                                                                          \
        return tl::make_unexpected(std::move(var##_r.error()));                                              \
    }                                                                                                        \
    auto var = std::move(*var##_r)
