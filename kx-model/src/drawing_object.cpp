#include "kx_model/drawing_object.hpp"

#include "kx_model/json_define.hpp"

namespace kx_model {
namespace {

// The kind table is indexed by the enumerator's value.
constexpr bool kinds_in_declaration_order() {
    for (std::size_t i = 0; i < drawing_kind_count; ++i)
        if (static_cast<std::size_t>(drawing_kind_names[i].first) != i)
            return false;
    return true;
}
static_assert(kinds_in_declaration_order());
static_assert(drawing_kind_count == 92);

template <auto Ptr>
constexpr auto absent_unless_given(std::string_view key) {
    return json::field<Ptr>(key).omit_if_absent().positional_default_ok();
}

constexpr json::Member<DrawingObject> drawing_object_members[] = {
    json::field<&DrawingObject::id>("id"),
    absent_unless_given<&DrawingObject::name>("name"),
    json::field<&DrawingObject::symbol_id>("symbolId"),
    json::field<&DrawingObject::kind>("kind"),
    json::field<&DrawingObject::anchors>("anchors"),
    json::field<&DrawingObject::scale_mode>("scaleMode"),
    absent_unless_given<&DrawingObject::adj_baseline>("adjBaseline"),
    absent_unless_given<&DrawingObject::native_basis>("nativeBasis"),
    json::field<&DrawingObject::visible_timeframes>("visibleTimeframes"),
    json::field<&DrawingObject::style>("style"),
    json::field<&DrawingObject::locked>("locked"),
    // Missing reads as false; null is refused like any other non-boolean.
    json::field<&DrawingObject::hidden>("hidden").optional(),
    json::field<&DrawingObject::revision>("revision"),
};

} // namespace

std::optional<DrawingKind> drawing_kind_from_name(std::string_view name) noexcept {
    for (const auto& [kind, n] : drawing_kind_names)
        if (n == name)
            return kind;
    return std::nullopt;
}

constexpr json::RecordDesc<DrawingObject> drawing_object_desc{"DrawingObject", drawing_object_members};

template <>
struct json::Definition<DrawingObject> : json::RecordCodec<DrawingObject, drawing_object_desc> {};

template struct json::DeclaredCodec<DrawingObject>;

} // namespace kx_model
