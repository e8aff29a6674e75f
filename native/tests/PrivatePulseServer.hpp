// A PulseAudio server of the test's own, with no devices until the test loads some: for tests
// that must control every device and the server's lifetime (the shared server of scripts/test
// has a sink other tests rely on). Needs the `pulseaudio` and `pactl` programs (scripts/setup).
#pragma once

#include "ChildProcess.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class PrivatePulseServer {
public:
    PrivatePulseServer() {
        char pattern[] = "/tmp/pellucast-pulse.XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        _dir = pattern;
        std::filesystem::create_directories(_dir + "/runtime");
    }
    ~PrivatePulseServer() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    std::string address() const { return "unix:" + _dir + "/native"; }
    // The server's process while it runs (-1 before start and after stop).
    pid_t pid() const { return _pid; }

    // Starts the server (again, at the same address, after stop()) and waits until it answers.
    void start() {
        const std::string load = "--load=module-native-protocol-unix socket=" + _dir + "/native auth-anonymous=1";
        const std::string log = _dir + "/server.log";
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + _dir + "/runtime", "PULSE_RUNTIME_PATH=" + _dir + "/runtime",
                                        "HOME=" + _dir, "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
        std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                         "--use-pid-file=no", "--log-target=file:" + log, load};
        _pid = testchild::spawn(args, &env, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (run("info").first != 0) {
            int status = 0;
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                throw std::runtime_error("pulseaudio did not start (is it installed? run scripts/setup); see " + log);
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pulseaudio did not answer; see " + log);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void stop() {
        if (_pid <= 0) return;
        kill(_pid, SIGTERM);
        int status = 0;
        waitpid(_pid, &status, 0);
        _pid = -1;
    }

    // Runs `pactl ARGS` against this server; returns its standard output, throws on failure.
    std::string pactl(const std::string& args) const {
        auto [status, out] = run(args);
        if (status != 0) throw std::runtime_error("pactl " + args + " failed; see " + _dir + "/pactl.log");
        return out;
    }

    // Loads a null sink (a sink and its monitor source) and returns the module index.
    std::string loadNullSink(const std::string& name, int rate = 48000) const {
        std::string index = pactl("load-module module-null-sink sink_name=" + name + " rate=" + std::to_string(rate));
        while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
        return index;
    }

private:
    std::pair<int, std::string> run(const std::string& args) const {
        const std::string command = "PULSE_SERVER='" + address() + "' pactl " + args + " 2>>'" + _dir + "/pactl.log'";
        FILE* p = popen(command.c_str(), "r");
        if (!p) return {-1, ""};
        std::string out;
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        return {pclose(p), out};
    }

    std::string _dir;
    pid_t _pid = -1;
};
