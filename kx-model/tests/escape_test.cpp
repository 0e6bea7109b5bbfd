#include "kx_model/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kx_model/json.hpp"
#include "kx_model/model_error.hpp"

namespace kx_model {
namespace {

// The same text in both styles: JSON escapes what JSON requires, the debugging form also makes
// invisible characters visible; both show bytes that are not UTF-8 as U+FFFD.
TEST(QuotedText, JsonAndDebugStyles) {
    struct Case {
        std::string_view text;
        std::string_view json;
        std::string_view debug;
        bool well_formed;
    };
    const Case cases[] = {
        {"plain", R"("plain")", R"("plain")", true},
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", true},
        {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", true},
        {"\b\f", R"("\b\f")", R"("\u{8}\u{c}")", true},
        {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\0\u{1}\u{1f}")", true},
        {"\x7f", "\"\x7f\"", R"("\u{7f}")", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", true},
        // C1 control, soft hyphen, zero-width space, BOM: shown escaped only in the debugging form.
        {"\xc2\x85\xc2\xad\xe2\x80\x8b\xef\xbb\xbf", "\"\xc2\x85\xc2\xad\xe2\x80\x8b\xef\xbb\xbf\"",
         R"("\u{85}\u{ad}\u{200b}\u{feff}")", true},
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\"",
         "\"a\xef\xbf\xbd"
         "b\"",
         false},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"",
         "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", false},
    };
    for (const Case& c : cases) {
        std::string json;
        std::string debug;
        EXPECT_EQ(append_quoted(json, c.text, QuoteStyle::Json), c.well_formed) << c.json;
        EXPECT_EQ(append_quoted(debug, c.text, QuoteStyle::Debug), c.well_formed) << c.debug;
        EXPECT_EQ(json, c.json);
        EXPECT_EQ(debug, c.debug);
        // Every JSON form reads back; a well-formed text to itself.
        const auto back = kx_model::json::from_text<std::string>(json);
        ASSERT_TRUE(back) << back.error().to_string();
        if (c.well_formed) {
            EXPECT_EQ(*back, c.text);
        }
        // The debugging forms of the model and of the reader's messages are this one.
        EXPECT_EQ(debug_quote(c.text), c.debug);
        EXPECT_EQ(kx_model::json::unexpected_string(c.text), "string " + std::string(c.debug));
    }
}

} // namespace
} // namespace kx_model
