// Drawing templates and images on a real database file: the key, type and size rules, template
// keys, and the prune of images no drawing names.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_model/json.hpp"
#include "store_fixture.hpp"

namespace kx_storage::testing {
namespace {

namespace json = kx_model::json;

class AssetsStoreTest : public StoreTest {
protected:
    // Folds the result into one string, "ok" or the error message, so that a table of cases can
    // compare outcomes directly. Every byte gets the value of fill, which lets a test tell whose
    // bytes were kept.
    std::string save(const std::string& key, const std::string& mime, std::size_t size,
                     std::uint8_t fill = 7) {
        const std::vector<std::uint8_t> bytes(size, fill);
        auto saved = store().save_drawing_image(key, mime, bytes);
        return saved ? "ok" : saved.error().message();
    }
    std::string image_keys() {
        std::string keys;
        for (const auto& row : raw().rows("SELECT asset_key FROM drawing_images ORDER BY asset_key"))
            keys += row + ";";
        return keys;
    }
    // Sets every image present to one second after the epoch, old under any realistic age limit.
    // Images saved after this call keep their current time, so the order of calls decides which
    // ones count as recent.
    void age_images() { raw().exec("UPDATE drawing_images SET updated_at_ms = 1000"); }
    // Inserts the row by plain SQL, past the store's own saving, so that a damaged payload can be
    // planted. The arguments are pasted between single quotes and must not contain one.
    void put_drawing(const std::string& id, const std::string& payload) {
        raw().exec("INSERT INTO drawings (id, symbol_id, payload_json, revision, updated_at_ms) VALUES ('" +
                   id + "', 'US:NASDAQ:AAPL', '" + payload + "', 1, 1)");
    }
};

// The expected messages are compared whole, including the prefix the store puts before invalid
// input.
constexpr const char* bad_key = "invalid storage input: invalid drawing image asset key";
constexpr const char* bad_type = "invalid storage input: unsupported drawing image MIME type";
constexpr const char* bad_size = "invalid storage input: drawing image exceeds allowed size";

TEST_F(AssetsStoreTest, ImageKeyTypeAndSizeBoundaries) {
    struct Case {
        std::string key, mime;
        std::size_t size;
        std::string want;
    };
    // Limits are tested on both sides: 128 characters pass and 129 fail, 16777216 bytes pass and
    // one more fails. An empty image gets the same size message. MIME types must match exactly,
    // case and spaces included, while a key of spaces alone is refused like an empty one.
    const std::vector<Case> cases = {
        {std::string(128, 'k'), "image/png", 1, "ok"},
        {std::string(129, 'k'), "image/png", 1, bad_key},
        {"a.b", "image/png", 1, bad_key},
        {"a/b", "image/png", 1, bad_key},
        {"a b", "image/png", 1, bad_key},
        {"   ", "image/png", 1, bad_key},
        {"", "image/png", 1, bad_key},
        {"x'; DROP TABLE drawing_images;--", "image/png", 1, bad_key},
        {"Az09-_", "image/jpeg", 1, "ok"},
        {"web", "image/webp", 1, "ok"},
        {"png", "Image/png", 1, bad_type},
        {"png", "image/PNG", 1, bad_type},
        {"png", "image/gif", 1, bad_type},
        {"png", " image/png", 1, bad_type},
        {"big", "image/png", 16777216, "ok"},
        {"bigger", "image/png", 16777217, bad_size},
        {"empty", "image/png", 0, bad_size},
        {"a.b", "image/gif", 0, bad_key}, // the key is checked first
    };
    for (const auto& c : cases)
        EXPECT_EQ(save(c.key, c.mime, c.size), c.want)
            << c.key.substr(0, 40) << " " << c.mime << " " << c.size;
    // Only the four accepted cases left a row. Upper case sorts before lower case, so Az09-_ comes
    // first.
    EXPECT_EQ(image_keys(), "Az09-_;big;" + std::string(128, 'k') + ";web;");
    // For a blob, length() counts bytes, so the largest allowed image was stored whole.
    EXPECT_EQ(raw().one("SELECT length(data) FROM drawing_images WHERE asset_key = 'big'"), "16777216");
}

TEST_F(AssetsStoreTest, KeysAreTrimmedAndTheLastSaveWins) {
    // Both spellings lead to the key "pic", so the second save replaces the type and the bytes:
    // three bytes of 1 become two bytes of 9.
    ASSERT_EQ(save("  pic  ", "image/png", 3, 1), "ok");
    ASSERT_EQ(save("pic", "image/webp", 2, 9), "ok");
    EXPECT_EQ(image_keys(), "pic;");
    for (const char* key : {"pic", " pic ", "\tpic\n"}) {
        auto loaded = store().load_drawing_image(key);
        ASSERT_TRUE(loaded && *loaded) << key;
        // The first dereference opens the result, the second the optional image inside it.
        EXPECT_EQ(**loaded, (DrawingImage{"image/webp", {9, 9}})) << key;
    }
    // Loading reports a key that could never be saved, such as "p.c" or the empty one, as no image
    // and not as an error.
    for (const char* key : {"nope", "p.c", "pic' OR '1'='1", ""}) {
        auto loaded = store().load_drawing_image(key);
        ASSERT_TRUE(loaded) << key;
        EXPECT_EQ(*loaded, std::nullopt) << key;
    }
}

TEST_F(AssetsStoreTest, PruneKeepsNamedAndRecentImages) {
    for (const char* key : {"named", "loose", "elsewhere"})
        ASSERT_EQ(save(key, "image/png", 1), "ok");
    // "named" sits at style.annotation.assetKey, the place that counts as a reference. "elsewhere"
    // is only the drawing's text, so it does not protect the image of that name.
    put_drawing("d1", R"({"style":{"annotation":{"assetKey":"named"},"text":"elsewhere"}})");
    age_images();
    // Saved after the ageing, so it is younger than the 60000 ms limit used next.
    ASSERT_EQ(save("fresh", "image/png", 1), "ok");

    // Old and unreferenced go; a key elsewhere in a valid text is no reference; fresh ones stay.
    EXPECT_EQ(store().prune_unreferenced_drawing_images(60000), 2u);
    EXPECT_EQ(image_keys(), "fresh;named;");
    // Age 0 (and a negative age, which counts as 0) also takes the fresh one.
    EXPECT_EQ(store().prune_unreferenced_drawing_images(-5), 1u);
    EXPECT_EQ(image_keys(), "named;");
    // The smallest 64-bit value would overflow if it were negated or subtracted from the current
    // time, so it has to be treated as 0 before any arithmetic. The one image left is referenced,
    // hence the count of 0.
    EXPECT_EQ(store().prune_unreferenced_drawing_images(std::numeric_limits<std::int64_t>::min()), 0u);
    EXPECT_EQ(image_keys(), "named;");
}

TEST_F(AssetsStoreTest, PruneCopesWithACorruptDrawingText) {
    for (const char* key : {"old-unused", "kept-by-damaged", "named"})
        ASSERT_EQ(save(key, "image/png", 1), "ok");
    age_images();
    // Two closing braces are missing, so this text cannot be parsed as JSON. Its image must
    // survive all the same: when a drawing is unreadable, the prune keeps the image it mentions.
    put_drawing("damaged", R"({"style":{"annotation":{"assetKey":"kept-by-damaged"})");
    put_drawing("good", R"({"style":{"annotation":{"assetKey":"named"}}})");

    // Age 0 spares nothing for being recent, so only the drawings' references decide, and
    // old-unused is the single image without one.
    auto pruned = store().prune_unreferenced_drawing_images(0);
    ASSERT_TRUE(pruned) << pruned.error().message();
    EXPECT_EQ(*pruned, 1u);
    EXPECT_EQ(image_keys(), "kept-by-damaged;named;");

    // The opening's clean-up follows the same rule.
    ASSERT_EQ(save("old-unused", "image/png", 1), "ok");
    // The image was saved a moment ago and not aged, yet it is gone after reopening, so the
    // clean-up on opening does not spare recent images.
    reopen();
    EXPECT_EQ(image_keys(), "kept-by-damaged;named;");
}

TEST_F(AssetsStoreTest, TemplatesKeyedByTrimmedKindAndExactName) {
    // Kinds are trimmed but names are not, so "mine" and "mine " are two templates, and an empty
    // name is allowed. A payload may be any JSON value, here also 42 and null. Four writes
    // therefore leave three rows.
    ASSERT_TRUE(store().upsert_drawing_template(" TrendLine ", "mine", R"({"color":"#fff"})"));
    ASSERT_TRUE(store().upsert_drawing_template("TrendLine", "mine ", "42"));
    ASSERT_TRUE(store().upsert_drawing_template("Fib", "", "null"));
    ASSERT_TRUE(store().upsert_drawing_template("TrendLine", "mine", R"({"color":"#000"})")); // replaces

    auto loaded = store().load_drawing_templates();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 3u);
    EXPECT_EQ((*loaded)[0].kind, "Fib");
    EXPECT_EQ((*loaded)[1].name, "mine");
    EXPECT_EQ((*loaded)[1].payload_json, R"({"color":"#000"})");
    EXPECT_EQ((*loaded)[2].name, "mine ");
    EXPECT_EQ((*loaded)[2].payload_json, "42");
    // Shows that the store stamps the time itself in milliseconds; a clock in seconds would give a
    // number about a thousand times smaller and fail.
    EXPECT_GT((*loaded)[2].updated_at_ms, 1600000000000);

    // Deleting trims the kind in the same way as saving. The second call matches no template and
    // still succeeds, its quotes being treated as part of a name.
    ASSERT_TRUE(store().delete_drawing_template("  TrendLine\t", "mine"));
    ASSERT_TRUE(store().delete_drawing_template("TrendLine", "'; DROP TABLE drawing_templates;--"));
    EXPECT_EQ(raw().rows("SELECT kind || '/' || name FROM drawing_templates ORDER BY kind, name"),
              (std::vector<std::string>{"Fib/", "TrendLine/mine "}));
}

TEST_F(AssetsStoreTest, TemplateInputErrorsWriteNothing) {
    auto blank = store().upsert_drawing_template("  ", "x", "{}");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "invalid storage input: drawing template kind must not be empty");
    auto not_json = store().upsert_drawing_template("TrendLine", "x", "{oops");
    ASSERT_FALSE(not_json);
    // Only the kind of error is compared, along with the row count below, so the parser's wording
    // can change without breaking this test.
    EXPECT_EQ(not_json.error().kind(), StorageError::Kind::Serialization);
    EXPECT_EQ(raw().one("SELECT COUNT(*) FROM drawing_templates"), "0");
}

// A record can be read from an object or from an array that gives the four fields in declared
// order. The payload is itself a string, so its inner quotes are escaped and it is not nested as
// an object.
TEST(DrawingTemplateRecordJson, ReadsObjectsAndArrays) {
    const DrawingTemplateRecord want{"Fib", "golden", "{\"a\":1}", 1700000000000};
    EXPECT_EQ(json::to_text(want),
              R"({"kind":"Fib","name":"golden","payloadJson":"{\"a\":1}","updatedAtMs":1700000000000})");
    // An unknown field, here "more", is ignored and does not fail the read.
    auto extra = json::from_text<DrawingTemplateRecord>(
        R"({"kind":"Fib","name":"golden","payloadJson":"{\"a\":1}","updatedAtMs":1700000000000,"more":[1]})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, want);
    auto array = json::from_text<DrawingTemplateRecord>(R"(["Fib","golden","{\"a\":1}",1700000000000])");
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, want);
    // A missing field is an error that names the field, while an array that is too short names the
    // number of elements expected.
    auto missing = json::from_text<DrawingTemplateRecord>(R"({"kind":"Fib","name":"g","payloadJson":"1"})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("missing field `updatedAtMs`"), std::string::npos);
    auto short_array = json::from_text<DrawingTemplateRecord>(R"(["Fib","g","1"])");
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().to_string().find("struct DrawingTemplateRecord with 4 elements"),
              std::string::npos);
}

} // namespace
} // namespace kx_storage::testing
