#pragma once

// The diagnostic lines written while a DiagLines lives, from any thread.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nuvor_desktop/diagnostics.hpp"

namespace nuvor_desktop::test_support {

struct DiagLines {
    std::mutex mu;
    std::vector<std::string> lines; // guarded by mu while lines may still come

    DiagLines() {
        set_diag_capture([this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
        });
    }
    DiagLines(const DiagLines&) = delete;
    DiagLines& operator=(const DiagLines&) = delete;
    ~DiagLines() { set_diag_capture({}); }

    std::vector<std::string> with_prefix(std::string_view prefix) {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.starts_with(prefix))
                out.push_back(l);
        return out;
    }
};

} // namespace nuvor_desktop::test_support
