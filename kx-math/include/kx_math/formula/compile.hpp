#pragma once

// compile_formula: source text (plus values for its INPUT parameters) to a compiled formula
// under the language's fixed limits.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "kx_math/formula/error.hpp"
#include "kx_math/formula/ir.hpp"

namespace kx_math::formula {

inline constexpr std::size_t kMaxSourceBytes = 32768;
inline constexpr std::size_t kMaxOps = 512;
inline constexpr std::size_t kMaxInputs = 12;
inline constexpr std::size_t kMaxOutputs = 12;
inline constexpr std::size_t kMaxGuides = 16;

// Parameter values by key (or by the INPUT name, upper-cased in ASCII).
using FormulaOverrides = std::map<std::string, double, std::less<>>;

FormulaResult<CompiledFormula> compile_formula(std::string_view source,
                                               const FormulaOverrides& overrides = {});

// The 32-bit FNV-1a hash of the bytes, as 8 lower-case hex digits.
std::string formula_hash(std::string_view source);

// A key base from a name: lower-case ASCII letters, digits and single underscores, at most
// 24 characters; "out_{n}" when nothing is left.
std::string sanitize_ascii_key(std::string_view name, std::size_t n);

// Use counts of the keys of one namespace (output keys or parameter keys).
class KeyNamespace {
public:
    // The base itself on first use, else "{base}_{k}" for the next count k whose key has not
    // been handed out in this namespace yet.
    std::string unique_key(const std::string& base);

private:
    std::map<std::string, std::size_t, std::less<>> counts_;
    std::set<std::string, std::less<>> issued_;
};

} // namespace kx_math::formula
