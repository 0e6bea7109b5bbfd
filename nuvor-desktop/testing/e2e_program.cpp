// The program as the end-to-end test runs it: the shipped program's start-up and commands, with
// the test build of the interface (its page hook included) and a driver that lets the test run
// scripts in the main window's page. Built only with the tests, never installed.
//
// Driver protocol, one line each way: the test writes to file descriptor 3 either
// "js <script as a JSON string>" (run in the main window), "js@<window label> <script as a JSON
// string>" or "quit"; the program answers each "js" line on file
// descriptor 4 with a JSON string holding the script's JSON result (or "!" and the error
// message). "quit" closes the main window as its close button does. The end of the input
// closes it too.
//
// The built-in sources' public endpoints can be pointed at the test's loopback services
// through these variables, which only the test sets (the shipped program reads none):
//   NUVOR_E2E_YAHOO_CHART     the Yahoo US chart base
//   NUVOR_E2E_YAHOO_STREAM    its price streamer
//   NUVOR_E2E_BINANCE_REST    the Binance spot REST base
//   NUVOR_E2E_BINANCE_STREAM  its spot stream
//   NUVOR_E2E_EASTMONEY       one base for the Eastmoney kline, search and quote hosts
//   NUVOR_E2E_CA_FILE         a CA bundle the streams trust (a loopback TLS service)

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kx_adapters/default_adapters.hpp"
#include "kx_model/json.hpp"
#include "nuvor_desktop/run.hpp"

namespace nuvor_desktop {
EmbeddedAssets embedded_e2e_ui_assets();
}

namespace {

using nuvor_desktop::DesktopShell;

constexpr int kInFd = 3;
constexpr int kOutFd = 4;

struct Driver {
    DesktopShell* shell = nullptr;
    std::string pending;
};

void reply(const std::string& text) {
    std::string line = kx_model::json::to_text(text) + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(kOutFd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void handle(Driver& d, const std::string& line) {
    if (line == "quit") {
        d.shell->close_window("main");
        return;
    }
    // "js <script>" runs in the main window, "js@<label> <script>" in the window of that label.
    if (line.rfind("js ", 0) == 0 || line.rfind("js@", 0) == 0) {
        const std::size_t space = line.find(' ');
        const std::string window = line[2] == '@' ? line.substr(3, space - 3) : "main";
        auto script = kx_model::json::from_text<std::string>(line.substr(space + 1));
        if (!script) {
            reply("!the script is not a JSON string");
            return;
        }
        d.shell->eval_js(window, *script, [](std::string result) { reply(result); });
        return;
    }
    reply("!unknown driver line");
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer data) {
    auto& d = *static_cast<Driver*>(data);
    char buf[4096];
    const ssize_t n = ::read(kInFd, buf, sizeof buf);
    if (n <= 0) {
        // The test has gone: the program ends as a closed window ends it.
        d.shell->close_window("main");
        return G_SOURCE_REMOVE;
    }
    d.pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = d.pending.find('\n')) != std::string::npos;) {
        const std::string line = d.pending.substr(0, end);
        d.pending.erase(0, end + 1);
        handle(d, line);
    }
    return G_SOURCE_CONTINUE;
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

// The construction records with every endpoint the test named.
void point_sources(kx_adapters::DefaultAdapters& records) {
    if (auto v = variable("NUVOR_E2E_YAHOO_CHART"))
        records.yahoo.query = *v;
    if (auto v = variable("NUVOR_E2E_YAHOO_STREAM"))
        records.yahoo.stream = *v;
    auto& crypto = records.binance.streams.endpoints;
    if (auto v = variable("NUVOR_E2E_BINANCE_REST"))
        crypto.binance_spot_rest = *v;
    if (auto v = variable("NUVOR_E2E_BINANCE_STREAM"))
        crypto.binance_spot_stream = *v;
    if (auto v = variable("NUVOR_E2E_EASTMONEY"))
        records.eastmoney = {*v, *v, *v};
    if (auto v = variable("NUVOR_E2E_CA_FILE")) {
        records.yahoo.stream_ca_file = *v;
        records.binance.streams.options.ca_file = *v;
    }
}

} // namespace

int main() {
    static Driver driver;
    nuvor_desktop::RunOptions options;
    options.assets = nuvor_desktop::embedded_e2e_ui_assets;
    options.adapters = point_sources;
    options.started = [](DesktopShell& shell) {
        driver.shell = &shell;
        // Without the test's descriptors the program runs without a driver.
        if (::fcntl(kInFd, F_GETFD) == -1 || ::fcntl(kOutFd, F_GETFD) == -1)
            return;
        GIOChannel* in = g_io_channel_unix_new(kInFd);
        g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &driver);
        g_io_channel_unref(in);
    };
    return nuvor_desktop::run(options);
}
