// The sound servers the tests run against: the shared ones that scripts/test starts (found
// through the environment), and private PulseAudio servers that a test may change or kill.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testservers {

// Fails the test unless scripts/test has set NAME.
inline bool requireEnv(const char* name) {
    if (std::getenv(name) && *std::getenv(name)) return true;
    ADD_FAILURE() << name << " is not set: run the tests with scripts/test, which starts the test servers";
    return false;
}

inline bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A server of our own, started with ARGS, stopped (or killed early with stop()) by the test.
class PrivateServer {
public:
    PrivateServer() {
        char dir[] = "/tmp/pellucast-private.XXXXXX";
        _dir = mkdtemp(dir);
    }
    ~PrivateServer() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    const std::string& dir() const { return _dir; }
    // The server's own output, for a failure message.
    std::string log() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(_dir)) {
            if (entry.path().extension() != ".log") continue;
            std::ifstream in(entry.path());
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }

    // EXTRA_ENV ("NAME=value") is added to this process's environment for the server alone.
    bool start(std::vector<std::string> args, const std::string& log, std::vector<std::string> extraEnv = {}) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : extraEnv) envp.push_back(e.data());
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (_dir + "/" + log).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) _pid = -1;
        return rc == 0;
    }

    void stop() {
        if (_pid <= 0) return;
        kill(_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(_pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (waitpid(_pid, &status, WNOHANG) == 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, &status, 0);
        }
        _pid = -1;
    }

private:
    std::string _dir;
    pid_t _pid = -1;
};

// A PulseAudio server with one null sink; PULSE_SERVER points at it while this lives.
class PrivatePulse : public PrivateServer {
public:
    bool start() {
        const char* old = std::getenv("PULSE_SERVER");
        if (old) _oldServer = old;
        _hadServer = old != nullptr;
        _address = "unix:" + dir() + "/native";
        const std::string runtime = dir() + "/runtime";
        std::filesystem::create_directories(runtime);
        if (!PrivateServer::start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                   "--load=module-native-protocol-unix socket=" + dir() + "/native auth-anonymous=1",
                                   "--load=module-null-sink sink_name=private_null rate=48000"},
                                  "pulse.log",
                                  {"XDG_RUNTIME_DIR=" + runtime, "PULSE_RUNTIME_PATH=" + runtime, "HOME=" + dir(),
                                   // off any session bus, where another server may hold its name
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir() + "/no-bus"})) {
            return false;
        }
        setenv("PULSE_SERVER", _address.c_str(), 1);
        return waitUntil(std::chrono::seconds(10), [&] { return pactl("info") == 0; });
    }
    ~PrivatePulse() {
        stop();
        if (_hadServer) setenv("PULSE_SERVER", _oldServer.c_str(), 1);
        else unsetenv("PULSE_SERVER");
    }
    int pactl(const std::string& args) const { return run("pactl -s " + _address + " " + args); }

private:
    std::string _address, _oldServer;
    bool _hadServer = false;
};

}  // namespace testservers
