/*
 * Holds the URL parser to two kinds of evidence: a JSON corpus of recorded results and a few
 * literal addresses. The corpus test parses each input, against its base where one is given,
 * compares success first and then the components one by one. The second test pins accessors and
 * error text that the corpus does not compare.
 */
#include "kx_adapters/url.hpp"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <gtest/gtest.h>

namespace url = kx_adapters::url;
namespace json = boost::json;

namespace {

std::string port_text(const url::Url& u) {
    return u.port ? std::to_string(*u.port) : std::string();
}

std::string str(const json::object& o, const char* key) {
    return std::string(o.at(key).as_string());
}

} // namespace

// The fixture holds what Node's URL makes of each input (tests/url_expected.mjs writes it).
TEST(UrlParser, AgreesWithNodeOnTheCorpus) {
    std::ifstream file(std::string(::nuvor_testing::source_path("kx-adapters/tests/data")) +
                       "/url_expected.json");
    ASSERT_TRUE(file) << "missing fixture";
    std::stringstream ss;
    ss << file.rdbuf();
    auto cases = json::parse(ss.str()).as_array();
    // A floor on the count, since an empty or cut-down fixture would let the loop below pass
    // without checking much.
    ASSERT_GE(cases.size(), 200u);
    int failures = 0;
    for (const auto& v : cases) {
        const auto& c = v.as_object();
        const std::string input = str(c, "input");
        std::optional<url::Url> base;
        if (c.contains("base")) {
            auto b = url::parse(str(c, "base"));
            ASSERT_TRUE(b) << str(c, "base");
            base = *b;
        }
        auto got = url::parse(input, base ? &*base : nullptr);
        const bool ok = c.at("ok").as_bool();
        // A disagreement about validity is recorded and skipped, so the remaining inputs still
        // run; the component checks need a value in `got`.
        if (ok != got.has_value()) {
            ADD_FAILURE() << "input [" << input << "] node ok=" << ok
                          << " ours=" << (got ? got->href() : "error: " + got.error());
            ++failures;
            continue;
        }
        if (!ok)
            continue;
        const std::string expect_protocol = str(c, "protocol");
        EXPECT_EQ(got->href(), str(c, "href")) << input;
        // The parser keeps the scheme without its colon, while the fixture stores it with one.
        EXPECT_EQ(got->scheme + ":", expect_protocol) << input;
        EXPECT_EQ(got->username, str(c, "username")) << input;
        EXPECT_EQ(got->password, str(c, "password")) << input;
        // An absent host counts as an empty hostname, just as `port_text` does for an absent port.
        EXPECT_EQ(got->host ? *got->host : std::string(), str(c, "hostname")) << input;
        EXPECT_EQ(port_text(*got), str(c, "port")) << input;
        EXPECT_EQ(got->pathname(), str(c, "pathname")) << input;
        EXPECT_EQ(got->search(), str(c, "search")) << input;
        EXPECT_EQ(got->hash(), str(c, "hash")) << input;
    }
    EXPECT_EQ(failures, 0);
}

TEST(UrlParser, ExposesComponentsCallersNeed) {
    auto u = url::parse("wss://User:P%40ss@[::1]/v2/iex?token=1");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->hostname(), "::1");
    EXPECT_EQ(*u->host, "[::1]");
    EXPECT_EQ(u->port_or_default(), 443);
    EXPECT_TRUE(u->has_credentials());
    EXPECT_EQ(url::percent_decode(u->password), "P@ss");
    EXPECT_EQ(url::parse("ws://h")->port_or_default(), 80);
    EXPECT_EQ(url::parse("foo://h")->port_or_default(), std::nullopt);
    EXPECT_EQ(url::parse("http://h:99999").error(), "invalid port number");
    // Without slashes, "h:1" is a scheme followed by a path, not a host and port.
    EXPECT_EQ(url::parse("h:1").value().scheme, "h");
    EXPECT_FALSE(url::parse("file:///etc/passwd"));
}
