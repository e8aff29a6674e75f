// The RtAudio 6 layer and the audio manager against real servers: the shared ones that
// scripts/test starts, and private ones for tests that change devices or kill the server.
#include "platform/rtaudio6/RtAudio6.hpp"
#include "rtaudio/AudioManager.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>

// Counting operator new over malloc; gcc cannot tell that the pairs match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using R6 = rtaudio6::RtAudio;
using namespace std::chrono_literals;
using testservers::requireEnv;
using testservers::waitUntil;

// RtAudio 5.2 leaks blocks of its own (its JACK and ALSA back ends), and libpulse keeps freed
// operations in a static free list that LeakSanitizer cannot see into. The full unwinder lets it tell whose blocks they are. Used by
// the sanitizer build only.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:librtaudio.so\nleak:libpulse.so\n";
}

// ThreadSanitizer sees libpulse's and RtAudio's uninstrumented internals only through their
// mutex calls, and reports races between them; races in our code are still reported.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libpulse.so\nrace:libpulsecommon\nrace:librtaudio.so\nrace:libjack.so\n";
}

// --- allocations on the host audio thread ----------------------------------------------------

namespace {
thread_local bool t_onCallbackThread = false;
std::atomic<int> g_callbackThreadAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
    if (t_onCallbackThread) g_callbackThreadAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Counter {
    std::atomic<int> calls{0};
    std::atomic<unsigned int> frames{0};
};

int countingCallback(void* out, void*, unsigned int frames, double, rtaudio6::RtAudioStreamStatus, void* data) {
    t_onCallbackThread = true;  // every later allocation on this thread counts
    auto* c = static_cast<Counter*>(data);
    if (out) std::fill_n(static_cast<int16_t*>(out), frames * 2, int16_t{0});
    c->frames.store(frames, std::memory_order_relaxed);
    c->calls.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// --- listing -------------------------------------------------------------------------------

// What the server says of its sinks and sources, in pactl's words: every sink an output device
// and every source (monitors too) an input device, sinks first, named by their description.
TEST(RtAudio6OnPulse, ListsEverySinkAndSourceUnderStableNonZeroIds) {
    testservers::PulseOfOurOwn pulse;
    pulse.pactl("load-module module-null-sink sink_name=mono channels=1 rate=44100 sink_properties=device.description=Mono");
    pulse.pactl("set-default-sink mono");
    pulse.pactl("set-default-source private_null.monitor");
    struct Want {
        std::string name;
        unsigned int out, in, rate;
        bool defaultOut, defaultIn;
    };
    const std::vector<Want> wanted = {
        {"Null Output", 2, 0, 48000, false, false},
        {"Mono", 1, 0, 44100, true, false},
        {"Monitor of Null Output", 0, 2, 48000, false, true},
        {"Monitor of Mono", 0, 1, 44100, false, false},
    };
    R6 audio(R6::LINUX_PULSE);
    ASSERT_EQ(audio.getCurrentApi(), R6::LINUX_PULSE);
    const auto ids = audio.getDeviceIds();
    ASSERT_EQ(ids.size(), wanted.size());
    EXPECT_EQ(std::set<unsigned int>(ids.begin(), ids.end()).size(), ids.size()) << "ids are distinct";
    const std::vector<unsigned int> rates = {8000, 16000, 22050, 32000, 44100, 48000, 96000, 192000};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto got = audio.getDeviceInfo(ids[i]);
        const Want& want = wanted[i];
        EXPECT_NE(ids[i], 0u);
        EXPECT_EQ(got.ID, ids[i]);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.outputChannels, want.out) << want.name;
        EXPECT_EQ(got.inputChannels, want.in) << want.name;
        EXPECT_EQ(got.duplexChannels, 0u) << want.name;
        EXPECT_EQ(got.isDefaultOutput, want.defaultOut) << want.name;
        EXPECT_EQ(got.isDefaultInput, want.defaultIn) << want.name;
        EXPECT_EQ(got.sampleRates, rates) << want.name;
        EXPECT_EQ(got.currentSampleRate, want.rate) << want.name;
        EXPECT_EQ(got.preferredSampleRate, want.rate) << want.name;
    }
    EXPECT_EQ(audio.getDeviceIds(), ids) << "listing again keeps the ids";

