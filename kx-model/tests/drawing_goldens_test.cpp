// One drawing per style family in its canonical JSON text and in the text of its value form (what
// the store keeps), kept under testdata/drawings/ for the interface's tests. The tests compare what
// the writers produce with each file and read the files back; NUVOR_WRITE_GOLDEN=1 rewrites them
// first.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kx_model/drawing_object.hpp"
#include "kx_model/drawing_value_form.hpp"
#include "kx_model/sync_bus_event.hpp"

namespace kx_model {
namespace {

DrawingObject base_drawing(std::string id, DrawingKind kind, std::vector<LogicalAnchor> anchors) {
    DrawingObject d;
    d.id = std::move(id);
    d.symbol_id = SymbolId::from_str("US:NASDAQ:AAPL").value();
    d.kind = kind;
    d.anchors = std::move(anchors);
    d.adj_baseline = 1.0;
    d.native_basis = DrawingPriceBasis{1.0, 0.0};
    d.visible_timeframes = {Timeframe::M5, Timeframe::H1};
    d.style.color = "#38bdf8";
    d.style.line_width = 0.1f;
    d.revision = 1;
    return d;
}

const LogicalAnchor a1{1717421400000, 187.25, 187.25};
const LogicalAnchor a2{1717680600000, 194.5, std::nullopt};
const LogicalAnchor a3{1717767000000, 180.75, std::nullopt};

std::vector<std::pair<std::string, DrawingObject>> golden_drawings() {
    std::vector<std::pair<std::string, DrawingObject>> out;

    auto trend = base_drawing("trend-1", DrawingKind::TrendLine, {a1, a2});
    trend.name = "breakout";
    trend.style.measurement = MeasurementStyle{true, false, std::nullopt, true};
    trend.style.measurement->date_badge = true;
    trend.style.line_dash = std::vector<float>{6.0f, 4.0f};
    out.emplace_back("trendline_measurement", trend);

    auto fib = base_drawing("fib-1", DrawingKind::Fib, {a1, a2});
    FibStyle fs;
    fs.level_labels = true;
    fs.label_align = "left";
    fs.font_size = 12.0;
    fs.background_opacity = 15.0;
    fs.baseline_dash = "dashed";
    fs.reverse = false;
    fs.extend = "right";
    std::vector<FibLevel> levels;
    for (auto [key, ratio] : std::vector<std::pair<std::string, double>>{{"fib_0", 0.0},
                                                                         {"fib_0.236", 0.236},
                                                                         {"fib_0.382", 0.382},
                                                                         {"fib_0.5", 0.5},
                                                                         {"fib_0.618", 0.618},
                                                                         {"fib_0.786", 0.786},
                                                                         {"fib_1", 1.0}})
        levels.push_back(FibLevel{key, ratio, true, std::nullopt, std::nullopt});
    const double slots[] = {1.618, 2.618, 3.618, 4.236, 1.272, 1.414, 2.272, 2.414, 2.0,
                            3.0,   3.272, 3.414, 4.0,   4.272, 4.414, 4.618, 4.764};
    for (std::size_t i = 0; i < std::size(slots); ++i)
        levels.push_back(FibLevel{"slot_" + std::to_string(i), slots[i], false, std::nullopt, std::nullopt});
    levels[4].color = "#f59e0b";
    levels[4].text = "golden";
    fs.levels = std::move(levels);
    fib.style.fib = std::move(fs);
    out.emplace_back("fib_24_levels", fib);

    auto rect = base_drawing("rect-1", DrawingKind::Rect, {a1, a3});
    RectangleStyle rs;
    rs.opacity = 20.0;
    rs.extend = "right";
    rs.middle_line = true;
    rs.middle_width = 1.1f;
    rs.font_size = 13.5f;
    rs.valign = "top";
    rect.style.rectangle = rs;
    rect.style.fill_color = "rgba(56, 189, 248, 0.12)";
    rect.style.text = "range\nweek 23";
    out.emplace_back("rect", rect);

    auto vwap = base_drawing("vwap-1", DrawingKind::AnchoredVWAP, {a1});
    VwapStyle vs;
    vs.source = "HLC3";
    vs.mode = "deviation";
    VwapBand band{};
    band.upper_width = 2.0;
    band.fill_opacity = 12.0;
    band.enabled = true;
    band.multiplier = 1.0;
    band.upper = true;
    band.lower = true;
    band.color = "#66ab63";
    VwapBand band2 = band;
    band2.multiplier = 2.5;
    band2.fill = true;
    band2.color = "#ab9c49";
    vs.bands = std::vector<VwapBand>{band, band2};
    vs.name_label = false;
    vwap.style.vwap = std::move(vs);
    out.emplace_back("anchored_vwap_bands", vwap);

    auto vp = base_drawing("vp-1", DrawingKind::FixedRangeVP, {a1, a2});
    ProfileStyle ps;
    ps.opacity = 80.0;
    ps.vah = true;
    ps.poc_width = 1.5;
    ps.layout = "rows";
    ps.size = 24;
    ps.value_area = 68.5;
    ps.volume = "split";
    ps.placement = "right";
    ps.boundaries = true;
    vp.style.profile = ps;
    out.emplace_back("fixed_range_vp", vp);

    auto image = base_drawing("image-1", DrawingKind::Image, {a2});
    AnnotationStyle as;
    as.asset_key = "img-0001";
    as.aspect = 1.5;
    as.width = 160.0;
    as.x = 0.25;
    as.y = 0.75;
    image.style.annotation = as;
    image.hidden = true;
    out.emplace_back("image_annotation", image);

    auto position = base_drawing("long-1", DrawingKind::LongPosition, {a1, a2, a3});
    PositionStyle pos;
    pos.account = 25000.0;
    pos.currency = "USD";
    pos.risk = 1.0;
    pos.percent = true;
    pos.precision = 2.0;
    pos.point_value = 1.0;
    position.style.position = pos;
    position.scale_mode = PriceScaleMode::Log;
    position.locked = true;
    out.emplace_back("long_position", position);

    auto regression = base_drawing("reg-1", DrawingKind::Regression, {a1, a2});
    regression.style.study = StudyStyle{2.0, 2.0, std::nullopt, std::nullopt};
    regression.style.visibility = std::vector<VisibilityRange>{{"m", 1, 59}, {"h", 1, 4}};
    regression.adj_baseline.reset();
    regression.native_basis.reset();
    out.emplace_back("regression_study", regression);
    return out;
}

void expect_drawing_golden(const std::string& name, const std::string& produced) {
    const std::string path = std::string(NUVOR_TESTDATA_DIR) + "/drawings/" + name;
    if (const char* write = std::getenv("NUVOR_WRITE_GOLDEN"); write && std::string_view(write) == "1")
        std::ofstream(path, std::ios::binary) << produced;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path << " is missing; NUVOR_WRITE_GOLDEN=1 writes it";
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(produced, stored) << path << " differs from what the writer produces";
}

TEST(DrawingGoldens, CanonicalTextsMatchAndReadBack) {
    for (const auto& [name, drawing] : golden_drawings()) {
        const std::string text = json::to_text(drawing);
        expect_drawing_golden(name + ".canonical.json", text);
        auto back = json::from_text<DrawingObject>(text);
        ASSERT_TRUE(back) << name << ": " << back.error().to_string();
        EXPECT_EQ(*back, drawing) << name;
        auto from_value = json::from_value<DrawingObject>(json::parse(text).value());
        ASSERT_TRUE(from_value) << name << ": " << from_value.error().message;
        EXPECT_EQ(*from_value, drawing) << name;
    }
}

// Every object of `v`, at every level, lists its members in ascending byte order of their keys.
bool sorted_at_every_level(const json::Value& v) {
    if (v.is_array()) {
        for (const json::Value& e : v.as_array())
            if (!sorted_at_every_level(e))
                return false;
    } else if (v.is_object()) {
        const json::Object& o = v.as_object();
        for (std::size_t i = 0; i < o.size(); ++i) {
            if (i > 0 && !(o[i - 1].first < o[i].first))
                return false;
            if (!sorted_at_every_level(o[i].second))
                return false;
        }
    }
    return true;
}

// `a` and `b` hold the same keys in every object and the same shape of arrays (values aside).
bool same_members(const json::Value& a, const json::Value& b) {
    if (a.is_array() != b.is_array() || a.is_object() != b.is_object())
        return false;
    if (a.is_array()) {
        if (a.as_array().size() != b.as_array().size())
            return false;
        for (std::size_t i = 0; i < a.as_array().size(); ++i)
            if (!same_members(a.as_array()[i], b.as_array()[i]))
                return false;
    } else if (a.is_object()) {
        if (a.as_object().size() != b.as_object().size())
            return false;
        for (const auto& [key, value] : a.as_object()) {
            const json::Value* other = b.find(key);
            if (other == nullptr || !same_members(value, *other))
                return false;
        }
    }
    return true;
}

// record -> canonical text -> read -> value form -> its text -> read gives the record back, from
// text and from a parsed value; the value form holds the canonical members, sorted at every level.
TEST(DrawingGoldens, ValueFormTextsMatchAndReadBack) {
    for (const auto& [name, drawing] : golden_drawings()) {
        auto through_canonical = json::from_text<DrawingObject>(json::to_text(drawing));
        ASSERT_TRUE(through_canonical) << name;
        const json::Value form = value_form(*through_canonical);
        auto text = value_form_text(form);
        ASSERT_TRUE(text) << name << ": " << text.error().to_string();
        expect_drawing_golden(name + ".value.json", *text);

        EXPECT_TRUE(sorted_at_every_level(form)) << name;
        EXPECT_TRUE(same_members(form, json::parse(json::to_text(drawing)).value())) << name;
        EXPECT_NE(text->find("\"lineWidth\":0.10000000149011612"), std::string::npos) << name;

        auto back = json::from_text<DrawingObject>(*text);
        ASSERT_TRUE(back) << name << ": " << back.error().to_string();
        EXPECT_EQ(*back, drawing) << name;
        auto from_value = json::from_value<DrawingObject>(form);
        ASSERT_TRUE(from_value) << name << ": " << from_value.error().message;
        EXPECT_EQ(*from_value, drawing) << name;
        // The parsed text is the value form itself.
        EXPECT_EQ(json::parse(*text).value(), form) << name;
    }
}

// The keys of a JSON object text, in their order.
std::vector<std::string> keys_of(std::string_view text) {
    std::vector<std::string> keys;
    const json::Value parsed = json::parse(text).value();
    for (const auto& member : parsed.as_object())
        keys.push_back(member.first);
    return keys;
}

using Keys = std::vector<std::string>;

// The sync-bus events that carry drawings, one golden per event and per committed action, each
// with exactly its variant's members; the texts read back to the same events.
TEST(DrawingGoldens, SyncEventTexts) {
    using Ev = SyncBusEvent;
    using Act = DrawingSyncAction;
    const auto drawings = golden_drawings();
    const DrawingObject& trend = drawings.at(0).second;
    const DrawingObject& rect = drawings.at(2).second;
    const SymbolId symbol = trend.symbol_id;
    const Keys committed{"type", "sourceWindowId", "symbolId", "action", "sentAtMs"};
    struct Case {
        std::string file;
        Ev event;
        Keys keys;
        Keys action_keys; // empty: no action
    };
    const Case cases[] = {
        {"sync_drawing_preview",
         Ev::DrawingPreview{"kx-win-2", "p1", symbol, trend, 1717680600123},
         {"type", "sourceWindowId", "sourcePaneId", "symbolId", "drawing", "sentAtMs"},
         {}},
        {"sync_drawing_preview_cleared",
         Ev::DrawingPreviewCleared{"kx-win-2", "p1", symbol, "trend-1"},
         {"type", "sourceWindowId", "sourcePaneId", "symbolId", "drawingId"},
         {}},
        {"sync_committed_upsert",
         Ev::DrawingCommitted{"main", symbol, Act::Upsert{trend}, 1717680600124},
         committed,
         {"kind", "drawing"}},
        {"sync_committed_batch_upsert",
         Ev::DrawingCommitted{"main", symbol, Act::BatchUpsert{{trend, rect}}, 1717680600125},
         committed,
         {"kind", "drawings"}},
        {"sync_committed_delete",
         Ev::DrawingCommitted{"main", symbol, Act::Delete{"trend-1", 4}, 1717680600126},
         committed,
         {"kind", "drawingId", "revision"}},
        {"sync_committed_reorder",
         Ev::DrawingCommitted{"main", symbol, Act::Reorder{{"rect-1", "trend-1"}}, 1717680600127},
         committed,
         {"kind", "orderedIds"}},
        {"sync_committed_clear_symbol",
         Ev::DrawingCommitted{
             "main", symbol,
             Act::ClearSymbol{std::map<std::string, std::uint64_t>{{"rect-1", 2}, {"trend-1", 4}}},
             1717680600128},
         committed,
         {"kind", "revisions"}},
    };
    for (const Case& c : cases) {
        const std::string text = json::to_text(c.event);
        expect_drawing_golden(c.file + ".json", text);
        EXPECT_EQ(keys_of(text), c.keys) << c.file;
        if (!c.action_keys.empty()) {
            EXPECT_EQ(keys_of(json::to_text(*json::parse(text).value().find("action"))), c.action_keys)
                << c.file;
        }
        EXPECT_EQ(json::from_text<Ev>(text), c.event) << c.file;
        EXPECT_EQ(json::from_value<Ev>(json::parse(text).value()), c.event) << c.file;
    }
}

// Every kind in the core's order with the fewest anchors it needs, one kind a line, so that the
// interface's kind table can be held against the core's.
TEST(DrawingGoldens, KindTable) {
    std::string text = "[\n";
    for (std::size_t i = 0; i < drawing_kind_count; ++i) {
        const auto kind = static_cast<DrawingKind>(i);
        text += fmt::format("{{\"name\":{},\"minAnchors\":{}}}{}\n", json::to_text(kind),
                            drawing_min_anchors(kind), i + 1 < drawing_kind_count ? "," : "");
    }
    text += "]\n";
    expect_drawing_golden("kinds.json", text);
    const json::Value parsed = json::parse(text).value();
    EXPECT_EQ(parsed.as_array().size(), drawing_kind_count);
}

// Absent optional members of the actions are left out, not written as null; empty lists stay.
TEST(DrawingGoldens, SyncActionsWithoutOptionalMembers) {
    using Act = DrawingSyncAction;
    const std::pair<Act, std::string_view> cases[] = {
        {Act::Delete{"d-1", std::nullopt}, R"({"kind":"Delete","drawingId":"d-1"})"},
        {Act::ClearSymbol{std::nullopt}, R"({"kind":"ClearSymbol"})"},
        {Act::ClearSymbol{std::map<std::string, std::uint64_t>{}},
         R"({"kind":"ClearSymbol","revisions":{}})"},
        {Act::BatchUpsert{}, R"({"kind":"BatchUpsert","drawings":[]})"},
        {Act::Reorder{}, R"({"kind":"Reorder","orderedIds":[]})"},
        {Act::Delete{"d", std::numeric_limits<std::uint64_t>::max()},
         R"({"kind":"Delete","drawingId":"d","revision":18446744073709551615})"},
    };
    for (const auto& [action, text] : cases) {
        EXPECT_EQ(json::to_text(action), text);
        EXPECT_EQ(json::from_text<Act>(text), action) << text;
    }
}

} // namespace
} // namespace kx_model
