/*
 * Turns the style modifiers of a plot, given as parsed expressions, into colours, labels, plot
 * types, widths and dashes. apply_modifier_expr handles one modifier at a time: it first asks
 * try_extract_color whether the expression is a colour, then tries it as a label, a style word or
 * a call, and writes the outcome into the caller's PlotStyleMods. Since that object is changed in
 * place, a later modifier replaces an earlier one of the same sort. Two separate helpers derive a
 * translucent fill from a hex colour and choose the side of the price on which a marker goes.
 * Nothing is kept between calls.
 */
#include "kx_math/formula/styles.hpp"

#include <algorithm>
#include <utility>

#include "kx_math/formula/parser.hpp"
#include "kx_model/text.hpp"
#include "text.hpp"

namespace kx_math::formula {

namespace {

// Words are listed without the COLOR prefix, which resolve_named_color strips before it searches.
// The size is written out, so it must change with the number of entries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kNamedColors = {{
    {"RED", "#ef5350"},
    {"GREEN", "#26a69a"},
    {"BLUE", "#38bdf8"},
    {"CYAN", "#22d3ee"},
    {"GRAY", "#94a3b8"},
    {"GREY", "#94a3b8"},
    {"PINK", "#f472b6"},
    {"GOLD", "#f59e0b"},
    {"LIME", "#4ade80"},
    {"WHITE", "#f8fafc"},
    {"YELLOW", "#facc15"},
    {"ORANGE", "#fb923c"},
    {"PURPLE", "#a78bfa"},
    {"MAGENTA", "#ec4899"},
    {"LIRED", "#fb7185"},
    {"LIGREEN", "#ec4899"},
    {"LIBLUE", "#60a5fa"},
}};

// True for empty text as well, so callers check the length first.
bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return detail::is_hex(static_cast<unsigned char>(c)); });
}

// One argument of an rgb()/rgba() text: spaces, a decimal number (digits with an optional
// fraction, or a fraction alone), an optional "%", spaces.
bool numeric_arg(std::string_view a) {
    // One index moves through the text and each part consumes what it recognises. " 12.5% " and
    // ".5" pass; "-3" fails because a sign is not consumed.
    std::size_t i = 0;
    const auto spaces = [&] {
        while (i < a.size() && (a[i] == ' ' || a[i] == '\t')) {
            ++i;
        }
    };
    spaces();
    std::size_t digits = 0;
    while (i < a.size() && a[i] >= '0' && a[i] <= '9') {
        ++i, ++digits;
    }
    if (i < a.size() && a[i] == '.') {
        ++i;
        std::size_t frac = 0;
        while (i < a.size() && a[i] >= '0' && a[i] <= '9') {
            ++i, ++frac;
        }
        if (frac == 0) {
            return false;
        }
        digits += frac;
    }
    // Rejects an empty argument, so "rgb(1,,2)" fails.
    if (digits == 0) {
        return false;
    }
    if (i < a.size() && a[i] == '%') {
        ++i;
    }
    spaces();
    // Anything left over, as in "1 2", makes the argument invalid.
    return i == a.size();
}

bool well_formed_rgb(std::string_view t) {
    // Relies on the caller having matched "rgb(" or "rgba(" already; otherwise the offset of 4
    // would cut into other text.
    const std::size_t open = t.starts_with("rgba(") ? 5 : 4;
    if (t.empty() || t.back() != ')') {
        return false;
    }
    std::string_view inner = t.substr(open, t.size() - open - 1);
    std::size_t count = 0;
    for (;;) {
        const std::size_t comma = inner.find(',');
        // For the last argument comma is npos, and substr then takes the rest of the text.
        if (!numeric_arg(inner.substr(0, comma))) {
            return false;
        }
        ++count;
        if (comma == std::string_view::npos) {
            break;
        }
        inner.remove_prefix(comma + 1);
    }
    return count == 3 || count == 4;
}