    const unsigned int unknown = *std::max_element(ids.begin(), ids.end()) + 1;
    for (unsigned int id : {0u, unknown}) {
        const auto blank = audio.getDeviceInfo(id);
        EXPECT_EQ(blank.ID, 0u);
        EXPECT_EQ(blank.name, "");
    }
}

TEST(RtAudio6OnPulse, DevicesKeepTheirIdsAsOthersComeAndGo) {
    testservers::PulseOfOurOwn pulse;
    R6 audio(R6::LINUX_PULSE);
    const auto before = audio.getDeviceIds();
    ASSERT_EQ(before.size(), 2u);

    pulse.pactl("load-module module-null-sink sink_name=second rate=44100 sink_properties=device.description=Second");
    const auto during = audio.getDeviceIds();
    ASSERT_EQ(during.size(), 4u);
    std::set<std::string> addedNames;
    for (unsigned int id : during) {
        const auto info = audio.getDeviceInfo(id);
        if (std::find(before.begin(), before.end(), id) == before.end()) {
            addedNames.insert(info.name);
            EXPECT_EQ(info.currentSampleRate, 44100u) << info.name;
        } else {
            EXPECT_EQ(info.currentSampleRate, 48000u) << "id " << id << " still names its old device";
        }
    }
    EXPECT_EQ(addedNames, (std::set<std::string>{"Second", "Monitor of Second"}));

    pulse.pactl("unload-module module-null-sink");  // both sinks go
    EXPECT_TRUE(audio.getDeviceIds().empty());
    for (unsigned int id : during) EXPECT_EQ(audio.getDeviceInfo(id).name, "") << "vanished id " << id;
}

TEST(RtAudio6OnJack, ListsTheDummyServerAtItsRate) {
    if (!requireEnv("JACK_DEFAULT_SERVER")) return;
    R6 audio(R6::UNIX_JACK);
    ASSERT_EQ(audio.getCurrentApi(), R6::UNIX_JACK);
    R6::DeviceInfo system;
    for (unsigned int id : audio.getDeviceIds()) {
        if (audio.getDeviceInfo(id).name == "system") system = audio.getDeviceInfo(id);
    }
    ASSERT_NE(system.ID, 0u) << "no JACK system device";
    EXPECT_GE(system.outputChannels, 1u);
    EXPECT_GE(system.inputChannels, 1u);
    EXPECT_EQ(system.currentSampleRate, 48000u);
    EXPECT_EQ(system.preferredSampleRate, 48000u);
    EXPECT_EQ(system.sampleRates, std::vector<unsigned int>{48000});
}

TEST(AudioManager, ApiValuesOutsideTheEnumActAsUnspecified) {
    if (!requireEnv("PULSE_SERVER") || !requireEnv("JACK_DEFAULT_SERVER")) return;
    // With both servers up, RtAudio's own choice for UNSPECIFIED is JACK: its "system" device
    // and none of PulseAudio's. Other tests may add JACK clients meanwhile, so compare by kind.
    // RtAudio picks the API when the object is made, by asking each for its devices; a busy JACK
    // server now and then refuses that one client, and the choice falls to PulseAudio. So a
    // kind is asked up to five times before it counts as wrong.
    auto kindIs = [](lx_rtaudio::AudioApiType type, std::pair<bool, bool> expected) {
        std::pair<bool, bool> got;
        for (int i = 0; i < 5 && got != expected; ++i) {
            std::set<std::string> names;
            for (const auto& d : lx_rtaudio::AudioManager::create(type)->getDevices()) names.insert(d.name);
            got = std::make_pair(names.count("system") == 1, names.count("Null Output") == 1);
        }
        return got;
    };
    const auto jack = std::make_pair(true, false), pulse = std::make_pair(false, true);
    ASSERT_EQ(kindIs(lx_rtaudio::AudioApiType::UNSPECIFIED, jack), jack);
    ASSERT_EQ(kindIs(lx_rtaudio::AudioApiType::LINUX_PULSE, pulse), pulse);
    for (int value : {-1, 10, 11, 1000, INT32_MIN}) {
        EXPECT_EQ(kindIs(static_cast<lx_rtaudio::AudioApiType>(value), jack), jack) << value;
    }
}

