// The push URL rule and the channel settings document, read the way every delivery reads them.

#include <string>

#include <gtest/gtest.h>

#include "nuvor_desktop/push_channels/channel_config.hpp"

namespace nuvor_desktop::push_channels {
namespace {

// Puts both results into one string. An accepted URL gets "ok " in front, which keeps it apart
// from an error text and shows exactly what the rule returns, not only that it accepted the input.
std::string url_outcome(std::string_view text) {
    auto r = validate_push_url(text);
    return r ? "ok " + *r : r.error();
}

TEST(PushUrl, AcceptsTrimmedHttpAndHttpsUrlsAsTyped) {
    struct Case {
        const char* input;
        const char* outcome;
    };
    const Case cases[] = {
        {"  https://oapi.dingtalk.com/robot/send?access_token=AbC \r\n",
         "ok https://oapi.dingtalk.com/robot/send?access_token=AbC"},
        {"\thttp://127.0.0.1:8080/hook\n", "ok http://127.0.0.1:8080/hook"},
        // The parser lower-cases the scheme; the request keeps the text as typed.
        {"HTTPS://Push.Example.COM/Hook?Key=AbC%20", "ok HTTPS://Push.Example.COM/Hook?Key=AbC%20"},
        {"https://api.day.app/KeY/", "ok https://api.day.app/KeY/"},
        {"https://user:pw@hooks.example.com:8443", "ok https://user:pw@hooks.example.com:8443"},
        {"", "Invalid push URL: relative URL without a base"},
        {" \n ", "Invalid push URL: relative URL without a base"},
        {"/robot/send", "Invalid push URL: relative URL without a base"},
        {"http://", "Invalid push URL: empty host"},
        {"https://:443/x", "Invalid push URL: empty host"},
        {"https://exa mple.com/", "Invalid push URL: invalid domain character"},
        {"https://example.com:65536/", "Invalid push URL: invalid port number"},
        {"http://1.2.3.256/", "Invalid push URL: invalid IPv4 address"},
        {"http://[::1/", "Invalid push URL: invalid IPv6 address"},
        {"https://xn--a.com/", "Invalid push URL: invalid international domain name"},
        {"ftp://files.example.com/x", "Push URL must use https:// or http://"},
        {"ws://example.com/socket", "Push URL must use https:// or http://"},
        {"wss://example.com/socket", "Push URL must use https:// or http://"},
        {"mailto:desk@example.com", "Push URL must use https:// or http://"},
        {"file:///tmp/hook", "Push URL must use https:// or http://"},
        {"FILE://host/share", "Push URL must use https:// or http://"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_outcome(c.input), c.outcome) << c.input;
    }
}

// Says only whether the document was read; the values are checked in the last test of this file.
std::string config_outcome(std::string_view text) {
    auto r = parse_channel_config(text);
    return r ? "ok" : r.error();
}

TEST(ChannelConfigDocument, FaultsCarryTheReadersMessageAndPlace) {
    struct Case {
        const char* input;
        const char* outcome;
    };
    const Case cases[] = {
        {"", "Invalid channel config: EOF while parsing a value at line 1 column 0"},
        {"   ", "Invalid channel config: EOF while parsing a value at line 1 column 3"},
        {"{}", "ok"},
        {" {} \n\t", "ok"},
        {"{} x", "Invalid channel config: trailing characters at line 1 column 4"},
        {"{}{}", "Invalid channel config: trailing characters at line 1 column 3"},
        {R"({"url":"a","url":"b"})", "Invalid channel config: duplicate field `url` at line 1 column 16"},
        {R"({"botToken":"a",
"chatId":"1","botToken":"b"})",
         "Invalid channel config: duplicate field `botToken` at line 2 column 23"},
        {R"("https://x.test")", "Invalid channel config: invalid type: string \"https://x.test\", expected "
                                "struct ChannelConfig at line 1 "
                                "column 16"},
        {"42", "Invalid channel config: invalid type: integer `42`, expected struct ChannelConfig at line 1 "
               "column 2"},
        {"null",
         "Invalid channel config: invalid type: null, expected struct ChannelConfig at line 1 column 4"},
        {R"({"url":5})",
         "Invalid channel config: invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"url":"a")", "Invalid channel config: EOF while parsing an object at line 1 column 10"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config_outcome(c.input), c.outcome) << c.input;
    }
}

TEST(ChannelConfigDocument, NullAndUnknownMembersReadAsNotSet) {
    // The url inside "other" must not be taken for the channel's own, and unknown members may hold
    // any JSON value. The blanks around 42 stay, as trimming is left to the delivery.
    auto read = parse_channel_config(
        R"({"url":null,"chatId":" 42 ","other":{"url":"nested"},"secret":"","botToken":"123:AbC","extra":[1,2]})");
    ASSERT_TRUE(read) << read.error();
    // A null member reads as not set, but an empty string stays a set, empty value. The expected
    // values stand in the struct's member order, not in the order of the document.
    EXPECT_EQ(*read, (ChannelConfig{std::nullopt, " 42 ", "", "123:AbC"}));
    // The empty object equals a default ChannelConfig: no member is required at this stage, and
    // each kind reports what it lacks when it delivers.
    EXPECT_EQ(*parse_channel_config("{}"), ChannelConfig{});
}

} // namespace
} // namespace nuvor_desktop::push_channels