std::optional<std::string> color_of_text(std::string_view raw) {
    const std::string_view t = detail::trim(raw);
    // The lengths include the '#', so 3, 6 or 8 hex digits are accepted. resolve_named_color takes
    // only 3 or 6 after its prefix.
    if (!t.empty() && t[0] == '#' && (t.size() == 4 || t.size() == 7 || t.size() == 9) &&
        all_hex(t.substr(1))) {
        return detail::ascii_lower(t);
    }
    if ((t.size() >= 4 && t.starts_with("rgb(")) || (t.size() >= 5 && t.starts_with("rgba("))) {
        if (well_formed_rgb(t)) {
            return std::string(t);
        }
        return std::nullopt;
    }
    return resolve_named_color(t);
}

std::string label_text(std::string_view raw) {
    // Trimming comes first, so that leading spaces do not use up the limit of 24.
    return std::string(detail::first_chars(detail::trim(raw), 24));
}

FormulaError at(const Expr& e, std::string message) {
    return FormulaError(std::move(message), e.line, e.column);
}

} // namespace

// Accepts COLOR in any case, then optional underscores, then a colour: "COLOR_RED" gives
// "#ef5350", "colorFF0000" gives "#ff0000" and "COLOR#FFF" gives "#fff". A bare "RED" or a bare
// "COLOR" gives nothing.
std::optional<std::string> resolve_named_color(std::string_view text) {
    std::string_view t = detail::trim(text);
    if (t.size() < 5 || !detail::iequals(t.substr(0, 5), "COLOR")) {
        return std::nullopt;
    }
    t.remove_prefix(5);
    while (!t.empty() && t.front() == '_') {
        t.remove_prefix(1);
    }
    if (t.empty()) {
        return std::nullopt;
    }
    if (t.front() == '#') {
        if ((t.size() == 4 || t.size() == 7) && all_hex(t.substr(1))) {
            return detail::ascii_lower(t);
        }
        return std::nullopt;
    }
    // Hex is tried before the table. This hides no name, as none of the six-letter words there
    // consists of hex digits alone.
    if (t.size() == 6 && all_hex(t)) {
        return "#" + detail::ascii_lower(t);
    }
    for (const auto& [word, color] : kNamedColors) {
        if (detail::iequals(t, word)) {
            return std::string(color);
        }
    }
    return std::nullopt;
}

// An empty result means only that the expression is not a colour, not that it is an error;
// apply_modifier_expr goes on to other readings. COLOR(...) is unwrapped by recursion, so its
// argument may take any form accepted here.
std::optional<std::string> try_extract_color(const ExprArena& arena, ExprId id) {
    const Expr& e = arena[id];
    switch (e.kind) {
    case Expr::Kind::Call:
        if (detail::iequals(e.text, "COLOR") && e.args.size() == 1) {
            return try_extract_color(arena, e.args[0]);
        }
        return std::nullopt;
    case Expr::Kind::Str:
        return color_of_text(e.text);
    case Expr::Kind::Color:
        return detail::ascii_lower(e.text);
    case Expr::Kind::Var:
        return resolve_named_color(e.text);
    default:
        return std::nullopt;
    }
}

