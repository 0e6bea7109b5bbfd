#pragma once

// Colours and style modifiers of formula outputs, the automatic palette, translucent fill
// colours and the side a marker is drawn on.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kx_math/formula/ast.hpp"
#include "kx_math/formula/error.hpp"

namespace kx_math::formula {

// Colour i of an output without a colour modifier.
inline constexpr std::array<std::string_view, 12> kAutoPalette = {"#38bdf8", "#f59e0b", "#ec4899", "#a78bfa",
                                                                  "#26a69a", "#fb7185", "#4ade80", "#facc15",
                                                                  "#22d3ee", "#fb923c", "#c084fc", "#60a5fa"};

inline constexpr std::string_view kDefaultFillColor = "rgba(56, 189, 248, 0.08)";
inline constexpr std::string_view kMarkerAboveColor = "#ef5350";
inline constexpr std::string_view kMarkerBelowColor = "#26a69a";

// The colour an expression names: COLOR(x), a string literal, a colour literal or a named
// colour. An "rgb("/"rgba(" text counts only as that function with three or four numeric
// arguments and nothing after it, and is then kept exactly as written.
std::optional<std::string> try_extract_color(const ExprArena& arena, ExprId id);
// COLORRED, Color_Red, COLOR#1E90FF, COLOR1E90FF, ...
std::optional<std::string> resolve_named_color(std::string_view text);
// Applies one modifier expression to the output's modifiers.
std::optional<FormulaError> apply_modifier_expr(const ExprArena& arena, ExprId id, PlotStyleMods& mods);
// "#26a69a" to "rgba(38, 166, 154, 0.10)"; anything but 3 or 6 hex digits gives the default
// fill colour.
std::string hex_to_translucent_rgba(std::string_view hex);
// True for above the bar: from a price of H/HIGH or L/LOW, else from sell or buy words in
// the label; below when neither decides.
bool infer_marker_above(const ExprArena& arena, ExprId price, std::string_view label);

} // namespace kx_math::formula
