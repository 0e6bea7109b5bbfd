// Saving a 64 MiB export sent as Base64 (the chart snapshot's way), beside the floor: the same
// Base64 decoded and written with plain write(2) calls into the same folder. The difference is
// what a save adds: the data-URL cut, the name rules, the folder lookup, the exclusive create,
// the canonical path and the registration.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "kx_model/base64.hpp"
#include "nuvor_desktop/downloads/saved_files.hpp"
// The platform without a toolkit that the desktop's tests use: its Downloads folder is ours.
#include "../nuvor-desktop/tests/recording_platform.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = nuvor_desktop::downloads;

const std::string& payload() {
    static const std::string* text = [] {
        std::string bytes(dl::kMaxDownloadBytes, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        return new std::string("data:image/png;base64," + kx_model::base64_encode(bytes));
    }();
    return *text;
}

void BM_SaveBase64Download(benchmark::State& state) {
    testkit::TempDir dir;
    nuvor_desktop::test_support::RecordingPlatform platform(dir.path());
    platform.folders[nuvor_desktop::UserFolder::Downloads] = dir.path() / "Downloads";
    testkit::FakeClock clock;
    nuvor_desktop::SavedDownloadsRegistry registry;
    const std::string& data = payload();
    for (auto _ : state) {
        auto bytes = dl::decode_base64_payload(data);
        auto saved = dl::write_bytes_to_downloads(platform, registry, "chart.png", *bytes, clock);
        if (!saved) {
            state.SkipWithError(saved.error().c_str());
            return;
        }
        state.PauseTiming();
        fs::remove(saved->path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dl::kMaxDownloadBytes));
}
BENCHMARK(BM_SaveBase64Download)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveBase64Download_DecodeAndWriteBaseline(benchmark::State& state) {
    testkit::TempDir dir;
    fs::create_directories(dir.path() / "Downloads");
    const fs::path path = dir.path() / "Downloads" / "chart.png";
    const std::string& data = payload();
    const std::string_view bare = std::string_view(data).substr(data.find(',') + 1);
    for (auto _ : state) {
        std::string bytes;
        kx_model::base64_decode_into(bare, bytes);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
        state.PauseTiming();
        fs::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dl::kMaxDownloadBytes));
}
BENCHMARK(BM_SaveBase64Download_DecodeAndWriteBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
