#include "kx_model/drawing_value_form.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kx_model {
namespace {

json::Value number(double v) {
    return std::isfinite(v) ? json::Value(v) : json::Value();
}
json::Value number(float v) {
    return number(static_cast<double>(v));
}

json::Value convert(bool v) {
    return json::Value(v);
}
json::Value convert(double v) {
    return number(v);
}
json::Value convert(float v) {
    return number(v);
}
json::Value convert(std::uint64_t v) {
    return json::Value(v);
}
json::Value convert(std::uint32_t v) {
    return json::Value(static_cast<std::uint64_t>(v));
}
json::Value convert(std::int64_t v) {
    return json::Value(v);
}
json::Value convert(const std::string& v) {
    return json::Value(v);
}
json::Value convert(Timeframe v) {
    return json::Value(std::string(v.as_str()));
}
template <class T>
concept HasValueForm = requires(const T& record) {
    value_form(record);
};

template <HasValueForm T>
json::Value convert(const T& record) {
    return value_form(record);
}
template <class T>
json::Value convert(const std::vector<T>& list) {
    json::Array out;
    out.reserve(list.size());
    for (const T& e : list)
        out.push_back(convert(e));
    return json::Value(std::move(out));
}

// An object whose members stay sorted by key bytes. The callers add them in that order, which
// makes each addition an append; a key out of order is still put in its place.
class Sorted {
public:
    explicit Sorted(std::size_t capacity) { members_.reserve(capacity); }

    template <class T>
    Sorted& put(std::string_view key, const T& v) {
        add(key, convert(v));
        return *this;
    }
    template <class T>
    Sorted& opt(std::string_view key, const std::optional<T>& v) {
        if (v)
            add(key, convert(*v));
        return *this;
    }
    // Written always: null when absent.
    template <class T>
    Sorted& nullable(std::string_view key, const std::optional<T>& v) {
        add(key, v ? convert(*v) : json::Value());
        return *this;
    }
    json::Value done() { return json::Value(std::move(members_)); }

private:
    void add(std::string_view key, json::Value v) {
        if (members_.empty() || std::string_view(members_.back().first) < key) {
            members_.emplace_back(std::string(key), std::move(v));
            return;
        }
        auto at =
            std::lower_bound(members_.begin(), members_.end(), key,
                             [](const json::ObjectMember& m, std::string_view k) { return m.first < k; });
        members_.emplace(at, std::string(key), std::move(v));
    }

    json::Object members_;
};

} // namespace

json::Value value_form(const LogicalAnchor& a) {
    return Sorted(3).opt("hfqPrice", a.hfq_price).put("price", a.price).put("utcMs", a.utc_ms).done();
}

json::Value value_form(const DrawingPriceBasis& b) {
    return Sorted(2).put("offset", b.offset).put("scale", b.scale).done();
}

json::Value value_form(const VisibilityRange& r) {
    return Sorted(3).put("max", r.max).put("min", r.min).put("unit", r.unit).done();
}

json::Value value_form(const StudyStyle& s) {
    return Sorted(4)
        .nullable("flip", s.flip)
        .nullable("lower", s.lower)
        .nullable("mirror", s.mirror)
        .nullable("upper", s.upper)
        .done();
}

json::Value value_form(const MeasurementStyle& m) {
    return Sorted(9)
        .opt("angle", m.angle)
        .opt("bars", m.bars)
        .opt("dateBadge", m.date_badge)
        .opt("duration", m.duration)
        .opt("percent", m.percent)
        .opt("price", m.price)
        .opt("priceBadge", m.price_badge)
        .opt("ticks", m.ticks)
        .opt("volume", m.volume)
        .done();
}

json::Value value_form(const PositionStyle& p) {
    return Sorted(9)
        .opt("account", p.account)
        .opt("currency", p.currency)
        .opt("fx", p.fx)
        .opt("leverage", p.leverage)
        .opt("lot", p.lot)
        .opt("percent", p.percent)
        .opt("pointValue", p.point_value)
        .opt("precision", p.precision)
        .opt("risk", p.risk)
        .done();
}

json::Value value_form(const FibLevel& l) {
    return Sorted(5)
        .opt("color", l.color)
        .put("enabled", l.enabled)
        .put("key", l.key)
        .put("ratio", l.ratio)
        .opt("text", l.text)
        .done();
}

json::Value value_form(const FibStyle& f) {
    return Sorted(20)
        .opt("background", f.background)
        .opt("backgroundOpacity", f.background_opacity)
        .opt("baseline", f.baseline)
        .opt("baselineColor", f.baseline_color)
        .opt("baselineDash", f.baseline_dash)
        .opt("baselineWidth", f.baseline_width)
        .opt("extend", f.extend)
        .opt("fontSize", f.font_size)
        .opt("labelAlign", f.label_align)
        .opt("labelValign", f.label_valign)
        .opt("levelLabels", f.level_labels)
        .opt("levelText", f.level_text)
        .opt("levels", f.levels)
        .opt("log", f.log)
        .opt("oneColor", f.one_color)
        .opt("percentages", f.percentages)
        .opt("prices", f.prices)
        .opt("reverse", f.reverse)
        .opt("textAlign", f.text_align)
        .opt("textValign", f.text_valign)
        .done();
}