// --- streams -------------------------------------------------------------------------------

TEST(RtAudio6OnPulse, StreamCallsReturnErrorTypesInsteadOfThrowing) {
    if (!requireEnv("PULSE_SERVER")) return;
    R6 audio(R6::LINUX_PULSE);
    Counter counter;
    unsigned int frames = 480;
    g_callbackThreadAllocations = 0;

    // Nothing open yet.
    EXPECT_FALSE(audio.isStreamOpen());
    EXPECT_EQ(audio.startStream(), rtaudio6::RTAUDIO_INVALID_USE);
    EXPECT_NE(audio.getErrorText(), "");
    EXPECT_EQ(audio.getStreamLatency(), 0);
    audio.closeStream();

    const unsigned int sink = testservers::defaultDevice(audio, true);
    ASSERT_NE(sink, 0u);
    R6::StreamParameters unknown{sink + 1000, 2, 0};
    EXPECT_EQ(audio.openStream(&unknown, nullptr, RTAUDIO_SINT16, 48000, &frames, countingCallback, &counter),
              rtaudio6::RTAUDIO_INVALID_USE);
    EXPECT_NE(audio.getErrorText().find("no output device with id"), std::string::npos) << audio.getErrorText();
    // A rate the device does not list never reaches the server (at 1 Hz a PulseAudio capture
    // stream's close left the server hung).
    for (const unsigned int rate : {1u, 100u, 47999u, 4000000u}) {
        R6::StreamParameters plain{sink, 2, 0};
        EXPECT_EQ(audio.openStream(&plain, nullptr, RTAUDIO_SINT16, rate, &frames, countingCallback, &counter),
                  rtaudio6::RTAUDIO_INVALID_PARAMETER)
            << rate << " Hz";
        EXPECT_NE(audio.getErrorText().find("does not support a sample rate of " + std::to_string(rate)),
                  std::string::npos)
            << audio.getErrorText();
        EXPECT_FALSE(audio.isStreamOpen());
    }
    R6::StreamParameters tooWide{sink, 64, 0};
    EXPECT_GT(audio.openStream(&tooWide, nullptr, RTAUDIO_SINT16, 48000, &frames, countingCallback, &counter),
              rtaudio6::RTAUDIO_WARNING);
    EXPECT_FALSE(audio.isStreamOpen());

    R6::StreamParameters out{sink, 2, 0};
    ASSERT_EQ(audio.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, countingCallback, &counter),
              rtaudio6::RTAUDIO_NO_ERROR)
        << audio.getErrorText();
    EXPECT_TRUE(audio.isStreamOpen());
    EXPECT_FALSE(audio.isStreamRunning());
    ASSERT_EQ(audio.startStream(), rtaudio6::RTAUDIO_NO_ERROR) << audio.getErrorText();
    EXPECT_TRUE(audio.isStreamRunning());
    ASSERT_TRUE(waitUntil(3s, [&] { return counter.calls.load() >= 20; })) << counter.calls.load() << " callbacks";
    EXPECT_EQ(counter.frames.load(), frames);
    EXPECT_GT(audio.getStreamLatency(), 0) << "the server's timing, never 0 while the stream runs";
    EXPECT_EQ(audio.startStream(), rtaudio6::RTAUDIO_WARNING) << "already running";

    // A second open is refused and leaves the running stream alone.
    Counter other;
    EXPECT_EQ(audio.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, countingCallback, &other),
              rtaudio6::RTAUDIO_INVALID_USE);
    EXPECT_TRUE(audio.isStreamRunning());
    const int seen = counter.calls.load();
    EXPECT_TRUE(waitUntil(2s, [&] { return counter.calls.load() > seen + 10; }));
    EXPECT_EQ(other.calls.load(), 0);
    EXPECT_EQ(g_callbackThreadAllocations.load(), 0) << "the callback path allocated";

    audio.closeStream();
    EXPECT_FALSE(audio.isStreamOpen());
    EXPECT_FALSE(audio.isStreamRunning());
}

