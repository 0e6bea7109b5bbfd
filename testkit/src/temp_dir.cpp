/*
 * Gives a test a new folder of its own under the system's temporary directory and deletes it with
 * its contents at the end.
 */
#include "testkit/temp_dir.hpp"

#include <atomic>
#include <random>
#include <string>
#include <system_error>

#include <unistd.h>

namespace testkit {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto name = "nuvor-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                    std::to_string(rd() % 100000);
        std::error_code ec;
        // False without an error means that the name is taken, so the loop tries the next counter
        // value; a real error throws.
        if (std::filesystem::create_directory(base / name, ec)) {
            path_ = base / name;
            return;
        }
        if (ec)
            throw std::filesystem::filesystem_error("cannot create a temporary folder", base / name, ec);
    }
}

TempDir::~TempDir() {
    // With an error code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace testkit
