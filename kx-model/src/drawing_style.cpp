#include "kx_model/drawing_style.hpp"

#include "kx_model/json_define.hpp"

namespace kx_model {
namespace {

// An optional member: missing or null is absent, left out when written, and the positional form
// may stop before it.
template <auto Ptr, class Cd = json::Codec<typename json::detail::member_traits<decltype(Ptr)>::type>>
constexpr auto opt(std::string_view key) {
    return json::field<Ptr, Cd>(key).omit_if_absent().positional_default_ok();
}

// An optional 32-bit float that narrows any JSON number, so one beyond the 32-bit range becomes an
// infinity (written as null).
struct NarrowedF32Codec {
    template <class Src>
    static void read(Src& s, std::optional<float>& out) {
        if (s.try_null()) {
            out.reset();
            return;
        }
        out = static_cast<float>(s.read_f64("f32"));
    }
    static void write(json::Writer& w, const std::optional<float>& v) {
        if (v)
            w.f32(*v);
        else
            w.null();
    }
};

constexpr json::Member<MeasurementStyle> measurement_style_members[] = {
    opt<&MeasurementStyle::price>("price"),          opt<&MeasurementStyle::percent>("percent"),
    opt<&MeasurementStyle::ticks>("ticks"),          opt<&MeasurementStyle::bars>("bars"),
    opt<&MeasurementStyle::duration>("duration"),    opt<&MeasurementStyle::volume>("volume"),
    opt<&MeasurementStyle::angle>("angle"),          opt<&MeasurementStyle::price_badge>("priceBadge"),
    opt<&MeasurementStyle::date_badge>("dateBadge"),
};

constexpr json::Member<PositionStyle> position_style_members[] = {
    opt<&PositionStyle::account>("account"),
    opt<&PositionStyle::currency>("currency"),
    opt<&PositionStyle::risk>("risk"),
    opt<&PositionStyle::percent>("percent"),
    opt<&PositionStyle::lot>("lot"),
    opt<&PositionStyle::leverage>("leverage"),
    opt<&PositionStyle::precision>("precision"),
    opt<&PositionStyle::point_value>("pointValue"),
    opt<&PositionStyle::fx>("fx"),
};

constexpr json::Member<FibLevel> fib_level_members[] = {
    json::field<&FibLevel::key>("key"),
    json::field<&FibLevel::ratio>("ratio"),
    json::field<&FibLevel::enabled>("enabled"),
    opt<&FibLevel::color>("color"),
    opt<&FibLevel::text>("text"),
};

constexpr json::Member<FibStyle> fib_style_members[] = {
    opt<&FibStyle::level_labels>("levelLabels"),
    opt<&FibStyle::level_text>("levelText"),
    opt<&FibStyle::label_align>("labelAlign"),
    opt<&FibStyle::label_valign>("labelValign"),
    opt<&FibStyle::text_align>("textAlign"),
    opt<&FibStyle::text_valign>("textValign"),
    opt<&FibStyle::font_size>("fontSize"),
    opt<&FibStyle::one_color>("oneColor"),
    opt<&FibStyle::background_opacity>("backgroundOpacity"),
    opt<&FibStyle::baseline_color>("baselineColor"),
    opt<&FibStyle::baseline_width>("baselineWidth"),
    opt<&FibStyle::baseline_dash>("baselineDash"),
    opt<&FibStyle::levels>("levels"),
    opt<&FibStyle::reverse>("reverse"),
    opt<&FibStyle::log>("log"),
    opt<&FibStyle::extend>("extend"),
    opt<&FibStyle::prices>("prices"),
    opt<&FibStyle::percentages>("percentages"),
    opt<&FibStyle::baseline>("baseline"),
    opt<&FibStyle::background>("background"),
};

constexpr json::Member<AnnotationStyle> annotation_style_members[] = {
    opt<&AnnotationStyle::bold>("bold"),     opt<&AnnotationStyle::italic>("italic"),
    opt<&AnnotationStyle::align>("align"),   opt<&AnnotationStyle::asset_key>("assetKey"),
    opt<&AnnotationStyle::aspect>("aspect"), opt<&AnnotationStyle::width>("width"),
    opt<&AnnotationStyle::url>("url"),       opt<&AnnotationStyle::size>("size"),
    opt<&AnnotationStyle::x>("x"),           opt<&AnnotationStyle::y>("y"),
};

constexpr json::Member<RectangleStyle> rectangle_style_members[] = {
    opt<&RectangleStyle::opacity>("opacity"),
    opt<&RectangleStyle::extend>("extend"),
    opt<&RectangleStyle::background>("background"),
    opt<&RectangleStyle::middle_line>("middleLine"),
    opt<&RectangleStyle::middle_color>("middleColor"),
    opt<&RectangleStyle::middle_width, NarrowedF32Codec>("middleWidth"),
    opt<&RectangleStyle::middle_dash>("middleDash"),
    opt<&RectangleStyle::text_color>("textColor"),
    opt<&RectangleStyle::font_size, NarrowedF32Codec>("fontSize"),
    opt<&RectangleStyle::bold>("bold"),
    opt<&RectangleStyle::italic>("italic"),
    opt<&RectangleStyle::align>("align"),
    opt<&RectangleStyle::valign>("valign"),
};

constexpr json::Member<VwapBand> vwap_band_members[] = {
    opt<&VwapBand::upper_color>("upperColor"),  opt<&VwapBand::lower_color>("lowerColor"),
    opt<&VwapBand::upper_width>("upperWidth"),  opt<&VwapBand::lower_width>("lowerWidth"),
    opt<&VwapBand::upper_dash>("upperDash"),    opt<&VwapBand::lower_dash>("lowerDash"),
    opt<&VwapBand::fill_color>("fillColor"),    opt<&VwapBand::fill_opacity>("fillOpacity"),
    json::field<&VwapBand::enabled>("enabled"), json::field<&VwapBand::multiplier>("multiplier"),
    json::field<&VwapBand::upper>("upper"),     json::field<&VwapBand::lower>("lower"),
    json::field<&VwapBand::fill>("fill"),       json::field<&VwapBand::color>("color"),
};

constexpr json::Member<VwapStyle> vwap_style_members[] = {
    opt<&VwapStyle::source>("source"),        opt<&VwapStyle::mode>("mode"),
    opt<&VwapStyle::bands>("bands"),          opt<&VwapStyle::label>("label"),
    opt<&VwapStyle::name_label>("nameLabel"),
};

constexpr json::Member<ProfileStyle> profile_style_members[] = {
    opt<&ProfileStyle::opacity>("opacity"),
    opt<&ProfileStyle::background_color>("backgroundColor"),
    opt<&ProfileStyle::background_opacity>("backgroundOpacity"),
    opt<&ProfileStyle::vah>("vah"),
    opt<&ProfileStyle::val>("val"),
    opt<&ProfileStyle::poc_color>("pocColor"),
    opt<&ProfileStyle::poc_width>("pocWidth"),
    opt<&ProfileStyle::poc_dash>("pocDash"),
    opt<&ProfileStyle::vah_color>("vahColor"),
    opt<&ProfileStyle::vah_width>("vahWidth"),
    opt<&ProfileStyle::vah_dash>("vahDash"),
    opt<&ProfileStyle::val_color>("valColor"),
    opt<&ProfileStyle::val_width>("valWidth"),
    opt<&ProfileStyle::val_dash>("valDash"),
    opt<&ProfileStyle::source>("source"),
    opt<&ProfileStyle::histogram>("histogram"),
    opt<&ProfileStyle::values>("values"),
    opt<&ProfileStyle::up_color>("upColor"),
    opt<&ProfileStyle::down_color>("downColor"),
    opt<&ProfileStyle::value_up_color>("valueUpColor"),
    opt<&ProfileStyle::value_down_color>("valueDownColor"),
    opt<&ProfileStyle::extend_right>("extendRight"),
    opt<&ProfileStyle::layout>("layout"),
    opt<&ProfileStyle::size>("size"),
    opt<&ProfileStyle::value_area>("valueArea"),
    opt<&ProfileStyle::volume>("volume"),
    opt<&ProfileStyle::placement>("placement"),
    opt<&ProfileStyle::width>("width"),
    opt<&ProfileStyle::poc>("poc"),
    opt<&ProfileStyle::poc_label>("pocLabel"),
    opt<&ProfileStyle::boundaries>("boundaries"),
};

// Elements 0 to 8 of the positional form may be null but not left off: the array must reach
// `color` and `lineWidth`.
template <auto Ptr>
constexpr auto sub_style(std::string_view key) {
    return json::field<Ptr>(key).omit_if_absent();
}

constexpr json::Member<DrawingStyle> drawing_style_members[] = {
    sub_style<&DrawingStyle::study>("study"),
    sub_style<&DrawingStyle::position>("position"),
    sub_style<&DrawingStyle::measurement>("measurement"),
    sub_style<&DrawingStyle::visibility>("visibility"),
    sub_style<&DrawingStyle::annotation>("annotation"),
    sub_style<&DrawingStyle::fib>("fib"),
    sub_style<&DrawingStyle::vwap>("vwap"),
    sub_style<&DrawingStyle::profile>("profile"),
    sub_style<&DrawingStyle::rectangle>("rectangle"),
    json::field<&DrawingStyle::color>("color"),
    json::field<&DrawingStyle::line_width>("lineWidth"),
    opt<&DrawingStyle::line_dash>("lineDash"),
    opt<&DrawingStyle::fill_color>("fillColor"),
    opt<&DrawingStyle::text>("text"),
};

} // namespace

constexpr json::RecordDesc<MeasurementStyle> measurement_style_desc{"MeasurementStyle",
                                                                    measurement_style_members};
constexpr json::RecordDesc<PositionStyle> position_style_desc{"PositionStyle", position_style_members};
constexpr json::RecordDesc<FibLevel> fib_level_desc{"FibLevel", fib_level_members};
constexpr json::RecordDesc<FibStyle> fib_style_desc{"FibStyle", fib_style_members};
constexpr json::RecordDesc<AnnotationStyle> annotation_style_desc{"AnnotationStyle",
                                                                  annotation_style_members};
constexpr json::RecordDesc<RectangleStyle> rectangle_style_desc{"RectangleStyle", rectangle_style_members};
constexpr json::RecordDesc<VwapBand> vwap_band_desc{"VwapBand", vwap_band_members};
constexpr json::RecordDesc<VwapStyle> vwap_style_desc{"VwapStyle", vwap_style_members};
constexpr json::RecordDesc<ProfileStyle> profile_style_desc{"ProfileStyle", profile_style_members};
constexpr json::RecordDesc<DrawingStyle> drawing_style_desc{"DrawingStyle", drawing_style_members};

template <>
struct json::Definition<MeasurementStyle> : json::RecordCodec<MeasurementStyle, measurement_style_desc> {};
template <>
struct json::Definition<PositionStyle> : json::RecordCodec<PositionStyle, position_style_desc> {};
template <>
struct json::Definition<FibLevel> : json::RecordCodec<FibLevel, fib_level_desc> {};
template <>
struct json::Definition<FibStyle> : json::RecordCodec<FibStyle, fib_style_desc> {};
template <>
struct json::Definition<AnnotationStyle> : json::RecordCodec<AnnotationStyle, annotation_style_desc> {};
template <>
struct json::Definition<RectangleStyle> : json::RecordCodec<RectangleStyle, rectangle_style_desc> {};
template <>
struct json::Definition<VwapBand> : json::RecordCodec<VwapBand, vwap_band_desc> {};
template <>
struct json::Definition<VwapStyle> : json::RecordCodec<VwapStyle, vwap_style_desc> {};
template <>
struct json::Definition<ProfileStyle> : json::RecordCodec<ProfileStyle, profile_style_desc> {};
template <>
struct json::Definition<DrawingStyle> : json::RecordCodec<DrawingStyle, drawing_style_desc> {};

template struct json::DeclaredCodec<MeasurementStyle>;
template struct json::DeclaredCodec<PositionStyle>;
template struct json::DeclaredCodec<FibLevel>;
template struct json::DeclaredCodec<FibStyle>;
template struct json::DeclaredCodec<AnnotationStyle>;
template struct json::DeclaredCodec<RectangleStyle>;
template struct json::DeclaredCodec<VwapBand>;
template struct json::DeclaredCodec<VwapStyle>;
template struct json::DeclaredCodec<ProfileStyle>;
template struct json::DeclaredCodec<DrawingStyle>;

} // namespace kx_model
