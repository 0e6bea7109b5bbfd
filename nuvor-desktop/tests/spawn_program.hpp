#pragma once

// Starting the program under test from a test process that runs threads of its own (loopback
// servers, the driver's reader). posix_spawn forks and execs without running any code of ours in
// between: a plain fork whose child sets variables or allocates before exec can hang for good on
// a lock (the allocator's, the environment's) that another thread held at the moment of the fork.

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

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

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    bool ok = true;
    for (const auto& [from, to] : fds) {
        ok = ok && posix_spawn_file_actions_adddup2(&actions, from, to) == 0;
    }
    pid_t pid = -1;
    if (!ok || posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace nuvor_testing
