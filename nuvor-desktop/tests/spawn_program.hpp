#pragma once

// Starting the program under test from a test process that runs threads of its own (loopback
// servers, the driver's reader). posix_spawn forks and execs without running any code of ours in
// between: a plain fork whose child sets variables or allocates before exec can hang for good on
// a lock (the allocator's, the environment's) that another thread held at the moment of the fork.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace nuvor_testing {

// Starts `executable` without arguments, with this process's environment where `overrides` set
// their names, and for each pair of `fds` the first descriptor given to the child under the
// second number. The child's process id, or -1 when it could not be started.
inline pid_t spawn_program(const std::string& executable,
                           const std::vector<std::pair<std::string, std::string>>& overrides,
                           const std::vector<std::pair<int, int>>& fds = {}) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& [key, value] : overrides) {
            overridden = overridden || key == name;
        }
        if (!overridden) {
            env.emplace_back(entry);
        }
    }
    for (const auto& [key, value] : overrides) {
        env.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string arg0 = executable;
    char* argv[] = {arg0.data(), nullptr};

    // The child's descriptors are set one after another: a descriptor given under the number of
    // another one that is still to be moved would be overwritten first. Each is moved from a copy
    // above every number given (closed on exec, and here once the child is started).
    int above = 0;
    for (const auto& [from, to] : fds) {
        above = std::max(above, to + 1);
    }
    std::vector<int> copies;
    bool ok = true;
    for (const auto& [from, to] : fds) {
        const int copy = ::fcntl(from, F_DUPFD_CLOEXEC, above);
        ok = ok && copy >= 0;
        copies.push_back(copy);
    }
    posix_spawn_file_actions_t actions;
    pid_t pid = -1;
    if (ok && posix_spawn_file_actions_init(&actions) == 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            ok = ok && posix_spawn_file_actions_adddup2(&actions, copies[i], fds[i].second) == 0;
        }
        if (!ok || posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    for (const int copy : copies) {
        if (copy >= 0) {
            ::close(copy);
        }
    }
    return pid;
}

} // namespace nuvor_testing
