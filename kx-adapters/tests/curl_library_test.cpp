#include "net/curl_library.hpp"

#include "kx_adapters/http.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace http = kx_adapters::http;
using http::detail::curl_library;
using http::detail::kCurlSoname;
using http::detail::open_curl_library;

namespace {

TEST(CurlLibrary, AFileThatCannotBeOpenedOrIsNotLibcurlIsAnError) {
    const struct {
        const char* file;
        const char* says;
    } cases[] = {
        {"libnuvor-no-such-library.so.9", "libcurl cannot be opened: "},
        // A library every machine has, without a single curl function.
        {"libc.so.6", "libcurl cannot be used: libc.so.6 has no curl_global_init"},
    };
    for (const auto& c : cases) {
        auto lib = open_curl_library(c.file);
        ASSERT_FALSE(lib) << c.file;
        EXPECT_EQ(lib.error().rfind(c.says, 0), 0u) << lib.error();
        EXPECT_NE(lib.error().find(c.file), std::string::npos) << lib.error();
    }
}

TEST(CurlLibrary, TheProgramsLibraryOpensOnceWithEveryFunction) {
    const auto& lib = curl_library();
    ASSERT_TRUE(lib) << lib.error();
    EXPECT_EQ(&curl_library(), &lib);
    EXPECT_STREQ(lib->easy_strerror(CURLE_OK), "No error");
    CURLU* u = lib->url();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(lib->url_set(u, CURLUPART_URL, "http://127.0.0.1:8/x", 0), CURLUE_OK);
    lib->url_cleanup(u);
}

bool curl_open() {
    return dlopen(kCurlSoname, RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

// Each in a process of its own, where nothing has opened the library yet: a client without a
// proxy leaves it closed (the program builds several while it starts), a client with one opens
// it to read the proxy's URL.
TEST(CurlLibraryDeathTest, IsOpenedByTheFirstRequestOrProxyNotWithTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (curl_open())
                std::_Exit(2);
            if (!http::Client::build(http::ClientConfig{}) || curl_open())
                std::_Exit(3);
            http::ClientConfig proxied;
            proxied.proxy = "http://127.0.0.1:9";
            auto client = http::Client::build(proxied);
            std::_Exit(client && !(*client)->proxy_error() && curl_open() ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