TEST(RtAudio6OnJack, OutputStreamRunsAtTheServersPace) {
    if (!requireEnv("JACK_DEFAULT_SERVER")) return;
    R6 audio(R6::UNIX_JACK);
    const unsigned int system = testservers::defaultDevice(audio, true);
    ASSERT_NE(system, 0u);
    Counter counter;
    unsigned int frames = 480;
    g_callbackThreadAllocations = 0;
    R6::StreamParameters out{system, 2, 0};
    R6::StreamOptions options;
    options.streamName = "pellucast-layer-test";
    // 5.2's open lists the JACK devices again, through a client a busy server may refuse.
    auto opened = [&] {
        return audio.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, countingCallback, &counter, &options);
    };
    auto result = opened();
    for (int i = 0; i < 4 && result == rtaudio6::RTAUDIO_INVALID_USE; ++i) result = opened();
    ASSERT_EQ(result, rtaudio6::RTAUDIO_NO_ERROR) << audio.getErrorText();
    ASSERT_EQ(audio.startStream(), rtaudio6::RTAUDIO_NO_ERROR) << audio.getErrorText();
    EXPECT_TRUE(waitUntil(3s, [&] { return counter.calls.load() >= 20; })) << counter.calls.load() << " callbacks";
    EXPECT_EQ(counter.frames.load(), 480u);
    EXPECT_EQ(g_callbackThreadAllocations.load(), 0) << "the callback path allocated";
    audio.closeStream();
    EXPECT_FALSE(audio.isStreamOpen());
}

namespace {

// What an RtAudio object reported through its error callback.
struct Reports {
    std::mutex mutex;
    std::vector<std::pair<rtaudio6::RtAudioErrorType, std::string>> seen;
    rtaudio6::RtAudioErrorCallback callback() {
        return [this](rtaudio6::RtAudioErrorType type, const std::string& text) {
            std::lock_guard lock(mutex);
            seen.emplace_back(type, text);
        };
    }
    int count(const std::string& part) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                              [&](const auto& r) { return r.second.find(part) != std::string::npos; }));
    }
};

rtaudio6::RtAudioErrorType openJackOutput(R6& audio, rtaudio6::RtAudioCallback callback, void* data) {
    R6::StreamParameters out{testservers::defaultDevice(audio, true), 2, 0};
    unsigned int frames = 480;
    return audio.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, callback, data);
}

}  // namespace

// A stream whose JACK server died stops, reports it once, and stays open for the application
// to close, as on PulseAudio: nothing closes it behind the application's back.
TEST(RtAudio6OnJack, ServerDeathStopsTheStreamWhichStaysOpenUntilClosed) {
    testservers::JackOfOurOwn jack;
    Reports reports;
    R6 audio(R6::UNIX_JACK, reports.callback());
    Counter counter;
    ASSERT_EQ(openJackOutput(audio, countingCallback, &counter), rtaudio6::RTAUDIO_NO_ERROR) << audio.getErrorText();
    ASSERT_EQ(audio.startStream(), rtaudio6::RTAUDIO_NO_ERROR) << audio.getErrorText();
    ASSERT_TRUE(waitUntil(3s, [&] { return counter.calls.load() >= 10; }));

    jack.kill();
    ASSERT_TRUE(waitUntil(3s, [&] { return !audio.isStreamRunning(); })) << counter.calls.load() << " callbacks";
    const int settled = counter.calls.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter.calls.load(), settled) << "callbacks go on after the server died";
    EXPECT_EQ(reports.count("shut the stream's client down"), 1);
    EXPECT_TRUE(audio.isStreamOpen());
    EXPECT_EQ(audio.startStream(), rtaudio6::RTAUDIO_DEVICE_DISCONNECT);
    EXPECT_FALSE(audio.isStreamRunning());

    audio.closeStream();
    EXPECT_FALSE(audio.isStreamOpen());
    EXPECT_EQ(reports.count("no open stream"), 0) << "the stream was closed before the application closed it";
}

