/*
 * Records each diagnostic line into a vector through a hook that holds this object's address,
 * hence no copying; the destructor sets an empty hook, not the previous one.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kx_model/diagnostics.hpp"

namespace kx_storage::testing {

// Captures the diagnostic lines written while it lives.
class DiagCapture {
public:
    DiagCapture() {
        kx_model::set_diag_capture([this](std::string_view line) { lines.emplace_back(line); });
    }
    DiagCapture(const DiagCapture&) = delete;
    DiagCapture& operator=(const DiagCapture&) = delete;
    ~DiagCapture() { kx_model::set_diag_capture({}); }

    std::vector<std::string> lines;
};

} // namespace kx_storage::testing
