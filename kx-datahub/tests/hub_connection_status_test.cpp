/*
 * Compares connection states with their exact JSON text and checks how durations become whole
 * milliseconds. Each table row pairs a status value with the text json::to_text must give, so a
 * change in member order or null handling fails the comparison. No hub, clock or runtime takes
 * part.
 */
#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kx_datahub/hub/connection_status.hpp"

namespace {

using kx_datahub::ConnectionStatus;
namespace json = kx_model::json;

TEST(ConnectionStatusJson, EveryStateWithItsMembersInOrder) {
    // The latency 18446744073709551615 is the largest unsigned 64-bit value, which a detour
    // through a signed or floating type would change. An absent stream error is written as null,
    // not left out.
    const std::pair<ConnectionStatus, const char*> cases[] = {
        {ConnectionStatus::checking(), R"({"state":"checking"})"},
        {ConnectionStatus::retrying(), R"({"state":"retrying"})"},
        {ConnectionStatus::checking_stream(42), R"({"state":"checkingStream","latencyMs":42})"},
        {ConnectionStatus::stream_unavailable(7, std::nullopt),
         R"({"state":"streamUnavailable","latencyMs":7,"error":null})"},
        {ConnectionStatus::stream_unavailable(7, "upstream network error: refused"),
         R"({"state":"streamUnavailable","latencyMs":7,"error":"upstream network error: refused"})"},
        {ConnectionStatus::healthy(18446744073709551615u),
         R"({"state":"healthy","latencyMs":18446744073709551615})"},
        {ConnectionStatus::disconnected("upstream network error: \"x\""),
         R"({"state":"disconnected","error":"upstream network error: \"x\""})"},
        {ConnectionStatus::timed_out(), R"({"state":"timedOut"})"},
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(json::to_text(status), text);
}

TEST(ConnectionStatusJson, LatencyIsTruncatedToWholeMilliseconds) {
    using namespace std::chrono;
    // The sum is one nanosecond short of 2001 ms and still gives 2000.
    EXPECT_EQ(kx_datahub::whole_millis(seconds(2) + nanoseconds(999'999)), 2000u);
    EXPECT_EQ(kx_datahub::whole_millis(nanoseconds(1'999'999)), 1u);
    EXPECT_EQ(kx_datahub::whole_millis(nanoseconds(0)), 0u);
    // A negative duration gives 0 instead of wrapping round to a huge unsigned number.
    EXPECT_EQ(kx_datahub::whole_millis(nanoseconds(-5)), 0u);
}

} // namespace
