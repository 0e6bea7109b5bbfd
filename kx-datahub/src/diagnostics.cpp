/*
 * Hands each diagnostic line to the installed sink, or writes it to stderr when none is set.
 */
#include "kx_datahub/diagnostics.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace kx_datahub {

namespace {
std::mutex g_mu;
std::function<void(std::string_view)> g_sink;
} // namespace

void diag(std::string_view line) {
    // The sink runs under this lock, so it must not call diag or set_diag_sink itself.
    std::lock_guard lock(g_mu);
    if (g_sink) {
        g_sink(line);
        return;
    }
    std::string text = "[Nuvor] ";
    text += line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void set_diag_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(g_mu);
    g_sink = std::move(sink);
}

} // namespace kx_datahub
