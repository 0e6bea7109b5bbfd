#pragma once

// Golden files that the core's tests write and the interface's tests read: the test compares
// what the core produced with the file under testdata/, and NUVOR_WRITE_GOLDEN=1 rewrites the
// file first (then check the difference in and say which test wrote it).

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace goldentest {

inline void expect_golden(const std::string& relative, const std::string& produced) {
    const std::string path = std::string(NUVOR_TESTDATA_DIR) + "/" + relative;
    if (const char* write = std::getenv("NUVOR_WRITE_GOLDEN"); write && std::string_view(write) == "1")
        std::ofstream(path, std::ios::binary) << produced;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path << " is missing; NUVOR_WRITE_GOLDEN=1 writes it";
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(produced, stored) << path << " differs from what the core produces";
}

} // namespace goldentest
