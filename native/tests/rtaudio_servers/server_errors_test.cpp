// The PulseAudio back end where libpulse or the server says no to a running stream: a write, a
// peek or a writable size that fails, an uncork the server refuses.
#include "platform/rtaudio6/RtAudio6.hpp"
#include "servers.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using R6 = rtaudio6::RtAudio;
using namespace std::chrono_literals;
using testservers::waitUntil;

namespace {

// What the interposed libpulse calls below make fail while a test sets it.
enum class Failing { Nothing, Write, Peek, WritableSize, Uncork };
std::atomic<Failing> g_failing{Failing::Nothing};
// For Failing::Uncork: the server whose only sink (and with it the stream) goes just before it
// hears the uncork.
const testservers::PulseOfOurOwn* g_server = nullptr;

template <typename Fn>
Fn nextPulse(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The test program's definitions come before libpulse's.
extern "C" __attribute__((visibility("default"))) int pa_stream_write(pa_stream* p, const void* data, size_t nbytes,
                                                                      pa_free_cb_t free_cb, int64_t offset,
                                                                      pa_seek_mode_t seek) {
    using Fn = int (*)(pa_stream*, const void*, size_t, pa_free_cb_t, int64_t, pa_seek_mode_t);
    static const Fn real = nextPulse<Fn>("pa_stream_write");
    if (g_failing == Failing::Write) return -PA_ERR_INVALID;
    return real(p, data, nbytes, free_cb, offset, seek);
}

extern "C" __attribute__((visibility("default"))) int pa_stream_peek(pa_stream* p, const void** data, size_t* nbytes) {
    using Fn = int (*)(pa_stream*, const void**, size_t*);
    static const Fn real = nextPulse<Fn>("pa_stream_peek");
    if (g_failing == Failing::Peek) return -PA_ERR_BADSTATE;
    return real(p, data, nbytes);
}

extern "C" __attribute__((visibility("default"))) size_t pa_stream_writable_size(const pa_stream* p) {
    using Fn = size_t (*)(const pa_stream*);
    static const Fn real = nextPulse<Fn>("pa_stream_writable_size");
    if (g_failing == Failing::WritableSize) return static_cast<size_t>(-1);
    return real(p);
}

extern "C" __attribute__((visibility("default"))) pa_operation* pa_stream_cork(pa_stream* s, int b,
                                                                              pa_stream_success_cb_t cb,
                                                                              void* userdata) {
    using Fn = pa_operation* (*)(pa_stream*, int, pa_stream_success_cb_t, void*);
    static const Fn real = nextPulse<Fn>("pa_stream_cork");
    // The loop lock is held: the client hears that its stream went only after the uncork is sent.
    if (g_failing == Failing::Uncork && b == 0 && g_server) g_server->pactl("unload-module module-null-sink");
    return real(s, b, cb, userdata);
}

namespace {

int silence(void* out, void*, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void* data) {
    if (out) std::memset(out, 0, frames * 4);
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
    return 0;
}

// An RtAudio object that keeps the errors reported to it.
struct Reporting {
    std::mutex m;
    std::vector<rtaudio6::RtAudioErrorType> errors;
    R6 audio{R6::LINUX_PULSE, [this](rtaudio6::RtAudioErrorType type, const std::string&) {
                 std::lock_guard lock(m);
                 errors.push_back(type);
             }};
    bool reported(rtaudio6::RtAudioErrorType type) {
        std::lock_guard lock(m);
        return std::find(errors.begin(), errors.end(), type) != errors.end();
    }
};

// The fault: a failed pa_stream_write or pa_stream_peek, or a writable size of -1, ended the
// stream's thread with nothing reported: the stream just went quiet, and a start ran it again.
TEST(PulseBackend, ACallThatFailsUnderARunningStreamReportsTheDeviceLost) {
    testservers::PulseOfOurOwn pulse;
    const struct {
        const char* what;
        bool output;
        Failing failing;
    } cases[] = {
        {"pa_stream_write fails", true, Failing::Write},
        {"pa_stream_writable_size says -1", true, Failing::WritableSize},
        {"pa_stream_peek fails", false, Failing::Peek},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reporting r;
        std::atomic<int> calls{0};
        R6::StreamParameters params{testservers::defaultDevice(r.audio, c.output), 2, 0};
        unsigned int frames = 480;
        ASSERT_EQ(r.audio.openStream(c.output ? &params : nullptr, c.output ? nullptr : &params, RTAUDIO_SINT16, 48000,
                                     &frames, silence, &calls),
                  rtaudio6::RTAUDIO_NO_ERROR)
            << r.audio.getErrorText();
        ASSERT_EQ(r.audio.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
        ASSERT_TRUE(waitUntil(3s, [&] { return calls.load() > 10; }));

        g_failing = c.failing;
        EXPECT_TRUE(waitUntil(2s, [&] { return !r.audio.isStreamRunning(); }));
        EXPECT_TRUE(waitUntil(1s, [&] { return r.reported(rtaudio6::RTAUDIO_DEVICE_DISCONNECT); }))
            << "the stream ended with nothing reported";
        g_failing = Failing::Nothing;
        EXPECT_EQ(r.audio.startStream(), rtaudio6::RTAUDIO_DEVICE_DISCONNECT) << "a lost stream started again";
        r.audio.closeStream();
    }
}

// The fault: startStream sent the uncork and returned without its answer, so a start the server
// refused (here the device and the stream are gone by the time it hears the uncork) returned no
// error.
TEST(PulseBackend, AStartTheServerRefusesIsAnError) {
    testservers::PulseOfOurOwn pulse;
    g_server = &pulse;
    for (const bool output : {true, false}) {
        SCOPED_TRACE(output ? "playback" : "capture");
        if (!output) pulse.loadNullSink("private_null");
        R6 audio(R6::LINUX_PULSE);
        std::atomic<int> calls{0};
        R6::StreamParameters params{testservers::defaultDevice(audio, output), 2, 0};
        unsigned int frames = 480;
        ASSERT_EQ(audio.openStream(output ? &params : nullptr, output ? nullptr : &params, RTAUDIO_SINT16, 48000,
                                   &frames, silence, &calls),
                  rtaudio6::RTAUDIO_NO_ERROR)
            << audio.getErrorText();
        g_failing = Failing::Uncork;
        const auto started = audio.startStream();
        g_failing = Failing::Nothing;
        EXPECT_EQ(started, rtaudio6::RTAUDIO_DEVICE_DISCONNECT) << audio.getErrorText();
        EXPECT_FALSE(audio.isStreamRunning());
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(calls.load(), 0);
        audio.closeStream();
    }
    g_server = nullptr;
}

}  // namespace
