// The sound servers the tests run against: the shared ones that scripts/test starts, found
// through the environment, and private PulseAudio servers (PrivatePulseServer) that a test
// may change or kill.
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

// The server's default output or input device, or 0 when it lists none.
inline unsigned int defaultDevice(rtaudio6::RtAudio& audio, bool output) {
    for (unsigned int id : audio.getDeviceIds()) {
        const auto info = audio.getDeviceInfo(id);
        if (output ? info.isDefaultOutput : info.isDefaultInput) return id;
    }
    return 0;
}

}  // namespace testservers
