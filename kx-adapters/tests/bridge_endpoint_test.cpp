// The loopback rule of the local bridge and the URLs its requests go to.

#include "kx_adapters/bridge/endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bridge = kx_adapters::bridge;

namespace {

std::string loopback_message(std::string_view host) {
    return "Localhost Bridge only permits loopback hosts (127.0.0.1 / localhost / ::1), rejected '" +
           std::string(host) + "'";
}

TEST(BridgeEndpoint, AcceptsLoopbackAddressesAsTypedAndRefusesTheRest) {
    struct Case {
        std::string input;
        std::optional<std::string> endpoint; // what is stored when accepted
        std::string error;                   // the message when refused
    };
    const Case cases[] = {
        {"  http://localhost:8787///  ", "http://localhost:8787", ""},
        {"HTTP://LOCALHOST:9000/api/", "HTTP://LOCALHOST:9000/api", ""},
        {"http://127.0.0.1:8787", "http://127.0.0.1:8787", ""},
        {"http://127.0.0.2:8787", "http://127.0.0.2:8787", ""},
        {"https://127.255.1.1", "https://127.255.1.1", ""},
        {"http://[::1]:8787", "http://[::1]:8787", ""},
        {"http://LocalHost", "http://LocalHost", ""},
        // The parser reads the backslash as a path separator: the host is the loopback address.
        {"http://127.0.0.1\\@evil.example", "http://127.0.0.1\\@evil.example", ""},
        {"http://0.0.0.0:8787", std::nullopt, loopback_message("0.0.0.0")},
        {"http://[::ffff:127.0.0.1]:8787", std::nullopt, loopback_message("[::ffff:7f00:1]")},
        {"http://127.evil.example", std::nullopt, loopback_message("127.evil.example")},
        {"http://localhost.evil.example", std::nullopt, loopback_message("localhost.evil.example")},
        {"http://192.168.1.2:8787", std::nullopt, loopback_message("192.168.1.2")},
        {"http://128.0.0.1", std::nullopt, loopback_message("128.0.0.1")},
        {"ftp://localhost", std::nullopt, "bridge URL must use http or https, got 'ftp'"},
        {"localhost:8787", std::nullopt, "bridge URL must use http or https, got 'localhost'"},
        {"http://user@localhost:8787", std::nullopt, "bridge URL must not embed credentials"},
        {"http://user:pw@localhost:8787", std::nullopt, "bridge URL must not embed credentials"},
        {"http://:pw@localhost:8787", std::nullopt, "bridge URL must not embed credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto got = bridge::validate_loopback_endpoint(c.input);
        if (c.endpoint) {
            // An ASSERT returns from the test function, so the first row that fails here also
            // skips the rows after it. It has to come before the dereference below.
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.endpoint);
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error().kind(), kx_datahub::DataHubError::Kind::InvalidConfig);
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
}

TEST(BridgeEndpoint, AnAddressThatDoesNotParseQuotesTheCleanedText) {
    // Port 99999 is above 65535, so parsing itself fails and the loopback rule is not reached. The
    // quoted text has lost its spaces and last slash, which shows that cleaning comes before
    // parsing.
    const auto got = bridge::validate_loopback_endpoint(" http://localhost:99999/ ");
    ASSERT_FALSE(got);
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // after the colon is left open.
    EXPECT_EQ(got.error().text().rfind("invalid bridge URL 'http://localhost:99999': ", 0), 0u)
        << got.error().text();
}

TEST(BridgeEndpoint, RequestsGoToTheParsedUrlThatWasChecked) {
    struct Case {
        std::string endpoint;
        std::string path;
        std::string href;
    };
    // The base's query and fragment are dropped before the path is joined: "/x?q=1#f" with
    // "/actions" gives "/x/actions". A base ending in a slash does not give two, and an empty path
    // still yields "/". In the backslash row "@evil.example" ends up in the path, so the request
    // stays on 127.0.0.1.
    const Case cases[] = {
        {"http://127.0.0.1:8787", "/bars", "http://127.0.0.1:8787/bars"},
        {"http://127.0.0.1:8787/", "/bars", "http://127.0.0.1:8787/bars"},
        {"HTTP://LOCALHOST:9000/api/", "/symbols", "http://localhost:9000/api/symbols"},
        {"http://[::1]:8787/a/b", "/studies", "http://[::1]:8787/a/b/studies"},
        {"http://127.0.0.1\\@evil.example", "/bars", "http://127.0.0.1/@evil.example/bars"},
        {"http://localhost:8787/x?q=1#f", "/actions", "http://localhost:8787/x/actions"},
        {"http://localhost:8787", "", "http://localhost:8787/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        const auto got = bridge::loopback_request_url(c.endpoint, c.path);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->href(), c.href);
    }
    // Building a request URL applies the host rule again, so an endpoint that did not go through
    // validate_loopback_endpoint is refused here too.
    EXPECT_FALSE(bridge::loopback_request_url("http://evil.example", "/bars"));
}

} // namespace
