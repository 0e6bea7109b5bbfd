#pragma once

// The value form of the drawing records: the JSON value tree a stored drawing is written from.
//
// It holds the same members as the canonical text (the same omissions, `StudyStyle` with null for
// its absent members) with two differences: every object keeps its members sorted by the bytes of
// their keys, at every level, and a 32-bit float is widened to 64 bits, so a line width of 0.1
// prints as 0.10000000149011612. NaN and infinities become null. Either text reads back to the
// same record.

#include <string>

#include "kx_model/drawing_basis.hpp"
#include "kx_model/drawing_object.hpp"
#include "kx_model/drawing_style.hpp"
#include "kx_model/json.hpp"

namespace kx_model {

json::Value value_form(const LogicalAnchor& anchor);
json::Value value_form(const DrawingPriceBasis& basis);
json::Value value_form(const VisibilityRange& range);
json::Value value_form(const StudyStyle& study);
json::Value value_form(const MeasurementStyle& measurement);
json::Value value_form(const PositionStyle& position);
json::Value value_form(const FibLevel& level);
json::Value value_form(const FibStyle& fib);
json::Value value_form(const AnnotationStyle& annotation);
json::Value value_form(const RectangleStyle& rectangle);
json::Value value_form(const VwapBand& band);
json::Value value_form(const VwapStyle& vwap);
json::Value value_form(const ProfileStyle& profile);
json::Value value_form(const DrawingStyle& style);
json::Value value_form(const DrawingObject& drawing);

// The compact text of a value form, as the store keeps it. Fails, instead of writing text that
// would not read back, when a text member is not UTF-8.
json::Result<std::string> value_form_text(const json::Value& value);
// The value form of `drawing` as text.
json::Result<std::string> value_form_text(const DrawingObject& drawing);

} // namespace kx_model
