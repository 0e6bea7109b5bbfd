// GCC 12 reports members of the tl::expected that a broadcast receiver's try_recv returns as
// maybe used uninitialised where they are not; the warning is a false positive here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The drawing template and image commands through the dispatcher over a real database file:
// the headers and body of an image upload are checked in order, the store's key, type and size
// rules reach the interface, a loaded image carries its type code, a template change is
// announced to every window; and a drawing deletion prunes images by their age.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "drawing_support.hpp"
#include "golden_support.hpp"
#include "nuvor_desktop/drawing_commands.hpp"

namespace nuvor_desktop {
namespace {

using settingstest::text_of;

constexpr std::size_t kMaxImage = 16 * 1024 * 1024;
const IpcReply kNull = IpcReply::json("null");

class DrawingAssetCommands : public ::testing::Test {
protected:
    drawingtest::DrawingHarness h;

    void SetUp() override { h.open_with_receivers(); }

    // A save_drawing_image call with these headers and a raw body (or a JSON one).
    IpcReply save_image(IpcHeaders headers, std::variant<kx_model::json::Value, RawBody> payload) {
        auto pending = std::make_shared<dispatchtest::Pending>();
        h.dispatcher->dispatch_or_reject(CommandCall{"save_drawing_image", std::move(payload), "main",
                                                     dispatchtest::Pending::completion(pending),
                                                     std::move(headers)});
        return h.finish(pending);
    }
    IpcReply save_image(const std::string& key, const std::string& mime, std::string bytes) {
        return save_image({{"x-asset-key", key}, {"x-mime-type", mime}}, RawBody{std::move(bytes)});
    }
    IpcReply load_image(const std::string& key) {
        kx_model::json::Object args;
        args.emplace_back("assetKey", kx_model::json::Value(key));
        return h.call("load_drawing_image", kx_model::json::to_text(kx_model::json::Value(std::move(args))));
    }
    // Dates every stored image `age_ms` before the wall clock, which the store stamps with.
    void age_image(const std::string& key, std::int64_t age_ms) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        h.run_sql(fmt::format("UPDATE drawing_images SET updated_at_ms = {} WHERE asset_key = '{}'",
                              now - age_ms, key)
                      .c_str());
    }
    bool has_image(const std::string& key) { return !load_image(key).body.empty(); }
};

std::string invalid(std::string_view reason) {
    return fmt::format("invalid storage input: {}", reason);
}

TEST_F(DrawingAssetCommands, ImageUploadBoundaries) {
    const std::string bad_key = invalid("invalid drawing image asset key");
    const std::string bad_type = invalid("unsupported drawing image MIME type");
    const std::string bad_size = invalid("drawing image exceeds allowed size");
    struct Case {
        const char* what;
        IpcHeaders headers;
        std::size_t size;
        std::string refusal; // empty: stored
    };
    const auto both = [](std::string key, std::string mime) {
        return IpcHeaders{{"x-asset-key", std::move(key)}, {"x-mime-type", std::move(mime)}};
    };
    const std::vector<Case> cases = {
        {"128-character key", both(std::string(128, 'k'), "image/png"), 1, ""},
        {"129-character key", both(std::string(129, 'k'), "image/png"), 1, bad_key},
        {"a dot in the key", both("img.png", "image/png"), 1, bad_key},
        {"a GIF", both("gif", "image/gif"), 1, bad_type},
        {"PNG in capitals", both("caps", "IMAGE/PNG"), 1, bad_type},
        {"exactly 16 MiB", both("big", "image/webp"), kMaxImage, ""},
        {"16 MiB and one byte", both("bigger", "image/png"), kMaxImage + 1, bad_size},
        {"an empty image", both("empty", "image/png"), 0, bad_size},
        {"no headers", {}, 1, "missing x-asset-key header"},
        {"no key", {{"x-mime-type", "image/gif"}}, 1, "missing x-asset-key header"},
        {"a control byte in the key", both("a\x01", "image/png"), 1, "missing x-asset-key header"},
        {"a byte above ASCII in the key", both("caf\xc3\xa9", "image/png"), 1, "missing x-asset-key header"},
        {"no type", {{"x-asset-key", "k"}}, 1, "missing x-mime-type header"},
        {"a DEL in the type", both("k", "image/png\x7f"), 1, "missing x-mime-type header"},
        {"a tab and blanks around the key", both("\t pic ", "image/jpeg"), 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const IpcReply reply = save_image(c.headers, RawBody{std::string(c.size, '\x5a')});
        if (c.refusal.empty())
            EXPECT_EQ(reply, kNull);
        else
            EXPECT_EQ(text_of(reply), c.refusal);
    }
    // The key is trimmed: found with or without the blanks.
    EXPECT_EQ(load_image("pic"), IpcReply::bytes(std::string("\x01ZZZ", 4)));
    EXPECT_EQ(load_image(" pic"), IpcReply::bytes(std::string("\x01ZZZ", 4)));
    EXPECT_EQ(load_image("big").body.size(), kMaxImage + 1);
    for (const char* refused : {"bigger", "empty", "gif", "caps"})
        EXPECT_EQ(load_image(refused), IpcReply::bytes("")) << refused;

    // A JSON call with both headers: the body is what is wrong.
    EXPECT_EQ(text_of(save_image(both("json", "image/png"), kx_model::json::Value(kx_model::json::Object{}))),
              "expected raw binary image body");
    // Without the key the key is reported first, whatever the body.
    EXPECT_EQ(text_of(save_image({}, kx_model::json::Value(kx_model::json::Object{}))),
              "missing x-asset-key header");
    EXPECT_TRUE(h.take_events().empty());
    EXPECT_TRUE(h.platform.events().empty());
}

TEST_F(DrawingAssetCommands, LoadAnswersTheTypeCodeAndTheBytesOrNothing) {
    const std::string bytes("\x89PNG\0\xff", 6);
    struct Case {
        const char* mime;
        char code;
    };
    for (const Case c : {Case{"image/png", 0}, Case{"image/jpeg", 1}, Case{"image/webp", 2}}) {
        const std::string key = std::string("k") + std::to_string(c.code);
        ASSERT_EQ(save_image(key, c.mime, bytes), kNull) << c.mime;
        EXPECT_EQ(load_image(key), IpcReply::bytes(std::string(1, c.code) + bytes)) << c.mime;
    }
    EXPECT_EQ(load_image("nothing-here"), IpcReply::bytes(""));
    // A type the store would not take today, from an older file: no code, so no image.
    h.run_sql("INSERT INTO drawing_images VALUES ('legacy', 'image/gif', x'4749', 1)");
    EXPECT_EQ(load_image("legacy"), IpcReply::bytes(""));

    ASSERT_EQ(save_image("golden", "image/png", bytes), kNull);
    const IpcReply golden = load_image("golden");
    ASSERT_TRUE(golden.ok && golden.raw);
    goldentest::expect_golden("replies/drawing_image_png.bin", golden.body);
}

TEST_F(DrawingAssetCommands, TemplateChangesAreAnnouncedOnlyWhenStored) {
    const auto save = [&](std::string_view kind, std::string_view name, std::string_view payload) {
        kx_model::json::Object args;
        args.emplace_back("kind", kx_model::json::Value(std::string(kind)));
        args.emplace_back("name", kx_model::json::Value(std::string(name)));
        args.emplace_back("payloadJson", kx_model::json::Value(std::string(payload)));
        return h.call("save_drawing_template",
                      kx_model::json::to_text(kx_model::json::Value(std::move(args))));
    };
    const std::string changed = std::string(kDrawingTemplatesChangedEvent) + " null";

    EXPECT_EQ(text_of(save("   ", "x", "{}")), invalid("drawing template kind must not be empty"));
    const IpcReply unclosed = save("Fib", "x", "[1, 2");
    EXPECT_TRUE(text_of(unclosed).starts_with("serialization error: ")) << unclosed.body;
    EXPECT_TRUE(h.platform.events().empty());

    EXPECT_EQ(save(" TrendLine ", "", R"({"color":"#ff0000"})"), kNull);
    EXPECT_EQ(save("Fib", " bold ", "42"), kNull);
    EXPECT_EQ(h.call("delete_drawing_template", R"({"kind":"Rect","name":"never saved"})"), kNull);
    EXPECT_EQ(h.platform.events(), std::vector<std::string>(3, changed));

    // Listed by kind, then name; the kind trimmed, the name and payload as sent.
    h.run_sql("UPDATE drawing_templates SET updated_at_ms = 1709650800000");
    const IpcReply listed = h.call("list_drawing_templates", "{}");
    EXPECT_EQ(listed, IpcReply::json(
                          R"([{"kind":"Fib","name":" bold ","payloadJson":"42","updatedAtMs":1709650800000},)"
                          R"({"kind":"TrendLine","name":"","payloadJson":"{\"color\":\"#ff0000\"}",)"
                          R"("updatedAtMs":1709650800000}])"));
    goldentest::expect_golden("replies/drawing_templates.json", listed.body);

    // The name is not trimmed: " bold " and "bold" are two templates.
    EXPECT_EQ(h.call("delete_drawing_template", R"({"kind":" Fib","name":"bold"})"), kNull);
    EXPECT_NE(h.call("list_drawing_templates", "{}").body.find(" bold "), std::string::npos);
    EXPECT_TRUE(h.take_events().empty()) << "templates never go over the sync bus";
}

TEST_F(DrawingAssetCommands, ADeletionPrunesUnnamedImagesTenMinutesOld) {
    for (const char* key : {"minute-old", "ten-minutes-old", "named-old"})
        ASSERT_EQ(save_image(key, "image/png", "x"), kNull);
    ASSERT_TRUE(h.call("upsert_drawing", fmt::format(R"({{"drawing":{}}})",
                                                     drawingtest::image_drawing_json("img", "named-old")))
                    .ok);
    ASSERT_TRUE(
        h.call("upsert_drawing", fmt::format(R"({{"drawing":{}}})", drawingtest::drawing_json("t", 1))).ok);
    age_image("minute-old", 60'000);
    age_image("ten-minutes-old", kDrawingImagePruneAgeMs);
    age_image("named-old", 3 * kDrawingImagePruneAgeMs);

    // A refused deletion prunes nothing.
    EXPECT_FALSE(h.call("delete_drawing", R"({"drawingId":"t","expectedRevision":7})").ok);
    EXPECT_TRUE(has_image("ten-minutes-old"));
    // A deletion that succeeds takes the old unnamed image only.
    ASSERT_EQ(h.call("delete_drawing", R"({"drawingId":"t"})"), kNull);
    EXPECT_FALSE(has_image("ten-minutes-old"));
    EXPECT_TRUE(has_image("minute-old"));
    EXPECT_TRUE(has_image("named-old"));

    // Clearing the symbol deletes the image's drawing; the image goes once it is old enough.
    ASSERT_EQ(h.call("clear_symbol_drawings", R"({"symbolId":"US:NASDAQ:AAPL"})"), IpcReply::json("1"));
    EXPECT_FALSE(has_image("named-old"));
    EXPECT_TRUE(has_image("minute-old"));
    age_image("minute-old", kDrawingImagePruneAgeMs + 1);
    ASSERT_EQ(h.call("clear_symbol_drawings", R"({"symbolId":"US:NASDAQ:AAPL"})"), IpcReply::json("0"));
    EXPECT_FALSE(has_image("minute-old"));
}

} // namespace
} // namespace nuvor_desktop
