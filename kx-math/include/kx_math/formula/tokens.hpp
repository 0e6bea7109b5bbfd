#pragma once

// The lexical units of a formula source.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx_math/formula/error.hpp"

namespace kx_math::formula {

enum class TokenKind : std::uint8_t {
    Number,    // payload: number
    Ident,     // payload: text as written
    Str,       // payload: text with escapes resolved
    Color,     // payload: "#" and its hex digits as written
    Plus,      // +
    Minus,     // -
    Star,      // *
    Slash,     // /
    Percent,   // %
    Caret,     // ^
    LParen,    // ( or U+FF08
    RParen,    // ) or U+FF09
    Comma,     // , or U+FF0C
    Semicolon, // ; or U+FF1B
    Colon,     // : or U+FF1A
    ColonEq,   // :=
    Eq,        // =
    EqEq,      // ==
    NotEq,     // != or <>
    Lt,        // <
    Le,        // <=
    Gt,        // >
    Ge,        // >=
    AndAnd,    // &&
    OrOr,      // ||
    Bang,      // !
    Newline,   // a line break
    Eof,       // end of input
};

struct Token {
    TokenKind kind = TokenKind::Eof;
    std::uint64_t line = 1;
    std::uint64_t column = 1; // in characters
    double number = 0.0;      // TokenKind::Number
    std::string text;         // TokenKind::Ident, Str, Color
};

// The tokens of a source, ending in exactly one TokenKind::Eof, or the first error. Invalid
// UTF-8 bytes read as U+FFFD, one character each.
FormulaResult<std::vector<Token>> tokenize(std::string_view source);

} // namespace kx_math::formula
