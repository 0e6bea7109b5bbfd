/*
 * Splits formula source into tokens that carry the line and column where they start. The source is
 * decoded once into characters; run() then picks a scanner by the character at i_, and that
 * scanner builds a token or skips a comment and moves the shared position past what it consumed.
 * Identifier, colour and number text is cut from the original bytes through the stored offsets.
 * The first error ends the scan and is returned in place of the tokens; a successful result ends
 * with an Eof token.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kx_math/formula/tokens.hpp"
#include "text.hpp"

namespace kx_math::formula {

namespace {

using detail::Char;

class Tokenizer {
public:
    explicit Tokenizer(std::string_view source) : src_(source), chars_(detail::decode_utf8(source)) {
        // decode_utf8 adds a closing entry even for empty input, so this cannot wrap below zero.
        end_ = chars_.size() - 1;
    }

    FormulaResult<std::vector<Token>> run() {
        std::vector<Token> out;
        out.reserve(src_.size() / 4 + 8);
        while (i_ < end_) {
            const char32_t c = at(i_);
            if (c == ' ' || c == '\t' || c == '\r') {
                advance(1);
            } else if (c == '\n') {
                // The token is built before the position moves, so it belongs to the line it ends.
                out.push_back(plain(TokenKind::Newline));
                ++i_;
                ++line_;
                col_ = 1;
            } else if (c == '"' || c == '\'') {
                auto tok = string_literal(c);
                if (!tok) {
                    return tl::make_unexpected(std::move(tok.error()));
                }
                out.push_back(std::move(*tok));
            } else if (c == '#') {
                const std::size_t digits = hex_run(i_ + 1);
                // A colour needs exactly 3 or 6 hex digits with no identifier character after
                // them: "#fff" is a Color, while "#ffff" and "#fffg" start a comment that runs to
                // the end of the line.
                if ((digits == 3 || digits == 6) && !detail::is_ident_continue(at(i_ + 1 + digits))) {
                    Token t = plain(TokenKind::Color);
                    t.text = text(i_, i_ + 1 + digits);
                    out.push_back(std::move(t));
                    advance(1 + digits);
                } else {
                    line_comment();
                }
            } else if (c == '/' && at(i_ + 1) == '/') {
                // Comments are tested before op_kind(), which would read the first '/' as Slash.
                line_comment();
            } else if (c == '/' && at(i_ + 1) == '*') {
                if (auto e = block_comment(); e) {
                    return tl::make_unexpected(std::move(*e));
                }
            } else if (c == '{') {
                if (auto e = brace_comment(); e) {
                    return tl::make_unexpected(std::move(*e));
                }
            } else if (is_digit(c) || (c == '.' && is_digit(at(i_ + 1)))) {
                // ".5" comes here because a digit follows the dot; a lone "." ends in the error
                // below.
                auto tok = number();
                if (!tok) {
                    return tl::make_unexpected(std::move(tok.error()));
                }
                out.push_back(std::move(*tok));
            } else if (detail::is_ident_start(c)) {
                out.push_back(identifier());
            } else if (auto kind = op_kind(); kind.second != 0) {
                out.push_back(plain(kind.first));
                advance(kind.second);
            } else {
                std::string shown;
                detail::append_utf8(shown, c);
                return tl::make_unexpected(
                    FormulaError(fmt::format("Unexpected character '{}'", shown), line_, col_));
            }
        }
        out.push_back(plain(TokenKind::Eof));
        return out;
    }

private:
    static bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

    // Reads past the end give 0, so lookahead such as at(i_ + 1) needs no bounds check.
    char32_t at(std::size_t i) const { return i < end_ ? chars_[i].cp : 0; }
    // Columns count characters, not bytes. The line is left alone, which is why run() steps over a
    // newline by hand.
    void advance(std::size_t n) {
        i_ += n;
        col_ += n;
    }
    // Takes character indexes, with `to` excluded. `to` may equal end_, since the closing entry
    // holds the byte length.
    std::string text(std::size_t from, std::size_t to) const {
        return std::string(src_.substr(chars_[from].offset, chars_[to].offset - chars_[from].offset));
    }
    Token plain(TokenKind kind) const {
        Token t;
        t.kind = kind;
        t.line = line_;
        t.column = col_;
        return t;
    }
    std::size_t hex_run(std::size_t from) const {
        std::size_t n = 0;
        while (from + n < end_ && detail::is_hex(at(from + n))) {
            ++n;
        }
        return n;
    }

    FormulaResult<Token> string_literal(char32_t quote) {
        Token t = plain(TokenKind::Str);
        std::size_t j = i_ + 1;
        for (;;) {
            if (j >= end_ || at(j) == '\n') {
                // Reported at the opening quote, whose position t has kept.
                return tl::make_unexpected(FormulaError("Unterminated string literal", t.line, t.column));
            }
            const char32_t c = at(j);
            if (c == quote) {
                ++j;
                break;
            }
            // A backslash takes the next character with it, so an escaped quote does not close the
            // string. An escaped n or t becomes a newline or tab; other characters stand for
            // themselves.
            if (c == '\\' && j + 1 < end_) {
                const char32_t e = at(j + 1);
                detail::append_utf8(t.text, e == 'n' ? U'\n' : e == 't' ? U'\t' : e);
                j += 2;
                continue;
            }
            detail::append_utf8(t.text, c);
            ++j;
        }
        advance(j - i_);
        return t;
    }

    // Stops in front of the newline, so run() still emits a Newline token for the line.
    void line_comment() {
        while (i_ < end_ && at(i_) != '\n') {
            advance(1);
        }
    }

    // Skips a comment from the current position to just after `close`, counting lines.
    // False when the input ends first.
    bool skip_until(std::size_t from, std::u32string_view close) {
        // The scan works on local copies. On failure i_, line_ and col_ still mark the start of
        // the comment, which is the position the callers report.
        std::size_t j = from;
        std::uint64_t line = line_;
        std::uint64_t col = col_ + (from - i_);
        while (j < end_) {
            bool match = j + close.size() <= end_;
            for (std::size_t k = 0; match && k < close.size(); ++k) {
                match = at(j + k) == close[k];
            }
            if (match) {
                i_ = j + close.size();
                line_ = line;
                col_ = col + close.size();
                return true;
            }
            // A newline inside the comment moves the position but gives no token, so a comment
            // over several lines joins the code around it.
            if (at(j) == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
            ++j;
        }
        return false;
    }

    std::optional<FormulaError> block_comment() {
        if (!skip_until(i_ + 2, U"*/")) {
            return FormulaError("Unterminated /* ... */ comment", line_, col_);
        }
        return std::nullopt;
    }

    std::optional<FormulaError> brace_comment() {
        // The first '}' ends the comment, so brace comments do not nest.
        if (!skip_until(i_ + 1, U"}")) {
            return FormulaError("Unterminated { ... } comment", line_, col_);
        }
        return std::nullopt;
    }

    // Finds the end of the literal first and converts the whole text afterwards; i_ moves only on
    // success.
    FormulaResult<Token> number() {
        Token t = plain(TokenKind::Number);
        std::size_t j = i_;
        bool dot = false;
        // Only one dot is taken: "1.2.3" reads as 1.2 and then .3.
        while (j < end_ && (is_digit(at(j)) || (at(j) == '.' && !dot))) {
            dot = dot || at(j) == '.';
            ++j;
        }
        if (at(j) == 'e' || at(j) == 'E') {
            std::size_t k = j + 1;
            if (at(k) == '+' || at(k) == '-') {
                ++k;
            }
            // An exponent counts only if it has a digit. "2e5" is one number, but for "2ex" j
            // stays before the 'e', giving 2 and the identifier ex.
            if (is_digit(at(k))) {
                while (is_digit(at(k))) {
                    ++k;
                }
                j = k;
            }
        }
        const std::string literal = text(i_, j);
        double value = 0.0;
        const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        // from_chars leaves value unchanged on a range error, so the text is converted a second
        // time.
        if (ec == std::errc::result_out_of_range) {
            // Too large or too small: strtod tells the two apart (infinity or a tiny value).
            value = std::strtod(literal.c_str(), nullptr);
        } else if (ec != std::errc() || ptr != literal.data() + literal.size()) {
            return tl::make_unexpected(
                FormulaError(fmt::format("Invalid number literal '{}'", literal), t.line, t.column));
        }
        if (std::isinf(value)) {
            return tl::make_unexpected(
                FormulaError(fmt::format("Number literal '{}' overflows f64", literal), t.line, t.column));
        }
        t.number = value;
        advance(j - i_);
        return t;
    }

    Token identifier() {
        Token t = plain(TokenKind::Ident);
        std::size_t j = i_ + 1;
        while (j < end_ && detail::is_ident_continue(at(j))) {
            ++j;
        }
        // Joins the word and its hex digits into one identifier, in any letter case: "color#fff"
        // keeps its '#'. With "color#ff" the identifier is just "color", and run() then treats the
        // '#' as a comment.
        if (j - i_ == 5 && at(j) == '#' && detail::iequals(text(i_, j), "COLOR")) {
            const std::size_t digits = hex_run(j + 1);
            if (digits == 3 || digits == 6) {
                j += 1 + digits;
            }
        }
        t.text = text(i_, j);
        advance(j - i_);
        return t;
    }

    // The operator at the current position and its length in characters (0: none).
    std::pair<TokenKind, std::size_t> op_kind() const {
        const char32_t c = at(i_);
        const char32_t d = at(i_ + 1);
        // Two-character operators come first, or "<=" would split into Lt and Eq. A single '&' or
        // '|' matches nothing here and ends as an unexpected character.
        if (c == ':' && d == '=') {
            return {TokenKind::ColonEq, 2};
        }
        if (c == '=' && d == '=') {
            return {TokenKind::EqEq, 2};
        }
        if ((c == '!' && d == '=') || (c == '<' && d == '>')) {
            return {TokenKind::NotEq, 2};
        }
        if (c == '<' && d == '=') {
            return {TokenKind::Le, 2};
        }
        if (c == '>' && d == '=') {
            return {TokenKind::Ge, 2};
        }
        if (c == '&' && d == '&') {
            return {TokenKind::AndAnd, 2};
        }
        if (c == '|' && d == '|') {
            return {TokenKind::OrOr, 2};
        }
        switch (c) {
        case '+':
            return {TokenKind::Plus, 1};
        case '-':
            return {TokenKind::Minus, 1};
        case '*':
            return {TokenKind::Star, 1};
        case '/':
            return {TokenKind::Slash, 1};
        case '%':
            return {TokenKind::Percent, 1};
        case '^':
            return {TokenKind::Caret, 1};
        case '(':
        // Full-width punctuation gives the same tokens as ASCII, but only in this one-character
        // table: a full-width colon followed by '=' is Colon and then Eq, not ColonEq.
        case U'\uFF08':
            return {TokenKind::LParen, 1};
        case ')':
        case U'\uFF09':
            return {TokenKind::RParen, 1};
        case ',':
        case U'\uFF0C':
            return {TokenKind::Comma, 1};
        case ';':
        case U'\uFF1B':
            return {TokenKind::Semicolon, 1};
        case ':':
        case U'\uFF1A':
            return {TokenKind::Colon, 1};
        case '=':
            return {TokenKind::Eq, 1};
        case '<':
            return {TokenKind::Lt, 1};
        case '>':
            return {TokenKind::Gt, 1};
        case '!':
            return {TokenKind::Bang, 1};
        default:
            return {TokenKind::Eof, 0};
        }
    }

    std::string_view src_;
    std::vector<Char> chars_;
    // Index of the closing entry, which equals the number of real characters.
    std::size_t end_ = 0;
    std::size_t i_ = 0;
    std::uint64_t line_ = 1;
    std::uint64_t col_ = 1;
};

} // namespace

// Tokens own their text, so they can outlive `source`.
FormulaResult<std::vector<Token>> tokenize(std::string_view source) {
    return Tokenizer(source).run();
}

} // namespace kx_math::formula
