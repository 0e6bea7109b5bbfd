/*
 * Pins the JSON contract of the events that windows exchange, and of the link group each pane
 * event carries. An event is a flat object whose `type` member names the variant, so the reader
 * must find that tag before it can tell which members to expect. Golden texts are compared exactly
 * on writing and then read back by both routes, from text and from a parsed value. Error checks
 * also cover the place in the text, which the text reader can give and the value reader cannot.
 */
#include "kx_model/sync_bus_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx_model {
namespace {

using Ev = SyncBusEvent;

// Dereferences the result unchecked, so pass only texts known to be valid ids.
SymbolId sym(std::string_view text) {
    return *SymbolId::from_str(text);
}

TEST(LinkGroup, NamesAndCodes) {
    const std::pair<LinkGroup, std::string_view> cases[] = {
        {LinkGroup::None, "NONE"},   {LinkGroup::Red, "RED"},       {LinkGroup::Blue, "BLUE"},
        {LinkGroup::Green, "GREEN"}, {LinkGroup::Yellow, "YELLOW"}, {LinkGroup::Purple, "PURPLE"}};
    // The rows must stay in enum order, because the expected code is simply counted up from 0 to 5
    // as the loop runs.
    int code = 0;
    for (const auto& [group, name] : cases) {
        EXPECT_EQ(static_cast<int>(group), code++);
        EXPECT_EQ(as_str(group), name);
        EXPECT_EQ(json::to_text(group), fmt::format("\"{}\"", name));
        EXPECT_EQ(json::from_text<LinkGroup>(fmt::format("\"{}\"", name)), group);
        EXPECT_EQ(json::from_value<LinkGroup>(json::Value(name)), group);
    }
    // A group also reads from an object with its name as the only key and null as the payload.
    EXPECT_EQ(json::from_text<LinkGroup>(R"({"PURPLE":null})"), LinkGroup::Purple);
}

TEST(LinkGroup, RefusesEveryOtherSpelling) {
    const std::string expected = "expected one of `NONE`, `RED`, `BLUE`, `GREEN`, `YELLOW`, `PURPLE`";
    // Matching is exact, so case and stray spaces matter, and the message quotes the rejected name
    // unchanged, even when it is empty.
    for (std::string_view bad : {"purple", "Purple", "pURPLE", "red", "None", "", "RED ", " RED", "ORANGE"}) {
        const auto r = json::from_value<LinkGroup>(json::Value(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, fmt::format("unknown variant `{}`, {}", bad, expected));
    }
    // The text reader adds a place, here column 6, the closing quote of `"blue"`: the fault is
    // placed at the end of the token just read.
    const auto text = json::from_text<LinkGroup>(R"("blue")");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().to_string(), "unknown variant `blue`, " + expected + " at line 1 column 6");
    // 2 is the code of `BLUE`, but codes are not accepted in JSON; only names are.
    const auto number = json::from_value<LinkGroup>(json::Value(2));
    ASSERT_FALSE(number);
}

// The golden JSON form of every variant, with the edge cases of absent members.
TEST(SyncBusEvent, JsonForms) {
    struct Case {
        Ev event;
        std::string_view json;
    };
    // Members follow the tag in a fixed order, and the texts are compared byte for byte, so
    // reordering them breaks these rows. Absence has two forms that must be kept apart: a
    // crosshair without a time writes `utcMs` as null, while a link group change leaves its empty
    // members out altogether. The rows also cover a negative time and a drawing id holding a quote
    // that must be escaped.
    const Case cases[] = {
        {Ev::CrosshairMoved{"main", "p1", LinkGroup::Red, 1'700'000'000'000, true, 1'700'000'000'123},
         R"({"type":"CrosshairMoved","sourceWindowId":"main","sourcePaneId":"p1","linkGroup":"RED",)"
         R"("utcMs":1700000000000,"visible":true,"sentAtMs":1700000000123})"},
        // A hidden crosshair: utcMs null, visible false, still with sentAtMs.
        {Ev::CrosshairMoved{"kx-win-2", "p", LinkGroup::Blue, std::nullopt, false, 5},
         R"({"type":"CrosshairMoved","sourceWindowId":"kx-win-2","sourcePaneId":"p","linkGroup":"BLUE",)"
         R"("utcMs":null,"visible":false,"sentAtMs":5})"},
        {Ev::CrosshairMoved{"main", "p1", LinkGroup::Green, -86'400'000, true, 0},
         R"({"type":"CrosshairMoved","sourceWindowId":"main","sourcePaneId":"p1","linkGroup":"GREEN",)"
         R"("utcMs":-86400000,"visible":true,"sentAtMs":0})"},
        {Ev::ViewportCenterMoved{"main", "p2", LinkGroup::Yellow, 1'600'000'000'000, 42},
         R"({"type":"ViewportCenterMoved","sourceWindowId":"main","sourcePaneId":"p2","linkGroup":"YELLOW",)"
         R"("centerUtcMs":1600000000000,"sentAtMs":42})"},
        {Ev::LinkGroupChanged{"main", "p1", LinkGroup::Purple, sym("US:NASDAQ:AAPL"), Timeframe::M5},
         R"({"type":"LinkGroupChanged","sourceWindowId":"main","sourcePaneId":"p1","linkGroup":"PURPLE",)"
         R"("symbolId":"US:NASDAQ:AAPL","timeframe":"5m"})"},
        // Neither symbolId nor timeframe is written when absent, not even as null.
        {Ev::LinkGroupChanged{"main", "p1", LinkGroup::Red, std::nullopt, std::nullopt},
         R"({"type":"LinkGroupChanged","sourceWindowId":"main","sourcePaneId":"p1","linkGroup":"RED"})"},
        {Ev::LinkGroupChanged{"main", "p1", LinkGroup::Red, std::nullopt, Timeframe::D1},
         R"({"type":"LinkGroupChanged","sourceWindowId":"main","sourcePaneId":"p1","linkGroup":"RED",)"
         R"("timeframe":"1d"})"},
        {Ev::LinkGroupChanged{"main", "p1", LinkGroup::Red, sym("CRYPTO:BINANCE:BTCUSDT"), std::nullopt},
         R"({"type":"LinkGroupChanged","sourceWindowId":"main","sourcePaneId":"p1","linkGroup":"RED",)"
         R"("symbolId":"CRYPTO:BINANCE:BTCUSDT"})"},
        {Ev::DrawingPreviewCleared{"kx-win-3", "p1", sym("CN:SSE:600519"), "d-1\"x"},
         R"({"type":"DrawingPreviewCleared","sourceWindowId":"kx-win-3","sourcePaneId":"p1",)"
         R"("symbolId":"CN:SSE:600519","drawingId":"d-1\"x"})"},
        {Ev::WatchlistUpdated{"main"}, R"({"type":"WatchlistUpdated","sourceWindowId":"main"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::to_text(c.event), c.json);
        // The tag is the first member and names the variant.
        EXPECT_TRUE(std::string_view(c.json).starts_with(fmt::format(R"({{"type":"{}")", c.event.type())));
        // The golden text reads back to the same event, from text and from a parsed value.
        EXPECT_EQ(json::from_text<Ev>(c.json), c.event) << c.json;
        // Goes through `parse` first, so the event must also survive the generic value form,
        // including 13-digit times and null members.
        EXPECT_EQ(json::from_value<Ev>(json::parse(c.json).value()), c.event) << c.json;
    }
}

// Reading: the tag may stand anywhere; a missing, unknown or repeated tag and a wrong shape fail.
TEST(SyncBusEvent, ReadingTaggedObjects) {
    // Written once because several errors end in it; the tags stand in the order in which the
    // message lists them.
    const std::string variants =
        "expected one of `CrosshairMoved`, `ViewportCenterMoved`, `LinkGroupChanged`, `DrawingPreview`, "
        "`DrawingPreviewCleared`, `DrawingCommitted`, `WatchlistUpdated`";
    // An empty expectation means that the read must succeed. `from_value` holds the message alone,
    // as a parsed value no longer knows its place in the text.
    struct Case {
        std::string_view text;
        std::string from_text; // the text reader's error with its place; empty: reads
        std::string from_value;
    };
    // Columns count from 1 and point at the end of the token at fault: in `{"type":"Nope"` the
    // tag's closing quote is column 14, and a missing member is placed at the closing brace,
    // column 27. A missing tag, or one repeated after other members came first, is reported
    // without a place. A repeated tag fails only from text; the parsed value of the same text
    // still reads.
    const Case cases[] = {
        {R"({"sourceWindowId":"w","type":"WatchlistUpdated"})", "", ""},
        {R"({"type":"LinkGroupChanged","sourceWindowId":"w","sourcePaneId":"p","linkGroup":"RED","extra":[1]})",
         "", ""},
        {R"({"sourceWindowId":"w"})", "missing field `type`", "missing field `type`"},
        {R"({"type":"Nope","sourceWindowId":"w"})",
         "unknown variant `Nope`, " + variants + " at line 1 column 14",
         "unknown variant `Nope`, " + variants},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9",
         "invalid type: integer `5`, expected variant identifier"},
        {R"({"type":"WatchlistUpdated"})", "missing field `sourceWindowId` at line 1 column 27",
         "missing field `sourceWindowId`"},
        {R"({"type":"WatchlistUpdated","sourceWindowId":"w","type":"WatchlistUpdated"})",
         "duplicate field `type` at line 1 column 54", ""},
        {R"({"sourceWindowId":"w","type":"WatchlistUpdated","type":"WatchlistUpdated"})",
         "duplicate field `type`", ""},
        {R"({"type":"CrosshairMoved","sourceWindowId":"w","sourcePaneId":"p","linkGroup":"red",)"
         R"("visible":true,"sentAtMs":1})",
         "unknown variant `red`, expected one of `NONE`, `RED`, `BLUE`, `GREEN`, `YELLOW`, `PURPLE` at line "
         "1 "
         "column 82",
         "unknown variant `red`, expected one of `NONE`, `RED`, `BLUE`, `GREEN`, `YELLOW`, `PURPLE`"},
        {R"("WatchlistUpdated")",
         "invalid type: string \"WatchlistUpdated\", expected internally tagged enum SyncBusEvent",
         "invalid type: string \"WatchlistUpdated\", expected internally tagged enum SyncBusEvent"},
    };
    for (const Case& c : cases) {
        const auto text = json::from_text<Ev>(c.text);
        // The parse result is unwrapped at once, so each row must be well-formed JSON, even those
        // meant to fail as events.
        const auto value = json::from_value<Ev>(json::parse(c.text).value());
        if (c.from_text.empty()) {
            // The error is streamed only if the expectation fails, so it is not asked for when the
            // read succeeded.
            EXPECT_TRUE(text) << c.text << ": " << text.error().to_string();
        } else {
            ASSERT_FALSE(text) << c.text;
            EXPECT_EQ(text.error().to_string(), c.from_text);
        }
        if (c.from_value.empty()) {
            EXPECT_TRUE(value) << c.text << ": " << value.error().to_string();
        } else {
            ASSERT_FALSE(value) << c.text;
            EXPECT_EQ(value.error().to_string(), c.from_value);
        }
    }
    // The tag read later in the object gives the same event as the tag read first.
    EXPECT_EQ(json::from_text<Ev>(R"({"sourceWindowId":"w","type":"WatchlistUpdated"})"),
              Ev(Ev::WatchlistUpdated{"w"}));
    // Events in a list: a fault inside one is placed by the list.
    const auto list = json::from_text<std::vector<Ev>>(
        R"([{"type":"WatchlistUpdated","sourceWindowId":"a"},{"type":"X"}])");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().to_string(), "unknown variant `X`, " + variants + " at line 1 column 61");
}

TEST(SyncBusEvent, EveryVariantNamesItsSourceWindow) {
    // The source window is the first member of each of these structs, so a single value in braces
    // sets it and leaves the others at their defaults.
    const Ev events[] = {Ev::CrosshairMoved{"a"}, Ev::ViewportCenterMoved{"b"}, Ev::LinkGroupChanged{"c"},
                         Ev::DrawingPreviewCleared{"d", "", sym("US:NASDAQ:AAPL"), ""},
                         Ev::WatchlistUpdated{"e"}};
    // Joining the ids into one string makes a wrong, missing or swapped source visible in a single
    // comparison.
    std::string sources;
    for (const Ev& e : events)
        sources += e.source_window_id();
    EXPECT_EQ(sources, "abcde");
}

} // namespace
} // namespace kx_model
