// The tokenizer: token kinds and payloads, positions in characters, comments, numbers and
// its errors.

#include <gtest/gtest.h>

#include "kx_math/formula/tokens.hpp"

namespace formula_tokens_test {

using kx_math::formula::Token;
using kx_math::formula::tokenize;
using kx_math::formula::TokenKind;

// Tokens as "kind:payload@line:col", Eof left out.
std::string dump(std::string_view source) {
    // A failed run yields the error text alone, without the tokens read before it, so the error
    // table can use this helper as well.
    auto r = tokenize(source);
    if (!r) {
        return r.error().to_string();
    }
    // Indexed by the numeric value of TokenKind, so the order must follow the enum; a kind
    // inserted there needs its name inserted here at the same place.
    static constexpr const char* kNames[] = {"num", "id", "str", "color", "+",  "-",  "*",  "/",  "%",  "^",
                                             "(",   ")",  ",",   ";",     ":",  ":=", "=",  "==", "!=", "<",
                                             "<=",  ">",  ">=",  "&&",    "||", "!",  "nl", "eof"};
    std::string out;
    for (const Token& t : *r) {
        if (t.kind == TokenKind::Eof) {
            break;
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += kNames[static_cast<int>(t.kind)];
        // Only numbers and the three text kinds carry a payload; the name alone identifies the
        // others.
        if (t.kind == TokenKind::Number) {
            out += fmt::format(":{}", t.number);
        } else if (t.kind == TokenKind::Ident || t.kind == TokenKind::Str || t.kind == TokenKind::Color) {
            out += ":" + t.text;
        }
        out += fmt::format("@{}:{}", t.line, t.column);
    }
    return out;
}

TEST(FormulaTokens, KindsPayloadsAndPositions) {
    // A # starts a colour only when exactly 3 or 6 hex digits stand alone after it; otherwise it
    // opens a comment to the end of the line. An exponent without digits is left for the next
    // token, so `3e` is 3 and then e. Full-width punctuation yields the ASCII kinds. Line comments
    // keep their newline token, while block comments swallow newlines but still advance the line.
    // A carriage return makes no token yet takes a column, which puts the newline of the last row
    // at 1:3.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"#abc #A1B2C3", "color:#abc@1:1 color:#A1B2C3@1:6"},
        {"#ab x", ""},
        {"#abcd x\ny", "nl@1:8 id:y@2:1"},
        {"#abcg", ""},
        {"# note", ""},
        {"COLOR#abc", "id:COLOR#abc@1:1"},
        {"COLOR #abc", "id:COLOR@1:1 color:#abc@1:7"},
        {"COLOR#FF8800X", "id:COLOR#FF8800@1:1 id:X@1:13"},
        {"color#ff8800", "id:color#ff8800@1:1"},
        {"3e", "num:3@1:1 id:e@1:2"},
        {"1e+", "num:1@1:1 id:e@1:2 +@1:3"},
        {"1.5.2", "num:1.5@1:1 num:0.2@1:4"},
        {".5", "num:0.5@1:1"},
        {"2.e3", "num:2000@1:1"},
        {"1e-400", "num:0@1:1"},
        {"'it''s'", "str:it@1:1 str:s@1:5"},
        {"\"a\\qb\"", "str:aqb@1:1"},
        {"\"x\\ny\\t\\\"\"", "str:x\ny\t\"@1:1"},
        {":= == != <> <= >= && || ! = < > :", ":=@1:1 ==@1:4 !=@1:7 !=@1:10 <=@1:13 >=@1:16 &&@1:19 ||@1:22 "
                                              "!@1:25 =@1:27 <@1:29 >@1:31 :@1:33"},
        {"X ：CLOSE；", "id:X@1:1 :@1:3 id:CLOSE@1:4 ;@1:9"},
        {"（1，2）", "(@1:1 num:1@1:2 ,@1:3 num:2@1:4 )@1:5"},
        {"收盘 := 1", "id:收盘@1:1 :=@1:4 num:1@1:7"},
        {"a // c\nb", "id:a@1:1 nl@1:7 id:b@2:1"},
        {"a /* x\ny */ b", "id:a@1:1 id:b@2:6"},
        {"a { x\n\ny } b", "id:a@1:1 id:b@3:5"},
        {"a\r\n\tb", "id:a@1:1 nl@1:3 id:b@2:2"},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(dump(source), expected) << source;
    }
}

TEST(FormulaTokens, EofFollowsTheLastCharacter) {
    auto r = tokenize("ab\ncd");
    ASSERT_TRUE(r);
    // The four tokens are ab, the newline, cd and Eof.
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ(r->back().kind, TokenKind::Eof);
    EXPECT_EQ(r->back().line, 2u);
    // One past the d in column 2.
    EXPECT_EQ(r->back().column, 3u);
    auto only_comment = tokenize("// note");
    ASSERT_TRUE(only_comment);
    // The comment leaves no token, so only Eof remains.
    EXPECT_EQ(only_comment->size(), 1u);
}

TEST(FormulaTokens, Errors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"1e400", "Line 1:1: Number literal '1e400' overflows f64"},
        {"x + 1e400", "Line 1:5: Number literal '1e400' overflows f64"},
        {"a.b", "Line 1:2: Unexpected character '.'"},
        {"a & b", "Line 1:3: Unexpected character '&'"},
        {"a | b", "Line 1:3: Unexpected character '|'"},
        {"a }", "Line 1:3: Unexpected character '}'"},
        {"[1]", "Line 1:1: Unexpected character '['"},
        {"@", "Line 1:1: Unexpected character '@'"},
        {"$", "Line 1:1: Unexpected character '$'"},
        {"a\u00a0b", "Line 1:2: Unexpected character '\u00a0'"},
        {"收盘 $", "Line 1:4: Unexpected character '$'"},
        {"x\n  'abc", "Line 2:3: Unterminated string literal"},
        {"'ab\ncd'", "Line 1:1: Unterminated string literal"},
        {"x { note", "Line 1:3: Unterminated { ... } comment"},
        {"/*/", "Line 1:1: Unterminated /* ... */ comment"},
        {"\x01", "Line 1:1: Unexpected character '\x01'"},
        {"\xff", "Line 1:1: Unexpected character '\xef\xbf\xbd'"},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(dump(source), expected) << source;
    }
}

} // namespace formula_tokens_test