// --- memory --------------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator interface (gcc installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {
// Bytes that the allocator has handed out and not had back, over every thread and arena.
long long heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());  // quarantine counts as freed
#else
    return static_cast<long long>(mallinfo2().uordblks);
#endif
}
}  // namespace

// Every listing and open asks the server for three lists; an operation dropped without unref
// (as RtAudio's own probe did, 88 bytes each) pins the heap around it.
TEST(RtAudio6OnPulse, ListingsAndOpensLeaveNoLibpulseOperationBehind) {
    if (!requireEnv("PULSE_SERVER")) return;
    R6 audio(R6::LINUX_PULSE);
    const unsigned int sink = testservers::defaultDevice(audio, true);
    ASSERT_NE(sink, 0u);
    Counter counter;
    auto cycle = [&] {
        EXPECT_FALSE(audio.getDeviceIds().empty());
        R6::StreamParameters out{sink, 2, 0};
        unsigned int frames = 480;
        ASSERT_EQ(audio.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, countingCallback, &counter),
                  rtaudio6::RTAUDIO_NO_ERROR)
            << audio.getErrorText();
        audio.closeStream();
    };
    // Warm-up: libpulse keeps freed operations for reuse, and the layer its id map.
    for (int i = 0; i < 20; ++i) cycle();
    const long long before = heapInUse();
    // Dropped, the operations of 200 cycles would keep about 100 KB; released, the heap moves by
    // a few KB (the allocator's per-thread caches count as in use).
    constexpr int kCycles = 200;
    for (int i = 0; i < kCycles; ++i) cycle();
    const long long grown = heapInUse() - before;
    EXPECT_LT(grown, 32 * 1024) << "the heap grew by " << grown << " bytes over " << kCycles << " listings and opens";
}

// --- a server that goes away ----------------------------------------------------------------

// JACK's own end of a client when its server goes is RtAudio's (it stops and closes the stream);
// a private JACK server is not started here, as JACK allows only a few servers per machine.
TEST(RtAudio6OnPulse, ServerDeathStopsTheStreamInsteadOfSpinning) {
    testservers::PulseOfOurOwn pulse;
    auto manager = lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::LINUX_PULSE);
    ASSERT_EQ(manager->getDevices().size(), 2u);

    R6 audio(R6::LINUX_PULSE);
    const unsigned int sink = testservers::defaultDevice(audio, true);
    ASSERT_NE(sink, 0u);
    Counter counter;
    unsigned int frames = 480;
    R6::StreamParameters out{sink, 2, 0};
    ASSERT_EQ(audio.openStream(&out, nullptr, RTAUDIO_SINT16, 48000, &frames, countingCallback, &counter),
              rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_EQ(audio.startStream(), rtaudio6::RTAUDIO_NO_ERROR);
    ASSERT_TRUE(waitUntil(3s, [&] { return counter.calls.load() >= 10; }));

    pulse.stop();
    // A stream whose server died must not call back, nor spin, from here on.
    ASSERT_TRUE(waitUntil(3s, [&] { return !audio.isStreamRunning(); })) << counter.calls.load() << " callbacks";
    const int settled = counter.calls.load();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(counter.calls.load(), settled) << "callbacks go on after the server died";
    EXPECT_LT(settled, 1000);
    EXPECT_EQ(audio.startStream(), rtaudio6::RTAUDIO_DEVICE_DISCONNECT);
    EXPECT_FALSE(audio.isStreamRunning());
    audio.closeStream();
    EXPECT_FALSE(audio.isStreamOpen());

    EXPECT_TRUE(audio.getDeviceIds().empty());
    EXPECT_TRUE(manager->getDevices().empty());
    EXPECT_TRUE(lx_rtaudio::AudioManager::create(lx_rtaudio::AudioApiType::LINUX_PULSE)->getDevices().empty());
}

}  // namespace
