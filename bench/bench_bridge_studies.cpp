// Sanitising a full bridge studies reply (16 studies of 6 series with 25,000 points each, which
// keeps the last 20,000 of every series), beside a plain copy of the same points. Sanitising
// consumes its reply, so each round starts from a fresh copy made outside the timing.

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "nuvor_desktop/bridge_studies/payload.hpp"

namespace {

namespace studies = nuvor_desktop::bridge_studies;

// One reply holds 16 * 6 * 25,000 = 2,400,000 points. kPoints has to stay above the 20,000 kept
// per series, or the trimming is no longer measured.
constexpr std::size_t kStudies = 16;
constexpr std::size_t kSeries = 6;
constexpr std::size_t kPoints = 25000;

const studies::RawBridgeStudiesPayload& full_reply() {
    // Built once, on the first call, and shared by both benchmarks. They call this before their
    // loops, so building it is not timed.
    static const studies::RawBridgeStudiesPayload reply = [] {
        studies::RawBridgeStudiesPayload r;
        for (std::size_t s = 0; s < kStudies; ++s) {
            studies::BridgeStudyOverlay study;
            study.id = "study-" + std::to_string(s);
            study.name = "Study " + std::to_string(s);
            study.placement = s % 2 ? "sub_pane" : "MAIN";
            for (std::size_t k = 0; k < kSeries; ++k) {
                studies::BridgeStudySeries series;
                series.key = "line-" + std::to_string(k);
                series.label = "Line " + std::to_string(k);
                // Widths run 0, 2, 4, 6, 8, 10 over the six series.
                series.line_width = static_cast<float>(k) * 2.f;
                series.points.reserve(kPoints);
                // Times ascend one minute apart. Adding k shifts the sine, so the series within a
                // study differ in value.
                for (std::size_t i = 0; i < kPoints; ++i)
                    series.points.push_back({1.7e12 + static_cast<double>(i) * 60000.0,
                                             100.0 + std::sin(static_cast<double>(i + k))});
                study.series.push_back(std::move(series));
            }
            r.studies.push_back(std::move(study));
        }
        // Every tenth marker, from m = 0, has a single blank instead of "Buy", which makes 60 of
        // the 600.
        for (std::size_t m = 0; m < 600; ++m)
            r.markers.push_back({static_cast<std::int64_t>(1.7e12) + static_cast<std::int64_t>(m) * 60000,
                                 100.0, m % 10 ? "Buy" : " ", m % 3 ? "LONG" : "SHORT", std::nullopt});
        return r;
    }();
    return reply;
}

void BM_BridgeStudiesSanitize(benchmark::State& state) {
    const auto& reply = full_reply();
    std::size_t kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        studies::RawBridgeStudiesPayload copy = reply;
        state.ResumeTiming();
        auto out = studies::sanitize_studies_payload(std::move(copy));
        // The product is the true total only while every study has as many series, and every
        // series as many points, as the first. With 20,000 kept it gives 16 * 6 * 20,000 =
        // 1,920,000. front() needs at least one study and one series in the result.
        kept = out.studies.size() * out.studies.front().series.size() *
               out.studies.front().series.front().points.size();
        benchmark::DoNotOptimize(out.studies.data());
        // The result is moved into an inner scope so that its memory is freed while the clock is
        // stopped. Left to the end of the iteration, the release would be timed.
        state.PauseTiming();
        { [[maybe_unused]] const auto drop = std::move(out); }
        state.ResumeTiming();
    }
    state.counters["points_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_BridgeStudiesSanitize)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: every point of the reply copied once into storage of its own.
void BM_BridgeStudiesPlainPointCopy(benchmark::State& state) {
    const auto& reply = full_reply();
    for (auto _ : state) {
        std::vector<std::vector<studies::StudyPoint>> copies;
        // With 96 slots reserved, the outer vector never regrows, leaving one copy per series to
        // time.
        copies.reserve(kStudies * kSeries);
        for (const auto& study : reply.studies)
            for (const auto& series : study.series)
                copies.push_back(series.points);
        benchmark::DoNotOptimize(copies.data());
        state.PauseTiming();
        // Destroys the copied series, and so frees their points, before timing resumes.
        copies = {};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BridgeStudiesPlainPointCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