json::Value value_form(const AnnotationStyle& a) {
    return Sorted(10)
        .opt("align", a.align)
        .opt("aspect", a.aspect)
        .opt("assetKey", a.asset_key)
        .opt("bold", a.bold)
        .opt("italic", a.italic)
        .opt("size", a.size)
        .opt("url", a.url)
        .opt("width", a.width)
        .opt("x", a.x)
        .opt("y", a.y)
        .done();
}

json::Value value_form(const RectangleStyle& r) {
    return Sorted(13)
        .opt("align", r.align)
        .opt("background", r.background)
        .opt("bold", r.bold)
        .opt("extend", r.extend)
        .opt("fontSize", r.font_size)
        .opt("italic", r.italic)
        .opt("middleColor", r.middle_color)
        .opt("middleDash", r.middle_dash)
        .opt("middleLine", r.middle_line)
        .opt("middleWidth", r.middle_width)
        .opt("opacity", r.opacity)
        .opt("textColor", r.text_color)
        .opt("valign", r.valign)
        .done();
}

json::Value value_form(const VwapBand& b) {
    return Sorted(14)
        .put("color", b.color)
        .put("enabled", b.enabled)
        .put("fill", b.fill)
        .opt("fillColor", b.fill_color)
        .opt("fillOpacity", b.fill_opacity)
        .put("lower", b.lower)
        .opt("lowerColor", b.lower_color)
        .opt("lowerDash", b.lower_dash)
        .opt("lowerWidth", b.lower_width)
        .put("multiplier", b.multiplier)
        .put("upper", b.upper)
        .opt("upperColor", b.upper_color)
        .opt("upperDash", b.upper_dash)
        .opt("upperWidth", b.upper_width)
        .done();
}

json::Value value_form(const VwapStyle& v) {
    return Sorted(5)
        .opt("bands", v.bands)
        .opt("label", v.label)
        .opt("mode", v.mode)
        .opt("nameLabel", v.name_label)
        .opt("source", v.source)
        .done();
}

json::Value value_form(const ProfileStyle& p) {
    return Sorted(31)
        .opt("backgroundColor", p.background_color)
        .opt("backgroundOpacity", p.background_opacity)
        .opt("boundaries", p.boundaries)
        .opt("downColor", p.down_color)
        .opt("extendRight", p.extend_right)
        .opt("histogram", p.histogram)
        .opt("layout", p.layout)
        .opt("opacity", p.opacity)
        .opt("placement", p.placement)
        .opt("poc", p.poc)
        .opt("pocColor", p.poc_color)
        .opt("pocDash", p.poc_dash)
        .opt("pocLabel", p.poc_label)
        .opt("pocWidth", p.poc_width)
        .opt("size", p.size)
        .opt("source", p.source)
        .opt("upColor", p.up_color)
        .opt("vah", p.vah)
        .opt("vahColor", p.vah_color)
        .opt("vahDash", p.vah_dash)
        .opt("vahWidth", p.vah_width)
        .opt("val", p.val)
        .opt("valColor", p.val_color)
        .opt("valDash", p.val_dash)
        .opt("valWidth", p.val_width)
        .opt("valueArea", p.value_area)
        .opt("valueDownColor", p.value_down_color)
        .opt("valueUpColor", p.value_up_color)
        .opt("values", p.values)
        .opt("volume", p.volume)
        .opt("width", p.width)
        .done();
}

json::Value value_form(const DrawingStyle& s) {
    return Sorted(14)
        .opt("annotation", s.annotation)
        .put("color", s.color)
        .opt("fib", s.fib)
        .opt("fillColor", s.fill_color)
        .opt("lineDash", s.line_dash)
        .put("lineWidth", s.line_width)
        .opt("measurement", s.measurement)
        .opt("position", s.position)
        .opt("profile", s.profile)
        .opt("rectangle", s.rectangle)
        .opt("study", s.study)
        .opt("text", s.text)
        .opt("visibility", s.visibility)
        .opt("vwap", s.vwap)
        .done();
}

json::Value value_form(const DrawingObject& d) {
    return Sorted(13)
        .opt("adjBaseline", d.adj_baseline)
        .put("anchors", d.anchors)
        .put("hidden", d.hidden)
        .put("id", d.id)
        .put("kind", std::string(as_str(d.kind)))
        .put("locked", d.locked)
        .opt("name", d.name)
        .opt("nativeBasis", d.native_basis)
        .put("revision", d.revision)
        .put("scaleMode", std::string(as_str(d.scale_mode)))
        .put("style", d.style)
        .put("symbolId", d.symbol_id.canonical())
        .put("visibleTimeframes", d.visible_timeframes)
        .done();
}

json::Result<std::string> value_form_text(const json::Value& value) {
    std::string out;
    json::Writer w(out);
    w.value(value);
    if (w.error())
        return tl::unexpected(*w.error());
    return out;
}

json::Result<std::string> value_form_text(const DrawingObject& drawing) {
    return value_form_text(value_form(drawing));
}

} // namespace kx_model
