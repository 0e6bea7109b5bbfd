#include "kx_model/base64.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesWithPadding) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"user:pass", "dXNlcjpwYXNz"},
                 {std::string("\xfb\xff\xfe", 3), "+//+"}};
    for (const auto& c : cases)
        EXPECT_EQ(kx_model::base64_encode(c.in), c.out) << c.in;
}

TEST(Base64, DecodesLeniently) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"Zm9vYmFy", "foobar"},
        {"Zm9v\r\nYmE=", "fooba"},
        {"Z=m9 v\tYg", "foob"}, // padding and blanks anywhere
        {"Zm9vYg", "foob"},     // padding optional
        {"-__-", std::string("\xfb\xff\xfe", 3)},
        {"+/_-", std::string("\xfb\xff\xfe", 3)}, // both alphabets mixed
        {"Zm9vY", "foo"},                         // a lone trailing character adds nothing
        {"", ""},
        {"Zm9v!", std::nullopt},
        {"Zm9v\x01", std::nullopt},
        {"Zm9v\xc3\xa9", std::nullopt},
        {"Zm.9", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kx_model::base64_decode(c.in), c.out) << c.in;
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(kx_model::base64_decode(kx_model::base64_encode(all)), all);
}

} // namespace