// Returns an empty optional on success and the error otherwise.
std::optional<FormulaError> apply_modifier_expr(const ExprArena& arena, ExprId id, PlotStyleMods& mods) {
    // Colours come first, so the string "#fff" sets the colour and not the label; LABEL("#fff") is
    // the way to use such text as a label.
    if (auto color = try_extract_color(arena, id)) {
        mods.color = std::move(*color);
        return std::nullopt;
    }
    const Expr& e = arena[id];
    if (e.kind == Expr::Kind::Str) {
        std::string label = label_text(e.text);
        // A blank string keeps the label set before, whereas LABEL("") below replaces it with an
        // empty one.
        if (!label.empty()) {
            mods.label = std::move(label);
        }
        return std::nullopt;
    }
    if (e.kind == Expr::Kind::Var) {
        const std::string word = detail::ascii_upper(e.text);
        const auto is = [&](std::initializer_list<std::string_view> names) {
            return std::find(names.begin(), names.end(), word) != names.end();
        };
        if (is({"DOT", "CROSSDOT", "POINTDOT", "CIRCLEDOT"})) {
            mods.plot_type = IndicatorPlotType::Dot;
        } else if (is({"STICK", "HISTOGRAM", "COLORSTICK"})) {
            mods.plot_type = IndicatorPlotType::Histogram;
        } else if (word == "VOLSTICK") {
            mods.plot_type = IndicatorPlotType::VolumeBar;
        } else if (is({"NODRAW", "HIDDEN"})) {
            mods.plot_type = IndicatorPlotType::Hidden;
        } else if (word == "DASHED") {
            mods.dash = std::vector<float>{5.0f, 3.0f};
        } else if (word == "DOTLINE") {
            mods.dash = std::vector<float>{2.0f, 3.0f};
        } else if (word == "LINETHICK1") {
            mods.width = 1.0f;
        } else if (word == "LINETHICK2") {
            mods.width = 1.6f;
        } else if (word == "LINETHICK3") {
            mods.width = 2.2f;
        } else if (word == "LINETHICK4") {
            mods.width = 2.8f;
        } else if (word == "LINETHICK5") {
            mods.width = 3.5f;
        } else {
            return at(e, fmt::format("Unknown style modifier '{}'", e.text));
        }
        return std::nullopt;
    }
    if (e.kind == Expr::Kind::Call) {
        // A call with the wrong number of arguments skips its branch and ends in the unknown
        // modifier error below.
        if (detail::iequals(e.text, "LABEL") && e.args.size() == 1) {
            const Expr& arg = arena[e.args[0]];
            if (arg.kind != Expr::Kind::Str) {
                return at(e, "LABEL(...) expects a string");
            }
            mods.label = label_text(arg.text);
            return std::nullopt;
        }
        if (detail::iequals(e.text, "WIDTH") && e.args.size() == 1) {
            auto v = eval_const_number(arena, e.args[0]);
            if (!v) {
                return std::move(v.error());
            }
            // Widths outside the range are limited, not rejected: WIDTH(0) gives 0.5 and WIDTH(10)
            // gives 6.
            mods.width = std::clamp(static_cast<float>(*v), 0.5f, 6.0f);
            return std::nullopt;
        }
        return at(e, fmt::format("Unknown style modifier '{}(...)'", e.text));
    }
    return at(e, "Invalid plot style modifier");
}

std::string hex_to_translucent_rgba(std::string_view hex) {
    while (!hex.empty() && hex.front() == '#') {
        hex.remove_prefix(1);
    }
    // Only 3 or 6 digits can be converted; other text, including an rgb() colour or hex with
    // alpha, gets the default fill.
    if ((hex.size() != 3 && hex.size() != 6) || !all_hex(hex)) {
        return std::string(kDefaultFillColor);
    }
    const auto nibble = [](char c) { return kx_model::hex_digit_value(static_cast<unsigned char>(c)); };
    int rgb[3];
    for (int k = 0; k < 3; ++k) {
        // Multiplying by 17 doubles a short digit, as f becomes ff: "#fa0" gives 255, 170, 0. With
        // six digits, "#26a69a" gives 38, 166, 154.
        rgb[k] = hex.size() == 3 ? nibble(hex[k]) * 17 : nibble(hex[2 * k]) * 16 + nibble(hex[2 * k + 1]);
    }
    return fmt::format("rgba({}, {}, {}, {:.2f})", rgb[0], rgb[1], rgb[2], 0.1);
}

// The price expression decides first and the label only if the price is not plainly a high or a
// low. So a "SELL" marker placed on LOW still goes below.
bool infer_marker_above(const ExprArena& arena, ExprId price, std::string_view label) {
    const Expr& p = arena[price];
    if (p.kind == Expr::Kind::Var) {
        const std::string name = detail::ascii_upper(p.text);
        if (name == "H" || name == "HIGH") {
            return true;
        }
        if (name == "L" || name == "LOW") {
            return false;
        }
    }
    const auto contains = [&](std::string_view text, std::string_view word) {
        return text.find(word) != std::string_view::npos;
    };
    // These characters are searched for in the label as given, since upper-casing concerns ASCII
    // letters only.
    if (contains(label, "卖") || contains(label, "空") || contains(label, "顶")) {
        return true;
    }
    const std::string upper = detail::ascii_upper(label);
    // "S" must be the whole label, otherwise words that merely contain the letter, such as
    // "CROSS", would count. An empty label falls through to false, meaning below.
    if (upper == "S" || contains(upper, "SELL") || contains(upper, "SHORT")) {
        return true;
    }
    return false;
}

} // namespace kx_math::formula
