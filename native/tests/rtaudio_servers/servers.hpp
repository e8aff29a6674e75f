// The sound servers the tests run against: the shared ones that scripts/test starts, found
// through the environment, and private PulseAudio servers (PrivatePulseServer) and JACK servers
// that a test may change or kill.
#pragma once

#include "PrivatePulseServer.hpp"
#include "platform/rtaudio6/RtAudio6.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A private server with one null sink at 48 kHz; PULSE_SERVER names it while this lives, so
// RtAudio objects made meanwhile talk to it.
class PulseOfOurOwn : public PrivatePulseServer {
public:
    PulseOfOurOwn() {
        if (const char* old = std::getenv("PULSE_SERVER")) _old = old;
        start();
        loadNullSink("private_null");
        setenv("PULSE_SERVER", address().c_str(), 1);
    }
    ~PulseOfOurOwn() {
        if (_old) setenv("PULSE_SERVER", _old->c_str(), 1);
        else unsetenv("PULSE_SERVER");
    }

private:
    std::optional<std::string> _old;
};

// A private jackd on the dummy driver (48 kHz, 480-frame periods); JACK_DEFAULT_SERVER names it
// while this lives. For tests that kill the server. JACK keeps a registry of eight servers, and a
// killed server's entry is taken back only by a server of the same name: so the name is always
// the same, and a killed server's entry goes to the next one.
class JackOfOurOwn {
public:
    JackOfOurOwn() {
        if (const char* old = std::getenv("JACK_DEFAULT_SERVER")) _old = old;
        setenv("JACK_DEFAULT_SERVER", kName, 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        _pid = testchild::spawn({"jackd", "-n", kName, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "480"},
                                nullptr, SIGKILL, true);
        const bool up = waitUntil(std::chrono::seconds(15), [this] {
            int status = 0;
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                throw std::runtime_error(std::string("jackd -n ") + kName + " exited at its start (run scripts/setup)");
            }
            return !rtaudio6::RtAudio(rtaudio6::RtAudio::UNIX_JACK).getDeviceIds().empty();
        });
        if (!up) throw std::runtime_error(std::string("jackd -n ") + kName + " lists no devices after 15 s");
    }
    ~JackOfOurOwn() {
        signal(SIGTERM);
        if (_old) setenv("JACK_DEFAULT_SERVER", _old->c_str(), 1);
        else unsetenv("JACK_DEFAULT_SERVER");
    }
    JackOfOurOwn(const JackOfOurOwn&) = delete;
    JackOfOurOwn& operator=(const JackOfOurOwn&) = delete;

    // The server dies at once, as a crash would take it.
    void kill() { signal(SIGKILL); }

private:
    static constexpr const char* kName = "pellucast-private-jack";

    void signal(int number) {
        if (_pid <= 0) return;
        ::kill(_pid, number);
        int status = 0;
        waitpid(_pid, &status, 0);
        _pid = -1;
    }

    std::optional<std::string> _old;
    pid_t _pid = -1;
};

// The server's default output or input device, or 0 when it lists none.
inline unsigned int defaultDevice(rtaudio6::RtAudio& audio, bool output) {
    for (unsigned int id : audio.getDeviceIds()) {
        const auto info = audio.getDeviceInfo(id);
        if (output ? info.isDefaultOutput : info.isDefaultInput) return id;
    }
    return 0;
}

}  // namespace testservers
