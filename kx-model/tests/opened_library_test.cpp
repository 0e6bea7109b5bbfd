#include "kx_model/opened_library.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kx_model {
namespace {

using Strlen = decltype(&std::strlen);
using Strcmp = decltype(&std::strcmp);

TEST(OpenedLibrary, TakesEveryFunctionOfALibraryThatHasThem) {
    Strlen length = nullptr;
    Strcmp compare = nullptr;
    auto handle = open_library("the C library", "libc.so.6", [&](LibraryFunctions& need) {
        need("strlen", length);
        need("strcmp", compare);
    });
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_NE(length, nullptr);
    ASSERT_NE(compare, nullptr);
    EXPECT_EQ(length("nuvor"), 5u);
    EXPECT_EQ(compare("a", "a"), 0);
    close_library(*handle);
}

TEST(OpenedLibrary, ALibraryThatCannotBeOpenedOrLacksAFunctionIsAnErrorNamingIt) {
    const struct {
        const char* file;
        const char* says;
    } cases[] = {
        {"libnuvor-no-such-library.so.9", "the test library cannot be opened: "},
        {"libc.so.6", "the test library cannot be used: libc.so.6 has no nuvor_no_such_function"},
    };
    for (const auto& c : cases) {
        Strlen before = nullptr;
        Strlen missing = nullptr;
        Strcmp after = nullptr;
        auto handle = open_library("the test library", c.file, [&](LibraryFunctions& need) {
            need("strlen", before);
            need("nuvor_no_such_function", missing);
            need("strcmp", after);
        });
        ASSERT_FALSE(handle) << c.file;
        EXPECT_EQ(handle.error().rfind(c.says, 0), 0u) << handle.error();
        EXPECT_NE(handle.error().find(c.file), std::string::npos) << handle.error();
        EXPECT_EQ(missing, nullptr);
        // Nothing is taken once a function is missing.
        EXPECT_EQ(after, nullptr) << c.file;
    }
}

} // namespace
} // namespace kx_model
