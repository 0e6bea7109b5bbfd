#pragma once

// Where a test finds the source tree's fixtures and its own scratch folder, worked out at run
// time from the test program's location rather than compiled in: a compile line that names an
// absolute folder differs in every clone, so the compiler cache could not share the test
// objects between two checkouts. Header-only; every test target includes it through its
// precompiled header.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace nuvor_testing {

// The folder holding the running program.
inline const std::string& exe_dir() {
    static const std::string dir = [] {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) {
            std::fprintf(stderr, "cannot find the test program's folder: %s\n", ec.message().c_str());
            std::abort();
        }
        return exe.parent_path().string();
    }();
    return dir;
}

// The source tree: $NUVOR_SOURCE_DIR when set, else the nearest folder above the program that
// holds CMakePresets.json and testdata/ (build folders live inside the tree).
inline const std::string& source_root() {
    static const std::string root = [] {
        if (const char* env = std::getenv("NUVOR_SOURCE_DIR"); env != nullptr && *env != '\0') {
            return std::string(env);
        }
        std::error_code ec;
        for (std::filesystem::path dir = exe_dir(); !dir.empty(); dir = dir.parent_path()) {
            if (std::filesystem::exists(dir / "CMakePresets.json", ec) &&
                std::filesystem::is_directory(dir / "testdata", ec)) {
                return dir.string();
            }
            if (dir == dir.parent_path()) {
                break;
            }
        }
        std::fprintf(stderr, "cannot find the source tree above %s; set NUVOR_SOURCE_DIR\n",
                     exe_dir().c_str());
        std::abort();
    }();
    return root;
}

// A path that lives as long as the program, so that callers may keep the pointer as they
// would a string literal.
inline const char* lasting(std::string path) {
    static std::mutex mutex;
    static std::set<std::string> paths;
    const std::lock_guard lock(mutex);
    return paths.insert(std::move(path)).first->c_str();
}

// `relative` inside the source tree, and inside the test program's own folder.
inline const char* source_path(const char* relative) {
    return lasting(source_root() + "/" + relative);
}
inline const char* build_path(const char* relative) {
    return lasting(exe_dir() + "/" + relative);
}

} // namespace nuvor_testing

// The shared fixtures (testdata/) and this test program's scratch folder.
#define NUVOR_TESTDATA_DIR (::nuvor_testing::source_path("testdata"))
#define NUVOR_TEST_SCRATCH_DIR (::nuvor_testing::build_path("scratch"))
