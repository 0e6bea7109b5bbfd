#pragma once
// The test driver of the programs the end-to-end tests start (see e2e_program.cpp for its
// protocol): lines read from file descriptor 3, answers written to file descriptor 4, one JSON
// string a line. Test-only, shared by the program's test build and the bare page.

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kx_model/json.hpp"

namespace nuvor_testing {

struct Driver {
    // Runs `script` in the page of the window labelled `window` and hands its JSON result (or
    // "!" and the error message) to `done`.
    std::function<void(const std::string& window, const std::string& script,
                       std::function<void(std::string)> done)>
        eval;
    // Closes the main window as its close button does.
    std::function<void()> quit;
    std::string pending;
};

inline constexpr int kDriverInFd = 3;
inline constexpr int kDriverOutFd = 4;

inline void driver_reply(const std::string& text) {
    std::string line = kx_model::json::to_text(text) + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(kDriverOutFd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

inline void driver_handle(Driver& d, const std::string& line) {
    if (line == "quit") {
        d.quit();
        return;
    }
    // "js <script>" runs in the main window, "js@<label> <script>" in the window of that label.
    if (line.rfind("js ", 0) == 0 || line.rfind("js@", 0) == 0) {
        const std::size_t space = line.find(' ');
        const std::string window = line[2] == '@' ? line.substr(3, space - 3) : "main";
        auto script = kx_model::json::from_text<std::string>(line.substr(space + 1));
        if (!script) {
            driver_reply("!the script is not a JSON string");
            return;
        }
        d.eval(window, *script, [](std::string result) { driver_reply(result); });
        return;
    }
    driver_reply("!unknown driver line");
}

inline gboolean driver_input(GIOChannel*, GIOCondition, gpointer data) {
    auto& d = *static_cast<Driver*>(data);
    char buf[4096];
    const ssize_t n = ::read(kDriverInFd, buf, sizeof buf);
    if (n <= 0) {
        // The test has gone: the program ends as a closed window ends it.
        d.quit();
        return G_SOURCE_REMOVE;
    }
    d.pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = d.pending.find('\n')) != std::string::npos;) {
        const std::string line = d.pending.substr(0, end);
        d.pending.erase(0, end + 1);
        driver_handle(d, line);
    }
    return G_SOURCE_CONTINUE;
}

// Listens for the test's lines on the loop of this thread; without the test's descriptors the
// program runs without a driver. `d` outlives the loop.
inline void attach_driver(Driver& d) {
    if (::fcntl(kDriverInFd, F_GETFD) == -1 || ::fcntl(kDriverOutFd, F_GETFD) == -1)
        return;
    GIOChannel* in = g_io_channel_unix_new(kDriverInFd);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), driver_input, &d);
    g_io_channel_unref(in);
}

} // namespace nuvor_testing
