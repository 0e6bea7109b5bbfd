#include "nuvor_desktop/diagnostics.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace nuvor_desktop {

namespace {
std::mutex g_mu;
std::function<void(std::string_view)> g_capture;
} // namespace

void diag(std::string_view line) {
    diag_prefixed("[Nuvor] ", line);
}

void diag_prefixed(std::string_view prefix, std::string_view line) {
    std::string text(prefix);
    text += line;
    std::lock_guard lock(g_mu);
    if (g_capture) {
        g_capture(text);
        return;
    }
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void set_diag_capture(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(g_mu);
    g_capture = std::move(sink);
}

} // namespace nuvor_desktop
