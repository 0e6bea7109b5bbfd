/*
 * Checks Unicode upper- and lower-casing on UTF-8 strings. Results may differ in length from the
 * input, and text without case, such as Chinese characters, must pass through unchanged.
 */
#include "kx_model/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(UnicodeUpper, TakesTheFullMapping) {
    // The literal with the sharp s is split because a hex escape takes every hex digit that
    // follows, and the next letter, `e`, is one.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"telegram", "TELEGRAM"},
        {"WeCom-2", "WECOM-2"},
        {"", ""},
        {"stra\xc3\x9f"
         "e",
         "STRASSE"},                                              // one letter becomes two
        {"\xef\xac\x81", "FI"},                                   // the "fi" ligature
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},               // é
        {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"}, // no case
    };
    for (const auto& c : cases)
        EXPECT_EQ(kx_model::unicode_upper(c.in), c.out) << c.in;
}

// Capital sigma has two lower-case forms; one that starts a word must give the ordinary form, not
// the word-final one.
TEST(UnicodeLower, TakesTheFullMapping) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"BTCUSDT", "btcusdt"},
        {"", ""},
        {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"}, // É
        {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},   // ΣΑ: the root locale keeps a medial sigma
    };
    for (const auto& c : cases)
        EXPECT_EQ(kx_model::unicode_lower(c.in), c.out) << c.in;
}

} // namespace
