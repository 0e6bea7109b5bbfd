#pragma once

// A fresh folder under the test scratch directory, removed with everything in it at the end.

#include <atomic>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace kx_storage::testing {

class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        const auto base = std::filesystem::path(NUVOR_TEST_SCRATCH_DIR) / "kx_storage";
        std::filesystem::create_directories(base);
        path_ = base / ("t" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace kx_storage::testing
