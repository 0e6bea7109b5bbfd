#include "kx_adapters/proxy.hpp"

#include <gtest/gtest.h>

namespace proxy_test {

namespace proxy = kx_adapters::proxy;

namespace {

const std::string kParse = "Enter a valid HTTP proxy URL such as http://127.0.0.1:7890";
const std::string kScheme = "Use an http:// or https:// proxy URL (e.g. http://127.0.0.1:7890, the HTTP port "
                            "of common local proxy tools).";
const std::string kHost =
    "Proxy URL must include a host without query or fragment (e.g. http://127.0.0.1:7890).";

struct ClearProxy {
    ~ClearProxy() { (void)proxy::set_network_proxy(std::nullopt); }
};

} // namespace

TEST(ProxySetting, NormalisesAcceptedUrls) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://127.0.0.1:7890", "http://127.0.0.1:7890"},
        {"  HTTP://Proxy.Example.COM:3128/  ", "http://proxy.example.com:3128"},
        {"http://proxy.example.com:80", "http://proxy.example.com"},
        {"https://proxy.example.com:443/", "https://proxy.example.com"},
        {"http://proxy.example:3128///", "http://proxy.example:3128"},
        {"http://proxy.example:3128/corp/path//", "http://proxy.example:3128/corp/path"},
        {"http://user:pa ss@127.0.0.1:7890", "http://user:pa%20ss@127.0.0.1:7890"},
        {"http://:secret@proxy.example", "http://:secret@proxy.example"},
        {"\xE3\x80\x80http://[::1]:7890\xC2\xA0", "http://[::1]:7890"}, // ideographic and no-break spaces
    };
    for (const auto& c : cases) {
        auto r = proxy::validate_and_normalize_proxy(std::string(c.in));
        ASSERT_TRUE(r) << c.in << ": " << r.error();
        EXPECT_EQ(r->value_or("<none>"), c.out) << c.in;
    }
    EXPECT_EQ(proxy::validate_and_normalize_proxy(std::nullopt).value(), std::nullopt);
    EXPECT_EQ(proxy::validate_and_normalize_proxy(std::string(" \t\n")).value(), std::nullopt);
}

TEST(ProxySetting, RejectsWithTheMessageOfTheFirstFailingCheck) {
    struct Case {
        const char* in;
        const std::string* msg;
    } cases[] = {
        {"127.0.0.1:7890", &kParse},
        {"http://127.0.0.1:65536", &kParse},
        {"http://", &kParse},
        {"proxy.example.com:3128", &kScheme},
        {"localhost:7890", &kScheme},
        {"socks5://127.0.0.1:1080", &kScheme},
        {"socks5://127.0.0.1:1080/?q", &kScheme},
        {"http://proxy.example:3128?a=b", &kHost},
        {"http://proxy.example:3128/?", &kHost},
        {"http://proxy.example:3128#", &kHost},
        {"http://proxy.example:3128#frag", &kHost},
    };
    for (const auto& c : cases) {
        auto r = proxy::validate_and_normalize_proxy(std::string(c.in));
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error(), *c.msg) << c.in;
    }
}

TEST(ProxySetting, SetCountsEverySuccessAndNoFailure) {
    ClearProxy guard;
    const auto g0 = proxy::PROXY_GENERATION.load();
    EXPECT_GE(g0, 1u);
    EXPECT_EQ(proxy::set_network_proxy(std::string("HTTP://127.0.0.1:7890/")).value(),
              "http://127.0.0.1:7890");
    EXPECT_EQ(proxy::get_network_proxy(), "http://127.0.0.1:7890");
    EXPECT_EQ(proxy::set_network_proxy(std::string("http://127.0.0.1:7890")).value(),
              "http://127.0.0.1:7890");
    EXPECT_EQ(proxy::PROXY_GENERATION.load(), g0 + 2);
    EXPECT_FALSE(proxy::set_network_proxy(std::string("ftp://x")));
    EXPECT_EQ(proxy::get_network_proxy(), "http://127.0.0.1:7890");
    EXPECT_EQ(proxy::PROXY_GENERATION.load(), g0 + 2);
    EXPECT_EQ(proxy::set_network_proxy(std::string("   ")).value(), std::nullopt);
    EXPECT_EQ(proxy::get_network_proxy(), std::nullopt);
    EXPECT_EQ(proxy::PROXY_GENERATION.load(), g0 + 3);
}

TEST(ProxySetting, MasksThePasswordForDisplay) {
    EXPECT_EQ(proxy::mask_password("http://user:s3cret@127.0.0.1:7890"), "http://user:***@127.0.0.1:7890");
    EXPECT_EQ(proxy::mask_password("http://user@127.0.0.1:7890"), "http://user@127.0.0.1:7890");
}

TEST(ProxySetting, LoopbackHosts) {
    for (const char* yes : {"localhost", "LocalHost", "127.0.0.1", "::1", "[::1]", "]][::1[", "[LOCALHOST]"})
        EXPECT_TRUE(proxy::is_loopback_host(yes)) << yes;
    for (const char* no : {"", "127.0.0.2", "127.1", "localhost.", " localhost", "localhost ",
                           "0:0:0:0:0:0:0:1", "::0001", "[0:0:0:0:0:0:0:1]", "example.com"})
        EXPECT_FALSE(proxy::is_loopback_host(no)) << no;
}

} // namespace proxy_test
