// Starts a program for a test as a child that dies with the test (a test that crashes leaves no
// server behind).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace testchild {

// `args[0]` looked up on PATH. `env`: the child's whole environment, or null for the test's own.
// `quiet`: its standard output and error go to /dev/null. Returns the child's pid.
inline pid_t spawn(std::vector<std::string> args, std::vector<std::string>* env, int deathSignal, bool quiet = false) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (env) {
        for (auto& e : *env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, deathSignal);
        if (quiet) {
            if (FILE* null = std::freopen("/dev/null", "w", stdout)) dup2(fileno(null), 2);
        }
        if (env) execvpe(argv[0], argv.data(), envp.data());
        else execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

}  // namespace testchild
