// Feeds arbitrary bytes to the drawing reader. Whatever reads must give a canonical text and a
// value-form text that both read back to the same drawing, and the parsed value of the input must
// read to that drawing too.
//
// One difference is allowed, the one the rectangle style keeps on purpose: its 32-bit font size and
// middle width narrow any number, so one beyond the 32-bit range becomes an infinity, which is
// written as null and reads back as absent.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kx_model/drawing_object.hpp"
#include "kx_model/drawing_value_form.hpp"
#include "kx_model/json.hpp"

namespace json = kx_model::json;
using kx_model::DrawingObject;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// The drawing as its written texts carry it: a non-finite rectangle member is absent.
DrawingObject as_written(DrawingObject d) {
    if (d.style.rectangle) {
        for (std::optional<float>* member : {&d.style.rectangle->font_size, &d.style.rectangle->middle_width})
            if (*member && !std::isfinite(**member))
                member->reset();
    }
    return d;
}

void check_reads_back(const DrawingObject& read) {
    const DrawingObject expected = as_written(read);

    const auto canonical = json::try_to_text(read);
    check(canonical.has_value());
    const auto from_canonical = json::from_text<DrawingObject>(*canonical);
    check(from_canonical.has_value() && *from_canonical == expected);

    const json::Value form = kx_model::value_form(read);
    const auto form_text = kx_model::value_form_text(form);
    check(form_text.has_value());
    const auto from_form_text = json::from_text<DrawingObject>(*form_text);
    check(from_form_text.has_value() && *from_form_text == expected);
    const auto from_form = json::from_value<DrawingObject>(form);
    check(from_form.has_value() && *from_form == expected);
    // What was read back writes a value form of its own (the same text, unless a member was
    // written as null) and stays there.
    check(kx_model::value_form_text(*from_form_text) == kx_model::value_form_text(expected));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto drawing = json::from_text<DrawingObject>(text);
    if (drawing) {
        check_reads_back(*drawing);
        // Text that reads is one JSON value, which reads to the same drawing. The exception: an
        // unknown member is skipped for its form only, so what only its contents break (bytes that
        // are not UTF-8, a lone surrogate escape, a number beyond f64) passes the record reader
        // while the value parser refuses it.
        const auto parsed = json::parse(text);
        if (parsed) {
            const auto from_value = json::from_value<DrawingObject>(*parsed);
            check(from_value.has_value() && as_written(*from_value) == as_written(*drawing));
        } else {
            const std::string& m = parsed.error().message;
            check(m == "invalid unicode code point" || m == "lone leading surrogate in hex escape" ||
                  m == "number out of range");
        }
    } else {
        check(!drawing.error().message.empty());
        check(drawing.error().column <= size);
    }

    // A value that parses but was not read as text (a repeated key keeps its last value).
    if (const auto parsed = json::parse(text)) {
        if (const auto from_value = json::from_value<DrawingObject>(*parsed))
            check_reads_back(*from_value);
    }
    return 0;
}
